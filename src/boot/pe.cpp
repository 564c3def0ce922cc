/*
 * Checks PE/COFF headers and finds named sections of a unified kernel image. pe_headers_valid
 * holds the bounds checks shared by verify_pe and pe_section_table_from_base, so the field readers
 * used after them (pe_read_header_fields, section_table_offset) read without checks of their own.
 * pe_locate_sections maps each wanted name to the first section whose range fits the image and
 * fills the SectionSpan at the same index; for ".dtbauto" it first seeks a device through ".hwids"
 * when the firmware has no devicetree, and pe_use_this_dtb and pe_use_this_firmware choose among
 * same-named candidates. A profile is the run of sections from one ".profile" marker to the next,
 * searched the same way.
 */
#include "pe.h"

#include "devicetree.h"
#include "efi-log.h"
#include "efi-string.h"
#include "efi/system-table.h"
#include "unaligned.h"

// Null-terminated: lookups walk it until the null, and the section found for name i is stored at
// sections[i], so this order fixes the SectionSpan indexes.
const char *const unified_section_names[UNIFIED_SECTION_MAX + 1] = {
        ".linux", ".osrel", ".cmdline", ".initrd",  ".ucode",   ".splash",  ".dtb",   ".uname",
        ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", ".efifw", nullptr,
};

namespace {

// Offsets in the headers. File header fields are counted from the PE signature, optional header fields
// from the start of the optional header (signature + 24).
constexpr uint32_t PE_MACHINE = 4;
// Read through read_le16 and read_le32, as the headers are little-endian.
constexpr uint32_t PE_NUMBER_OF_SECTIONS = 6;
constexpr uint32_t PE_SIZE_OF_OPTIONAL_HEADER = 20;
constexpr uint32_t OPT_MAGIC = 0x00;
constexpr uint32_t OPT_ADDRESS_OF_ENTRY_POINT = 0x10;
constexpr uint32_t OPT_MAJOR_IMAGE_VERSION = 0x2C;
constexpr uint32_t OPT_SIZE_OF_IMAGE = 0x38;
constexpr uint32_t OPT_DLL_CHARACTERISTICS = 0x46;
// The optional header up to its data directories, and where these begin.
constexpr uint32_t OPT_FIXED_SIZE_PE32 = 0x60;
constexpr uint32_t OPT_FIXED_SIZE_PE32PLUS = 0x70;
// Index of the base-relocation table among the data directories; each entry is a 4-byte address
// followed by a 4-byte size.
constexpr uint32_t DATA_DIRECTORY_BASERELOC = 5;
constexpr uint32_t DATA_DIRECTORY_ENTRY_SIZE = 8;

constexpr uint32_t FIRMWARE_BLOB_MAGIC = 0xfeeddead;

// Header of an ".efifw" blob; the firmware id follows at header_len, then the payload.
struct FirmwareBlobHeader {
        uint32_t magic;
        uint32_t header_len;
        uint32_t fwid_len; // the firmware id's length, its NUL included
        uint32_t payload_len;
};
static_assert(sizeof(FirmwareBlobHeader) == 16);

// Any magic other than PE32 gives the PE32+ size; pe_headers_valid accepts only these two.
uint32_t optional_header_fixed_size(uint16_t magic) {
        return magic == PE_OPT_MAGIC_PE32 ? OPT_FIXED_SIZE_PE32 : OPT_FIXED_SIZE_PE32PLUS;
}

// The checks that verify_pe and pe_section_table_from_base share, for the PE headers `pe_offset` bytes
// into the `size` bytes at dos.
bool pe_headers_valid(const void *dos, uint64_t size, uint64_t pe_offset, bool allow_compatibility) {
        // Covers the signature, the file header and the optional header's magic, all read before
        // the next bound check.
        if (!range_fits(pe_offset, PE_OPTIONAL_HEADER_OFFSET + sizeof(uint16_t), size))
                return false;

        const uint8_t *pe = (const uint8_t *) dos + pe_offset;
        if (read_le32(pe, 0) != PE_SIGNATURE)
                return false;
        uint16_t machine = read_le16(pe, PE_MACHINE);
        // With allow_compatibility an unknown machine type passes too; pe_section_table_from_base
        // never allows it.
        if (machine != PE_MACHINE_X64 && !(allow_compatibility && machine == PE_MACHINE_UNKNOWN))
                return false;
        uint16_t n_sections = read_le16(pe, PE_NUMBER_OF_SECTIONS);
        // A PE without sections has nothing to locate and is refused.
        if (n_sections == 0)
                return false;
        uint16_t magic = read_le16(pe, PE_OPTIONAL_HEADER_OFFSET + OPT_MAGIC);
        if (magic != PE_OPT_MAGIC_PE32 && magic != PE_OPT_MAGIC_PE32PLUS)
                return false;

        // Callers read fields of the optional header and walk the section table: both must lie in the
        // buffer. All of these are far below 2^64, so the sums cannot wrap.
        if (!range_fits(pe_offset + PE_OPTIONAL_HEADER_OFFSET, optional_header_fixed_size(magic), size))
                return false;
        // The section table follows the optional header: e_lfanew 0x80 and SizeOfOptionalHeader
        // 0xF0 put it at 0x80 + 24 + 0xF0 = 0x188, and 5 sections need 5 × 40 bytes from there.
        uint64_t table = pe_offset + PE_OPTIONAL_HEADER_OFFSET + read_le16(pe, PE_SIZE_OF_OPTIONAL_HEADER);
        return range_fits(table, (uint64_t) n_sections * sizeof(PeSectionHeader), size);
}

// The firmware's own devicetree: the first table of that GUID, when its pointer is set.
const void *firmware_devicetree(void) {
        // Without the system table or its configuration tables there is no firmware devicetree.
        if (!ST || !ST->ConfigurationTable)
                return nullptr;
        // The first entry with that GUID is returned, whatever later entries hold.
        for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
                if (ST->ConfigurationTable[i].VendorGuid == EFI_DTB_TABLE_GUID)
                        return ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}

// The NUL-terminated string that a ".hwids" entry names, when it lies wholly inside the table.
const char *hwid_match_string(const void *device_table, uint64_t device_table_size, const HwidEntry *device) {
        uint32_t offset = device->match_offset;
        // Offset 0 names nothing; an offset at or past the end lies outside the table.
        if (offset == 0 || offset >= device_table_size)
                return nullptr;
        const char *s = (const char *) device_table + offset;
        // The string must end inside the table: with 100 bytes and offset 90, a NUL must be among
        // bytes 90 to 99.
        if (!memchr(s, 0, device_table_size - offset))
                return nullptr;
        return s;
}

bool names_contain(const char *const section_names[], const char *name) {
        // Compared as PE section names, so at most 8 bytes count.
        for (size_t i = 0; section_names[i]; i++)
                if (pe_section_name_equal(section_names[i], name))
                        return true;
        return false;
}

} // namespace

