// The boot flow end to end against the fake firmware: a stub image built in memory whose ".linux" is a
// tiny PE kernel, entered through the kernel seam.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../unit/pe-builder.h"
#include "devicetree.h"
#include "efi-log.h"
#include "efi/console-control.h"
#include "efi/load-file2.h"
#include "efi/shell-parameters.h"
#include "export-vars.h"
#include "fake-block-io.h"
#include "fake-cpu.h"
#include "fake-dp-text.h"
#include "fake-gop.h"
#include "fake-tpm.h"
#include "fakefw.h"
#include "kernel-seam.h"
#include "smbios-builder.h"
#include "part-discovery.h"
#include "random-seed.h"
#include "smbios.h"
#include "stub.h"

namespace {

using pe_builder::bytes;
using pe_builder::PeBuilder;

const EFI_GUID ESP_UUID = { 0xaaaa0001, 0x1111, 0x2222, { 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66 } };
constexpr uint32_t KERNEL_ENTRY = 0x1000;
constexpr char16_t IMAGE_PATH[] = u"\\EFI\\Linux\\uki.efi";
constexpr char16_t IMAGE_EXTRA_DIR[] = u"\\EFI\\Linux\\uki.efi.extra.d\\";
constexpr char16_t GLOBAL_ADDONS_DIR[] = u"\\loader\\addons\\";
const std::vector<std::u16string> PCR_VARIABLES = { u"StubPcrKernelImage", u"StubPcrKernelParameters",
                                                    u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts" };

// The kernel: one code section with the entry point at its start, no relocations.
std::vector<uint8_t> tiny_kernel() {
        PeBuilder k;
        k.entry_point = KERNEL_ENTRY;
        pe_builder::Section text;
        text.name = ".text";
        text.data.assign(0x200, 0xC3);
        text.virtual_address = KERNEL_ENTRY;
        text.characteristics = 0x60000020;
        k.add_section(text);
        return k.build();
}

// What the kernel saw when it was entered.
std::u16string u16_from(const void *p, size_t bytes) {
        std::u16string s(bytes / 2, 0);
        memcpy(s.data(), p, s.size() * 2);
        if (!s.empty() && s.back() == 0)
                s.pop_back();
        return s;
}

struct KernelView {
        bool entered = false;
        std::u16string cmdline;
        bool has_cmdline = false;
        std::string initrd;
        bool has_initrd = false;
        std::string devicetree;
        void *image_base = nullptr;
        bool random_seed_table = false;
};

// An add-on image: only the named sections, no kernel.
std::vector<uint8_t> addon(std::vector<std::pair<std::string, std::string>> sections) {
        PeBuilder b;
        for (auto &[name, data] : sections)
                b.add_section(name, bytes(data));
        return b.build();
}

// A 1x1 picture, 24 bits per pixel.
std::vector<uint8_t> tiny_bmp() {
        std::vector<uint8_t> b(58, 0);
        auto le32 = [&](size_t off, uint32_t v) { memcpy(&b[off], &v, 4); };
        b[0] = 'B';
        b[1] = 'M';
        le32(2, 58);  // file size
        le32(10, 54); // pixel data offset
        le32(14, 40); // info header size
        le32(18, 1);  // width
        le32(22, 1);  // height
        b[26] = 1;    // planes
        b[28] = 24;   // bits per pixel
        b[54] = 0x10, b[55] = 0x20, b[56] = 0x30;
        return b;
}

// One TPM event as a line: "PCR type description", the type "ipl" or "tag:<event id>".
std::string event_line(const fakefw::TpmEvent &e) {
        std::vector<uint8_t> d = e.event_data;
        char head[48];
        if (e.event_type == EV_EVENT_TAG && d.size() >= 8) {
                uint32_t id;
                memcpy(&id, d.data(), 4);
                snprintf(head, sizeof(head), "%u tag:%08x ", e.index, id);
                d.erase(d.begin(), d.begin() + 8);
        } else
                snprintf(head, sizeof(head), "%u %s ", e.index, e.event_type == EV_IPL ? "ipl" : "other");
        return head + fakefw::u16_to_utf8(u16_from(d.data(), d.size()));
}

class StubFlow : public fakefw::FakeFirmwareTest {
protected:
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                fake_cpu_reset();
                fakefw::kernel_seam_reset();
                kernel = tiny_kernel();
                fakefw::kernel_seam_handler = [this](const fakefw::KernelCall &call) {
                        return kernel_entered(call);
                };
        }
        void TearDown() override {
                fakefw::kernel_seam_reset();
                FakeFirmwareTest::TearDown();
        }

        EFI_STATUS kernel_entered(const fakefw::KernelCall &call) {
                seen.entered = true;
                EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(call.image);
                EXPECT_NE(li, nullptr);
                if (!li)
                        return EFI_LOAD_ERROR;
                seen.image_base = li->ImageBase;
                seen.has_cmdline = li->LoadOptions != nullptr;
                if (li->LoadOptions)
                        seen.cmdline = u16_from(li->LoadOptions, li->LoadOptionsSize);

                auto handles = fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid);
                seen.has_initrd = !handles.empty();
                if (!handles.empty()) {
                        auto *lf = (EFI_LOAD_FILE2_PROTOCOL *) fw.protocol_on(handles[0], EFI_LOAD_FILE2_PROTOCOL::guid);
                        fakefw::DevicePath dp;
                        UINTN size = 0;
                        EXPECT_EQ(lf->LoadFile(lf, dp.get(), FALSE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
                        std::string buf(size, '\0');
                        EXPECT_EQ(lf->LoadFile(lf, dp.get(), FALSE, &size, buf.data()), EFI_SUCCESS);
                        seen.initrd = buf;
                }
                if (const void *dt = fw.configuration_table(EFI_DTB_TABLE_GUID))
                        seen.devicetree.assign((const char *) dt, dtb_size);
                seen.random_seed_table = fw.configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID) != nullptr;
                return kernel_status;
        }

        // The stub image as the firmware loaded it, with the given load options; from `volume` (as
        // IMAGE_PATH) when one is given.
        EFI_HANDLE load(PeBuilder &image, const std::u16string &options = u"", fakefw::Volume *volume = nullptr) {
                loaded = image.build_loaded();
                fakefw::LoadedImageSpec spec;
                spec.image_base = loaded.data();
                spec.image_size = loaded.size();
                spec.load_options = options;
                if (volume) {
                        spec.device = volume->handle();
                        spec.file_path = fakefw::DevicePath().file(IMAGE_PATH);
                }
                EFI_HANDLE h = fw.install_loaded_image(spec);
                saved = *fw.loaded_image(h);
                return h;
        }

        PeBuilder image_with(std::vector<std::pair<std::string, std::vector<uint8_t>>> sections) {
                PeBuilder b;
                for (auto &[name, data] : sections)
                        b.add_section(name, name == ".linux" ? kernel : data);
                return b;
        }


        // An SMBIOS 3 table holding one type 11 structure with the given strings.
        void smbios_oem_strings(const std::vector<std::string> &strings) {
                smbios_table = fakefw::SmbiosTable().oem_strings(strings).end().bytes;
                smbios_entry = fakefw::smbios3_entry_point((uintptr_t) smbios_table.data(),
                                                           (uint32_t) smbios_table.size());
                fw.install_firmware_configuration_table(SMBIOS3_TABLE_GUID, smbios_entry.data());
        }

        // A GPT disk whose ESP holds a random seed file; the stub's image lies on the ESP.
        fakefw::Volume &esp_volume() {
                disks = std::make_unique<fakefw::FakeDisks>(fw);
                fakefw::FakeBlockIo &disk = disks->add(fakefw::DevicePath().pci(0, 3), 2048);
                fakefw::write_gpt(disk, fakefw::GptLayout{ .parts = { { 0, ESP_GUID, ESP_UUID, 40, 999 } } });
                fakefw::Volume &esp = disks->add_partition_volume(disk, 1, 40, 960, ESP_UUID);
                esp.add_file(u"\\loader\\random-seed", std::vector<uint8_t>(32, 0x5A));
                fw.install_rng();
                return esp;
        }

        // A console that can be switched to graphics; every SetMode is recorded.
        static inline std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> modes;
        void install_console_control() {
                modes.clear();
                console_control.GetMode = [](EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                                             BOOLEAN *, BOOLEAN *) EFIAPI -> EFI_STATUS {
                        *mode = modes.empty() ? EfiConsoleControlScreenText : modes.back();
                        return EFI_SUCCESS;
                };
                console_control.SetMode = [](EFI_CONSOLE_CONTROL_PROTOCOL *,
                                             EFI_CONSOLE_CONTROL_SCREEN_MODE mode) EFIAPI -> EFI_STATUS {
                        modes.push_back(mode);
                        return EFI_SUCCESS;
                };
                console_control_handle = fw.install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL::guid, &console_control);
        }
        void remove_console_control() {
                fw.uninstall_protocol(console_control_handle, EFI_CONSOLE_CONTROL_PROTOCOL::guid);
        }

