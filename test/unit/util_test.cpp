// Allocation, configuration tables, EFI variables, files and directories, sorting.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi-log.h"
#include "fakefw.h"
#include "util.h"

namespace {

constexpr EFI_GUID VENDOR = { 0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } };

class Util : public fakefw::FakeFirmwareTest {};

// ---- allocation ----

TEST_F(Util, PoolAllocation) {
        // xmalloc requests exactly the byte count from the pool, as EfiLoaderData, so the block
        // found for p has size 10.
        void *p = xmalloc(10);
        ASSERT_NE(fw.find_pool(p), nullptr);
        EXPECT_EQ(fw.find_pool(p)->size, 10u);
        EXPECT_EQ(fw.find_pool(p)->type, EfiLoaderData);
        free_pool(p);
        free_pool(nullptr); // null-safe: no FreePool call
        // Only the non-null free reached the firmware, so FreePool was called once even though
        // free_pool ran twice.
        EXPECT_EQ(fw.call_count("FreePool"), 1u);

        // The element count is multiplied by the element size: 5 uint32_t values give a 20-byte
        // pool block.
        uint32_t *a = xnew_array<uint32_t>(5);
        EXPECT_EQ(fw.find_pool(a)->size, 20u);
        // free_pool_and_clear takes the pointer itself, releases the block and leaves the variable
        // null so it cannot be freed twice.
        free_pool_and_clear(a);
        EXPECT_EQ(a, nullptr);
}

TEST_F(Util, AllocationFailuresHalt) {
        // The failure index is one past the calls so far, so the very next AllocatePool fails, and
        // the xmalloc below halts instead of returning null.
        fw.inject.fail_nth_pool = fw.call_count("AllocatePool") + 1;
        expect_halt([] { xmalloc(8); }, "BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS");

        // A product up to 2^64 - 1 reaches the pool (which refuses it); one beyond halts on the product.
        expect_halt([] { xmalloc_multiply(SIZE_MAX, 1); }, "BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS");
        // Here the product is exactly 2^64, one beyond what size_t holds, so the overflow check
        // halts before any allocation is attempted.
        expect_halt([] { xmalloc_multiply(SIZE_MAX / 2 + 1, 2); }, "MUL_ASSIGN_SAFE(&size, n)");
        // SIZE_MAX / 4 elements of 8 bytes give about 2^65 bytes, so the count times the element
        // size overflows.
        expect_halt([] { xnew_array<uint64_t>(SIZE_MAX / 4); }, "MUL_ASSIGN_SAFE(&size, n)");
        // A null pointer with a nonzero old size is refused: there would be nothing to copy those
        // 4 bytes from.
        expect_halt([] { xrealloc(nullptr, 4, 8); }, "p || old_size == 0");
        // Any page request above one page now fails, so the two-page request below halts.
        fw.inject.fail_pages_larger_than = 1;
        expect_halt([] { xmalloc_pages(AllocateAnyPages, EfiLoaderCode, 2, 0); },
                    "BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS");
}

TEST_F(Util, Realloc) {
        // From nothing: a plain allocation, nothing copied or released.
        uint8_t *p = static_cast<uint8_t *>(xrealloc(nullptr, 0, 4));
        // There was no old block, so FreePool was never called.
        EXPECT_EQ(fw.call_count("FreePool"), 0u);
        memcpy(p, "abcd", 4);

        uint8_t *q = static_cast<uint8_t *>(xrealloc(p, 4, 2)); // shrink: copies 2 bytes
        // The old block is released once its bytes are copied into the new one.
        EXPECT_EQ(fw.find_pool(p), nullptr);
        EXPECT_EQ(fw.find_pool(q)->size, 2u);
        EXPECT_EQ(memcmp(q, "ab", 2), 0);

        uint8_t *r = static_cast<uint8_t *>(xrealloc(q, 2, 16)); // grow: the old bytes lead
        EXPECT_EQ(fw.find_pool(r)->size, 16u);
        // Only the two carried-over bytes are checked; the other 14 bytes of the grown block are
        // not set by xrealloc in this test.
        EXPECT_EQ(memcmp(r, "ab", 2), 0);
        free_pool(r);
}

