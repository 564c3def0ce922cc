// TPM and confidential-computing measurements: event records byte for byte, the PCRs they produce,
// the capability rules, failures, the section measurement and the active PCR banks.
#include <cstring>
#include <string>
#include <vector>

#include "efi-log.h"
#include "fake-tpm.h"
#include "fakefw.h"
#include "measure.h"
#include "sha256.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fakefw::Digest;
using fakefw::TpmEvent;

// Section names are measured with their NUL, so callers ask for it with nul; plain contents are
// measured without one.
Bytes str_bytes(const std::string &s, bool nul = false) {
        Bytes b(s.begin(), s.end());
        if (nul)
                b.push_back(0);
        return b;
}

// Record fields are little-endian, unlike the big-endian devicetree builder.
void put32(Bytes &b, uint32_t v) {
        for (int i = 0; i < 4; i++)
                b.push_back((v >> (8 * i)) & 0xff);
}

// The records as the event log format lays them out, written out field by field.
Bytes ipl_record(uint32_t index, const std::u16string &description) {
        // The record holds a 4-byte total size, a 14-byte header (header size 14, a 16-bit version
        // 1, the PCR index, event type 13), then the UTF-16 description with its NUL, so Size is
        // 18 plus the description bytes.
        Bytes d = fakefw::utf16le_bytes(description), r;
        put32(r, 18 + d.size());
        put32(r, 14);
        r.push_back(1);
        r.push_back(0);
        put32(r, index);
        put32(r, 13);
        r.insert(r.end(), d.begin(), d.end());
        return r;
}

// This layout is fixed to PCR 12 and event type 6, followed by the tag id, the description size
// and the description, so Size is 26 plus its bytes. An empty description gives 2 bytes, which
// makes 28.
Bytes tagged_record(uint32_t id, const std::u16string &description) {
        Bytes d = fakefw::utf16le_bytes(description), r;
        put32(r, 26 + d.size());
        put32(r, 14);
        r.push_back(1);
        r.push_back(0);
        put32(r, 12);
        put32(r, 6);
        put32(r, id);
        put32(r, d.size());
        r.insert(r.end(), d.begin(), d.end());
        return r;
}

Digest sha256(const Bytes &b) {
        Sha256Context ctx;
        sha256_init(&ctx);
        sha256_absorb(b.data(), b.size(), &ctx);
        Digest d;
        sha256_finalize(&ctx, d.data());
        return d;
}

// The SHA-256 register value after extending each of `measured` in turn, from zeros.
Digest predict(const std::vector<Bytes> &measured) {
        // Each step computes reg = SHA-256(reg || SHA-256(m)), starting from 32 zero bytes. The
        // PCRs compared against it must therefore start from zeros and see only these extends.
        Digest reg{};
        for (auto &m : measured) {
                Digest h = sha256(m);
                Bytes both(reg.begin(), reg.end());
                both.insert(both.end(), h.begin(), h.end());
                reg = sha256(both);
        }
        return reg;
}

class Measure : public fakefw::FakeFirmwareTest {
protected:
        // The fake TPM is registered with the fixture's firmware, and install_tcg2 and install_cc
        // decide which protocols the code under test finds.
        fakefw::FakeTpm tpm{ fw };
};

// ---- event records ----

TEST_F(Measure, IplEventRecordAndPcr) {
        tpm.install_tcg2();
        // An empty description still carries its NUL: 2 bytes, record Size 20.
        for (const std::u16string desc : { u"System extension initrd", u"" }) {
                SCOPED_TRACE(fakefw::u16_to_utf8(desc));
                // Only the recorded log is cleared, not the PCR, so the second pass extends PCR 13
                // again; that is why the prediction lists the data twice.
                tpm.events.clear();
                Bytes data = str_bytes("archive bytes");
                bool measured = false;
                EXPECT_EQ(tpm_log_ipl_event(13, data.data(), data.size(), desc.c_str(), &measured), EFI_SUCCESS);
                EXPECT_TRUE(measured);
                ASSERT_EQ(tpm.events.size(), 1u);
                const TpmEvent &e = tpm.events[0];
                EXPECT_EQ(e.source, TpmEvent::TCG2);
                EXPECT_EQ(e.flags, 0u);
                EXPECT_EQ(e.record, ipl_record(13, desc));
                EXPECT_EQ(e.data, data);
                // The event points at the caller's buffer, so the bytes are hashed where they lie.
                EXPECT_EQ(e.data_address, (uint64_t) (uintptr_t) data.data());
        }
        EXPECT_EQ(tpm.events[0].record.size(), 20u);
        EXPECT_EQ(tpm.pcr(13), predict({ str_bytes("archive bytes"), str_bytes("archive bytes") }));
}

