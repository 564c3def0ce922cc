// Read access to the firmware's SMBIOS structure table, in place: structures by type, their numbered
// strings, and OEM strings (type 11) by key. Pointers handed out point into the firmware's table.
#pragma once

#include "efi/efi.h"

struct SmbiosStructHeader {
        uint8_t type;
        uint8_t length; // the formatted area, this header included
        uint16_t handle;
} __attribute__((packed));
static_assert(sizeof(SmbiosStructHeader) == 4);

// The formatted areas of the structures the stub reads; each field a string number (0: none).
struct SmbiosTableType1 {
        SmbiosStructHeader header;
        uint8_t manufacturer;
        uint8_t product_name;
        uint8_t version;
        uint8_t serial_number;
        uint8_t uuid[16];
        uint8_t wake_up_type;
        uint8_t sku_number;
        uint8_t family;
} __attribute__((packed));
static_assert(sizeof(SmbiosTableType1) == 27);
static_assert(offsetof(SmbiosTableType1, sku_number) == 0x19 && offsetof(SmbiosTableType1, family) == 0x1A);

struct SmbiosTableType2 {
        SmbiosStructHeader header;
        uint8_t manufacturer;
        uint8_t product_name;
        uint8_t version;
        uint8_t serial_number;
} __attribute__((packed));
static_assert(sizeof(SmbiosTableType2) == 8);

struct SmbiosTableType11 {
        SmbiosStructHeader header;
        uint8_t count;
} __attribute__((packed));
static_assert(sizeof(SmbiosTableType11) == 5);

// SMBIOS 3 (64-bit) and SMBIOS 2 (32-bit) entry point GUIDs in the configuration table.
constexpr EFI_GUID SMBIOS3_TABLE_GUID = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
constexpr EFI_GUID SMBIOS_TABLE_GUID = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// The first structure of `type`, or null; null too when that first one is shorter than `min_size`.
// `left` receives the bytes from the structure's start to the table's end (0 when nothing is found).
const SmbiosStructHeader *smbios_find_structure(uint8_t type, uint64_t min_size, uint64_t *left);

// String `nr` (from 1) of the structure, or null; `left` as smbios_find_structure gave it.
const char *smbios_get_string(const SmbiosStructHeader *header, uint8_t nr, uint64_t left);

// The text after `key` in the first string of the first type 11 structure that begins with `key`, or
// null. The result is NUL-terminated inside the table.
const char *smbios_find_oem_string(const char *key);
