// Hardware IDs: field normalisation, the CHID computation against independently derived UUIDs, the EDID
// panel identity, the SMBIOS identity cache and the ".hwids" table walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chid-machine.h"
#include "chid.h"
#include "util.h"

using namespace chid_machine;

namespace {

// Turns a pool string into a std::u16string and frees the pool copy; a null result becomes
// "(null)", so both outcomes compare with EXPECT_EQ.
std::u16string take(CHAR16 *s) {
        if (!s)
                return u"(null)";
        std::u16string r(s);
        free_pool(s);
        return r;
}

bool is_zero(const EFI_GUID &g) {
        return g == EFI_GUID{};
}

class Chid : public MachineTest {
protected:
        // chid_match over table bytes placed right before a guard page (at an odd address when asked).
        EFI_STATUS match(const std::vector<uint8_t> &table, const HwidEntry **ret, uint64_t size = UINT64_MAX,
                         bool odd = false) {
                // The extra leading byte puts the table at an odd address while its end still
                // touches the guard page.
                std::vector<uint8_t> bytes = table;
                if (odd)
                        bytes.insert(bytes.begin(), 0xEE);
                const GuardedBytes &g = keep(bytes);
                base = g.get() + (odd ? 1 : 0);
                // The size defaults to the table's own length, without the extra byte; a smaller
                // size cuts the section short.
                return chid_match(base, size == UINT64_MAX ? table.size() : size, ret);
        }
        // The index of the entry chid_match returned.
        size_t index(const HwidEntry *e) const { return ((const uint8_t *) e - base) / sizeof(HwidEntry); }

        // Start of the table last passed to match, which index() measures from.
        const uint8_t *base = nullptr;
};

// Leading spaces go, then the zeros right after them, then trailing spaces: "  0042 " becomes "42"
// and "000" becomes empty. A tab is kept, and UTF-8 input comes out as UTF-16.
TEST_F(Chid, SmbiosStringsAreTrimmed) {
        struct Case {
                const char *in;
                std::u16string want;
        };
        const Case cases[] = {
                { nullptr, u"" },
                { "", u"" },
                { "  0042 ", u"42" },
                { "000", u"" },
                { "   ", u"" },
                { "Acme 0 Co  ", u"Acme 0 Co" },
                { "0 07", u" 07" }, // only the zeros right after the leading spaces go
                { "\tTab", u"\tTab" },
                { "\xc3\x9cn\xc3\xaf \xe2\x82\xac", u"Ün\u00ef \u20ac" },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.in ? c.in : "(null)");
                EXPECT_EQ(take(smbios_field_to_chid_str(c.in)), c.want);
        }
}

// Computes each type's CHID from its field mask. Types left null in machine_chid must give an
// all-zero GUID; the panel ID sits in the last field slot.
TEST(ChidCompute, MatchesIndependentlyDerivedUuids) {
        const CHAR16 *machine[CHID_FIELD_MAX] = { u"Kelvane Labs", u"Tablets", u"KV-100", u"SKU-7", u"Kelvane Boards",
                                                  u"B-1", nullptr, nullptr, nullptr, nullptr, nullptr, u"KVL1234" };
        for (size_t type = 0; type < CHID_TYPES_MAX; type++) {
                SCOPED_TRACE(type);
                EFI_GUID got = chid_compute(chid_field_masks[type], machine);
                if (machine_chid[type])
                        EXPECT_TRUE(got == guid(machine_chid[type]));
                else
                        EXPECT_TRUE(is_zero(got)); // a BIOS or enclosure field, never gathered
        }

        // Empty fields still contribute their separators; the namespace alone opens the input.
        const CHAR16 *empty[CHID_FIELD_MAX] = { u"", u"", u"", u"", u"", u"" };
        // Masks 0x03F, 0x001 and 0x031 over the same empty fields each give a different GUID.
        EXPECT_TRUE(chid_compute(0x03F, empty) == guid("ab1d1306-cebc-58ef-984f-be1b9fb092b9"));
        EXPECT_TRUE(chid_compute(0x001, empty) == guid("aa23ef6f-4371-51e3-9144-e55d27acd927"));
        EXPECT_TRUE(chid_compute(0x031, empty) == guid("b6f35567-5fd6-5faa-8654-1cfe82c62563"));
        EXPECT_TRUE(is_zero(chid_compute(0x807, empty))); // no panel ID

        // Units beyond ASCII go in as UTF-16LE.
        const CHAR16 *wide[CHID_FIELD_MAX] = { u"Ünïcödé €", u"", u" ", u"", u"", u"" };
        EXPECT_TRUE(chid_compute(0x03F, wide) == guid("68a1b2b3-7140-5ce4-9f7a-44b454d5b685"));
        EXPECT_TRUE(chid_compute(0x035, wide) == guid("acf10dd3-25cd-5a0e-aac8-ef7178795c46"));
}

