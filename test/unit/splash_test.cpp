// The BMP splash: the picture tests, the decoding of every depth, placement, background, and how the
// firmware's answers and the console switch decide the result.
#include <cstring>
#include <string>
#include <vector>

#include "fake-gop.h"
#include "fakefw.h"

#include "efi/console-control.h"
#include "splash.h"

using namespace fakefw;

namespace {

using Bytes = std::vector<uint8_t>;
using Px = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// Writes `v` little-endian. at() throws on an out-of-range offset, so a layout mistake fails the
// test instead of writing past the buffer.
void put32(Bytes &b, size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
                b.at(off + i) = (uint8_t) (v >> (8 * i));
}

// Describes a BMP file: a 14-byte file header, then an info header of `header_size` bytes. The
// defaults give a 1x1, 24-bit, uncompressed picture with a 40-byte header.
struct Bmp {
        uint32_t width = 1, height = 1;
        uint16_t depth = 24;
        uint32_t compression = 0;
        uint32_t header_size = 40;
        uint32_t colors_used = 0;
        std::vector<uint32_t> masks; // written from offset 54 when given
        Bytes palette;               // between the headers and the pixel data
        std::vector<Bytes> rows;     // file order (bottom row first), unpadded

        // Fields go to their offsets from the file's start: header size 14, width 18, height 22,
        // planes 26, depth 28, compression 30, colours used 46. Masks start at 54, which lies
        // inside the buffer only when header_size exceeds 40. For a 40-byte header put32's at()
        // throws, so stored masks after a short header go through `palette` instead.
        Bytes build() const {
                Bytes b(14 + header_size, 0);
                b[0] = 'B';
                b[1] = 'M';
                put32(b, 14, header_size);
                put32(b, 18, width);
                put32(b, 22, height);
                b[26] = 1;
                b[28] = (uint8_t) depth;
                b[29] = (uint8_t) (depth >> 8);
                put32(b, 30, compression);
                put32(b, 46, colors_used);
                for (size_t i = 0; i < masks.size(); i++)
                        put32(b, 54 + 4 * i, masks[i]);
                b.insert(b.end(), palette.begin(), palette.end());
                // The pixel-data offset is the size once the palette is in, so the pixels follow
                // the palette directly.
                put32(b, 10, (uint32_t) b.size());
                for (const Bytes &r : rows) {
                        b.insert(b.end(), r.begin(), r.end());
                        // Each row is padded with zeros to a multiple of 4 bytes, measured from
                        // the pixel data's start. Example: one 24-bit pixel is 3 bytes and rounds
                        // to 4, giving 54 + 4 = 58 bytes.
                        b.resize((b.size() - (14 + header_size + palette.size()) + 3) / 4 * 4 + 14 + header_size +
                                         palette.size(),
                                 0);
                }
                // The file-size field is written last, when the size is final.
                put32(b, 2, (uint32_t) b.size());
                return b;
        }
};

// Each entry is stored as blue, green, red, then a zero byte.
Bytes palette_of(std::initializer_list<Px> colours) {
        Bytes p;
        for (const Px &c : colours) {
                p.push_back(c.Blue);
                p.push_back(c.Green);
                p.push_back(c.Red);
                p.push_back(0);
        }
        return p;
}

// Ignores Reserved, so comparisons hold whatever that byte holds.
bool same(const Px &a, const Px &b) {
        return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red;
}

std::string show(const Px &p) {
        return "{" + std::to_string(p.Blue) + "," + std::to_string(p.Green) + "," + std::to_string(p.Red) + "}";
}

// The order in which the screen and the console changed.
std::vector<std::string> g_events;

// The status console_set_mode returns, so a test can make the console switch fail.
EFI_STATUS g_console_status = EFI_SUCCESS;
// Reports text mode, graphics available and not locked; the two optional outputs are written only
// when non-null.
EFI_STATUS EFIAPI console_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *gfx,
                                   BOOLEAN *locked) {
        *mode = EfiConsoleControlScreenText;
        if (gfx)
                *gfx = TRUE;
        if (locked)
                *locked = FALSE;
        return EFI_SUCCESS;
}
// Records each switch in g_events, so tests can check whether and how the console changed.
EFI_STATUS EFIAPI console_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
        g_events.push_back(mode == EfiConsoleControlScreenGraphics ? "console graphics" : "console text");
        return g_console_status;
}