        std::vector<std::string> tpm_events() const {
                std::vector<std::string> lines;
                for (const auto &e : tpm.events)
                        lines.push_back(event_line(e));
                return lines;
        }

        std::u16string loader_var(const std::u16string &name, bool *found = nullptr) {
                return fw.variable_str(LOADER_VENDOR_GUID, name, found);
        }
        std::vector<std::u16string> pcr_variables_written() {
                std::vector<std::u16string> written;
                for (const auto &name : PCR_VARIABLES) {
                        bool found = false;
                        loader_var(name, &found);
                        if (found)
                                written.push_back(name);
                }
                return written;
        }

        void expect_record_restored(EFI_HANDLE h) {
                EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(h);
                ASSERT_NE(li, nullptr);
                EXPECT_EQ(memcmp(li, &saved, sizeof(saved)), 0);
        }

        std::vector<uint8_t> kernel, loaded, smbios_table, smbios_entry;
        fakefw::FakeTpm tpm{ fw };
        std::unique_ptr<fakefw::FakeDisks> disks;
        EFI_CONSOLE_CONTROL_PROTOCOL console_control{};
        EFI_HANDLE console_control_handle = nullptr;
        EFI_LOADED_IMAGE_PROTOCOL saved{};
        KernelView seen;
        EFI_STATUS kernel_status = EFI_ABORTED;
        size_t dtb_size = 0;
};

