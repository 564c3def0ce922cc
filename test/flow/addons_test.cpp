// Add-on loading against the fake firmware: directories on the boot volume, name filtering and order,
// the sections taken, ".uname" matching, refused images, Secure Boot with shim, and failures.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../unit/fdt-builder.h"
#include "../unit/pe-builder.h"
#include "devicetree.h"
#include "efi-log.h"
#include "efi/security-arch.h"
#include "efi/shim.h"
#include "fake-tpm.h"
#include "fakefw.h"
#include "measure.h"
#include "secure-boot.h"
#include "stub-addons.h"
#include "util.h"

namespace {

using fdt_builder::fdt_with_compatible;
using pe_builder::bytes;
using pe_builder::PeBuilder;

const EFI_GUID PART_UUID = { 0x11223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00 } };

struct Sec {
        std::string name;
        std::vector<uint8_t> data;
};

// Builds a PE image holding the given sections in the order listed, so a test can put ".dtb"
// before ".dtbauto" or leave out any section.
std::vector<uint8_t> addon_image(const std::vector<Sec> &sections) {
        PeBuilder b;
        for (const auto &s : sections)
                b.add_section(s.name, s.data);
        return b.build();
}

// Gives the smallest add-on that contributes only a command line; the section holds exactly the
// bytes of text.
std::vector<uint8_t> cmdline_addon(const std::string &text) {
        return addon_image({ { ".cmdline", bytes(text) } });
}

// A null output maps to an empty string, so tests can compare a command line that was never
// produced against u"".
std::u16string u16(const CHAR16 *s) {
        return s ? std::u16string(s) : std::u16string();
}

// The seven outputs, released as the boot flow's clean-up does.
struct Outputs {
        // The command line and the three arrays that load_all_addons fills, each array with its
        // own count.
        CHAR16 *cmdline = nullptr;
        NamedAddon *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
        size_t n_dt = 0, n_initrd = 0, n_ucode = 0;

        // Frees each array with its count, then the command line, and resets every field so a
        // second call finds nothing to free. This matters because several tests call release()
        // between rounds and TearDown calls it again.
        void release() {
                named_addon_free_many(ucode, n_ucode);
                named_addon_free_many(initrd, n_initrd);
                named_addon_free_many(dt, n_dt);
                free_pool(cmdline);
                *this = {};
        }
};

// Copies the add-on's size bytes out of its pool buffer, so contents can be compared with the
// vector the image was built from.
std::vector<uint8_t> addon_bytes(const NamedAddon &a) {
        auto p = static_cast<const uint8_t *>(a.data);
        return std::vector<uint8_t>(p, p + a.size);
}

// shim's lock protocol: accepts images that contain the marker "signed".
std::vector<std::vector<uint8_t>> shim_seen;
// Records every buffer it is asked to check, so a test can count what reached shim. It accepts a
// buffer only if the six bytes "signed" occur in it; the terminating NUL is left out of the
// search.
EFI_STATUS SYSVAPI fake_shim_verify(const void *buffer, uint32_t size) {
        auto p = static_cast<const uint8_t *>(buffer);
        shim_seen.emplace_back(p, p + size);
        static const char marker[] = "signed";
        return std::search(p, p + size, marker, marker + 6) != p + size ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// The firmware's own image policy: refuses everything (its db knows none of the add-ons).
unsigned firmware_checks = 0;
// Counts each call and refuses it, so FirmwareJudgesOtherwise can tell that the firmware policy
// was consulted.
EFI_STATUS EFIAPI firmware_auth(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN,
                                BOOLEAN) {
        firmware_checks++;
        return EFI_SECURITY_VIOLATION;
}
// Same counter as firmware_auth, so a refusal through either protocol is counted.
EFI_STATUS EFIAPI firmware_state(const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t, const EFI_DEVICE_PATH_PROTOCOL *) {
        firmware_checks++;
        return EFI_SECURITY_VIOLATION;
}

class Addons : public fakefw::FakeFirmwareTest {
protected:
        // Resets the namespace-level state first, since security_override, shim_seen and
        // firmware_checks outlive a single test.
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                security_override = {};
                shim_seen.clear();
                firmware_checks = 0;
                vol = &fw.add_volume(fakefw::DevicePath().hard_drive(1, 2048, 65536, PART_UUID), 7);
                image = fw.install_loaded_image(
                                { .device = vol->handle(), .file_path = fakefw::DevicePath().file(u"\\EFI\\Linux\\uki.efi") });
                // The loaded-image protocol is kept so tests can alter it, for example by clearing
                // FilePath.
                li = fw.loaded_image(image);
        }
        // Outputs are released before the base teardown, so no output blocks are still live when
        // it runs.
        void TearDown() override {
                out.release();
                FakeFirmwareTest::TearDown();
        }

        // Passes the fixture's image and the UKI's uname (null meaning the stub has none), with
        // every output slot of out.
        void load_all(const char *uname = nullptr) {
                load_all_addons(image, li, uname, &out.cmdline, &out.dt, &out.n_dt, &out.initrd, &out.n_initrd,
                                &out.ucode, &out.n_ucode);
        }
        void add(const std::u16string &name, const std::vector<uint8_t> &data) {
                // Places the file in the directory shared by all images.
                vol->add_file(u"\\loader\\addons\\" + name, data);
        }
        void add_own(const std::u16string &name, const std::vector<uint8_t> &data) {
                // Places the file in the directory named after the image's own path with
                // ".extra.d" appended.
                vol->add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\" + name, data);
        }
        // Counts only LoadImage calls that succeeded; refused loads are recorded too, so those are
        // left out of the count.
        size_t addon_loads() const {
                size_t n = 0;
                for (const auto &c : fw.load_image_calls())
                        n += c.status == EFI_SUCCESS;
                return n;
        }
        bool console_has(const std::string &text) const { return fw.con_out_utf8().find(text) != std::string::npos; }

        fakefw::Volume *vol = nullptr;
        EFI_HANDLE image = nullptr;
        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
        Outputs out;
};

