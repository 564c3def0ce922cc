/*
 * Builds TCG2-format event records and has the firmware hash, extend and log them, trying the
 * confidential-computing register and then the TPM for IPL events, and only the TPM for tagged
 * events. tpm_log_ipl_event is the common path: tpm_log_load_options and measure_sections go
 * through it, and measure_sections folds each result into a caller's tri-state flag through
 * combine_measured_flag. The interface checks run on every call, and each event record is
 * allocated for that call alone.
 */
#include "measure.h"

#include "efi/cc-measurement.h"
#include "util.h"

// Both builders size their record as the fixed struct plus the description bytes, so with equal
// sizes the same arithmetic and the same overflow bound hold for either record.
static_assert(sizeof(EFI_CC_EVENT) == sizeof(EFI_TCG2_EVENT), "the two event records share one layout");

// Folds one result into the flag: starting from MEASURED_UNSET, true gives 1; a later false gives
// 0, and after that every result leaves 0 in place, because 0 == 1 is false.
void combine_measured_flag(int *flag, bool measured) {
        EFI_ASSERT(flag);
        if (*flag == MEASURED_UNSET)
                *flag = measured;
        else
                *flag = *flag == 1 && measured;
}

// Finds the TCG2 protocol, then asks for its capability record. The protocol is returned only if
// the reply is long enough to hold the present flag and that flag is set. The version is read from
// that same reply.
EFI_TCG2_PROTOCOL *tcg2_interface_check(EFI_TCG2_VERSION *ret_version) {
        EFI_TCG2_PROTOCOL *tpm = nullptr;
        if (EFI_ERROR(locate_protocol(&tpm)) || !tpm)
                return nullptr;

        EFI_TCG2_BOOT_SERVICE_CAPABILITY capability = {};
        // Size tells the firmware how much room the record has. The firmware may overwrite it with
        // the length it actually filled, which the next check reads.
        capability.Size = sizeof(capability);
        if (EFI_ERROR(tpm->GetCapability(tpm, &capability)))
                return nullptr;
        // Firmware of the first protocol revision answers with a shorter record; one that does not reach
        // the present flag tells us nothing we could rely on.
        if (capability.Size < offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) + 1)
                return nullptr;
        // A protocol without a TPM behind it counts the same as no protocol: callers then measure
        // nothing and still succeed.
        if (!capability.TPMPresentFlag)
                return nullptr;

        if (ret_version)
                *ret_version = capability.ProtocolVersion;
        return tpm;
}

// Accepts the confidential-computing protocol only if it can keep a TCG2-format log, since the
// records built below use that format.
static EFI_CC_MEASUREMENT_PROTOCOL *cc_interface_check(void) {
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        if (EFI_ERROR(locate_protocol(&cc)) || !cc)
                return nullptr;

        EFI_CC_BOOT_SERVICE_CAPABILITY capability = {};
        capability.Size = sizeof(capability);
        if (EFI_ERROR(cc->GetCapability(cc, &capability)))
                return nullptr;
        // The test is on a bit of the bitmask, so other formats the firmware also supports do not
        // matter.
        if (!(capability.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2))
                return nullptr;
        return cc;
}

// The event data size of a description (its UTF-16 units and the NUL) for a record whose fixed part is
// `fixed` bytes. EFI_INVALID_PARAMETER when the record would not fit its 32-bit Size field.
static EFI_STATUS description_event_size(const CHAR16 *description, uint32_t fixed, uint32_t *ret_size) {
        // For example, "ab" gives (2 + 1) * 2 = 6 bytes. Widening to 64 bits first stops a very
        // long string from wrapping this product.
        uint64_t size = ((uint64_t) str16_len(description) + 1) * sizeof(CHAR16);
        // Written as a subtraction so that fixed + size, the record's Size, is never computed
        // where it could wrap.
        if (size > UINT32_MAX - fixed)
                return EFI_INVALID_PARAMETER;
        *ret_size = (uint32_t) size;
        return EFI_SUCCESS;
}

static EFI_PHYSICAL_ADDRESS physical_address(const void *p) {
        // Boot services run identity-mapped, so the pointer is the physical address.
        return (EFI_PHYSICAL_ADDRESS) (uintptr_t) p;
}