bool verify_dos(const void *dos, uint64_t size) {
        EFI_ASSERT(dos);
        if (size < DOS_HEADER_SIZE)
                return false;
        // An e_lfanew below the DOS header size would put the PE headers inside the DOS header.
        return read_le16(dos, 0) == DOS_MAGIC && read_le32(dos, DOS_E_LFANEW_OFFSET) >= DOS_HEADER_SIZE;
}

bool verify_pe(const void *dos, uint64_t size, const void *pe, bool allow_compatibility) {
        EFI_ASSERT(dos);
        EFI_ASSERT(pe);
        // A PE pointer before the buffer would make the offset below wrap.
        if ((uintptr_t) pe < (uintptr_t) dos)
                return false;
        return pe_headers_valid(dos, size, (uintptr_t) pe - (uintptr_t) dos, allow_compatibility);
}

uint64_t section_table_offset(const void *dos, const void *pe) {
        EFI_ASSERT(dos);
        EFI_ASSERT(pe);
        // Counts from the e_lfanew field in dos, not from pe, so it is only right for a pe pointer
        // taken from that field, as every shown caller's is.
        return (uint64_t) read_le32(dos, DOS_E_LFANEW_OFFSET) + PE_OPTIONAL_HEADER_OFFSET +
                        read_le16(pe, PE_SIZE_OF_OPTIONAL_HEADER);
}