TEST_F(Util, Pages) {
        // AllocateMaxAddress with 0xFFFFFFFF as the limit asks for a run that lies wholly below 4
        // GiB.
        PageRun run = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, 3, 0xFFFFFFFF);
        EXPECT_EQ(run.n_pages, 3u);
        // Three 4096-byte pages end at addr + 12287, and that last byte must still be within the
        // limit.
        EXPECT_LE(run.addr + 3 * 4096 - 1, 0xFFFFFFFFu);
        ASSERT_NE(fw.find_pages(run.addr), nullptr);
        EXPECT_EQ(fw.find_pages(run.addr)->type, EfiLoaderCode);
        // free_pages returns the run to the firmware and zeroes both fields of the PageRun.
        free_pages(&run);
        EXPECT_EQ(run.n_pages, 0u);
        EXPECT_EQ(run.addr, 0u);

        // An empty run is never handed to FreePages.
        unsigned frees = fw.call_count("FreePages");
        // A run with an address but no pages counts as empty, so it must not reach FreePages.
        PageRun empty{ 0x1000, 0 };
        free_pages(&empty);
        free_pages(nullptr);
        EXPECT_EQ(fw.call_count("FreePages"), frees);

        // On the real allocator: aligned, and only the requested pages stay allocated.
        PageRun aligned = xmalloc_aligned_pages(3, 1 << 16);
        EXPECT_EQ(aligned.addr % (1 << 16), 0u);
        EXPECT_EQ(aligned.n_pages, 3u);
        // Any pages taken to reach the alignment have been given back, so the firmware holds a
        // single run of exactly 3 pages at the aligned address.
        ASSERT_EQ(fw.page_runs().size(), 1u);
        EXPECT_EQ(fw.page_runs()[0].addr, aligned.addr);
        EXPECT_EQ(fw.page_runs()[0].pages, 3u);
        {
                // PageOwner frees the run when it leaves scope, so no page run remains after the
                // block closes.
                PageOwner owner(aligned);
        }
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// A scripted page allocator, to choose the address the firmware returns.
struct PageCall {
        // True for an AllocatePages record, false for a FreePages record.
        bool allocate;
        uint32_t type, memory_type;
        // For an allocation, addr is the value passed in before the call; for a free, it is the
        // address given back.
        uint64_t pages, addr;
};
// The scripted services are plain function pointers with no context, so their log and the address
// to return live in globals.
std::vector<PageCall> page_calls;
uint64_t next_page_addr;

EFI_STATUS EFIAPI scripted_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory) {
        // The incoming *memory is logged before it is overwritten, so the test can see the maximum
        // address the caller asked for.
        page_calls.push_back({ true, type, mt, pages, *memory });
        *memory = next_page_addr;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI scripted_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
        page_calls.push_back({ false, 0, 0, pages, memory });
        return EFI_SUCCESS;
}

TEST_F(Util, AlignedPagesArithmetic) {
        // The real services are kept so they can be put back after the scripted cases.
        auto real_alloc = BS->AllocatePages;
        auto real_free = BS->FreePages;
        BS->AllocatePages = scripted_allocate_pages;
        BS->FreePages = scripted_free_pages;

        // Each case gives the firmware's address and the expected aligned address, the head and
        // tail runs freed, and the pages allocated at first.
        struct Case {
                size_t n_pages, alignment;
                uint64_t firmware_addr;
                uint64_t want_addr;
                std::vector<std::pair<uint64_t, uint64_t>> frees; // {addr, pages}
                uint64_t allocated_pages;
        } cases[] = {
                { 5, 0, 0x123000, 0x123000, {}, 5 },
                { 5, 1, 0x123000, 0x123000, {}, 5 },
                { 5, 2, 0x123000, 0x123000, {}, 5 },
                { 5, 4096, 0x123000, 0x123000, {}, 5 },
                { 5, 8192, 0x120000, 0x120000, { { 0x125000, 2 } }, 7 },
                { 5, 8192, 0x121000, 0x122000, { { 0x121000, 1 }, { 0x127000, 1 } }, 7 },
                { 1, 1 << 16, 0x113000, 0x120000, { { 0x113000, 13 }, { 0x121000, 3 } }, 17 },
        };
        // Worked case: 5 pages at 8 KiB alignment allocate 5 + 8192/4096 = 7 pages; the firmware's
        // 0x121000 rounds up to 0x122000, so 1 head page at 0x121000 is freed, and the run ends at
        // 0x127000, leaving 1 tail page before 0x128000. Alignments up to 4096 need no extra
        // pages.
        for (const Case &c : cases) {
                page_calls.clear();
                // Set before the call, so the scripted AllocatePages hands out this case's
                // address.
                next_page_addr = c.firmware_addr;
                PageRun run = xmalloc_aligned_pages(c.n_pages, c.alignment);
                EXPECT_EQ(run.addr, c.want_addr) << c.alignment;
                EXPECT_EQ(run.n_pages, c.n_pages);
                ASSERT_GE(page_calls.size(), 1u);
                EXPECT_TRUE(page_calls[0].allocate);
                EXPECT_EQ(page_calls[0].type, (uint32_t) AllocateMaxAddress);
                EXPECT_EQ(page_calls[0].memory_type, (uint32_t) EfiLoaderData);
                // The first call allocates EfiLoaderData under AllocateMaxAddress with no real
                // limit, since the maximum address passed in is UINT64_MAX.
                EXPECT_EQ(page_calls[0].addr, UINT64_MAX);
                EXPECT_EQ(page_calls[0].pages, c.allocated_pages) << c.alignment;
                std::vector<std::pair<uint64_t, uint64_t>> frees;
                // Every call after the first must be a free of a head or tail run, compared in
                // order against the case's list.
                for (size_t i = 1; i < page_calls.size(); i++) {
                        EXPECT_FALSE(page_calls[i].allocate);
                        frees.push_back({ page_calls[i].addr, page_calls[i].pages });
                }
                EXPECT_EQ(frees, c.frees) << c.alignment << " from " << std::hex << c.firmware_addr;
        }

        // The real services go back before the halting checks below.
        BS->AllocatePages = real_alloc;
        BS->FreePages = real_free;

        // 12288 is three pages and 3 is a byte count; neither is a power of two, so both are
        // refused.
        expect_halt([] { xmalloc_aligned_pages(1, 12288); }, "ISPOWEROF2(alignment)");
        expect_halt([] { xmalloc_aligned_pages(1, 3); }, "ISPOWEROF2(alignment)");
}

