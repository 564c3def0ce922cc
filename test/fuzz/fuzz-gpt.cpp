// A GPT is read from whatever disk the image was loaded from. Input: one byte of flags, then the disk's
// first blocks (a disk of at least three 512-byte blocks). Flag bits 0 and 1 make the header CRC and
// the entry array CRC of the copy at LBA 1 right before the disk is read, so mutated tables get past
// their checks; bits 4-7 pick the medium's IoAlign (at most a page). The copy at LBA 1 is tried, then its AlternateLBA.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi/block-io.h"
#include "part-discovery.h"
#include "support/fuzz-firmware.h"

namespace {

constexpr size_t BLOCK = 512;

uint32_t crc32(const uint8_t *p, size_t n) {
        uint32_t c = 0xffffffffu;
        for (size_t i = 0; i < n; i++) {
                c ^= p[i];
                for (int k = 0; k < 8; k++)
                        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xffffffffu;
}

EFI_STATUS EFIAPI calculate_crc32(const void *data, UINTN size, uint32_t *out) {
        if (!data || size == 0 || !out)
                return EFI_INVALID_PARAMETER;
        *out = crc32(static_cast<const uint8_t *>(data), size);
        return EFI_SUCCESS;
}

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

uint32_t le32(const uint8_t *p) {
        return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}
uint64_t le64(const uint8_t *p) {
        return le32(p) | ((uint64_t) le32(p + 4) << 32);
}
void put32(uint8_t *p, uint32_t v) {
        for (int i = 0; i < 4; i++)
                p[i] = (uint8_t) (v >> (8 * i));
}

// Makes the CRCs of the copy at LBA 1 right where the fields allow it.
void fix_crcs(uint8_t flags) {
        uint8_t *h = disk + BLOCK;
        if (flags & 2) {
                uint64_t entry_lba = le64(h + 72);
                uint64_t n = (uint64_t) le32(h + 80) * le32(h + 84);
                if (entry_lba < disk_size / BLOCK && n > 0 && n <= disk_size - entry_lba * BLOCK)
                        put32(h + 88, crc32(disk + entry_lba * BLOCK, n));
        }
        if (flags & 1) {
                uint32_t header_size = le32(h + 12);
                if (header_size >= 20 && header_size <= BLOCK) {
                        put32(h + 16, 0);
                        put32(h + 16, crc32(h, header_size));
                }
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 + 3 * BLOCK)
                return 0;
        fuzz_firmware_setup();
        BS->CalculateCrc32 = calculate_crc32;

        uint8_t flags = data[0];
        disk_size = (size - 1) / BLOCK * BLOCK;
        disk = static_cast<uint8_t *>(malloc(disk_size));
        memcpy(disk, data + 1, disk_size);
        fix_crcs(flags);

        media = {};
        media.MediaId = 7;
        media.MediaPresent = TRUE;
        media.BlockSize = BLOCK;
        // Up to a page: larger alignments make the allocator give back the pages around the aligned run,
        // which this fuzz firmware does not model.
        unsigned align_shift = flags >> 4;
        media.IoAlign = align_shift ? 1u << (align_shift < 12 ? align_shift : 12) : 0;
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