// With no usable protocol this returns EFI_SUCCESS with *ret_extended false. A PCR the protocol
// cannot map returns EFI_NOT_FOUND, which the caller treats as an error, so the TPM is then not
// tried either.
static EFI_STATUS cc_measure_to_mr_and_ipl_event_log(uint32_t pcrindex, const void *data, uint64_t size,
                                                     const CHAR16 *description, bool *ret_extended) {
        *ret_extended = false;

        EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_interface_check();
        if (!cc)
                return EFI_SUCCESS;

        uint32_t mr_index;
        if (EFI_ERROR(cc->MapPcrToMrIndex(cc, pcrindex, &mr_index)))
                return EFI_NOT_FOUND;

        uint32_t d;
        EFI_STATUS err = description_event_size(description, sizeof(EFI_CC_EVENT), &d);
        if (EFI_ERROR(err))
                return err;

        // Allocated for the fixed part plus d description bytes. Size covers both, and the memcpy
        // fills exactly the d bytes that include the NUL.
        PoolPtr<EFI_CC_EVENT> event(static_cast<EFI_CC_EVENT *>(xmalloc(sizeof(EFI_CC_EVENT) + d)));
        event->Size = sizeof(EFI_CC_EVENT) + d;
        event->Header.HeaderSize = sizeof(EFI_CC_EVENT_HEADER);
        event->Header.HeaderVersion = EFI_CC_EVENT_HEADER_VERSION;
        event->Header.MrIndex = mr_index;
        event->Header.EventType = EV_IPL;
        memcpy(event->Event, description, d);

        // Flags 0 asks for the d bytes at data to be hashed as they are, extended into the mapped
        // register and logged with this record.
        err = cc->HashLogExtendEvent(cc, 0, physical_address(data), size, event.get());
        if (EFI_ERROR(err))
                return err;

        *ret_extended = true;
        return EFI_SUCCESS;
}

static EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(uint32_t pcrindex, const void *data, uint64_t size,
                                                        const CHAR16 *description, bool *ret_extended) {
        *ret_extended = false;

        EFI_TCG2_PROTOCOL *tpm = tcg2_interface_check(nullptr);
        if (!tpm)
                return EFI_SUCCESS;

        uint32_t d;
        EFI_STATUS err = description_event_size(description, sizeof(EFI_TCG2_EVENT), &d);
        if (EFI_ERROR(err))
                return err;

        PoolPtr<EFI_TCG2_EVENT> event(static_cast<EFI_TCG2_EVENT *>(xmalloc(sizeof(EFI_TCG2_EVENT) + d)));
        event->Size = sizeof(EFI_TCG2_EVENT) + d;
        event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        event->Header.PCRIndex = pcrindex;
        event->Header.EventType = EV_IPL;
        memcpy(event->Event, description, d);

        err = tpm->HashLogExtendEvent(tpm, 0, physical_address(data), size, event.get());
        if (EFI_ERROR(err))
                return err;

        *ret_extended = true;
        return EFI_SUCCESS;
}

// UINT32_MAX is the "measure nothing" index. It succeeds without touching any protocol, which is
// why description may be null only then.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *data, uint64_t size, const CHAR16 *description,
                             bool *ret_measured) {
        EFI_ASSERT(description || pcrindex == UINT32_MAX);

        if (pcrindex == UINT32_MAX) {
                if (ret_measured)
                        *ret_measured = false;
                return EFI_SUCCESS;
        }

        // The confidential-computing register goes first. An error in either stops at once: the caller
        // counts the measurement as not made.
        bool cc_extended, tpm_extended;
        EFI_STATUS err = cc_measure_to_mr_and_ipl_event_log(pcrindex, data, size, description, &cc_extended);
        if (EFI_ERROR(err))
                return err;
        err = tpm2_measure_to_pcr_and_ipl_event_log(pcrindex, data, size, description, &tpm_extended);
        if (EFI_ERROR(err))
                return err;

        // True if either side extended. For example, a confidential VM without a TPM reports true
        // from the confidential-computing register alone.
        if (ret_measured)
                *ret_measured = cc_extended || tpm_extended;
        return EFI_SUCCESS;
}

EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured) {
        EFI_ASSERT(cmdline);

        // The text is both what is hashed and what the log shows, NUL included.
        uint64_t size = ((uint64_t) str16_len(cmdline) + 1) * sizeof(CHAR16);
        EFI_STATUS err = tpm_log_ipl_event(PCR_KERNEL_PARAMETERS, cmdline, size, cmdline, ret_measured);
        if (EFI_ERROR(err))
                return log_error_status(err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                                        (int) PCR_KERNEL_PARAMETERS);
        return EFI_SUCCESS;
}