// ---- fatal failures ----

TEST_F(StubFlow, NoLoadedImage) {
        EXPECT_EQ(run(fw.create_handle()), EFI_UNSUPPORTED);
        EXPECT_NE(fw.con_out_utf8().find("@run: Error getting a LoadedImageProtocol handle: "), std::string::npos);
        EXPECT_FALSE(seen.entered);
}

TEST_F(StubFlow, UnreadableSectionTable) {
        std::vector<uint8_t> garbage(0x1000, 0x5A);
        fakefw::LoadedImageSpec spec;
        spec.image_base = garbage.data();
        spec.image_size = garbage.size();
        spec.load_options = u"quiet";
        EXPECT_EQ(run(fw.install_loaded_image(spec)), EFI_LOAD_ERROR);
        EXPECT_NE(fw.con_out_utf8().find("Unable to locate PE section table: "), std::string::npos);
}

TEST_F(StubFlow, NoLinuxSection) {
        PeBuilder b = image_with({ { ".cmdline", bytes("quiet") }, { ".initrd", bytes("xyz") } });
        EFI_HANDLE h = load(b, u"console=ttyS0");
        // Through the entry point: one message, one pause of 2.5 s before returning to the firmware.
        EXPECT_EQ(efi_entry(h, fw.system_table()), EFI_NOT_FOUND);
        EXPECT_NE(fw.con_out_utf8().find("Image lacks .linux section."), std::string::npos);
        EXPECT_EQ(fw.total_stall_us(), 2500000u) << fw.con_out_utf8();
        EXPECT_FALSE(seen.entered);
}

TEST_F(StubFlow, MissingProfile) {
        PeBuilder b = image_with({ { ".linux", {} },
                                   { ".profile", bytes("ID=a") },
                                   { ".cmdline", bytes("a") },
                                   { ".profile", bytes("ID=b") },
                                   { ".cmdline", bytes("b") } });
        EFI_HANDLE h = load(b, u"@3 quiet");
        EXPECT_EQ(run(h), EFI_NOT_FOUND);
        EXPECT_NE(fw.con_out_utf8().find("Unable to locate embedded per-profile PE sections: "), std::string::npos);
        EXPECT_FALSE(seen.entered);
        // The command line copy is released: the fixture's leak check fails otherwise.
}

// No memory for the joined initrd ends the boot with a status the firmware can act on (its next boot
// entry), not with a halt; everything gathered so far is released.
TEST_F(StubFlow, NoMemoryForTheJoinedInitrd) {
        PeBuilder b = image_with({ { ".linux", {} },
                                   { ".ucode", bytes("UC") },
                                   { ".initrd", std::vector<uint8_t>(64 * 1024, 'i') } });
        EFI_HANDLE h = load(b, u"quiet");
        install_console_control();
        fw.inject.fail_pages_larger_than = 32 * 1024;
        EXPECT_EQ(efi_entry(h, fw.system_table()), EFI_OUT_OF_RESOURCES);
        EXPECT_FALSE(seen.entered);
        EXPECT_EQ(fw.halts(), 0u);
        EXPECT_TRUE(modes.empty()); // the console was never switched
        remove_console_control();
}

// ---- the hand-off ----

TEST_F(StubFlow, BootsAndCleansUp) {
        PeBuilder b = image_with({ { ".linux", {} },
                                   { ".cmdline", bytes("root=/dev/sda") },
                                   { ".ucode", bytes("UCODE") },
                                   { ".initrd", bytes("INI") },
                                   { ".dtb", bytes("DTB-BLOB") } });
        dtb_size = 8;
        EFI_HANDLE h = load(b);

        // A console left in graphics mode is switched back after the kernel returns.
        install_console_control();
        modes.push_back(EfiConsoleControlScreenGraphics);

        // The kernel's own status comes back to the firmware.
        kernel_status = EFI_ABORTED;
        EXPECT_EQ(run(h), EFI_ABORTED);

        ASSERT_TRUE(seen.entered);
        EXPECT_EQ(seen.cmdline, u"root=/dev/sda");
        // Microcode first, each piece padded to 4 bytes.
        EXPECT_EQ(seen.initrd, std::string("UCODE\0\0\0INI\0", 12));
        EXPECT_EQ(seen.devicetree, "DTB-BLOB");
        EXPECT_NE(seen.image_base, saved.ImageBase);

        expect_record_restored(h);
        EXPECT_EQ(modes, (std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{ EfiConsoleControlScreenGraphics,
                                                                         EfiConsoleControlScreenText }));
        // The devicetree table is gone again and its pages freed (leaks are checked on tear-down).
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty());
        remove_console_control();
}