TEST_F(Measure, LoadOptionsMeasureTheTextWithItsNul) {
        tpm.install_tcg2();
        bool measured = false;
        EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm.events.size(), 1u);
        // Five code units and the NUL: 12 bytes hashed, and the same 12 bytes as event data.
        EXPECT_EQ(tpm.events[0].data, fakefw::utf16le_bytes(u"quiet"));
        EXPECT_EQ(tpm.events[0].data.size(), 12u);
        EXPECT_EQ(tpm.events[0].record, ipl_record(12, u"quiet"));
        EXPECT_EQ(tpm.pcr(12), predict({ fakefw::utf16le_bytes(u"quiet") }));
        EXPECT_EQ(fw.con_out_text(), u"");
}

TEST_F(Measure, TaggedEventRecordAndPcr) {
        tpm.install_tcg2();
        for (const std::u16string desc : { u"\\loader\\addons\\dt.addon.efi", u"" }) {
                SCOPED_TRACE(fakefw::u16_to_utf8(desc));
                tpm.events.clear();
                Bytes data = str_bytes("devicetree");
                bool measured = false;
                EXPECT_EQ(tpm_log_tagged_event(data.data(), data.size(), EVENT_TAG_DEVICETREE_ADDON, desc.c_str(),
                                               &measured),
                          EFI_SUCCESS);
                EXPECT_TRUE(measured);
                ASSERT_EQ(tpm.events.size(), 1u);
                EXPECT_EQ(tpm.events[0].flags, 0u);
                EXPECT_EQ(tpm.events[0].record, tagged_record(0x6c46f751, desc));
                EXPECT_EQ(tpm.events[0].data, data);
        }
        EXPECT_EQ(tpm.events[0].record.size(), 28u);
        // Both passes extend PCR 12, because the tagged layout does not take an index.
        EXPECT_EQ(tpm.pcr(12), predict({ str_bytes("devicetree"), str_bytes("devicetree") }));
}

// tagged_record writes the id as a literal, so these constants must keep exactly these values for
// the record comparisons above to hold.
TEST_F(Measure, EventTagIds) {
        EXPECT_EQ(EVENT_TAG_PROFILE, 0x13aed6dbu);
        EXPECT_EQ(EVENT_TAG_DEVICETREE_ADDON, 0x6c46f751u);
        EXPECT_EQ(EVENT_TAG_UCODE_ADDON, 0xdac08e1au);
        EXPECT_EQ(EVENT_TAG_INITRD_ADDON, 0x49dffe0fu);
}

// ---- which protocols measure ----