TEST(ChidTables, FixedTables) {
        // The match order puts panel types 17, 16 and 15 first; a type absent from this list is
        // never matched.
        const uint8_t priority[] = { 17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11 };
        EXPECT_EQ(memcmp(chid_match_priority, priority, sizeof(priority)), 0);
        // The eight unlisted bytes are zero-initialised, so all 16 bytes are compared.
        const uint8_t ns[16] = { 0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d };
        EXPECT_EQ(memcmp(chid_namespace, ns, 16), 0);
}

TEST_F(Chid, EdidPanelId) {
        EXPECT_EQ(take(edid_panel_id()), u"(null)"); // no protocol

        // The product code prints as four hex digits, high byte first: bytes 0x34 and 0x12 give
        // "1234".
        publish_edid(machine_edid());
        EXPECT_EQ(take(edid_panel_id()), u"KVL1234");

        struct Case {
                const char *name;
                std::vector<uint8_t> bytes;
                int64_t size;
                std::u16string want;
        };
        // Byte 7 of the 8-byte header must be 0x00, so 0xFF there makes the header invalid.
        auto bad_header = machine_edid();
        bad_header[7] = 0xFF;
        // Each letter is a 5-bit code added to 0x40, so 1 gives 'A' and 0 gives '@'. Codes 27 to
        // 31 in any place, fewer than 128 bytes, or a null pointer all give no ID.
        std::vector<Case> cases = {
                { "product bytes little-endian", edid(letters(1, 2, 3), 0x34, 0x12), -1, u"ABC1234" },
                { "lower-case digits", edid(letters(26, 26, 26), 0xef, 0xbe), -1, u"ZZZbeef" },
                { "bit 15 ignored", edid(0x8000 | letters(1, 1, 1), 0, 0), -1, u"AAA0000" },
                { "code 0 is 0x40", edid(letters(0, 1, 0), 1, 0), -1, u"@A@0001" },
                { "code 27 first", edid(letters(27, 1, 1), 0, 0), -1, u"(null)" },
                { "code 31 second", edid(letters(1, 31, 1), 0, 0), -1, u"(null)" },
                { "code 28 third", edid(letters(1, 1, 28), 0, 0), -1, u"(null)" },
                { "127 bytes", machine_edid(), 127, u"(null)" },
                { "bad header", bad_header, -1, u"(null)" },
                { "null EDID", {}, 128, u"(null)" },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // publish_edid installs the protocol once and rewrites the same interface
                // afterwards, so each case replaces the previous EDID.
                publish_edid(c.bytes, c.size);
                EXPECT_EQ(take(edid_panel_id()), c.want);
        }

        // A 128-byte EDID is read only within its bytes (it ends at a guard page).
        publish_edid(machine_edid(), 128);
        EXPECT_EQ(take(edid_panel_id()), u"KVL1234");
}

// A protocol installed with a null interface counts as no EDID.
TEST_F(Chid, EdidProtocolWithoutInterface) {
        fw.install_protocol(nullptr, EFI_EDID_DISCOVERED_PROTOCOL::guid, nullptr);
        EXPECT_EQ(take(edid_panel_id()), u"(null)");
}