TEST_F(StubFlow, InitrdPieces) {
        struct {
                std::vector<std::pair<std::string, std::vector<uint8_t>>> sections;
                bool has_initrd;
                std::string initrd;
        } cases[] = {
                // One piece: handed on unpadded.
                { { { ".linux", {} }, { ".initrd", bytes("12345") } }, true, "12345" },
                { { { ".linux", {} }, { ".ucode", bytes("UC") } }, true, "UC" },
                // None: no initrd media at all.
                { { { ".linux", {} } }, false, "" },
                { { { ".linux", {} }, { ".initrd", bytes("1234") }, { ".ucode", bytes("abc") } },
                  true,
                  std::string("abc\0" "1234", 8) },
        };
        for (auto &c : cases) {
                seen = {};
                PeBuilder b = image_with(c.sections);
                EFI_HANDLE h = load(b);
                EXPECT_EQ(run(h), kernel_status);
                EXPECT_EQ(seen.has_initrd, c.has_initrd);
                EXPECT_EQ(seen.initrd, c.initrd);
                expect_record_restored(h);
        }
}

// An archive that is the only piece is the initrd itself: it must outlive the join.
TEST_F(StubFlow, SingleArchiveIsHandedOnUnreleased) {
        PeBuilder b = image_with({ { ".linux", {} }, { ".osrel", bytes("ID=only") } });
        EFI_HANDLE h = load(b);
        EXPECT_EQ(run(h), kernel_status);
        ASSERT_TRUE(seen.has_initrd);
        EXPECT_EQ(seen.initrd.rfind("070701", 0), 0u);
        EXPECT_NE(seen.initrd.find("ID=only"), std::string::npos);
}

TEST_F(StubFlow, CommandLineTheKernelSees) {
        struct {
                const char16_t *options;
                bool secure_boot, embedded, confidential;
                const char16_t *expected;
        } cases[] = {
                { u"  quiet   splash ", false, true, false, u"quiet   splash" },
                { u"quiet", true, true, false, u"root=/dev/sda" },
                { u"quiet", true, false, false, u"quiet" },
                { u"@0", false, true, false, u"root=/dev/sda" },
                { u"", false, true, false, u"root=/dev/sda" },
                // With no command line settled the kernel gets an empty one, never the stub's own options.
                { u"", false, false, false, u"" },
                { u"@0", false, false, false, u"" },
                { u"quiet\tinit=/bin/sh", false, false, false, u"" },
                // A confidential VM under Secure Boot drops passed options when nothing is embedded.
                { u"init=/bin/sh", true, false, true, u"" },
                { u"init=/bin/sh\t", true, false, true, u"" },
                { u"init=/bin/sh", false, false, true, u"init=/bin/sh" },
        };
        for (auto &c : cases) {
                seen = {};
                fake_cpu_reset();
                if (c.confidential)
                        fake_cpu_sev_guest();
                fw.set_secure_boot(c.secure_boot);
                PeBuilder b = c.embedded ? image_with({ { ".linux", {} }, { ".cmdline", bytes(" root=/dev/sda\n") } })
                                         : image_with({ { ".linux", {} } });
                EFI_HANDLE h = load(b, c.options);
                run(h);
                ASSERT_TRUE(seen.entered);
                EXPECT_TRUE(seen.has_cmdline);
                EXPECT_EQ(seen.cmdline, c.expected) << fakefw::u16_to_utf8(c.options);
                expect_record_restored(h);
        }
}

TEST_F(StubFlow, ShellArguments) {
        PeBuilder b = image_with({ { ".linux", {} },
                                   { ".cmdline", bytes("base") },
                                   { ".profile", bytes("ID=0") },
                                   { ".profile", bytes("ID=1") },
                                   { ".initrd", bytes("P1") } });
        EFI_HANDLE h = load(b, u"ignored");
        std::u16string a0 = u"stub.efi", a1 = u"@1", a2 = u"console=ttyS0", a3 = u"\tquiet";
        CHAR16 *argv[] = { a0.data(), a1.data(), a2.data(), a3.data() };
        EFI_SHELL_PARAMETERS_PROTOCOL shell{};
        shell.Argv = argv;
        shell.Argc = 4;
        fw.install_protocol(h, EFI_SHELL_PARAMETERS_PROTOCOL::guid, &shell);

        run(h);
        ASSERT_TRUE(seen.entered);
        EXPECT_EQ(seen.cmdline, u"console=ttyS0 \tquiet"); // shell arguments are not sanitised
        // Profile 1's ".initrd", then the archive of its ".profile".
        EXPECT_EQ(seen.initrd.substr(0, 4), std::string("P1\0\0", 4));
        EXPECT_NE(seen.initrd.find(".extra/profile" + std::string(4, '\0') + "ID=1"), std::string::npos);
        fw.uninstall_protocol(h, EFI_SHELL_PARAMETERS_PROTOCOL::guid);
}

