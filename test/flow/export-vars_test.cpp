// The exported Loader, Stub and PCR variables against the fake firmware's variable store.
#include <cstring>
#include <string>
#include <vector>

#include "efi-log.h"
#include "export-vars.h"
#include "fake-dp-text.h"
#include "fakefw.h"

namespace {

// The partition GUID on the fake hard-drive node.
const EFI_GUID PART_UUID = { 0x11223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00 } };
// The GUID as text in upper-case hex: the first three fields printed as numbers, then the eight
// trailing bytes in array order.
const std::u16string PART_TEXT = u"11223344-5566-7788-99AA-BBCCDDEEFF00";

// The variables export_common_variables writes only when absent.
const std::u16string LOADER_VARS[] = { u"LoaderDevicePartUUID", u"LoaderDeviceURL",   u"LoaderImageIdentifier",
                                       u"LoaderFirmwareInfo",   u"LoaderFirmwareType", u"LoaderTpm2ActivePcrBanks" };

class ExportVars : public fakefw::FakeFirmwareTest {
protected:
        // Sets the revisions that the expected strings are based on: 0x00010000 prints as 1.00,
        // and (2 << 16) + 70 puts 2 in the high half and 70 in the low half, giving "UEFI 2.70".
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                fw.system_table()->FirmwareRevision = 0x00010000;
                fw.system_table()->Hdr.Revision = (2 << 16) + 70;
        }

        // Registers a volume at the given device path and a loaded image on it; with_file adds the
        // UKI's file path as the image's FilePath.
        EFI_LOADED_IMAGE_PROTOCOL *image_on(const fakefw::DevicePath &device_path, bool with_file = true) {
                auto &vol = fw.add_volume(device_path);
                LoadedImageSpec params{ .device = vol.handle() };
                if (with_file)
                        params.file_path = fakefw::DevicePath().file(u"\\EFI\\Linux\\uki.efi");
                return fw.loaded_image(fw.install_loaded_image(params));
        }

        std::u16string var(const std::u16string &name, bool *found = nullptr) {
                return fw.variable_str(LOADER_VENDOR_GUID, name, found);
        }
        bool has(const std::u16string &name) { return fw.variable(LOADER_VENDOR_GUID, name) != nullptr; }

        using LoadedImageSpec = fakefw::LoadedImageSpec;
};

