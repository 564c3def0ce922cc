// The ".dtbauto" choice by hardware ID: an image without a firmware devicetree takes the ".dtbauto"
// section that the ".hwids" table of the same base or profile range names for this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chid-machine.h"
#include "fdt-builder.h"
#include "pe-builder.h"
#include "pe.h"

using namespace chid_machine;
using fdt_builder::fdt_with_compatible;
using pe_builder::PeBuilder;
using ::testing::HasSubstr;

namespace {

// A CHID of no type of the test machine.
constexpr const char *OTHER_MACHINE = "ab1d1306-cebc-58ef-984f-be1b9fb092b9";

// Holds a built image laid out as if loaded, with its section table found from that base; locate
// passes the bytes' own address as the image base.
struct Image {
        std::vector<uint8_t> bytes;
        const PeSectionHeader *table = nullptr;
        size_t n = 0;

        explicit Image(const PeBuilder &b) : bytes(b.build_loaded()) {
                EXPECT_EQ(pe_section_table_from_base(bytes.data(), bytes.size(), &table, &n), EFI_SUCCESS);
        }
        EFI_STATUS locate(uint32_t profile, SectionSpan *spans) const {
                return pe_locate_profile_sections(table, n, profile, (uint64_t) (uintptr_t) bytes.data(), bytes.size(),
                                                  spans);
        }
};

// MachineTest supplies the fake firmware that publish_machine fills, and a fresh identity cache
// for each test.
class ChidDtbauto : public MachineTest {};

// Section indexes follow the order of adding: the trailing numbers mark the ".dtbauto" sections at
// 1, 2, 5, 6 and 9, and the ".hwids" tables sit at 3 and 7.
TEST_F(ChidDtbauto, EachRangeChoosesThroughItsOwnTable) {
        publish_machine();
        PeBuilder b;
        b.add_section(".linux", "kernel");
        b.add_section(".dtbauto", fdt_with_compatible("vendor,a")); // 1
        b.add_section(".dtbauto", fdt_with_compatible("vendor,b")); // 2
        // Of the two CHIDs, only machine_chid[5] belongs to the test machine, so the base picks
        // "vendor,b" at index 2.
        b.add_section(".hwids", hwids({ dt(OTHER_MACHINE, "vendor,a"), dt(machine_chid[5], "vendor,b") }));
        b.add_section(".profile", "ID=one");
        b.add_section(".dtbauto", fdt_with_compatible("vendor,c")); // 5
        b.add_section(".dtbauto", fdt_with_compatible("vendor,d")); // 6
        // The machine's type-9 CHID names "vendor,d", the range's second ".dtbauto", at index 6.
        b.add_section(".hwids", hwids({ dt(machine_chid[9], "vendor,d") }));
        b.add_section(".profile", "ID=two");
        b.add_section(".dtbauto", fdt_with_compatible("vendor,b")); // 9: its range has no ".hwids"
        Image img(b);

        SectionSpan spans[UNIFIED_SECTION_MAX] = {};
        // UINT32_MAX asks for the base range with no profile.
        ASSERT_EQ(img.locate(UINT32_MAX, spans), EFI_SUCCESS);
        EXPECT_EQ(spans[UNIFIED_SECTION_DTBAUTO].virtual_address, img.table[2].VirtualAddress);
        EXPECT_EQ(spans[UNIFIED_SECTION_HWIDS].virtual_address, img.table[3].VirtualAddress);

        ASSERT_EQ(img.locate(0, spans), EFI_SUCCESS);
        EXPECT_EQ(spans[UNIFIED_SECTION_DTBAUTO].virtual_address, img.table[6].VirtualAddress);
        // Profile 0 has no ".linux" of its own, so the base's section stays.
        EXPECT_EQ(spans[UNIFIED_SECTION_LINUX].virtual_address, img.table[0].VirtualAddress);

        // Profile 1 has no table of its own, so none of its ".dtbauto" sections is taken and the base's
        // choice stays; the base's table is not asked for it.
        SectionSpan other[UNIFIED_SECTION_MAX] = {};
        ASSERT_EQ(img.locate(UINT32_MAX, other), EFI_SUCCESS);
        ASSERT_EQ(img.locate(1, other), EFI_SUCCESS);
        EXPECT_EQ(other[UNIFIED_SECTION_DTBAUTO].virtual_address, img.table[2].VirtualAddress);
        // A choice made by matching prints nothing to the console.
        EXPECT_EQ(fw.con_out_utf8(), "");
}

// In each case the ".dtb" at index 2 is still found, while the ".dtbauto" span stays empty with
// size 0.
TEST_F(ChidDtbauto, FailedMatchesTakeNoDtbauto) {
        publish_machine();
        struct Case {
                const char *name;
                std::vector<uint8_t> table;
                std::string message; // empty: nothing printed
        };
        // Kind 7 in the top four bits is no known kind, so the whole table is rejected even though
        // the entry before it fits; only this case prints.
        Entry unknown = { 7u << 28, guid(machine_chid[5]), "vendor,b" };
        std::vector<Case> cases = {
                { "no entry fits", hwids({ dt(OTHER_MACHINE, "vendor,b") }), "" },
                { "unknown kind", hwids({ dt(machine_chid[5], "vendor,b"), unknown }),
                  "HWID matching failed, no DT blob will be selected: Unsupported" },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Clears console output so that each case checks only what it printed.
                fw.clear_con_out();
                PeBuilder b;
                b.add_section(".dtbauto", fdt_with_compatible("vendor,b"));
                b.add_section(".hwids", c.table);
                b.add_section(".dtb", fdt_with_compatible("vendor,x"));
                Image img(b);
                SectionSpan spans[UNIFIED_SECTION_MAX] = {};
                ASSERT_EQ(img.locate(UINT32_MAX, spans), EFI_SUCCESS);
                EXPECT_EQ(spans[UNIFIED_SECTION_DTBAUTO].virtual_size, 0u);
                EXPECT_EQ(spans[UNIFIED_SECTION_DTB].virtual_address, img.table[2].VirtualAddress);
                if (c.message.empty())
                        EXPECT_EQ(fw.con_out_utf8(), "");
                else
                        EXPECT_THAT(fw.con_out_utf8(), HasSubstr(c.message));
        }
}

} // namespace