// The globals above are file-scope and outlive each test, so SetUp clears them before installing
// the console-control protocol on a null handle.
class Splash : public FakeFirmwareTest {
protected:
        // The two functions above fill the first two members; the third member is null.
        EFI_CONSOLE_CONTROL_PROTOCOL console{ console_get_mode, console_set_mode, nullptr };

        void SetUp() override {
                FakeFirmwareTest::SetUp();
                g_events.clear();
                g_console_status = EFI_SUCCESS;
                fw.install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL::guid, &console);
        }

        EFI_STATUS draw(const Bytes &bmp) { return graphics_splash(bmp.data(), bmp.size()); }

        // Draws a picture on a screen of exactly its size and returns the screen, top row first.
        std::vector<Px> render(const Bmp &bmp, EFI_STATUS *status = nullptr) {
                // A screen the size of the picture puts the picture at offset 0, so screen index y
                // * width + x matches picture pixel (x, y), top row first.
                FakeGop gop(fw, bmp.width, bmp.height);
                EFI_STATUS err = draw(bmp.build());
                // Without `status` the draw must succeed; with it the caller judges the result.
                if (status)
                        *status = err;
                else
                        EXPECT_EQ(err, EFI_SUCCESS);
                return gop.screen;
        }
};

// No graphics output is installed, so even a 10-byte non-picture gets EFI_NOT_FOUND: the protocol
// is looked up before the picture is checked, and the console is never switched.
TEST_F(Splash, WithoutGraphicsOutputTheLookupStatusComesBack) {
        Bmp good;
        good.rows = { { 1, 2, 3 } };
        EXPECT_EQ(draw(good.build()), EFI_NOT_FOUND);
        EXPECT_EQ(draw(Bytes(10, 0)), EFI_NOT_FOUND);
        EXPECT_TRUE(g_events.empty());
}

TEST_F(Splash, SmallestPictureIsCentredOverTheBackground) {
        // Centring a 1x1 picture on 5x3 gives x = (5 - 1) / 2 = 2 and y = (3 - 1) / 2 = 1.
        FakeGop gop(fw, 5, 3);
        Bmp bmp;
        bmp.rows = { { 0x10, 0x20, 0x30 } };
        Bytes file = bmp.build();
        // 14-byte file header + 40-byte info header + one pixel padded to 4 bytes.
        ASSERT_EQ(file.size(), 58u);
        EXPECT_EQ(draw(file), EFI_SUCCESS);

        for (uint32_t y = 0; y < 3; y++)
                for (uint32_t x = 0; x < 5; x++) {
                        Px want = (x == 2 && y == 1) ? Px{ 0x10, 0x20, 0x30, 0 } : Px{ 0, 0, 0, 0 };
                        EXPECT_TRUE(same(gop.at(x, y), want)) << x << "," << y << " " << show(gop.at(x, y));
                }
        // The Reserved byte comes from the read-back of the background.
        EXPECT_EQ(gop.at(2, 1).Reserved, 0);

        // Three transfers in order: a fill of the whole screen, a read-back of the rectangle under
        // the picture, and the write of the picture to the same place.
        ASSERT_EQ(gop.calls.size(), 3u);
        EXPECT_EQ(gop.calls[0].op, EfiBltVideoFill);
        EXPECT_EQ(gop.calls[0].width, 5u);
        EXPECT_EQ(gop.calls[0].height, 3u);
        EXPECT_EQ(gop.calls[1].op, EfiBltVideoToBltBuffer);
        EXPECT_EQ(gop.calls[1].sx, 2u);
        EXPECT_EQ(gop.calls[1].sy, 1u);
        EXPECT_EQ(gop.calls[2].op, EfiBltBufferToVideo);
        EXPECT_EQ(gop.calls[2].dx, 2u);
        EXPECT_EQ(gop.calls[2].dy, 1u);
        EXPECT_EQ(g_events, std::vector<std::string>{ "console graphics" });
}

