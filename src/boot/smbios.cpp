#include "smbios.h"

#include "efi-log.h"
#include "efi-string.h"
#include "efi/system-table.h"
#include "unaligned.h"

namespace {

constexpr uint8_t SMBIOS_TYPE_OEM_STRINGS = 11;
constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;

// Bytes before the first NUL among the `n` at `p`; `n` when there is none.
uint64_t bounded_strlen(const char *p, uint64_t n) {
        uint64_t i = 0;
        while (i < n && p[i] != 0)
                i++;
        return i;
}

// The structure table as the preferred entry point describes it. Neither entry point's checksum is
// verified: firmware that gets them wrong still boots.
bool smbios_structure_table(const uint8_t **table, uint64_t *size) {
        uint64_t address = 0;

        const uint8_t *ep = static_cast<const uint8_t *>(find_configuration_table(SMBIOS3_TABLE_GUID));
        if (ep && memcmp(ep, "_SM3_", 5) == 0 && ep[0x06] <= 24) {
                *size = read_le32(ep, 0x0C);
                address = read_le64(ep, 0x10);
        } else {
                ep = static_cast<const uint8_t *>(find_configuration_table(SMBIOS_TABLE_GUID));
                if (!ep || memcmp(ep, "_SM_", 4) != 0 || ep[0x05] > 31)
                        return false;
                *size = read_le16(ep, 0x16);
                address = read_le32(ep, 0x18);
        }

        if (address == 0)
                return false;
        *table = reinterpret_cast<const uint8_t *>((uintptr_t) address);
        return true;
}

// Steps over the string set at *p; false when it does not end inside the table.
bool skip_string_set(const uint8_t **p, uint64_t *left) {
        if (*left >= 2 && (*p)[0] == 0 && (*p)[1] == 0) {
                *p += 2;
                *left -= 2;
                return true;
        }
        for (bool first = true;; first = false) {
                if (*left == 0)
                        return false;
                uint64_t len = bounded_strlen(reinterpret_cast<const char *>(*p), *left);
                if (len == *left)
                        return false; // unterminated
                if (len == 0 && !first) {
                        *p += 1;
                        *left -= 1;
                        return true;
                }
                *p += len + 1;
                *left -= len + 1;
                if (*left == 0)
                        return false; // no room for the set's final NUL
        }
}

} // namespace

const SmbiosStructHeader *smbios_find_structure(uint8_t type, uint64_t min_size, uint64_t *left) {
        EFI_ASSERT(left);
        *left = 0;

        const uint8_t *p;
        uint64_t remaining;
        if (!smbios_structure_table(&p, &remaining))
                return nullptr;

        for (;;) {
                if (remaining < sizeof(SmbiosStructHeader))
                        return nullptr;
                const SmbiosStructHeader *header = reinterpret_cast<const SmbiosStructHeader *>(p);
                if (header->type == SMBIOS_TYPE_END_OF_TABLE)
                        return nullptr;
                if (remaining < header->length)
                        return nullptr;
                if (header->type == type) {
                        // Only the first structure of a type counts, even when a later one would be long enough.
                        if (header->length < min_size)
                                return nullptr;
                        *left = remaining;
                        return header;
                }

                p += header->length;
                remaining -= header->length;
                if (!skip_string_set(&p, &remaining))
                        return nullptr;
        }
}

const char *smbios_get_string(const SmbiosStructHeader *header, uint8_t nr, uint64_t left) {
        EFI_ASSERT(header);
        EFI_ASSERT_MSG(left >= header->length, "left >= header->length");

        if (nr == 0)
                return nullptr;

        const char *p = reinterpret_cast<const char *>(header) + header->length;
        const char *end = reinterpret_cast<const char *>(header) + left;
        for (uint64_t i = 1;; i++) {
                if (p >= end)
                        return nullptr;
                uint64_t len = bounded_strlen(p, (uint64_t) (end - p));
                if (len == (uint64_t) (end - p))
                        return nullptr; // unterminated
                if (len == 0)
                        return nullptr; // the set ended first
                if (i == nr)
                        return p;
                p += len + 1;
        }
}

const char *smbios_find_oem_string(const char *key) {
        EFI_ASSERT(key);

        uint64_t left;
        const SmbiosStructHeader *type11 = smbios_find_structure(SMBIOS_TYPE_OEM_STRINGS, sizeof(SmbiosTableType11), &left);
        if (!type11)
                return nullptr;
        EFI_ASSERT_MSG(left >= type11->length, "left >= type11->header.length");

        uint64_t key_len = str8_len(key);
        const char *p = reinterpret_cast<const char *>(type11) + type11->length;
        const char *end = reinterpret_cast<const char *>(type11) + left;
        while (p < end) {
                uint64_t len = bounded_strlen(p, (uint64_t) (end - p));
                if (len == (uint64_t) (end - p))
                        return nullptr; // unterminated
                if (len == 0)
                        return nullptr; // the set ended
                // The comparison stays within this string: a shorter string cannot begin with the key.
                if (len >= key_len && str8_compare_n(p, key, key_len) == 0)
                        return p + key_len;
                p += len + 1;
        }
        return nullptr;
}
