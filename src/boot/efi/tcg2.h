// EFI_TCG2_PROTOCOL: the firmware's TPM 2.0 interface, and the TCG event records passed to it.
//
// The capability record keeps the natural alignment of a C structure; the event records are byte-packed,
// since the firmware copies them into its event log as they stand.
#pragma once

#include "efi.h"

// TCG event types used by the stub.
constexpr uint32_t EV_EVENT_TAG = 0x00000006;
constexpr uint32_t EV_IPL = 0x0000000D;

constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;

// Hash algorithm bitmap of GetActivePcrBanks and of the capability record.
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;

constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

struct EFI_TCG2_VERSION {
        uint8_t Major;
        uint8_t Minor;
};
static_assert(sizeof(EFI_TCG2_VERSION) == 2);

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
        uint8_t Size;
        EFI_TCG2_VERSION StructureVersion;
        EFI_TCG2_VERSION ProtocolVersion;
        uint32_t HashAlgorithmBitmap;
        uint32_t SupportedEventLogs;
        BOOLEAN TPMPresentFlag;
        uint16_t MaxCommandSize;
        uint16_t MaxResponseSize;
        uint32_t ManufacturerID;
        uint32_t NumberOfPCRBanks;
        uint32_t ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);

struct EFI_TCG2_EVENT_HEADER {
        uint32_t HeaderSize;
        uint16_t HeaderVersion;
        uint32_t PCRIndex;
        uint32_t EventType;
} __attribute__((packed));
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

// Size counts the whole record, event data included; the event data follows the header.
struct EFI_TCG2_EVENT {
        uint32_t Size;
        EFI_TCG2_EVENT_HEADER Header;
        uint8_t Event[];
} __attribute__((packed));
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);
static_assert(sizeof(EFI_TCG2_EVENT) == 18);

// The event data of an EV_EVENT_TAG event.
struct TCG_PCClientTaggedEvent {
        uint32_t taggedEventID;
        uint32_t taggedEventDataSize;
        uint8_t taggedEventData[];
} __attribute__((packed));
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventDataSize) == 4);
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8);
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);

struct EFI_TCG2_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } };

        EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability);
        EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *self, uint32_t event_log_format,
                                        EFI_PHYSICAL_ADDRESS *event_log_location,
                                        EFI_PHYSICAL_ADDRESS *event_log_last_entry, BOOLEAN *event_log_truncated);
        // Hashes DataToHashLen bytes at DataToHash, extends the PCR the event names and logs the event.
        EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *self, uint64_t flags,
                                               EFI_PHYSICAL_ADDRESS data_to_hash, uint64_t data_to_hash_len,
                                               EFI_TCG2_EVENT *event);
        EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *self, uint32_t input_size, uint8_t *input,
                                          uint32_t output_size, uint8_t *output);
        EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, uint32_t *active_pcr_banks);
        EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, uint32_t active_pcr_banks);
        EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, uint32_t *operation_present,
                                                         uint32_t *response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);