TEST_F(StubFlow, ProfileSectionsReplaceBaseSections) {
        PeBuilder b = image_with({ { ".linux", {} },
                                   { ".cmdline", bytes("base") },
                                   { ".initrd", bytes("BASE") },
                                   { ".profile", bytes("ID=0") },
                                   { ".profile", bytes("ID=1") },
                                   { ".cmdline", bytes("one") } });
        struct {
                const char16_t *options;
                const char16_t *cmdline;
                const char *profile_file; // the ".profile" the kernel gets as a file, or null
        } cases[] = {
                { u"", u"base", "ID=0" },         // profile 0 carries nothing else of its own
                { u"@1", u"one", "ID=1" },        // its ".cmdline" replaces the base one, ".initrd" stays
                { u"@4294967295", u"base", nullptr }, // the base sections only
                { u"@1 quiet", u"quiet", "ID=1" },
        };
        for (auto &c : cases) {
                seen = {};
                SCOPED_TRACE(fakefw::u16_to_utf8(c.options));
                EFI_HANDLE h = load(b, c.options);
                run(h);
                ASSERT_TRUE(seen.entered);
                EXPECT_EQ(seen.cmdline, c.cmdline);
                EXPECT_EQ(seen.initrd.substr(0, 4), "BASE");
                if (c.profile_file)
                        EXPECT_NE(seen.initrd.find(".extra/profile" + std::string(4, '\0') + c.profile_file),
                                  std::string::npos);
                else
                        EXPECT_EQ(seen.initrd, "BASE");
        }
}

TEST_F(StubFlow, SmbiosExtension) {
        smbios_oem_strings({ "other=1", "io.kelvane.stub.kernel-cmdline-extra= debug  loglevel=7 " });
        PeBuilder b = image_with({ { ".linux", {} }, { ".cmdline", bytes("root=/dev/sda") } });
        EFI_HANDLE h = load(b);
        run(h);
        EXPECT_EQ(seen.cmdline, u"root=/dev/sda debug  loglevel=7");

        // Without any other command line the extension stands alone.
        seen = {};
        PeBuilder bare = image_with({ { ".linux", {} } });
        h = load(bare);
        run(h);
        EXPECT_EQ(seen.cmdline, u"debug  loglevel=7");
}

TEST_F(StubFlow, ConfidentialVmSkipsSmbios) {
        smbios_oem_strings({ "io.kelvane.stub.kernel-cmdline-extra=debug" });
        fake_cpu_sev_guest();
        PeBuilder b = image_with({ { ".linux", {} }, { ".cmdline", bytes("root=/dev/sda") } });
        EFI_HANDLE h = load(b);
        run(h);
        ASSERT_TRUE(seen.entered);
        EXPECT_EQ(seen.cmdline, u"root=/dev/sda");
}

