// In-memory disks behind EFI_BLOCK_IO_PROTOCOL, and a GPT builder.
#include "fake-block-io.h"

#include "fakefw-internal.h"

namespace fakefw {

namespace {

// Valid because proto is the first member of FakeBlockIo, so the protocol pointer handed out is
// also the record's address.
FakeBlockIo *block_io_rec(EFI_BLOCK_IO_PROTOCOL *self) {
        return reinterpret_cast<FakeBlockIo *>(self);
}

EFI_STATUS EFIAPI bio_reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) {
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bio_read(EFI_BLOCK_IO_PROTOCOL *self, uint32_t media_id, EFI_LBA lba, UINTN size, void *buffer) {
        Firmware::current()->note("BlockIo.ReadBlocks");
        FakeBlockIo *d = block_io_rec(self);
        // Logged before any check, so refused reads appear in reads too.
        d->reads.push_back({ lba, size, (uintptr_t) buffer });
        const EFI_BLOCK_IO_MEDIA &m = d->media;
        if (!m.MediaPresent)
                return EFI_NO_MEDIA;
        if (media_id != m.MediaId)
                return EFI_MEDIA_CHANGED;
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        // A zero-size read succeeds once media, id and buffer are accepted, and copies nothing.
        if (size == 0)
                return EFI_SUCCESS;
        if (size % m.BlockSize != 0)
                return EFI_BAD_BUFFER_SIZE;
        // An IoAlign of 0 or 1 means no alignment is required.
        if (m.IoAlign > 1 && (uintptr_t) buffer % m.IoAlign != 0)
                return EFI_INVALID_PARAMETER;
        // Here blocks is at least 1, since size is non-zero and a whole number of blocks.
        uint64_t blocks = size / m.BlockSize;
        // Compared by subtraction so that lba plus blocks cannot overflow: with LastBlock 99, a
        // 3-block read at LBA 98 needs 2 more blocks where only 1 remains, and is refused.
        if (lba > m.LastBlock || blocks - 1 > m.LastBlock - lba)
                return EFI_INVALID_PARAMETER;
        // Any injected LBA inside the read fails it; with an error at LBA 10, a 4-block read from
        // LBA 8 fails because 10 - 8 is below 4. The map is ordered, so among several hits the
        // lowest LBA's status wins.
        for (auto &[bad, status] : d->read_errors)
                if (bad >= lba && bad - lba < blocks)
                        return status;
        copy_bytes(buffer, d->data.data() + lba * m.BlockSize, size);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bio_write(EFI_BLOCK_IO_PROTOCOL *, uint32_t, EFI_LBA, UINTN, const void *) {
        // Writes go to Firmware::unsupported and never touch the medium.
        return Firmware::current()->unsupported("BlockIo.WriteBlocks");
}

EFI_STATUS EFIAPI bio_flush(EFI_BLOCK_IO_PROTOCOL *) {
        return EFI_SUCCESS;
}

} // namespace

FakeDisks::FakeDisks(Firmware &fw) : fw_(fw) {}

FakeBlockIo &FakeDisks::add(const DevicePath &path, uint64_t n_blocks, uint32_t block_size, bool logical_partition) {
        // Each disk is held through unique_ptr so the proto, media and path handed to the firmware
        // keep their addresses as disks_ grows.
        auto d = std::make_unique<FakeBlockIo>();
        d->proto.Revision = 0x00020001;
        d->proto.Media = &d->media;
        d->proto.Reset = bio_reset;
        d->proto.ReadBlocks = bio_read;
        d->proto.WriteBlocks = bio_write;
        d->proto.FlushBlocks = bio_flush;
        // Reads must pass this MediaId or get EFI_MEDIA_CHANGED.
        d->media.MediaId = 0x5a;
        d->media.MediaPresent = TRUE;
        d->media.LogicalPartition = logical_partition ? TRUE : FALSE;
        d->media.BlockSize = block_size;
        d->media.IoAlign = 0;
        // LastBlock is the highest valid LBA: 2048 blocks give 2047.
        d->media.LastBlock = n_blocks - 1;
        d->data.assign(n_blocks * block_size, 0);
        d->path = path;
        // A null handle asks install_protocol for a new handle; the device path then goes on that
        // same handle.
        d->handle = fw_.install_protocol(nullptr, EFI_BLOCK_IO_PROTOCOL::guid, &d->proto);
        fw_.install_protocol(d->handle, EFI_DEVICE_PATH_PROTOCOL::guid, d->path.get());
        disks_.push_back(std::move(d));
        return *disks_.back();
}

Volume &FakeDisks::add_partition_volume(FakeBlockIo &disk, uint32_t number, uint64_t start_lba, uint64_t n_blocks,
                                        const EFI_GUID &uuid) {
        DevicePath path = disk.path;
        path.hard_drive(number, start_lba, n_blocks, uuid);
        Volume &vol = fw_.add_volume(path);

        auto p = std::make_unique<FakeBlockIo>();
        // Copying proto takes the disk's function pointers; Media is then pointed at the
        // partition's own media, not the disk's.
        p->proto = disk.proto;
        p->proto.Media = &p->media;
        p->media = disk.media;
        p->media.LogicalPartition = TRUE;
        p->media.LastBlock = n_blocks - 1;
        // The partition gets a copy of the disk's blocks as they are now; later writes into the
        // disk's data, such as a GPT, do not show through, so the disk must be filled first for
        // the partition to see it.
        p->data.assign(disk.data.begin() + (ptrdiff_t) (start_lba * disk.media.BlockSize),
                       disk.data.begin() + (ptrdiff_t) ((start_lba + n_blocks) * disk.media.BlockSize));
        p->path = path;
        p->handle = vol.handle();
        fw_.install_protocol(vol.handle(), EFI_BLOCK_IO_PROTOCOL::guid, &p->proto);
        disks_.push_back(std::move(p));
        return vol;
}

uint64_t disk_get(const FakeBlockIo &disk, EFI_LBA lba, size_t offset, size_t width) {
        // Little-endian over the medium, and .at makes a field past its end throw; bytes 0x34,
        // 0x12 read with width 2 give 0x1234.
        size_t base = lba * disk.media.BlockSize + offset;
        uint64_t v = 0;
        for (size_t i = 0; i < width; i++)
                v |= (uint64_t) disk.data.at(base + i) << (8 * i);
        return v;
}

void disk_put(FakeBlockIo &disk, EFI_LBA lba, size_t offset, size_t width, uint64_t value) {
        size_t base = lba * disk.media.BlockSize + offset;
        for (size_t i = 0; i < width; i++)
                disk.data.at(base + i) = (uint8_t) (value >> (8 * i));
}

void gpt_fix_header_crc(FakeBlockIo &disk, EFI_LBA lba) {
        // HeaderSize is clamped to the block so the CRC never reads past the header's own block.
        uint32_t size = (uint32_t) disk_get(disk, lba, gpt::HEADER_SIZE, 4);
        if (size > disk.media.BlockSize)
                size = disk.media.BlockSize;
        // The CRC field is zeroed first because the checksum is computed over the header with that
        // field at zero.
        disk_put(disk, lba, gpt::HEADER_CRC, 4, 0);
        disk_put(disk, lba, gpt::HEADER_CRC, 4, crc32(disk.data.data() + lba * disk.media.BlockSize, size));
}

void gpt_fix_entries_crc(FakeBlockIo &disk, EFI_LBA lba) {
        uint64_t entry_lba = disk_get(disk, lba, gpt::ENTRY_LBA, 8);
        // The array covers entry count times entry size bytes, starting at this copy's entry LBA.
        uint64_t n = disk_get(disk, lba, gpt::N_ENTRIES, 4) * disk_get(disk, lba, gpt::ENTRY_SIZE, 4);
        disk_put(disk, lba, gpt::ENTRIES_CRC, 4, crc32(disk.data.data() + entry_lba * disk.media.BlockSize, n));
        // The entries CRC lives inside the header, so the header CRC must be recomputed after it.
        gpt_fix_header_crc(disk, lba);
}

void write_gpt(FakeBlockIo &disk, const GptLayout &layout) {
        const uint64_t bs = disk.media.BlockSize, last = disk.media.LastBlock;
        const uint64_t array_bytes = (uint64_t) layout.n_entries * layout.entry_size;
        // Rounded up to whole blocks: the default 128 entries of 128 bytes make 16384 bytes, which
        // is 32 blocks of 512.
        const uint64_t array_blocks = (array_bytes + bs - 1) / bs;

        std::vector<uint8_t> array(array_bytes, 0);
        for (const GptPart &p : layout.parts) {
                // Each part goes at its own index; an index at or beyond n_entries makes .at
                // throw.
                size_t off = (size_t) p.index * layout.entry_size;
                copy_bytes(&array.at(off), &p.type, 16);
                copy_bytes(&array.at(off + 16), &p.uuid, 16);
                for (int i = 0; i < 8; i++) {
                        array.at(off + 32 + i) = (uint8_t) (p.start_lba >> (8 * i));
                        array.at(off + 40 + i) = (uint8_t) (p.end_lba >> (8 * i));
                }
        }
        const uint32_t array_crc = crc32(array.data(), array.size());

        auto put_copy = [&](uint64_t my_lba, uint64_t alternate, uint64_t entry_lba) {
                // The array is written before the header; the two lie in different blocks, so
                // zeroing the header block leaves the array intact.
                copy_bytes(disk.data.data() + entry_lba * bs, array.data(), array.size());
                fill_bytes(disk.data.data() + my_lba * bs, 0, bs);
                static const char sig[] = "EFI PART";
                copy_bytes(disk.data.data() + my_lba * bs, sig, 8);
                disk_put(disk, my_lba, gpt::REVISION, 4, 0x00010000);
                disk_put(disk, my_lba, gpt::HEADER_SIZE, 4, 92);
                disk_put(disk, my_lba, gpt::MY_LBA, 8, my_lba);
                disk_put(disk, my_lba, gpt::ALTERNATE_LBA, 8, alternate);
                // With the default 32-block array the primary takes LBAs 1 to 33, so usable space
                // starts at 34; on a 2048-block disk the backup array starts at 2015 and the last
                // usable LBA is 2014.
                disk_put(disk, my_lba, gpt::FIRST_USABLE, 8, 2 + array_blocks);
                disk_put(disk, my_lba, gpt::LAST_USABLE, 8, last - 1 - array_blocks);
                copy_bytes(disk.data.data() + my_lba * bs + gpt::DISK_GUID, &layout.disk_guid, 16);
                disk_put(disk, my_lba, gpt::ENTRY_LBA, 8, entry_lba);
                disk_put(disk, my_lba, gpt::N_ENTRIES, 4, layout.n_entries);
                disk_put(disk, my_lba, gpt::ENTRY_SIZE, 4, layout.entry_size);
                // ENTRIES_CRC is set before the header CRC, which covers it.
                disk_put(disk, my_lba, gpt::ENTRIES_CRC, 4, array_crc);
                gpt_fix_header_crc(disk, my_lba);
        };
        put_copy(1, last, 2);
        // The backup header points back at the primary and keeps its array in the blocks just
        // before the last one.
        put_copy(last, 1, last - array_blocks);
}

} // namespace fakefw