TEST_F(Splash, PictureTests) {
        auto rgb1x1 = [] {
                Bmp b;
                b.rows = { { 1, 2, 3 } };
                return b;
        };
        struct Case {
                const char *name;
                Bytes file;
                EFI_STATUS want;
        };
        std::vector<Case> cases;
        Bytes good = rgb1x1().build();
        // One byte short of the 54 bytes of the two headers.
        cases.push_back({ "53 bytes", Bytes(good.begin(), good.begin() + 53), EFI_INVALID_PARAMETER });
        {
                Bytes f = good;
                f[1] = 'A';
                cases.push_back({ "not BM", f, EFI_INVALID_PARAMETER });
        }
        {
                Bytes f = good;
                f.push_back(0);
                cases.push_back({ "bytes after the file", f, EFI_INVALID_PARAMETER });
        }
        {
                Bytes f = good;
                // The pixel data would start past the 58-byte file.
                put32(f, 10, 59);
                cases.push_back({ "pixel data after the end", f, EFI_INVALID_PARAMETER });
        }
        {
                Bmp b = rgb1x1();
                // A negative height, which marks rows stored top row first, is refused.
                b.height = (uint32_t) -1; // top-down
                cases.push_back({ "top-down", b.build(), EFI_INVALID_PARAMETER });
        }
        {
                Bytes f = good;
                // A 12-byte info header is reported as unsupported, not invalid.
                put32(f, 14, 12);
                cases.push_back({ "core header", f, EFI_UNSUPPORTED });
        }
        {
                Bmp b;
                b.depth = 2;
                b.rows = { { 0 } };
                cases.push_back({ "depth 2", b.build(), EFI_UNSUPPORTED });
        }
        {
                Bmp b;
                b.depth = 8;
                b.compression = 1;
                b.colors_used = 1;
                b.palette = palette_of({ { 1, 2, 3, 0 } });
                b.rows = { { 0 } };
                cases.push_back({ "RLE", b.build(), EFI_UNSUPPORTED });
        }
        {
                Bmp b;
                b.compression = 3;
                b.rows = { { 1, 2, 3 } };
                cases.push_back({ "bit fields at 24 bits", b.build(), EFI_UNSUPPORTED });
        }
        {
                Bmp b;
                b.depth = 16;
                b.compression = 3;
                // With a 40-byte header and a colour count of 0, the 12 bytes between the headers
                // and the pixels are not accepted. MaskedDepths shows the same bytes passing once
                // the colour count is 3.
                b.palette = Bytes(12, 0xff); // three masks stored after a 40-byte header
                b.rows = { { 0, 0 } };
                cases.push_back({ "masks after a 40-byte header, no colour count", b.build(), EFI_INVALID_PARAMETER });
        }
        {
                Bytes f = good;
                // An offset of 53 puts the pixels inside the 54 header bytes; the file size is
                // restored so only the offset is wrong.
                put32(f, 10, 53);
                put32(f, 2, 58);
                cases.push_back({ "pixel data inside the header", f, EFI_INVALID_PARAMETER });
        }
        {
                Bmp b;
                b.depth = 8;
                // A colour count of 0 at 8 bits calls for 256 entries, but the gap before the
                // pixel data holds one.
                b.palette = palette_of({ { 1, 2, 3, 0 } }); // one entry, but 256 expected
                b.rows = { { 0 } };
                cases.push_back({ "palette of the wrong size", b.build(), EFI_INVALID_PARAMETER });
        }
        {
                Bmp b = rgb1x1();
                // Two 24-bit pixels are 6 bytes, padded to 8.
                b.width = 2; // needs 8 bytes a row, the file holds 4
                cases.push_back({ "too little pixel data", b.build(), EFI_INVALID_PARAMETER });
        }
        {
                Bmp b = rgb1x1();
                // 0xffffffff squared, times 3 bytes a pixel, is more than a 64-bit value can hold.
                b.width = b.height = 0xffffffff;
                cases.push_back({ "size beyond 64 bits", b.build(), EFI_INVALID_PARAMETER });
        }
        {
                Bmp b;
                b.depth = 32;
                b.width = 4096;
                // 4096 × 4 bytes × 4097 rows is 16 KiB over 64 MiB.
                b.height = 4097; // 64 MiB + one row
                Bytes f = b.build();
                // All the pixel bytes really are there, so only the size limit can refuse this
                // file.
                f.resize(f.size() + (size_t) 4096 * 4 * 4097, 0);
                put32(f, 2, (uint32_t) f.size());
                cases.push_back({ "over 64 MiB of pixel data", f, EFI_INVALID_PARAMETER });
        }

        // One screen for every case: an empty call list at the end proves each refusal came before
        // any transfer.
        FakeGop gop(fw, 8, 8);
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(draw(c.file), c.want);
        }
        EXPECT_TRUE(gop.calls.empty()); // nothing is drawn for a refused picture
        EXPECT_TRUE(g_events.empty());
}