// Reads without bounds checks: the headers must already have passed verify_pe or pe_headers_valid.
// The offsets used hold the same fields in PE32 and PE32+ optional headers.
void pe_read_header_fields(const void *dos, PeHeaderFields *ret) {
        EFI_ASSERT(dos);
        EFI_ASSERT(ret);
        uint32_t pe_offset = read_le32(dos, DOS_E_LFANEW_OFFSET);
        const uint8_t *pe = (const uint8_t *) dos + pe_offset;
        const uint8_t *opt = pe + PE_OPTIONAL_HEADER_OFFSET;
        *ret = PeHeaderFields{
                .pe_offset = pe_offset,
                .machine = read_le16(pe, PE_MACHINE),
                .number_of_sections = read_le16(pe, PE_NUMBER_OF_SECTIONS),
                .size_of_optional_header = read_le16(pe, PE_SIZE_OF_OPTIONAL_HEADER),
                .magic = read_le16(opt, OPT_MAGIC),
                .address_of_entry_point = read_le32(opt, OPT_ADDRESS_OF_ENTRY_POINT),
                .major_image_version = read_le16(opt, OPT_MAJOR_IMAGE_VERSION),
                .size_of_image = read_le32(opt, OPT_SIZE_OF_IMAGE),
                .dll_characteristics = read_le16(opt, OPT_DLL_CHARACTERISTICS),
        };
}

EFI_STATUS pe_section_table_from_base(
                const void *base, uint64_t size, const PeSectionHeader **ret_section_table, size_t *ret_n_section_table) {
        EFI_ASSERT(base);
        EFI_ASSERT(ret_section_table);
        EFI_ASSERT(ret_n_section_table);

        // The DOS header is checked here by the same rules as verify_dos, but as a load error.
        if (size < DOS_HEADER_SIZE || read_le16(base, 0) != DOS_MAGIC)
                return EFI_LOAD_ERROR;
        uint32_t pe_offset = read_le32(base, DOS_E_LFANEW_OFFSET);
        if (pe_offset < DOS_HEADER_SIZE)
                return EFI_LOAD_ERROR;
        // Unknown machine types are refused here.
        if (!pe_headers_valid(base, size, pe_offset, /* allow_compatibility= */ false))
                return EFI_LOAD_ERROR;

        const uint8_t *pe = (const uint8_t *) base + pe_offset;
        *ret_section_table = (const PeSectionHeader *) ((const uint8_t *) base + section_table_offset(base, pe));
        *ret_n_section_table = read_le16(pe, PE_NUMBER_OF_SECTIONS);
        return EFI_SUCCESS;
}

// Compares at most 8 bytes: a section named ".dtbauto" fills all 8 with no NUL and still matches
// the wanted ".dtbauto", and a longer wanted string matches any section whose 8 bytes are its
// start.
bool pe_section_name_equal(const void *name, const char *wanted) {
        EFI_ASSERT(name);
        EFI_ASSERT(wanted);
        const uint8_t *a = (const uint8_t *) name;
        const uint8_t *b = (const uint8_t *) wanted;
        for (size_t i = 0; i < sizeof(PeSectionHeader::Name); i++) {
                if (a[i] != b[i])
                        return false;
                if (a[i] == 0)
                        return true;
        }
        return true;
}

namespace {

// The lookup itself; `report` says whether sections passed over for reaching beyond the image are
// logged (the ".hwids" probe before a ".dtbauto" lookup stays quiet: the lookup that follows reports).
void locate_sections_in_table(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                const char *const section_names[],
                uint64_t validate_base,
                uint64_t image_size,
                const void *device_table,
                uint64_t device_table_size,
                const HwidEntry *device,
                bool report,
                SectionSpan *sections) {
        // No table means no sections: sections keeps whatever the caller put there.
        if (!section_table || n_section_table == 0)
                return;

        // sections[i] is written only when a section for name i is taken; names not found keep
        // their prior entries.
        for (size_t i = 0; section_names[i]; i++) {
                const char *wanted = section_names[i];
                bool dtbauto = pe_section_name_equal(wanted, ".dtbauto");
                bool efifw = pe_section_name_equal(wanted, ".efifw");

                // Without the image at hand these cannot be examined, so they are never taken.
                if ((dtbauto || efifw) && validate_base == 0)
                        continue;

                // Same-named sections are tried in table order until one is taken.
                for (size_t j = 0; j < n_section_table; j++) {
                        const PeSectionHeader *h = section_table + j;
                        if (!pe_section_name_equal(h->Name, wanted))
                                continue;

                        uint64_t va = h->VirtualAddress, vsize = h->VirtualSize;
                        // Users read the section at base + virtual_address, virtual_size bytes: both the
                        // address and the end must be representable, and the end inside the image.
                        uint64_t address = 0;
                        // Base plus virtual address must not wrap the 64-bit address.
                        if (validate_base != 0 && __builtin_add_overflow(validate_base, va, &address))
                                continue;
                        // Example: VirtualAddress 0x1000 with VirtualSize 0x2000 in a 0x2800-byte
                        // image ends at 0x3000 and is passed over.
                        if ((validate_base != 0 && !range_fits(address, vsize, UINT64_MAX)) ||
                            !range_fits(va, vsize, image_size)) {
                                // A broken or tampered image: say what is missing from the boot.
                                if (report)
                                        log_warning("PE section %s extends beyond the end of the image, ignoring.",
                                                    wanted);
                                continue;
                        }

                        // With validate_base 0 the address stays 0, but such lookups never reach
                        // the ".dtbauto" and ".efifw" checks that use p.
                        const void *p = (const void *) (uintptr_t) address;
                        // A rejected candidate lets the loop go on to the next section of the same
                        // name, such as the next devicetree.
                        if (dtbauto && !pe_use_this_dtb(p, vsize, device_table, device_table_size, device, j))
                                continue;
                        if (efifw && !pe_use_this_firmware(p, vsize, device_table, device_table_size, device, j))
                                continue;

                        // raw_size is capped at vsize, so the file bytes never exceed what the
                        // section spans in memory.
                        uint64_t raw = h->SizeOfRawData;
                        sections[i] = SectionSpan{
                                .virtual_size = vsize,
                                .virtual_address = va,
                                .raw_size = raw < vsize ? raw : vsize,
                                .raw_offset = h->PointerToRawData,
                        };
                        // The first accepted section wins; later ones of the same name are not
                        // looked at.
                        break;
                }
        }
}

} // namespace

