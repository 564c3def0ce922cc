/*
 * Implements the EFIAPI entries of a fake TCG2 protocol and a fake confidential-computing
 * measurement protocol, along with the FakeTpm members they forward to. Each protocol table sits
 * at the start of a wrapper that also holds a marker and the owning FakeTpm, so an entry recovers
 * its owner from This and refuses a pointer without the marker. The members record the call, apply
 * any injected error and answer from configuration fields. extend also parses and checks the event
 * record, then folds the SHA-256 of the data into one of 24 PCRs or 4 measurement registers. The
 * constructor only fills the tables; install_tcg2 and install_cc make them findable.
 */
#include "fake-tpm.h"

#include <string>

#include "fakefw-internal.h"
#include "sha256.h"

namespace fakefw {

namespace {

// Distinct markers stored in each wrapper and checked by tcg2_owner and cc_owner, so a This that
// points at anything else is caught.
constexpr uint64_t TCG2_MAGIC = 0x5443473250524f54ULL;
constexpr uint64_t CC_MAGIC = 0x43434d4541535552ULL;
// The one flag both protocols define: the data is a PE image to be hashed the Authenticode way.
constexpr uint64_t KNOWN_FLAGS = 0x10;
// Matches the event header as read in extend: Size (4 bytes), HeaderSize (4), HeaderVersion (2),
// register index (4) and EventType (4), 18 bytes in all. HeaderSize counts only the last four
// fields, which gives 14.
constexpr uint32_t EVENT_FIXED_SIZE = 18;

// The cast works because proto is the first member of Tcg2Wrap. A null or unmarked This adds a
// nonfatal failure and yields null, which the entries turn into EFI_INVALID_PARAMETER.
FakeTpm *tcg2_owner(EFI_TCG2_PROTOCOL *self) {
        auto *w = reinterpret_cast<FakeTpm::Tcg2Wrap *>(self);
        if (!w || w->magic != TCG2_MAGIC) {
                ADD_FAILURE() << "firmware rule broken: TCG2 call with a This that is not the protocol";
                return nullptr;
        }
        return w->owner;
}

FakeTpm *cc_owner(EFI_CC_MEASUREMENT_PROTOCOL *self) {
        auto *w = reinterpret_cast<FakeTpm::CcWrap *>(self);
        if (!w || w->magic != CC_MAGIC) {
                ADD_FAILURE() << "firmware rule broken: CC measurement call with a This that is not the protocol";
                return nullptr;
        }
        return w->owner;
}

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap) {
        FakeTpm *t = tcg2_owner(self);
        return t ? t->tcg2_get_capability(cap) : EFI_INVALID_PARAMETER;
}

// Event log reading, raw commands and bank changes are not modelled and answer as unsupported.
EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *, uint32_t, EFI_PHYSICAL_ADDRESS *, EFI_PHYSICAL_ADDRESS *,
                                     BOOLEAN *) {
        return Firmware::current()->unsupported("Tcg2.GetEventLog");
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *self, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                             uint64_t size, EFI_TCG2_EVENT *event) {
        FakeTpm *t = tcg2_owner(self);
        return t ? t->extend(TpmEvent::TCG2, flags, data, size, event) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI tcg2_submit_command(EFI_TCG2_PROTOCOL *, uint32_t, uint8_t *, uint32_t, uint8_t *) {
        return Firmware::current()->unsupported("Tcg2.SubmitCommand");
}

EFI_STATUS EFIAPI tcg2_get_active_pcr_banks(EFI_TCG2_PROTOCOL *self, uint32_t *banks) {
        FakeTpm *t = tcg2_owner(self);
        return t ? t->get_active_pcr_banks(banks) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI tcg2_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, uint32_t) {
        return Firmware::current()->unsupported("Tcg2.SetActivePcrBanks");
}

EFI_STATUS EFIAPI tcg2_get_result_of_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, uint32_t *, uint32_t *) {
        return Firmware::current()->unsupported("Tcg2.GetResultOfSetActivePcrBanks");
}

EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_BOOT_SERVICE_CAPABILITY *cap) {
        FakeTpm *t = cc_owner(self);
        return t ? t->cc_get_capability(cap) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *, uint32_t, EFI_PHYSICAL_ADDRESS *,
                                   EFI_PHYSICAL_ADDRESS *, BOOLEAN *) {
        return Firmware::current()->unsupported("Cc.GetEventLog");
}

EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *self, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                           uint64_t size, EFI_CC_EVENT *event) {
        FakeTpm *t = cc_owner(self);
        return t ? t->extend(TpmEvent::CC, flags, data, size, event) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *self, uint32_t pcr, uint32_t *mr) {
        FakeTpm *t = cc_owner(self);
        return t ? t->map_pcr_to_mr(pcr, mr) : EFI_INVALID_PARAMETER;
}

// Reads little-endian, assembled byte by byte so an unaligned record offset works; bytes 12 00 00
// 00 give 18.
uint32_t read_u32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

} // namespace