TEST_F(StubFlow, ProfileIsMeasuredAndExported) {
        tpm.install_tcg2();
        PeBuilder b = image_with({ { ".linux", {} }, { ".profile", bytes("ID=0") }, { ".profile", bytes("ID=1") } });
        struct {
                const char16_t *options;
                const char *event; // the first event of the boot
                const char16_t *exported;
        } cases[] = {
                // Profile 0 is what every boot gets unasked: nothing to measure.
                { u"", "11 ipl .linux", u"0" },
                { u"@1", "12 tag:13aed6db 1", u"1" },
                // The base sections alone, but asked for: measured and exported as the number.
                { u"@4294967295", "12 tag:13aed6db 4294967295", u"4294967295" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(fakefw::u16_to_utf8(c.options));
                seen = {};
                tpm.events.clear();
                run(load(b, c.options));
                ASSERT_TRUE(seen.entered);
                ASSERT_FALSE(tpm.events.empty());
                EXPECT_EQ(event_line(tpm.events[0]), c.event);
                EXPECT_EQ(loader_var(u"StubProfile"), c.exported);
        }
}

// A section of the image that reaches beyond it is left out of the boot and measured nowhere, as
// before, but with a warning that names it.
TEST_F(StubFlow, SectionBeyondTheImageIsReported) {
        PeBuilder b = image_with({ { ".linux", {} }, { ".cmdline", bytes("root=/dev/sda") } });
        const uint32_t fitting = b.image_size();
        pe_builder::Section osrel;
        osrel.name = ".osrel";
        osrel.data = bytes("ID=x");
        osrel.virtual_size = 0x100000;
        b.add_section(osrel);
        b.size_of_image = fitting + 0x1000; // the first page of ".osrel" only
        tpm.install_tcg2();
        EFI_HANDLE h = load(b);

        EXPECT_EQ(run(h), kernel_status);
        ASSERT_TRUE(seen.entered);
        EXPECT_EQ(seen.cmdline, u"root=/dev/sda");
        EXPECT_FALSE(seen.has_initrd); // no os-release archive
        std::string out = fw.con_out_utf8();
        const std::string warning = "PE section .osrel extends beyond the end of the image, ignoring.";
        ASSERT_NE(out.find(warning), std::string::npos) << out;
        EXPECT_EQ(out.find(warning, out.find(warning) + 1), std::string::npos) << "reported once";
        EXPECT_EQ(tpm_events(), (std::vector<std::string>{ "11 ipl .linux", "11 ipl .linux", "11 ipl .cmdline",
                                                           "11 ipl .cmdline" }));
}

TEST_F(StubFlow, Splash) {
        fakefw::FakeGop gop(fw, 4, 4);
        install_console_control();
        struct {
                std::vector<uint8_t> picture;
                bool drawn;
        } cases[] = {
                { tiny_bmp(), true },
                // A picture that cannot be shown changes nothing, and the boot goes on.
                { bytes("BM-not-a-picture"), false },
        };
        for (auto &c : cases) {
                seen = {};
                gop.calls.clear();
                modes.clear();
                PeBuilder b = image_with({ { ".linux", {} }, { ".splash", c.picture } });
                run(load(b));
                ASSERT_TRUE(seen.entered);
                bool drawn = std::any_of(gop.calls.begin(), gop.calls.end(),
                                         [](const auto &call) { return call.op == EfiBltBufferToVideo; });
                EXPECT_EQ(drawn, c.drawn);
                if (c.drawn) {
                        EXPECT_EQ(gop.at(1, 1).Blue, 0x10);
                        EXPECT_EQ(gop.at(1, 1).Red, 0x30);
                        // Switched to graphics for the picture, back to text when the kernel returned.
                        EXPECT_EQ(modes, (std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{ EfiConsoleControlScreenGraphics,
                                                                                         EfiConsoleControlScreenText }));
                } else
                        EXPECT_TRUE(modes.empty());
        }
        remove_console_control();
}

// ---- the whole flow: measurements, add-ons, archives, variables ----

// Everything a boot can gather, on the ESP of a GPT disk: a profile selected by the load options, add-ons
// in both directories, the six sidecar directories, an SMBIOS extension and a random seed file.
class FullBoot : public StubFlow {
protected:
        void SetUp() override {
                StubFlow::SetUp();
                esp = &esp_volume();
                esp->add_file(std::u16string(GLOBAL_ADDONS_DIR) + u"a.addon.efi",
                              addon({ { ".cmdline", "A" }, { ".ucode", "UCA1" }, { ".initrd", "INA1" } }));
                esp->add_file(std::u16string(GLOBAL_ADDONS_DIR) + u"b.addon.efi",
                              addon({ { ".cmdline", " B\n" }, { ".ucode", "UCB1" }, { ".initrd", "INB1" }, { ".dtb", "DTB-ADDON" } }));
                esp->add_file(std::u16string(IMAGE_EXTRA_DIR) + u"c.addon.efi", addon({ { ".initrd", "INC1" } }));
                sidecar(IMAGE_EXTRA_DIR, u"x.cred", "CRED-OWN");
                sidecar(u"\\loader\\credentials\\", u"g.cred", "CRED-GLOBAL");
                sidecar(IMAGE_EXTRA_DIR, u"s.raw", "SYSEXT-OWN");
                sidecar(u"\\loader\\extensions\\", u"s.raw", "SYSEXT-GLOBAL");
                sidecar(IMAGE_EXTRA_DIR, u"c.confext.raw", "CONFEXT-OWN");
                sidecar(u"\\loader\\extensions\\", u"c.confext.raw", "CONFEXT-GLOBAL");
                smbios_oem_strings({ "io.kelvane.stub.kernel-cmdline-extra=S" });
                dtb_size = 9;
                image = image_with({ { ".linux", {} },
                                     { ".osrel", bytes("ID=test") },
                                     { ".cmdline", bytes("root=/dev/sda") },
                                     { ".initrd", bytes("INIM") },
                                     { ".ucode", bytes("UCIM") },
                                     { ".uname", bytes("6.1.0") },
                                     { ".profile", bytes("ID=0") },
                                     { ".profile", bytes("ID=1") },
                                     { ".cmdline", bytes("one") } });
        }

        void sidecar(const std::u16string &dir, const std::u16string &name, const std::string &data) {
                esp->add_file(dir + name, data);
        }

        // Boots the image from the ESP; the random seed table outlives the boot on purpose.
        EFI_STATUS boot(const std::u16string &options = u"@1 quiet") {
                EFI_STATUS err = run(load(image, options, esp));
                if (fw.configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID))
                        fw.hand_on_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID);
                return err;
        }

        fakefw::Volume *esp = nullptr;
        PeBuilder image;
};

// In the order of the boot: the profile, the image's sections, the command lines, the add-on
// devicetree, the sidecar archives, then the microcode and initrd add-ons.
const std::vector<std::string> FULL_BOOT_EVENTS = {
        "12 tag:13aed6db 1",
        "11 ipl .linux", "11 ipl .linux", "11 ipl .osrel", "11 ipl .osrel", "11 ipl .cmdline", "11 ipl .cmdline",
        "11 ipl .initrd", "11 ipl .initrd", "11 ipl .ucode", "11 ipl .ucode", "11 ipl .uname", "11 ipl .uname",
        "11 ipl .profile", "11 ipl .profile",
        "12 ipl quiet",
        "12 ipl A B",
        "12 ipl S",
        "12 tag:6c46f751 b.addon.efi",
        "12 ipl Credentials initrd",
        "12 ipl Global credentials initrd",
        "13 ipl System extension initrd",
        "13 ipl Global system extension initrd",
        "12 ipl Configuration extension initrd",
        "12 ipl Global configuration extension initrd",
        "12 tag:dac08e1a b.addon.efi",
        "12 tag:dac08e1a a.addon.efi",
        "12 tag:49dffe0f a.addon.efi",
        "12 tag:49dffe0f b.addon.efi",
        "12 tag:49dffe0f c.addon.efi",
};

