// EFI_BLOCK_IO_PROTOCOL and its media record: raw block reads of a disk or a partition.
#pragma once

#include "efi.h"

typedef uint64_t EFI_LBA;

struct EFI_BLOCK_IO_MEDIA {
        uint32_t MediaId;
        BOOLEAN RemovableMedia;
        BOOLEAN MediaPresent;
        BOOLEAN LogicalPartition; // set on a partition's own Block I/O, clear on the whole disk
        BOOLEAN ReadOnly;
        BOOLEAN WriteCaching;
        uint32_t BlockSize;
        uint32_t IoAlign; // 0 or 1: any buffer; else the power of two every buffer address is a multiple of
        EFI_LBA LastBlock;
        // Revision 2 and later.
        EFI_LBA LowestAlignedLba;
        uint32_t LogicalBlocksPerPhysicalBlock;
        // Revision 3 and later.
        uint32_t OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x964e5b21, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

        uint64_t Revision;
        EFI_BLOCK_IO_MEDIA *Media;
        EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN extended_verification);
        // buffer_size is a multiple of the block size; buffer is aligned as Media->IoAlign asks.
        EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *self, uint32_t media_id, EFI_LBA lba, UINTN buffer_size,
                                       void *buffer);
        EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *self, uint32_t media_id, EFI_LBA lba, UINTN buffer_size,
                                        const void *buffer);
        EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *self);
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
