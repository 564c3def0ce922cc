/*
 * Publishes the volatile EFI variables through which the stub reports how it was started.
 * export_common_variables fills each Loader variable only when nothing has set it yet,
 * export_stub_variables writes the Stub variables without checking first, and export_pcr_variables
 * records the PCR of each fully measured group. Each computed text comes from a pool-allocating
 * helper and is handed to write_owned_string, which writes it only when it is non-null and then
 * frees it. Write failures are ignored throughout.
 */
#include "export-vars.h"

#include "device-path-util.h"
#include "measure.h"
#include "util.h"

#ifndef KV_VERSION
// Fallback so STUB_INFO still builds when no version is supplied; the text then reads
// "kelvane-stub 0".
#define KV_VERSION "0"
#endif

// The same text stands in the ".kvmagic" marker section of the image.
static constexpr CHAR16 STUB_INFO[] = u"kelvane-stub " KV_VERSION;

// The variable exists when reading it succeeds; any failure counts as absent.
static bool loader_variable_exists(const CHAR16 *name) {
        // Both output pointers are null, so only the returned status matters here.
        return efi_variable_read_raw(LOADER_VENDOR_GUID, name, nullptr, nullptr) == EFI_SUCCESS;
}

// Writes a computed text (owned, null when there is none) and releases it.
static void write_owned_string(const CHAR16 *name, CHAR16 *value) {
        // Ownership is taken before the null test, so the text is released on return whether it
        // was null, written, or the write failed.
        PoolPtr<CHAR16> owned(value);
        if (owned)
                (void) efi_variable_write_string(LOADER_VENDOR_GUID, name, owned.get());
}

// The text of the image's file path, or null when it has none or it does not convert.
static CHAR16 *image_identifier(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        if (!loaded_image->FilePath)
                return nullptr;
        CHAR16 *text = nullptr;
        if (EFI_ERROR(device_path_to_str(loaded_image->FilePath, &text)))
                return nullptr;
        return text;
}

// Each Loader variable is computed only when absent, so a value left by a boot manager wins and
// the helper that would produce it (partition lookup, TPM query) is not even called.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        EFI_ASSERT(loaded_image);

        // Both device variables need the device handle; without one neither is written, even when
        // absent.
        if (loaded_image->DeviceHandle) {
                if (!loader_variable_exists(u"LoaderDevicePartUUID"))
                        write_owned_string(u"LoaderDevicePartUUID", partition_uuid_of_handle(loaded_image->DeviceHandle));
                if (!loader_variable_exists(u"LoaderDeviceURL"))
                        write_owned_string(u"LoaderDeviceURL", device_url_from_handle(loaded_image->DeviceHandle));
        }

        // Checking FilePath here skips the existence lookup for images without a path.
        if (loaded_image->FilePath && !loader_variable_exists(u"LoaderImageIdentifier"))
                write_owned_string(u"LoaderImageIdentifier", image_identifier(loaded_image));

        // FirmwareRevision is split into the high 16 bits and the low 16 bits, the latter printed
        // with two digits: 0x00010002 gives "<vendor> 1.02".
        if (!loader_variable_exists(u"LoaderFirmwareInfo"))
                write_owned_string(u"LoaderFirmwareInfo",
                                   xformat16("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> 16,
                                             ST->FirmwareRevision & 0xFFFF));

        // The same split for the system table revision: 0x00020046 gives "UEFI 2.70".
        if (!loader_variable_exists(u"LoaderFirmwareType"))
                write_owned_string(u"LoaderFirmwareType",
                                   xformat16("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xFFFF));

        // Asked only now: a boot manager that set the variable has answered already.
        if (!loader_variable_exists(u"LoaderTpm2ActivePcrBanks"))
                write_owned_string(u"LoaderTpm2ActivePcrBanks", xformat16("0x%08x", tpm_get_active_pcr_banks()));
}

// Unlike the Loader variables, these are written on every call and replace any earlier value.
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
        EFI_ASSERT(loaded_image);

        (void) efi_variable_write_string(LOADER_VENDOR_GUID, u"StubInfo", STUB_INFO);

        // Serialised byte by byte, least significant first, so the stored layout does not depend
        // on the CPU: 0xFFF becomes FF 0F followed by six zero bytes.
        uint8_t features[sizeof(uint64_t)];
        for (size_t i = 0; i < sizeof(features); i++)
                features[i] = (uint8_t) (STUB_FEATURES >> (8 * i));
        (void) RT->SetVariable(u"StubFeatures", &LOADER_VENDOR_GUID,
                               EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(features),
                               features);

        // The profile is printed in decimal: profile 3 gives "3".
        write_owned_string(u"StubProfile", xformat16("%lu", (unsigned long) profile));

        // Without a device handle the two device variables are skipped; the identifier below is
        // still attempted because image_identifier returns null for a missing path.
        if (loaded_image->DeviceHandle) {
                write_owned_string(u"StubDevicePartUUID", partition_uuid_of_handle(loaded_image->DeviceHandle));
                write_owned_string(u"StubDeviceURL", device_url_from_handle(loaded_image->DeviceHandle));
        }

        write_owned_string(u"StubImageIdentifier", image_identifier(loaded_image));
}

// Only the flag value 1 writes its variable; 0 and any other value leave it unset. Each value is
// the PCR index in decimal, and the confext entry reports the same PCR as the kernel parameters.
void export_pcr_variables(int kernel_image_measured, int kernel_parameters_measured, int sysext_initrd_measured,
                          int confext_initrd_measured) {
        const struct {
                const CHAR16 *name;
                int measured;
                uint32_t pcr;
        } vars[] = {
                { u"StubPcrKernelImage", kernel_image_measured, PCR_KERNEL_IMAGE },
                { u"StubPcrKernelParameters", kernel_parameters_measured, PCR_KERNEL_PARAMETERS },
                { u"StubPcrInitRDSysExts", sysext_initrd_measured, PCR_SYSEXTS },
                { u"StubPcrInitRDConfExts", confext_initrd_measured, PCR_KERNEL_PARAMETERS },
        };
        for (const auto &v : vars)
                if (v.measured == 1)
                        write_owned_string(v.name, xformat16("%lu", (unsigned long) v.pcr));
}