// Code-unit order (upper case first), the global directory before the image's own, every name that is
// not an add-on file passed over without a message, and every image unloaded again.
TEST_F(Addons, NameFilterAndOrder) {
        // The volume is case-insensitive like FAT, so upper and lower case cannot share a name.
        add(u"c.addon.efi", cmdline_addon("c"));
        // "B" sorts before "a" because names compare by UTF-16 code unit: 'B' is 0x42 and 'a' is
        // 0x61.
        add(u"B.addon.efi", cmdline_addon("B"));
        // The ".addon.efi" suffix matches regardless of case, so this name is taken.
        add(u"a.ADDON.EFI", cmdline_addon("a"));
        // A leading dot keeps this name out of the result.
        add(u".hidden.addon.efi", cmdline_addon("hidden"));
        // A name holding a character outside ASCII is left out.
        add(u"x\u00e9.addon.efi", cmdline_addon("wide"));
        // 246 units plus the 10 of ".addon.efi" gives 256, one over what is accepted.
        add(std::u16string(246, u'l') + u".addon.efi", cmdline_addon("long")); // 256 units
        add(u"plain.efi", cmdline_addon("plain"));
        // A directory is not a file, even with the add-on suffix.
        vol->add_dir(u"\\loader\\addons\\dir.addon.efi");
        add_own(u"0.addon.efi", cmdline_addon("own"));
        // 245 + 10 = 255 units, the longest name that is still taken.
        add_own(std::u16string(245, u'k') + u".addon.efi", cmdline_addon("max")); // 255 units: accepted

        load_all();

        // The global directory's three names in code-unit order come first, then the image's own
        // two.
        EXPECT_EQ(u16(out.cmdline), u"B a c own max");
        // Five loads, one for each accepted name; none for the hidden, wide, long or plain names,
        // or for the directory.
        EXPECT_EQ(fw.load_image_calls().size(), 5u);
        // Each add-on image was unloaded after its sections were copied.
        EXPECT_EQ(fw.loaded_image_count(), 0u);
        EXPECT_EQ(fw.con_out_text(), u"");
        for (const auto &c : fw.load_image_calls()) {
                // Every add-on is loaded with the UKI as parent and without boot policy.
                EXPECT_FALSE(c.boot_policy);
                EXPECT_EQ(c.parent, image);
                EXPECT_TRUE(c.from_volume);
        }
}

