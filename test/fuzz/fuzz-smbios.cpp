// The SMBIOS structure table is the firmware's, but its contents are set by whoever built the machine
// or the virtual machine's host. Input: the wanted type, a string number, a minimum length, then the
// table bytes, published through a 64-bit entry point whose size field is the table's exact length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi-string.h"
#include "smbios.h"
#include "support/fuzz-firmware.h"

namespace {

constexpr char KEY[] = "io.kelvane.stub.kernel-cmdline-extra=";

// A string handed out must start inside the table and end with a NUL inside it.
void check_string(const char *s, const uint8_t *table, size_t size) {
        if (!s)
                return;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
        if (p < table || p >= table + size)
                abort();
        if (str8_len_n(s, size - (size_t) (p - table)) == size - (size_t) (p - table))
                abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 3)
                return 0;
        fuzz_firmware_setup();

        uint8_t type = data[0], nr = data[1], min_size = data[2];
        size_t table_size = size - 3;
        // An exact-size heap copy: ASan reports any read past the end the entry point gives.
        uint8_t *table = static_cast<uint8_t *>(malloc(table_size ? table_size : 1));
        memcpy(table, data + 3, table_size);

        uint8_t ep[0x18] = {'_', 'S', 'M', '3', '_'};
        ep[0x06] = sizeof(ep);
        uint32_t size32 = (uint32_t) table_size;
        uint64_t address = (uint64_t) (uintptr_t) table;
        memcpy(ep + 0x0C, &size32, sizeof(size32));
        memcpy(ep + 0x10, &address, sizeof(address));
        fuzz_firmware_install_configuration_table(SMBIOS3_TABLE_GUID, ep);

        uint64_t left = 0;
        const SmbiosStructHeader *h = smbios_find_structure(type, min_size, &left);
        if (h) {
                const uint8_t *p = reinterpret_cast<const uint8_t *>(h);
                if (p < table || p + left != table + table_size || left < h->length || h->type != type ||
                    h->length < min_size)
                        abort();
                check_string(smbios_get_string(h, nr, left), table, table_size);
        } else if (left != 0)
                abort();

        const char *v = smbios_find_oem_string(KEY);
        check_string(v, table, table_size);
        if (v && memcmp(v - (sizeof(KEY) - 1), KEY, sizeof(KEY) - 1) != 0)
                abort();
        check_string(smbios_find_oem_string(""), table, table_size);

        fuzz_firmware_install_configuration_table(SMBIOS3_TABLE_GUID, nullptr);
        free(table);
        return 0;
}
