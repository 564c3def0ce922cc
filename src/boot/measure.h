// Measurements into the TPM (EFI_TCG2_PROTOCOL) and, in a confidential VM, into the confidential-computing
// measurement registers (EFI_CC_MEASUREMENT_PROTOCOL), each with an event-log entry; the stub's own
// sections into PCR 11; the TPM's active PCR banks.
//
// The firmware hashes and extends; the stub only describes the event. Protocols are looked up anew on
// every call. A machine without either protocol is the ordinary case: nothing is measured, the status is
// EFI_SUCCESS and the out-parameter reports false.
#pragma once

#include "efi/loaded-image.h"
#include "efi/tcg2.h"
#include "pe.h"

// The PCRs the stub measures into, each named after the variable that announces it.
constexpr uint32_t PCR_KERNEL_IMAGE = 11;      // the image's own sections
constexpr uint32_t PCR_KERNEL_PARAMETERS = 12; // command lines, profile, add-ons, credentials, confexts
constexpr uint32_t PCR_SYSEXTS = 13;           // system extension archives

// Event ids of the EV_EVENT_TAG events (all into PCR 12).
constexpr uint32_t EVENT_TAG_PROFILE = 0x13aed6db;
constexpr uint32_t EVENT_TAG_DEVICETREE_ADDON = 0x6c46f751;
constexpr uint32_t EVENT_TAG_UCODE_ADDON = 0xdac08e1a;
constexpr uint32_t EVENT_TAG_INITRD_ADDON = 0x49dffe0f;

// A measured flag is tri-state: -1 nothing of its group measured yet, 0 false, 1 true. It ends true only
// when at least one measurement fed it and every one succeeded.
constexpr int MEASURED_UNSET = -1;
void combine_measured_flag(int *flag, bool measured);

// The TPM protocol when the firmware has one and reports a TPM present, else null. `ret_version`
// (may be null) receives the protocol version.
EFI_TCG2_PROTOCOL *tcg2_interface_check(EFI_TCG2_VERSION *ret_version);

// An EV_IPL event: `size` bytes at `data` are hashed and extended into `pcrindex` (and into the register
// the confidential-computing protocol maps it to, first, when there is one); the event data is
// `description` in UTF-16 with its NUL. `description` may be null only with pcrindex UINT32_MAX, which
// measures nothing. On success *ret_measured (may be null) tells whether any extend happened; on an error
// it is left alone.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *data, uint64_t size, const CHAR16 *description,
                             bool *ret_measured);

// An EV_IPL event of a kernel command line into PCR 12: the text with its NUL is both the data and the
// description. Logs its own failure.
EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured);

// An EV_EVENT_TAG event into PCR 12, TPM only: `size` bytes at `data` are hashed; the event carries
// `event_id` and `description`. *ret_measured (required) is written on success only.
EFI_STATUS tpm_log_tagged_event(const void *data, uint64_t size, uint32_t event_id, const CHAR16 *description,
                                bool *ret_measured);

// Measures every present section of the vector except ".pcrsig" into PCR 11, in SectionIndex order, as
// two events each (its name with the NUL, then its bytes in memory), and combines every result into
// *kernel_image_measured.
void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                      int *kernel_image_measured);

// The TPM's active PCR bank bitmap: 0 without a usable TPM or when the query fails, 0xFFFFFFFF (every
// bank) for a protocol too old to answer.
uint32_t tpm_get_active_pcr_banks(void);