void pe_locate_sections_internal(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                const char *const section_names[],
                uint64_t validate_base,
                uint64_t image_size,
                const void *device_table,
                uint64_t device_table_size,
                const HwidEntry *device,
                SectionSpan *sections) {
        EFI_ASSERT(section_table || n_section_table == 0);
        EFI_ASSERT(section_names);
        EFI_ASSERT(sections);

        // The public lookup always reports sections that reach beyond the image.
        locate_sections_in_table(section_table, n_section_table, section_names, validate_base, image_size,
                                 device_table, device_table_size, device, /* report= */ true, sections);
}

void pe_locate_sections(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                const char *const section_names[],
                uint64_t validate_base,
                uint64_t image_size,
                SectionSpan *sections) {
        EFI_ASSERT(section_names);

        const void *device_table = nullptr;
        uint64_t device_table_size = 0;
        const HwidEntry *device = nullptr;

        // A firmware devicetree decides among ".dtbauto" sections by itself; hardware IDs are only asked
        // when there is none.
        bool want_dtbauto = names_contain(section_names, ".dtbauto");
        // ".dtbauto" candidates are examined in memory, so this lookup needs the image's base.
        if (want_dtbauto)
                EFI_ASSERT(validate_base != 0);
        if (want_dtbauto && !firmware_devicetree()) {
                static const char *const hwids_names[] = { ".hwids", nullptr };
                SectionSpan hwids = {};
                // ".hwids" is found by the same range rules, but quietly, with no device to match
                // against.
                locate_sections_in_table(
                                section_table, n_section_table, hwids_names, validate_base, image_size,
                                nullptr, 0, nullptr, /* report= */ false, &hwids);
                // A missing or empty ".hwids" leaves device null, so no devicetree is chosen by
                // hardware ID.
                if (hwids.virtual_size > 0) {
                        // The probe above has already checked that this sum does not wrap.
                        const void *table = (const void *) (uintptr_t) (validate_base + hwids.virtual_address);
                        EFI_STATUS err = chid_match(table, hwids.virtual_size, &device);
                        // No match is only a debug message, other failures an error; either way
                        // device stays null.
                        if (EFI_ERROR(err)) {
                                device = nullptr;
                                log_full(err, err == EFI_NOT_FOUND ? LOG_DEBUG : LOG_ERR,
                                         "HWID matching failed, no DT blob will be selected: %m");
                        } else {
                                device_table = table;
                                device_table_size = hwids.virtual_size;
                        }
                }
        }

        pe_locate_sections_internal(
                        section_table, n_section_table, section_names, validate_base, image_size, device_table,
                        device_table_size, device, sections);
}

EFI_STATUS pe_memory_locate_sections(const void *base, uint64_t size, SectionSpan *sections) {
        EFI_ASSERT(base);
        const PeSectionHeader *section_table;
        size_t n_section_table;
        EFI_STATUS err = pe_section_table_from_base(base, size, &section_table, &n_section_table);
        if (EFI_ERROR(err))
                return err;
        // The image as loaded in memory: its base is also the validation base, and size bounds
        // both the headers and the sections.
        pe_locate_sections(section_table, n_section_table, unified_section_names, (uintptr_t) base, size, sections);
        return EFI_SUCCESS;
}