TEST_F(FullBoot, EverythingReachesTheKernelAndIsMeasured) {
        tpm.install_tcg2();
        EXPECT_EQ(boot(), kernel_status);
        ASSERT_TRUE(seen.entered);

        // The kept invocation, the add-on command lines in name order, then the SMBIOS extension.
        EXPECT_EQ(seen.cmdline, u"quiet A B S");
        // Microcode add-ons last-read first, the image's pieces, the archives, the initrd add-ons.
        EXPECT_EQ(seen.initrd.substr(0, 16), "UCB1UCA1UCIMINIM");
        EXPECT_EQ(seen.initrd.substr(seen.initrd.size() - 12), "INA1INB1INC1");
        std::vector<size_t> at;
        for (const char *piece : { "INIM", "CRED-OWN", "CRED-GLOBAL", "SYSEXT-OWN", "SYSEXT-GLOBAL", "CONFEXT-OWN",
                                   "CONFEXT-GLOBAL", "ID=test", "ID=1", "INA1" })
                at.push_back(seen.initrd.find(piece));
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << seen.initrd;
        EXPECT_EQ(seen.devicetree, "DTB-ADDON");
        EXPECT_TRUE(seen.random_seed_table);

        EXPECT_EQ(tpm_events(), FULL_BOOT_EVENTS);
        // The profile is measured as its text with the NUL.
        EXPECT_EQ(tpm.events.at(0).data, (std::vector<uint8_t>{ '1', 0, 0, 0 }));

        EXPECT_EQ(pcr_variables_written(), PCR_VARIABLES);
        EXPECT_EQ(loader_var(u"StubPcrKernelImage"), u"11");
        EXPECT_EQ(loader_var(u"StubPcrKernelParameters"), u"12");
        EXPECT_EQ(loader_var(u"StubPcrInitRDSysExts"), u"13");
        EXPECT_EQ(loader_var(u"StubPcrInitRDConfExts"), u"12");
        EXPECT_EQ(loader_var(u"StubProfile"), u"1");
        EXPECT_EQ(loader_var(u"StubImageIdentifier"), IMAGE_PATH);
        EXPECT_EQ(loader_var(u"LoaderDevicePartUUID"), u"AAAA0001-1111-2222-3333-444455556666");
        EXPECT_EQ(loader_var(u"LoaderTpm2ActivePcrBanks"), u"0x00000003");
        bool found = false;
        loader_var(u"StubInfo", &found);
        EXPECT_TRUE(found);

        // Every add-on was unloaded and the add-on devicetree taken back; the fixture checks the memory.
        EXPECT_EQ(fw.loaded_image_count(), 0u);
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);
        EXPECT_EQ(fw.open_file_count(), 0u);
}

// With the firmware's device-path-to-text protocol the image's own directory and identifier come from
// its text. An empty text names no image: no identifier, and no per-image directory, not even
// "\.extra.d" at the volume's root.
TEST_F(FullBoot, ImageTextFromFirmware) {
        using Answer = fakefw::FakeDevicePathToText::Answer;
        fakefw::FakeDevicePathToText to_text(fw);
        esp->add_file(u"\\.extra.d\\r.cred", std::string("CRED-ROOT"));
        esp->add_file(u"\\.extra.d\\r.addon.efi", addon({ { ".initrd", "INR1" } }));
        for (Answer answer : { Answer::CONVERT, Answer::EMPTY }) {
                bool named = answer == Answer::CONVERT;
                SCOPED_TRACE(named ? "converted" : "empty");
                to_text.answer = answer;
                fw.delete_variable(LOADER_VENDOR_GUID, u"StubImageIdentifier");
                fw.delete_variable(LOADER_VENDOR_GUID, u"LoaderImageIdentifier");
                seen = {};

                boot();
                ASSERT_TRUE(seen.entered);
                EXPECT_FALSE(to_text.calls.empty());
                bool found = false;
                EXPECT_EQ(loader_var(u"StubImageIdentifier", &found), named ? IMAGE_PATH : u"");
                EXPECT_EQ(found, named);
                loader_var(u"LoaderImageIdentifier", &found);
                EXPECT_EQ(found, named);
                EXPECT_EQ(seen.initrd.find("CRED-OWN") != std::string::npos, named);
                EXPECT_EQ(seen.initrd.find("INC1") != std::string::npos, named);
                EXPECT_EQ(seen.initrd.find("CRED-ROOT"), std::string::npos);
                EXPECT_EQ(seen.initrd.find("INR1"), std::string::npos);
        }
}