EFI_STATUS tpm_log_tagged_event(const void *data, uint64_t size, uint32_t event_id, const CHAR16 *description,
                                bool *ret_measured) {
        EFI_ASSERT(description);
        EFI_ASSERT(ret_measured);

        // Tagged events have no confidential-computing counterpart: the TPM alone records them.
        EFI_TCG2_PROTOCOL *tpm = tcg2_interface_check(nullptr);
        if (!tpm) {
                *ret_measured = false;
                return EFI_SUCCESS;
        }

        uint32_t d;
        // The fixed part passed here includes the tagged-event header, so the later cast of
        // record_size to uint32_t cannot truncate.
        EFI_STATUS err = description_event_size(description, sizeof(EFI_TCG2_EVENT) + sizeof(TCG_PCClientTaggedEvent),
                                                &d);
        if (EFI_ERROR(err))
                return err;

        size_t record_size = sizeof(EFI_TCG2_EVENT) + sizeof(TCG_PCClientTaggedEvent) + d;
        PoolPtr<EFI_TCG2_EVENT> event(static_cast<EFI_TCG2_EVENT *>(xmalloc(record_size)));
        event->Size = (uint32_t) record_size;
        event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        event->Header.PCRIndex = PCR_KERNEL_PARAMETERS;
        event->Header.EventType = EV_EVENT_TAG;
        // The tagged-event header sits in the record's Event area, with the description right
        // after it. taggedEventDataSize counts only the description with its NUL.
        auto *tagged = reinterpret_cast<TCG_PCClientTaggedEvent *>(event->Event);
        tagged->taggedEventID = event_id;
        tagged->taggedEventDataSize = d;
        memcpy(tagged->taggedEventData, description, d);

        err = tpm->HashLogExtendEvent(tpm, 0, physical_address(data), size, event.get());
        if (EFI_ERROR(err))
                return err;

        *ret_measured = true;
        return EFI_SUCCESS;
}

// The section name becomes the UTF-16 description of both events. The status is dropped on
// purpose: on an error tpm_log_ipl_event leaves measured false, so the flag is folded to 0.
static void measure_section_part(uint32_t pcr, const char *name, const void *data, uint64_t size, int *flag) {
        PoolPtr<CHAR16> description(xstrn8_to_16(name, SIZE_MAX));
        bool measured = false;
        (void) tpm_log_ipl_event(pcr, data, size, description.get(), &measured);
        combine_measured_flag(flag, measured);
}

void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                      int *kernel_image_measured) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(sections);
        EFI_ASSERT(kernel_image_measured);

        // If no section is present, *kernel_image_measured keeps whatever value it came in with,
        // which may be MEASURED_UNSET.
        for (size_t i = 0; i < UNIFIED_SECTION_MAX; i++) {
                // The signature over the PCR 11 values cannot be part of what it signs.
                if (i == UNIFIED_SECTION_PCRSIG || sections[i].virtual_size == 0)
                        continue;

                // The name goes in first, so that moving bytes from one section to another changes the PCR.
                const char *name = unified_section_names[i];
                measure_section_part(PCR_KERNEL_IMAGE, name, name, str8_len(name) + 1, kernel_image_measured);

                // The address is ImageBase plus the section's virtual address, so the bytes
                // measured are the section as loaded in memory, not as stored in the file.
                const uint8_t *contents = (const uint8_t *) loaded_image->ImageBase + sections[i].virtual_address;
                measure_section_part(PCR_KERNEL_IMAGE, name, contents, sections[i].virtual_size, kernel_image_measured);
        }
}

uint32_t tpm_get_active_pcr_banks(void) {
        EFI_TCG2_VERSION version = {};
        EFI_TCG2_PROTOCOL *tpm = tcg2_interface_check(&version);
        if (!tpm)
                return 0;

        // Major 0 and version 1.0 are treated as unable to report banks and get the all-banks
        // wildcard. Version 1.1 and later are queried.
        if (version.Major == 0 || (version.Major == 1 && version.Minor == 0)) {
                log_debug("TCG protocol too old for GetActivePcrBanks(), returning wildcard bank information.");
                return UINT32_MAX;
        }

        uint32_t banks = 0;
        EFI_STATUS err = tpm->GetActivePcrBanks(tpm, &banks);
        if (EFI_ERROR(err)) {
                // A failed query is reported as no active banks rather than passed up as a status,
                // because this function returns only a bitmap.
                log_warning_status(err, "Failed to get TPM2 active PCR banks, assuming none: %m");
                return 0;
        }
        return banks;
}
