// Devicetree blobs come from ".dtb"/".dtbauto" sections of the image and of add-ons on the boot volume.
#include <stdint.h>
#include <stdlib.h>

#include "devicetree.h"
#include "efi/dt-fixup.h"
#include "efi/system-table.h"
#include "efi-string.h"
#include "support/fuzz-firmware.h"

namespace {

// A machine name that the seeds carry, so that the matching path is reached as often as the mismatch.
constexpr char MACHINE[] = "kelvane,fuzz-board";

uint32_t be32(const uint8_t *p) {
        return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

// A firmware fix-up whose answers the input chooses; it touches both ends of the buffer it is told
// about, so ASan checks the size the installer claims.
struct FuzzFixup {
        EFI_DT_FIXUP_PROTOCOL proto;
        uint8_t mode; // 1: fits, 2: needs `wanted` bytes once, 3: never fits, 4: fails
        UINTN wanted;
        unsigned calls;
};

EFI_STATUS EFIAPI fuzz_fixup(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *size, uint32_t flags) {
        auto *f = reinterpret_cast<FuzzFixup *>(self);
        f->calls++;
        if (flags != (EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY) || *size == 0 || *size % EFI_PAGE_SIZE != 0)
                abort();
        volatile uint8_t *b = static_cast<uint8_t *>(fdt);
        b[0] = b[0];
        b[*size - 1] = b[*size - 1];
        switch (f->mode) {
        case 2:
                if (f->calls > 1)
                        return EFI_SUCCESS;
                [[fallthrough]];
        case 3:
                *size = f->wanted;
                return EFI_BUFFER_TOO_SMALL;
        case 4:
                return EFI_DEVICE_ERROR;
        default:
                return EFI_SUCCESS;
        }
}

// Installation copies the bytes as they are (add-on devicetrees are not parsed). Whatever the fix-up
// answers, the installed copy holds the blob, and the restore frees every page reserved.
void install_and_restore(const uint8_t *blob, size_t size) {
        // Requests of up to 16 pages: below the blob's size, equal to it, and above it.
        FuzzFixup fixup = { { 1, fuzz_fixup }, (uint8_t) (blob[size - 1] % 5), 0, 0 };
        if (size >= 2)
                fixup.wanted = (UINTN) blob[size - 2] * 256;
        if (fixup.mode != 0)
                fuzz_firmware_install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL::guid, &fixup.proto);

        DtbInstallState state = {};
        EFI_STATUS err = devicetree_install_from_memory(&state, blob, size);
        bool should_install = fixup.mode <= 2;
        if (should_install != (err == EFI_SUCCESS))
                abort();
        if (err == EFI_SUCCESS) {
                const uint8_t *copy = static_cast<const uint8_t *>(find_configuration_table(EFI_DTB_TABLE_GUID));
                if (copy != (const uint8_t *) (uintptr_t) state.pages_address || memcmp(copy, blob, size) != 0)
                        abort();
        }
        devicetree_restore(&state);
        if (state.page_count != 0 || fuzz_firmware_live_page_runs() != 0 ||
            find_configuration_table(EFI_DTB_TABLE_GUID))
                abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz_firmware_setup();

        // An exact-size heap copy: ASan then reports any read past the section's bytes. malloc aligns
        // to 16, as sections are page-aligned.
        uint8_t *blob = static_cast<uint8_t *>(malloc(size ? size : 1));
        for (size_t i = 0; i < size; i++)
                blob[i] = data[i];

        EFI_STATUS r = devicetree_match_by_compatible(blob, size, MACHINE);
        if (r != EFI_SUCCESS && r != EFI_NOT_FOUND && r != EFI_INVALID_PARAMETER)
                abort();
        // The misaligned view is refused before anything is read.
        if (size > 0 && devicetree_match_by_compatible(blob + 1, size - 1, MACHINE) != EFI_INVALID_PARAMETER)
                abort();

        // The reader itself trusts totalsize, so call it only where the matcher would.
        if (size >= 40 && be32(blob + 4) <= size) {
                const char *compat = devicetree_get_compatible(blob);
                if ((r == EFI_INVALID_PARAMETER) != (compat == nullptr))
                        abort();
                if (compat) {
                        // The string and its NUL lie inside the blob.
                        size_t n = str8_len_n(compat, size - (size_t) (compat - (const char *) blob));
                        if ((const uint8_t *) compat + n >= blob + size)
                                abort();
                        if (devicetree_match_by_compatible(blob, size, compat) != EFI_SUCCESS)
                                abort();
                }
        }

        if (size > 0)
                install_and_restore(blob, size);

        free(blob);
        return 0;
}
