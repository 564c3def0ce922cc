/*
 * Checks an uncompressed BMP picture and shows it centred on the screen through the graphics
 * output protocol. graphics_splash calls splash_check_bmp, which validates the headers, sizes and
 * palette and fills a BmpDib with the fields and channel masks the conversion needs.
 * splash_convert_pixels then relies on those checks to read the pixel data without further bounds
 * tests. The screen is first filled with the background, the area under the picture is read back
 * into a buffer, and the picture is converted over it, blending any alpha, before the buffer is
 * written back.
 */
#include "splash.h"

#include "efi-log.h"
#include "efi-string.h"
#include "efi/system-table.h"
#include "unaligned.h"
#include "util.h"

// The 14-byte file header, then the info header of biSize bytes from here.
static constexpr uint64_t BMP_FILE_HEADER_SIZE = 14;
static constexpr uint64_t BMP_MIN_SIZE = 54; // file header and the 40-byte info header
static constexpr uint32_t BMP_INFO_HEADER_MIN = 40;
static constexpr uint32_t BMP_V2_HEADER_SIZE = 52; // up to the colour masks
static constexpr uint32_t BMP_V3_HEADER_SIZE = 56; // up to the alpha mask

static constexpr uint32_t BI_RGB = 0;
static constexpr uint32_t BI_BITFIELDS = 3;

// Finds a channel's position and the factor that stretches its bit width to 0..255. Mask 0x7C00
// gives shift 10, 5 bits and scale 255 / 31 = 8, so 31 becomes 248; mask 0xFF0000 gives shift 16
// and scale 1.
static bmp_channel channel_from_mask(uint32_t mask) {
        bmp_channel c = { mask, 0, 0 };
        // An empty mask has no bits to scale: the channel reads as 0.
        if (mask == 0)
                return c;

        unsigned shift = 0, bits = 0;
        while (!(mask & (UINT32_C(1) << shift)))
                shift++;
        for (uint32_t m = mask; m; m &= m - 1)
                bits++;
        c.shift = (uint8_t) shift;
        // In 64 bits, so that a mask of all 32 bits gets scale 0 instead of a division by zero.
        c.scale = (uint8_t) (255 / ((UINT64_C(1) << bits) - 1));
        return c;
}

// Bytes one stored row occupies: ceil(width × depth / 32) × 4 (at most 2^34 + 4).
static uint64_t bmp_row_size(const BmpDib *dib) {
        return ((uint64_t) dib->width * dib->depth + 31) / 32 * 4;
}

