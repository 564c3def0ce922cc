// Disks for the fake firmware: in-memory media served through EFI_BLOCK_IO_PROTOCOL, with the firmware's
// rules for reads (media id, whole blocks, the medium's bounds, buffer alignment), injectable read
// failures, and a builder for GUID partition tables with their CRCs.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "fakefw.h"

#include "efi/block-io.h"

namespace fakefw {

struct FakeBlockIo {
        EFI_BLOCK_IO_PROTOCOL proto{}; // first: the stub's protocol pointer leads here
        EFI_BLOCK_IO_MEDIA media{};
        std::vector<uint8_t> data; // the whole medium
        DevicePath path;
        EFI_HANDLE handle = nullptr;

        // A read that touches this LBA fails with the status.
        std::map<EFI_LBA, EFI_STATUS> read_errors;
        struct Read {
                EFI_LBA lba;
                UINTN size;
                uintptr_t buffer;
        };
        std::vector<Read> reads; // every ReadBlocks call, including refused ones
};

// One partition of a GPT built by write_gpt. Entries are placed at their index; gaps stay all zero.
struct GptPart {
        uint32_t index;
        EFI_GUID type;
        EFI_GUID uuid;
        uint64_t start_lba;
        uint64_t end_lba;
};

struct GptLayout {
        uint32_t n_entries = 128;
        uint32_t entry_size = 128;
        std::vector<GptPart> parts;
        EFI_GUID disk_guid = { 0x11223344, 0x5566, 0x7788, { 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00 } };
};

// GPT header field offsets, as UEFI lays them down.
namespace gpt {
constexpr size_t SIGNATURE = 0, REVISION = 8, HEADER_SIZE = 12, HEADER_CRC = 16, MY_LBA = 24, ALTERNATE_LBA = 32,
                 FIRST_USABLE = 40, LAST_USABLE = 48, DISK_GUID = 56, ENTRY_LBA = 72, N_ENTRIES = 80, ENTRY_SIZE = 84,
                 ENTRIES_CRC = 88;
}

class FakeDisks {
public:
        explicit FakeDisks(Firmware &fw);
        FakeDisks(const FakeDisks &) = delete;

        // A Block I/O on a new firmware handle that also carries `path` as its device path.
        FakeBlockIo &add(const DevicePath &path, uint64_t n_blocks, uint32_t block_size = 512,
                         bool logical_partition = false);
        // A partition of `disk`: its own logical Block I/O over the blocks, and a file system volume, both
        // on the handle whose device path is the disk's path plus the GPT hard-drive node.
        Volume &add_partition_volume(FakeBlockIo &disk, uint32_t number, uint64_t start_lba, uint64_t n_blocks,
                                     const EFI_GUID &uuid);

private:
        Firmware &fw_;
        std::vector<std::unique_ptr<FakeBlockIo>> disks_;
};

// Writes a primary GPT (header at LBA 1, entries from LBA 2) and its backup (entries before the last
// block, header in the last block) into the medium, with every CRC right.
void write_gpt(FakeBlockIo &disk, const GptLayout &layout);

// Field access in a block of the medium, little-endian.
uint64_t disk_get(const FakeBlockIo &disk, EFI_LBA lba, size_t offset, size_t width);
void disk_put(FakeBlockIo &disk, EFI_LBA lba, size_t offset, size_t width, uint64_t value);
// Recomputes the header CRC of the header copy at `lba` (after a test changed a field).
void gpt_fix_header_crc(FakeBlockIo &disk, EFI_LBA lba);
// Recomputes the entry array CRC of the copy at `lba` and then its header CRC.
void gpt_fix_entries_crc(FakeBlockIo &disk, EFI_LBA lba);

} // namespace fakefw