TEST_F(Addons, SectionsTaken) {
        auto fdt = fdt_with_compatible("acme,board");
        auto other_fdt = fdt_with_compatible("acme,other");
        std::vector<uint8_t> fw_dt = fdt;
        // The firmware's devicetree claims "acme,board". Add-on 1's ".dtbauto" matches it and wins
        // over its own ".dtb", while add-on 2 has only ".dtb", so that one is taken.
        fw.install_firmware_configuration_table(EFI_DTB_TABLE_GUID, fw_dt.data());

        // Tabs and runs of blanks collapse, and the ends are trimmed: "  one\ttwo " becomes "one
        // two".
        add(u"1.addon.efi", addon_image({ { ".cmdline", bytes("  one\ttwo ") },
                                          { ".dtb", other_fdt },
                                          { ".dtbauto", fdt },
                                          { ".initrd", bytes("INITRD1") },
                                          { ".ucode", bytes("UCODE1") } }));
        add(u"2.addon.efi", addon_image({ { ".dtb", other_fdt }, { ".initrd", bytes("INITRD2") } }));
        // A UKI even though it also has a command line; nothing applicable whatever else it has.
        add(u"3.addon.efi", addon_image({ { ".linux", bytes("kernel") }, { ".cmdline", bytes("uki") } }));
        // Neither ".osrel" nor ".sbat" is taken, so the add-on contributes nothing and is skipped.
        add(u"4.addon.efi", addon_image({ { ".osrel", bytes("ID=x") }, { ".sbat", bytes("s") } }));

        load_all();

        // Add-on 3's "uki" command line is absent, because a UKI is refused whole.
        EXPECT_EQ(u16(out.cmdline), u"one two");
        ASSERT_EQ(out.n_dt, 2u);
        EXPECT_EQ(u16(out.dt[0].filename), u"1.addon.efi");
        EXPECT_EQ(addon_bytes(out.dt[0]), fdt);
        EXPECT_EQ(u16(out.dt[1].filename), u"2.addon.efi");
        EXPECT_EQ(addon_bytes(out.dt[1]), other_fdt);
        ASSERT_EQ(out.n_initrd, 2u);
        EXPECT_EQ(addon_bytes(out.initrd[0]), bytes("INITRD1"));
        EXPECT_EQ(addon_bytes(out.initrd[1]), bytes("INITRD2"));
        // Only add-on 1 carries ".ucode".
        ASSERT_EQ(out.n_ucode, 1u);
        EXPECT_EQ(u16(out.ucode[0].filename), u"1.addon.efi");
        EXPECT_EQ(addon_bytes(out.ucode[0]), bytes("UCODE1"));
        EXPECT_TRUE(console_has("3.addon.efi is a UKI, not an addon, ignoring.\r\n"));
        EXPECT_FALSE(console_has("4.addon.efi")); // a debug message only
        EXPECT_EQ(fw.loaded_image_count(), 0u);
}

// Each case sets up one add-on and the uname given to the stub, then checks whether the command
// line was taken.
TEST_F(Addons, UnameMatching) {
        struct Case {
                const char16_t *name;
                std::vector<uint8_t> uname; // empty: no ".uname" section
                const char *stub_uname;
                bool taken;
        } cases[] = {
                { u"nul-padded", { '6', '.', '1', '2', '.', '1', 0, 0, 0 }, "6.12.1", true },
                { u"longer", bytes("6.12.10"), "6.12.1", false },
                { u"prefix", bytes("6.12"), "6.12.1", true },
                { u"other", bytes("6.13.1"), "6.12.1", false },
                { u"none", {}, "6.12.1", true },
                { u"stub-has-none", bytes("6.13.1"), nullptr, true },
        };
        // Each round starts from an empty volume and console, so only that case's add-on and
        // message can be seen.
        for (const auto &c : cases) {
                SCOPED_TRACE(fakefw::u16_to_utf8(c.name));
                vol->root().children.clear();
                fw.clear_con_out();
                std::vector<Sec> secs = { { ".cmdline", bytes("x") } };
                // An empty uname vector stands for leaving the section out entirely, not for an
                // empty section.
                if (!c.uname.empty())
                        secs.push_back({ ".uname", c.uname });
                add(std::u16string(c.name) + u".addon.efi", addon_image(secs));

                load_all(c.stub_uname);
                EXPECT_EQ(u16(out.cmdline), c.taken ? u"x" : u"");
                // The mismatch message appears exactly in the cases where the add-on is rejected.
                EXPECT_EQ(console_has(".uname mismatch between " + fakefw::u16_to_utf8(c.name) +
                                      ".addon.efi and UKI, ignoring\r\n"),
                          !c.taken);
                // Released before the next case, since load_all writes into the same slots.
                out.release();
        }
}

TEST_F(Addons, CommandLinesJoined) {
        add(u"1.addon.efi", cmdline_addon("a"));
        // A command line of only blanks and tabs trims to nothing. Joined with a space it gives
        // "a" + " " + "", that is "a ".
        add(u"2.addon.efi", cmdline_addon(" \t "));
        load_all();
        // The policy that appends it drops the trailing space.
        EXPECT_EQ(u16(out.cmdline), u"a ");

        out.release();
        vol->root().children.clear();
        // Rebuilt from scratch, since the previous files and outputs were removed just above.
        add(u"1.addon.efi", cmdline_addon("a"));
        add(u"2.addon.efi", cmdline_addon("b"));
        load_all();
        EXPECT_EQ(u16(out.cmdline), u"a b");
}

// A short text in a large ".cmdline" section costs memory for the text only.
TEST_F(Addons, CommandLineSizedByItsText) {
        pe_builder::Section cmdline;
        cmdline.name = ".cmdline";
        cmdline.data = bytes("x");
        // Virtual size 64 MiB against 0x200 bytes in the file. Copying by the section's size would
        // ask the pool for 64 MiB, far past the 1 MiB limit set below.
        cmdline.data.resize(0x200); // the file holds one aligned block; the rest of the section is zeros
        cmdline.virtual_size = 64 * 1024 * 1024;
        PeBuilder b;
        b.add_section(cmdline);
        add(u"1.addon.efi", b.build());
        // Every pool request over 1 MiB fails, so success proves the copy was sized from the
        // one-character text.
        fw.inject.fail_pool_larger_than = 1024 * 1024;

        load_all();

        EXPECT_EQ(u16(out.cmdline), u"x");
        // No halt: nothing in the load path asked for the section's full size.
        EXPECT_EQ(fw.halts(), 0u);
}

