#include "devicetree.h"

#include "efi-log.h"
#include "efi-string.h"
#include "efi/dt-fixup.h"
#include "efi/system-table.h"
#include "unaligned.h"
#include "util.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint64_t FDT_HEADER_SIZE = 40;

// Header fields, as byte offsets from the start of the blob.
constexpr size_t FDT_OFF_MAGIC = 0x00;
constexpr size_t FDT_OFF_TOTALSIZE = 0x04;
constexpr size_t FDT_OFF_DT_STRUCT = 0x08;
constexpr size_t FDT_OFF_DT_STRINGS = 0x0c;
constexpr size_t FDT_OFF_SIZE_DT_STRINGS = 0x20;
constexpr size_t FDT_OFF_SIZE_DT_STRUCT = 0x24;

constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;

constexpr char COMPATIBLE[] = "compatible";
constexpr uint64_t COMPATIBLE_SIZE = sizeof(COMPATIBLE); // with its NUL

// Only the first 11 bytes at the name's offset are ever looked at, and only when all of them lie in
// the strings block, so a name without a NUL cannot lead the comparison out of the blob.
bool property_name_is_compatible(const uint8_t *strings, uint64_t strings_size, uint32_t nameoff) {
        if ((uint64_t) nameoff + COMPATIBLE_SIZE - 1 >= strings_size)
                return false;
        const uint8_t *name = strings + nameoff;
        for (uint64_t k = 0; k < COMPATIBLE_SIZE; k++) {
                if (name[k] != (uint8_t) COMPATIBLE[k])
                        return false;
                if (name[k] == 0)
                        break;
        }
        return true;
}

// Reserves pages for `size` bytes into a run that the caller owns.
EFI_STATUS reserve_run(uint64_t size, PageOwner *ret) {
        DtbInstallState reserved{};
        EFI_STATUS err = devicetree_reserve_pages(&reserved, size);
        if (EFI_ERROR(err))
                return err;
        ret->reset(PageRun{ reserved.pages_address, reserved.page_count });
        return EFI_SUCCESS;
}

// Lets the firmware fix up the copy in `pages`, moving it once to larger pages when it asks for room.
// `pages` always ends up owning the one run that holds the copy.
EFI_STATUS devicetree_fixup(PageOwner *pages, EFI_DT_FIXUP_PROTOCOL *fixup, uint64_t dtb_length) {
        constexpr uint32_t flags = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;

        UINTN size = pages->get().n_pages * EFI_PAGE_SIZE;
        EFI_STATUS err = fixup->Fixup(fixup, pages->ptr(), &size, flags);
        // A warning still leaves a fixed-up tree behind: it is installed like a plain success.
        if (err != EFI_BUFFER_TOO_SMALL)
                return EFI_ERROR(err) ? err : EFI_SUCCESS;

        // The firmware needs more room: move the copy once to pages of the size it asked for. A size
        // below the blob's own would make the copy overrun its new pages, so the blob's length is the floor.
        PageOwner larger;
        err = reserve_run(size > dtb_length ? size : dtb_length, &larger);
        if (EFI_ERROR(err))
                return err;
        memcpy(larger.ptr(), pages->ptr(), dtb_length);
        PageRun old = pages->release();
        pages->reset(larger.release());
        // Pages the firmware refuses to take back stay allocated; they are never freed a second time.
        err = BS->FreePages(old.addr, old.n_pages);
        if (EFI_ERROR(err))
                return err;

        size = pages->get().n_pages * EFI_PAGE_SIZE;
        err = fixup->Fixup(fixup, pages->ptr(), &size, flags);
        return EFI_ERROR(err) ? err : EFI_SUCCESS;
}

} // namespace

