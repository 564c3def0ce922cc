// A recording TPM and confidential-computing measurement protocol for host tests.
//
//   fakefw::FakeTpm tpm(fw);        // fw: the installed fakefw::Firmware
//   tpm.install_tcg2();             // EFI_TCG2_PROTOCOL on a new firmware handle
//   tpm.install_cc();               // EFI_CC_MEASUREMENT_PROTOCOL on a new firmware handle
//   ... run the code under test ...
//   tpm.events                      // every HashLogExtendEvent of either protocol, in call order
//   tpm.pcr(11), tpm.mr(3)          // the software SHA-256 registers after the extends
//
// Both protocols keep the firmware's rules: a malformed event record (wrong header size or version, a
// Size below the header or beyond the caller's pool block, a PCR out of range, unknown flags) is a
// test failure at the call and answered with EFI_INVALID_PARAMETER. Every register is a SHA-256 bank
// extended as new = SHA-256(old || SHA-256(data)), starting from zeros; confidential-computing
// registers are SHA-384 on real machines, SHA-256 here.
//
// Failures are injectable per protocol: capability errors and short or TPM-less capability replies,
// extend errors (every call, or only the n-th), MapPcrToMrIndex and GetActivePcrBanks errors.
// Declare the FakeTpm after the firmware so it outlives every call the stub makes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fakefw.h"

#include "efi/cc-measurement.h"
#include "efi/tcg2.h"

namespace fakefw {

using Digest = std::array<uint8_t, 32>;

Digest sha256_digest(const void *data, size_t size);

struct TpmEvent {
        enum Source { TCG2, CC } source;
        uint64_t flags;
        uint32_t index; // the PCR (TCG2) or the measurement register (CC) named in the header
        uint32_t event_type;
        std::vector<uint8_t> record;     // the event record as passed, all of its Size bytes
        std::vector<uint8_t> event_data; // the record after its header (Size - 18 bytes)
        std::vector<uint8_t> data;       // the bytes hashed and extended
        uint64_t data_address;           // DataToHash as passed
        EFI_STATUS status;               // what the call answered
};

class FakeTpm {
public:
        explicit FakeTpm(Firmware &fw);
        FakeTpm(const FakeTpm &) = delete;
        FakeTpm &operator=(const FakeTpm &) = delete;

        void install_tcg2();
        void install_cc();
        EFI_TCG2_PROTOCOL *tcg2() { return &tcg2_.proto; }
        EFI_CC_MEASUREMENT_PROTOCOL *cc() { return &cc_.proto; }

        // ---- TCG2 configuration ----
        EFI_STATUS tcg2_capability_error = EFI_SUCCESS;
        uint8_t tcg2_capability_size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY); // the Size the reply names
        EFI_TCG2_VERSION protocol_version = { 1, 1 };
        bool tpm_present = true;
        uint32_t active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256;
        EFI_STATUS active_pcr_banks_error = EFI_SUCCESS;
        EFI_STATUS tcg2_extend_error = EFI_SUCCESS; // answered by every extend, or only the n-th (1-based) ...
        uint64_t tcg2_extend_fail_nth = 0;          // ... when this is set

        // ---- CC configuration ----
        EFI_STATUS cc_capability_error = EFI_SUCCESS;
        uint32_t cc_supported_event_logs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
        EFI_STATUS map_pcr_error = EFI_SUCCESS;
        EFI_STATUS cc_extend_error = EFI_SUCCESS;
        uint64_t cc_extend_fail_nth = 0;

        // ---- what happened ----
        std::vector<TpmEvent> events; // failed calls included, with their status
        std::vector<TpmEvent> extended(TpmEvent::Source source) const; // the successful ones of one protocol
        const Digest &pcr(uint32_t index) const { return pcrs_.at(index); }
        const Digest &mr(uint32_t index) const { return mrs_.at(index); }
        unsigned tcg2_capability_calls = 0, cc_capability_calls = 0, map_pcr_calls = 0, active_banks_calls = 0;

        // The measurement register the fake maps a PCR to, as confidential VMs on x86 do: 0 for PCR 0,
        // 1 for PCRs 1 and 7, 2 for PCRs 2 to 6, 3 for PCRs 8 to 15; other PCRs have none.
        static bool map_pcr(uint32_t pcr, uint32_t *mr);

        // internal
        struct Tcg2Wrap {
                EFI_TCG2_PROTOCOL proto;
                uint64_t magic;
                FakeTpm *owner;
        };
        struct CcWrap {
                EFI_CC_MEASUREMENT_PROTOCOL proto;
                uint64_t magic;
                FakeTpm *owner;
        };
        EFI_STATUS tcg2_get_capability(EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap);
        EFI_STATUS cc_get_capability(EFI_CC_BOOT_SERVICE_CAPABILITY *cap);
        EFI_STATUS extend(TpmEvent::Source source, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t size,
                          const void *record);
        EFI_STATUS get_active_pcr_banks(uint32_t *banks);
        EFI_STATUS map_pcr_to_mr(uint32_t pcr, uint32_t *mr);

private:
        Firmware &fw_;
        Tcg2Wrap tcg2_{};
        CcWrap cc_{};
        std::array<Digest, 24> pcrs_{};
        std::array<Digest, 4> mrs_{};
        uint64_t tcg2_extends_ = 0, cc_extends_ = 0;
};

} // namespace fakefw