// A section's text is decoded over the section's whole size: a NUL ends it, except one inside a UTF-8
// sequence whose continuation failed, which the sequence swallows. Tools that predict PCR 12 decode the
// same way.
TEST_F(Addons, CommandLineDecodedOverTheSection) {
        // Each case pairs the raw section bytes, with their exact length counted so embedded NULs
        // stay, with the text expected.
        struct {
                std::string section;
                std::u16string text;
        } const cases[] = {
                { std::string("x\xe5y\0junk", 8), u"xjunk" },
                { std::string("ro\xc3\0 quiet", 10), u"ro quiet" },
                { std::string("quiet\0\0\0\0\0\0\0", 12), u"quiet" },
                { std::string("a\0b", 3), u"a" },
        };
        // Each case replaces the only add-on file and releases the output, so cases cannot leak
        // into one another.
        for (const auto &c : cases) {
                SCOPED_TRACE(fakefw::u16_to_utf8(c.text));
                vol->root().children.clear();
                add(u"1.addon.efi", cmdline_addon(c.section));
                load_all();
                EXPECT_EQ(u16(out.cmdline), c.text);
                out.release();
        }
}

// Per add-on failures skip that add-on only.
TEST_F(Addons, RefusedAndBrokenAddonsSkipped) {
        add(u"1.addon.efi", cmdline_addon("one"));
        add(u"2.addon.efi", cmdline_addon("two"));
        add(u"3.addon.efi", cmdline_addon("three"));
        // Starts like an image but has no PE headers, so its sections cannot be found.
        add(u"4.addon.efi", bytes("MZ but no PE headers"));
        add(u"5.addon.efi", cmdline_addon("five"));
        // LoadImage refuses only the buffer that is byte-for-byte add-on two; the others load
        // normally.
        fw.load_image_hook = [](const fakefw::LoadImageCall &call) {
                return call.buffer == cmdline_addon("two") ? EFI_ACCESS_DENIED : EFI_SUCCESS;
        };

        load_all();

        // Add-ons two and four are missing, and the ones after them are still taken.
        EXPECT_EQ(u16(out.cmdline), u"one three five");
        // Logged where the directory pass runs.
        EXPECT_TRUE(console_has("@load_addons: Failed to read '2.addon.efi' from "
                                "'\\loader\\addons\\2.addon.efi', ignoring: "));
        EXPECT_TRUE(console_has("@load_addons: Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode "
                                "sections in 4.addon.efi, ignoring: "));
        EXPECT_EQ(fw.loaded_image_count(), 0u);
}

// A section too large to copy skips its add-on whole, instead of halting the machine.
TEST_F(Addons, SectionThatCannotBeCopiedSkipsAddon) {
        // 256 KiB of initrd against the 128 KiB pool limit set below.
        std::vector<uint8_t> big(256 * 1024, 0x5a);
        add(u"1.addon.efi", addon_image({ { ".cmdline", bytes("big") }, { ".initrd", big }, { ".ucode", bytes("u") } }));
        add(u"2.addon.efi", addon_image({ { ".cmdline", bytes("small") }, { ".initrd", bytes("i") } }));
        fw.inject.fail_pool_larger_than = 128 * 1024;

        load_all();

        // None of add-on 1 survives: its small ".cmdline" and ".ucode" are dropped along with the
        // initrd that failed.
        EXPECT_EQ(u16(out.cmdline), u"small");
        ASSERT_EQ(out.n_initrd, 1u);
        EXPECT_EQ(u16(out.initrd[0].filename), u"2.addon.efi");
        // Only add-on 1 had microcode, and it was skipped.
        EXPECT_EQ(out.n_ucode, 0u);
        EXPECT_TRUE(console_has("Unable to copy sections of 1.addon.efi, ignoring: "));
}

