// EFI_EDID_DISCOVERED_PROTOCOL: the EDID that the graphics driver read from the display at start-up.
#pragma once

#include "efi.h"

struct EFI_EDID_DISCOVERED_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x1c0c34f6, 0xd380, 0x41fa, { 0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa } };

        uint32_t SizeOfEdid; // bytes at Edid; 0 when the display gave none
        uint8_t *Edid;
};
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, Edid) == 8);
