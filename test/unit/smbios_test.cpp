// SMBIOS entry points, the structure walk, strings and the OEM-string lookup. Every table lies directly
// before an inaccessible page, so a read past the table's end crashes the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakefw.h"
#include "smbios-builder.h"
#include "smbios.h"

namespace {

using fakefw::GuardedBytes;
using fakefw::SmbiosTable;
using fakefw::smbios2_entry_point;
using fakefw::smbios3_entry_point;

// Prefix that the OEM-string lookup matches at the start of a string; the value handed back is the
// text after it. The trailing '=' is part of the key, so a string that has the name without the
// '=' does not match.
constexpr char KEY[] = "io.kelvane.stub.kernel-cmdline-extra=";

// A type 1 structure of `length` bytes whose manufacturer is `maker` (string 1).
std::vector<uint8_t> type1_area(size_t length) {
        // `length` counts the 4-byte structure header, so the vector holds only the formatted area
        // after it and each field index is its header-relative offset minus 4: the manufacturer at
        // offset 4 is f[0] and the product name at 5 is f[1]. Bytes left at zero mean "no string".
        std::vector<uint8_t> f(length - 4, 0);
        f[0] = 1; // manufacturer
        f[1] = 2; // product name
        // The family byte sits at offset 0x1A, which is f[22]; a 26-byte area has only 22 entries,
        // so only structures of 27 bytes or more get it.
        if (length >= 27)
                f[0x1A - 4] = 3; // family
        return f;
}

// Fixture that publishes tables through the fake firmware's configuration table. `placed` owns
// every guarded buffer until the test ends, so the addresses stored in entry points stay valid
// while the code under test reads them.
class Smbios : public fakefw::FakeFirmwareTest {
protected:
        // Publishes `table` through an SMBIOS 3 entry point; returns where the table lies.
        const GuardedBytes &publish3(const SmbiosTable &table) {
                // The entry point records the table's exact byte count, so the end the walk
                // respects is the guard page right after the last byte.
                const GuardedBytes &t = keep(table.bytes);
                install(SMBIOS3_TABLE_GUID, smbios3_entry_point(t.address(), (uint32_t) table.bytes.size()));
                return t;
        }
        // Runs `body` against a firmware of its own, for tables that differ case by case.
        template <class F>
        void on_fresh_firmware(F body) {
                // The fixture's firmware is taken down first so its installed tables are
                // invisible; `install` goes through Firmware::current(), so tables added inside
                // `body` land on `local`. `local` must be uninstalled before `fw` is reinstalled
                // so that current() points back at the fixture's firmware.
                fw.uninstall();
                {
                        fakefw::Firmware local;
                        local.install();
                        body(local);
                        local.uninstall();
                }
                fw.install();
        }
        const GuardedBytes &keep(const std::vector<uint8_t> &bytes) {
                // The table lives below 4 GiB because a 32-bit entry point can hold only a 32-bit
                // table address.
                placed.push_back(std::make_unique<GuardedBytes>(bytes, /* below_4g= */ true));
                return *placed.back();
        }
        void install(const EFI_GUID &guid, const std::vector<uint8_t> &ep) {
                // The entry point itself is also copied into guarded memory, and the configuration
                // table receives a pointer to that copy.
                fakefw::Firmware::current()->install_firmware_configuration_table(guid, keep(ep).get());
        }
        // The manufacturer string of the first type 1 structure, or "(none)".
        std::string maker() {
                // Starts non-zero so that the check below proves a failed search writes 0 to
                // `left`.
                uint64_t left = 1;
                // Asks for the first type 1 structure and requires it to be at least 27 bytes,
                // enough to reach the family field. On success `left` holds the bytes from the
                // header to the table's end, which bounds the string lookup.
                const SmbiosStructHeader *h = smbios_find_structure(1, 27, &left);
                if (!h) {
                        EXPECT_EQ(left, 0u);
                        return "(none)";
                }
                const char *s = smbios_get_string(h, reinterpret_cast<const SmbiosTableType1 *>(h)->manufacturer, left);
                return s ? s : "(null)";
        }