TEST_F(ExportVars, FreshBootWritesEverything) {
        auto *li = image_on(fakefw::DevicePath().hard_drive(1, 2048, 65536, PART_UUID));

        export_common_variables(li);
        export_stub_variables(li, 0);

        EXPECT_EQ(var(u"LoaderDevicePartUUID"), PART_TEXT);
        EXPECT_FALSE(has(u"LoaderDeviceURL"));
        EXPECT_EQ(var(u"LoaderImageIdentifier"), u"\\EFI\\Linux\\uki.efi");
        EXPECT_EQ(var(u"LoaderFirmwareInfo"), u"kelvane fake firmware 1.00");
        EXPECT_EQ(var(u"LoaderFirmwareType"), u"UEFI 2.70");
        EXPECT_EQ(var(u"LoaderTpm2ActivePcrBanks"), u"0x00000000"); // no TPM

        EXPECT_EQ(var(u"StubInfo"), u"kelvane-stub " KV_VERSION);
        EXPECT_EQ(var(u"StubProfile"), u"0");
        EXPECT_EQ(var(u"StubDevicePartUUID"), PART_TEXT);
        EXPECT_FALSE(has(u"StubDeviceURL"));
        EXPECT_EQ(var(u"StubImageIdentifier"), u"\\EFI\\Linux\\uki.efi");
        const fakefw::Variable *features = fw.variable(LOADER_VENDOR_GUID, u"StubFeatures");
        ASSERT_NE(features, nullptr);
        // Compared as the exact 8 bytes the variable holds.
        EXPECT_EQ(features->data, (std::vector<uint8_t>{ 0xff, 0x0f, 0, 0, 0, 0, 0, 0 }));

        // Volatile and visible at runtime, text with its NUL.
        for (const auto &c : fw.set_variable_calls()) {
                // Every write made by both exports uses these attributes and the loader vendor
                // GUID.
                EXPECT_EQ(c.attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
                EXPECT_EQ(c.vendor, LOADER_VENDOR_GUID);
        }
        const fakefw::Variable *profile = fw.variable(LOADER_VENDOR_GUID, u"StubProfile");
        // UTF-16 text with its terminating NUL: '0' as two bytes, then two zero bytes.
        EXPECT_EQ(profile->data, (std::vector<uint8_t>{ '0', 0, 0, 0 }));

        // The order in which they are written.
        std::vector<std::u16string> order;
        for (const auto &c : fw.set_variable_calls())
                order.push_back(c.name);
        // Loader variables come first, then the Stub variables, in this fixed order.
        EXPECT_EQ(order, (std::vector<std::u16string>{ u"LoaderDevicePartUUID", u"LoaderImageIdentifier",
                                                       u"LoaderFirmwareInfo", u"LoaderFirmwareType",
                                                       u"LoaderTpm2ActivePcrBanks", u"StubInfo", u"StubFeatures",
                                                       u"StubProfile", u"StubDevicePartUUID", u"StubImageIdentifier" }));
        // Nothing is printed to the console.
        EXPECT_EQ(fw.con_out_text(), u"");
}

// A boot manager set the Loader variables: they stay as they are, the TPM is not asked, and the Stub
// variables are written all the same.
TEST_F(ExportVars, LoaderVariablesOfBootManagerKept) {
        auto *li = image_on(fakefw::DevicePath().hard_drive(1, 2048, 65536, PART_UUID));
        for (const auto &name : LOADER_VARS)
                fw.set_variable_str(LOADER_VENDOR_GUID, name, u"set by boot manager");
        // Baseline to show that export_common_variables locates no protocol when every Loader
        // variable exists.
        unsigned locates = fw.call_count("LocateProtocol");

        export_common_variables(li);
        EXPECT_TRUE(fw.set_variable_calls().empty());
        EXPECT_EQ(fw.call_count("LocateProtocol"), locates); // no TPM query, no path conversion

        // UINT32_MAX is printed as an unsigned decimal.
        export_stub_variables(li, UINT32_MAX);
        for (const auto &name : LOADER_VARS)
                EXPECT_EQ(var(name), u"set by boot manager");
        EXPECT_EQ(var(u"StubProfile"), u"4294967295");
        EXPECT_EQ(var(u"StubDevicePartUUID"), PART_TEXT);
}

TEST_F(ExportVars, NetworkBootWritesUrls) {
        auto *li = image_on(fakefw::DevicePath().pci(0, 3).uri("http://boot.example/uki.efi"), false);
        // No file path, so neither image identifier can be written.
        li->FilePath = nullptr;

        export_common_variables(li);
        export_stub_variables(li, 2);

        EXPECT_EQ(var(u"LoaderDeviceURL"), u"http://boot.example/uki.efi");
        EXPECT_EQ(var(u"StubDeviceURL"), u"http://boot.example/uki.efi");
        EXPECT_EQ(var(u"StubProfile"), u"2");
        // The path has no hard-drive node, so no partition UUID is written.
        for (const char16_t *absent :
             { u"LoaderDevicePartUUID", u"StubDevicePartUUID", u"LoaderImageIdentifier", u"StubImageIdentifier" })
                EXPECT_FALSE(has(absent)) << fakefw::u16_to_utf8(absent);
}

// The identifiers come from the firmware's text where it has the protocol; a text that is empty or
// missing names no image, so neither identifier is written.
TEST_F(ExportVars, ImageIdentifierFromFirmwareText) {
        using Answer = fakefw::FakeDevicePathToText::Answer;
        struct {
                Answer answer;
                const char16_t *identifier; // null: not written
        } cases[] = {
                { Answer::CONVERT, u"\\EFI\\Linux\\uki.efi" },
                { Answer::EMPTY, nullptr },
                { Answer::NONE, nullptr },
        };
        for (auto &c : cases) {
                SCOPED_TRACE((int) c.answer);
                // Cleared before each case so that an earlier case's identifiers cannot satisfy
                // this one.
                for (const char16_t *name : { u"LoaderImageIdentifier", u"StubImageIdentifier" })
                        fw.delete_variable(LOADER_VENDOR_GUID, name);
                // A new converter each case, answering as the case says.
                fakefw::FakeDevicePathToText to_text(fw);
                to_text.answer = c.answer;
                auto *li = image_on(fakefw::DevicePath().hard_drive(1, 2048, 65536, PART_UUID));

                export_common_variables(li);
                export_stub_variables(li, 0);

                // One conversion per export call.
                EXPECT_EQ(to_text.calls.size(), 2u);
                for (const char16_t *name : { u"LoaderImageIdentifier", u"StubImageIdentifier" }) {
                        SCOPED_TRACE(fakefw::u16_to_utf8(name));
                        EXPECT_EQ(has(name), c.identifier != nullptr);
                        if (c.identifier) {
                                EXPECT_EQ(var(name), c.identifier);
                        }
                }
                // The partition UUID does not depend on the text conversion.
                EXPECT_EQ(var(u"StubDevicePartUUID"), PART_TEXT);
        }
}

// Failing reads count as absent, failing writes change nothing and say nothing.
TEST_F(ExportVars, FailuresIgnored) {
        auto *li = image_on(fakefw::DevicePath().hard_drive(1, 2048, 65536, PART_UUID));
        // The read fails although "old" is stored, so the value counts as absent and is
        // overwritten.
        fw.inject_get_variable_error(LOADER_VENDOR_GUID, u"LoaderFirmwareType", EFI_DEVICE_ERROR);
        fw.set_variable_str(LOADER_VENDOR_GUID, u"LoaderFirmwareType", u"old");
        export_common_variables(li);
        EXPECT_EQ(var(u"LoaderFirmwareType"), u"UEFI 2.70");

        // Every write fails from here on, including the PCR variables below.
        fw.set_variable_error_all = EFI_WRITE_PROTECTED;
        export_stub_variables(li, 0);
        export_pcr_variables(1, 1, 1, 1);
        EXPECT_FALSE(has(u"StubInfo"));
        EXPECT_EQ(fw.con_out_text(), u"");
}

// Only groups passed as 1 are written, each under a fixed PCR number; sysext and confext map to 13
// and 12, so confext shares its number with the kernel parameters. Groups passed as 0 or -1 write
// nothing.
TEST_F(ExportVars, PcrVariablesOnlyForFullyMeasuredGroups) {
        struct Case {
                int kernel_image, kernel_parameters, sysext, confext;
                std::vector<std::pair<std::u16string, std::u16string>> written;
        } cases[] = {
                { -1, -1, -1, -1, {} },
                { 0, 0, 0, 0, {} },
                { 1, 1, 1, 1,
                  { { u"StubPcrKernelImage", u"11" },
                    { u"StubPcrKernelParameters", u"12" },
                    { u"StubPcrInitRDSysExts", u"13" },
                    { u"StubPcrInitRDConfExts", u"12" } } },
                { 1, 0, -1, 1, { { u"StubPcrKernelImage", u"11" }, { u"StubPcrInitRDConfExts", u"12" } } },
        };
        for (const auto &c : cases) {
                // Cleared so that each case's writes can be checked alone.
                for (const char16_t *n : { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                                           u"StubPcrInitRDConfExts" })
                        fw.delete_variable(LOADER_VENDOR_GUID, n);
                // The call log accumulates across cases, so only entries after this index belong
                // to this case.
                size_t before = fw.set_variable_calls().size();

                export_pcr_variables(c.kernel_image, c.kernel_parameters, c.sysext, c.confext);

                // Writes happen in the order kernel image, parameters, sysext, confext, which the
                // loop relies on.
                ASSERT_EQ(fw.set_variable_calls().size() - before, c.written.size());
                for (size_t i = 0; i < c.written.size(); i++) {
                        EXPECT_EQ(fw.set_variable_calls()[before + i].name, c.written[i].first);
                        EXPECT_EQ(var(c.written[i].first), c.written[i].second);
                }
        }
}

} // namespace
