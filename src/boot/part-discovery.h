// Finding the EFI System Partition of the disk the image was loaded from: the image device's path is
// cut back to the whole disk, the disk's GUID Partition Table is read and checked through Block I/O,
// and the file system of the first partition of the wanted type is opened. Nothing here logs: every
// failure just means there is no such partition to work on.
#pragma once

#include "efi/block-io.h"
#include "efi/device-path.h"
#include "efi/simple-fs.h"

constexpr EFI_GUID ESP_GUID = { 0xc12a7328, 0xf81f, 0x11d2, { 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b } };

// A GPT header as it lies at the start of its block (little-endian on disk, as on x86-64).
struct GptHeader {
        uint8_t Signature[8];
        uint32_t Revision;
        uint32_t HeaderSize;
        uint32_t HeaderCRC32;
        uint32_t Reserved;
        EFI_LBA MyLBA;
        EFI_LBA AlternateLBA;
        EFI_LBA FirstUsableLBA;
        EFI_LBA LastUsableLBA;
        uint8_t DiskGUID[16];
        EFI_LBA PartitionEntryLBA;
        uint32_t NumberOfPartitionEntries;
        uint32_t SizeOfPartitionEntry;
        uint32_t PartitionEntryArrayCRC32;
};
static_assert(offsetof(GptHeader, MyLBA) == 24);
static_assert(offsetof(GptHeader, PartitionEntryLBA) == 72);
static_assert(offsetof(GptHeader, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(GptHeader) == 96); // 92 bytes of fields, padded

// The leading part of a GPT partition entry that is read; entries lie SizeOfPartitionEntry apart.
struct GptPartitionEntry {
        uint8_t PartitionTypeGUID[16];
        uint8_t UniquePartitionGUID[16];
        EFI_LBA StartingLBA;
        EFI_LBA EndingLBA; // inclusive
};
static_assert(sizeof(GptPartitionEntry) == 48);

// Every read assumes 512-byte blocks; a disk with larger blocks refuses them and has no usable GPT.
constexpr size_t GPT_BLOCK_SIZE = 512;

// On success hands out the handle of the first partition of `type` on the disk that holds `device`
// (the image's device handle, not null) and the open root directory of its file system, which the
// caller closes. On failure hands out nothing.
EFI_STATUS partition_open(const EFI_GUID &type, EFI_HANDLE device, EFI_HANDLE *ret_part_handle,
                          EFI_FILE_PROTOCOL **ret_root_dir);

// One copy of the GPT at `lba`. EFI_SUCCESS with the hard-drive node of the first usable entry of
// `type`; EFI_NOT_FOUND when the verified table has none (or a read says EFI_NOT_FOUND), which ends
// the search; any other failure marks this copy damaged or unreadable. `ret_alternate_lba`, given for
// the first copy only, receives the header's AlternateLBA as soon as the block is read.
EFI_STATUS try_gpt(const EFI_GUID &type, EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_alternate_lba,
                   HARDDRIVE_DEVICE_PATH *ret_node);

// Checks a header copy read from `lba`. `h` points at the whole 512-byte block: the header CRC covers
// HeaderSize bytes of it, and its CRC field is zeroed for the computation and put back.
bool verify_gpt(GptHeader *h, EFI_LBA lba);

// A new pool device path: the bytes of `path` before `node` (a node inside it), then `new_node` (as
// long as its Length field says; none when null), then an end-of-path node.
EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *new_node);
