/*
 * Unit tests for the PE reader: header checks, section-name comparison, section lookup with bounds
 * checks, profile ranges, the per-machine ".dtbauto"/".efifw" choice, and the checks made on an
 * inner kernel image. Each test describes an image with PeBuilder, turns it into bytes with
 * build() (file layout) or build_loaded() (memory layout), and hands those bytes to the functions
 * under test. The fixture-based tests run against the fake firmware, so console output, text
 * attributes and configuration tables can be inspected. Loaded bundles a loaded image with its
 * section table so lookups can read section text back at base + VirtualAddress.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chid.h"
#include "devicetree.h"
#include "fakefw.h"
#include "fdt-builder.h"
#include "pe-builder.h"
#include "pe.h"

using fdt_builder::fdt_with_compatible;
using pe_builder::PeBuilder;
using pe_builder::Section;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A loaded image kept for one test, with its section table.
struct Loaded {
        // The whole image in memory layout; base() is this buffer's own host address, so spans
        // found by a lookup index straight into it.
        std::vector<uint8_t> bytes;
        // Points into `bytes` and is only valid while this object lives; stays null if the
        // constructor's table lookup fails.
        const PeSectionHeader *table = nullptr;
        size_t n = 0;

        // The table lookup is only checked with EXPECT, so a failure is reported but the test goes
        // on with a null table and n of 0.
        explicit Loaded(const PeBuilder &b) : bytes(b.build_loaded()) {
                EXPECT_EQ(pe_section_table_from_base(bytes.data(), bytes.size(), &table, &n), EFI_SUCCESS);
        }
        uint64_t base() const { return (uint64_t) (uintptr_t) bytes.data(); }
        uint64_t size() const { return bytes.size(); }
        // Reads virtual_size bytes at the span's virtual address, which is only meaningful for
        // spans found in this same image's memory layout.
        std::string text(const SectionSpan &s) const {
                return std::string((const char *) bytes.data() + s.virtual_address, s.virtual_size);
        }
};

// Each pair goes through the text overload of add_section, so every section gets the default
// placement: consecutive section-aligned addresses after the headers and no terminating NUL.
PeBuilder image_with(std::initializer_list<std::pair<std::string, std::string>> sections) {
        PeBuilder b;
        for (auto &[name, text] : sections)
                b.add_section(name, text);
        return b;
}

// Name lists given to the lookups end with nullptr; this one asks only for ".cmdline", so the span
// array passed with it has one element.
const char *const cmdline_only[] = { ".cmdline", nullptr };

// ---- headers ----

struct HeaderCase {
        // Printed through SCOPED_TRACE so a failing expectation names the case.
        const char *what;
        std::function<void(PeBuilder &)> edit;
        // When set, the case is built with build() (file layout) instead of build_loaded(), since
        // its byte edits rely on the file's size and offsets.
        std::function<void(std::vector<uint8_t> &)> edit_bytes; // applied after building
        // Expected results of verify_dos, of verify_pe with and without its compat flag, and of
        // pe_section_table_from_base.
        bool dos, pe_compat, pe_strict, from_base;
};

TEST(PeHeaders, AcceptsAndRefuses) {
        // Size arithmetic for the default image: the PE32+ optional header is 0x70 + 8 * 16 = 0xF0
        // bytes, so the table of two 40-byte headers runs from 0x80 + 24 + 0xF0 = 0x188 to 0x1D8.
        // The table cases cut the file to 0x1D7 and 0x1D8 bytes, and "optional header cut" keeps
        // only 0x40 bytes of it (0xD8 in all). With e_lfanew 0x3F the signature starts at 0x3F,
        // and the e_lfanew value written last at 0x3C puts a zero byte over its first byte, so the
        // PE checks refuse it too.
        const HeaderCase cases[] = {
                { "plain PE32+", {}, {}, true, true, true, true },
                { "PE32", [](PeBuilder &b) { b.pe32 = true; }, {}, true, true, true, true },
                { "no sections", [](PeBuilder &b) { b.number_of_sections = 0; }, {}, true, false, false, false },
                { "e_lfanew 0x40", [](PeBuilder &b) { b.e_lfanew = 0x40; }, {}, true, true, true, true },
                { "e_lfanew 0x3F", [](PeBuilder &b) { b.e_lfanew = 0x3F; }, {}, false, false, false, false },
                // The PE headers at 0x20 are whole; only e_lfanew's own minimum refuses them.
                { "e_lfanew 0x20", [](PeBuilder &b) { b.e_lfanew = 0x20; }, {}, false, true, true, false },
                { "machine 0", [](PeBuilder &b) { b.machine = 0; }, {}, true, true, false, false },
                { "machine i386", [](PeBuilder &b) { b.machine = 0x014C; }, {}, true, false, false, false },
                { "no MZ", [](PeBuilder &b) { b.dos_magic = 0x4D5A; }, {}, false, true, true, false },
                { "bad signature", [](PeBuilder &b) { b.signature = 0x00014550; }, {}, true, false, false, false },
                { "bad magic", [](PeBuilder &b) { b.magic = 0x107; }, {}, true, false, false, false },
                { "e_lfanew past the end", {},
                  [](std::vector<uint8_t> &v) {
                          // Far larger than any buffer here, so the table lookup is expected to
                          // refuse it; the test only forms the pointer v.data() + lfanew and
                          // passes it to verify_pe.
                          uint32_t far = 0xFFFFFFF0;
                          std::memcpy(v.data() + 0x3C, &far, 4);
                  },
                  true, false, false, false },
                { "section table cut by one byte", {}, [](std::vector<uint8_t> &v) { v.resize(0x80 + 24 + 0xF0 + 80 - 1); },
                  true, false, false, false },
                { "section table ends at the end", {}, [](std::vector<uint8_t> &v) { v.resize(0x80 + 24 + 0xF0 + 80); },
                  true, true, true, true },
                { "optional header cut", {}, [](std::vector<uint8_t> &v) { v.resize(0x80 + 24 + 0x40); }, true, false,
                  false, false },
                { "DOS header cut", {}, [](std::vector<uint8_t> &v) { v.resize(0x3F); }, false, false, false, false },
        };
        // Each case starts from the same two-section image, so a passing table lookup always
        // reports two sections.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                PeBuilder b = image_with({ { ".linux", "kernel" }, { ".cmdline", "x" } });
                if (c.edit)
                        c.edit(b);
                // Cases without byte edits use the memory layout, which is padded to SizeOfImage.
                auto v = c.edit_bytes ? b.build() : b.build_loaded();
                if (c.edit_bytes)
                        c.edit_bytes(v);
                // Buffers shorter than the DOS header ("DOS header cut" has 0x3F bytes) keep
                // lfanew at 0, so `pe` then points at the start of the buffer.
                uint32_t lfanew = 0;
                if (v.size() >= 0x40)
                        std::memcpy(&lfanew, v.data() + 0x3C, 4);
                const uint8_t *pe = v.data() + lfanew;

                EXPECT_EQ(verify_dos(v.data(), v.size()), c.dos);
                // verify_pe is only called when the 0x40-byte DOS header, and with it e_lfanew, is
                // present.
                if (v.size() >= 0x40) {
                        EXPECT_EQ(verify_pe(v.data(), v.size(), pe, true), c.pe_compat);
                        EXPECT_EQ(verify_pe(v.data(), v.size(), pe, false), c.pe_strict);
                }
                const PeSectionHeader *table = nullptr;
                // 99 is a marker: on failure the test expects both outputs left as they were,
                // apart from table being reset to nullptr, which it starts as anyway.
                size_t n = 99;
                EFI_STATUS err = pe_section_table_from_base(v.data(), v.size(), &table, &n);
                EXPECT_EQ(err, c.from_base ? EFI_SUCCESS : EFI_LOAD_ERROR);
                if (c.from_base) {
                        EXPECT_EQ((const uint8_t *) table, v.data() + b.section_table_offset());
                        EXPECT_EQ(n, 2u);
                        // The library's own helper has to agree with the builder's e_lfanew + 24 +
                        // SizeOfOptionalHeader.
                        EXPECT_EQ(section_table_offset(v.data(), pe), b.section_table_offset());
                } else {
                        EXPECT_EQ(table, nullptr);
                        EXPECT_EQ(n, 99u);
                }
        }
}

// Both header kinds are checked, since PE32 and PE32+ optional headers differ in size (0xE0 and
// 0xF0 with 16 directories).
TEST(PeHeaders, SectionTableFollowsSizeOfOptionalHeader) {
        for (bool pe32 : { false, true }) {
                PeBuilder b = image_with({ { ".linux", "k" } });
                b.pe32 = pe32;
                // With 0x130 in the file header the table must start at 0x80 + 24 + 0x130 = 0x1C8,
                // not right after the directories.
                b.size_of_optional_header = 0x130; // more than the header needs: the table moves on
                Loaded img(b);
                ASSERT_EQ(img.n, 1u);
                EXPECT_EQ((const uint8_t *) img.table, img.bytes.data() + 0x80 + 24 + 0x130);
                // Reading the first header's name proves the pointer hits a real section header,
                // not just the expected offset.
                EXPECT_TRUE(pe_section_name_equal(img.table->Name, ".linux"));
        }
}

// Parsed from the file layout; the expected values are the builder's settings, with SizeOfImage
// taken from image_size() so it tracks the default layout.
TEST(PeHeaders, ReadsTheFieldsTheKernelStartNeeds) {
        PeBuilder b = image_with({ { ".text", "code" } });
        b.entry_point = 0x1234;
        b.major_image_version = 3;
        // Sets bit 0x0100 in DllCharacteristics, which the last expectation masks out again.
        b.nx_compat();
        auto v = b.build();
        ASSERT_TRUE(verify_dos(v.data(), v.size()));
        PeHeaderFields f;
        pe_read_header_fields(v.data(), &f);
        EXPECT_EQ(f.pe_offset, 0x80u);
        EXPECT_EQ(f.machine, PE_MACHINE_X64);
        EXPECT_EQ(f.number_of_sections, 1);
        EXPECT_EQ(f.magic, PE_OPT_MAGIC_PE32PLUS);
        EXPECT_EQ(f.address_of_entry_point, 0x1234u);
        EXPECT_EQ(f.major_image_version, 3);
        EXPECT_EQ(f.size_of_image, b.image_size());
        EXPECT_EQ(f.dll_characteristics & PE_DLLCHARACTERISTICS_NX_COMPAT, PE_DLLCHARACTERISTICS_NX_COMPAT);
}

// ---- names and lookup ----

TEST(PeSectionNames, EightByteComparison) {
        // The field is built exactly as in a section header: the name copied into 8 zeroed bytes
        // and cut at 8, so an 8-character name leaves no NUL.
        struct {
                std::string name; // written into an 8-byte field, NUL-padded when shorter
                const char *wanted;
                // ".dtbaut" against ".dtbauto" checks that the NUL in the field's eighth byte
                // counts as a difference, and ".linux\0x" that the wanted name ends at its first
                // NUL.
                bool equal;
        } cases[] = {
                { ".dtb", ".dtb", true },
                { ".dtbauto", ".dtbauto", true }, // eight characters, no NUL in the field
                { ".dtbauto", ".dtb", false },
                { ".dtb", ".dtbauto", false },
                { ".dtbaut", ".dtbauto", false },
                { ".profile", ".profile", true },
                { ".pcrpkey", ".pcrpkey", true },
                { "/4", ".linux", false }, // a long COFF name never matches
                { ".linux", ".linux\0x", true },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.wanted);
                uint8_t field[8] = {};
                std::memcpy(field, c.name.data(), std::min<size_t>(8, c.name.size()));
                EXPECT_EQ(pe_section_name_equal(field, c.wanted), c.equal);
        }
}

// Placement here: the headers take 0x400 bytes of file, so ".linux" lies at file offset 0x400 and
// address 0x1000, and its 3000 bytes push ".cmdline" to 0x2000; the other sections follow at
// 0x1000 steps.
TEST(PeLocate, FillsTheUnifiedVector) {
        PeBuilder b;
        b.add_section(".linux", std::string(3000, 'K'));
        b.add_section(".cmdline", "quiet");
        b.add_section(".profile", "ID=a");
        b.add_section(".pcrpkey", "key");
        Loaded img(b);
        auto laid = b.laid_out();

        // Indexed by the UNIFIED_SECTION_* values in the same order as unified_section_names;
        // zero-initialised, so a span nobody wrote reads as virtual_size 0.
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        pe_locate_sections(img.table, img.n, unified_section_names, img.base(), img.size(), s);
        EXPECT_EQ(s[UNIFIED_SECTION_LINUX].virtual_size, 3000u);
        EXPECT_EQ(s[UNIFIED_SECTION_LINUX].virtual_address, laid[0].virtual_address);
        // The builder gives ".linux" 3072 (0xC00) raw bytes, 3000 rounded up to 0x200, and the
        // span is expected to keep the smaller value, 3000.
        EXPECT_EQ(s[UNIFIED_SECTION_LINUX].raw_size, 3000u); // the smaller of the aligned raw size and 3000
        EXPECT_EQ(s[UNIFIED_SECTION_LINUX].raw_offset, *laid[0].pointer_to_raw_data);
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_CMDLINE]), "quiet");
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_PROFILE]), "ID=a");
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_PCRPKEY]), "key");
        // Names that are absent from the image must leave their spans untouched, i.e. still zero.
        for (auto i : { UNIFIED_SECTION_OSREL, UNIFIED_SECTION_INITRD, UNIFIED_SECTION_DTB, UNIFIED_SECTION_DTBAUTO,
                        UNIFIED_SECTION_EFIFW })
                EXPECT_EQ(s[i].virtual_size, 0u) << unified_section_names[i];
}

TEST(PeLocate, FirstOfTwoSameNamedHeadersWins) {
        // Two headers share a name; the lookup is expected to keep the earlier one rather than
        // overwrite it with the later one.
        Loaded img(image_with({ { ".cmdline", "first" }, { ".cmdline", "second" } }));
        SectionSpan s = {};
        pe_locate_sections(img.table, img.n, cmdline_only, img.base(), img.size(), &s);
        EXPECT_EQ(img.text(s), "first");
}

TEST(PeLocate, DtbAndDtbautoStayApart) {
        // Single-name lists check that ".dtb" never matches a ".dtbauto" header and the reverse,
        // even though one name is a prefix of the other.
        const char *const dtb_only[] = { ".dtb", nullptr };
        const char *const dtbauto_only[] = { ".dtbauto", nullptr };
        Loaded only_auto(image_with({ { ".dtbauto", "A" } }));
        Loaded only_dtb(image_with({ { ".dtb", "D" } }));
        SectionSpan s = {};
        // The internal variant takes the ".hwids" table, its size and a device entry; passing
        // nullptr, 0, nullptr supplies none of them.
        pe_locate_sections_internal(only_auto.table, only_auto.n, dtb_only, only_auto.base(), only_auto.size(),
                                    nullptr, 0, nullptr, &s);
        // The same span is reused for both calls; it stays zero only if neither lookup writes it.
        EXPECT_EQ(s.virtual_size, 0u);
        pe_locate_sections_internal(only_dtb.table, only_dtb.n, dtbauto_only, only_dtb.base(), only_dtb.size(),
                                    nullptr, 0, nullptr, &s);
        EXPECT_EQ(s.virtual_size, 0u);
}

TEST(PeLocate, RawSizeIsTheSmallerOfRawAndVirtual) {
        PeBuilder b;
        // A 0x200-byte raw block with a 0x1A-byte virtual size, so the virtual size is the smaller
        // one.
        Section a{ .name = ".cmdline", .data = std::vector<uint8_t>(0x200, 'x') };
        a.virtual_size = 0x1A;
        a.size_of_raw_data = 0x200;
        // No data at all: the builder writes PointerToRawData 0, and build_loaded() copies
        // nothing, leaving the 0x30 bytes zero.
        Section z{ .name = ".osrel" };
        z.virtual_size = 0x30;
        z.size_of_raw_data = 0;
        b.add_section(a).add_section(z);
        Loaded img(b);
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        pe_locate_sections(img.table, img.n, unified_section_names, img.base(), img.size(), s);
        EXPECT_EQ(s[UNIFIED_SECTION_CMDLINE].virtual_size, 0x1Au);
        // The raw size follows the smaller virtual size, min(0x200, 0x1A) = 0x1A.
        EXPECT_EQ(s[UNIFIED_SECTION_CMDLINE].raw_size, 0x1Au);
        EXPECT_EQ(s[UNIFIED_SECTION_OSREL].virtual_size, 0x30u);
        // min(0, 0x30) = 0: a section with no file data gets a zero raw size but keeps its virtual
        // size.
        EXPECT_EQ(s[UNIFIED_SECTION_OSREL].raw_size, 0u);
}

TEST(PeLocate, WritesNothingWithoutNamesOrHeaders) {
        Loaded img(image_with({ { ".cmdline", "x" } }));
        // Recognisable non-zero values, so any write to the span shows up in the memcmp below.
        const SectionSpan before = { 1, 2, 3, 4 };
        const char *const none[] = { nullptr };

        SectionSpan s = before;
        // The three calls cover an empty name list, a zero header count and a null table; none may
        // write the span.
        pe_locate_sections(img.table, img.n, none, img.base(), img.size(), &s);
        pe_locate_sections(img.table, 0, cmdline_only, img.base(), img.size(), &s);
        pe_locate_sections(nullptr, 0, cmdline_only, img.base(), img.size(), &s);
        EXPECT_EQ(std::memcmp(&s, &before, sizeof(s)), 0);

        // A name that is not in the table leaves its span as it was.
        const char *const missing[] = { ".osrel", nullptr };
        pe_locate_sections(img.table, img.n, missing, img.base(), img.size(), &s);
        EXPECT_EQ(std::memcmp(&s, &before, sizeof(s)), 0);
}

TEST(PeLocate, WithoutBaseMachineSpecificNamesAreNeverTaken) {
        Loaded img(image_with({ { ".dtbauto", "A" }, { ".efifw", "F" }, { ".cmdline", "c" } }));
        const char *const names[] = { ".dtbauto", ".efifw", ".cmdline", nullptr };
        SectionSpan s[3] = {};
        // A base address of 0 is passed: the test expects the machine-specific ".dtbauto" and
        // ".efifw" left unset while the plain ".cmdline" is still found.
        pe_locate_sections_internal(img.table, img.n, names, 0, img.size(), nullptr, 0, nullptr, s);
        EXPECT_EQ(s[0].virtual_size, 0u);
        EXPECT_EQ(s[1].virtual_size, 0u);
        EXPECT_EQ(s[2].virtual_size, 1u);
}

// Counts every occurrence of `what`, overlapping ones included, since the search restarts one byte
// past each hit; used to check that a warning is printed exactly once.
size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
                n++;
        return n;
}

// A section reaching beyond the image is passed over with a warning that names it; the lookup
// otherwise goes on as before.
class PeBounds : public fakefw::FakeFirmwareTest {};

// The image size passed to the lookup is varied around the end of ".cmdline" to find the exact
// boundary.
TEST_F(PeBounds, SectionsOutsideTheImageArePassedOver) {
        const std::string warning = "PE section .cmdline extends beyond the end of the image, ignoring.";
        PeBuilder b;
        b.add_section(".cmdline", "inside");
        Loaded img(b);
        // Widened to 64 bits before adding, so the end of the section is computed without 32-bit
        // wrap.
        uint64_t end = img.table->VirtualAddress + (uint64_t) img.table->VirtualSize;

        SectionSpan s = {};
        // Image size equal to the section's end: ending exactly there counts as inside, and no
        // warning is printed.
        pe_locate_sections(img.table, img.n, cmdline_only, img.base(), end, &s);
        EXPECT_EQ(s.virtual_size, 6u) << "a section ending exactly at the image end is inside";
        EXPECT_EQ(fw.con_out_utf8(), "");
        s = {};
        // One byte less makes the same section reach past the image, so it is refused and warned
        // about once.
        pe_locate_sections(img.table, img.n, cmdline_only, img.base(), end - 1, &s);
        EXPECT_EQ(s.virtual_size, 0u);
        EXPECT_EQ(count(fw.con_out_utf8(), warning), 1u) << fw.con_out_utf8();
        ASSERT_FALSE(fw.attribute_calls().empty());
        // The warning is printed after a text attribute is set, and the first attribute call is
        // expected to be 0x0E.
        EXPECT_EQ(fw.attribute_calls().front().attribute, 0x0Eu); // warning level

        // A later same-named header that fits is still found.
        fw.clear_con_out();
        PeBuilder b2;
        // Ending at 0x10000 + 0xFFFFFFF0, far past the 0x20000-byte image, while the 32-bit sum
        // alone would wrap to 0xFFF0; the lookup is expected to refuse it with one warning and go
        // on to the next header.
        Section huge{ .name = ".cmdline", .data = pe_builder::bytes("big") };
        huge.virtual_size = 0xFFFFFFF0;
        huge.virtual_address = 0x10000;
        b2.add_section(huge).add_section(".cmdline", "ok");
        // Fixes SizeOfImage, so build_loaded() yields a 0x20000-byte buffer instead of one sized
        // from the huge VirtualSize.
        b2.size_of_image = 0x20000;
        auto v = b2.build_loaded();
        const PeSectionHeader *table;
        size_t n;
        ASSERT_EQ(pe_section_table_from_base(v.data(), v.size(), &table, &n), EFI_SUCCESS);
        s = {};
        // The image size given is the buffer's, 0x20000, which the huge section exceeds and the
        // second ".cmdline" fits within.
        pe_locate_sections(table, n, cmdline_only, (uintptr_t) v.data(), v.size(), &s);
        EXPECT_EQ(s.virtual_size, 2u);
        // Still one warning, because the console was cleared before this part and only the huge
        // header is refused.
        EXPECT_EQ(count(fw.con_out_utf8(), warning), 1u) << fw.con_out_utf8();

        // An address that would wrap around is passed over as well.
        s = {};
        // A base 0x10 below UINT64_MAX makes base + VirtualAddress wrap around 64 bits even though
        // the image size is the largest possible.
        pe_locate_sections(img.table, img.n, cmdline_only, UINT64_MAX - 0x10, UINT64_MAX, &s);
        EXPECT_EQ(s.virtual_size, 0u);
}

// The ".hwids" table is looked at before the ".dtbauto" choice and again with the other names: a bad
// one is reported once per lookup.
TEST_F(PeBounds, BadHardwareIdTableReportedOnce) {
        // ".hwids" claims 0x100000 bytes in an image fixed at 0x3000, so every lookup that reads
        // it must refuse it.
        PeBuilder b;
        b.add_section(".dtbauto", "A");
        Section hwids{ .name = ".hwids", .data = pe_builder::bytes("HW") };
        hwids.virtual_size = 0x100000;
        b.add_section(hwids);
        b.size_of_image = 0x3000;
        Loaded img(b);
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        // One call over all unified names: per the comment above, ".hwids" is examined twice in
        // it, yet the warning must appear once.
        pe_locate_sections(img.table, img.n, unified_section_names, img.base(), img.size(), s);
        EXPECT_EQ(s[UNIFIED_SECTION_HWIDS].virtual_size, 0u);
        EXPECT_EQ(count(fw.con_out_utf8(), "PE section .hwids extends beyond the end of the image, ignoring."), 1u)
                        << fw.con_out_utf8();
}

// ---- profiles ----

TEST(PeProfiles, RangesAndLookups) {
        // Header indices: 0 ".linux", 1 and 3 ".profile", 2 and 4 ".cmdline"; each ".profile"
        // opens a range that runs up to the next ".profile" or the table's end.
        Loaded img(image_with({ { ".linux", "K" },
                                { ".profile", "A" },
                                { ".cmdline", "a" },
                                { ".profile", "B" },
                                { ".cmdline", "b" } }));
        const PeSectionHeader *start;
        size_t n;
        // UINT32_MAX asks for the base part before the first ".profile", which here is only
        // ".linux" (start 0, length 1).
        ASSERT_EQ(pe_section_table_find_profile_length(img.table, img.n, UINT32_MAX, &start, &n), EFI_SUCCESS);
        EXPECT_EQ(start, img.table);
        EXPECT_EQ(n, 1u);
        // Profile 0 is ".profile" A and its ".cmdline" (start 1, length 2); profile 1 starts at
        // index 3.
        ASSERT_EQ(pe_section_table_find_profile_length(img.table, img.n, 0, &start, &n), EFI_SUCCESS);
        EXPECT_EQ(start, img.table + 1);
        EXPECT_EQ(n, 2u);
        ASSERT_EQ(pe_section_table_find_profile_length(img.table, img.n, 1, &start, &n), EFI_SUCCESS);
        EXPECT_EQ(start, img.table + 3);
        EXPECT_EQ(n, 2u);
        // Only two profiles exist, so index 2 is not found.
        EXPECT_EQ(pe_section_table_find_profile_length(img.table, img.n, 2, &start, &n), EFI_NOT_FOUND);

        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        EXPECT_EQ(pe_locate_profile_sections(img.table, img.n, 2, img.base(), img.size(), s), EFI_NOT_FOUND);
        // The base part holds only ".linux", so neither ".cmdline" nor ".profile" is set from it.
        ASSERT_EQ(pe_locate_profile_sections(img.table, img.n, UINT32_MAX, img.base(), img.size(), s), EFI_SUCCESS);
        EXPECT_EQ(s[UNIFIED_SECTION_CMDLINE].virtual_size, 0u);
        EXPECT_EQ(s[UNIFIED_SECTION_PROFILE].virtual_size, 0u);
        // The profile lookup fills the same array with the base part's ".linux" and profile 1's
        // own sections; "B" and "b" show that the later profile's headers were used, not the first
        // ones.
        ASSERT_EQ(pe_locate_profile_sections(img.table, img.n, 1, img.base(), img.size(), s), EFI_SUCCESS);
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_LINUX]), "K");
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_PROFILE]), "B");
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_CMDLINE]), "b");
}

// Without any ".profile" header the base part is the whole table and no numbered profile exists.
TEST(PeProfiles, ImagesWithoutProfilesOrWithoutBase) {
        Loaded plain(image_with({ { ".linux", "K" }, { ".cmdline", "c" } }));
        const PeSectionHeader *start;
        size_t n;
        ASSERT_EQ(pe_section_table_find_profile_length(plain.table, plain.n, UINT32_MAX, &start, &n), EFI_SUCCESS);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(pe_section_table_find_profile_length(plain.table, plain.n, 0, &start, &n), EFI_NOT_FOUND);

        // ".profile" comes first, so the base part is empty: the lookup succeeds but finds
        // nothing, and ".linux" after it belongs to profile 0.
        Loaded no_base(image_with({ { ".profile", "A" }, { ".linux", "K" } }));
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        EXPECT_EQ(pe_locate_profile_sections(no_base.table, no_base.n, UINT32_MAX, no_base.base(), no_base.size(), s),
                  EFI_SUCCESS);
        for (auto &span : s)
                EXPECT_EQ(span.virtual_size, 0u);

        // A null table or a zero count gives EFI_NOT_FOUND for the base part as well as for a
        // numbered profile.
        EXPECT_EQ(pe_section_table_find_profile_length(nullptr, 0, UINT32_MAX, &start, &n), EFI_NOT_FOUND);
        EXPECT_EQ(pe_section_table_find_profile_length(nullptr, 0, 0, &start, &n), EFI_NOT_FOUND);
        EXPECT_EQ(pe_section_table_find_profile_length(plain.table, 0, 0, &start, &n), EFI_NOT_FOUND);
}

// ---- the per-machine choice ----

class PeDtbauto : public fakefw::FakeFirmwareTest {
protected:
        // Keeps a firmware devicetree alive for the test.
        void firmware_dt(const std::vector<uint8_t> &blob) {
                // The fake firmware keeps only the pointer, so the copy in fw_blob has to outlive
                // every lookup in the test.
                fw_blob = blob;
                fw.install_firmware_configuration_table(EFI_DTB_TABLE_GUID, fw_blob.data());
        }

        // A ".hwids" table with one entry of `kind` naming `compat` (0 offset when compat is empty).
        static std::vector<uint8_t> hwids(uint32_t kind, const std::string &compat) {
                // Two entry-sized slots, both zeroed; the entry is written into the first and the
                // second stays zero.
                std::vector<uint8_t> t(2 * sizeof(HwidEntry), 0);
                HwidEntry e{};
                // The kind is placed in the top four bits of kind_word; the tests use 1 for a
                // devicetree entry and 2 for a firmware entry.
                e.kind_word = kind << 28;
                e.chid_guid.Data1 = 0x5eed0001; // no machine's CHID (an all-zero one would fit without an EDID)
                // The string begins right after the two slots, at offset 2 * sizeof(HwidEntry).
                e.match_offset = compat.empty() ? 0 : (uint32_t) t.size();
                std::memcpy(t.data(), &e, sizeof(e));
                t.insert(t.end(), compat.begin(), compat.end());
                // The string always ends with a NUL, even when it is empty.
                t.push_back(0);
                return t;
        }

        // Owns the firmware devicetree bytes installed by firmware_dt.
        std::vector<uint8_t> fw_blob;
};

// Single-name list for the lookups that only pick among ".dtbauto" sections.
const char *const dtbauto_only[] = { ".dtbauto", nullptr };

// The firmware devicetree's root compatible "vendor,a" must select the second ".dtbauto", whose
// blob carries the same compatible.
TEST_F(PeDtbauto, FirmwareDevicetreeChoosesByItsCompatible) {
        firmware_dt(fdt_with_compatible("vendor,a"));
        PeBuilder b;
        b.add_section(".dtbauto", fdt_with_compatible("vendor,b"));
        b.add_section(".dtbauto", fdt_with_compatible("vendor,a"));
        b.add_section(".hwids", hwids(1, "vendor,b")); // ignored while the firmware has a devicetree
        Loaded img(b);
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        pe_locate_sections(img.table, img.n, unified_section_names, img.base(), img.size(), s);
        // The second header, index 1, is the "vendor,a" blob.
        EXPECT_EQ(s[UNIFIED_SECTION_DTBAUTO].virtual_address, img.table[1].VirtualAddress);
}

// In every part the plain ".dtb" is still found, showing that only the per-machine choice is
// refused.
TEST_F(PeDtbauto, NothingIsTakenWithoutAWayToChoose) {
        PeBuilder b;
        b.add_section(".dtbauto", fdt_with_compatible("vendor,a"));
        b.add_section(".dtb", fdt_with_compatible("vendor,x"));
        Loaded img(b);

        // A firmware devicetree without a root compatible, even with a ".hwids" entry that would fit.
        firmware_dt(fdt_with_compatible(nullptr));
        // A copy of b with a ".hwids" entry added whose compatible would match the first
        // ".dtbauto".
        PeBuilder with_hwids = b;
        with_hwids.add_section(".hwids", hwids(1, "vendor,a"));
        Loaded img2(with_hwids);
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        pe_locate_sections(img2.table, img2.n, unified_section_names, img2.base(), img2.size(), s);
        EXPECT_EQ(s[UNIFIED_SECTION_DTBAUTO].virtual_size, 0u);
        EXPECT_NE(s[UNIFIED_SECTION_DTB].virtual_size, 0u);

        // No firmware devicetree and no ".hwids".
        fw.install_firmware_configuration_table(EFI_DTB_TABLE_GUID, nullptr);
        SectionSpan t[UNIFIED_SECTION_MAX] = {};
        pe_locate_sections(img.table, img.n, unified_section_names, img.base(), img.size(), t);
        EXPECT_EQ(t[UNIFIED_SECTION_DTBAUTO].virtual_size, 0u);
        EXPECT_NE(t[UNIFIED_SECTION_DTB].virtual_size, 0u);

        // No firmware devicetree, ".hwids" present but no entry fits: a debug note only, nothing printed.
        SectionSpan u[UNIFIED_SECTION_MAX] = {};
        // img2 has a ".hwids" entry naming "vendor,a", but its made-up CHID matches no machine, so
        // no entry fits.
        pe_locate_sections(img2.table, img2.n, unified_section_names, img2.base(), img2.size(), u);
        EXPECT_EQ(u[UNIFIED_SECTION_DTBAUTO].virtual_size, 0u);
        EXPECT_EQ(fw.con_out_utf8(), "");
}

TEST_F(PeDtbauto, HardwareIdEntryChoosesAndReportsBadBlobs) {
        // The device argument points at the table's first entry, handing the lookup its match
        // directly instead of computing one from the machine.
        auto table = hwids(1, "vendor,a");
        const HwidEntry *device = (const HwidEntry *) table.data();
        PeBuilder b;
        // Header 0 is too short to be a devicetree, header 1 is valid but names another machine,
        // header 2 is the match.
        b.add_section(".dtbauto", std::vector<uint8_t>(32, 0)); // shorter than any devicetree
        b.add_section(".dtbauto", fdt_with_compatible("vendor,b"));             // usable, another machine
        b.add_section(".dtbauto", fdt_with_compatible("vendor,a"));
        Loaded img(b);

        SectionSpan s = {};
        pe_locate_sections_internal(img.table, img.n, dtbauto_only, img.base(), img.size(), table.data(),
                                    table.size(), device, &s);
        EXPECT_EQ(s.virtual_address, img.table[2].VirtualAddress);
        // Only the unusable header 0 is reported; header 1 is simply not chosen.
        EXPECT_THAT(fw.con_out_utf8(), HasSubstr("Found bad DT blob in PE section 0"));
        EXPECT_THAT(fw.con_out_utf8(), Not(HasSubstr("PE section 1")));

        // With a firmware devicetree the same unusable blob is passed over silently.
        fw.clear_con_out();
        // The same image with a firmware devicetree and no ".hwids": the choice goes by the
        // firmware's compatible and prints nothing.
        firmware_dt(fdt_with_compatible("vendor,a"));
        s = {};
        pe_locate_sections_internal(img.table, img.n, dtbauto_only, img.base(), img.size(), nullptr, 0, nullptr, &s);
        EXPECT_EQ(s.virtual_address, img.table[2].VirtualAddress);
        EXPECT_EQ(fw.con_out_utf8(), "");
}

TEST_F(PeDtbauto, HardwareIdEntriesThatNameNothingUsable) {
        // A valid devicetree whose compatible matches the entries' string; each case is broken
        // only in the table or entry.
        auto blob = fdt_with_compatible("vendor,a");
        struct {
                const char *what;
                std::vector<uint8_t> table;
                std::function<void(std::vector<uint8_t> &)> edit;
        } cases[] = {
                { "firmware entry", hwids(2, "vendor,a"), {} },
                { "no string", hwids(1, ""), {} },
                { "string offset past the table", hwids(1, "vendor,a"),
                  [](std::vector<uint8_t> &t) { t[24] = 0xff; } },
                { "string without NUL in the table", hwids(1, "vendor,a"), [](std::vector<uint8_t> &t) { t.pop_back(); } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                if (c.edit)
                        c.edit(c.table);
                // The table lives in an exactly sized allocation, so a read past it is caught by ASan.
                std::unique_ptr<uint8_t[]> exact(new uint8_t[c.table.size()]);
                std::memcpy(exact.get(), c.table.data(), c.table.size());
                // The entry pointer is the start of the table, i.e. the table's first entry.
                EXPECT_FALSE(pe_use_this_dtb(blob.data(), blob.size(), exact.get(), c.table.size(),
                                             (const HwidEntry *) exact.get(), 0));
        }
        // None of these refusals may print anything.
        EXPECT_EQ(fw.con_out_utf8(), "");
}

TEST_F(PeDtbauto, EfifwIsNeverTakenByTheLookup) {
        PeBuilder b;
        // ".efifw" with a ".hwids" firmware entry present: the lookup through unified names must
        // still leave ".efifw" unset.
        b.add_section(".efifw", std::vector<uint8_t>(64, 0));
        b.add_section(".hwids", hwids(2, "fw-a"));
        Loaded img(b);
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        pe_locate_sections(img.table, img.n, unified_section_names, img.base(), img.size(), s);
        EXPECT_EQ(s[UNIFIED_SECTION_EFIFW].virtual_size, 0u);
}

// A firmware blob: header, NUL-terminated id, payload; 8-aligned as the test requires.
std::vector<uint8_t> efifw_blob(const std::string &id, uint32_t magic = 0xfeeddead, int fwid_extra = 0) {
        // Header of four 32-bit words: magic, 16, the id length and 4, the last matching the
        // 4-byte payload appended below.
        std::vector<uint8_t> v(16);
        // The id length counts the NUL; fwid_extra shifts it, so 100 points past the blob and -1
        // leaves the NUL outside the id.
        uint32_t fields[4] = { magic, 16, (uint32_t) (id.size() + 1 + fwid_extra), 4 };
        std::memcpy(v.data(), fields, 16);
        v.insert(v.end(), id.begin(), id.end());
        v.push_back(0);
        v.insert(v.end(), { 'P', 'A', 'Y', 'L' });
        return v;
}

TEST_F(PeDtbauto, FirmwareBlobChecks) {
        auto table = hwids(2, "fw-a");
        const auto *device = (const HwidEntry *) table.data();
        struct {
                const char *what;
                std::vector<uint8_t> blob;
                bool fits, bad;
        } cases[] = {
                { "matching id", efifw_blob("fw-a"), true, false },
                { "other id", efifw_blob("fw-b"), false, false },
                { "bad magic", efifw_blob("fw-a", 0x12345678), false, true },
                { "id length past the blob", efifw_blob("fw-a", 0xfeeddead, 100), false, true },
                { "id not ended by its NUL", efifw_blob("fw-a", 0xfeeddead, -1), false, true },
                { "too short", std::vector<uint8_t>(8, 0), false, true },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.clear_con_out();
                // Copied into uint64_t storage so the blob starts 8-aligned; the length passed on
                // is still the blob's own, e.g. 16 + 5 + 4 = 25 bytes for "fw-a".
                std::vector<uint64_t> aligned((c.blob.size() + 7) / 8);
                std::memcpy(aligned.data(), c.blob.data(), c.blob.size());
                // Section index 3 is passed so that the message for a bad blob can be checked to
                // name it.
                EXPECT_EQ(pe_use_this_firmware(aligned.data(), c.blob.size(), table.data(), table.size(), device, 3),
                          c.fits);
                // Only malformed blobs are reported; an id that names another machine is refused
                // without a message.
                EXPECT_EQ(fw.con_out_utf8().find("Found bad efifw blob in PE section 3") != std::string::npos, c.bad);
        }
        // A devicetree entry never selects firmware.
        auto dt_table = hwids(1, "fw-a");
        auto blob = efifw_blob("fw-a");
        std::vector<uint64_t> aligned((blob.size() + 7) / 8);
        std::memcpy(aligned.data(), blob.data(), blob.size());
        EXPECT_FALSE(pe_use_this_firmware(aligned.data(), blob.size(), dt_table.data(), dt_table.size(),
                                          (const HwidEntry *) dt_table.data(), 0));
}

// ---- memory lookup and the kernel checks ----

TEST_F(PeDtbauto, MemoryLocateSections) {
        // pe_memory_locate_sections is given only the buffer and its size and finds the headers on
        // its own.
        Loaded img(image_with({ { ".cmdline", "addon" }, { ".initrd", "cpio" } }));
        SectionSpan s[UNIFIED_SECTION_MAX] = {};
        ASSERT_EQ(pe_memory_locate_sections(img.bytes.data(), img.size(), s), EFI_SUCCESS);
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_CMDLINE]), "addon");
        EXPECT_EQ(img.text(s[UNIFIED_SECTION_INITRD]), "cpio");

        // 4096 zero bytes have no DOS magic, so the image is refused as a whole.
        std::vector<uint8_t> junk(4096, 0);
        EXPECT_EQ(pe_memory_locate_sections(junk.data(), junk.size(), s), EFI_LOAD_ERROR);
}

TEST(PeKernel, CompatLookupOnTheRawKernelBuffer) {
        // Machine 0 together with the compat flag in verify_pe below lets this x86-64-less header
        // through.
        PeBuilder b = image_with({ { ".text", std::string(100, '\x90') } });
        b.machine = 0;
        // flat_layout() makes both alignments 0x200, so ".text" sits at 0x200 in file and memory
        // and ".compat" at 0x400, and VirtualAddress can index the raw file bytes.
        b.flat_layout().compat_entry(0x1234);
        auto kernel = b.build();
        ASSERT_TRUE(verify_dos(kernel.data(), kernel.size()));
        const uint8_t *pe = kernel.data() + b.e_lfanew;
        ASSERT_TRUE(verify_pe(kernel.data(), kernel.size(), pe, true));

        const char *const compat[] = { ".compat", nullptr };
        SectionSpan s = {};
        // The table pointer comes from the library's own offset helper; the header count 2 is
        // given explicitly (".text" and ".compat").
        pe_locate_sections((const PeSectionHeader *) (kernel.data() + section_table_offset(kernel.data(), pe)), 2,
                           compat, (uintptr_t) kernel.data(), kernel.size(), &s);
        ASSERT_EQ(s.virtual_size, 8u);
        uint32_t entry;
        // The entry address is at offset 4 in the 8-byte compat entry, after the type, size and
        // two-byte machine fields.
        std::memcpy(&entry, kernel.data() + s.virtual_address + 4, 4);
        EXPECT_EQ(entry, 0x1234u);
}

TEST_F(PeDtbauto, KernelChecks) {
        for (bool pe32 : { false, true }) {
                SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
                PeBuilder b = image_with({ { ".text", "code" } });
                b.pe32 = pe32;
                // Each header kind is checked once without and once with a base-relocation
                // directory and the NX flag.
                b.machine = 0; // the compatibility machine passes these checks
                auto plain = b.build();
                EXPECT_EQ(pe_kernel_check_no_relocation(plain.data(), plain.size()), EFI_SUCCESS);
                EXPECT_FALSE(pe_kernel_check_nx_compat(plain.data(), plain.size()));

                // Directory 5, the base-relocation entry, gets a non-zero RVA and size of 12
                // bytes.
                b.base_relocations(0x3000, 12).nx_compat();
                auto relocs = b.build();
                fw.clear_con_out();
                EXPECT_EQ(pe_kernel_check_no_relocation(relocs.data(), relocs.size()), EFI_LOAD_ERROR);
                EXPECT_THAT(fw.con_out_utf8(),
                            HasSubstr("Inner kernel image contains base relocations, which we do not support."));
                EXPECT_TRUE(pe_kernel_check_nx_compat(relocs.data(), relocs.size()));
        }

        // Unusable headers: refused without a message.
        fw.clear_con_out();
        // An i386 machine is refused by both checks before any directory or flag is read, so no
        // message is printed.
        PeBuilder b = image_with({ { ".text", "code" } });
        b.machine = 0x014C;
        b.nx_compat();
        auto i386 = b.build();
        EXPECT_EQ(pe_kernel_check_no_relocation(i386.data(), i386.size()), EFI_LOAD_ERROR);
        EXPECT_FALSE(pe_kernel_check_nx_compat(i386.data(), i386.size()));
        EXPECT_EQ(fw.con_out_utf8(), "");

        // Directories beyond NumberOfRvaAndSizes are not read: a header that declares five entries has no
        // base-relocation entry, whatever bytes stand where the sixth would be.
        for (uint32_t count : { 0u, 5u }) {
                SCOPED_TRACE(count);
                PeBuilder few = image_with({ { ".text", "code" } });
                few.base_relocations(0x3000, 12);
                // With 0 or 5 declared entries write_headers writes no directory 5, and
                // SizeOfOptionalHeader keeps all 16 slots' room so only the count limits the read.
                few.number_of_rva_and_sizes = count;
                few.size_of_optional_header = 0x70 + 8 * 16;
                auto bytes = few.build();
                // Directory 5 lies at 0x80 + 24 + 0x70 + 5 * 8 = 0x130, its size field 4 bytes
                // further on.
                uint64_t slot5 = 0x80 + 24 + 0x70 + 5 * 8;
                bytes[slot5 + 4] = 0x44; // garbage where entry 5's size would be
                EXPECT_EQ(pe_kernel_check_no_relocation(bytes.data(), bytes.size()), EFI_SUCCESS);
        }

        // A declared directory table that the buffer cuts off is not read, and the refusal is reported.
        PeBuilder small = image_with({ { ".text", "code" } });
        // Only 0x70 bytes of optional header are declared while 16 directories stay declared, so
        // the section table starts at 0x108 and overlaps the directories.
        small.size_of_optional_header = 0x70;
        auto cut = small.build();
        // The buffer ends at 0x108 + 40 = 0x130, well before the declared directories would end at
        // 0x98 + 0x70 + 0x80 = 0x188.
        cut.resize(0x80 + 24 + 0x70 + 40);
        fw.clear_con_out();
        EXPECT_EQ(pe_kernel_check_no_relocation(cut.data(), cut.size()), EFI_LOAD_ERROR);
        EXPECT_THAT(fw.con_out_utf8(), HasSubstr("Bad kernel image: Load error"));
}

} // namespace