// ---- configuration tables ----

TEST_F(Util, ConfigurationTable) {
        // Static so that its address stays valid as a table pointer beyond this test's stack
        // frame.
        static int table;
        // Before installation the lookup finds no entry and returns null.
        EXPECT_EQ(find_configuration_table(VENDOR), nullptr);
        fw.install_firmware_configuration_table(VENDOR, &table);
        EXPECT_EQ(find_configuration_table(VENDOR), &table);
}

// ---- variables ----

TEST_F(Util, VariableRead) {
        fw.set_variable(VENDOR, u"Data", EFI_VARIABLE_BOOTSERVICE_ACCESS, { 1, 2, 3 });
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(efi_variable_read_raw(VENDOR, u"Data", &data, &size), EFI_SUCCESS);
        EXPECT_EQ(size, 3u);
        ASSERT_NE(fw.find_pool(data), nullptr);
        EXPECT_EQ(fw.find_pool(data)->size, 3u); // exactly the data, nothing appended
        EXPECT_EQ(memcmp(data, "\1\2\3", 3), 0);
        free_pool(data);

        // The size alone, and the existence test, leave no allocation behind.
        size = 0;
        // With no data pointer only the size is reported, so no pool block is allocated.
        EXPECT_EQ(efi_variable_read_raw(VENDOR, u"Data", nullptr, &size), EFI_SUCCESS);
        EXPECT_EQ(size, 3u);
        // With neither output the call only tests whether the variable exists.
        EXPECT_EQ(efi_variable_read_raw(VENDOR, u"Data", nullptr, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);

        // A variable without data.
        fw.set_variable(VENDOR, u"Empty", EFI_VARIABLE_BOOTSERVICE_ACCESS, {});
        // The outputs are preset to nonzero values to show that an empty variable sets them to
        // null and 0 instead of allocating a zero-length block.
        data = (void *) 1;
        size = 9;
        EXPECT_EQ(efi_variable_read_raw(VENDOR, u"Empty", &data, &size), EFI_SUCCESS);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
}

TEST_F(Util, VariableReadFailuresLeaveOutputs) {
        // Sentinel values show that a failing read leaves both outputs as they were.
        void *data = (void *) 0x1234;
        size_t size = 77;
        EXPECT_EQ(efi_variable_read_raw(VENDOR, u"Missing", &data, &size), EFI_NOT_FOUND);
        EXPECT_EQ(data, (void *) 0x1234);
        EXPECT_EQ(size, 77u);

        fw.set_variable(VENDOR, u"Denied", EFI_VARIABLE_BOOTSERVICE_ACCESS, { 1 });
        // The variable exists, but the injected status makes GetVariable fail with
        // EFI_SECURITY_VIOLATION, and that status must come back unchanged.
        fw.inject_get_variable_error(VENDOR, u"Denied", EFI_SECURITY_VIOLATION);
        EXPECT_EQ(efi_variable_read_raw(VENDOR, u"Denied", &data, &size), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(data, (void *) 0x1234);
        EXPECT_EQ(size, 77u);
}

// A variable that grows between the probe and the read.
EFI_STATUS (EFIAPI *real_get_variable)(const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *, void *);
EFI_STATUS EFIAPI growing_get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size,
                                       void *data) {
        // Whenever the size probe gets EFI_BUFFER_TOO_SMALL, the variable is grown to 64 bytes, so
        // a buffer sized from the probe is already too small.
        EFI_STATUS s = real_get_variable(name, vendor, attributes, size, data);
        if (s == EFI_BUFFER_TOO_SMALL)
                fakefw::Firmware::current()->set_variable(*vendor, name, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                          std::vector<uint8_t>(64, 7));
        return s;
}

TEST_F(Util, VariableGrowingBetweenCalls) {
        fw.set_variable(VENDOR, u"Grows", EFI_VARIABLE_BOOTSERVICE_ACCESS, { 1, 2 });
        real_get_variable = RT->GetVariable;
        // The hook is installed only around the read and restored before any expectation can stop
        // the test.
        RT->GetVariable = growing_get_variable;
        void *data = nullptr;
        size_t size = 0;
        EFI_STATUS s = efi_variable_read_raw(VENDOR, u"Grows", &data, &size);
        RT->GetVariable = real_get_variable;
        // The growth surfaces as EFI_BUFFER_TOO_SMALL with the outputs cleared and the buffer
        // released, not as a partial read.
        EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(Util, VariableWriteString) {
        struct Case {
                const CHAR16 *value;
                size_t bytes;
        } cases[] = { { u"abc", 8 }, { u"", 2 } };
        for (const Case &c : cases) {
                EXPECT_EQ(efi_variable_write_string(VENDOR, u"Str", c.value), EFI_SUCCESS);
                const fakefw::SetVariableCall &call = fw.set_variable_calls().back();
                // The same fixed attribute bits are written for every value.
                EXPECT_EQ(call.attributes, 6u);
                EXPECT_EQ(call.data.size(), c.bytes);
                // The comparison covers the trailing NUL as well, since c.bytes counts it.
                EXPECT_EQ(memcmp(call.data.data(), c.value, c.bytes), 0);
        }
        // A null value deletes.
        EXPECT_EQ(efi_variable_write_string(VENDOR, u"Str", nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.set_variable_calls().back().data.size(), 0u);
        // Writing no data removes the variable from the fake store.
        EXPECT_EQ(fw.variable(VENDOR, u"Str"), nullptr);

        fw.inject_set_variable_error(VENDOR, u"Str", EFI_WRITE_PROTECTED);
        EXPECT_EQ(efi_variable_write_string(VENDOR, u"Str", u"x"), EFI_WRITE_PROTECTED);
}

// ---- files on the fake volume ----

class Files : public Util {
protected:
        // Each Files test gets a fresh volume whose root directory is already open.
        void SetUp() override {
                Util::SetUp();
                vol = &fw.add_volume();
                ASSERT_EQ(volume_open_root(vol->handle(), root.out()), EFI_SUCCESS);
                ASSERT_TRUE(root);
        }
        // The root is closed first, so any file handle still open afterwards is one that a
        // function under test leaked.
        void TearDown() override {
                root.reset();
                EXPECT_EQ(fw.open_file_count(), 0u);
                Util::TearDown();
        }

        // file_read with the buffer's full allocation checked for the trailing zeros.
        std::vector<uint8_t> read_whole(const CHAR16 *name, size_t want_alloc) {
                char *buf = nullptr;
                size_t size = 0;
                EXPECT_EQ(file_read(root.get(), name, &buf, &size), EFI_SUCCESS);
                // file_read returned no buffer, so there is nothing to check or free.
                if (!buf)
                        return {};
                const fakefw::PoolBlock *b = fw.find_pool(buf);
                EXPECT_NE(b, nullptr);
                if (b) {
                        EXPECT_EQ(b->size, want_alloc);
                        for (size_t i = size; i < b->size; i++)
                                EXPECT_EQ((uint8_t) buf[i], 0) << "byte " << i;
                }
                std::vector<uint8_t> r(buf, buf + size);
                free_pool(buf);
                return r;
        }

        // Owned by the fake firmware; only the pointer is kept here.
        fakefw::Volume *vol = nullptr;
        FileHandle root;
};

TEST_F(Files, WholeFilesWithPadding) {
        vol->add_file(u"\\empty", "");
        vol->add_file(u"\\odd", "abc");
        vol->add_file(u"\\even", "abcd");
        vol->add_file(u"\\dir\\nested.txt", "nested");
        EXPECT_EQ(read_whole(u"empty", 2), std::vector<uint8_t>{});
        EXPECT_EQ(read_whole(u"odd", 6), (std::vector<uint8_t>{ 'a', 'b', 'c' }));
        EXPECT_EQ(read_whole(u"even", 6), (std::vector<uint8_t>{ 'a', 'b', 'c', 'd' }));
        // Names are resolved relative to the open root, so a nested path is reached through its
        // subdirectory.
        EXPECT_EQ(read_whole(u"dir\\nested.txt", 8).size(), 6u);

        // Larger than one read, with the firmware giving short pieces.
        std::vector<uint8_t> big(3 * 1024 * 1024 + 7);
        for (size_t i = 0; i < big.size(); i++)
                big[i] = (uint8_t) (i * 31);
        // The firmware returns at most 100000 bytes per Read, so file_read must keep reading until
        // the whole file has arrived.
        vol->add_file(u"\\big", big).max_read_chunk = 100000;
        EXPECT_EQ(read_whole(u"big", big.size() + 3), big);
}

TEST_F(Files, FileReadFailures) {
        // Sentinels checked after all three failures show that no failure writes to the outputs.
        char *buf = (char *) 0x1;
        size_t size = 5;
        EXPECT_EQ(file_read(root.get(), u"missing", &buf, &size), EFI_NOT_FOUND);

        // The failure comes partway through the data, after the buffer exists, so the buffer must
        // be released on this path.
        fakefw::Node &n = vol->add_file(u"\\broken", std::string(5000, 'x'));
        n.read_error = EFI_DEVICE_ERROR;
        n.fail_read_at = 100;
        n.max_read_chunk = 100;
        EXPECT_EQ(file_read(root.get(), u"broken", &buf, &size), EFI_DEVICE_ERROR);

        fakefw::Node &m = vol->add_file(u"\\noinfo", "x");
        // A GetInfo failure stops the read before the size is known.
        m.getinfo_error = EFI_VOLUME_CORRUPTED;
        EXPECT_EQ(file_read(root.get(), u"noinfo", &buf, &size), EFI_VOLUME_CORRUPTED);

        EXPECT_EQ(buf, (char *) 0x1); // outputs untouched on failure
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        // Every file opened by the failing reads has been closed again.
        EXPECT_EQ(fw.open_file_count(), 1u); // the root only

        // A null directory or name halts rather than returning a status.
        expect_halt([&] { file_read(nullptr, u"x", &buf, &size); }, "dir");
        expect_halt([&] { file_read(root.get(), nullptr, &buf, &size); }, "name");
}

TEST_F(Files, OpenDirectory) {
        vol->add_file(u"\\a\\b\\file", "x");
        FileHandle dir;
        // The path is resolved from the root with a leading backslash.
        EXPECT_EQ(open_directory(root.get(), u"\\a\\b", dir.out()), EFI_SUCCESS);
        EXPECT_TRUE(dir);
        dir.reset();

        EFI_FILE_PROTOCOL *out = nullptr;
        // A regular file is not accepted as a directory: the call fails with EFI_LOAD_ERROR,
        // closes the file and leaves out null.
        EXPECT_EQ(open_directory(root.get(), u"\\a\\b\\file", &out), EFI_LOAD_ERROR);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(open_directory(root.get(), u"\\nothing", &out), EFI_NOT_FOUND);
        // None of the failed opens left a handle or a pool block behind.
        EXPECT_EQ(fw.open_file_count(), 1u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);

        // An open error on the directory itself is passed through unchanged.
        vol->find(u"\\a")->open_error = EFI_ACCESS_DENIED;
        EXPECT_EQ(open_directory(root.get(), u"\\a", &out), EFI_ACCESS_DENIED);
        expect_halt([&] { open_directory(nullptr, u"x", &out); }, "root");
}

TEST_F(Files, VolumeOpenRootFailures) {
        FileHandle other;
        // A handle without a file system volume cannot be opened as a root.
        EXPECT_NE(volume_open_root(fw.create_handle(), other.out()), EFI_SUCCESS);
        vol->open_volume_error = EFI_MEDIA_CHANGED;
        EXPECT_EQ(volume_open_root(vol->handle(), other.out()), EFI_MEDIA_CHANGED);
        // After a failure the output handle stays empty.
        EXPECT_FALSE(other);
}

TEST_F(Files, FileInfoOfLongName) {
        std::u16string long_name(300, u'n');
        vol->add_file(u"\\" + long_name, "12345");
        FileHandle f;
        ASSERT_EQ(root->Open(root.get(), f.out(), long_name.c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        PoolPtr<EFI_FILE_INFO> info;
        ASSERT_EQ(get_file_info(f.get(), info.out()), EFI_SUCCESS);
        EXPECT_EQ(info->FileSize, 5u);
        EXPECT_EQ(std::u16string(info->FileName), long_name);
        // A 300-character name needs 602 bytes with its NUL, more than 592, so the info buffer
        // must have been enlarged to fit it.
        EXPECT_GT(fw.find_pool(info.get())->size, 592u);
}

TEST_F(Files, DirectoryListing) {
        std::u16string long_name(300, u'L');
        vol->add_file(u"\\d\\b.efi", "b");
        vol->add_file(u"\\d\\a.efi", "a");
        vol->add_file(u"\\d\\" + long_name, "l");
        vol->add_file(u"\\d\\c.efi", "c");
        vol->add_dir(u"\\d\\sub");

        FileHandle dir;
        ASSERT_EQ(open_directory(root.get(), u"\\d", dir.out()), EFI_SUCCESS);

        EFI_FILE_INFO *buf = nullptr;
        size_t capacity = 0;
        std::vector<std::u16string> names;
        bool grown = false;
        // readdir reuses buf and capacity across calls and sets buf to null when the directory is
        // exhausted.
        for (;;) {
                size_t cap_before = capacity;
                ASSERT_EQ(readdir(dir.get(), &buf, &capacity), EFI_SUCCESS);
                if (!buf)
                        break;
                // After the buffer has grown beyond 592 bytes it is not shrunk again for shorter
                // entries.
                if (cap_before > 592) {
                        EXPECT_EQ(capacity, cap_before) << "a grown buffer stays grown";
                }
                std::u16string name(buf->FileName);
                if (name == long_name) {
                        EXPECT_GT(capacity, 592u);
                        grown = true;
                } else if (!grown) {
                        // Until the long name has appeared, entries fit the starting capacity of
                        // 592 bytes.
                        EXPECT_EQ(capacity, 592u);
                }
                // Entries starting with a dot, such as the current and parent directories, are
                // left out of the comparison.
                if (name[0] != u'.')
                        names.push_back(name);
                if (name == u"sub") {
                        EXPECT_TRUE(buf->Attribute & EFI_FILE_DIRECTORY);
                }
        }
        // At the end the buffer is released and the capacity is reset to 0.
        EXPECT_EQ(capacity, 0u);
        // The listing order is up to the firmware, so names are sorted before comparing; the
        // upper-case 'L' run sorts before the lower-case names.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::u16string>{ long_name, u"a.efi", u"b.efi", u"c.efi", u"sub" }));

        // After the end a further call starts a new buffer and reads on from where the directory stands.
        ASSERT_EQ(readdir(dir.get(), &buf, &capacity), EFI_SUCCESS);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(capacity, 0u);
}

// ---- odd firmware behaviour, through a scripted file protocol ----

struct ScriptedFile {
        EFI_FILE_PROTOCOL proto; // first: the protocol pointer leads to the record
        // The FileSize that GetInfo reports, which may differ from the length of data.
        uint64_t reported_size = 0;
        std::vector<uint8_t> data; // what Read gives before it reports the end
        // Offset of the next byte that Read will hand out.
        size_t pos = 0;
        UINTN overreport = 0; // Read claims this many bytes more than it was asked for
        EFI_STATUS open_status = EFI_SUCCESS;
        // The size requested by each Read call, in order.
        std::vector<UINTN> reads;
        unsigned opens = 0, closes = 0;
};

// The cast is valid because proto is the first member, so the protocol pointer is also the
// record's address.
ScriptedFile *scripted(EFI_FILE_PROTOCOL *p) {
        return reinterpret_cast<ScriptedFile *>(p);
}

// Open has no context of its own, so whatever name it is given, it always returns this record.
ScriptedFile *the_file;

EFI_STATUS EFIAPI sf_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **out, const CHAR16 *, uint64_t mode, uint64_t) {
        the_file->opens++;
        EXPECT_EQ(mode, EFI_FILE_MODE_READ);
        // Some firmware hands out a handle together with a failure.
        *out = &the_file->proto;
        return the_file->open_status;
}

EFI_STATUS EFIAPI sf_close(EFI_FILE_PROTOCOL *self) {
        scripted(self)->closes++;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sf_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buf) {
        ScriptedFile *f = scripted(self);
        f->reads.push_back(*size);
        // At most the requested size and never beyond the remaining data; once the data runs out,
        // Read gives 0 bytes.
        UINTN n = std::min<UINTN>(*size, f->data.size() - f->pos);
        memcpy(buf, f->data.data() + f->pos, n);
        f->pos += n;
        *size = n + (n ? f->overreport : 0);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sf_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buf) {
        EXPECT_TRUE(*type == EFI_FILE_INFO_ID);
        // The header plus 4 bytes for the name u"f" and its NUL.
        const UINTN need = offsetof(EFI_FILE_INFO, FileName) + 4;
        // A buffer that is too small gets the needed size back, as a size probe expects.
        if (*size < need) {
                *size = need;
                return EFI_BUFFER_TOO_SMALL;
        }
        EFI_FILE_INFO info{};
        info.Size = need;
        info.FileSize = scripted(self)->reported_size;
        memcpy(buf, &info, sizeof(info));
        memcpy((uint8_t *) buf + offsetof(EFI_FILE_INFO, FileName), u"f", 4);
        *size = need;
        return EFI_SUCCESS;
}

class Scripted : public Util {
protected:
        void SetUp() override {
                Util::SetUp();
                // The directory and the file share the scripted functions, so opening "f" in dir
                // yields file.
                for (EFI_FILE_PROTOCOL *p : { &dir.proto, &file.proto }) {
                        p->Open = sf_open;
                        p->Close = sf_close;
                        p->Read = sf_read;
                        p->GetInfo = sf_get_info;
                }
                the_file = &file;
        }

        // Every read opens "f" in the scripted directory and goes through file_read's open,
        // GetInfo, Read and Close sequence.
        EFI_STATUS read(char **buf, size_t *size) { return file_read(&dir.proto, u"f", buf, size); }

        ScriptedFile dir, file;
};

TEST_F(Scripted, EmptyFileNeedsNoRead) {
        char *buf = nullptr;
        size_t size = 9;
        // reported_size is 0 by default, so no Read is needed; only the 2 zero bytes of padding
        // are allocated.
        ASSERT_EQ(read(&buf, &size), EFI_SUCCESS);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(file.reads.empty());
        EXPECT_EQ(fw.find_pool(buf)->size, 2u);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[1], 0);
        free_pool(buf);
        // The file is closed exactly once even though it was never read.
        EXPECT_EQ(file.closes, 1u);
}

TEST_F(Scripted, ReadsInMegabytePieces) {
        // 2.5 MiB is 2621440 bytes: two full 1 MiB requests and then the remaining 524288.
        file.data.assign(5 * 1024 * 1024 / 2, 'z');
        file.reported_size = file.data.size();
        char *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(read(&buf, &size), EFI_SUCCESS);
        EXPECT_EQ(size, file.data.size());
        EXPECT_EQ(file.reads, (std::vector<UINTN>{ 1048576, 1048576, 524288 }));
        free_pool(buf);
}

TEST_F(Scripted, ShortFileIsPaddedAfterWhatWasRead) {
        // FileSize says 4, the file gives 3 bytes: the text must still end in a NUL as 8-bit text and
        // as UTF-16 at an even offset, so everything after the 3 bytes is zero.
        file.reported_size = 4;
        file.data = { 'a', 'b', 'c' };
        char *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(read(&buf, &size), EFI_SUCCESS);
        EXPECT_EQ(size, 3u);
        // The allocation follows FileSize, not the bytes read: 4 + 2 = 6.
        ASSERT_EQ(fw.find_pool(buf)->size, 6u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{ 'a', 'b', 'c', 0, 0, 0 }));
        // CHAR16 index 2 covers bytes 4 and 5, so the UTF-16 view ends at an even offset.
        EXPECT_EQ(((CHAR16 *) buf)[2], 0);
        free_pool(buf);
}

TEST_F(Scripted, SizeLimits) {
        // Over 16 GiB: refused before anything is allocated for the data.
        file.reported_size = (UINT64_C(1) << 34) + 1;
        char *buf = nullptr;
        size_t size = 0;
        uint64_t allocs = fw.pool_allocations();
        EXPECT_EQ(read(&buf, &size), EFI_BAD_BUFFER_SIZE);
        // Only the file information block was allocated before the oversized file was refused.
        EXPECT_EQ(fw.pool_allocations(), allocs + 1); // the file information only
        EXPECT_EQ(buf, nullptr);

        // Exactly 16 GiB is accepted; a pool that cannot hold it fails the read without halting.
        fw.inject.fail_pool_larger_than = UINT64_C(1) << 30;
        file.reported_size = UINT64_C(1) << 34;
        EXPECT_EQ(read(&buf, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(buf, nullptr);
        EXPECT_TRUE(file.reads.empty());
        // Each of the two reads closed the file once, including the one whose allocation failed.
        EXPECT_EQ(file.closes, 2u);
}

TEST_F(Scripted, HandleReturnedWithErrorIsClosed) {
        file.open_status = EFI_ACCESS_DENIED;
        char *buf = nullptr;
        size_t size = 0;
        // The scripted Open returns a handle together with the failure; that handle is closed and
        // no read is attempted.
        EXPECT_EQ(read(&buf, &size), EFI_ACCESS_DENIED);
        EXPECT_EQ(file.closes, 1u);
        EXPECT_TRUE(file.reads.empty());

        EFI_FILE_PROTOCOL *out = nullptr;
        // open_directory also closes a handle that comes with an error and leaves out null.
        EXPECT_EQ(open_directory(&dir.proto, u"d", &out), EFI_ACCESS_DENIED);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(file.closes, 2u);
}

TEST_F(Scripted, OverlongReadHalts) {
        file.data.assign(10, 'x');
        file.reported_size = 10;
        // Asked for the 10 remaining bytes, Read claims 11, more than remain, and file_read halts.
        file.overreport = 1;
        char *buf = nullptr;
        size_t size = 0;
        expect_halt([&] { read(&buf, &size); }, "chunk <= remaining");
}

// ---- sorting ----

TEST(Sort, StableInsertionSort) {
        const CHAR16 *b1 = u"b", *b2 = u"b", *a = u"a", *c = u"c", *upper = u"B";
        std::vector<const CHAR16 *> v = { c, b1, a, b2, upper };
        sort_pointer_array((void **) v.data(), v.size(), (compare_pointer_fn) str16_compare);
        // The expected order puts u"B" before u"a", and the two u"b" entries keep the order they
        // had.
        EXPECT_EQ(v, (std::vector<const CHAR16 *>{ upper, a, b1, b2, c })); // equal names keep their order

        // Static so that the lambda can count without a capture, which lets it convert to a plain
        // function pointer.
        static unsigned calls;
        calls = 0;
        std::vector<const CHAR16 *> sorted = { a, b1, c };
        sort_pointer_array((void **) sorted.data(), sorted.size(), [](const void *x, const void *y) {
                calls++;
                return str16_compare((const CHAR16 *) x, (const CHAR16 *) y);
        });
        EXPECT_EQ(sorted, (std::vector<const CHAR16 *>{ a, b1, c }));
        EXPECT_EQ(calls, 2u); // one comparison per element: nothing moves

        // Zero elements and a single element need no comparison, so a null comparison function is
        // accepted there.
        sort_pointer_array(nullptr, 0, nullptr);
        std::vector<const CHAR16 *> one = { a };
        sort_pointer_array((void **) one.data(), 1, nullptr);
        EXPECT_EQ(one[0], a);
}

} // namespace

namespace {

// Records of a key and their original position: the order among equal keys shows stability.
struct Keyed {
        // The sort key; few distinct values produce many ties.
        int key;
        // Index in the original array, used to tell equal keys apart.
        size_t position;
};

int compare_keyed(const void *a, const void *b) {
        int x = static_cast<const Keyed *>(a)->key, y = static_cast<const Keyed *>(b)->key;
        // Gives -1, 0 or 1 without computing x - y, which could overflow.
        return (x > y) - (x < y);
}

} // namespace

// Past one run of insertion the arrays are merged through a scratch array from the pool; without one
// they are sorted in place. Either way the order is the stable ascending one.
TEST_F(Util, SortMergesStably) {
        struct Case {
                size_t n;
                int keys; // keys drawn from [0, keys): few keys, many ties
                bool scratch_refused;
        };
        // Sizes range from small to above 4096, with few keys each; the last case has its scratch
        // allocation refused.
        const Case cases[] = { { 17, 3, false },  { 33, 5, false },   { 100, 7, false },
                               { 1000, 10, false }, { 4097, 1000, false }, { 300, 4, true } };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.n);
                std::vector<Keyed> records(c.n);
                // A linear congruential generator seeded with n, so each case is repeatable but
                // different.
                uint32_t x = (uint32_t) c.n;
                for (size_t i = 0; i < c.n; i++) {
                        x = x * 1103515245u + 12345u;
                        // The higher bits, reduced modulo the key count, give keys in [0, keys).
                        records[i] = { (int) ((x >> 16) % (uint32_t) c.keys), i };
                }
                std::vector<void *> v;
                for (Keyed &r : records)
                        v.push_back(&r);
                std::vector<void *> want = v;
                // std::stable_sort gives the expected order, with equal keys in their original
                // order.
                std::stable_sort(want.begin(), want.end(),
                                 [](void *a, void *b) { return compare_keyed(a, b) < 0; });

                // When the scratch is refused, the next pool allocation fails; 0 means nothing is
                // injected.
                fw.inject.fail_nth_pool = c.scratch_refused ? fw.pool_allocations() + 1 : 0;
                uint64_t allocations = fw.pool_allocations();
                sort_pointer_array(v.data(), v.size(), compare_keyed);
                EXPECT_EQ(v, want);
                // In the refused case the failed request is still counted, so each case makes
                // exactly one allocation attempt.
                EXPECT_EQ(fw.pool_allocations(), allocations + 1); // the scratch array, released again
        }
}

TEST_F(Util, SortCostsNLogNComparisons) {
        // Static for the same reason as in the insertion test: the counting lambda must not
        // capture.
        static uint64_t calls;
        auto counting = [](const void *a, const void *b) {
                calls++;
                return compare_keyed(a, b);
        };
        for (size_t n : { 1024u, 4096u }) {
                SCOPED_TRACE(n);
                std::vector<Keyed> records(n);
                std::vector<void *> v;
                for (size_t i = 0; i < n; i++) {
                        records[i] = { (int) (n - i), i }; // descending: insertion would need n^2 / 2
                        v.push_back(&records[i]);
                }
                calls = 0;
                sort_pointer_array(v.data(), v.size(), counting);
                // For 1024 elements, 24n is 24576 comparisons, against 10240 for n log2 n.
                EXPECT_LE(calls, 2 * n * 12); // well within n log2 n plus the runs' insertion
                // The smallest key, n - (n - 1) = 1, must come first.
                EXPECT_EQ(static_cast<Keyed *>(v[0])->key, 1);

                // Already in order: one comparison per element, nothing moves.
                calls = 0;
                sort_pointer_array(v.data(), v.size(), counting);
                // Sorting again on sorted input takes n - 1 comparisons, one between each
                // neighbouring pair.
                EXPECT_EQ(calls, n - 1);
        }
}
