/*
 * partition_open takes the image device's path and cuts it at its last hard-drive node to reach
 * the whole disk's Block I/O. find_partition_node then offers up to three GPT header copies to
 * try_gpt. try_gpt reads one header and has verify_gpt check it, then reads the entry array into
 * firmware pages, checks its CRC and builds a hard-drive node for the first entry of the wanted
 * type. device_path_replace_node serves both steps: with no new node it yields the disk's path,
 * and with the built node the partition's, which LocateDevicePath turns into the handle whose root
 * directory is opened.
 */
#include "part-discovery.h"

#include "device-path-util.h"
#include "util.h"

static constexpr uint8_t GPT_SIGNATURE[8] = { 'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T' };
static constexpr uint32_t GPT_REVISION_1_0 = 0x00010000;
// The fields a header must hold end at byte 92; HeaderSize may be larger, up to one block.
static constexpr uint32_t GPT_HEADER_SIZE_MIN = 92;
// Entry sizes must be whole multiples of this, so every entry holds the 48 bytes of
// GptPartitionEntry read from it.
static constexpr uint32_t GPT_ENTRY_SIZE_UNIT = 128;
// Caps the entry count, and with it the entry array that each copy reads, allocates and checksums.
static constexpr uint32_t GPT_ENTRIES_MAX = 1024;
// Stored in the built node's MBRType, marking the partition as one from a GUID Partition Table.
static constexpr uint8_t MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;

// The end-of-entire-path node: its little-endian Length of 4 is a bare node header with no data.
static constexpr EFI_DEVICE_PATH_PROTOCOL END_NODE = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { 4, 0 } };

EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *new_node) {
        EFI_ASSERT(path);
        EFI_ASSERT(node);

        // Bytes of path ahead of node, so node must lie inside path. Example: a node 30 bytes in,
        // replaced by a 42-byte hard-drive node, gives 30 + 42 + 4 = 76 bytes.
        size_t prefix = (size_t) ((const uint8_t *) node - (const uint8_t *) path);
        size_t new_len = new_node ? device_path_node_length(new_node) : 0;

        uint8_t *buf = static_cast<uint8_t *>(xmalloc(prefix + new_len + sizeof(END_NODE)));
        memcpy(buf, path, prefix);
        // With a null new_node the result is only the prefix and the end node, the path of what
        // lies above node.
        if (new_len > 0)
                memcpy(buf + prefix, new_node, new_len);
        memcpy(buf + prefix + new_len, &END_NODE, sizeof(END_NODE));
        return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buf);
}

// Leaves *ret untouched when CalculateCrc32 fails, so callers only ever compare a value that was
// computed.
static EFI_STATUS gpt_crc32(const void *data, size_t size, uint32_t *ret) {
        uint32_t crc = 0;
        EFI_STATUS err = BS->CalculateCrc32(data, size, &crc);
        if (EFI_ERROR(err))
                return err;
        *ret = crc;
        return EFI_SUCCESS;
}

bool verify_gpt(GptHeader *h, EFI_LBA lba) {
        EFI_ASSERT(h);

        if (memcmp(h->Signature, GPT_SIGNATURE, sizeof(GPT_SIGNATURE)) != 0)
                return false;
        // The CRC below covers HeaderSize bytes of the 512-byte block, so the bound comes first.
        if (h->HeaderSize < GPT_HEADER_SIZE_MIN || h->HeaderSize > GPT_BLOCK_SIZE)
                return false;
        if (h->Revision != GPT_REVISION_1_0)
                return false;

        // The CRC is defined over the header with its own CRC field zero; putting the stored value
        // back leaves the block as read, so try_gpt can still use every field.
        uint32_t stored = h->HeaderCRC32, computed = 0;
        h->HeaderCRC32 = 0;
        EFI_STATUS err = gpt_crc32(h, h->HeaderSize, &computed);
        h->HeaderCRC32 = stored;
        if (EFI_ERROR(err) || computed != stored)
                return false;

        // A copy naming another LBA as its own is refused, so a header found at the wrong place is
        // never taken for this copy.
        if (h->MyLBA != lba)
                return false;
        // A zero size would put every entry at offset 0; multiples of 128 keep each 48-byte read
        // inside its entry.
        if (h->SizeOfPartitionEntry == 0 || h->SizeOfPartitionEntry % GPT_ENTRY_SIZE_UNIT != 0)
                return false;
        // An empty table is refused, as is a count above the cap, which bounds the allocation
        // try_gpt makes from it.
        if (h->NumberOfPartitionEntries < 1 || h->NumberOfPartitionEntries > GPT_ENTRIES_MAX)
                return false;
        return true;
}