TEST_F(Measure, WithoutAnyProtocolNothingIsMeasured) {
        Bytes data = str_bytes("x");
        // measured is preset to true so the test can show it is written false rather than left
        // alone.
        bool measured = true;
        EXPECT_EQ(tpm_log_ipl_event(12, data.data(), data.size(), u"d", &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        measured = true;
        EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        measured = true;
        EXPECT_EQ(tpm_log_tagged_event(data.data(), data.size(), EVENT_TAG_PROFILE, u"1", &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        // A return of 0 means no banks, which is distinct from the 0xffffffff given for old
        // protocol versions below.
        EXPECT_EQ(tpm_get_active_pcr_banks(), 0u);
        EXPECT_EQ(fw.con_out_text(), u"");

        // Nothing is remembered between calls: a protocol that appears later is used.
        tpm.install_tcg2();
        EXPECT_EQ(tpm_log_ipl_event(12, data.data(), data.size(), u"d", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
}

TEST_F(Measure, ConfidentialVmWithTpmMeasuresIplEventsTwiceCcFirst) {
        tpm.install_tcg2();
        tpm.install_cc();
        Bytes data = str_bytes("cred archive");
        bool measured = false;
        EXPECT_EQ(tpm_log_ipl_event(12, data.data(), data.size(), u"Credentials initrd", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm.events.size(), 2u);
        EXPECT_EQ(tpm.events[0].source, TpmEvent::CC);
        EXPECT_EQ(tpm.events[1].source, TpmEvent::TCG2);
        // The same layout, with the register the firmware maps PCR 12 to in place of the PCR.
        uint32_t mr;
        // map_pcr is called statically, so the test derives the register the same way the fake
        // does instead of hardcoding a number.
        ASSERT_TRUE(fakefw::FakeTpm::map_pcr(12, &mr));
        EXPECT_EQ(tpm.events[0].record, ipl_record(mr, u"Credentials initrd"));
        EXPECT_EQ(tpm.events[1].record, ipl_record(12, u"Credentials initrd"));
        EXPECT_EQ(tpm.events[0].data, data);
        // Each register received one extend of the same data, so both match a one-step prediction.
        EXPECT_EQ(tpm.mr(mr), predict({ data }));
        EXPECT_EQ(tpm.pcr(12), predict({ data }));

        // Tagged events go to the TPM alone.
        tpm.events.clear();
        measured = false;
        EXPECT_EQ(tpm_log_tagged_event(data.data(), data.size(), EVENT_TAG_INITRD_ADDON, u"a.addon.efi", &measured),
                  EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm.events.size(), 1u);
        EXPECT_EQ(tpm.events[0].source, TpmEvent::TCG2);
}

TEST_F(Measure, ConfidentialVmWithoutTpm) {
        tpm.install_cc();
        Bytes data = str_bytes("x");
        bool measured = false;
        EXPECT_EQ(tpm_log_load_options(u"console=ttyS0", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm.events.size(), 1u);
        EXPECT_EQ(tpm.events[0].source, TpmEvent::CC);
        EXPECT_EQ(tpm.events[0].data, fakefw::utf16le_bytes(u"console=ttyS0"));

        measured = true;
        EXPECT_EQ(tpm_log_tagged_event(data.data(), data.size(), EVENT_TAG_UCODE_ADDON, u"u.addon.efi", &measured),
                  EFI_SUCCESS);
        // Without the TPM protocol a tagged event is not measured at all, because the CC protocol
        // is never used for tags.
        EXPECT_FALSE(measured);
        EXPECT_EQ(tpm.events.size(), 1u);
        EXPECT_EQ(tpm_get_active_pcr_banks(), 0u);
}

TEST_F(Measure, UnusableCcProtocolIsPassedOver) {
        // A CC protocol counts only if its capability query succeeds and reports the TCG 2 log
        // format. Otherwise the code falls back to TCG2 alone, and map_pcr_calls staying 0 shows
        // the CC path was never entered.
        struct Case {
                const char *name;
                EFI_STATUS capability_error;
                uint32_t event_logs;
        } cases[] = {
                { "capability fails", EFI_DEVICE_ERROR, EFI_CC_EVENT_LOG_FORMAT_TCG_2 },
                { "no TCG 2 log format", EFI_SUCCESS, 0x1 },
        };
        tpm.install_tcg2();
        tpm.install_cc();
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                tpm.events.clear();
                tpm.cc_capability_error = c.capability_error;
                tpm.cc_supported_event_logs = c.event_logs;
                bool measured = false;
                EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
                EXPECT_TRUE(measured);
                ASSERT_EQ(tpm.events.size(), 1u);
                EXPECT_EQ(tpm.events[0].source, TpmEvent::TCG2);
                EXPECT_EQ(tpm.map_pcr_calls, 0u);
        }
}

TEST_F(Measure, TpmCapabilityRules) {
        // A reply counts only if its size reaches the present flag and that flag is set: 17 bytes
        // is enough, 16 or 0 is not, and a failing query also rules the TPM out.
        struct Case {
                const char *name;
                EFI_STATUS error;
                uint8_t size;
                bool present;
                bool usable;
        } cases[] = {
                { "full reply", EFI_SUCCESS, 36, true, true },
                { "reply just reaching the present flag", EFI_SUCCESS, 17, true, true },
                { "reply short of the present flag", EFI_SUCCESS, 16, true, false },
                { "reply of size 0", EFI_SUCCESS, 0, true, false },
                { "no TPM present", EFI_SUCCESS, 36, false, false },
                { "capability fails", EFI_DEVICE_ERROR, 36, true, false },
        };
        tpm.install_tcg2();
        tpm.protocol_version = { 1, 1 };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                tpm.tcg2_capability_error = c.error;
                tpm.tcg2_capability_size = c.size;
                tpm.tpm_present = c.present;
                // The version starts at 9.9 so that a usable check can be seen overwriting it with
                // the protocol's 1.1.
                EFI_TCG2_VERSION version = { 9, 9 };
                EFI_TCG2_PROTOCOL *p = tcg2_interface_check(&version);
                EXPECT_EQ(p, c.usable ? tpm.tcg2() : nullptr);
                if (c.usable) {
                        EXPECT_TRUE(version.Major == 1 && version.Minor == 1);
                }

                // An unusable TPM measures nothing and is not an error.
                tpm.events.clear();
                // measured is preset to the opposite of the expected result, so the call must
                // actually write it.
                bool measured = !c.usable;
                EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
                EXPECT_EQ(measured, c.usable);
                EXPECT_EQ(tpm.events.size(), c.usable ? 1u : 0u);
        }
}

// ---- failures ----

TEST_F(Measure, FailedExtendsReportAnErrorAndLeaveMeasuredAlone) {
        struct Case {
                // tcg2_calls counts TPM events. A CC failure returns before the TPM is tried, and
                // a failed map_pcr is reported as EFI_NOT_FOUND rather than the mapping's own
                // status.
                const char *name;
                bool cc;
                EFI_STATUS map_error, cc_error, tcg2_error;
                EFI_STATUS expected;
                size_t tcg2_calls;
        } cases[] = {
                { "CC register not mapped", true, EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_FOUND, 0 },
                { "CC extend fails", true, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, 0 },
                { "TPM extend fails after CC", true, EFI_SUCCESS, EFI_SUCCESS, EFI_VOLUME_FULL, EFI_VOLUME_FULL, 1 },
                { "TPM extend fails", false, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1 },
        };
        tpm.install_tcg2();
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Each case gets its own CC protocol on top of the shared TCG2 one. It is removed
                // again at the end of the case, so the next case starts with only TCG2.
                fakefw::FakeTpm local(fw);
                if (c.cc)
                        local.install_cc();
                tpm.events.clear();
                local.map_pcr_error = c.map_error;
                local.cc_extend_error = c.cc_error;
                tpm.tcg2_extend_error = c.tcg2_error;

                Bytes data = str_bytes("x");
                // A sentinel: the caller's preset must survive an error.
                bool measured = true;
                EXPECT_EQ(tpm_log_ipl_event(12, data.data(), data.size(), u"d", &measured), c.expected);
                EXPECT_TRUE(measured);
                EXPECT_EQ(tpm.events.size(), c.tcg2_calls);
                if (c.cc)
                        fw.uninstall_protocol(fw.handles_with(EFI_CC_MEASUREMENT_PROTOCOL::guid).at(0),
                                              EFI_CC_MEASUREMENT_PROTOCOL::guid);
        }

        // Tagged events also pass the extend error back and keep measured unchanged, but they
        // print nothing, unlike load options.
        tpm.tcg2_extend_error = EFI_DEVICE_ERROR;
        Bytes data = str_bytes("x");
        bool measured = true;
        EXPECT_EQ(tpm_log_tagged_event(data.data(), data.size(), EVENT_TAG_PROFILE, u"1", &measured), EFI_DEVICE_ERROR);
        EXPECT_TRUE(measured);
        EXPECT_EQ(fw.con_out_text(), u"");
}

TEST_F(Measure, LoadOptionsLogTheirFailure) {
        tpm.install_tcg2();
        tpm.tcg2_extend_error = EFI_DEVICE_ERROR;
        bool measured = false;
        EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_DEVICE_ERROR);
        EXPECT_FALSE(measured);
        // Load options are the only path shown that reports its failure on the console, naming PCR
        // 12 and the status text.
        EXPECT_NE(fw.con_out_utf8().find(
                          "Unable to add load options (i.e. kernel command) line measurement to PCR 12: Device error"),
                  std::string::npos)
                << fw.con_out_utf8();
}

TEST_F(Measure, NoPcrMeasuresNothing) {
        tpm.install_tcg2();
        tpm.install_cc();
        Bytes data = str_bytes("x");
        bool measured = true;
        // A PCR of UINT32_MAX means "measure nothing". Both a null description and a null measured
        // pointer are then accepted, and the call still returns success.
        EXPECT_EQ(tpm_log_ipl_event(UINT32_MAX, data.data(), data.size(), nullptr, &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        EXPECT_EQ(tpm_log_ipl_event(UINT32_MAX, data.data(), data.size(), u"d", nullptr), EFI_SUCCESS);
        EXPECT_TRUE(tpm.events.empty());
}

TEST_F(Measure, MissingDescriptionHalts) {
        Bytes data = str_bytes("x");
        bool measured;
        // A description is required for any real PCR; the halt text is the condition that failed.
        expect_halt([&] { tpm_log_ipl_event(11, data.data(), data.size(), nullptr, &measured); },
                    "description || pcrindex == UINT32_MAX");
        expect_halt([&] { tpm_log_tagged_event(data.data(), data.size(), EVENT_TAG_PROFILE, nullptr, &measured); },
                    "description");
}

// ---- measured flags ----

TEST_F(Measure, CombineMeasuredFlag) {
        struct Case {
                int before;
                bool measured;
                int after;
        } cases[] = {
                { -1, false, 0 }, { -1, true, 1 }, { 0, true, 0 }, { 0, false, 0 }, { 1, true, 1 }, { 1, false, 0 },
        };
        for (auto &c : cases) {
                int flag = c.before;
                combine_measured_flag(&flag, c.measured);
                EXPECT_EQ(flag, c.after) << c.before << " + " << c.measured;
        }
}

// ---- sections ----

class MeasureSections : public Measure {
protected:
        // Places each section's bytes in one buffer that stands for the loaded image.
        void add(SectionIndex i, const Bytes &contents) {
                // Sections are placed one after another, each starting on a 4 KiB boundary, after
                // the first 0x1000 bytes that stand for the headers. Virtual sizes and raw sizes
                // are equal, so no padding is measured.
                SectionSpan &s = sections[i];
                s.virtual_address = image.size();
                s.virtual_size = contents.size();
                s.raw_size = contents.size();
                image.insert(image.end(), contents.begin(), contents.end());
                image.resize((image.size() + 0xfff) & ~size_t(0xfff));
        }
        void run_measure() {
                // ImageBase is taken when the measurement runs, so every add must come before
                // run_measure.
                li.ImageBase = image.data();
                li.ImageSize = image.size();
                measure_sections(&li, sections, &flag);
        }

        Bytes image = Bytes(0x1000, 0); // headers
        SectionSpan sections[UNIFIED_SECTION_MAX] = {};
        EFI_LOADED_IMAGE_PROTOCOL li = {};
        int flag = MEASURED_UNSET;
};

TEST_F(MeasureSections, NameThenContentsPerSectionInTableOrder) {
        tpm.install_tcg2();
        // Added out of table order: the measurement follows the table, not the layout.
        add(UNIFIED_SECTION_OSREL, str_bytes("ID=kelvane\n"));
        add(UNIFIED_SECTION_LINUX, Bytes(5000, 0xcc));
        run_measure();
        EXPECT_EQ(flag, 1);

        ASSERT_EQ(tpm.events.size(), 4u);
        std::vector<Bytes> expected_data = { str_bytes(".linux", true), Bytes(5000, 0xcc), str_bytes(".osrel", true),
                                             str_bytes("ID=kelvane\n") };
        std::u16string names[] = { u".linux", u".linux", u".osrel", u".osrel" };
        for (size_t i = 0; i < 4; i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(tpm.events[i].data, expected_data[i]);
                EXPECT_EQ(tpm.events[i].record, ipl_record(11, names[i]));
                EXPECT_EQ(tpm.events[i].record.size(), 32u);
        }
        EXPECT_EQ(tpm.events[0].data.size(), 7u);
        // The contents are read where the image lies in memory.
        EXPECT_EQ(tpm.events[1].data_address, (uint64_t) (uintptr_t) (image.data() + sections[0].virtual_address));
        EXPECT_EQ(tpm.pcr(11), predict(expected_data));
}

TEST_F(MeasureSections, EverySectionButPcrsig) {
        tpm.install_tcg2();
        // Every section gets contents, including the signature section, so the expected list can
        // show that only that section is skipped.
        for (size_t i = 0; i < UNIFIED_SECTION_MAX; i++)
                add((SectionIndex) i, str_bytes(std::string("contents of ") + unified_section_names[i]));
        run_measure();
        EXPECT_EQ(flag, 1);

        std::vector<Bytes> expected;
        for (size_t i = 0; i < UNIFIED_SECTION_MAX; i++) {
                if (i == UNIFIED_SECTION_PCRSIG)
                        continue;
                expected.push_back(str_bytes(unified_section_names[i], true));
                expected.push_back(str_bytes(std::string("contents of ") + unified_section_names[i]));
        }
        ASSERT_EQ(tpm.events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++)
                EXPECT_EQ(tpm.events[i].data, expected[i]) << i;
        // So the signature's contents cannot change PCR 11.
        EXPECT_EQ(tpm.pcr(11), predict(expected));
}

TEST_F(MeasureSections, Flag) {
        // No section present: nothing measured, the flag stays unset.
        tpm.install_tcg2();
        run_measure();
        // The flag stays unset when no section is present, so it does not claim that a measurement
        // happened.
        EXPECT_EQ(flag, MEASURED_UNSET);
        EXPECT_TRUE(tpm.events.empty());

        // One failing extend among four turns the flag false; the others are still made.
        add(UNIFIED_SECTION_LINUX, Bytes(10, 1));
        add(UNIFIED_SECTION_SBAT, str_bytes("sbat,1\n"));
        tpm.tcg2_extend_error = EFI_DEVICE_ERROR;
        // Two sections make four extends; the second fails, the other three still land, and the
        // flag ends false with no console output.
        tpm.tcg2_extend_fail_nth = 2;
        run_measure();
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(tpm.extended(TpmEvent::TCG2).size(), 3u);
        EXPECT_EQ(fw.con_out_text(), u"");
}

TEST_F(MeasureSections, WithoutProtocolsTheFlagEndsFalse) {
        add(UNIFIED_SECTION_LINUX, Bytes(10, 1));
        // A preset of true turns false, because each section combines a not-measured result into
        // the flag.
        flag = 1;
        run_measure();
        EXPECT_EQ(flag, 0);
}

TEST_F(MeasureSections, ConfidentialVmMeasuresEachPartTwice) {
        tpm.install_cc();
        tpm.install_tcg2();
        add(UNIFIED_SECTION_LINUX, Bytes(10, 1));
        run_measure();
        EXPECT_EQ(flag, 1);
        ASSERT_EQ(tpm.events.size(), 4u);
        // Each extend goes to CC first and then to the TPM, so the name and contents alternate
        // between the two sources.
        TpmEvent::Source order[] = { TpmEvent::CC, TpmEvent::TCG2, TpmEvent::CC, TpmEvent::TCG2 };
        for (size_t i = 0; i < 4; i++)
                EXPECT_EQ(tpm.events[i].source, order[i]) << i;
        uint32_t mr;
        ASSERT_TRUE(fakefw::FakeTpm::map_pcr(11, &mr));
        // The same four inputs went to both, so the mapped register and PCR 11 hold the same
        // value.
        EXPECT_EQ(tpm.mr(mr), tpm.pcr(11));
}

// ---- active PCR banks ----

TEST_F(Measure, ActivePcrBanks) {
        struct Case {
                const char *name;
                EFI_TCG2_VERSION version;
                EFI_STATUS error;
                uint32_t expected;
                bool warning;
        } cases[] = {
                { "version 1.1", { 1, 1 }, EFI_SUCCESS, 0x6, false },
                { "version 2.0", { 2, 0 }, EFI_SUCCESS, 0x6, false },
                { "version 1.0", { 1, 0 }, EFI_SUCCESS, 0xffffffff, false },
                { "version 0.9", { 0, 9 }, EFI_SUCCESS, 0xffffffff, false },
                { "query fails", { 1, 1 }, EFI_DEVICE_ERROR, 0, true },
        };
        tpm.install_tcg2();
        tpm.active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384;
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                fw.clear_con_out();
                tpm.protocol_version = c.version;
                tpm.active_pcr_banks_error = c.error;
                // Comparing the call counter before and after shows whether the bank query was
                // made at all.
                unsigned calls = tpm.active_banks_calls;
                EXPECT_EQ(tpm_get_active_pcr_banks(), c.expected);
                // A protocol too old for the query is not asked.
                EXPECT_EQ(tpm.active_banks_calls - calls, c.expected == 0xffffffff ? 0u : 1u);
                bool warned = fw.con_out_utf8().find("Failed to get TPM2 active PCR banks, assuming none: Device error") !=
                              std::string::npos;
                EXPECT_EQ(warned, c.warning) << fw.con_out_utf8();
        }

        // A TPM the firmware reports absent counts as none.
        tpm.active_pcr_banks_error = EFI_SUCCESS;
        // With the present flag cleared, the protocol is unusable, so no banks are reported even
        // though the query itself would succeed.
        tpm.tpm_present = false;
        EXPECT_EQ(tpm_get_active_pcr_banks(), 0u);
}

} // namespace
