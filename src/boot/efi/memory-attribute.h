// EFI_MEMORY_ATTRIBUTE_PROTOCOL: page protection of memory the stub allocated.
#pragma once

#include "efi.h"

// Page attribute bits: read-protect, execute-protect and read-only. They can be combined in one
// mask for Set or Clear.
constexpr uint64_t EFI_MEMORY_RP = 0x0000000000002000ULL;
constexpr uint64_t EFI_MEMORY_XP = 0x0000000000004000ULL;
constexpr uint64_t EFI_MEMORY_RO = 0x0000000000020000ULL;

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
        static constexpr EFI_GUID guid = { 0xf4560cf6, 0x40ec, 0x4b4a, { 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89 } };

        // Per UEFI, base and length must be page-aligned, and a range with mixed attributes is not
        // reported as one value.
        EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                                uint64_t length, uint64_t *attributes);
        // Set adds the given bits and Clear removes them, leaving all other bits as they were. For
        // example, making data into read-only code takes a Clear of EFI_MEMORY_XP and a Set of
        // EFI_MEMORY_RO.
        EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                                uint64_t length, uint64_t attributes);
        EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                                  uint64_t length, uint64_t attributes);
};
// Three function pointers at 8 bytes each give offsets 8 and 16 and a size of 24.
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 8);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 16);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);