        std::vector<std::unique_ptr<GuardedBytes>> placed;
};

// One type 1 structure followed by the end marker; `maker` becomes string 1, which is where the
// manufacturer field points.
SmbiosTable identity(const char *maker) {
        SmbiosTable t;
        t.add(1, type1_area(27), {maker, "Product", "Family"}).end();
        return t;
}

TEST_F(Smbios, EntryPointChoice) {
        struct Case {
                const char *name;
                bool with3, with2;
                uint8_t len3, len2;
                const char *anchor3;
                std::string want;
        };
        // The cases show that the 64-bit entry point is used only with length 0x18 and the right
        // anchor, and that otherwise the 32-bit one is tried. The 32-bit one is accepted at length
        // 0x1F or 0x1E but not 0x20.
        std::vector<Case> cases = {
                {"both: the 64-bit one wins", true, true, 0x18, 0x1F, "_SM3_", "three"},
                {"64-bit entry point longer than 24", true, true, 0x19, 0x1F, "_SM3_", "two"},
                {"64-bit anchor wrong", true, true, 0x18, 0x1F, "_SM2_", "two"},
                {"32-bit only, length 0x1F", false, true, 0, 0x1F, "", "two"},
                {"32-bit only, length 0x1E", false, true, 0, 0x1E, "", "two"},
                {"32-bit only, length 0x20", false, true, 0, 0x20, "", "(none)"},
                {"nothing published", false, false, 0, 0, "", "(none)"},
        };
        // Each case copies these bytes into fresh guarded memory through `keep`, so every case has
        // its own table right before its own guard page.
        SmbiosTable three = identity("three"), two = identity("two");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A fresh firmware per case keeps the entry points of earlier cases from being
                // found.
                on_fresh_firmware([&](fakefw::Firmware &) {
                        if (c.with3)
                                install(SMBIOS3_TABLE_GUID,
                                        smbios3_entry_point(keep(three.bytes).address(), three.bytes.size(), c.len3, c.anchor3));
                        if (c.with2)
                                install(SMBIOS_TABLE_GUID, smbios2_entry_point(keep(two.bytes).address(), two.bytes.size(), c.len2));
                        EXPECT_EQ(maker(), c.want);
                });
        }
}

// An accepted 64-bit entry point with no table address ends the search; the 32-bit one is not asked.
TEST_F(Smbios, NullTableAddressFindsNothing) {
        SmbiosTable two = identity("two");
        // A valid 64-bit entry point whose table address is 0 and whose size is 100.
        install(SMBIOS3_TABLE_GUID, smbios3_entry_point(0, 100));
        install(SMBIOS_TABLE_GUID, smbios2_entry_point(keep(two.bytes).address(), two.bytes.size()));
        EXPECT_EQ(maker(), "(none)");
}

TEST_F(Smbios, WalkFindsTheFirstOfAType) {
        SmbiosTable t;
        // Type 1 is the fifth structure, so the walk has to step over a structure with no strings
        // and one whose string set starts with an empty string. In the second case a lone zero
        // byte must not be taken as the end of the set.
        t.add(0, {1, 2, 3}, {"BIOS vendor", "1.0"})
                .add(4, std::vector<uint8_t>(20, 0)) // no strings: two zero bytes
                .add(3, {1}, {"", "chassis after an empty first string"})
                .add(2, {1, 2, 0, 0}, {"Board maker", "Board"})
                .add(1, type1_area(27), {"Maker", "Product", "Family"})
                .end();
        const GuardedBytes &p = publish3(t);

        uint64_t left = 0;
        const SmbiosStructHeader *h = smbios_find_structure(1, 27, &left);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type, 1);
        // `left` is measured from the structure's header: table end minus header address.
        EXPECT_EQ(left, p.address() + t.bytes.size() - (uint64_t) (uintptr_t) h);
        const auto *sys = reinterpret_cast<const SmbiosTableType1 *>(h);
        EXPECT_STREQ(smbios_get_string(h, sys->manufacturer, left), "Maker");
        EXPECT_STREQ(smbios_get_string(h, sys->product_name, left), "Product");
        EXPECT_STREQ(smbios_get_string(h, sys->family, left), "Family");
        // Index 0 means "no string", 4 is one past the three strings, and 255 is the largest index
        // a byte can hold; all three give null.
        EXPECT_EQ(smbios_get_string(h, 0, left), nullptr);
        EXPECT_EQ(smbios_get_string(h, 4, left), nullptr);
        EXPECT_EQ(smbios_get_string(h, 255, left), nullptr);

        // A minimum of 8 is the 4-byte header plus the four formatted bytes the type 2 structure
        // was given.
        h = smbios_find_structure(2, 8, &left);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(smbios_get_string(h, 2, left), "Board");

        // With no type 5 structure the search fails and sets `left` to 0.
        EXPECT_EQ(smbios_find_structure(5, 0, &left), nullptr);
        EXPECT_EQ(left, 0u);
}