// Pages for a read buffer aligned as the medium asks, asked of the firmware directly: the entry
// array's size comes from the disk (up to 1024 entries of almost 4 GiB each), and a size the firmware
// cannot give must make this copy unusable rather than halt the machine. For alignments above a page
// the run is over-allocated and kept whole; *ret_buf is the aligned address inside it.
static EFI_STATUS allocate_io_buffer(uint64_t n_pages, uint32_t io_align, PageOwner *ret_run, void **ret_buf) {
        uint64_t extra_pages = 0;
        if (io_align > EFI_PAGE_SIZE) {
                // Rounding by mask only works for powers of two; other alignments are refused
                // rather than rounded.
                if ((io_align & (io_align - 1)) != 0)
                        return EFI_UNSUPPORTED;
                // One alignment's worth of spare pages leaves room to round up: io_align 8192 adds
                // 2 pages.
                extra_pages = EFI_SIZE_TO_PAGES(io_align);
        }
        uint64_t total_pages;
        // A wrapped sum counts as a size the firmware cannot give.
        if (__builtin_add_overflow(n_pages, extra_pages, &total_pages))
                return EFI_OUT_OF_RESOURCES;

        EFI_PHYSICAL_ADDRESS addr = 0;
        EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiLoaderData, total_pages, &addr);
        if (EFI_ERROR(err))
                return err;
        // PageOwner is handed the whole run at its unaligned start and full page count, not the
        // aligned pointer.
        ret_run->reset(PageRun{ addr, total_pages });

        if (extra_pages > 0)
                addr = (addr + io_align - 1) & ~((uint64_t) io_align - 1);
        *ret_buf = (void *) (uintptr_t) addr;
        return EFI_SUCCESS;
}

