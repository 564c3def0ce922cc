// The firmware's two architectural security protocols, which LoadImage asks before it accepts an image.
#pragma once

#include "device-path.h"

// These forward declarations let the two typedefs take a self pointer before either struct is
// defined.
struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

// The first form is given the authentication status and the device path. The second is also given
// the file's bytes and whether the load comes from the boot manager.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *self,
                                                                   uint32_t authentication_status,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *file);
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *self,
                                                              const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                                              void *file_buffer, UINTN file_size,
                                                              BOOLEAN boot_policy);

// Each protocol is a single function pointer in firmware memory, which the asserts fix at 8 bytes.
// Every image that LoadImage accepts passes through the check the pointer names.
struct EFI_SECURITY_ARCH_PROTOCOL {
        static constexpr EFI_GUID guid = { 0xa46423e3, 0x4617, 0x49f1, { 0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39 } };

        EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

struct EFI_SECURITY2_ARCH_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x94ab2f58, 0x1438, 0x4ef1, { 0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68 } };

        EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