// A command line the pool cannot hold, converted or joined, skips its add-on whole: no halt, no part of
// it taken, nothing leaked.
TEST_F(Addons, CommandLineThatCannotGetMemorySkipsAddon) {
        constexpr size_t MiB = 1024 * 1024;
        struct {
                const char *what;
                size_t first, second; // bytes of text without a NUL in 1.addon.efi and 2.addon.efi (0: "a")
                std::u16string cmdline;
                const char16_t *skipped;
        } const cases[] = {
                // 1.5 MiB of text needs 3 MiB as UTF-16.
                { "conversion", MiB + MiB / 2, 0, u"a", u"1.addon.efi" },
                // Each text converts in 1.2 MiB; the joined line would need 2.4 MiB.
                { "join", 600 * 1024, 600 * 1024, std::u16string(600 * 1024, u'x'), u"2.addon.efi" },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                vol->root().children.clear();
                fw.clear_con_out();
                // A size of 0 gives "a", so a short add-on can sit beside the oversized one.
                auto text = [](size_t n) { return n ? std::string(n, 'x') : std::string("a"); };
                add(u"1.addon.efi", addon_image({ { ".cmdline", bytes(text(c.first)) }, { ".initrd", bytes("i1") } }));
                add(u"2.addon.efi", addon_image({ { ".cmdline", bytes(text(c.second)) }, { ".initrd", bytes("i2") } }));
                // Pool requests over 2 MiB fail. 1.5 MiB of UTF-8 "x" becomes 3 MiB of UTF-16. Two
                // 600 KiB texts each convert to 1,228,800 bytes, but joined they need about 2.4
                // MiB.
                fw.inject.fail_pool_larger_than = 2 * MiB;

                load_all();
                // Lifted again before checking and freeing, so those steps cannot fail.
                fw.inject.fail_pool_larger_than = 0;

                EXPECT_EQ(fw.halts(), 0u);
                // On failure only the first 40 characters are printed, since the join case holds
                // 600 K characters.
                EXPECT_TRUE(u16(out.cmdline) == c.cmdline) << fakefw::u16_to_utf8(u16(out.cmdline)).substr(0, 40);
                ASSERT_EQ(out.n_initrd, 1u);
                // The one remaining initrd must come from the add-on that was not skipped, which
                // shows the skipped add-on lost its initrd too.
                EXPECT_NE(u16(out.initrd[0].filename), c.skipped);
                EXPECT_TRUE(console_has("@load_addons: Unable to copy sections of " + fakefw::u16_to_utf8(c.skipped) +
                                        ", ignoring: Out of resources"));
                out.release();
        }
}

TEST_F(Addons, NothingToLoadIsQuiet) {
        // Neither add-on directory exists yet.
        load_all(); // neither directory exists
        EXPECT_EQ(out.cmdline, nullptr);
        EXPECT_EQ(out.n_dt + out.n_initrd + out.n_ucode, 0u);

        // A device without a file system, and no device at all.
        EFI_HANDLE no_fs = fw.install_loaded_image({ .device = fw.create_handle() });
        EFI_HANDLE no_device = fw.install_loaded_image({});
        // Both handles return without a message and without loading anything.
        for (EFI_HANDLE h : { no_fs, no_device })
                load_all_addons(h, fw.loaded_image(h), nullptr, &out.cmdline, &out.dt, &out.n_dt, &out.initrd,
                                &out.n_initrd, &out.ucode, &out.n_ucode);

        // An image path that is not a plain file path has no directory of its own.
        vol->add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\x.addon.efi", cmdline_addon("x"));
        // With no file path the image has no ".extra.d" directory, so the file just placed there
        // is not seen.
        li->FilePath = nullptr;
        load_all();

        EXPECT_EQ(out.cmdline, nullptr);
        EXPECT_EQ(fw.con_out_text(), u"");
        // No LoadImage call was made in any of the three attempts.
        EXPECT_TRUE(fw.load_image_calls().empty());
}

// A directory that fails ends its own pass only; the other directory still counts.
TEST_F(Addons, DirectoryFailures) {
        add(u"g.addon.efi", cmdline_addon("global"));
        add_own(u"o.addon.efi", cmdline_addon("own"));
        // Only the global directory fails to open. The own directory's add-on is still taken, and
        // a message is logged for each of the two levels.
        vol->find(u"\\loader\\addons")->open_error = EFI_DEVICE_ERROR;

        load_all();
        EXPECT_EQ(u16(out.cmdline), u"own");
        EXPECT_TRUE(console_has("Failed to open addons directory '\\loader\\addons': "));
        EXPECT_TRUE(console_has("Error loading global addons, ignoring: "));

        out.release();
        fw.clear_con_out();
        vol->find(u"\\loader\\addons")->open_error = EFI_SUCCESS;
        // Now the own directory opens but fails to read, so only the global add-on survives.
        vol->find(u"\\EFI\\Linux\\uki.efi.extra.d")->read_error = EFI_DEVICE_ERROR;
        load_all();
        EXPECT_EQ(u16(out.cmdline), u"global");
        EXPECT_TRUE(console_has("Failed to read addons directory of loaded image: "));
        EXPECT_TRUE(console_has("Error loading UKI-specific addons, ignoring: "));

        out.release();
        fw.clear_con_out();
        vol->find(u"\\EFI\\Linux\\uki.efi.extra.d")->read_error = EFI_SUCCESS;
        // If the root cannot be opened, both passes are lost and no command line is produced.
        vol->open_volume_error = EFI_VOLUME_CORRUPTED;
        load_all();
        EXPECT_EQ(out.cmdline, nullptr);
        EXPECT_TRUE(console_has("Unable to open root directory: "));
}