EFI_STATUS pe_section_table_find_profile_length(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                uint32_t profile,
                const PeSectionHeader **ret_start,
                size_t *ret_n) {
        EFI_ASSERT(section_table || n_section_table == 0);
        EFI_ASSERT(ret_start);
        EFI_ASSERT(ret_n);

        // UINT32_MAX selects the base profile, the sections before the first ".profile": the table
        // [.linux, .osrel, .profile, .cmdline, .profile, .cmdline] gives start 0 and n 2.
        if (profile == UINT32_MAX) {
                if (!section_table)
                        return EFI_NOT_FOUND;
                EFI_ASSERT(n_section_table > 0);
                size_t n = 0;
                while (n < n_section_table && !pe_section_name_equal(section_table[n].Name, ".profile"))
                        n++;
                *ret_start = section_table;
                *ret_n = n;
                return EFI_SUCCESS;
        }

        if (!section_table || n_section_table == 0)
                return EFI_NOT_FOUND;

        const PeSectionHeader *start = nullptr;
        size_t seen = 0, i = 0;
        for (; i < n_section_table; i++) {
                if (!pe_section_name_equal(section_table[i].Name, ".profile"))
                        continue;
                // seen counts the markers passed: in the table above, profile 1 stops at the
                // second ".profile", index 4.
                if (seen++ == profile) {
                        start = section_table + i;
                        break;
                }
        }
        if (!start)
                return EFI_NOT_FOUND;

        EFI_ASSERT(start >= section_table);
        EFI_ASSERT(start < section_table + n_section_table);
        EFI_ASSERT_MSG(pe_section_name_equal(start->Name, ".profile"),
                       "pe_section_name_equal((const char *) start->Name, \".profile\")");

        // The run holds the marker itself and stops before the next one or at the table's end:
        // index 4 gives n 2.
        size_t end = i + 1;
        while (end < n_section_table && !pe_section_name_equal(section_table[end].Name, ".profile"))
                end++;
        *ret_start = start;
        *ret_n = end - i;
        return EFI_SUCCESS;
}

EFI_STATUS pe_locate_profile_sections(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                uint32_t profile,
                uint64_t validate_base,
                uint64_t image_size,
                SectionSpan *sections) {
        const PeSectionHeader *start;
        size_t n;
        EFI_STATUS err = pe_section_table_find_profile_length(section_table, n_section_table, profile, &start, &n);
        if (EFI_ERROR(err))
                return err;
        // The run is searched like a whole table; a numbered profile's run starts with its
        // ".profile" section, which unified_section_names includes.
        pe_locate_sections(start, n, unified_section_names, validate_base, image_size, sections);
        return EFI_SUCCESS;
}

bool pe_use_this_dtb(
                const void *dtb,
                uint64_t dtb_size,
                const void *device_table,
                uint64_t device_table_size,
                const HwidEntry *device,
                size_t section_nb) {
        EFI_ASSERT(dtb);

        // A compatible string from the firmware's own devicetree decides alone; hardware IDs are
        // then not consulted.
        const void *fw_dtb = firmware_devicetree();
        const char *compat = fw_dtb ? devicetree_get_compatible(fw_dtb) : nullptr;
        if (compat)
                return devicetree_match_by_compatible(dtb, dtb_size, compat) == EFI_SUCCESS;

        // Otherwise only a devicetree-kind HWID entry can choose.
        if (!device || !device_table || hwid_entry_kind(device) != HWID_KIND_DEVICETREE)
                return false;
        // An entry whose string does not lie inside the table names nothing.
        compat = hwid_match_string(device_table, device_table_size, device);
        if (!compat)
                return false;

        EFI_STATUS err = devicetree_match_by_compatible(dtb, dtb_size, compat);
        // Only a malformed blob is logged; one that does not match is just passed over.
        if (err == EFI_INVALID_PARAMETER)
                log_error_status(EFI_INVALID_PARAMETER, "Found bad DT blob in PE section %zu", section_nb);
        return err == EFI_SUCCESS;
}

