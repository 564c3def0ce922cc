/*
 * Works out this machine's computer hardware IDs and picks the devicetree entry of a ".hwids"
 * table that fits it. smbios_identity_load fills the process-wide cache once from SMBIOS
 * structures 1 and 2. chid_match turns those strings, and the EDID panel ID, into CHID fields. It
 * hashes the fields under every mask of chid_field_masks with chid_compute, then scans the table
 * in chid_match_priority order. The field strings are freed once hashed, since only the GUIDs are
 * compared.
 */
#include "chid.h"

#include "efi-log.h"
#include "efi-string.h"
#include "efi/edid.h"
#include "efi/system-table.h"
#include "sha1.h"
#include "smbios.h"
#include "unaligned.h"
#include "util.h"

// Zero-initialised, so `cached` is false and every string is null until the first load.
constinit SmbiosIdentityCache smbios_identity_cache = {};

// Every type is computed on each match, but only the types in chid_match_priority are ever
// compared with the table.
constinit const uint32_t chid_field_masks[CHID_TYPES_MAX] = {
        0x3CF, 0x3C7, 0x3C5, 0x03F, 0x00F, 0x007, 0x039, 0x009, 0x035,
        0x005, 0x033, 0x003, 0x401, 0x031, 0x001, 0x807, 0x803, 0x809,
};

constinit const uint8_t chid_match_priority[CHID_MATCH_PRIORITY_MAX] = {
        17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11,
};

// Absorbed first in every hash, ahead of any field.
constinit const uint8_t chid_namespace[16] = {
        0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace {

// The base block's size; the reads below reach only bytes 0 to 11 of it.
constexpr uint64_t EDID_MIN_SIZE = 128;
constexpr uint8_t EDID_HEADER[8] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };

// Feeds each code unit as two bytes, low byte first, whatever the host's byte order, and stops
// before the NUL.
void absorb_utf16le(const CHAR16 *s, Sha1Context *ctx) {
        for (; *s; s++) {
                uint8_t unit[2] = { (uint8_t) *s, (uint8_t) (*s >> 8) };
                sha1_absorb(unit, sizeof(unit), ctx);
        }
}

} // namespace

// The cache is marked as filled even when a structure is missing, so a missing structure is not
// searched for again. Its strings stay null, and smbios_field_to_chid_str turns them into empty
// fields.
void smbios_identity_load(void) {
        if (smbios_identity_cache.cached)
                return;

        uint64_t left = 0;
        const SmbiosStructHeader *h = smbios_find_structure(1, sizeof(SmbiosTableType1), &left);
        if (h) {
                const auto *t1 = reinterpret_cast<const SmbiosTableType1 *>(h);
                smbios_identity_cache.manufacturer = smbios_get_string(h, t1->manufacturer, left);
                smbios_identity_cache.product_name = smbios_get_string(h, t1->product_name, left);
                smbios_identity_cache.product_sku = smbios_get_string(h, t1->sku_number, left);
                smbios_identity_cache.family = smbios_get_string(h, t1->family, left);
        }

        // `left` is overwritten here with the bound for structure 2, so the strings of structure 1
        // must be fetched before this call.
        h = smbios_find_structure(2, sizeof(SmbiosTableType2), &left);
        if (h) {
                const auto *t2 = reinterpret_cast<const SmbiosTableType2 *>(h);
                smbios_identity_cache.baseboard_manufacturer = smbios_get_string(h, t2->manufacturer, left);
                smbios_identity_cache.baseboard_product = smbios_get_string(h, t2->product_name, left);
        }

        smbios_identity_cache.cached = true;
}