// A file-system driver that sizes its first directory record below the record's fixed part (asking
// for an 8-byte buffer, then filling it): that record is passed over, the listing goes on.
decltype(EFI_FILE_PROTOCOL::Open) real_open;
decltype(EFI_FILE_PROTOCOL::Read) real_read;
unsigned short_record_reads;
// The first Read asks for 8 bytes, and the second returns 8 zero bytes, never writing past the
// caller's size. Every later call goes to the real Read, which lists the directory as usual.
EFI_STATUS EFIAPI short_record_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
        constexpr UINTN SHORT = 8;
        switch (short_record_reads++) {
        case 0:
                *size = SHORT;
                return EFI_BUFFER_TOO_SMALL;
        case 1:
                memset(buffer, 0, *size < SHORT ? *size : SHORT);
                *size = SHORT;
                return EFI_SUCCESS;
        default:
                return real_read(self, size, buffer);
        }
}
// Wraps every successful open through the root, so the add-on directory's handle gets the
// short-record Read. real_read keeps that handle's own Read for forwarding.
EFI_STATUS EFIAPI short_record_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **handle, const CHAR16 *name,
                                    uint64_t mode, uint64_t attributes) {
        EFI_STATUS err = real_open(self, handle, name, mode, attributes);
        if (err == EFI_SUCCESS) {
                real_read = (*handle)->Read;
                (*handle)->Read = short_record_read;
        }
        return err;
}

TEST_F(Addons, DirectoryRecordShorterThanItsFixedPart) {
        add(u"a.addon.efi", cmdline_addon("a"));
        EFI_FILE_PROTOCOL *root = nullptr;
        // The root is opened directly so its Open can be patched before the listing runs.
        ASSERT_EQ(volume_open_root(vol->handle(), &root), EFI_SUCCESS);
        real_open = root->Open;
        root->Open = short_record_open;
        short_record_reads = 0;

        CHAR16 **names = nullptr;
        size_t n_names = 0;
        // Called directly on the patched root, to see the listing without any image loading.
        EXPECT_EQ(load_addons_from_dir(root, u"\\loader\\addons", &names, &n_names), EFI_SUCCESS);
        // At least three reads: the size query, the short record, and at least one forwarded read
        // that lists the real file.
        EXPECT_GE(short_record_reads, 3u);
        ASSERT_EQ(n_names, 1u);
        EXPECT_EQ(u16(names[0]), u"a.addon.efi");
        // The caller owns both the array and each name in it.
        free_pool(names[0]);
        free_pool(names);
        root->Close(root);
}

class AddonsShim : public Addons {
protected:
        void SetUp() override {
                Addons::SetUp();
                // Both security protocols are installed with the firmware callbacks that refuse
                // everything. Any add-on taken past them must have been allowed by shim.
                fw.install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL::guid, &security);
                fw.install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL::guid, &security2);
                // Add-ons 1 and 3 carry "signed" in ".sbat", so the fake shim accepts them; add-on
                // 2 lacks it and is refused.
                add(u"1.addon.efi", addon_image({ { ".cmdline", bytes("one") }, { ".sbat", bytes("signed") } }));
                add(u"2.addon.efi", cmdline_addon("two"));
                add(u"3.addon.efi", addon_image({ { ".cmdline", bytes("three") }, { ".sbat", bytes("signed") } }));
        }
        // Checks that the callbacks are restored and the override is off after loading, so a hook
        // exists only while the add-ons are loaded.
        void firmware_checks_back_in_place() {
                EXPECT_EQ(security.FileAuthenticationState, firmware_state);
                EXPECT_EQ(security2.FileAuthentication, firmware_auth);
                EXPECT_FALSE(security_override.installed);
        }

        EFI_SECURITY_ARCH_PROTOCOL security{ firmware_state };
        EFI_SECURITY2_ARCH_PROTOCOL security2{ firmware_auth };
        SHIM_LOCK_PROTOCOL shim_lock{ fake_shim_verify };
};

// Secure Boot with shim's lock protocol only: shim decides each add-on, from the file it reads itself.
TEST_F(AddonsShim, ShimVerifiesEachAddon) {
        fw.set_secure_boot(true);
        fw.install_protocol(nullptr, SHIM_LOCK_PROTOCOL::guid, &shim_lock);

        load_all();

        EXPECT_EQ(u16(out.cmdline), u"one three");
        // Sorted and de-duplicated, because shim may see the same file more than once.
        std::vector<std::vector<uint8_t>> distinct = shim_seen;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_EQ(distinct.size(), 3u); // every add-on file went to shim
        // Add-on 2 is refused by shim and reported as a failed read.
        EXPECT_TRUE(console_has("Failed to read '2.addon.efi'"));
        firmware_checks_back_in_place();
        EXPECT_EQ(fw.loaded_image_count(), 0u);
}

