// EFI_CC_MEASUREMENT_PROTOCOL: the confidential-computing measurement interface of firmware in a
// confidential VM. Its event record has the TPM record's layout with a measurement-register index in
// place of the PCR index.
#pragma once

#include "efi.h"

// Event-log format code passed as GetEventLog's event_log_format argument.
constexpr uint32_t EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
// Value for EFI_CC_EVENT_HEADER::HeaderVersion.
constexpr uint16_t EFI_CC_EVENT_HEADER_VERSION = 1;

struct EFI_CC_VERSION {
        uint8_t Major;
        uint8_t Minor;
};
static_assert(sizeof(EFI_CC_VERSION) == 2);

struct EFI_CC_TYPE {
        uint8_t Type;
        uint8_t SubType;
};
static_assert(sizeof(EFI_CC_TYPE) == 2);

// Unpacked, so natural alignment applies: Size at 0 and the two 2-byte versions at 1 and 3 end at
// byte 5, and HashAlgorithmBitmap is padded up to 8. CcType then sits at 16 and ends at 18, and
// the struct is padded to 20 for its 4-byte alignment.
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
        uint8_t Size;
        EFI_CC_VERSION StructureVersion;
        EFI_CC_VERSION ProtocolVersion;
        uint32_t HashAlgorithmBitmap;
        uint32_t SupportedEventLogs;
        EFI_CC_TYPE CcType;
};
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);

// Packed so MrIndex follows the 2-byte HeaderVersion directly at 6 instead of being padded to 8,
// giving 4 + 2 + 4 + 4 = 14 bytes.
struct EFI_CC_EVENT_HEADER {
        uint32_t HeaderSize;
        uint16_t HeaderVersion;
        uint32_t MrIndex;
        uint32_t EventType;
} __attribute__((packed));
static_assert(offsetof(EFI_CC_EVENT_HEADER, HeaderVersion) == 4);
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 6);
static_assert(offsetof(EFI_CC_EVENT_HEADER, EventType) == 10);
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

// Event is a flexible array: sizeof counts only Size and Header, 4 + 14 = 18, and the event bytes
// lie past that, starting at offset 18.
struct EFI_CC_EVENT {
        uint32_t Size;
        EFI_CC_EVENT_HEADER Header;
        uint8_t Event[];
} __attribute__((packed));
static_assert(offsetof(EFI_CC_EVENT, Header) == 4);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);
static_assert(sizeof(EFI_CC_EVENT) == 18);

struct EFI_CC_MEASUREMENT_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x96751a3d, 0x72f4, 0x41a6, { 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b } };

        // capability is an out-parameter the firmware fills in.
        EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_BOOT_SERVICE_CAPABILITY *capability);
        EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *self, uint32_t event_log_format,
                                        EFI_PHYSICAL_ADDRESS *event_log_location,
                                        EFI_PHYSICAL_ADDRESS *event_log_last_entry, BOOLEAN *event_log_truncated);
        // data_to_hash is a physical address held as an integer, not a pointer; data_to_hash_len
        // bytes at that address are hashed and logged with event.
        EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *self, uint64_t flags,
                                               EFI_PHYSICAL_ADDRESS data_to_hash, uint64_t data_to_hash_len,
                                               EFI_CC_EVENT *event);
        // Which measurement register the firmware extends for a TPM PCR.
        EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *self, uint32_t pcr_index, uint32_t *mr_index);
};
// Each member is an 8-byte function pointer, so they sit at 0, 8, 16 and 24 and the table is 32
// bytes.
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 32);
