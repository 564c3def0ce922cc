// The EFI variables through which the stub tells the operating system how it was booted: the Loader
// variables (left alone when a boot manager set them already), the Stub variables describing the stub
// itself, and the PCR variables naming where each measured group went. All are volatile (attributes 6).
#pragma once

#include "efi/loaded-image.h"

// The vendor GUID of the boot-loader interface.
constexpr EFI_GUID LOADER_VENDOR_GUID = { 0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } };

// The value of "StubFeatures", written as 8 little-endian bytes.
constexpr uint64_t STUB_FEATURES = UINT64_C(0x0000000000000FFF);

// "LoaderDevicePartUUID", "LoaderDeviceURL", "LoaderImageIdentifier", "LoaderFirmwareInfo",
// "LoaderFirmwareType" and "LoaderTpm2ActivePcrBanks", each only when absent.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// "StubInfo", "StubFeatures", "StubProfile", and where they can be computed "StubDevicePartUUID",
// "StubDeviceURL" and "StubImageIdentifier".
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);

// "StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts" and "StubPcrInitRDConfExts",
// each only when its tri-state flag is 1 (every measurement of its group made and successful).
void export_pcr_variables(int kernel_image_measured, int kernel_parameters_measured, int sysext_initrd_measured,
                          int confext_initrd_measured);