TEST_F(Smbios, ShortFirstStructureAndEndOfTable) {
        on_fresh_firmware([&](fakefw::Firmware &) {
                SmbiosTable t;
                // The first type 1 is only 26 bytes long. The search stops at the first structure
                // of the type, so the 27-byte one behind it is never reached, while asking for 26
                // succeeds.
                t.add(1, type1_area(26), {"Short"}).add(1, type1_area(27), {"Long", "P", "F"}).end();
                publish3(t);
                EXPECT_EQ(maker(), "(none)");
                uint64_t left;
                EXPECT_NE(smbios_find_structure(1, 26, &left), nullptr);
        });
        SmbiosTable t;
        // The structure `end()` adds stops the walk, so a type 1 placed after it stays hidden.
        t.add(2, {1, 0, 0, 0}, {"B"}).end().add(1, type1_area(27), {"Hidden", "P", "F"});
        publish3(t);
        EXPECT_EQ(maker(), "(none)");
}

// Damaged tables end the walk with nothing found and never read past the end the entry point gives.
TEST_F(Smbios, DamagedTablesFindNothing) {
        std::vector<std::pair<const char *, SmbiosTable>> cases;
        auto add = [&](const char *name, SmbiosTable t) { cases.push_back({name, t}); };
        {
                SmbiosTable t;
                // Three bytes: fewer than a 4-byte structure header.
                t.raw(std::string("\x02\x08\x00", 3));
                add("header cut short", t);
        }
        {
                SmbiosTable t;
                // The header declares a length of 0x40, but the table holds only these 4 bytes.
                t.raw(std::string("\x02\x40\x00\x00", 4));
                add("formatted area beyond the end", t);
        }
        {
                SmbiosTable t;
                // The string runs into the table's end with no terminating zero.
                t.raw(std::string("\x02\x04\x00\x00", 4)).raw("unterminated");
                add("string without NUL", t);
        }
        {
                SmbiosTable t;
                // The first string ends in a zero, but the second zero that closes the set would
                // lie past the table's end.
                t.raw(std::string("\x02\x04\x00\x00", 4)).raw(std::string("abc\0", 4));
                add("string set fills the table", t);
        }
        {
                SmbiosTable t;
                // The table ends right after the header, before any string set.
                t.raw(std::string("\x02\x04\x00\x00", 4));
                add("no room for the string set", t);
        }
        {
                SmbiosTable t;
                // A single zero byte follows the header: one short of an empty set's two.
                t.raw(std::string("\x02\x04\x00\x00", 4)).raw(std::string("\0", 1));
                add("one zero byte left", t);
        }
        for (const auto &[name, t] : cases) {
                SCOPED_TRACE(name);
                on_fresh_firmware([&](fakefw::Firmware &) {
                        publish3(t);
                        // Starts non-zero to prove each failure resets it to 0.
                        uint64_t left = 7;
                        EXPECT_EQ(smbios_find_structure(1, 0, &left), nullptr);
                        EXPECT_EQ(left, 0u);
                        // The OEM-string lookup walks the same table, so it must also give up
                        // without reading past the end.
                        EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
                });
        }
}