uint64_t nth_event(const std::string &line) {
        auto it = std::find(FULL_BOOT_EVENTS.begin(), FULL_BOOT_EVENTS.end(), line);
        EXPECT_NE(it, FULL_BOOT_EVENTS.end()) << line;
        return (uint64_t) (it - FULL_BOOT_EVENTS.begin()) + 1;
}

struct PcrCase {
        const char *name;
        bool tpm;
        const char *failing_event;   // the event whose extend fails, or null
        const char16_t *unmatched;   // a sidecar file renamed so that nothing in its directory is packed
        std::vector<std::u16string> written;
        const char *dropped = nullptr; // a piece that does not reach the kernel
};

void PrintTo(const PcrCase &c, std::ostream *os) {
        *os << c.name;
}

const PcrCase pcr_cases[] = {
        { "NoTpm", false, nullptr, nullptr, {} },
        { "FailedSection", true, "11 ipl .osrel", nullptr,
          { u"StubPcrKernelParameters", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts" } },
        { "FailedCommandLine", true, "12 ipl quiet", nullptr,
          { u"StubPcrKernelImage", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts" } },
        { "FailedInitrdAddon", true, "12 tag:49dffe0f c.addon.efi", nullptr,
          { u"StubPcrKernelImage", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts" } },
        // An archive whose measurement fails is dropped, so the group of what reaches the kernel stays whole.
        { "FailedSysext", true, "13 ipl Global system extension initrd", nullptr, PCR_VARIABLES, "SYSEXT-GLOBAL" },
        // An archive with nothing to pack measures nothing, and its group then counts as not measured.
        { "NoGlobalSysext", true, nullptr, u"\\loader\\extensions\\s.raw",
          { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDConfExts" } },
        { "NoOwnConfext", true, nullptr, u"\\EFI\\Linux\\uki.efi.extra.d\\c.confext.raw",
          { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts" } },
        { "NoOwnCredentials", true, nullptr, u"\\EFI\\Linux\\uki.efi.extra.d\\x.cred",
          { u"StubPcrKernelImage", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts" } },
};

class PcrVariables : public FullBoot, public ::testing::WithParamInterface<PcrCase> {};

TEST_P(PcrVariables, NeedEveryMeasurementOfTheirGroup) {
        const PcrCase &c = GetParam();
        if (c.tpm)
                tpm.install_tcg2();
        if (c.failing_event) {
                tpm.tcg2_extend_fail_nth = nth_event(c.failing_event);
                tpm.tcg2_extend_error = EFI_DEVICE_ERROR;
        }
        if (c.unmatched)
                esp->find(c.unmatched)->name = u"ignored.txt";

        boot();
        ASSERT_TRUE(seen.entered);
        // A failed measurement drops nothing: the kernel gets the same command line and pieces.
        EXPECT_EQ(seen.cmdline, u"quiet A B S");
        EXPECT_EQ(seen.initrd.substr(0, 16), "UCB1UCA1UCIMINIM");
        EXPECT_EQ(seen.initrd.substr(seen.initrd.size() - 12), "INA1INB1INC1");
        EXPECT_EQ(pcr_variables_written(), c.written);
        if (c.dropped) {
                EXPECT_EQ(seen.initrd.find(c.dropped), std::string::npos);
        }
        if (!c.tpm) {
                EXPECT_TRUE(tpm.events.empty());
                EXPECT_EQ(loader_var(u"LoaderTpm2ActivePcrBanks"), u"0x00000000");
        }
}

INSTANTIATE_TEST_SUITE_P(Stub, PcrVariables, ::testing::ValuesIn(pcr_cases),
                         [](const ::testing::TestParamInfo<PcrCase> &info) { return std::string(info.param.name); });

// The archives (credentials to profile) live in the joined pages once copied: their own buffers are
// gone before the kernel starts, so the memory it inherits holds each piece once.
TEST_F(FullBoot, ArchivesReleasedBeforeTheKernelStarts) {
        for (const char *name : { ".pcrsig", ".pcrpkey" }) {
                pe_builder::Section s;
                s.name = name;
                s.data = bytes(std::string("KEY") + name);
                image.sections.insert(image.sections.begin() + 1, s);
        }
        size_t archives_live = SIZE_MAX;
        fakefw::kernel_seam_handler = [&](const fakefw::KernelCall &call) {
                archives_live = 0;
                for (const fakefw::PoolBlock &block : fw.pool_blocks())
                        archives_live += block.size >= 6 && memcmp(block.ptr, "070701", 6) == 0;
                return kernel_entered(call);
        };

        EXPECT_EQ(boot(), kernel_status);
        ASSERT_TRUE(seen.entered);
        for (const char *piece : { "CRED-OWN", "CRED-GLOBAL", "SYSEXT-OWN", "SYSEXT-GLOBAL", "CONFEXT-OWN",
                                   "CONFEXT-GLOBAL", "KEY.pcrsig", "KEY.pcrpkey", "ID=test", "ID=1" })
                EXPECT_NE(seen.initrd.find(piece), std::string::npos) << piece;
        EXPECT_EQ(archives_live, 0u);
}

} // namespace
