// EFI_LOAD_FILE2_PROTOCOL: how the kernel pulls its initrd from the handle on the initrd media path.
#pragma once

#include "device-path.h"

struct EFI_LOAD_FILE2_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x4006c0c1, 0xfcb3, 0x403e, { 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d } };

        EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                     BOOLEAN boot_policy, UINTN *buffer_size, void *buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);

// The vendor GUID of the media device path under which the kernel looks for its initrd.
constexpr EFI_GUID LINUX_INITRD_MEDIA_GUID = { 0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } };
