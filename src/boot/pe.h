// Reading PE/COFF images that lie in memory: header checks, the section table, sections found by
// name, profiles, and the per-machine choice among ".dtbauto" sections.
//
// Every function takes the number of bytes that lie at the image (the firmware's ImageSize for a loaded
// image, the buffer length for the kernel bytes) and reads nothing beyond it: headers, the section
// table and every section that is handed out lie inside that many bytes.
#pragma once

#include "chid.h"
#include "efi/efi.h"

// The known section names, in the order in which they are located and measured.
enum SectionIndex : size_t {
        UNIFIED_SECTION_LINUX,
        UNIFIED_SECTION_OSREL,
        UNIFIED_SECTION_CMDLINE,
        UNIFIED_SECTION_INITRD,
        UNIFIED_SECTION_UCODE,
        UNIFIED_SECTION_SPLASH,
        UNIFIED_SECTION_DTB,
        UNIFIED_SECTION_UNAME,
        UNIFIED_SECTION_SBAT,
        UNIFIED_SECTION_PCRSIG,
        UNIFIED_SECTION_PCRPKEY,
        UNIFIED_SECTION_PROFILE,
        UNIFIED_SECTION_DTBAUTO,
        UNIFIED_SECTION_HWIDS,
        UNIFIED_SECTION_EFIFW,
        UNIFIED_SECTION_MAX,
};

// Indexed by SectionIndex, ended by a null entry.
extern const char *const unified_section_names[UNIFIED_SECTION_MAX + 1];

// Where one wanted section lies. virtual_size 0 means absent.
struct SectionSpan {
        uint64_t virtual_size;
        uint64_t virtual_address; // offset from the image base
        uint64_t raw_size;        // min(SizeOfRawData, VirtualSize)
        uint64_t raw_offset;      // offset in the file
};

// One 40-byte COFF section header. Packed: the table of a raw kernel buffer may lie at any address.
struct PeSectionHeader {
        uint8_t Name[8];
        uint32_t VirtualSize;
        uint32_t VirtualAddress;
        uint32_t SizeOfRawData;
        uint32_t PointerToRawData;
        uint32_t PointerToRelocations;
        uint32_t PointerToLinenumbers;
        uint16_t NumberOfRelocations;
        uint16_t NumberOfLinenumbers;
        uint32_t Characteristics;
} __attribute__((packed));
static_assert(sizeof(PeSectionHeader) == 40);
static_assert(offsetof(PeSectionHeader, VirtualSize) == 8);
static_assert(offsetof(PeSectionHeader, PointerToRawData) == 20);
static_assert(offsetof(PeSectionHeader, Characteristics) == 36);

constexpr uint16_t DOS_MAGIC = 0x5A4D;                // "MZ"
constexpr uint32_t DOS_HEADER_SIZE = 0x40;            // also the smallest e_lfanew
constexpr uint32_t DOS_E_LFANEW_OFFSET = 0x3C;
constexpr uint32_t PE_SIGNATURE = 0x00004550;         // "PE\0\0"
constexpr uint16_t PE_MACHINE_X64 = 0x8664;
constexpr uint16_t PE_MACHINE_UNKNOWN = 0;            // images that carry entry points in ".compat"
constexpr uint16_t PE_OPT_MAGIC_PE32 = 0x10B;
constexpr uint16_t PE_OPT_MAGIC_PE32PLUS = 0x20B;
constexpr uint32_t PE_OPTIONAL_HEADER_OFFSET = 24;    // from the signature: 4 + the 20-byte file header
constexpr uint16_t PE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
constexpr uint32_t PE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t PE_SCN_MEM_EXECUTE = 0x20000000;

// The header fields that the kernel start and the own loader need. Read by pe_read_header_fields from
// headers that verify_pe accepted (which guarantees they lie inside the buffer).
struct PeHeaderFields {
        uint32_t pe_offset; // e_lfanew
        uint16_t machine;
        uint16_t number_of_sections;
        uint16_t size_of_optional_header;
        uint16_t magic;
        uint32_t address_of_entry_point;
        uint16_t major_image_version;
        uint32_t size_of_image;
        uint16_t dll_characteristics;
};

// "MZ" and an e_lfanew of at least 0x40, inside `size` bytes.
bool verify_dos(const void *dos, uint64_t size);

// The PE headers at `pe` (which lies within the `size` bytes at `dos`) are usable: signature, machine
// x86-64 (or 0 with allow_compatibility), at least one section, a PE32 or PE32+ optional header; the
// fixed part of the optional header and the whole section table lie inside the buffer.
bool verify_pe(const void *dos, uint64_t size, const void *pe, bool allow_compatibility);

// Offset of the section table from the DOS header, for headers that verify_pe accepted.
uint64_t section_table_offset(const void *dos, const void *pe);

// Fields of headers that verify_dos and verify_pe accepted.
void pe_read_header_fields(const void *dos, PeHeaderFields *ret);

// The section table of the image at base (only Machine x86-64): EFI_SUCCESS, or EFI_LOAD_ERROR with the
// outputs untouched.
EFI_STATUS pe_section_table_from_base(
                const void *base, uint64_t size, const PeSectionHeader **ret_section_table, size_t *ret_n_section_table);

// Compares an 8-byte Name field (no NUL when 8 characters long) with a wanted name.
bool pe_section_name_equal(const void *name, const char *wanted);

// Fills sections[i] for each section_names[i] (list ended by null) found in the table; spans not found
// keep what they held. validate_base is the image's address in memory (0: not at hand, then ".dtbauto"
// and ".efifw" are never taken); image_size bounds every section handed out: a header whose section
// would end beyond it is passed over with a warning. device_table (device_table_size bytes) and device come from the
// hardware-ID match and may be null.
void pe_locate_sections_internal(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                const char *const section_names[],
                uint64_t validate_base,
                uint64_t image_size,
                const void *device_table,
                uint64_t device_table_size,
                const HwidEntry *device,
                SectionSpan *sections);

// The lookup that callers use: chooses the hardware-ID entry when ".dtbauto" is wanted.
void pe_locate_sections(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                const char *const section_names[],
                uint64_t validate_base,
                uint64_t image_size,
                SectionSpan *sections);

// All known sections of a PE image that the firmware loaded at base (size bytes): EFI_LOAD_ERROR when
// its headers are unusable.
EFI_STATUS pe_memory_locate_sections(const void *base, uint64_t size, SectionSpan *sections);

// The first header and count of the base sections (profile UINT32_MAX) or of profile N.
EFI_STATUS pe_section_table_find_profile_length(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                uint32_t profile,
                const PeSectionHeader **ret_start,
                size_t *ret_n);

// Locates the known sections of the base (UINT32_MAX) or of one profile into `sections`; EFI_NOT_FOUND
// when the profile does not exist.
EFI_STATUS pe_locate_profile_sections(
                const PeSectionHeader *section_table,
                size_t n_section_table,
                uint32_t profile,
                uint64_t validate_base,
                uint64_t image_size,
                SectionSpan *sections);

// Whether a ".dtbauto" section (dtb, dtb_size bytes) fits this machine; section_nb is the header's
// position in the table the lookup was given.
bool pe_use_this_dtb(
                const void *dtb,
                uint64_t dtb_size,
                const void *device_table,
                uint64_t device_table_size,
                const HwidEntry *device,
                size_t section_nb);

// Whether an ".efifw" section fits this machine.
bool pe_use_this_firmware(
                const void *efifw,
                uint64_t efifw_size,
                const void *device_table,
                uint64_t device_table_size,
                const HwidEntry *device,
                size_t section_nb);

// Checks of the kernel's own headers (size bytes at base) for the stub's own PE loader.
EFI_STATUS pe_kernel_check_no_relocation(const void *base, uint64_t size);
bool pe_kernel_check_nx_compat(const void *base, uint64_t size);