EFI_STATUS splash_check_bmp(const uint8_t *content, uint64_t length, BmpDib *dib) {
        EFI_ASSERT(content);
        EFI_ASSERT(dib);

        // 54 bytes cover every fixed-offset field read below, the last of which ends at byte 50.
        if (length < BMP_MIN_SIZE)
                return EFI_INVALID_PARAMETER;
        if (content[0] != 'B' || content[1] != 'M')
                return EFI_INVALID_PARAMETER;

        BmpDib d = {};
        d.file_size = read_le32(content + 2);
        d.data_offset = read_le32(content + 10);
        d.header_size = read_le32(content + 14);
        d.width = read_le32(content + 18);
        d.height = read_le32(content + 22);
        d.depth = read_le16(content + 28);
        d.compression = read_le32(content + 30);
        d.colors_used = read_le32(content + 46);

        // The declared size must equal the buffer's length, which makes file_size a bound for
        // every later offset.
        if (d.file_size != length)
                return EFI_INVALID_PARAMETER;
        if (d.data_offset > d.file_size)
                return EFI_INVALID_PARAMETER;
        if (d.header_size < BMP_INFO_HEADER_MIN)
                return EFI_UNSUPPORTED;

        // Only uncompressed pictures pass, though 16 and 32 bits may also use colour masks.
        switch (d.depth) {
        case 1:
        case 4:
        case 8:
        case 24:
                if (d.compression != BI_RGB)
                        return EFI_UNSUPPORTED;
                break;
        case 16:
        case 32:
                if (d.compression != BI_RGB && d.compression != BI_BITFIELDS)
                        return EFI_UNSUPPORTED;
                break;
        default:
                return EFI_UNSUPPORTED;
        }

        uint64_t needed;
        // The pixel data, row_size × height, must fit between data_offset and the end of the file
        // and also under SPLASH_PIXEL_DATA_MAX. For example, 800 × 600 at 24 bits needs 2400 × 600
        // = 1,440,000 bytes.
        if (__builtin_mul_overflow(bmp_row_size(&d), (uint64_t) d.height, &needed))
                return EFI_INVALID_PARAMETER;
        uint64_t available = d.file_size - d.data_offset;
        if (needed > (available < SPLASH_PIXEL_DATA_MAX ? available : SPLASH_PIXEL_DATA_MAX))
                return EFI_INVALID_PARAMETER;

        // From here on the info header lies wholly inside the file: 14 + biSize <= bfOffBits <= length.
        uint64_t headers_end = BMP_FILE_HEADER_SIZE + d.header_size;
        if (d.data_offset < headers_end)
                return EFI_INVALID_PARAMETER;

        // Any gap between the headers and the pixels must be exactly the palette: colors_used × 4
        // bytes, or 2^depth × 4 at 8 bits or fewer (1024 for 8 bits), and none above 8 bits. No
        // gap at all is also accepted, and then every index keeps the background.
        uint64_t gap = d.data_offset - headers_end;
        if (gap > 0) {
                uint64_t palette_size = d.colors_used != 0 ? (uint64_t) d.colors_used * 4
                                        : d.depth <= 8     ? (UINT64_C(1) << d.depth) * 4
                                                           : 0;
                if (gap != palette_size)
                        return EFI_INVALID_PARAMETER;
        }

        // The masks follow the 40-byte info header, from byte 54 on. They are read only when
        // header_size shows they exist, and headers_end ≤ data_offset ≤ length keeps those reads
        // inside the file. Shorter headers get the 5-5-5 and 8-8-8 layouts.
        if (d.depth == 16 || d.depth == 32) {
                if (d.header_size >= BMP_V2_HEADER_SIZE) {
                        d.red = channel_from_mask(read_le32(content + 54));
                        d.green = channel_from_mask(read_le32(content + 58));
                        d.blue = channel_from_mask(read_le32(content + 62));
                        if (d.header_size >= BMP_V3_HEADER_SIZE)
                                d.alpha = channel_from_mask(read_le32(content + 66));
                } else if (d.depth == 16) {
                        d.red = channel_from_mask(0x7C00);
                        d.green = channel_from_mask(0x03E0);
                        d.blue = channel_from_mask(0x001F);
                } else {
                        d.red = channel_from_mask(0xFF0000);
                        d.green = channel_from_mask(0x00FF00);
                        d.blue = channel_from_mask(0x0000FF);
                }
        }

        *dib = d;
        return EFI_SUCCESS;
}

static uint8_t channel_value(const bmp_channel &c, uint32_t pixel) {
        // Isolates the channel's bits and stretches them to 0..255.
        return (uint8_t) (((pixel & c.mask) >> c.shift) * c.scale);
}

static uint8_t blend(uint8_t dst, uint8_t value, uint8_t alpha) {
        // Weights the two values by alpha out of 255 and divides by 256: dst 0, value 200 and
        // alpha 128 give 25600 >> 8 = 100.
        return (uint8_t) ((dst * (255 - alpha) + value * alpha) >> 8);
}

static void convert_masked(const BmpDib *dib, uint32_t pixel, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
        uint8_t r = channel_value(dib->red, pixel), g = channel_value(dib->green, pixel),
                b = channel_value(dib->blue, pixel);
        // Without an alpha channel the picture is opaque: the same arithmetic with alpha 255.
        uint8_t a = dib->alpha.mask ? channel_value(dib->alpha, pixel) : 255;
        out->Red = blend(out->Red, r, a);
        out->Green = blend(out->Green, g, a);
        out->Blue = blend(out->Blue, b, a);
}

