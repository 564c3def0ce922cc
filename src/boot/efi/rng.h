// EFI_RNG_PROTOCOL.
#pragma once

#include "efi.h"

struct EFI_RNG_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x3152bca5, 0xeade, 0x433d, { 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44 } };

        // algorithm_list_size is in bytes. When the list is too small, the call fails with
        // EFI_BUFFER_TOO_SMALL and stores the size needed.
        EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *self, UINTN *algorithm_list_size, EFI_GUID *algorithm_list);
        // A null algorithm asks for the firmware's default one.
        EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN value_length,
                                   uint8_t *value);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);
