// The stub's initrd pieces, the order in which they reach the kernel, their join into one page area,
// and the embedded devicetree step of the boot.
#pragma once

#include "devicetree.h"
#include "efi/loaded-image.h"
#include "pe.h"
#include "util.h"

// The fixed positions of the stub's own initrd pieces, in the order they are joined.
enum InitrdSlot {
        INITRD_UCODE,
        INITRD_BASE,
        INITRD_CREDENTIAL,
        INITRD_GLOBAL_CREDENTIAL,
        INITRD_SYSEXT,
        INITRD_GLOBAL_SYSEXT,
        INITRD_CONFEXT,
        INITRD_GLOBAL_CONFEXT,
        INITRD_PCRSIG,
        INITRD_PCRPKEY,
        INITRD_OSREL,
        INITRD_PROFILE,
        _INITRD_MAX,
};

// Slots from here on own pool buffers; the ones before point into the image.
constexpr size_t INITRD_FIRST_OWNED = INITRD_CREDENTIAL;

// Installs ".dtbauto" (the one the section lookup chose for this machine), else ".dtb".
void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                                 DtbInstallState *dt_state);

// Points the microcode and embedded initrd slots at the image's ".ucode" and ".initrd" in place.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                             iovec initrds[_INITRD_MAX]);

// Appends the set slots, in slot order, to the piece list.
void initrd_slots_append(const iovec initrds[_INITRD_MAX], iovec **pieces, size_t *n_pieces);
// Appends one piece; the list grows by exactly one element.
void initrd_pieces_append(iovec **pieces, size_t *n_pieces, const iovec *piece);
// Releases the buffers of the owned slots and clears them.
void initrd_slots_release(iovec initrds[_INITRD_MAX]);

// Joins the pieces: none gives an empty initrd, one is handed on where it lies, two or more are copied,
// each padded to a multiple of 4, into pages below 4 GiB where possible (anywhere otherwise).
// EFI_OUT_OF_RESOURCES when the padded total does not fit in 64 bits or the firmware has no pages for it.
EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, PageRun *ret_pages, iovec *ret_initrd);
