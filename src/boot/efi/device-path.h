// EFI_DEVICE_PATH_PROTOCOL: the node header and the node kinds the stub reads or builds.
#pragma once

#include "efi.h"

// The static constexpr guid takes no storage, so a node header is just these four bytes.
struct EFI_DEVICE_PATH_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

        uint8_t Type;
        uint8_t SubType;
        uint8_t Length[2]; // little-endian, the whole node including this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

constexpr uint8_t HARDWARE_DEVICE_PATH = 0x01;
constexpr uint8_t ACPI_DEVICE_PATH = 0x02;
constexpr uint8_t MESSAGING_DEVICE_PATH = 0x03;
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
// END_DEVICE_PATH_TYPE pairs with END_ENTIRE_DEVICE_PATH_SUBTYPE to end the whole path, or with
// END_INSTANCE_DEVICE_PATH_SUBTYPE to end one instance of it.
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;

constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr uint8_t MEDIA_HARDDRIVE_DP = 0x01;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr uint8_t HW_MEMMAP_DP = 0x03;
constexpr uint8_t MSG_URI_DP = 24;

constexpr uint8_t SIGNATURE_TYPE_MBR = 0x01;
constexpr uint8_t SIGNATURE_TYPE_GUID = 0x02;

// Length is two bytes rather than a uint16_t so the header needs no alignment; bytes {0x2a, 0x00}
// give 42, the size of a HARDDRIVE_DEVICE_PATH.
inline uint16_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        return (uint16_t) (dp->Length[0] | (dp->Length[1] << 8));
}

// Stores the low byte first, the inverse of device_path_node_length; the uint16_t parameter caps a
// node at 65535 bytes.
inline void device_path_set_node_length(EFI_DEVICE_PATH_PROTOCOL *dp, uint16_t len) {
        dp->Length[0] = (uint8_t) len;
        dp->Length[1] = (uint8_t) (len >> 8);
}

// Packed so PartitionStart follows the 4-byte PartitionNumber at 8 without padding: 4 + 4 + 8 + 8
// puts Signature at 24, MBRType at 40 and SignatureType at 41, 42 bytes in all.
struct HARDDRIVE_DEVICE_PATH {
        EFI_DEVICE_PATH_PROTOCOL Header;
        uint32_t PartitionNumber;
        uint64_t PartitionStart;
        uint64_t PartitionSize;
        uint8_t Signature[16];
        uint8_t MBRType;
        uint8_t SignatureType;
} __attribute__((packed));
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);

struct FILEPATH_DEVICE_PATH {
        EFI_DEVICE_PATH_PROTOCOL Header;
        CHAR16 PathName[]; // NUL-terminated, not necessarily aligned
} __attribute__((packed));
// sizeof covers only the header, so a node's length is 4 plus the name's bytes with its NUL: the
// name "a" gives 4 + 2 + 2 = 8.
static_assert(sizeof(FILEPATH_DEVICE_PATH) == 4);

struct VENDOR_DEVICE_PATH {
        EFI_DEVICE_PATH_PROTOCOL Header;
        EFI_GUID Guid;
} __attribute__((packed));
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct MEMMAP_DEVICE_PATH {
        EFI_DEVICE_PATH_PROTOCOL Header;
        uint32_t MemoryType;
        EFI_PHYSICAL_ADDRESS StartingAddress;
        EFI_PHYSICAL_ADDRESS EndingAddress;
} __attribute__((packed));
// Packed: 4 + 4 + 8 + 8 with StartingAddress unaligned at 8.
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

// Unlike the other tables, these functions take no self pointer.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x8b843e20, 0x8132, 0x4852, { 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c } };

        CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN display_only,
                                                  BOOLEAN allow_shortcuts);
        CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN display_only,
                                                  BOOLEAN allow_shortcuts);
};
