// A GPT is read from whatever disk the image was loaded from. Input: one byte of flags, then the disk's
// first blocks (a disk of at least three 512-byte blocks). Flag bits 0 and 1 make the header CRC and
// the entry array CRC of the copy at LBA 1 right before the disk is read, so mutated tables get past
// their checks; bits 4-7 pick the medium's IoAlign (0, or 2 to 32768: above a page the aligned allocator
// gives back the pages around the run it keeps). The copy at LBA 1 is tried, then its AlternateLBA.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi/block-io.h"
#include "part-discovery.h"
#include "support/fuzz-firmware.h"
#include "unaligned.h"

namespace {

constexpr size_t BLOCK = 512;

uint8_t *disk;
size_t disk_size;
EFI_BLOCK_IO_MEDIA media;

EFI_STATUS EFIAPI read_blocks(EFI_BLOCK_IO_PROTOCOL *, uint32_t media_id, EFI_LBA lba, UINTN size, void *buf) {
        if (media_id != media.MediaId || !buf || size % BLOCK != 0)
                return EFI_INVALID_PARAMETER;
        if (media.IoAlign > 1 && (uintptr_t) buf % media.IoAlign != 0)
                abort(); // the stub must align every buffer as the medium asks
        uint64_t blocks = size / BLOCK;
        if (lba > media.LastBlock || (blocks > 0 && blocks - 1 > media.LastBlock - lba))
                return EFI_INVALID_PARAMETER;
        memcpy(buf, disk + lba * BLOCK, size);
        return EFI_SUCCESS;
}

EFI_BLOCK_IO_PROTOCOL block_io = { 0x00010000, &media, nullptr, read_blocks, nullptr, nullptr };

uint32_t crc32(const void *p, size_t n) {
        uint32_t crc = 0;
        BS->CalculateCrc32(p, n, &crc);
        return crc;
}

// Makes the CRCs of the copy at LBA 1 right where the fields allow it.
void fix_crcs(uint8_t flags) {
        uint8_t *h = disk + BLOCK;
        if (flags & 2) {
                uint64_t entry_lba = read_le64(h, 72);
                uint64_t n = (uint64_t) read_le32(h, 80) * read_le32(h, 84);
                if (entry_lba < disk_size / BLOCK && n > 0 && n <= disk_size - entry_lba * BLOCK)
                        write_le32(h, 88, crc32(disk + entry_lba * BLOCK, n));
        }
        if (flags & 1) {
                uint32_t header_size = read_le32(h, 12);
                if (header_size >= 20 && header_size <= BLOCK) {
                        write_le32(h, 16, 0);
                        write_le32(h, 16, crc32(h, header_size));
                }
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 + 3 * BLOCK)
                return 0;
        fuzz_firmware_setup();

        uint8_t flags = data[0];
        disk_size = (size - 1) / BLOCK * BLOCK;
        disk = static_cast<uint8_t *>(malloc(disk_size));
        memcpy(disk, data + 1, disk_size);
        fix_crcs(flags);

        media = {};
        media.MediaId = 7;
        media.MediaPresent = TRUE;
        media.BlockSize = BLOCK;
        unsigned align_shift = flags >> 4;
        media.IoAlign = align_shift ? 1u << align_shift : 0;
        media.LastBlock = disk_size / BLOCK - 1;

        HARDDRIVE_DEVICE_PATH node;
        EFI_LBA alternate = 0;
        EFI_STATUS err = try_gpt(ESP_GUID, &block_io, 1, &alternate, &node);
        if (err == EFI_SUCCESS && (node.PartitionNumber == 0 || device_path_node_length(&node.Header) != 42))
                abort();
        if (EFI_ERROR(err) && err != EFI_NOT_FOUND && alternate != 0)
                (void) try_gpt(ESP_GUID, &block_io, alternate, nullptr, &node);
        if (fuzz_firmware_live_page_runs() != 0)
                abort(); // every page run is released before try_gpt returns

        free(disk);
        return 0;
}