EFI_STATUS try_gpt(const EFI_GUID &type, EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_alternate_lba,
                   HARDDRIVE_DEVICE_PATH *ret_node) {
        EFI_ASSERT(block_io);
        EFI_ASSERT(ret_node);

        const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
        PageOwner header_pages(xmalloc_aligned_pages(1, media->IoAlign));
        GptHeader *h = static_cast<GptHeader *>(header_pages.ptr());

        // Reads exactly one 512-byte block; when this read fails, *ret_alternate_lba is left as
        // the caller set it.
        EFI_STATUS err = block_io->ReadBlocks(block_io, media->MediaId, lba, GPT_BLOCK_SIZE, h);
        if (EFI_ERROR(err))
                return err;

        // Noted before the copy is checked: a damaged primary still tells where its backup lies.
        if (ret_alternate_lba)
                *ret_alternate_lba = h->AlternateLBA;

        // Every failed header check is reported as a corrupted volume, which sends the search on
        // to the next copy.
        if (!verify_gpt(h, lba))
                return EFI_VOLUME_CORRUPTED;

        // At most 1024 entries of less than 4 GiB each: the product fits in 64 bits.
        uint64_t n = (uint64_t) h->NumberOfPartitionEntries * h->SizeOfPartitionEntry;
        // Rounded up to whole blocks for ReadBlocks: 128 entries of 128 bytes are 16384 bytes and
        // stay as they are; 3 entries of 128 bytes are 384, read as 512.
        uint64_t read_len = (n + GPT_BLOCK_SIZE - 1) / GPT_BLOCK_SIZE * GPT_BLOCK_SIZE;

        PageOwner entry_pages;
        void *entries = nullptr;
        err = allocate_io_buffer(EFI_SIZE_TO_PAGES(read_len), media->IoAlign, &entry_pages, &entries);
        // Every allocation failure, an unsupported alignment included, becomes
        // EFI_OUT_OF_RESOURCES, which the search treats as this copy being unusable.
        if (EFI_ERROR(err))
                return EFI_OUT_OF_RESOURCES;

        // The entry array lies where this copy's header says, so a backup header leads to its own
        // array.
        err = block_io->ReadBlocks(block_io, media->MediaId, h->PartitionEntryLBA, read_len, entries);
        if (EFI_ERROR(err))
                return err;

        uint32_t crc = 0;
        // The CRC covers the n bytes of entries only, not the padding read to fill the last block.
        if (EFI_ERROR(gpt_crc32(entries, n, &crc)) || crc != h->PartitionEntryArrayCRC32)
                return EFI_CRC_ERROR;

        for (uint32_t i = 0; i < h->NumberOfPartitionEntries; i++) {
                GptPartitionEntry entry;
                // Only the 48-byte leading part is copied out; the 64-bit product keeps the
                // entry's offset from wrapping.
                memcpy(&entry, (const uint8_t *) entries + (uint64_t) i * h->SizeOfPartitionEntry, sizeof(entry));

                if (memcmp(entry.PartitionTypeGUID, &type, sizeof(entry.PartitionTypeGUID)) != 0)
                        continue;
                // An entry ending before it starts is passed over, as its size below would wrap.
                if (entry.EndingLBA < entry.StartingLBA)
                        continue;

                HARDDRIVE_DEVICE_PATH node = {};
                node.Header.Type = MEDIA_DEVICE_PATH;
                node.Header.SubType = MEDIA_HARDDRIVE_DP;
                device_path_set_node_length(&node.Header, sizeof(node));
                // Partition numbers are 1-based: the entry at index 0 is partition 1.
                node.PartitionNumber = i + 1;
                node.PartitionStart = entry.StartingLBA;
                // EndingLBA is inclusive: 2048 to 1050623 gives 1048576 blocks.
                node.PartitionSize = entry.EndingLBA - entry.StartingLBA + 1;
                // The entry's unique GUID becomes the node's signature, which with SignatureType
                // GUID identifies the partition.
                memcpy(node.Signature, entry.UniquePartitionGUID, sizeof(node.Signature));
                node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
                node.SignatureType = SIGNATURE_TYPE_GUID;
                *ret_node = node;
                return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
}

// The last hard-drive node of a path, or null.
static const EFI_DEVICE_PATH_PROTOCOL *find_last_hard_drive_node(const EFI_DEVICE_PATH_PROTOCOL *path) {
        const EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
        for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !device_path_is_end(node); node = device_path_next_node(node)) {
                // A node shorter than its own header would never move the walk on.
                if (device_path_node_length(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL))
                        return nullptr;
                // A later hard-drive node replaces an earlier one, so the last in path order is
                // returned.
                if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP)
                        found = node;
        }
        return found;
}

// The disk's Block I/O, when it serves a whole disk with a medium large enough for a GPT.
static EFI_STATUS open_disk_block_io(const EFI_DEVICE_PATH_PROTOCOL *disk_path, EFI_BLOCK_IO_PROTOCOL **ret) {
        // LocateDevicePath advances the pointer it is given.
        EFI_DEVICE_PATH_PROTOCOL *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(disk_path);
        EFI_HANDLE disk = nullptr;
        // LocateDevicePath picks the handle with Block I/O that matches the longest leading part
        // of disk_path.
        EFI_STATUS err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL::guid, &remaining, &disk);
        if (EFI_ERROR(err))
                return err;

        // The firmware may not have bound its drivers to the disk yet; a failure here shows below.
        (void) BS->ConnectController(disk, nullptr, nullptr, TRUE);

        EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
        err = handle_protocol(disk, &block_io);
        if (EFI_ERROR(err))
                return err;
        if (!block_io || !block_io->Media)
                return EFI_NOT_FOUND;

        const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
        // LogicalPartition means the handle serves a partition, not the whole disk; a LastBlock of
        // 1 or less leaves nothing past the primary header at LBA 1.
        if (media->LogicalPartition || !media->MediaPresent || media->LastBlock <= 1)
                return EFI_NOT_FOUND;

        *ret = block_io;
        return EFI_SUCCESS;
}