// A null string yields an empty string, not null, so a field SMBIOS lacks still enters the hash as
// empty. Only the panel ID and the never-gathered fields can be missing.
CHAR16 *smbios_field_to_chid_str(const char *s) {
        if (!s)
                return xstrn8_to_16(nullptr, 0);

        // SMBIOS strings come from smbios_get_string, which hands out only strings whose NUL lies inside
        // the table, so their length is bounded by it.
        size_t len = str8_len(s);
        while (len > 0 && *s == ' ') {
                s++;
                len--;
        }
        // Zeros are stripped only after leading spaces, so "  007 " gives "7" and "0" gives an
        // empty string.
        while (len > 0 && *s == '0') {
                s++;
                len--;
        }
        while (len > 0 && s[len - 1] == ' ')
                len--;

        return xstrn8_to_16(s, len);
}

CHAR16 *edid_panel_id(void) {
        EFI_EDID_DISCOVERED_PROTOCOL *edid_discovered = nullptr;
        EFI_STATUS err = locate_protocol(&edid_discovered);
        if (EFI_ERROR(err) || !edid_discovered)
                return nullptr;
        const uint8_t *edid = edid_discovered->Edid;
        if (!edid || edid_discovered->SizeOfEdid < EDID_MIN_SIZE)
                return nullptr;
        if (memcmp(edid, EDID_HEADER, sizeof(EDID_HEADER)) != 0)
                return nullptr;

        // Three 5-bit letters, 'A' = 1; bit 15 is reserved.
        uint16_t manufacturer = read_be16(edid, 8);
        CHAR16 letters[3];
        for (size_t i = 0; i < 3; i++) {
                // i = 0 takes bits 14..10, i = 1 bits 9..5, i = 2 bits 4..0; code 3 gives 0x43,
                // 'C'.
                unsigned code = (manufacturer >> (10 - 5 * i)) & 0x1F;
                if (code > 26)
                        return nullptr;
                letters[i] = (CHAR16) (0x40 + code);
        }

        // The product code is little-endian at offset 10 and is printed most significant digit
        // first: 0x1234 gives "1234".
        uint16_t product = read_le16(edid, 10);
        static const char hex[] = "0123456789abcdef";

        // Three letters, four hex digits and the NUL.
        CHAR16 *id = xnew_array<CHAR16>(8);
        id[0] = letters[0];
        id[1] = letters[1];
        id[2] = letters[2];
        for (size_t i = 0; i < 4; i++)
                id[3 + i] = (CHAR16) hex[(product >> (12 - 4 * i)) & 0xF];
        id[7] = 0;
        return id;
}

EFI_GUID chid_compute(uint32_t mask, const CHAR16 *const fields[CHID_FIELD_MAX]) {
        EFI_ASSERT(fields);

        EFI_GUID ret = {};
        // Checked before hashing, so a missing field yields the all-zero GUID without any SHA-1
        // work.
        for (size_t i = 0; i < CHID_FIELD_MAX; i++)
                if ((mask & (UINT32_C(1) << i)) && !fields[i])
                        return ret;

        Sha1Context ctx;
        sha1_init(&ctx);
        sha1_absorb(chid_namespace, sizeof(chid_namespace), &ctx);
        // Fields are taken in increasing index order and joined by '&' as one UTF-16LE unit. Two
        // fields A and B hash as the namespace bytes followed by "A&B" in UTF-16LE.
        bool first = true;
        for (size_t i = 0; i < CHID_FIELD_MAX; i++) {
                if (!(mask & (UINT32_C(1) << i)))
                        continue;
                if (!first) {
                        static const uint8_t separator[2] = { '&', 0 };
                        sha1_absorb(separator, sizeof(separator), &ctx);
                }
                first = false;
                absorb_utf16le(fields[i], &ctx);
        }

        uint8_t digest[SHA1_DIGEST_SIZE];
        sha1_finish(&ctx, digest);

        // A version 5 UUID of the RFC 4122 variant, stored as an EFI_GUID so that both print alike.
        digest[6] = (digest[6] & 0x0F) | 0x50;
        digest[8] = (digest[8] & 0x3F) | 0x80;
        // Data1 to Data3 are read big-endian from the digest, and Data4 is copied byte for byte.
        ret.Data1 = read_be32(digest);
        ret.Data2 = read_be16(digest + 4);
        ret.Data3 = read_be16(digest + 6);
        memcpy(ret.Data4, digest + 8, sizeof(ret.Data4));
        return ret;
}

