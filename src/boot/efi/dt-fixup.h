// EFI_DT_FIXUP_PROTOCOL: firmware that owns the hardware description adjusts a devicetree copy
// (memory reservations, board fix-ups) before the kernel sees it.
#pragma once

#include "efi.h"

// Apply the firmware's own fix-ups to the tree.
constexpr uint32_t EFI_DT_APPLY_FIXUPS = 0x1;
// Add reserved-memory entries for what the firmware keeps for itself.
constexpr uint32_t EFI_DT_RESERVE_MEMORY = 0x2;

struct EFI_DT_FIXUP_PROTOCOL {
        static constexpr EFI_GUID guid = { 0xe617d64c, 0xfe08, 0x46da, { 0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00 } };

        uint64_t Revision;
        // buffer_size: in, the bytes available at fdt; out on EFI_BUFFER_TOO_SMALL, the bytes needed.
        EFI_STATUS(EFIAPI *Fixup)(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *buffer_size, uint32_t flags);
};
static_assert(offsetof(EFI_DT_FIXUP_PROTOCOL, Fixup) == 8);
static_assert(sizeof(EFI_DT_FIXUP_PROTOCOL) == 16);
