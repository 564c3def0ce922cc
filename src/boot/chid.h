// Computer hardware IDs and the ".hwids" table of an image.
#pragma once

#include "efi/efi.h"

// One entry of the ".hwids" table: 28 bytes, little-endian, entries back to back. Packed so that an
// entry can be read wherever the section's bytes happen to lie.
struct HwidEntry {
        uint32_t kind_word;    // bits 31..28: the entry kind; 0 ends the table
        EFI_GUID chid_guid;    // the hardware ID this entry applies to
        uint32_t reserved;
        uint32_t match_offset; // from the start of the table to a NUL-terminated string; 0: none
} __attribute__((packed));
static_assert(sizeof(HwidEntry) == 28);
static_assert(offsetof(HwidEntry, chid_guid) == 4);
static_assert(offsetof(HwidEntry, match_offset) == 24);

constexpr uint32_t HWID_KIND_DEVICETREE = 1;
constexpr uint32_t HWID_KIND_UEFI_FW = 2;

inline uint32_t hwid_entry_kind(const HwidEntry *e) {
        return e->kind_word >> 28;
}

// Finds the devicetree entry of the table that fits this machine. EFI_SUCCESS with *ret_device pointing
// into the table, otherwise an error (EFI_NOT_FOUND when nothing fits) and *ret_device untouched.
EFI_STATUS chid_match(const void *hwid_buffer, uint64_t hwid_length, const HwidEntry **ret_device);