// Tries the header copies in turn: LBA 1, its AlternateLBA, the medium's last block.
static EFI_STATUS find_partition_node(const EFI_GUID &type, EFI_BLOCK_IO_PROTOCOL *block_io,
                                      HARDDRIVE_DEVICE_PATH *ret_node) {
        // Stays 0 when the first read fails, as try_gpt sets it only after reading, and the
        // AlternateLBA step is then skipped.
        EFI_LBA alternate = 0;

        EFI_STATUS err = try_gpt(type, block_io, 1, &alternate, ret_node);
        // EFI_NOT_FOUND ends the search here: no other copy is tried.
        if (err == EFI_SUCCESS || err == EFI_NOT_FOUND)
                return err;

        if (alternate != 0) {
                err = try_gpt(type, block_io, alternate, nullptr, ret_node);
                if (err == EFI_SUCCESS || err == EFI_NOT_FOUND)
                        return err;
        }

        EFI_LBA last = block_io->Media->LastBlock;
        // The last block is skipped when it is the LBA just tried, and err then keeps that
        // attempt's failure.
        if (last != alternate)
                err = try_gpt(type, block_io, last, nullptr, ret_node);
        return err;
}

EFI_STATUS partition_open(const EFI_GUID &type, EFI_HANDLE device, EFI_HANDLE *ret_part_handle,
                          EFI_FILE_PROTOCOL **ret_root_dir) {
        EFI_ASSERT(device);
        EFI_ASSERT(ret_part_handle);
        EFI_ASSERT(ret_root_dir);

        EFI_DEVICE_PATH_PROTOCOL *device_path = nullptr;
        EFI_STATUS err = handle_protocol(device, &device_path);
        if (EFI_ERROR(err))
                return err;
        // A null path is treated like a missing one.
        if (!device_path)
                return EFI_NOT_FOUND;

        // Without a hard-drive node there is nothing to cut the path at, so there is no disk to
        // search.
        const EFI_DEVICE_PATH_PROTOCOL *part_node = find_last_hard_drive_node(device_path);
        if (!part_node)
                return EFI_NOT_FOUND;

        HARDDRIVE_DEVICE_PATH esp_node;
        {
                // The inner block frees the disk's path once the table has been searched.
                PoolPtr<EFI_DEVICE_PATH_PROTOCOL> disk_path(device_path_replace_node(device_path, part_node, nullptr));
                EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
                err = open_disk_block_io(disk_path.get(), &block_io);
                if (EFI_ERROR(err))
                        return err;

                err = find_partition_node(type, block_io, &esp_node);
                if (EFI_ERROR(err))
                        return err;
        }

        // The same prefix with the node built from the table, so the partition is looked for on
        // the very disk that was read.
        PoolPtr<EFI_DEVICE_PATH_PROTOCOL> esp_path(
                device_path_replace_node(device_path, part_node, &esp_node.Header));
        EFI_DEVICE_PATH_PROTOCOL *remaining = esp_path.get();
        EFI_HANDLE part_handle = nullptr;
        err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL::guid, &remaining, &part_handle);
        if (EFI_ERROR(err))
                return err;

        EFI_FILE_PROTOCOL *root_dir = nullptr;
        err = volume_open_root(part_handle, &root_dir);
        if (EFI_ERROR(err))
                return err;

        *ret_part_handle = part_handle;
        *ret_root_dir = root_dir;
        return EFI_SUCCESS;
}