// Type 1 supplies four fields and type 2 two. The cache keeps the raw strings untrimmed, as the
// SKU shows.
TEST_F(Chid, IdentityIsReadOnceFromTypes1And2) {
        publish_machine();
        smbios_identity_load();
        const SmbiosIdentityCache &c = smbios_identity_cache;
        ASSERT_TRUE(c.cached);
        EXPECT_STREQ(c.manufacturer, "Kelvane Labs");
        EXPECT_STREQ(c.product_name, "KV-100");
        EXPECT_STREQ(c.product_sku, "  00SKU-7 ");
        EXPECT_STREQ(c.family, "Tablets");
        EXPECT_STREQ(c.baseboard_manufacturer, "Kelvane Boards");
        EXPECT_STREQ(c.baseboard_product, "B-1");

        // Kept for the rest of the boot: a table that disappears later changes nothing.
        fw.install_firmware_configuration_table(SMBIOS3_TABLE_GUID, nullptr);
        smbios_identity_load();
        EXPECT_STREQ(smbios_identity_cache.manufacturer, "Kelvane Labs");
        const HwidEntry *e = nullptr;
        // Matching still uses the cached identity, so the machine's type-3 CHID is found with no
        // table present.
        EXPECT_EQ(match(hwids({ dt(machine_chid[3], "vendor,a") }), &e), EFI_SUCCESS);
}

TEST_F(Chid, IdentityWithShortOrMissingStructures) {
        // A type 1 structure shorter than 27 bytes is not used, even with a longer one after it.
        SmbiosTable t;
        t.system({ "Short", "P", "S", "F" }, 25).system({ "Long", "P", "S", "F" }).end();
        publish_smbios(t);
        smbios_identity_load();
        // cached is set even though no field was taken, so the table is not read again.
        EXPECT_TRUE(smbios_identity_cache.cached);
        EXPECT_EQ(smbios_identity_cache.manufacturer, nullptr);
        EXPECT_EQ(smbios_identity_cache.family, nullptr);
        EXPECT_EQ(smbios_identity_cache.baseboard_product, nullptr);
}

// Neither an SMBIOS table nor an EDID is published here.
TEST_F(Chid, WithoutSmbiosFieldsAreEmpty) {
        // Type 3 over five empty fields and their separators; without an EDID, an all-zero entry would
        // come first, so this table leaves it out.
        const HwidEntry *e = nullptr;
        ASSERT_EQ(match(hwids({ dt("ab1d1306-cebc-58ef-984f-be1b9fb092b9", "vendor,empty") }), &e), EFI_SUCCESS);
        EXPECT_EQ(index(e), 0u);
        // chid_match loaded the identity itself.
        EXPECT_TRUE(smbios_identity_cache.cached);
}

// Every table here starts at an odd address, so entries are read unaligned.
TEST_F(Chid, PriorityBeatsTableOrder) {
        publish_machine();
        struct Case {
                const char *name;
                std::vector<Entry> entries;
                size_t want;
        };
        // Types 13 and 14 are not in chid_match_priority, so in the last case only the type-11
        // entry can match.
        std::vector<Case> cases = {
                { "type 3 before type 11", { dt(machine_chid[11], "a"), dt(machine_chid[3], "b") }, 1 },
                { "panel type 17 first", { dt(machine_chid[3], "a"), dt(machine_chid[15], "b"), dt(machine_chid[17], "c") }, 2 },
                { "within a type, the first entry", { dt(machine_chid[9], "a"), dt(machine_chid[9], "b") }, 0 },
                { "type 4 before type 5", { dt(machine_chid[5], "a"), dt(machine_chid[4], "b") }, 1 },
                { "unmatched types skipped", { dt(machine_chid[14], "a"), dt(machine_chid[13], "b"), dt(machine_chid[11], "c") }, 2 },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                const HwidEntry *e = nullptr;
                ASSERT_EQ(match(hwids(c.entries), &e, UINT64_MAX, true), EFI_SUCCESS);
                EXPECT_EQ(index(e), c.want);
        }
}