TEST_F(Smbios, StringsStopAtTheTableEnd) {
        // The wanted structure is last and its set lacks the final NUL: the strings that are whole still
        // read, the walk past them stops at the end.
        SmbiosTable t;
        // A structure with no strings gets two zero bytes; cutting them leaves the formatted area
        // last, so the raw bytes below become its string set.
        t.add(2, {1, 2, 3, 0}).bytes.resize(t.bytes.size() - 2);
        // Strings one and two are whole; the third is cut off by the table's end before its zero.
        t.raw(std::string("one\0two\0thr", 11));
        publish3(t);
        uint64_t left;
        const SmbiosStructHeader *h = smbios_find_structure(2, 8, &left);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(smbios_get_string(h, 2, left), "two");
        EXPECT_EQ(smbios_get_string(h, 3, left), nullptr);
        EXPECT_EQ(smbios_get_string(h, 4, left), nullptr);
}

TEST_F(Smbios, OemStringLookup) {
        const std::string key = KEY;
        struct Case {
                const char *name;
                std::vector<std::string> strings;
                const char *want; // null: not found
        };
        // The key must open a string: it matches only at the start and must include the '='. The
        // first string that starts with it wins, even when its value is empty.
        std::vector<Case> cases = {
                {"second string has the key", {"vendor=1", key + "quiet"}, "quiet"},
                {"the first with the key decides, even when empty", {key, key + "debug"}, ""},
                {"key without the equals sign", {key.substr(0, key.size() - 1) + " quiet"}, nullptr},
                {"key in the middle", {"x" + key + "quiet"}, nullptr},
                {"no strings", {}, nullptr},
                {"shorter than the key", {"io.kel"}, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                on_fresh_firmware([&](fakefw::Firmware &) {
                        SmbiosTable t;
                        // The type 11 formatted area holds one byte: the string count.
                        t.add(1, type1_area(27), {"M", "P", "F"}).add(11, {(uint8_t) c.strings.size()}, c.strings).end();
                        const GuardedBytes &p = publish3(t);
                        const char *v = smbios_find_oem_string(KEY);
                        if (c.want) {
                                ASSERT_NE(v, nullptr);
                                EXPECT_STREQ(v, c.want);
                                // The result points into the published table, just past the key; a
                                // pointer equal to the table's start would fail here.
                                EXPECT_GT((uintptr_t) v, p.address());
                                EXPECT_LT((uintptr_t) v, p.address() + t.bytes.size());
                        } else
                                EXPECT_EQ(v, nullptr);
                });
        }
}

// Only the first type 11 structure is searched; a short one hides the rest.
TEST_F(Smbios, OemStringOnlyInTheFirstType11) {
        SmbiosTable t;
        // The first type 11 lacks the key and the second has it. The lookup stops at the first
        // type 11, so the result is null.
        t.add(11, {1}, {"other=1"}).add(11, {1}, {std::string(KEY) + "quiet"}).end();
        publish3(t);
        EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
}

// An OEM string shorter than the key that ends the table: the comparison stays inside the string.
TEST_F(Smbios, OemKeyCompareStaysInTheTable) {
        SmbiosTable t;
        // The string is shorter than KEY, and no end marker follows the structure.
        t.add(11, {1}, {"io.kelvane"});
        // The string keeps its own zero but the set's closing zero is cut, so a comparison that
        // read the full key length would hit the guard page.
        t.bytes.pop_back(); // the set's final NUL is beyond the table's end
        publish3(t);
        EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);

        // The same string with its set complete, as a control.
        on_fresh_firmware([&](fakefw::Firmware &) {
                SmbiosTable whole;
                whole.add(11, {1}, {"io.kelvane"});
                publish3(whole);
                EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
        });
}

} // namespace