bool pe_use_this_firmware(
                const void *efifw,
                uint64_t efifw_size,
                const void *device_table,
                uint64_t device_table_size,
                const HwidEntry *device,
                size_t section_nb) {
        EFI_ASSERT(efifw);

        // Hardware-ID matching only ever yields devicetree entries, so with today's callers this never
        // gets past the kind test; the blob checks guard the firmware id read all the same.
        if (!device || !device_table || hwid_entry_kind(device) != HWID_KIND_UEFI_FW)
                return false;
        const char *fwid_wanted = hwid_match_string(device_table, device_table_size, device);
        if (!fwid_wanted)
                return false;

        FirmwareBlobHeader header;
        // Alignment to 8 and room for the 16-byte header are checked before the header is read.
        bool ok = (uintptr_t) efifw % 8 == 0 && efifw_size >= sizeof(header);
        if (ok) {
                memcpy(&header, efifw, sizeof(header));
                // Three 32-bit lengths summed in 64 bits cannot wrap; header, id and payload must
                // fit in the section, and the id must not be empty.
                ok = header.magic == FIRMWARE_BLOB_MAGIC && header.header_len >= sizeof(header) &&
                                (uint64_t) header.header_len + header.fwid_len + header.payload_len <= efifw_size &&
                                header.fwid_len != 0;
        }
        const char *fwid = ok ? (const char *) efifw + header.header_len : nullptr;
        if (ok)
                ok = memchr(fwid, 0, header.fwid_len) == fwid + header.fwid_len - 1;
        if (!ok) {
                log_error_status(EFI_INVALID_PARAMETER, "Found bad efifw blob in PE section %zu", section_nb);
                return false;
        }

        // Both strings are known to end in a NUL, so the unbounded compare stops at the shorter
        // one's end.
        return str8_compare_n(fwid, fwid_wanted, SIZE_MAX) == 0;
}

EFI_STATUS pe_kernel_check_no_relocation(const void *base, uint64_t size) {
        EFI_ASSERT(base);
        if (!verify_dos(base, size))
                return EFI_LOAD_ERROR;
        const uint8_t *pe = (const uint8_t *) base + read_le32(base, DOS_E_LFANEW_OFFSET);
        if (!verify_pe(base, size, pe, /* allow_compatibility= */ true))
                return EFI_LOAD_ERROR;

        PeHeaderFields f;
        pe_read_header_fields(base, &f);
        // For a PE32+ with pe_offset 0x80 the directories start at 0x80 + 24 + 0x70 = 0x108, the
        // base-relocation entry at 0x108 + 40 = 0x130, and the count at 0x104.
        uint64_t entry = (uint64_t) f.pe_offset + PE_OPTIONAL_HEADER_OFFSET + optional_header_fixed_size(f.magic) +
                        DATA_DIRECTORY_BASERELOC * DATA_DIRECTORY_ENTRY_SIZE;
        // NumberOfRvaAndSizes stands right before the directory array; a kernel that declares no
        // base-relocation entry has none, whatever bytes follow its header.
        uint64_t count_offset = entry - DATA_DIRECTORY_BASERELOC * DATA_DIRECTORY_ENTRY_SIZE - sizeof(uint32_t);
        if (!range_fits(count_offset, sizeof(uint32_t), size))
                return EFI_LOAD_ERROR;
        // A count of 5 or fewer means directory 5 is not declared.
        if (read_le32(base, count_offset) <= DATA_DIRECTORY_BASERELOC)
                return EFI_SUCCESS;
        // The directory entry must be in the buffer too; a header that ends before it is not usable, and
        // the refusal must say so: the kernel's start ends here.
        if (!range_fits(entry, DATA_DIRECTORY_ENTRY_SIZE, size))
                return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");
        // The entry's second word is the table's size; any nonzero size means relocations.
        if (read_le32(base, entry + sizeof(uint32_t)) != 0)
                return log_error_status(
                                EFI_LOAD_ERROR, "Inner kernel image contains base relocations, which we do not support.");
        return EFI_SUCCESS;
}

bool pe_kernel_check_nx_compat(const void *base, uint64_t size) {
        EFI_ASSERT(base);
        if (!verify_dos(base, size))
                return false;
        const uint8_t *pe = (const uint8_t *) base + read_le32(base, DOS_E_LFANEW_OFFSET);
        if (!verify_pe(base, size, pe, /* allow_compatibility= */ true))
                return false;
        PeHeaderFields f;
        pe_read_header_fields(base, &f);
        // Read with compatibility allowed, like the relocation check; the flag lives in
        // DllCharacteristics.
        return (f.dll_characteristics & PE_DLLCHARACTERISTICS_NX_COMPAT) != 0;
}
