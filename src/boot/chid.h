// Computer hardware IDs (CHIDs) and the ".hwids" table of an image.
//
// A CHID is a name-based UUID (version 5, SHA-1) over SMBIOS identity strings, and for three types of
// our own the display panel's EDID identity, in a fixed namespace. The ".hwids" table maps CHIDs to the
// devicetree "compatible" string that fits the machine.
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

// The SMBIOS identity strings, read once per boot. The strings point into the firmware's SMBIOS table
// (each NUL-terminated inside it) and are null where SMBIOS lacks them.
struct SmbiosIdentityCache {
        const char *manufacturer;
        const char *product_name;
        const char *product_sku;
        const char *family;
        const char *baseboard_product;
        const char *baseboard_manufacturer;
        bool cached;
};

// Process-wide; filled by the first smbios_identity_load and kept for the rest of the boot.
extern SmbiosIdentityCache smbios_identity_cache;

// The inputs of a CHID; bit i of a type's mask selects field i.
enum ChidField : size_t {
        CHID_SMBIOS_MANUFACTURER,
        CHID_SMBIOS_FAMILY,
        CHID_SMBIOS_PRODUCT_NAME,
        CHID_SMBIOS_PRODUCT_SKU,
        CHID_SMBIOS_BASEBOARD_MANUFACTURER,
        CHID_SMBIOS_BASEBOARD_PRODUCT,
        CHID_SMBIOS_BIOS_VENDOR,     // fields 6-10 are never gathered: always missing
        CHID_SMBIOS_BIOS_VERSION,
        CHID_SMBIOS_BIOS_MAJOR,
        CHID_SMBIOS_BIOS_MINOR,
        CHID_SMBIOS_ENCLOSURE_TYPE,
        CHID_EDID_PANEL,
        CHID_FIELD_MAX,
};

constexpr size_t CHID_TYPES_MAX = 18;
constexpr size_t CHID_MATCH_PRIORITY_MAX = 12;

// Types 0-14 are the published scheme's, in its numbering; 15-17 add the EDID panel ID.
extern const uint32_t chid_field_masks[CHID_TYPES_MAX];
// The types that matching tries, most specific first.
extern const uint8_t chid_match_priority[CHID_MATCH_PRIORITY_MAX];
// The namespace UUID 70ffd812-4c7f-4c7d-0000-000000000000 in UUID (big-endian) byte order.
extern const uint8_t chid_namespace[16];

// Fills smbios_identity_cache from SMBIOS structures 1 and 2, unless it is filled already.
void smbios_identity_load(void);

// An SMBIOS string as a CHID field: leading spaces, then leading '0's, and trailing spaces dropped.
// Null gives an empty string. `s` must end with a NUL in readable memory, as the strings that
// smbios_get_string hands out do inside the table. The caller frees the result.
CHAR16 *smbios_field_to_chid_str(const char *s);

// The panel identity from the EDID the firmware discovered: three manufacturer letters and four lower-case
// hexadecimal digits of the product code, or null without a usable EDID. The caller frees the result.
CHAR16 *edid_panel_id(void);

// The CHID over the fields that `mask` selects (fields[i] null: missing). All-zero when a selected field
// is missing.
EFI_GUID chid_compute(uint32_t mask, const CHAR16 *const fields[CHID_FIELD_MAX]);

// Finds the devicetree entry of the table that fits this machine. EFI_SUCCESS with *ret_device pointing
// into the table; EFI_NOT_FOUND when the table has no entry or nothing fits; EFI_UNSUPPORTED when an entry
// has an unknown kind. *ret_device is written only on success.
EFI_STATUS chid_match(const void *hwid_buffer, uint64_t hwid_length, const HwidEntry **ret_device);