// Without Secure Boot, or with shim's own image loader, the firmware's checks judge alone.
TEST_F(AddonsShim, FirmwareJudgesOtherwise) {
        struct Case {
                const char *what;
                bool secure_boot, shim_lock, shim_loader;
        } cases[] = {
                { "shim, Secure Boot off", false, true, false },
                { "shim with its image loader", true, true, true },
                { "no shim", true, false, false },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.set_secure_boot(c.secure_boot);
                // Installed fresh each round and uninstalled at its end, so each case sees only
                // its own protocols.
                SHIM_LOCK_PROTOCOL lock{ fake_shim_verify };
                EFI_HANDLE lock_handle = c.shim_lock ? fw.install_protocol(nullptr, SHIM_LOCK_PROTOCOL::guid, &lock) : nullptr;
                static SHIM_IMAGE_LOADER_PROTOCOL loader;
                EFI_HANDLE loader_handle =
                                c.shim_loader ? fw.install_protocol(nullptr, SHIM_IMAGE_LOADER_PROTOCOL::guid, &loader) : nullptr;
                shim_seen.clear();
                firmware_checks = 0;

                load_all();

                // With the firmware refusing every image, no add-on contributes a command line.
                EXPECT_EQ(out.cmdline, nullptr);
                EXPECT_TRUE(shim_seen.empty());
                // At least one refusal per add-on, three in all.
                EXPECT_GE(firmware_checks, 3u);
                firmware_checks_back_in_place();
                out.release();
                if (lock_handle)
                        fw.uninstall_protocol(lock_handle, SHIM_LOCK_PROTOCOL::guid);
                if (loader_handle)
                        fw.uninstall_protocol(loader_handle, SHIM_IMAGE_LOADER_PROTOCOL::guid);
        }
}

TEST_F(Addons, FreeMany) {
        // A null array with a zero count is accepted.
        named_addon_free_many(nullptr, 0);

        NamedAddon *a = nullptr;
        size_t n = 0;
        for (int i = 0; i < 3; i++) {
                // Each buffer's ownership passes to the array, and named_addon_free_many frees it.
                void *data = xmalloc(4);
                memset(data, i, 4);
                named_addon_append(&a, &n, u"x.addon.efi", data, 4);
        }
        ASSERT_EQ(n, 3u);
        // Entries keep their order of appending: the third holds the byte 2.
        EXPECT_EQ(static_cast<uint8_t *>(a[2].data)[0], 2);
        named_addon_free_many(a, n);
        // No pool block remains, so every buffer and the array itself were freed.
        EXPECT_EQ(fw.live_pool_blocks(), 0u);

        // Leak checks are turned off because the halt below leaves its state behind.
        fw.ignore_leaks();
        // A null array with a nonzero count halts, and the message names the failed condition.
        EXPECT_THROW(named_addon_free_many(nullptr, 1), fakefw::Halted);
        EXPECT_TRUE(console_has("a || n == 0"));
}

// Tagged PCR 12 events: event id, then the description (the add-on's file name) after the data size.
struct Tagged {
        uint32_t id;
        std::u16string description;
        std::vector<uint8_t> data;
};
// Every TCG2 event is expected on PCR 12 with event type 6. Its data is read as a 4-byte id, 4
// bytes skipped, then a UTF-16 description. For "B.addon.efi", 24 description bytes give 12 units,
// and dropping the trailing NUL leaves 11.
std::vector<Tagged> tagged_events(const fakefw::FakeTpm &tpm) {
        std::vector<Tagged> out;
        for (const auto &e : tpm.extended(fakefw::TpmEvent::TCG2)) {
                EXPECT_EQ(e.index, 12u);
                EXPECT_EQ(e.event_type, 6u);
                uint32_t id;
                memcpy(&id, e.event_data.data(), 4);
                std::u16string d((e.event_data.size() - 8) / 2, 0);
                memcpy(d.data(), e.event_data.data() + 8, d.size() * 2);
                if (!d.empty() && d.back() == 0)
                        d.pop_back();
                out.push_back({ id, d, e.data });
        }
        return out;
}

// Each entry gets its own pool copy, and the caller owns the array. Tests store it in out so
// TearDown frees it.
NamedAddon *addons_of(std::initializer_list<std::pair<std::u16string, std::vector<uint8_t>>> list, size_t *n) {
        NamedAddon *a = nullptr;
        *n = 0;
        for (const auto &[name, data] : list) {
                void *copy = xmalloc(data.size());
                memcpy(copy, data.data(), data.size());
                named_addon_append(&a, n, name.c_str(), copy, data.size());
        }
        return a;
}