// One-shot SHA-256. Empty input is valid, which extend relies on when DataToHash has size 0.
Digest sha256_digest(const void *data, size_t size) {
        Sha256Context ctx;
        sha256_init(&ctx);
        sha256_absorb(data, size, &ctx);
        Digest d;
        sha256_finalize(&ctx, d.data());
        return d;
}

FakeTpm::FakeTpm(Firmware &fw) : fw_(fw) {
        tcg2_.magic = TCG2_MAGIC;
        tcg2_.owner = this;
        // The name is qualified because, inside a member function, the unqualified name would find
        // the member of the same name rather than the EFIAPI entry.
        tcg2_.proto.GetCapability = fakefw::tcg2_get_capability;
        tcg2_.proto.GetEventLog = tcg2_get_event_log;
        tcg2_.proto.HashLogExtendEvent = tcg2_hash_log_extend_event;
        tcg2_.proto.SubmitCommand = tcg2_submit_command;
        tcg2_.proto.GetActivePcrBanks = tcg2_get_active_pcr_banks;
        tcg2_.proto.SetActivePcrBanks = tcg2_set_active_pcr_banks;
        tcg2_.proto.GetResultOfSetActivePcrBanks = tcg2_get_result_of_set_active_pcr_banks;

        cc_.magic = CC_MAGIC;
        cc_.owner = this;
        cc_.proto.GetCapability = fakefw::cc_get_capability;
        cc_.proto.GetEventLog = cc_get_event_log;
        cc_.proto.HashLogExtendEvent = cc_hash_log_extend_event;
        cc_.proto.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
}

// Each call installs the table on a new firmware handle.
void FakeTpm::install_tcg2() {
        fw_.install_protocol(nullptr, EFI_TCG2_PROTOCOL::guid, &tcg2_.proto);
}

void FakeTpm::install_cc() {
        fw_.install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL::guid, &cc_.proto);
}

// Refused calls and injected failures stay in events with their status but are left out here.
std::vector<TpmEvent> FakeTpm::extended(TpmEvent::Source source) const {
        std::vector<TpmEvent> r;
        for (auto &e : events)
                if (e.source == source && e.status == EFI_SUCCESS)
                        r.push_back(e);
        return r;
}

bool FakeTpm::map_pcr(uint32_t pcr, uint32_t *mr) {
        // For example, PCR 7 gives 1 and PCR 12 gives 3; for PCR 16 the function answers false and
        // leaves *mr untouched.
        if (pcr == 0)
                *mr = 0;
        else if (pcr == 1 || pcr == 7)
                *mr = 1;
        else if (pcr >= 2 && pcr <= 6)
                *mr = 2;
        else if (pcr >= 8 && pcr <= 15)
                *mr = 3;
        else
                return false;
        return true;
}

EFI_STATUS FakeTpm::tcg2_get_capability(EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap) {
        fw_.note("Tcg2.GetCapability");
        // The call is counted before the null check, so a null call counts too. A short Size is
        // only reported as a violation, and the call goes on.
        tcg2_capability_calls++;
        if (!cap)
                return EFI_INVALID_PARAMETER;
        if (cap->Size < sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY))
                fw_.violation("TCG2 GetCapability with Size " + std::to_string(cap->Size) + ", not the full record");
        // An injected error is answered after the checks above and leaves the caller's record
        // unwritten.
        if (tcg2_capability_error != EFI_SUCCESS)
                return tcg2_capability_error;

        EFI_TCG2_BOOT_SERVICE_CAPABILITY full = {};
        // The Size named in the reply comes from configuration, so a test can hand out a record
        // that claims to be short.
        full.Size = tcg2_capability_size;
        full.StructureVersion = { 1, 1 };
        full.ProtocolVersion = protocol_version;
        // The supported and active bitmaps both come from active_pcr_banks.
        full.HashAlgorithmBitmap = active_pcr_banks;
        full.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        full.TPMPresentFlag = tpm_present;
        full.MaxCommandSize = 4096;
        full.MaxResponseSize = 4096;
        full.ManufacturerID = 0x4b454c56;
        full.NumberOfPCRBanks = 2;
        full.ActivePcrBanks = active_pcr_banks;
        // The record is filled whole whatever Size it names, so a short Size alone must make the caller
        // distrust it.
        copy_bytes(cap, &full, sizeof(full));
        return EFI_SUCCESS;
}

EFI_STATUS FakeTpm::cc_get_capability(EFI_CC_BOOT_SERVICE_CAPABILITY *cap) {
        fw_.note("Cc.GetCapability");
        cc_capability_calls++;
        if (!cap)
                return EFI_INVALID_PARAMETER;
        if (cap->Size < sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY))
                fw_.violation("CC GetCapability with Size " + std::to_string(cap->Size) + ", not the full record");
        if (cc_capability_error != EFI_SUCCESS)
                return cc_capability_error;

        EFI_CC_BOOT_SERVICE_CAPABILITY full = {};
        // Unlike TCG2, the CC reply always names its full size.
        full.Size = sizeof(full);
        full.StructureVersion = { 1, 0 };
        full.ProtocolVersion = { 1, 0 };
        full.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA384;
        full.SupportedEventLogs = cc_supported_event_logs;
        full.CcType = { 2, 0 };
        copy_bytes(cap, &full, sizeof(full));
        return EFI_SUCCESS;
}