TEST_F(Splash, PaletteDepths) {
        // Entry 0 is black; entry 1 has blue 0xff, green 0xee and red 0xdd.
        Bytes two = palette_of({ { 0, 0, 0, 0 }, { 0xff, 0xee, 0xdd, 0 } });
        {
                SCOPED_TRACE("1 bit, width 10: two bytes and padding a row");
                Bmp b;
                b.depth = 1;
                b.width = 10;
                b.height = 2;
                b.palette = two;
                // The most significant bit is the leftmost pixel. Bottom row: 0x80 sets pixel 0,
                // and bit 6 of the second byte sets pixel 8 + 1 = 9. Top row: 0x01 sets pixel 7.
                // The screen's first row is the file's last, so s[x] is the top row and s[10 + x]
                // the bottom.
                b.rows = { { 0x80, 0x40 }, { 0x01, 0x00 } }; // bottom: pixel 0 and 9; top: pixel 7
                auto s = render(b);
                for (uint32_t x = 0; x < 10; x++) {
                        EXPECT_EQ(s[x].Blue, x == 7 ? 0xff : 0) << x;
                        EXPECT_EQ(s[10 + x].Blue, (x == 0 || x == 9) ? 0xff : 0) << x;
                }
        }
        {
                SCOPED_TRACE("4 bits, high nibble first");
                Bmp b;
                b.depth = 4;
                b.width = 3;
                b.colors_used = 3;
                b.palette = palette_of({ { 1, 1, 1, 0 }, { 2, 2, 2, 0 }, { 3, 3, 3, 0 } });
                // 0x21 gives pixel 0 entry 2 and pixel 1 entry 1; the high nibble of 0x00 gives
                // pixel 2 entry 0.
                b.rows = { { 0x21, 0x00 } };
                auto s = render(b);
                EXPECT_TRUE(same(s[0], { 3, 3, 3, 0 })) << show(s[0]);
                EXPECT_TRUE(same(s[1], { 2, 2, 2, 0 })) << show(s[1]);
                EXPECT_TRUE(same(s[2], { 1, 1, 1, 0 })) << show(s[2]);
        }
        {
                SCOPED_TRACE("8 bits, full default palette");
                Bmp b;
                b.depth = 8;
                b.width = 2;
                // Entry i has blue i, green 255 - i and red 7.
                for (int i = 0; i < 256; i++)
                        b.palette.insert(b.palette.end(), { (uint8_t) i, (uint8_t) (255 - i), 7, 0 });
                b.rows = { { 0, 255 } };
                auto s = render(b);
                EXPECT_TRUE(same(s[0], { 0, 255, 7, 0 })) << show(s[0]);
                EXPECT_TRUE(same(s[1], { 255, 0, 7, 0 })) << show(s[1]);
        }
        {
                SCOPED_TRACE("8 bits, an index past a 16-entry palette keeps the background");
                Bmp b;
                b.depth = 8;
                b.width = 2;
                b.colors_used = 16;
                b.palette = Bytes(64, 0x33);
                // Index 15 is the palette's last entry; index 200 is past it, so that pixel keeps
                // the black background.
                b.rows = { { 15, 200 } };
                auto s = render(b);
                EXPECT_TRUE(same(s[0], { 0x33, 0x33, 0x33, 0 })) << show(s[0]);
                EXPECT_TRUE(same(s[1], { 0, 0, 0, 0 })) << show(s[1]);
        }
        {
                SCOPED_TRACE("24 bits: rows bottom first, three bytes and padding");
                Bmp b;
                b.width = 3;
                b.height = 2;
                // Each row is 9 bytes padded to 12. s[0] is the top row's first pixel, which is
                // the file's second row; s[5] is the bottom row's last pixel.
                b.rows = { { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, { 11, 12, 13, 14, 15, 16, 17, 18, 19 } };
                auto s = render(b);
                EXPECT_TRUE(same(s[0], { 11, 12, 13, 0 })) << show(s[0]);
                EXPECT_TRUE(same(s[5], { 7, 8, 9, 0 })) << show(s[5]);
        }
}

TEST_F(Splash, MaskedDepths) {
        {
                SCOPED_TRACE("16 bits, default masks: 31 scales to 248 and shows as 247");
                Bmp b;
                b.depth = 16;
                b.width = 3;
                // Little-endian words 0x001f, 0x03e0 and 0x7c00 put 31 in blue, green and red in
                // turn. 31 scaled to 8 bits is 248, and 248 × 255 >> 8 = 247, as if the pixel were
                // opaque with alpha 255 and blended.
                b.rows = { { 0x1f, 0x00, 0xe0, 0x03, 0x00, 0x7c } };
                auto s = render(b);
                EXPECT_TRUE(same(s[0], { 247, 0, 0, 0 })) << show(s[0]);
                EXPECT_TRUE(same(s[1], { 0, 247, 0, 0 })) << show(s[1]);
                EXPECT_TRUE(same(s[2], { 0, 0, 247, 0 })) << show(s[2]);
        }
        {
                SCOPED_TRACE("16 bits with stored masks after a 40-byte header: the default masks hold");
                Bmp b;
                b.depth = 16;
                b.compression = 3;
                b.colors_used = 3;
                // The stored masks are 5-6-5. The pixel 0x7c00 read that way would be split
                // between red and green; a full red result proves the 5-5-5 defaults were used.
                b.palette = Bytes(12, 0);
                put32(b.palette, 0, 0xf800);
                put32(b.palette, 4, 0x07e0);
                put32(b.palette, 8, 0x001f);
                b.rows = { { 0x00, 0x7c } };
                auto s = render(b);
                EXPECT_TRUE(same(s[0], { 0, 0, 247, 0 })) << show(s[0]);
        }
        {
                SCOPED_TRACE("32 bits, default masks: white is 254, the top byte ignored");
                Bmp b;
                b.depth = 32;
                b.rows = { { 0xff, 0xff, 0xff, 0x00 } };
                auto s = render(b);
                // 255 × 255 >> 8 = 254, the same opaque scaling as at 16 bits.
                EXPECT_TRUE(same(s[0], { 254, 254, 254, 0 })) << show(s[0]);
        }
        {
                SCOPED_TRACE("32 bits, 124-byte header with alpha");
                Bmp b;
                b.depth = 32;
                b.compression = 3;
                b.header_size = 124;
                b.width = 3;
                // The fourth mask is alpha, so the pixel's top byte sets how much of the picture
                // shows.
                b.masks = { 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000 };
                b.rows = { { 200, 100, 50, 0, 200, 100, 50, 128, 200, 100, 50, 255 } };
                FakeGop gop(fw, 3, 1);
                ASSERT_EQ(draw(b.build()), EFI_SUCCESS);
                // Alpha 0 leaves only the black background; with alpha 128 and 255 each channel is
                // colour × alpha >> 8 over black.
                EXPECT_TRUE(same(gop.at(0, 0), { 0, 0, 0, 0 })) << show(gop.at(0, 0));
                EXPECT_TRUE(same(gop.at(1, 0), { 200 * 128 >> 8, 100 * 128 >> 8, 50 * 128 >> 8, 0 }))
                        << show(gop.at(1, 0));
                EXPECT_TRUE(same(gop.at(2, 0), { 200 * 255 >> 8, 100 * 255 >> 8, 50 * 255 >> 8, 0 }))
                        << show(gop.at(2, 0));
        }
        {
                SCOPED_TRACE("32 bits, alpha blended over a grey background");
                // This vendor string selects the grey background, 0xc0; the vendor test shows
                // which strings match.
                fw.system_table()->FirmwareVendor = const_cast<CHAR16 *>(u"aPPLE");
                Bmp b;
                b.depth = 32;
                // A 56-byte header holds four masks at 54 to 69, including alpha, while
                // compression stays 0.
                b.header_size = 56;
                b.masks = { 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000 };
                b.rows = { { 0, 0, 0, 64 } };
                auto s = render(b);
                // A black picture with alpha 64 leaves grey × (255 - 64) >> 8 = 192 × 191 >> 8 =
                // 143.
                uint8_t want = (uint8_t) (0xc0 * (255 - 64) >> 8);
                EXPECT_TRUE(same(s[0], { want, want, want, 0 })) << show(s[0]);
        }
        {
                SCOPED_TRACE("masks of 10 bits, of all 32 bits and of none read as 0");
                for (uint32_t red : { 0x3ff00000u, 0xffffffffu, 0u }) {
                        Bmp b;
                        b.depth = 32;
                        // A 52-byte header holds three masks and no alpha mask. Green and blue are
                        // 10 bits wide too, so every channel reads 0 even though each pixel byte
                        // is 0xff.
                        b.header_size = 52;
                        b.masks = { red, 0x000ffc00, 0x000003ff };
                        b.rows = { { 0xff, 0xff, 0xff, 0xff } };
                        auto s = render(b);
                        EXPECT_TRUE(same(s[0], { 0, 0, 0, 0 })) << show(s[0]);
                }
        }
}

TEST_F(Splash, BackgroundFollowsTheFirmwareVendor) {
        struct Case {
                const CHAR16 *vendor;
                uint8_t grey;
        } cases[] = { { u"Apple", 0xc0 }, { u"APPLE", 0xc0 }, { u"Apple Inc.", 0 }, { u"EDK II", 0 } };
        for (auto &c : cases) {
                fw.system_table()->FirmwareVendor = const_cast<CHAR16 *>(c.vendor);
                FakeGop gop(fw, 4, 4);
                Bmp b;
                b.rows = { { 1, 2, 3 } };
                ASSERT_EQ(draw(b.build()), EFI_SUCCESS);
                EXPECT_TRUE(same(gop.at(0, 0), { c.grey, c.grey, c.grey, 0 })) << show(gop.at(0, 0));
                // The colour of the first fill call shows which background was chosen.
                EXPECT_TRUE(same(gop.calls[0].fill, { c.grey, c.grey, c.grey, 0 }));
        }
}

// The firmware's answers decide: a picture too large for the screen, an empty picture, failing
// transfers and a failing console switch. The pixel buffer is freed on every path (the fixture checks).
TEST_F(Splash, FirmwareAnswersDecide) {
        Bmp wide;
        wide.width = 6;
        // A 6-pixel row of 18 bytes, padded to 20.
        wide.rows = { Bytes(18, 9) };
        {
                SCOPED_TRACE("wider than the screen: placed at 0, refused by the firmware");
                FakeGop gop(fw, 4, 4);
                EXPECT_EQ(draw(wide.build()), EFI_INVALID_PARAMETER);
                // A picture wider than the screen gets x = 0 rather than a negative offset, and y
                // = (4 - 1) / 2 = 1. The fake refuses the read-back, so only two transfers happen.
                ASSERT_EQ(gop.calls.size(), 2u);
                EXPECT_EQ(gop.calls[1].sx, 0u);
                EXPECT_EQ(gop.calls[1].sy, 1u);
                EXPECT_TRUE(same(gop.at(0, 0), { 0, 0, 0, 0 })); // the fill stays
        }
        {
                SCOPED_TRACE("width 0: the tests pass, the empty rectangle is the firmware's to judge");
                FakeGop gop(fw, 4, 4);
                Bmp empty;
                empty.width = 0;
                // Width 0 makes every row empty, so a file with headers alone passes the checks
                // whatever the height.
                empty.height = 0xfffffc06; // needs no pixel data; decoding it must not walk the rows
                Bytes file = empty.build();
                EXPECT_EQ(draw(file), EFI_INVALID_PARAMETER);
                // Fill and read-back; the read-back of the empty rectangle is refused, so the
                // picture is never written.
                EXPECT_EQ(gop.calls.size(), 2u);
                BmpDib dib;
                ASSERT_EQ(splash_check_bmp(file.data(), file.size(), &dib), EFI_SUCCESS);
                // The output buffer is null: with no pixels the conversion must return without
                // writing anything.
                splash_convert_pixels(&dib, file.data(), nullptr);
        }
        Bmp pic;
        pic.rows = { { 1, 2, 3 } };
        // The three transfer operations in the order they are issued. Failing each in turn shows
        // that its status comes back and no later transfer happens, so op + 1 calls are recorded.
        for (int op = EfiBltVideoFill; op <= (int) EfiBltBufferToVideo; op++) {
                SCOPED_TRACE(op);
                FakeGop gop(fw, 4, 4);
                gop.fail[op] = EFI_DEVICE_ERROR;
                g_events.clear();
                EXPECT_EQ(draw(pic.build()), EFI_DEVICE_ERROR);
                EXPECT_EQ(gop.calls.size(), (size_t) op + 1);
        }
        {
                SCOPED_TRACE("no memory for the pixel buffer: the picture is skipped, the fill stays");
                FakeGop gop(fw, 4, 4);
                g_events.clear();
                // Fails the next pool allocation, which is the pixel buffer. It is requested after
                // the fill and before the read-back, so only the fill happened and the console was
                // never switched.
                fw.inject.fail_nth_pool = fw.pool_allocations() + 1;
                EXPECT_EQ(draw(pic.build()), EFI_OUT_OF_RESOURCES);
                // Cleared at once so later allocations in the test succeed.
                fw.inject.fail_nth_pool = 0;
                EXPECT_EQ(gop.calls.size(), 1u);
                EXPECT_TRUE(g_events.empty());
                EXPECT_EQ(fw.halts(), 0u);
        }
        {
                SCOPED_TRACE("console switch fails");
                FakeGop gop(fw, 4, 4);
                g_console_status = EFI_DEVICE_ERROR;
                EXPECT_EQ(draw(pic.build()), EFI_DEVICE_ERROR);
                // The switch comes after the read-back and before the write, so its failure stops
                // the picture.
                EXPECT_EQ(gop.calls.size(), 2u); // the picture is not drawn
        }
}

} // namespace
