// The ".hwids" table comes from an image's own sections (of the image or of an add-on), the EDID from
// the display. Input: a flag byte (bit 0: publish the next 128 bytes as the EDID), then the table bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "chid.h"
#include "efi/edid.h"
#include "support/fuzz-firmware.h"
#include "util.h"

namespace {

constexpr size_t EDID_SIZE = 128;

EFI_EDID_DISCOVERED_PROTOCOL edid_proto;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        fuzz_firmware_setup();
        smbios_identity_cache = {};

        uint8_t flags = data[0];
        data++;
        size--;

        // Exact-size heap copies: ASan reports any read past the EDID's or the table's end.
        uint8_t *edid = nullptr;
        if ((flags & 1) && size >= EDID_SIZE) {
                edid = static_cast<uint8_t *>(malloc(EDID_SIZE));
                memcpy(edid, data, EDID_SIZE);
                data += EDID_SIZE;
                size -= EDID_SIZE;
                edid_proto.SizeOfEdid = EDID_SIZE;
                edid_proto.Edid = edid;
                fuzz_firmware_install_protocol(nullptr, EFI_EDID_DISCOVERED_PROTOCOL::guid, &edid_proto);
        }

        uint8_t *table = static_cast<uint8_t *>(malloc(size ? size : 1));
        memcpy(table, data, size);

        const HwidEntry *device = nullptr;
        EFI_STATUS err = chid_match(table, size, &device);
        if (err == EFI_SUCCESS) {
                // The entry lies wholly inside the table with a byte after it, and is a devicetree entry.
                const uint8_t *p = reinterpret_cast<const uint8_t *>(device);
                if (p < table || (size_t) (p - table) % sizeof(HwidEntry) != 0 ||
                    (size_t) (p - table) + sizeof(HwidEntry) >= size || hwid_entry_kind(device) != HWID_KIND_DEVICETREE)
                        abort();
        } else if (device || (err != EFI_NOT_FOUND && err != EFI_UNSUPPORTED))
                abort();

        CHAR16 *id = edid_panel_id();
        free_pool(id);

        free(table);
        free(edid);
        return 0;
}
