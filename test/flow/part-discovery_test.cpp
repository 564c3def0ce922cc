// Finding the ESP of the boot disk through its GPT: the disk path, the header copies tried and in which
// order, the checks of a header, the entry chosen and the hard-drive node built for it.
#include <cstring>
#include <string>
#include <vector>

#include "fake-block-io.h"
#include "fakefw.h"

#include "part-discovery.h"
#include "util.h"

using namespace fakefw;

namespace {

// Tests the search that partition_open runs for the ESP on the disk of a given partition, along
// with its parts try_gpt, verify_gpt and device_path_replace_node, against a fake firmware whose
// block devices record every read. The PartDiscovery fixture builds a GPT disk and adds a volume
// for each of its two entries. Each volume holds a file "\which" whose contents tell the two
// apart, and the search starts from the data partition's handle. Tests damage header bytes, media
// fields or read results and then compare the LBAs read with an expected sequence, which pins down
// the order in which table copies are tried. TryGpt calls try_gpt directly on LBA 1 of a fresh
// disk, and the header-check test works on a 512-byte copy of LBA 1 whose CRC it reseals after
// each change.
constexpr EFI_GUID LINUX_DATA = { 0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };
constexpr EFI_GUID ESP_UUID = { 0xaaaa0001, 0x1111, 0x2222, { 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66 } };
constexpr EFI_GUID ESP2_UUID = { 0xaaaa0002, 0x1111, 0x2222, { 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66 } };
constexpr EFI_GUID DATA_UUID = { 0xbbbb0001, 0x1111, 0x2222, { 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66 } };

constexpr uint64_t DISK_BLOCKS = 2048;
// With 2048 blocks LAST is 2047, the block read for the backup header, and BACKUP_ENTRIES is 2015,
// the first block of the backup entry array.
constexpr uint64_t LAST = DISK_BLOCKS - 1;
constexpr uint64_t BACKUP_ENTRIES = LAST - 32; // 128 entries of 128 bytes: 32 blocks

class PartDiscovery : public FakeFirmwareTest {
protected:
        // Every disk and partition volume comes from this helper, which is built on the fixture's
        // fake firmware fw.
        FakeDisks disks{ fw };

        // A GPT disk with the ESP as partition 1 and the image on partition 2.
        FakeBlockIo *disk = nullptr;
        // Left null until make_gpt_disk runs; tests that write their own layout set only data.
        Volume *esp = nullptr;
        Volume *data = nullptr;

        // Each disk on a controller of its own, so that table cases in one test never find an earlier disk.
        uint8_t next_device = 3;
        // Each call replaces disk with a new one while earlier disks stay in disks; the defaults
        // give 2048 blocks of 512 bytes.
        void make_disk(uint64_t blocks = DISK_BLOCKS, uint32_t block_size = 512) {
                disk = &disks.add(DevicePath().pci(0, next_device++), blocks, block_size);
        }

        // The volumes mirror the table: index 0 (LBA 40 to 999) becomes partition 1 with 960
        // blocks, and index 1 (1000 to 1999) becomes partition 2 with 1000 blocks, each size being
        // end minus start plus one.
        void make_gpt_disk() {
                make_disk();
                write_gpt(*disk, GptLayout{ .parts = { { 0, ESP_GUID, ESP_UUID, 40, 999 },
                                                       { 1, LINUX_DATA, DATA_UUID, 1000, 1999 } } });
                esp = &disks.add_partition_volume(*disk, 1, 40, 960, ESP_UUID);
                // The file contents, "esp" or "data", are what open_from_data hands back to show
                // which volume was opened.
                esp->add_file(u"\\which", std::string("esp"));
                data = &disks.add_partition_volume(*disk, 2, 1000, 1000, DATA_UUID);
                data->add_file(u"\\which", std::string("data"));
        }

        // Reads only the current disk's log, in the order the reads were issued.
        std::vector<EFI_LBA> read_lbas() const {
                std::vector<EFI_LBA> r;
                for (auto &rd : disk->reads)
                        r.push_back(rd.lba);
                return r;
        }