void splash_convert_pixels(const BmpDib *dib, const uint8_t *content, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf) {
        EFI_ASSERT(dib);
        EFI_ASSERT(content);
        EFI_ASSERT(buf || (uint64_t) dib->width * dib->height == 0);

        // An empty picture needs no pixel data, so its other side is bounded by nothing: up to 2^32 - 1
        // empty rows would be walked for no output.
        if (dib->width == 0 || dib->height == 0)
                return;

        // The palette follows the headers, and check_bmp made the gap either exactly whole 4-byte
        // entries or empty.
        const uint8_t *palette = content + BMP_FILE_HEADER_SIZE + dib->header_size;
        const uint64_t n_palette = (dib->data_offset - BMP_FILE_HEADER_SIZE - dib->header_size) / 4;
        const uint64_t row_size = bmp_row_size(dib);

        for (uint64_t row = 0; row < dib->height; row++) {
                // Rows are stored bottom-up, each row_size bytes long, so file row 0 lands in the
                // last output row: with height 3 it goes to row 2.
                const uint8_t *in = content + dib->data_offset + row * row_size;
                EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out = buf + (dib->height - 1 - row) * (uint64_t) dib->width;

                for (uint64_t x = 0; x < dib->width; x++) {
                        uint64_t index;
                        switch (dib->depth) {
                        case 1:
                                // Pixels fill each byte from the high bit down, so x = 10 reads
                                // bit 5 of byte 1.
                                index = (in[x / 8] >> (7 - x % 8)) & 0x1;
                                break;
                        case 4:
                                // Even x takes the high nibble and odd x the low one.
                                index = (in[x / 2] >> (x % 2 ? 0 : 4)) & 0xf;
                                break;
                        case 8:
                                index = in[x];
                                break;
                        case 24:
                                // The bytes are stored as blue, green, red.
                                out[x].Blue = in[3 * x];
                                out[x].Green = in[3 * x + 1];
                                out[x].Red = in[3 * x + 2];
                                continue;
                        case 16:
                                convert_masked(dib, read_le16(in + 2 * x), &out[x]);
                                continue;
                        case 32:
                                convert_masked(dib, read_le32(in + 4 * x), &out[x]);
                                continue;
                        default:
                                EFI_ASSERT_NOT_REACHED();
                        }

                        // An index past the palette the file holds keeps the background.
                        if (index >= n_palette)
                                continue;
                        // Each palette entry holds blue, green, red and a fourth byte that is not
                        // read.
                        out[x].Blue = palette[4 * index];
                        out[x].Green = palette[4 * index + 1];
                        out[x].Red = palette[4 * index + 2];
                }
        }
}

EFI_STATUS graphics_splash(const uint8_t *content, uint64_t length) {
        EFI_ASSERT_MSG(content, "content");

        EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = {};
        // Apple's firmware shows its own boot screen in this grey.
        if (str16_compare_nocase(ST->FirmwareVendor, u"Apple") == 0)
                background = { 0xc0, 0xc0, 0xc0, 0 };

        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        EFI_STATUS err = locate_protocol(&gop);
        if (EFI_ERROR(err))
                return err;
        if (!gop)
                return EFI_NOT_FOUND;

        BmpDib dib;
        err = splash_check_bmp(content, length, &dib);
        if (EFI_ERROR(err))
                return err;

        const uint32_t hres = gop->Mode->Info->HorizontalResolution, vres = gop->Mode->Info->VerticalResolution;
        // Centres the picture, or pins it to the left or top edge when it is as large as the
        // screen or larger. A width of 800 on a 1920-pixel screen gives x = 560.
        UINTN x = dib.width < hres ? (hres - dib.width) / 2 : 0;
        UINTN y = dib.height < vres ? (vres - dib.height) / 2 : 0;

        // Fills the whole screen, so the area outside the picture shows the background.
        err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, hres, vres, 0);
        if (EFI_ERROR(err))
                return err;

        // The checks above bound this to 2^31 bytes (a 1-bit picture of 2^29 pixels), more than firmware
        // may have to spare: then the picture is skipped rather than the machine halted.
        size_t buf_size;
        if (__builtin_mul_overflow((uint64_t) dib.width * dib.height, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), &buf_size))
                return EFI_INVALID_PARAMETER;
        void *pixels = nullptr;
        err = BS->AllocatePool(EfiLoaderData, buf_size, &pixels);
        if (EFI_ERROR(err))
                return err;
        PoolPtr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buf(static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(pixels));

        // The picture is drawn over what lies under it, the background, so alpha blends against it.
        err = gop->Blt(gop, buf.get(), EfiBltVideoToBltBuffer, x, y, 0, 0, dib.width, dib.height, 0);
        if (EFI_ERROR(err))
                return err;

        // Overwrites the buffer in place. Opaque pixels replace what was read, masked ones blend
        // with it, and indices beyond the palette leave it as read.
        splash_convert_pixels(&dib, content, buf.get());

        // If switching the console to graphics mode fails, the screen stays filled with the
        // background and the picture is not drawn.
        err = console_set_graphics_mode(true);
        if (EFI_ERROR(err))
                return err;

        return gop->Blt(gop, buf.get(), EfiBltBufferToVideo, 0, 0, x, y, dib.width, dib.height, 0);
}
