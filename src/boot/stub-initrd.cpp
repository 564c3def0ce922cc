/*
 * Collects the pieces of the kernel's initrd, joins them into one buffer, and installs the image's
 * devicetree. Fixed slots hold microcode, the embedded initrd and generated archives.
 * initrd_slots_append copies their descriptors, not their bytes, into a growing piece list, so
 * slot buffers must live until combine_initrds has copied them. combine_initrds lays the pieces
 * out back to back in new pages, each padded to 4 bytes. initrd_slots_release frees only the slots
 * that own pool memory.
 */
#include "stub-initrd.h"

static const void *section_address(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan &s) {
        // Virtual addresses are relative to the image base, so the result points into the loaded
        // stub itself, not a copy.
        return (const uint8_t *) loaded_image->ImageBase + s.virtual_address;
}

void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                                 DtbInstallState *dt_state) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(sections);
        EFI_ASSERT(dt_state);

        const SectionSpan *dtb = &sections[UNIFIED_SECTION_DTBAUTO];
        // ".dtbauto" wins when present and ".dtb" is the fallback; with neither, nothing is
        // installed.
        if (dtb->virtual_size == 0)
                dtb = &sections[UNIFIED_SECTION_DTB];
        if (dtb->virtual_size == 0)
                return;

        // Not measured here: the section went into PCR 11 with the others.
        EFI_STATUS err = devicetree_install_from_memory(dt_state, section_address(loaded_image, *dtb),
                                                        dtb->virtual_size);
        // A failed install is logged, but the boot goes on.
        if (EFI_ERROR(err))
                log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                             iovec initrds[_INITRD_MAX]) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(sections);
        EFI_ASSERT(initrds);

        // Handed on in place: the image stays loaded until the kernel returns.
        const SectionSpan &initrd = sections[UNIFIED_SECTION_INITRD];
        // An empty section leaves its slot unset, and initrd_slots_append then skips that slot.
        if (initrd.virtual_size != 0)
                initrds[INITRD_BASE] = { (void *) section_address(loaded_image, initrd), initrd.virtual_size };

        const SectionSpan &ucode = sections[UNIFIED_SECTION_UCODE];
        if (ucode.virtual_size != 0)
                initrds[INITRD_UCODE] = { (void *) section_address(loaded_image, ucode), ucode.virtual_size };
}

void initrd_pieces_append(iovec **pieces, size_t *n_pieces, const iovec *piece) {
        EFI_ASSERT(pieces);
        EFI_ASSERT(n_pieces);
        EFI_ASSERT(piece);

        size_t n = *n_pieces;
        // Each call allocates exactly n + 1 descriptors and copies the old ones over; the data
        // they point at is not copied.
        iovec *grown = xnew_array<iovec>(n + 1);
        if (n > 0)
                memcpy(grown, *pieces, n * sizeof(iovec));
        grown[n] = *piece;
        free_pool(*pieces);
        *pieces = grown;
        *n_pieces = n + 1;
}

void initrd_slots_append(const iovec initrds[_INITRD_MAX], iovec **pieces, size_t *n_pieces) {
        for (size_t i = 0; i < _INITRD_MAX; i++)
                if (iovec_is_set(&initrds[i]))
                        initrd_pieces_append(pieces, n_pieces, &initrds[i]);
}

void initrd_slots_release(iovec initrds[_INITRD_MAX]) {
        // Starting at INITRD_FIRST_OWNED keeps slots that point into the image from being freed.
        for (size_t i = INITRD_FIRST_OWNED; i < _INITRD_MAX; i++) {
                free_pool(initrds[i].iov_base);
                initrds[i] = {};
        }
}

static uint64_t align4(uint64_t n) {
        // Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
        return (n + 3) & ~(uint64_t) 3;
}

EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, PageRun *ret_pages, iovec *ret_initrd) {
        EFI_ASSERT(ret_pages);
        EFI_ASSERT(ret_initrd);

        *ret_pages = {};
        *ret_initrd = {};
        if (n_initrds == 0)
                return EFI_SUCCESS;

        EFI_ASSERT(initrds || n_initrds == 0);
        // *ret_pages stays empty here, and that tells the caller the initrd still lives in its
        // original buffer.
        if (n_initrds == 1) {
                // A single piece needs no join: the kernel gets it unpadded, where it lies.
                *ret_initrd = initrds[0];
                return EFI_SUCCESS;
        }

        uint64_t n = 0;
        for (size_t i = 0; i < n_initrds; i++) {
                uint64_t len = initrds[i].iov_len;
                // The length check keeps align4 from wrapping. Lengths 5 and 8 give n = 8 + 8 =
                // 16, which is one page.
                if (len > UINT64_MAX - 3 || __builtin_add_overflow(n, align4(len), &n))
                        return EFI_OUT_OF_RESOURCES;
        }

        // The kernel's own loaders of older boot protocols want the initrd below 4 GiB. The size comes
        // from files on the boot volume: when no memory is left the boot fails back to the firmware,
        // which may try its next entry, instead of halting.
        uint64_t n_pages = EFI_SIZE_TO_PAGES(n);
        // With AllocateMaxAddress, the address passed in is the highest one the allocation may
        // use.
        EFI_PHYSICAL_ADDRESS addr = UINT32_MAX;
        if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) != EFI_SUCCESS) {
                addr = 0;
                if (BS->AllocatePages(AllocateAnyPages, EfiLoaderData, n_pages, &addr) != EFI_SUCCESS)
                        return EFI_OUT_OF_RESOURCES;
        }
        // The run is held until release() hands it to *ret_pages.
        PageOwner pages(PageRun{ addr, n_pages });

        uint8_t *start = static_cast<uint8_t *>(pages.ptr()), *p = start;
        for (size_t i = 0; i < n_initrds; i++) {
                size_t len = initrds[i].iov_len;
                memcpy(p, initrds[i].iov_base, len);
                // The 5-byte piece gets 3 zero bytes, so the next piece starts at offset 8.
                memset(p + len, 0, align4(len) - len);
                p += align4(len);
        }
        // Checks that the copy loop wrote exactly the total computed above.
        EFI_ASSERT_MSG(start + n == p, "PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p");

        *ret_pages = pages.release();
        *ret_initrd = { start, n };
        return EFI_SUCCESS;
}
