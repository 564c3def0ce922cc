/*
 * Exercises the device-path helpers against fake firmware, building each input with
 * fakefw::DevicePath. The tests cover rendering a path as text, either by the helpers' own rules
 * or through a firmware text protocol. They also cover deriving an image's ".extra.d" directory
 * from its file path after separators are normalised and a boot counter is stripped. The rest find
 * a GPT partition UUID or a URI in a handle's path and append a file node to a device's path.
 * Strings the helpers return are pool allocations, which take() copies and frees.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device-path-util.h"
#include "fake-dp-text.h"
#include "fakefw.h"
#include "util.h"

using fakefw::DevicePath;

namespace {

// This copies a returned string and frees it; a null result reads as "(null)".
std::u16string take(CHAR16 *s) {
        std::u16string r = s ? std::u16string(s) : u"(null)";
        free_pool(s);
        return r;
}

std::u16string own_text(const DevicePath &p) {
        CHAR16 *text = nullptr;
        EXPECT_EQ(device_path_to_str(p.get(), &text), EFI_SUCCESS);
        return take(text);
}

// This is a payload-less end node of the instance subtype, which splits a path into two instances.
DevicePath instance_end() {
        DevicePath p;
        return p.node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

class DevicePathTest : public fakefw::FakeFirmwareTest {};

TEST_F(DevicePathTest, OwnText) {
        const uint8_t a[] = { 0x00, 0x1f }, b[] = { 0x02, 0x0a };
        // A generic node renders as Path(type,subtype,hex of its payload bytes), with the hex
        // omitted when there is no payload, and generic nodes are joined by "/".
        EXPECT_EQ(own_text(DevicePath().node(1, 1, a, 2).node(3, 5, b, 2)), u"Path(1,1,001f)/Path(3,5,020a)");
        EXPECT_EQ(own_text(DevicePath().node(1, 5, nullptr, 0)), u"Path(1,5)");
        // File nodes are joined with a backslash even when the next name already starts with one,
        // which doubles the separator.
        EXPECT_EQ(own_text(DevicePath().file(u"\\EFI").file(u"\\Linux\\a.efi")), u"\\EFI\\\\Linux\\a.efi");
        // The instance end renders as a comma, here with a backslash on each side.
        EXPECT_EQ(own_text(DevicePath().file(u"a.efi").append(instance_end()).file(u"x")), u"a.efi\\,\\x");
        // A Type 0x7F node of another subtype is an ordinary node, not an end.
        EXPECT_EQ(own_text(DevicePath().node(0x7f, 0x02, nullptr, 0).file(u"f")), u"Path(127,2)\\f");

        // text starts non-null to prove that a path holding only its end node sets the output to
        // null.
        CHAR16 *text = (CHAR16 *) 1;
        EXPECT_EQ(device_path_to_str(DevicePath().get(), &text), EFI_SUCCESS);
        EXPECT_EQ(text, nullptr);
}

TEST_F(DevicePathTest, OwnTextOfBrokenPaths) {
        // A node claiming 2 bytes would never move the walk on.
        std::vector<uint8_t> short_node = { 1, 1, 2, 0, 0x7f, 0xff, 4, 0 };
        // A file name without its NUL, at an odd address, ending exactly where the node ends.
        std::vector<uint8_t> unterminated = { 0xAA, 4, 4, 8, 0, 'a', 0, 'b', 0, 0x7f, 0xff, 4, 0 };
        CHAR16 *text = nullptr;
        // A length shorter than the 4-byte node header is refused, and the output stays null.
        EXPECT_EQ(device_path_to_str_internal((const EFI_DEVICE_PATH_PROTOCOL *) short_node.data(),
                                              short_node.size(), &text),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(text, nullptr);
        // The end node is missing within the bytes given.
        EXPECT_EQ(device_path_to_str_internal((const EFI_DEVICE_PATH_PROTOCOL *) (unterminated.data() + 1), 8, &text),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(text, nullptr);
        // With all 12 bytes the end node is found, and the name is read up to the node's length,
        // which gives "ab".
        ASSERT_EQ(device_path_to_str_internal((const EFI_DEVICE_PATH_PROTOCOL *) (unterminated.data() + 1),
                                              unterminated.size() - 1, &text),
                  EFI_SUCCESS);
        EXPECT_EQ(take(text), u"ab");
}

TEST_F(DevicePathTest, FirmwareText) {
        fakefw::FakeDevicePathToText to_text(fw);
        DevicePath p = DevicePath().file(u"\\EFI\\Linux\\foo+1-2.efi");
        using Answer = fakefw::FakeDevicePathToText::Answer;

        // With Answer::GIVEN the firmware's string is returned unchanged, keeping its forward
        // slashes and doubled separator.
        to_text.answer = Answer::GIVEN;
        to_text.given = u"/EFI/Linux//foo+1-2.efi";
        CHAR16 *text = nullptr;
        ASSERT_EQ(device_path_to_str(p.get(), &text), EFI_SUCCESS);
        // There is exactly one call, for the whole path, not display-only and without shortcuts.
        ASSERT_EQ(to_text.calls.size(), 1u);
        EXPECT_EQ(to_text.calls[0].path, p.get());
        EXPECT_TRUE(to_text.calls[0].whole_path);
        EXPECT_FALSE(to_text.calls[0].display_only);
        EXPECT_FALSE(to_text.calls[0].allow_shortcuts);
        EXPECT_EQ(take(text), to_text.given);
        // The per-image directory is derived from the firmware's text as well.
        EXPECT_EQ(take(extra_dir_for_image(p.get())), u"\\EFI\\Linux\\foo.efi.extra.d");

        // An empty text is no text, as a path of its end node alone; the firmware's string is freed.
        to_text.answer = Answer::EMPTY;
        text = (CHAR16 *) 1;
        EXPECT_EQ(device_path_to_str(p.get(), &text), EFI_SUCCESS);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(extra_dir_for_image(p.get()), nullptr);

        // With Answer::NONE the conversion fails with EFI_OUT_OF_RESOURCES, and no directory is
        // derived.
        to_text.answer = Answer::NONE;
        text = nullptr;
        EXPECT_EQ(device_path_to_str(p.get(), &text), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(extra_dir_for_image(p.get()), nullptr);
}

// Separators become backslashes and runs of them collapse to one. A counter "+N" or "+N-M" just
// before the first '.' or at the end is removed, and ".extra.d" is appended. Only the first '+' is
// examined, so "a+b" keeps "+3". N and M go up to 18446744073709551615, and one more, a trailing
// or second '-', a non-digit or no digits leave the name whole. "foo+3.5.efi" shows that the
// counter ends at the first '.'.
TEST_F(DevicePathTest, ExtraDirForImage) {
        struct {
                std::u16string path, dir;
        } cases[] = {
                { u"\\EFI\\Linux\\foo+3-1.efi", u"\\EFI\\Linux\\foo.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+3.efi", u"\\EFI\\Linux\\foo.efi.extra.d" },
                { u"/EFI//Linux/foo.efi", u"\\EFI\\Linux\\foo.efi.extra.d" },
                { u"\\EFI\\/\\Linux\\\\foo.efi", u"\\EFI\\Linux\\foo.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+0-0", u"\\EFI\\Linux\\foo.extra.d" },
                { u"\\EFI\\Linux\\foo+3.5.efi", u"\\EFI\\Linux\\foo.5.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+3x.efi", u"\\EFI\\Linux\\foo+3x.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+3-.efi", u"\\EFI\\Linux\\foo+3-.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+3-1-2.efi", u"\\EFI\\Linux\\foo+3-1-2.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+.efi", u"\\EFI\\Linux\\foo+.efi.extra.d" },
                { u"\\EFI\\a+b\\foo+3.efi", u"\\EFI\\a+b\\foo+3.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+18446744073709551615.efi", u"\\EFI\\Linux\\foo.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+18446744073709551616.efi", u"\\EFI\\Linux\\foo+18446744073709551616.efi.extra.d" },
                { u"\\EFI\\Linux\\foo+1-18446744073709551616.efi",
                  u"\\EFI\\Linux\\foo+1-18446744073709551616.efi.extra.d" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(fakefw::u16_to_utf8(c.path));
                EXPECT_EQ(take(extra_dir_for_image(DevicePath().file(c.path).get())), c.dir);
        }
        // Two file nodes are joined by the text's own separator, then collapsed.
        EXPECT_EQ(take(extra_dir_for_image(DevicePath().file(u"\\EFI").file(u"\\Linux\\x+2.efi").get())),
                  u"\\EFI\\Linux\\x.efi.extra.d");
}

// Only single-instance paths made entirely of file-name nodes yield a directory. A null path, an
// end node alone, a hard-drive node before the file, or an instance end between files all give
// null.
TEST_F(DevicePathTest, ExtraDirNeedsPlainFilePaths) {
        EFI_GUID part = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };
        EXPECT_EQ(extra_dir_for_image(nullptr), nullptr);
        EXPECT_EQ(extra_dir_for_image(DevicePath().get()), nullptr);
        EXPECT_EQ(extra_dir_for_image(DevicePath().hard_drive(1, 2048, 4096, part).file(u"\\a.efi").get()), nullptr);
        EXPECT_EQ(extra_dir_for_image(DevicePath().file(u"\\a.efi").append(instance_end()).file(u"\\b").get()), nullptr);
}

TEST_F(DevicePathTest, PathEditsInPlace) {
        struct {
                std::u16string in, converted;
        } cases[] = {
                { u"/a//b///c", u"\\a\\b\\c" },
                { u"\\\\a\\/b/", u"\\a\\b\\" },
                { u"", u"" },
                { u"plain", u"plain" },
        };
        for (auto &c : cases) {
                std::u16string s = c.in;
                convert_efi_path(s.data());
                EXPECT_EQ(std::u16string(s.c_str()), c.converted);
        }

        std::u16string s = u"a+1-2";
        strip_boot_counter(s.data());
        EXPECT_EQ(std::u16string(s.c_str()), u"a");
        s = u"+7.conf+1";
        strip_boot_counter(s.data());
        EXPECT_EQ(std::u16string(s.c_str()), u".conf+1");
}

TEST_F(DevicePathTest, PartitionUuid) {
        // The 38 bytes follow the UEFI hard-drive node after its header: partition number (4),
        // start (8), size (8), then the signature (16) at offset 20, the MBR type at 36 and the
        // signature type at 37.
        std::vector<uint8_t> hd(38, 0); // the hard-drive node after its header
        // The signature bytes run 00, 11, 22 and so on up to FF.
        for (int i = 0; i < 16; i++)
                hd[20 + i] = (uint8_t) (i * 0x11);
        hd[36] = 2;                      // MBRType: GPT
        hd[37] = SIGNATURE_TYPE_GUID;
        std::vector<uint8_t> mbr = hd;
        mbr[37] = SIGNATURE_TYPE_MBR;
        std::vector<uint8_t> none = hd;
        none[37] = 0;

        // The GPT node comes after an MBR-signature node, a node with signature type 0 and an
        // instance end. So the search passes over non-GUID nodes and continues across instance
        // ends.
        DevicePath path = DevicePath().pci(0, 1).node(4, 1, mbr.data(), mbr.size()).node(4, 1, none.data(),
                                                                                         none.size());
        path.append(instance_end()).node(4, 1, hd.data(), hd.size()).file(u"\\x");
        EFI_HANDLE h = fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid, path.get());
        // The first three GUID fields are little-endian: 00 11 22 33 prints as 33221100, 44 55 as
        // 5544 and 66 77 as 7766. The last eight bytes print in order, in uppercase.
        EXPECT_EQ(take(partition_uuid_of_handle(h)), u"33221100-5544-7766-8899-AABBCCDDEEFF");

        DevicePath mbr_only = DevicePath().node(4, 1, mbr.data(), mbr.size());
        EXPECT_EQ(partition_uuid_of_handle(fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid, mbr_only.get())),
                  nullptr);
        EXPECT_EQ(partition_uuid_of_handle(nullptr), nullptr);
        // A handle with no device path installed gives null.
        EXPECT_EQ(partition_uuid_of_handle(fw.create_handle()), nullptr);

        // A hard-drive node too short to hold a signature type is passed over.
        DevicePath cut = DevicePath().node(4, 1, hd.data(), 30);
        // A 30-byte payload ends before offset 37, where the signature type would be, so the node
        // is skipped.
        EXPECT_EQ(partition_uuid_of_device_path(cut.get(), cut.size()), nullptr);
}

TEST_F(DevicePathTest, DeviceUrl) {
        // The node after the URI begins with bytes that would read as text.
        DevicePath path = DevicePath().pci(0, 1).uri("http://example.com/a.efi").file(u"zz");
        EFI_HANDLE h = fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid, path.get());
        // The URI is bounded by its node's length, so the bytes of the following file node are not
        // appended.
        EXPECT_EQ(take(device_url_from_handle(h)), u"http://example.com/a.efi");

        DevicePath empty_uri = DevicePath().uri("");
        // An empty URI gives an empty string rather than null.
        EXPECT_EQ(take(device_url_of_device_path(empty_uri.get(), empty_uri.size())), u"");

        DevicePath no_uri = DevicePath().pci(0, 1);
        EXPECT_EQ(device_url_from_handle(fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid, no_uri.get())),
                  nullptr);
        EXPECT_EQ(device_url_from_handle(nullptr), nullptr);
}

} // namespace

namespace {

TEST_F(DevicePathTest, MakeFileDevicePath) {
        EFI_GUID part = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };
        DevicePath disk = DevicePath().pci(0, 1).hard_drive(1, 2048, 4096, part);
        // An instance end inside the device's path is kept; only the end of the entire path is replaced.
        DevicePath two = DevicePath().pci(0, 1).append(instance_end()).pci(0, 2);
        for (DevicePath *device : { &disk, &two }) {
                EFI_HANDLE h = fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid, device->get());
                EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
                // The result is the device's path with the file node placed where its end node
                // stood, followed by one final end node.
                ASSERT_EQ(make_file_device_path(h, u"\\loader\\addons\\a.addon.efi", &dp), EFI_SUCCESS);
                DevicePath expected = DevicePath(device->get()).file(u"\\loader\\addons\\a.addon.efi");
                ASSERT_EQ(fakefw::device_path_size(dp), expected.size());
                EXPECT_EQ(std::memcmp(dp, expected.get(), expected.size()), 0);
                ASSERT_NE(fw.find_pool(dp), nullptr);
                // The whole path is a single pool allocation of exactly its own size.
                EXPECT_EQ(fw.find_pool(dp)->size, expected.size()) << "one allocation of exactly the path";
                free_pool(dp);
        }

        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        // A handle without a device path fails, and dp stays null.
        EXPECT_TRUE(EFI_ERROR(make_file_device_path(fw.create_handle(), u"\\a", &dp)));
        EXPECT_EQ(dp, nullptr);
}

} // namespace