const char *devicetree_get_compatible(const void *blob) {
        // Misalignment is a property of the data, not a broken invariant: test it before the null check.
        if ((uintptr_t) blob % 4 != 0)
                return nullptr;
        EFI_ASSERT(blob);

        const uint8_t *base = static_cast<const uint8_t *>(blob);
        if (read_be32(base + FDT_OFF_MAGIC) != FDT_MAGIC)
                return nullptr;

        uint64_t totalsize = read_be32(base + FDT_OFF_TOTALSIZE);
        uint64_t end_address;
        if (__builtin_add_overflow((uint64_t) (uintptr_t) blob, totalsize, &end_address))
                return nullptr;

        uint64_t off_dt_strings = read_be32(base + FDT_OFF_DT_STRINGS);
        uint64_t size_dt_strings = read_be32(base + FDT_OFF_SIZE_DT_STRINGS);
        uint64_t strings_end = off_dt_strings + size_dt_strings;
        if (strings_end > UINT32_MAX || strings_end > totalsize)
                return nullptr;

        uint64_t off_dt_struct = read_be32(base + FDT_OFF_DT_STRUCT);
        uint64_t size_dt_struct = read_be32(base + FDT_OFF_SIZE_DT_STRUCT);
        if (off_dt_struct % 4 != 0 || size_dt_struct % 4 != 0)
                return nullptr;
        uint64_t struct_end = off_dt_struct + size_dt_struct;
        if (struct_end > UINT32_MAX || struct_end == 0 || struct_end > off_dt_strings)
                return nullptr;

        // From here on every read lies in the structure block or in the strings block, both inside totalsize.
        const uint8_t *structure = base + off_dt_struct;
        const uint8_t *strings = base + off_dt_strings;
        uint64_t words = size_dt_struct / 4;
        auto word = [structure](uint64_t index) { return read_be32(structure + index * 4); };

        for (uint64_t i = 0; i < words;) {
                switch (word(i)) {
                case FDT_BEGIN_NODE:
                        // Only the root's name is empty; a named node is a child, and the root's
                        // properties all stand before its first child.
                        if (i + 1 >= words || word(i + 1) != 0)
                                return nullptr;
                        i += 2;
                        break;

                case FDT_NOP:
                        i += 1;
                        break;

                case FDT_PROP: {
                        if (i + 3 >= words)
                                return nullptr;
                        uint32_t len = word(i + 1);
                        uint32_t nameoff = word(i + 2);
                        uint64_t value_words = ((uint64_t) len + 3) / 4;

                        if (property_name_is_compatible(strings, size_dt_strings, nameoff)) {
                                if (len == 0 || i + 3 + value_words > words)
                                        return nullptr;
                                const uint8_t *value = structure + (i + 3) * 4;
                                // The value's own NUL ends its last string, so the first one is bounded too.
                                if (value[len - 1] != 0)
                                        return nullptr;
                                return reinterpret_cast<const char *>(value);
                        }
                        i += 3 + value_words;
                        break;
                }

                default:
                        return nullptr;
                }
        }

        return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void *blob, uint64_t size, const char *compat) {
        if ((uintptr_t) blob % 4 != 0)
                return EFI_INVALID_PARAMETER;
        EFI_ASSERT(blob);

        if (size < FDT_HEADER_SIZE)
                return EFI_INVALID_PARAMETER;
        if (size < read_be32(static_cast<const uint8_t *>(blob) + FDT_OFF_TOTALSIZE))
                return EFI_INVALID_PARAMETER;

        const char *blob_compat = devicetree_get_compatible(blob);
        if (!blob_compat)
                return EFI_INVALID_PARAMETER;

        return str8_compare_n(blob_compat, compat, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_reserve_pages(DtbInstallState *state, uint64_t size) {
        EFI_ASSERT(state);

        uint64_t n_pages = EFI_SIZE_TO_PAGES(size);
        EFI_PHYSICAL_ADDRESS address = 0;
        // ACPI reclaim memory survives ExitBootServices, so the kernel can still read the copy.
        EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n_pages, &address);
        if (EFI_ERROR(err))
                return err;

        state->pages_address = address;
        state->page_count = n_pages;
        return EFI_SUCCESS;
}

EFI_STATUS devicetree_install_from_memory(DtbInstallState *state, const void *dtb_buffer, uint64_t dtb_length) {
        EFI_ASSERT(state);
        EFI_ASSERT_MSG(dtb_buffer && dtb_length > 0, "dtb_buffer && dtb_length > 0");

        void *previous = find_configuration_table(EFI_DTB_TABLE_GUID);

        // The copy's pages belong to this attempt until the table is installed: a failure frees them and
        // leaves the state with the installation it held, which a later one would otherwise displace,
        // stranding reclaim memory for the life of the OS.
        PageOwner pages;
        EFI_STATUS err = reserve_run(dtb_length, &pages);
        if (EFI_ERROR(err))
                return err;

        memcpy(pages.ptr(), dtb_buffer, dtb_length);

        EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
        if (!EFI_ERROR(locate_protocol(&fixup)) && fixup) {
                err = devicetree_fixup(&pages, fixup, dtb_length);
                if (EFI_ERROR(err))
                        return err;
        }

        err = BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, pages.ptr());
        if (EFI_ERROR(err))
                return err;

        PageRun installed = pages.release();
        *state = { installed.addr, installed.n_pages, previous };
        return EFI_SUCCESS;
}

void devicetree_restore(DtbInstallState *state) {
        EFI_ASSERT(state);
        if (state->page_count == 0)
                return;

        EFI_STATUS err = BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, state->previous_table);
        // Removing an entry that is already gone reports EFI_NOT_FOUND: no table refers to the copy then.
        bool table_is_back = err == EFI_SUCCESS || (err == EFI_NOT_FOUND && !state->previous_table);
        if (!table_is_back)
                return; // the copy may still be the installed table: keep its pages

        (void) BS->FreePages(state->pages_address, state->page_count);
        *state = {};
}