        // partition_open from the data partition; on success returns what the root directory holds.
        EFI_STATUS open_from_data(std::string *which = nullptr) {
                // Both outputs start null so the failure branch can check that partition_open
                // leaves them null.
                EFI_HANDLE part = nullptr;
                EFI_FILE_PROTOCOL *root = nullptr;
                EFI_STATUS err = partition_open(ESP_GUID, data->handle(), &part, &root);
                if (err != EFI_SUCCESS) {
                        EXPECT_EQ(part, nullptr);
                        EXPECT_EQ(root, nullptr);
                        return err;
                }
                // On success the handle must be the ESP volume's own, not the disk's; root is held
                // by a FileHandle for the rest of the call.
                EXPECT_EQ(part, esp->handle());
                FileHandle owned(root);
                char *buf = nullptr;
                size_t size = 0;
                EXPECT_EQ(file_read(root, u"\\which", &buf, &size), EFI_SUCCESS);
                // which is set only when the caller passed it and the read returned a buffer, so
                // on failure it stays as the caller left it.
                if (which && buf)
                        *which = std::string(buf, size);
                free_pool(buf);
                return err;
        }
};

TEST_F(PartDiscovery, FindsTheEspOfTheImagesDisk) {
        make_gpt_disk();
        std::string which;
        EXPECT_EQ(open_from_data(&which), EFI_SUCCESS);
        EXPECT_EQ(which, "esp");
        // Drivers are connected to the whole disk before its Block I/O is used.
        ASSERT_EQ(fw.connect_controller_calls.size(), 1u);
        EXPECT_EQ(fw.connect_controller_calls[0], disk->handle);
        // The primary table answers: its header, then its entry array.
        EXPECT_EQ(read_lbas(), (std::vector<EFI_LBA>{ 1, 2 }));
        // The header is one 512-byte block; the entry array of 128 entries of 128 bytes is fetched
        // in a single 16384-byte read at LBA 2.
        EXPECT_EQ(disk->reads[0].size, 512u);
        EXPECT_EQ(disk->reads[1].size, 128u * 128u);
}

TEST_F(PartDiscovery, ReadBuffersFollowIoAlign) {
        // The fake refuses a buffer that is not aligned as the medium asks.
        for (uint32_t align : { 0u, 512u, 8192u, 65536u }) {
                // make_gpt_disk puts each pass on a new disk, so the two reads counted belong to
                // this alignment alone.
                SCOPED_TRACE(align);
                make_gpt_disk();
                disk->media.IoAlign = align;
                EXPECT_EQ(open_from_data(), EFI_SUCCESS);
                ASSERT_EQ(disk->reads.size(), 2u);
                for (auto &rd : disk->reads)
                        EXPECT_EQ(rd.buffer % (align ? align : 1), 0u);
        }
}

TEST_F(PartDiscovery, NoHardDriveNodeMeansNoDiskRead) {
        make_gpt_disk();
        // This path carries a URI node and no hard-drive node, so the search has no disk to read
        // and the GPT disk's log stays empty.
        Volume &net = fw.add_volume(DevicePath().pci(0, 4).uri("http://boot.example/image.efi"));
        EFI_HANDLE part = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        EXPECT_TRUE(EFI_ERROR(partition_open(ESP_GUID, net.handle(), &part, &root)));
        EXPECT_EQ(root, nullptr);
        EXPECT_TRUE(disk->reads.empty());

        // A handle without a device path at all.
        EFI_HANDLE bare = fw.create_handle();
        EXPECT_TRUE(EFI_ERROR(partition_open(ESP_GUID, bare, &part, &root)));
        EXPECT_TRUE(disk->reads.empty());
}

TEST_F(PartDiscovery, UnsuitableDiskMediaEndTheSearchBeforeAnyRead) {
        struct Case {
                const char *name;
                void (*change)(EFI_BLOCK_IO_MEDIA &m);
        } cases[] = {
                { "last block 1", [](EFI_BLOCK_IO_MEDIA &m) { m.LastBlock = 1; } },
                { "no medium", [](EFI_BLOCK_IO_MEDIA &m) { m.MediaPresent = FALSE; } },
                { "a partition's Block I/O", [](EFI_BLOCK_IO_MEDIA &m) { m.LogicalPartition = TRUE; } },
        };
        for (auto &c : cases) {
                // Each case gets a fresh disk with a valid table, so only the changed media field
                // can stop the search before LBA 1 is read.
                SCOPED_TRACE(c.name);
                make_gpt_disk();
                c.change(disk->media);
                EXPECT_TRUE(EFI_ERROR(open_from_data()));
                EXPECT_TRUE(disk->reads.empty());
        }
}

// Which copies are read, in which order, and whether the ESP is found in the end.
TEST_F(PartDiscovery, HeaderCopiesAreTriedInOrder) {
        // reads is the exact LBA sequence; the read-error cases show that EFI_DEVICE_ERROR lets
        // the search move on to the next copy, while EFI_NOT_FOUND from any read ends it.
        struct Case {
                const char *name;
                void (*damage)(FakeBlockIo &d);
                std::vector<EFI_LBA> reads;
                bool found;
        } cases[] = {
                { "primary header CRC wrong: its AlternateLBA next",
                  [](FakeBlockIo &d) { disk_put(d, 1, gpt::HEADER_CRC, 4, 0xdeadbeef); },
                  { 1, LAST, BACKUP_ENTRIES }, true },
                { "primary damaged and AlternateLBA 0: the last block next",
                  [](FakeBlockIo &d) {
                          // Zeroing AlternateLBA and setting revision 1.1 fails the primary on its
                          // fields; the CRC is resealed so the failure does not come from the
                          // checksum, and with no alternate known the last block is read next.
                          disk_put(d, 1, gpt::ALTERNATE_LBA, 8, 0);
                          disk_put(d, 1, gpt::REVISION, 4, 0x00010001);
                          gpt_fix_header_crc(d, 1);
                  },
                  { 1, LAST, BACKUP_ENTRIES }, true },
                { "primary entry array CRC wrong: the backup is used",
                  [](FakeBlockIo &d) { disk_put(d, 2, 0, 1, 0x55); },
                  { 1, 2, LAST, BACKUP_ENTRIES }, true },
                { "AlternateLBA elsewhere: it, then the last block",
                  [](FakeBlockIo &d) {
                          // The primary header stays valid, so its AlternateLBA of 1500 is read as
                          // the next header; it holds none, so LAST and its entries follow.
                          disk_put(d, 1, gpt::ALTERNATE_LBA, 8, 1500);
                          disk_put(d, 2, 0, 1, 0x55); // entry array broken
                          gpt_fix_header_crc(d, 1);
                  },
                  { 1, 2, 1500, LAST, BACKUP_ENTRIES }, true },
                { "LBA 1 unreadable: the last block next",
                  [](FakeBlockIo &d) { d.read_errors[1] = EFI_DEVICE_ERROR; },
                  { 1, LAST, BACKUP_ENTRIES }, true },
                { "LBA 1 read says not found: the search ends",
                  [](FakeBlockIo &d) { d.read_errors[1] = EFI_NOT_FOUND; },
                  { 1 }, false },
                { "entry array read says not found: the search ends",
                  [](FakeBlockIo &d) { d.read_errors[2] = EFI_NOT_FOUND; },
                  { 1, 2 }, false },
                { "no GPT on the disk",
                  [](FakeBlockIo &d) {
                          // Zeroes LBA 0 through 33, the primary header and its 32 entry blocks
                          // included.
                          std::fill(d.data.begin(), d.data.begin() + 34 * 512, 0);
                          // Zeroes the last 33 blocks, 2015 through 2047, so neither header
                          // verifies and no entry array is ever read.
                          std::fill(d.data.end() - 33 * 512, d.data.end(), 0);
                  },
                  { 1, LAST }, false },
                { "every copy damaged",
                  [](FakeBlockIo &d) {
                          // The CRCs are zeroed without being resealed, so both headers fail their
                          // checksum.
                          disk_put(d, 1, gpt::HEADER_CRC, 4, 0);
                          disk_put(d, LAST, gpt::HEADER_CRC, 4, 0);
                  },
                  { 1, LAST }, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                make_gpt_disk();
                c.damage(*disk);
                std::string which;
                EFI_STATUS err = open_from_data(&which);
                // The status is streamed so a failing case shows what partition_open returned.
                EXPECT_EQ(err == EFI_SUCCESS, c.found) << err;
                // which stays empty on failure because open_from_data fills it only on success.
                EXPECT_EQ(which, c.found ? "esp" : "");
                EXPECT_EQ(read_lbas(), c.reads);
        }
}

TEST_F(PartDiscovery, VerifiedTableWithoutEspEndsTheSearch) {
        make_disk();
        // The table verifies but lists no ESP entry, so the search stops with EFI_NOT_FOUND after
        // reading LBA 1 and 2.
        write_gpt(*disk, GptLayout{ .parts = { { 0, LINUX_DATA, DATA_UUID, 1000, 1999 } } });
        data = &disks.add_partition_volume(*disk, 1, 1000, 1000, DATA_UUID);
        EFI_HANDLE part = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        EXPECT_EQ(partition_open(ESP_GUID, data->handle(), &part, &root), EFI_NOT_FOUND);
        EXPECT_EQ(read_lbas(), (std::vector<EFI_LBA>{ 1, 2 })); // the backup is not read
}

TEST_F(PartDiscovery, LargeBlocksRefuseEveryRead) {
        make_disk(256, 4096);
        // No table is written to this 4096-byte-block disk; the reads show LBA 1 and then the last
        // block, 255, with no entry array in between.
        data = &disks.add_partition_volume(*disk, 2, 100, 100, DATA_UUID);
        EFI_HANDLE part = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        EXPECT_TRUE(EFI_ERROR(partition_open(ESP_GUID, data->handle(), &part, &root)));
        EXPECT_EQ(read_lbas(), (std::vector<EFI_LBA>{ 1, 255 }));
}

TEST_F(PartDiscovery, EspWithoutFileSystemIsNotOpened) {
        make_disk();
        write_gpt(*disk, GptLayout{ .parts = { { 0, ESP_GUID, ESP_UUID, 40, 999 },
                                               { 1, LINUX_DATA, DATA_UUID, 1000, 1999 } } });
        // Only the data entry gets a volume, so no partition handle exists for the ESP entry.
        data = &disks.add_partition_volume(*disk, 2, 1000, 1000, DATA_UUID);
        // No partition handle for the ESP: the longest match is the disk, which serves no file system.
        EFI_HANDLE part = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        EXPECT_TRUE(EFI_ERROR(partition_open(ESP_GUID, data->handle(), &part, &root)));
        EXPECT_EQ(root, nullptr);
}

// ---- one copy: try_gpt ----

class TryGpt : public PartDiscovery {
protected:
        // Builds a fresh disk for every call; alternate may be null when the caller has no use for
        // it.
        EFI_STATUS run(const GptLayout &layout, HARDDRIVE_DEVICE_PATH *node, EFI_LBA *alternate = nullptr) {
                make_disk();
                write_gpt(*disk, layout);
                return try_gpt(ESP_GUID, &disk->proto, 1, alternate, node);
        }
};

TEST_F(TryGpt, NodeDescribesTheFirstUsableEspEntry) {
        HARDDRIVE_DEVICE_PATH node;
        // Filling with 0xcc makes any field try_gpt leaves unwritten show up as a wrong value.
        memset(&node, 0xcc, sizeof(node));
        EFI_LBA alternate = 0;
        // Index 0: an ESP whose end lies before its start, passed over; index 2 and 3: two ESPs.
        ASSERT_EQ(run(GptLayout{ .parts = { { 0, ESP_GUID, DATA_UUID, 500, 499 },
                                            { 2, ESP_GUID, ESP_UUID, 2048, 4095 },
                                            { 3, ESP_GUID, ESP2_UUID, 100, 199 } } },
                      &node, &alternate),
                  EFI_SUCCESS);
        // The primary header names the last block as its alternate.
        EXPECT_EQ(alternate, LAST);
        EXPECT_EQ(node.Header.Type, MEDIA_DEVICE_PATH);
        EXPECT_EQ(node.Header.SubType, MEDIA_HARDDRIVE_DP);
        EXPECT_EQ(device_path_node_length(&node.Header), 42);
        // Index 2 is the first ESP whose range is usable, so it becomes partition 3, starting at
        // 2048 and 4095 minus 2048 plus 1 blocks long; index 3 is never chosen.
        EXPECT_EQ(node.PartitionNumber, 3u);
        EXPECT_EQ(node.PartitionStart, 2048u);
        EXPECT_EQ(node.PartitionSize, 2048u);
        EXPECT_EQ(memcmp(node.Signature, &ESP_UUID, 16), 0);
        EXPECT_EQ(node.MBRType, 2);
        EXPECT_EQ(node.SignatureType, 2);
}

TEST_F(TryGpt, EntryArrayStrideAndLength) {
        HARDDRIVE_DEVICE_PATH node;
        // Nine entries of 128 bytes: 1536 bytes are read, the CRC covers 1152.
        ASSERT_EQ(run(GptLayout{ .n_entries = 9, .parts = { { 8, ESP_GUID, ESP_UUID, 40, 99 } } }, &node), EFI_SUCCESS);
        ASSERT_EQ(disk->reads.size(), 2u);
        // 9 times 128 is 1152 bytes; rounded up to whole 512-byte blocks that is 3 blocks, or 1536
        // bytes, and index 8 becomes partition 9.
        EXPECT_EQ(disk->reads[1].size, 1536u);
        EXPECT_EQ(node.PartitionNumber, 9u);

        // Entries 256 bytes apart.
        ASSERT_EQ(run(GptLayout{ .n_entries = 4, .entry_size = 256, .parts = { { 1, ESP_GUID, ESP_UUID, 40, 99 } } },
                      &node),
                  EFI_SUCCESS);
        // With a 256-byte stride, index 1 starts at byte 256 of the array and is reported as
        // partition 2.
        EXPECT_EQ(node.PartitionNumber, 2u);
        EXPECT_EQ(memcmp(node.Signature, &ESP_UUID, 16), 0);
}

TEST_F(TryGpt, EntryArrayTooLargeToAllocateIsADamagedCopy) {
        HARDDRIVE_DEVICE_PATH node;
        make_gpt_disk();
        // 1024 entries of almost 4 GiB: no firmware gives that much.
        disk_put(*disk, 1, gpt::N_ENTRIES, 4, 1024);
        // 1024 entries of 0xffffff80 bytes each put the array near 4 TiB; the CRC is resealed so
        // only the size can make try_gpt fail.
        disk_put(*disk, 1, gpt::ENTRY_SIZE, 4, 0xffffff80);
        gpt_fix_header_crc(*disk, 1);
        EFI_STATUS err = try_gpt(ESP_GUID, &disk->proto, 1, nullptr, &node);
        EXPECT_TRUE(EFI_ERROR(err));
        // Any error other than EFI_NOT_FOUND counts as a damaged copy, because EFI_NOT_FOUND would
        // end the whole search.
        EXPECT_NE(err, EFI_NOT_FOUND);
        EXPECT_EQ(fw.halts(), 0u);
        // The whole search then goes on to the backup.
        std::string which;
        // The same disk is searched again: the primary fails as above and the intact backup gives
        // the ESP.
        EXPECT_EQ(open_from_data(&which), EFI_SUCCESS);
        EXPECT_EQ(which, "esp");
}

// ---- the header checks: verify_gpt ----

TEST_F(PartDiscovery, HeaderChecks) {
        make_gpt_disk();
        struct Case {
                const char *name;
                size_t offset, width;
                uint64_t value;
        } cases[] = {
                { "header size 91", gpt::HEADER_SIZE, 4, 91 },
                { "header size 513", gpt::HEADER_SIZE, 4, 513 },
                { "revision 1.1", gpt::REVISION, 4, 0x00010001 },
                { "MyLBA not the LBA read", gpt::MY_LBA, 8, 2 },
                { "entry size 0", gpt::ENTRY_SIZE, 4, 0 },
                { "entry size 130", gpt::ENTRY_SIZE, 4, 130 },
                { "no entries", gpt::N_ENTRIES, 4, 0 },
                { "1025 entries", gpt::N_ENTRIES, 4, 1025 },
                { "signature", gpt::SIGNATURE, 1, 'e' },
        };
        // Aligned to 8 so the GptHeader cast sees its 64-bit fields aligned.
        alignas(8) uint8_t block[512];
        // LBA 1 is bytes 512 to 1023 of the disk image.
        auto load = [&]() { memcpy(block, disk->data.data() + 512, 512); };
        auto fix_crc = [&]() {
                uint32_t size = 0;
                memcpy(&size, block + gpt::HEADER_SIZE, 4);
                memset(block + gpt::HEADER_CRC, 0, 4);
                // The CRC field is zeroed first and the sum runs over HeaderSize bytes capped at
                // 512, so the 513 case is still sealed and fails only on its size.
                uint32_t crc = crc32(block, size < 512 ? size : 512);
                memcpy(block + gpt::HEADER_CRC, &crc, 4);
        };

        load();
        EXPECT_TRUE(verify_gpt(reinterpret_cast<GptHeader *>(block), 1));
        // The same bytes fail as LBA 2 because MyLBA in them says 1.
        EXPECT_FALSE(verify_gpt(reinterpret_cast<GptHeader *>(block), 2));

        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                load();
                // Writes the value little-endian, one byte at a time: 0x00010001 over 4 bytes
                // becomes 01 00 01 00.
                for (size_t i = 0; i < c.width; i++)
                        block[c.offset + i] = (uint8_t) (c.value >> (8 * i));
                fix_crc();
                uint8_t before[512];
                memcpy(before, block, 512);
                EXPECT_FALSE(verify_gpt(reinterpret_cast<GptHeader *>(block), 1));
                // verify_gpt zeroes the CRC field to compute the sum, and this comparison shows
                // every byte is restored even when the check fails.
                EXPECT_EQ(memcmp(before, block, 512), 0); // the CRC field is put back
        }

        // Limits that hold: 1024 entries, a larger header whose CRC covers its whole size.
        load();
        // Bytes 00 04 give 1024 entries, and 00 02 give a HeaderSize of 512; byte 400 lies past
        // the standard fields but within the 512 bytes the CRC covers.
        block[gpt::N_ENTRIES] = 0x00;
        block[gpt::N_ENTRIES + 1] = 0x04;
        block[gpt::HEADER_SIZE] = 0x00;
        block[gpt::HEADER_SIZE + 1] = 0x02;
        block[400] = 0x77;
        fix_crc();
        EXPECT_TRUE(verify_gpt(reinterpret_cast<GptHeader *>(block), 1));
        block[511] ^= 1; // inside the 512 bytes the CRC covers
        EXPECT_FALSE(verify_gpt(reinterpret_cast<GptHeader *>(block), 1));
}

TEST_F(PartDiscovery, ReplaceNode) {
        HARDDRIVE_DEVICE_PATH node{};
        // The length 42 is stored little-endian in two bytes.
        node.Header = { MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, { 42, 0 } };
        node.PartitionNumber = 7;
        DevicePath path = DevicePath().pci(0, 3).hard_drive(2, 1000, 1000, DATA_UUID).file(u"\\x.efi");
        // The PCI node is 6 bytes long, so the hard-drive node starts at byte 6.
        const EFI_DEVICE_PATH_PROTOCOL *hd = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.bytes().data() + 6);
        ASSERT_EQ(hd->Type, MEDIA_DEVICE_PATH);

        PoolPtr<EFI_DEVICE_PATH_PROTOCOL> replaced(device_path_replace_node(path.get(), hd, &node.Header));
        std::vector<uint8_t> want = DevicePath().pci(0, 3).bytes();
        // Expected: the PCI node, the new 42-byte node, then the 4-byte end node, with the file
        // node after the replaced node gone; only the first want.size() bytes of the result are
        // compared.
        want.insert(want.end() - 4, reinterpret_cast<uint8_t *>(&node), reinterpret_cast<uint8_t *>(&node) + 42);
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(replaced.get()),
                                       reinterpret_cast<uint8_t *>(replaced.get()) + want.size()),
                  want);

        // A null replacement cuts the path at hd, leaving the PCI node and the end node.
        PoolPtr<EFI_DEVICE_PATH_PROTOCOL> cut(device_path_replace_node(path.get(), hd, nullptr));
        want = DevicePath().pci(0, 3).bytes();
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(cut.get()),
                                       reinterpret_cast<uint8_t *>(cut.get()) + want.size()),
                  want);
}

} // namespace