EFI_STATUS chid_match(const void *hwid_buffer, uint64_t hwid_length, const HwidEntry **ret_device) {
        EFI_ASSERT(hwid_buffer);
        EFI_ASSERT(ret_device);

        smbios_identity_load();

        PoolPtr<CHAR16> owned[CHID_FIELD_MAX];
        owned[CHID_SMBIOS_MANUFACTURER].reset(smbios_field_to_chid_str(smbios_identity_cache.manufacturer));
        owned[CHID_SMBIOS_FAMILY].reset(smbios_field_to_chid_str(smbios_identity_cache.family));
        owned[CHID_SMBIOS_PRODUCT_NAME].reset(smbios_field_to_chid_str(smbios_identity_cache.product_name));
        owned[CHID_SMBIOS_PRODUCT_SKU].reset(smbios_field_to_chid_str(smbios_identity_cache.product_sku));
        owned[CHID_SMBIOS_BASEBOARD_MANUFACTURER].reset(
                        smbios_field_to_chid_str(smbios_identity_cache.baseboard_manufacturer));
        owned[CHID_SMBIOS_BASEBOARD_PRODUCT].reset(smbios_field_to_chid_str(smbios_identity_cache.baseboard_product));
        // Read anew at every call: the panel may have been probed since the last one.
        owned[CHID_EDID_PANEL].reset(edid_panel_id());

        const CHAR16 *fields[CHID_FIELD_MAX];
        for (size_t i = 0; i < CHID_FIELD_MAX; i++)
                fields[i] = owned[i].get();

        EFI_GUID chids[CHID_TYPES_MAX];
        for (size_t type = 0; type < CHID_TYPES_MAX; type++)
                chids[type] = chid_compute(chid_field_masks[type], fields);

        // Only the GUIDs are used from here on.
        for (auto &f : owned)
                f.reset();

        // An entry counts only when at least one byte of the section follows it; the first zero kind word
        // ends the table.
        const uint8_t *table = static_cast<const uint8_t *>(hwid_buffer);
        uint64_t n = 0;
        for (;;) {
                uint64_t end;
                // Entries are 28 bytes, so a 57-byte section holds two (56 < 57) and a 56-byte one
                // holds one. An overflowing product also ends the scan.
                if (__builtin_mul_overflow(n + 1, (uint64_t) sizeof(HwidEntry), &end) || end >= hwid_length)
                        break;
                uint32_t kind_word = read_le32(table, n * sizeof(HwidEntry));
                if (kind_word == 0)
                        break;
                uint32_t kind = kind_word >> 28;
                // A single entry of another kind fails the whole match, even when an earlier
                // devicetree entry would fit.
                if (kind != HWID_KIND_DEVICETREE && kind != HWID_KIND_UEFI_FW)
                        return EFI_UNSUPPORTED;
                n++;
        }
        // Reached when the section is too short for one entry or the first kind word is zero.
        if (n == 0)
                return EFI_NOT_FOUND;

        // The outer loop runs over types, so a more specific type wins over table order. Within
        // one type, the earliest entry wins. Firmware entries are counted above but skipped here.
        for (uint8_t type : chid_match_priority)
                for (uint64_t i = 0; i < n; i++) {
                        const uint8_t *entry = table + i * sizeof(HwidEntry);
                        uint32_t kind_word = read_le32(entry, offsetof(HwidEntry, kind_word));
                        if ((kind_word >> 28) != HWID_KIND_DEVICETREE)
                                continue;
                        if (memcmp(entry + offsetof(HwidEntry, chid_guid), &chids[type], sizeof(EFI_GUID)) != 0)
                                continue;
                        *ret_device = reinterpret_cast<const HwidEntry *>(entry);
                        return EFI_SUCCESS;
                }

        return EFI_NOT_FOUND;
}