// Microcode add-ons go first, the last one read first; initrd add-ons last, in the order read. Each is
// measured before it is appended, and a failed measurement still appends.
TEST_F(Addons, MicrocodeAndInitrdAddonsMeasuredAndAppended) {
        fakefw::FakeTpm tpm(fw);
        tpm.install_tcg2();
        out.ucode = addons_of({ { u"A.addon.efi", bytes("ucodeA") }, { u"B.addon.efi", bytes("ucodeB") } }, &out.n_ucode);
        out.initrd = addons_of({ { u"P.addon.efi", bytes("initP") }, { u"Q.addon.efi", bytes("initQ") } }, &out.n_initrd);

        iovec *pieces = nullptr;
        size_t n_pieces = 0;
        int flag = MEASURED_UNSET;
        // Microcode goes before the initrd pass. Both append to the same list and update the same
        // flag.
        measure_and_append_ucode_addons(out.ucode, out.n_ucode, &pieces, &n_pieces, &flag);
        measure_and_append_initrd_addons(out.initrd, out.n_initrd, &pieces, &n_pieces, &flag);

        ASSERT_EQ(n_pieces, 4u);
        // The microcode order is reversed: B, read last, comes first.
        EXPECT_EQ(pieces[0].iov_base, out.ucode[1].data);
        EXPECT_EQ(pieces[1].iov_base, out.ucode[0].data);
        EXPECT_EQ(pieces[2].iov_base, out.initrd[0].data);
        EXPECT_EQ(pieces[3].iov_base, out.initrd[1].data);
        // 5 is the length of "initQ".
        EXPECT_EQ(pieces[3].iov_len, 5u);
        // 1 only after every measurement succeeded.
        EXPECT_EQ(flag, 1);
        auto events = tagged_events(tpm);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].id, 0xdac08e1au);
        EXPECT_EQ(events[0].description, u"B.addon.efi");
        EXPECT_EQ(events[0].data, bytes("ucodeB"));
        EXPECT_EQ(events[3].id, 0x49dffe0fu);
        EXPECT_EQ(events[3].description, u"Q.addon.efi");
        free_pool(pieces);

        // The second extend of this pass fails: the flag turns false, every piece is appended all the same.
        pieces = nullptr;
        n_pieces = 0;
        flag = MEASURED_UNSET;
        tpm.tcg2_extend_error = EFI_DEVICE_ERROR;
        // The count runs across passes: four extends ran above, so the 6th is the second of this
        // pass.
        tpm.tcg2_extend_fail_nth = 6;
        measure_and_append_ucode_addons(out.ucode, out.n_ucode, &pieces, &n_pieces, &flag);
        measure_and_append_initrd_addons(out.initrd, out.n_initrd, &pieces, &n_pieces, &flag);
        EXPECT_EQ(n_pieces, 4u);
        // A single failed extend makes the flag 0, though all four pieces are still appended.
        EXPECT_EQ(flag, 0);
        free_pool(pieces);
}

// The second of three add-on devicetrees fails to install: the first and third are installed in turn
// and measured, and the kernel sees the third.
TEST_F(Addons, AddonDevicetreesInstalledInTurn) {
        fakefw::FakeTpm tpm(fw);
        tpm.install_tcg2();
        auto one = fdt_with_compatible("acme,one"), two = fdt_with_compatible("acme,two"),
             three = fdt_with_compatible("acme,three");
        out.dt = addons_of({ { u"1.addon.efi", one }, { u"2.addon.efi", two }, { u"3.addon.efi", three } }, &out.n_dt);
        // The second page allocation fails, which hits add-on 2's devicetree.
        fw.inject.fail_nth_pages = 2;

        DtbInstallState state = {};
        int flag = MEASURED_UNSET;
        install_addon_devicetrees(&state, out.dt, out.n_dt, &flag);

        EXPECT_TRUE(console_has("Error loading addon devicetree, ignoring: "));
        auto *table = static_cast<const uint8_t *>(fw.configuration_table(EFI_DTB_TABLE_GUID));
        ASSERT_NE(table, nullptr);
        // The installed table holds the third devicetree, the last one installed.
        EXPECT_EQ(std::vector<uint8_t>(table, table + three.size()), three);
        auto events = tagged_events(tpm);
        // Only the two installed devicetrees were measured; the failed one left no event.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].id, 0x6c46f751u);
        EXPECT_EQ(events[0].description, u"1.addon.efi");
        EXPECT_EQ(events[1].description, u"3.addon.efi");
        // The flag stays 1, since no measurement failed.
        EXPECT_EQ(flag, 1);

        // Undone as the boot's clean-up does; the first copy stays installed.
        devicetree_restore(&state);
        fw.hand_on_configuration_table(EFI_DTB_TABLE_GUID);
}

} // namespace
