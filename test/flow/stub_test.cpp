// The boot flow end to end against the fake firmware: a stub image built in memory whose ".linux" is a
// tiny PE kernel, entered through the kernel seam.
#include <cstring>
#include <string>
#include <vector>

#include "../unit/pe-builder.h"
#include "devicetree.h"
#include "efi-log.h"
#include "efi/console-control.h"
#include "efi/load-file2.h"
#include "efi/shell-parameters.h"
#include "fake-cpu.h"
#include "fakefw.h"
#include "kernel-seam.h"
#include "smbios.h"
#include "stub.h"

namespace {

using pe_builder::bytes;
using pe_builder::PeBuilder;

const EFI_GUID GLOBAL_VARIABLE = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };
constexpr uint32_t KERNEL_ENTRY = 0x1000;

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
struct KernelView {
        bool entered = false;
        std::u16string cmdline;
        bool has_cmdline = false;
        std::string initrd;
        bool has_initrd = false;
        std::string devicetree;
        void *image_base = nullptr;
};

std::u16string u16_from(const void *p, size_t bytes) {
        std::u16string s(bytes / 2, 0);
        memcpy(s.data(), p, s.size() * 2);
        if (!s.empty() && s.back() == 0)
                s.pop_back();
        return s;
}

class StubFlow : public fakefw::FakeFirmwareTest {
protected:
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                fake_cpu_reset();
                fakefw::kernel_seam_reset();
                log_message_count = 0; // the message pause counts per process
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
                return kernel_status;
        }

        // The stub image as the firmware loaded it, with the given load options.
        EFI_HANDLE load(PeBuilder &image, const std::u16string &options = u"") {
                loaded = image.build_loaded();
                fakefw::LoadedImageSpec spec;
                spec.image_base = loaded.data();
                spec.image_size = loaded.size();
                spec.load_options = options;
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

        void secure_boot(bool on) {
                fw.set_variable(GLOBAL_VARIABLE, u"SecureBoot", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                { (uint8_t) on });
        }

        void confidential_vm() {
                CpuidRegisters r{};
                r.eax = 1;
                fake_cpu_spell("AuthenticAMD", &r.ebx, &r.edx, &r.ecx);
                fake_cpu_set_cpuid(0, 0, r);
                fake_cpu_set_cpuid(1, 0, { 0, 0, 1u << 31, 0 });
                fake_cpu_set_cpuid(0x80000000, 0, { 0x8000001F, 0, 0, 0 });
                fake_cpu_set_cpuid(0x8000001F, 0, { 1u << 1, 0, 0, 0 });
                fake_cpu_set_msr(0xC0010131, 1);
        }

        // An SMBIOS 3 table holding one type 11 structure with the given strings.
        void smbios_oem_strings(const std::vector<std::string> &strings) {
                smbios_table.clear();
                smbios_table.insert(smbios_table.end(), { 11, 5, 0, 0, (uint8_t) strings.size() });
                for (auto &s : strings) {
                        smbios_table.insert(smbios_table.end(), s.begin(), s.end());
                        smbios_table.push_back(0);
                }
                smbios_table.push_back(0);
                smbios_table.insert(smbios_table.end(), { 127, 4, 1, 0, 0, 0 });
                smbios_entry.assign(24, 0);
                memcpy(smbios_entry.data(), "_SM3_", 5);
                smbios_entry[6] = 24;
                uint32_t size = (uint32_t) smbios_table.size();
                uint64_t addr = (uintptr_t) smbios_table.data();
                memcpy(smbios_entry.data() + 0x0C, &size, 4);
                memcpy(smbios_entry.data() + 0x10, &addr, 8);
                fw.install_firmware_configuration_table(SMBIOS3_TABLE_GUID, smbios_entry.data());
        }

        void expect_record_restored(EFI_HANDLE h) {
                EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(h);
                ASSERT_NE(li, nullptr);
                EXPECT_EQ(memcmp(li, &saved, sizeof(saved)), 0);
        }

        std::vector<uint8_t> kernel, loaded, smbios_table, smbios_entry;
        EFI_LOADED_IMAGE_PROTOCOL saved{};
        KernelView seen;
        EFI_STATUS kernel_status = EFI_ABORTED;
        size_t dtb_size = 0;
};

// ---- fatal failures ----

TEST_F(StubFlow, NoLoadedImage) {
        EXPECT_EQ(run(fw.create_handle()), EFI_UNSUPPORTED);
        EXPECT_NE(fw.con_out_utf8().find("Error getting a LoadedImageProtocol handle: "), std::string::npos);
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
        static std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> modes;
        modes.clear();
        EFI_CONSOLE_CONTROL_PROTOCOL control{};
        control.GetMode = [](EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *g,
                             BOOLEAN *l) EFIAPI -> EFI_STATUS {
                *mode = modes.empty() ? EfiConsoleControlScreenGraphics : modes.back();
                return EFI_SUCCESS;
        };
        control.SetMode = [](EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) EFIAPI -> EFI_STATUS {
                modes.push_back(mode);
                return EFI_SUCCESS;
        };
        fw.install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL::guid, &control);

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
        EXPECT_EQ(modes, std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{ EfiConsoleControlScreenText });
        // The devicetree table is gone again and its pages freed (leaks are checked on tear-down).
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty());
        fw.uninstall_protocol(fw.handles_with(EFI_CONSOLE_CONTROL_PROTOCOL::guid)[0], EFI_CONSOLE_CONTROL_PROTOCOL::guid);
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
                        confidential_vm();
                secure_boot(c.secure_boot);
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
        EXPECT_EQ(seen.initrd, "P1");                      // profile 1's section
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
        } cases[] = {
                { u"", u"base" },          // profile 0 carries nothing of its own
                { u"@1", u"one" },         // its ".cmdline" replaces the base one, ".initrd" stays
                { u"@4294967295", u"base" }, // the base sections only
                { u"@1 quiet", u"quiet" },
        };
        for (auto &c : cases) {
                seen = {};
                EFI_HANDLE h = load(b, c.options);
                run(h);
                ASSERT_TRUE(seen.entered) << fakefw::u16_to_utf8(c.options);
                EXPECT_EQ(seen.cmdline, c.cmdline) << fakefw::u16_to_utf8(c.options);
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
        confidential_vm();
        PeBuilder b = image_with({ { ".linux", {} }, { ".cmdline", bytes("root=/dev/sda") } });
        EFI_HANDLE h = load(b);
        run(h);
        ASSERT_TRUE(seen.entered);
        EXPECT_EQ(seen.cmdline, u"root=/dev/sda");
}

} // namespace
