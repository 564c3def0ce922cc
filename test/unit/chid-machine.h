// A test machine for hardware-ID matching: SMBIOS identity structures published through an SMBIOS 3
// entry point, an optional EDID, and ".hwids" tables. Expected CHIDs are written as UUID text, derived
// outside this code base (SHA-1 name-based UUIDs over the UTF-16LE fields joined by '&').
#pragma once

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chid.h"
#include "efi/edid.h"
#include "fakefw.h"
#include "smbios-builder.h"
#include "smbios.h"

namespace chid_machine {

using fakefw::GuardedBytes;
using fakefw::SmbiosTable;

// "dddd084f-8562-5c44-bf50-9a4f8ab6bc05" as an EFI_GUID: the text form of both is the same.
inline EFI_GUID guid(const char *text) {
        auto hex = [&](size_t pos, size_t digits) {
                return (uint32_t) std::stoul(std::string(text + pos, digits), nullptr, 16);
        };
        EFI_GUID g;
        g.Data1 = hex(0, 8);
        g.Data2 = (uint16_t) hex(9, 4);
        g.Data3 = (uint16_t) hex(14, 4);
        g.Data4[0] = (uint8_t) hex(19, 2);
        g.Data4[1] = (uint8_t) hex(21, 2);
        for (size_t i = 0; i < 6; i++)
                g.Data4[2 + i] = (uint8_t) hex(24 + 2 * i, 2);
        return g;
}

// The test machine: type 1 "Kelvane Labs" / "KV-100" / SKU "  00SKU-7 " (normalised to "SKU-7") /
// family "Tablets", type 2 "Kelvane Boards" / "B-1", panel "KVL1234". Its CHIDs by type (null: all zero).
inline const char *const machine_chid[CHID_TYPES_MAX] = {
        nullptr,
        nullptr,
        nullptr,
        "dddd084f-8562-5c44-bf50-9a4f8ab6bc05",
        "aee38588-429e-5819-989e-cbf415b44864",
        "90c69df5-ba4f-502e-a0ec-694f9cdbd509",
        "0c6ceaed-9e2f-59e2-be09-6b847829eda0",
        "e5781a47-8401-5468-a5be-f2d59815fc87",
        "f889c352-ddb0-502b-b4cf-041b1c634da4",
        "7bd1ffda-d5ce-5805-8332-736d13b50f15",
        "5674c044-c3f6-5d9a-b423-936e1a81f7e5",
        "5a8b0375-b9d2-5792-bbe6-523988fce7eb",
        nullptr,
        "8a825c59-0667-5355-a4dd-4c6cccdfb510",
        "14058b5f-ca28-51b5-bbb7-102f4473be03",
        "3deefee1-0657-5e8d-9e66-8ddff2f0e77f",
        "60054274-f1c9-5f08-8431-b27ad4dd362d",
        "3e94a5b1-3075-53bf-bc03-7682431fdfe2",
};

inline SmbiosTable machine_smbios() {
        SmbiosTable t;
        t.add(0, { 1, 2, 0, 0 }, { "BIOS vendor", "1.0" })
                .system({ "Kelvane Labs", "KV-100", "  00SKU-7 ", "Tablets" })
                .baseboard({ "Kelvane Boards", "B-1" })
                .end();
        return t;
}

// 128 EDID bytes with a valid header, the manufacturer word (big-endian) and the product code bytes.
inline std::vector<uint8_t> edid(uint16_t manufacturer, uint8_t product_lo, uint8_t product_hi) {
        std::vector<uint8_t> e(128, 0);
        const uint8_t header[8] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
        memcpy(e.data(), header, 8);
        e[8] = (uint8_t) (manufacturer >> 8);
        e[9] = (uint8_t) manufacturer;
        e[10] = product_lo;
        e[11] = product_hi;
        return e;
}

constexpr uint16_t letters(unsigned a, unsigned b, unsigned c) {
        return (uint16_t) (a << 10 | b << 5 | c);
}

// "KVL" 0x1234.
inline std::vector<uint8_t> machine_edid() {
        return edid(letters('K' - 0x40, 'V' - 0x40, 'L' - 0x40), 0x34, 0x12);
}

// One ".hwids" entry: kind, CHID and the string it names (empty: match_offset 0).
struct Entry {
        uint32_t kind_word;
        EFI_GUID chid;
        std::string match;
};

inline Entry dt(const char *chid_text, std::string compat) {
        return { HWID_KIND_DEVICETREE << 28, guid(chid_text), std::move(compat) };
}

// The entries back to back, a terminating zero entry, then the strings.
inline std::vector<uint8_t> hwids(const std::vector<Entry> &entries) {
        std::vector<uint8_t> t((entries.size() + 1) * sizeof(HwidEntry), 0);
        for (size_t i = 0; i < entries.size(); i++) {
                HwidEntry e{};
                e.kind_word = entries[i].kind_word;
                e.chid_guid = entries[i].chid;
                if (!entries[i].match.empty()) {
                        e.match_offset = (uint32_t) t.size();
                        t.insert(t.end(), entries[i].match.begin(), entries[i].match.end());
                        t.push_back(0);
                }
                memcpy(t.data() + i * sizeof(HwidEntry), &e, sizeof(e));
        }
        return t;
}

// Publishes SMBIOS tables and EDIDs in the fake firmware and keeps them alive; starts every test with an
// empty identity cache, since the cache would otherwise point into an earlier test's table.
class MachineTest : public fakefw::FakeFirmwareTest {
protected:
        void SetUp() override {
                smbios_identity_cache = {};
                fakefw::FakeFirmwareTest::SetUp();
        }
        void TearDown() override {
                fakefw::FakeFirmwareTest::TearDown();
                smbios_identity_cache = {};
        }

        void publish_smbios(const SmbiosTable &table) {
                const GuardedBytes &t = keep(table.bytes);
                std::vector<uint8_t> ep = fakefw::smbios3_entry_point(t.address(), (uint32_t) table.bytes.size());
                fw.install_firmware_configuration_table(SMBIOS3_TABLE_GUID, keep(ep).get());
        }

        // Installs the EDID protocol over `bytes` (kept alive), reporting `size` bytes (default: all).
        EFI_EDID_DISCOVERED_PROTOCOL &publish_edid(const std::vector<uint8_t> &bytes, int64_t size = -1) {
                edid_proto.Edid = bytes.empty() ? nullptr : keep(bytes).get();
                edid_proto.SizeOfEdid = size < 0 ? (uint32_t) bytes.size() : (uint32_t) size;
                if (!edid_handle)
                        edid_handle = fw.install_protocol(nullptr, EFI_EDID_DISCOVERED_PROTOCOL::guid, &edid_proto);
                return edid_proto;
        }

        void publish_machine(bool with_edid = true) {
                publish_smbios(machine_smbios());
                if (with_edid)
                        publish_edid(machine_edid());
        }

        const GuardedBytes &keep(const std::vector<uint8_t> &bytes) {
                kept.push_back(std::make_unique<GuardedBytes>(bytes));
                return *kept.back();
        }

        EFI_EDID_DISCOVERED_PROTOCOL edid_proto{};
        EFI_HANDLE edid_handle = nullptr;
        std::vector<std::unique_ptr<GuardedBytes>> kept;
};

} // namespace chid_machine
