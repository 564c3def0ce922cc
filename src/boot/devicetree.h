// Flattened devicetree blobs: the root "compatible" string, matching a blob against a machine,
// and installing a copy as the devicetree configuration table for the kernel.
#pragma once

#include "efi/efi.h"

constexpr EFI_GUID EFI_DTB_TABLE_GUID = { 0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } };

// The newest devicetree copy that an installation put into pages and installed, kept so that it can be
// undone.
// The caller owns it and zeroes it before the first installation.
struct DtbInstallState {
        EFI_PHYSICAL_ADDRESS pages_address;
        uint64_t page_count;  // 0: nothing to undo
        void *previous_table; // the devicetree table in place before that installation, or null
};

// The first string of the root node's "compatible" value, pointing into the blob; null when the blob
// is misaligned, malformed or has no usable root "compatible". The header's totalsize bounds every
// read, so callers must know that many bytes lie at blob. A null blob is a broken invariant.
const char *devicetree_get_compatible(const void *blob);

// EFI_SUCCESS when the blob, held in `size` bytes of memory, has the root "compatible" `compat`;
// EFI_NOT_FOUND when it has another; EFI_INVALID_PARAMETER when the blob is not usable.
EFI_STATUS devicetree_match_by_compatible(const void *blob, uint64_t size, const char *compat);

// Reserves EfiACPIReclaimMemory pages for `size` bytes and records them in state; on failure the
// state is left as it was.
EFI_STATUS devicetree_reserve_pages(DtbInstallState *state, uint64_t size);

// Copies the blob into fresh pages, lets the firmware fix it up where it can, and installs the copy as
// the devicetree configuration table. The state records the pages and the table this replaced. A failed
// installation frees the pages it reserved (but for any the firmware refuses to free) and leaves the
// state as it was.
EFI_STATUS devicetree_install_from_memory(DtbInstallState *state, const void *dtb_buffer, uint64_t dtb_length);

// Puts back the table that the recorded installation replaced and, once that worked, frees its pages.
void devicetree_restore(DtbInstallState *state);