EFI_STATUS FakeTpm::get_active_pcr_banks(uint32_t *banks) {
        fw_.note("Tcg2.GetActivePcrBanks");
        active_banks_calls++;
        if (!banks)
                return EFI_INVALID_PARAMETER;
        // *banks is written only on success.
        if (active_pcr_banks_error != EFI_SUCCESS)
                return active_pcr_banks_error;
        *banks = active_pcr_banks;
        return EFI_SUCCESS;
}

EFI_STATUS FakeTpm::map_pcr_to_mr(uint32_t pcr, uint32_t *mr) {
        fw_.note("Cc.MapPcrToMrIndex");
        map_pcr_calls++;
        if (!mr)
                return EFI_INVALID_PARAMETER;
        if (map_pcr_error != EFI_SUCCESS)
                return map_pcr_error;
        // A PCR that map_pcr cannot place, such as 16, answers EFI_INVALID_PARAMETER.
        return map_pcr(pcr, mr) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeTpm::extend(TpmEvent::Source source, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t size,
                           const void *record) {
        bool tcg2 = source == TpmEvent::TCG2;
        fw_.note(tcg2 ? "Tcg2.HashLogExtendEvent" : "Cc.HashLogExtendEvent");
        std::string who = tcg2 ? "TCG2 HashLogExtendEvent: " : "CC HashLogExtendEvent: ";

        TpmEvent ev{};
        ev.source = source;
        ev.flags = flags;
        ev.data_address = data;
        // Every refusal reports a violation and still records the event, with the fields read so
        // far and EFI_INVALID_PARAMETER as its status.
        auto refuse = [&](const std::string &what) {
                fw_.violation(who + what);
                ev.status = EFI_INVALID_PARAMETER;
                events.push_back(ev);
                return EFI_INVALID_PARAMETER;
        };

        if (!record)
                return refuse("null event record");
        auto *r = static_cast<const uint8_t *>(record);
        uint32_t record_size = read_u32(r);
        uint32_t header_size = read_u32(r + 4);
        uint16_t header_version = (uint16_t) (r[8] | r[9] << 8);
        ev.index = read_u32(r + 10);
        ev.event_type = read_u32(r + 14);

        // Only the PE-image flag is accepted; any other bit refuses the call.
        if (flags & ~KNOWN_FLAGS)
                return refuse("unknown flags");
        if (record_size < EVENT_FIXED_SIZE)
                return refuse("record Size " + std::to_string(record_size) + " below the header");
        // The upper bound is checked only when the record starts a live pool block; records
        // elsewhere are taken at their Size.
        if (const PoolBlock *b = fw_.find_pool(record); b && record_size > b->size)
                return refuse("record Size " + std::to_string(record_size) + " beyond its pool block of " +
                              std::to_string(b->size) + " bytes");
        if (header_size != 14 || header_version != 1)
                return refuse("header size " + std::to_string(header_size) + ", version " +
                              std::to_string(header_version));
        // TCG2 indexes the 24 PCRs and CC the 4 measurement registers, so an index of 24 or 4
        // respectively is refused.
        if (ev.index >= (tcg2 ? pcrs_.size() : mrs_.size()))
                return refuse("register index " + std::to_string(ev.index) + " out of range");
        // A size of 0 with address 0 is allowed and hashes empty data.
        if (size > 0 && data == 0)
                return refuse("no data to hash");

        ev.record.assign(r, r + record_size);
        ev.event_data.assign(r + EVENT_FIXED_SIZE, r + record_size);
        // DataToHash is used directly as a host address.
        auto *d = reinterpret_cast<const uint8_t *>((uintptr_t) data);
        if (size > 0)
                ev.data.assign(d, d + size);

        // The counter rises only for calls that passed every check. With fail_nth 2, the first
        // accepted extend succeeds, the second answers the injected error, and the third succeeds
        // again; with fail_nth 0, every one fails.
        uint64_t n = tcg2 ? ++tcg2_extends_ : ++cc_extends_;
        EFI_STATUS error = tcg2 ? tcg2_extend_error : cc_extend_error;
        uint64_t nth = tcg2 ? tcg2_extend_fail_nth : cc_extend_fail_nth;
        // An injected failure is recorded with its data but leaves the register unchanged.
        if (error != EFI_SUCCESS && (nth == 0 || nth == n)) {
                ev.status = error;
                events.push_back(ev);
                return error;
        }

        Digest &reg = tcg2 ? pcrs_[ev.index] : mrs_[ev.index];
        Digest digest = sha256_digest(ev.data.data(), ev.data.size());
        // The old register value fills the first 32 bytes of both and the data's digest the last
        // 32, the order the extend hash needs.
        uint8_t both[64];
        copy_bytes(both, reg.data(), 32);
        copy_bytes(both + 32, digest.data(), 32);
        reg = sha256_digest(both, sizeof(both));

        ev.status = EFI_SUCCESS;
        events.push_back(ev);
        return EFI_SUCCESS;
}

} // namespace fakefw
