// EFI_LOADED_IMAGE_PROTOCOL.
#pragma once

#include "device-path.h"
#include "system-table.h"

// Installed on each image's handle. LoadOptions points to LoadOptionsSize bytes, whose contents
// the firmware treats as opaque. ImageBase and ImageSize give where the image sits in memory.
struct EFI_LOADED_IMAGE_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

        uint32_t Revision;
        EFI_HANDLE ParentHandle;
        EFI_SYSTEM_TABLE *SystemTable;
        EFI_HANDLE DeviceHandle;
        EFI_DEVICE_PATH_PROTOCOL *FilePath;
        void *Reserved;
        uint32_t LoadOptionsSize;
        void *LoadOptions;
        void *ImageBase;
        uint64_t ImageSize;
        EFI_MEMORY_TYPE ImageCodeType;
        EFI_MEMORY_TYPE ImageDataType;
        EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE image_handle);
};
// Offset 48 needs 4 bytes of padding after Revision, since the 8-byte pointers start at 8.
// ImageBase at 64 likewise needs padding after LoadOptionsSize.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
