// shim's protocols. Only the first member of the lock protocol is called; the image loader matters
// only by its presence.
#pragma once

#include "efi.h"

struct SHIM_LOCK_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x605dab50, 0xe046, 0x4300, { 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23 } };

        // System V, not EFIAPI: shim declares its lock functions without the firmware convention.
        EFI_STATUS(SYSVAPI *shim_verify)(const void *buffer, uint32_t size);
};
static_assert(offsetof(SHIM_LOCK_PROTOCOL, shim_verify) == 0);

struct SHIM_IMAGE_LOADER_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x1f492041, 0xfadb, 0x4e59, { 0x9e, 0x57, 0x7c, 0xaf, 0xe7, 0x3a, 0x55, 0xab } };
};