// With no EDID, types 15 to 17 compute to all zero, which is why an all-zero CHID can fit.
TEST_F(Chid, TableWalk) {
        publish_machine(false);
        const HwidEntry sentinel{};
        Entry zero = { HWID_KIND_DEVICETREE << 28, EFI_GUID{}, "zero" };
        Entry firmware = { HWID_KIND_UEFI_FW << 28, guid(machine_chid[3]), "fw" };
        Entry kind3 = { 3u << 28, guid(machine_chid[3]), "three" };
        Entry kind0 = { 0x0FFFFFFF, guid(machine_chid[3]), "" }; // kind 0, yet not the end
        auto one = hwids({ dt(machine_chid[3], "x") });
        struct Case {
                const char *name;
                std::vector<uint8_t> table;
                uint64_t size;
                EFI_STATUS want;
                size_t want_index;
        };
        // A known entry before an unknown kind still yields EFI_UNSUPPORTED. An entry is read only
        // when at least one byte of the section follows it: 28 bytes give nothing, 29 bytes give
        // the entry, and 56 bytes leave the second of two entries unread.
        std::vector<Case> cases = {
                { "all-zero CHID fits type 17 without a panel", hwids({ dt(machine_chid[3], "a"), zero }), UINT64_MAX,
                  EFI_SUCCESS, 1 },
                { "firmware entries never match", hwids({ firmware }), UINT64_MAX, EFI_NOT_FOUND, 0 },
                { "firmware entry passed over", hwids({ firmware, dt(machine_chid[7], "b") }), UINT64_MAX, EFI_SUCCESS, 1 },
                { "unknown kind rejects the table", hwids({ dt(machine_chid[3], "a"), kind3 }), UINT64_MAX,
                  EFI_UNSUPPORTED, 0 },
                { "kind 0 with other bits set", hwids({ dt(machine_chid[3], "a"), kind0 }), UINT64_MAX, EFI_UNSUPPORTED, 0 },
                { "after the end nothing counts", [&] {
                          auto t = hwids({ dt(machine_chid[9], "a"), kind3 });
                          // Zeroing the second entry's kind word turns it into the end marker, so
                          // the unknown kind after it is never seen.
                          memset(t.data() + sizeof(HwidEntry), 0, 4);
                          return t;
                  }(), UINT64_MAX, EFI_SUCCESS, 0 },
                { "empty table", hwids({}), UINT64_MAX, EFI_NOT_FOUND, 0 },
                { "28 bytes: no readable entry", one, 28, EFI_NOT_FOUND, 0 },
                { "29 bytes: one entry", one, 29, EFI_SUCCESS, 0 },
                { "an entry that ends the section is not read", hwids({ dt(machine_chid[11], "a"), dt(machine_chid[3], "b") }),
                  56, EFI_SUCCESS, 0 },
                { "nothing", {}, 0, EFI_NOT_FOUND, 0 },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                const HwidEntry *e = &sentinel;
                uint64_t size = c.size == UINT64_MAX ? c.table.size() : c.size;
                // The copy is cut to the given size, so the guard page sits right after it and
                // match reads exactly that many bytes.
                std::vector<uint8_t> bytes(c.table.begin(), c.table.begin() + std::min<size_t>(size, c.table.size()));
                ASSERT_EQ(match(bytes, &e), c.want);
                if (c.want == EFI_SUCCESS)
                        EXPECT_EQ(index(e), c.want_index);
                else
                        EXPECT_EQ(e, &sentinel); // written only on success
        }
}

// With the machine's EDID published, types 15 to 17 come from its panel ID.
TEST_F(Chid, PanelIdDecidesTypes15To17) {
        publish_machine();
        const HwidEntry *e = nullptr;
        Entry zero = { HWID_KIND_DEVICETREE << 28, EFI_GUID{}, "zero" };
        // With a panel, types 15-17 are real CHIDs: an all-zero entry fits nothing.
        EXPECT_EQ(match(hwids({ zero }), &e), EFI_NOT_FOUND);
        EXPECT_EQ(match(hwids({ zero, dt(machine_chid[16], "p") }), &e), EFI_SUCCESS);
        EXPECT_EQ(index(e), 1u);

        // The EDID is read anew at each call.
        publish_edid(machine_edid(), 100);
        // 100 reported bytes is under 128, so there is no panel ID: the type-16 CHID no longer
        // fits, but the all-zero entry now does.
        EXPECT_EQ(match(hwids({ dt(machine_chid[16], "p") }), &e), EFI_NOT_FOUND);
        EXPECT_EQ(match(hwids({ dt(machine_chid[16], "p"), zero }), &e), EFI_SUCCESS);
        EXPECT_EQ(index(e), 1u);
}

} // namespace
