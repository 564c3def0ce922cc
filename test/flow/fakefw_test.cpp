// The fake firmware itself: it must catch what flow tests rely on it to catch.
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cstdio>

#include "../unit/pe-builder.h"
#include "efi-log.h"
#include "efi/security-arch.h"
#include "fake-dp-text.h"
#include "fakefw.h"

using namespace fakefw;

namespace {

// Two GUIDs with no meaning beyond being different from each other, so that configuration-table,
// variable and vendor-node cases keyed by the second never match entries made with the first.
constexpr EFI_GUID TEST_GUID = { 0x12345678, 0x1234, 0x5678, { 1, 2, 3, 4, 5, 6, 7, 8 } };
constexpr EFI_GUID TEST_GUID2 = { 0x87654321, 0x4321, 0x8765, { 8, 7, 6, 5, 4, 3, 2, 1 } };

// Substring match over every report, so a test can check for one kind of leak ("pool block",
// "handle") without depending on the rest of each report's wording.
bool contains(const std::vector<std::string> &v, const std::string &needle) {
        return std::any_of(v.begin(), v.end(), [&](const std::string &s) { return s.find(needle) != std::string::npos; });
}

// Adds nothing of its own: fw, BS, ST, RT and the leak check that TearDown runs all come from
// FakeFirmwareTest, and every test below runs against a fresh fake firmware.
class FakeFw : public FakeFirmwareTest {};

// Leaves one live resource of each tracked kind (a pool block, a three-page run and an opened root
// directory) and expects exactly three reports. The volume added with add_volume is not among
// them. Releasing the resources one by one then shows that each report goes away with its own
// resource.
TEST_F(FakeFw, LeakedPoolBlockPagesAndFileAreReported) {
        void *p = nullptr;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 32, &p), EFI_SUCCESS);
        EFI_PHYSICAL_ADDRESS a = 0;
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &a), EFI_SUCCESS);
        auto &vol = fw.add_volume();
        vol.add_file(u"\\a.txt", std::string("x"));
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
        ASSERT_EQ(handle_protocol(vol.handle(), &sfs), EFI_SUCCESS);
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);

        auto leaks = fw.leaks();
        EXPECT_EQ(leaks.size(), 3u);
        EXPECT_TRUE(contains(leaks, "pool block"));
        EXPECT_TRUE(contains(leaks, "page run"));
        EXPECT_TRUE(contains(leaks, "file handle"));

        // The page run and the directory handle are released first, so only the pool block is left
        // for check_leaks to report, and the expected message can name that single leak.
        EXPECT_EQ(BS->FreePages(a, 3), EFI_SUCCESS);
        EXPECT_EQ(root->Close(root), EFI_SUCCESS);
        // EXPECT_NONFATAL_FAILURE captures the failure that check_leaks raises, so this test still
        // passes although the block is live at this point.
        EXPECT_NONFATAL_FAILURE(fw.check_leaks(), "leak: pool block"); // what TearDown runs
        EXPECT_EQ(BS->FreePool(p), EFI_SUCCESS);
        EXPECT_TRUE(fw.leaks().empty());
}

// Memory meant to outlive the stub, published as a configuration table or marked with
// hand_on_address, must not be reported as a leak once it is marked. A table installed but not yet
// marked still counts.
TEST_F(FakeFw, HandedOnMemoryAndTablesAreNoLeak) {
        void *p = nullptr;
        ASSERT_EQ(BS->AllocatePool(EfiACPIReclaimMemory, 64, &p), EFI_SUCCESS);
        ASSERT_EQ(BS->InstallConfigurationTable(&TEST_GUID, p), EFI_SUCCESS);
        EXPECT_EQ(ST->NumberOfTableEntries, 1u);
        EXPECT_TRUE(ST->ConfigurationTable[0].VendorGuid == TEST_GUID);
        // Two reports before the hand-on: the pool block and the configuration-table entry that
        // points at it.
        EXPECT_EQ(fw.leaks().size(), 2u);
        // Marking the table as handed on clears both reports, the entry and the pool block behind
        // it.
        fw.hand_on_configuration_table(TEST_GUID);
        EXPECT_TRUE(fw.leaks().empty());

        // A static gives an address that stays valid for the rest of the test. Here it and &other
        // + 1 serve only as two distinct table pointers.
        static int other;
        ASSERT_EQ(BS->InstallConfigurationTable(&TEST_GUID2, &other), EFI_SUCCESS);
        // Installing a GUID that is already present replaces its pointer in place instead of
        // adding a second entry, so the count stays at two and the lookup returns the newer
        // pointer.
        ASSERT_EQ(BS->InstallConfigurationTable(&TEST_GUID2, &other + 1), EFI_SUCCESS); // replaces
        EXPECT_EQ(ST->NumberOfTableEntries, 2u);
        EXPECT_EQ(fw.configuration_table(TEST_GUID2), &other + 1);
        // A null table removes the entry. Removing the now-absent GUID again returns EFI_NOT_FOUND
        // and leaves the count at one.
        ASSERT_EQ(BS->InstallConfigurationTable(&TEST_GUID2, nullptr), EFI_SUCCESS); // deletes
        EXPECT_EQ(BS->InstallConfigurationTable(&TEST_GUID2, nullptr), EFI_NOT_FOUND);
        EXPECT_EQ(ST->NumberOfTableEntries, 1u);

        EFI_PHYSICAL_ADDRESS a = 0;
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a), EFI_SUCCESS);
        // Any address inside a run, here the second of its two pages, is enough to exempt the
        // whole run from the leak report.
        fw.hand_on_address(a + 4096);
        EXPECT_TRUE(fw.leaks().empty());
}

// Releasing memory the firmware never handed out, or has already taken back, becomes a test
// failure with a message naming the cause. It is not silently accepted.
TEST_F(FakeFw, DoubleFreeAndUnknownFreeFail) {
        void *p = nullptr;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
        EXPECT_EQ(BS->FreePool(p), EFI_SUCCESS);
        // The fake remembers freed blocks, so a second free of the same pointer is reported as
        // "freed before" and not as an unknown address.
        EXPECT_NONFATAL_FAILURE(BS->FreePool(p), "freed before");
        int local = 0;
        // A stack address was never a pool block, so the free is refused with a different message.
        EXPECT_NONFATAL_FAILURE(BS->FreePool(&local), "not a pool block");

        EFI_PHYSICAL_ADDRESS a = 0;
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
        EXPECT_EQ(BS->FreePages(a, 1), EFI_SUCCESS);
        EXPECT_NONFATAL_FAILURE(BS->FreePages(a, 1), "freed before");
}

// FreePages may release part of a run. Of eight pages, freeing the first two and then the last two
// leaves one run of four that starts two pages in and keeps the EfiLoaderCode type of the original
// allocation.
TEST_F(FakeFw, PartialFreePagesTrimsRuns) {
        EFI_PHYSICAL_ADDRESS a = 0;
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderCode, 8, &a), EFI_SUCCESS);
        // Page allocations come back on 4096-byte boundaries. The offsets below are whole pages
        // from a.
        EXPECT_EQ(a % 4096, 0u);
        EXPECT_EQ(BS->FreePages(a, 2), EFI_SUCCESS);                  // head
        EXPECT_EQ(BS->FreePages(a + 6 * 4096, 2), EFI_SUCCESS);       // tail
        ASSERT_EQ(fw.live_page_runs(), 1u);
        EXPECT_EQ(fw.page_runs()[0].addr, a + 2 * 4096);
        EXPECT_EQ(fw.page_runs()[0].pages, 4u);
        EXPECT_EQ(fw.page_runs()[0].type, EfiLoaderCode);
        // The live run now covers pages 2 to 5. Two pages from page 5 reach page 6, which is
        // already freed, so the call is reported as a failure. The run is left whole, which is why
        // the four-page free that follows still succeeds.
        EXPECT_NONFATAL_FAILURE(BS->FreePages(a + 5 * 4096, 2), "FreePages"); // runs past the end
        EXPECT_EQ(BS->FreePages(a + 2 * 4096, 4), EFI_SUCCESS);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// The addresses the fake returns are real host memory, so a max-address request must give pages
// that are both below the limit and writable.
TEST_F(FakeFw, MaxAddressIsHonoured) {
        // With AllocateMaxAddress, *a on input is the highest address the run may reach. The check
        // below tests the last byte of the four pages against 4 GiB - 1.
        EFI_PHYSICAL_ADDRESS a = 0xffffffff;
        ASSERT_EQ(BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
        EXPECT_LE(a + 4 * 4096 - 1, 0xffffffffu);
        // volatile keeps the compiler from dropping the stores, so the first and last byte of the
        // run are really written.
        volatile uint8_t *p = (uint8_t *) (uintptr_t) a;
        p[0] = 1; // the memory is really there
        p[4 * 4096 - 1] = 2;
        EXPECT_EQ(BS->FreePages(a, 4), EFI_SUCCESS);

        // Freed pages can be had again by address, once.
        EFI_PHYSICAL_ADDRESS b = a + 4096;
        // AllocateAddress takes the exact address in b. Two pages from a + 4096 lie inside the run
        // just freed, so they are free again and the request is granted at that address.
        ASSERT_EQ(BS->AllocatePages(AllocateAddress, EfiLoaderData, 2, &b), EFI_SUCCESS);
        EXPECT_EQ(b, a + 4096);
        // Those pages are taken now, so a one-page request at the same address fails with
        // EFI_NOT_FOUND.
        EXPECT_EQ(BS->AllocatePages(AllocateAddress, EfiLoaderData, 1, &b), EFI_NOT_FOUND);
        EXPECT_EQ(BS->FreePages(b, 2), EFI_SUCCESS);

        // The real-mode command-line limit, where the host lets a process map that low.
        unsigned long min_addr = ~0UL;
        // The host refuses mappings below vm.mmap_min_addr. If the file is missing or unreadable,
        // min_addr keeps its largest value and the low-memory case below is skipped.
        if (FILE *f = fopen("/proc/sys/vm/mmap_min_addr", "r")) {
                if (fscanf(f, "%lu", &min_addr) != 1)
                        min_addr = ~0UL;
                fclose(f);
        }
        // The low case runs only where the host lets a process map from 0x10000 upward. Elsewhere
        // two pages ending at or below 0x9ffff could not be had at all.
        if (min_addr <= 0x10000) {
                a = 0x9ffff;
                ASSERT_EQ(BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
                EXPECT_LE(a + 2 * 4096 - 1, 0x9ffffu);
                EXPECT_EQ(BS->FreePages(a, 2), EFI_SUCCESS);
        }

        a = 0xfff; // below one page: impossible
        // A limit that no page can meet is answered with EFI_OUT_OF_RESOURCES, not with a failed
        // assertion.
        EXPECT_EQ(BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &a), EFI_OUT_OF_RESOURCES);
}

// Each scenario below sets fields of fw.inject. Assigning {} clears all earlier settings before
// the next one, so the failure modes do not mix.
TEST_F(FakeFw, AllocationFailuresAreInjectable) {
        void *p = nullptr;
        // The count is of AllocatePool calls, not of live blocks. The free in between does not
        // reset it, so the next allocation, the second call, is the one that fails.
        fw.inject.fail_nth_pool = 2;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
        BS->FreePool(p);
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 8, &p), EFI_OUT_OF_RESOURCES);
        fw.inject = {};
        // Only sizes above the limit fail: 101 is refused and exactly 100 succeeds.
        fw.inject.fail_pool_larger_than = 100;
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 101, &p), EFI_OUT_OF_RESOURCES);
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 100, &p), EFI_SUCCESS);
        BS->FreePool(p);

        // A pool of 100 bytes: live blocks count, freed ones do not.
        fw.inject = {};
        // pool_limit caps the total size of live blocks. 60 + 41 = 101 is over the cap and 60 + 40
        // = 100 fits exactly. Once the 60-byte block is freed, another 60 fits again. With nothing
        // live, a single 101-byte block is still over the cap.
        fw.inject.pool_limit = 100;
        void *q = nullptr;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 60, &p), EFI_SUCCESS);
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 41, &q), EFI_OUT_OF_RESOURCES);
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 40, &q), EFI_SUCCESS);
        EXPECT_EQ(fw.pool_bytes_in_use(), 100u);
        BS->FreePool(p);
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 60, &p), EFI_SUCCESS);
        BS->FreePool(p);
        BS->FreePool(q);
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 101, &p), EFI_OUT_OF_RESOURCES);
}

TEST_F(FakeFw, FreePagesFailureIsInjectable) {
        EFI_PHYSICAL_ADDRESS a = 0;
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a), EFI_SUCCESS);
        // call_count("FreePages") + 1 aims the failure at the very next FreePages call, however
        // many such calls came before.
        fw.inject.fail_nth_free_pages = fw.call_count("FreePages") + 1;
        // inject.status picks the status the injected failure returns.
        fw.inject.status = EFI_NOT_FOUND;
        EXPECT_EQ(BS->FreePages(a, 2), EFI_NOT_FOUND);
        // The refused call released nothing: the run is still found through an address in its
        // second page, and the retry below frees it whole.
        EXPECT_NE(fw.find_pages(a + 4096), nullptr) << "a refused FreePages frees nothing";
        EXPECT_EQ(BS->FreePages(a, 2), EFI_SUCCESS);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// CopyMem must copy overlapping ranges as memmove does. Copying b[0..4] = 1,2,3,4,5 onto b[2..6]
// gives 1,2,1,2,3,4,5,8. A plain forward byte loop would give 1,2,1,2,1,2,1,8 instead.
TEST_F(FakeFw, CopyMemAndSetMemHandleOverlap) {
        uint8_t b[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        BS->CopyMem(b + 2, b, 5);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{ 1, 2, 1, 2, 3, 4, 5, 8 }));
        // Overlap in the other direction: b[1..4] = 2,1,2,3 lands on b[0..3], and bytes 4 to 7
        // keep 3,4,5,8.
        BS->CopyMem(b, b + 1, 4);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{ 2, 1, 2, 3, 3, 4, 5, 8 }));
        // SetMem fills exactly the three bytes asked for: b[2] takes the value and b[3] keeps 3.
        BS->SetMem(b, 3, 0xee);
        EXPECT_EQ(b[2], 0xee);
        EXPECT_EQ(b[3], 3);
}

TEST_F(FakeFw, Crc32IsTheStandardOne) {
        uint32_t crc = 0;
        // 0xcbf43926 is the usual CRC-32 check value for the nine ASCII digits "123456789". Any
        // other polynomial, bit order or final inversion gives a different number.
        ASSERT_EQ(BS->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
        EXPECT_EQ(crc, 0xcbf43926u);
}

// halt_forever ends in a Stall of HALT_STALL_US. The fake turns such a stall into a thrown Halted,
// so the test can go on after a halt.
TEST_F(FakeFw, HaltingThrows) {
        EXPECT_EQ(BS->Stall(1000), EFI_SUCCESS);
        EXPECT_THROW(BS->Stall(HALT_STALL_US), Halted);
        EXPECT_THROW(halt_forever(), Halted); // unwinds through the stub's own code
        // All three stalls are recorded. Only the ordinary one adds to total_stall_us, and the two
        // halting stalls are counted as halts.
        EXPECT_EQ(fw.stalls(), (std::vector<UINTN>{ 1000, HALT_STALL_US, HALT_STALL_US }));
        EXPECT_EQ(fw.total_stall_us(), 1000u);
        EXPECT_EQ(fw.halts(), 2u);
        // ResetSystem never returns either, so it throws SystemReset.
        EXPECT_THROW(RT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr), SystemReset);
}

TEST_F(FakeFw, VariableStore) {
        std::vector<uint8_t> data{ 1, 2, 3, 4, 5 };
        fw.set_variable(TEST_GUID, u"Var", EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
        uint8_t buf[16];
        // The first call is too small: GetVariable writes the needed size (5) back into size and
        // returns EFI_BUFFER_TOO_SMALL. The second call, made with that size, succeeds.
        UINTN size = 2;
        uint32_t attrs = 0;
        EXPECT_EQ(RT->GetVariable(u"Var", &TEST_GUID, &attrs, &size, buf), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(RT->GetVariable(u"Var", &TEST_GUID, &attrs, &size, buf), EFI_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), data);
        EXPECT_EQ(attrs, EFI_VARIABLE_BOOTSERVICE_ACCESS);
        // The same name under another GUID is a different variable, so it is not found.
        EXPECT_EQ(RT->GetVariable(u"Var", &TEST_GUID2, nullptr, &size, buf), EFI_NOT_FOUND);

        // The 4 bytes cover only the UTF-16 units 'a' and 'b', and variable_str reads them back as
        // "ab".
        EXPECT_EQ(RT->SetVariable(u"New", &TEST_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 4,
                                  u"ab\0"),
                  EFI_SUCCESS);
        EXPECT_EQ(fw.variable_str(TEST_GUID, u"New"), u"ab");
        // Attributes 0 with size 0 deletes the variable, after which variable() returns null.
        EXPECT_EQ(RT->SetVariable(u"New", &TEST_GUID, 0, 0, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.variable(TEST_GUID, u"New"), nullptr);

        // The injected error is returned for that one variable, even though it exists and the
        // buffer is large enough.
        fw.inject_get_variable_error(TEST_GUID, u"Var", EFI_DEVICE_ERROR);
        size = sizeof buf;
        EXPECT_EQ(RT->GetVariable(u"Var", &TEST_GUID, nullptr, &size, buf), EFI_DEVICE_ERROR);
}

// The fake console keeps Mode->CursorColumn and Mode->Attribute up to date. It also records the
// text and every SetAttribute call, so a test can tell which text was printed under which
// attribute.
TEST_F(FakeFw, ConOutTracksTextAttributeAndColumn) {
        EXPECT_EQ(ST->ConOut->OutputString(ST->ConOut, u"abc"), EFI_SUCCESS);
        EXPECT_EQ(ST->ConOut->Mode->CursorColumn, 3);
        ST->ConOut->SetAttribute(ST->ConOut, 0x0c);
        // "\r\n" brings the column back to 0, then "x" moves it to 1. The attribute set before
        // stays in effect.
        ST->ConOut->OutputString(ST->ConOut, u"\r\nx");
        EXPECT_EQ(ST->ConOut->Mode->CursorColumn, 1);
        EXPECT_EQ(ST->ConOut->Mode->Attribute, 0x0c);
        EXPECT_EQ(fw.con_out_text(), u"abc\r\nx");
        ASSERT_EQ(fw.attribute_calls().size(), 1u);
        // text_offset is the number of characters already printed when SetAttribute was called: 3,
        // the length of "abc".
        EXPECT_EQ(fw.attribute_calls()[0].text_offset, 3u);
}

// Reads a whole directory with a buffer that starts too small, as a caller must.
std::vector<std::u16string> list_dir(EFI_FILE_PROTOCOL *dir) {
        std::vector<std::u16string> names;
        // Starts at the fixed size of EFI_FILE_INFO and grows on demand. Each entry's name length
        // decides how much room its read needs.
        std::vector<uint8_t> buf(sizeof(EFI_FILE_INFO));
        for (;;) {
                UINTN size = buf.size();
                EFI_STATUS s = dir->Read(dir, &size, buf.data());
                // On EFI_BUFFER_TOO_SMALL, Read writes the needed size into size, and the loop
                // reads again with a buffer of that size. The expectation checks that the needed
                // size is really larger, otherwise the loop would spin forever.
                if (s == EFI_BUFFER_TOO_SMALL) {
                        EXPECT_GT(size, buf.size());
                        buf.resize(size);
                        continue;
                }
                EXPECT_EQ(s, EFI_SUCCESS);
                // A successful read of zero bytes marks the end of the directory and ends the
                // listing. A failing read ends it too, after the expectation above has failed.
                if (s != EFI_SUCCESS || size == 0)
                        return names;
                auto *info = reinterpret_cast<EFI_FILE_INFO *>(buf.data());
                // The Size field of each entry must equal the number of bytes Read returned for
                // it.
                EXPECT_EQ(info->Size, size);
                names.push_back(info->FileName);
        }
}

// The files are added in lower case but opened through "LOADER\\Entries", so path lookup ignores
// case. The listing gives "." and ".." first, then each file once, in an order other than
// insertion. A caller that relies on insertion order fails here.
TEST_F(FakeFw, DirectoryListingIsCompleteInShuffledOrder) {
        auto &vol = fw.add_volume(DevicePath().hard_drive(1, 2048, 4096, TEST_GUID), 7);
        std::vector<std::u16string> want;
        for (int i = 0; i < 12; i++) {
                // Names entrya.conf to entryl.conf, in the order they are added. File i holds i
                // bytes, so the entries differ in size as well.
                std::u16string n = u"entry" + std::u16string(1, (char16_t) (u'a' + i)) + u".conf";
                vol.add_file(u"\\loader\\entries\\" + n, std::string(i, 'x'));
                want.push_back(n);
        }
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
        ASSERT_EQ(handle_protocol(vol.handle(), &sfs), EFI_SUCCESS);
        EFI_FILE_PROTOCOL *root = nullptr, *dir = nullptr;
        ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root, &dir, u"LOADER\\Entries", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

        auto names = list_dir(dir);
        ASSERT_EQ(names.size(), want.size() + 2);
        EXPECT_EQ(names[0], u".");
        EXPECT_EQ(names[1], u"..");
        std::vector<std::u16string> files(names.begin() + 2, names.end());
        EXPECT_NE(files, want); // not in insertion order
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, want);

        // SetPosition(0) on a directory restarts the listing, and a second pass sees the same
        // number of entries.
        EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
        EXPECT_EQ(list_dir(dir).size(), names.size());
        dir->Close(dir);
        root->Close(root);
}

// max_read_chunk caps every Read, and fail_read_at makes a read fail once the position has reached
// that offset. Trace: the first read returns 30 of 100 bytes. The second stops short at offset 50
// with 20 bytes. The third starts at 50 and gets read_error.
TEST_F(FakeFw, FileReadsHonourChunksAndInjectedFailures) {
        auto &vol = fw.add_volume();
        Node &n = vol.add_file(u"\\f.bin", std::string(100, 'q'));
        n.max_read_chunk = 30;
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
        ASSERT_EQ(handle_protocol(vol.handle(), &sfs), EFI_SUCCESS);
        EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr;
        ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root, &f, u"F.BIN", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        char buf[200];
        UINTN size = sizeof buf;
        EXPECT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
        EXPECT_EQ(size, 30u);
        n.read_error = EFI_DEVICE_ERROR;
        n.fail_read_at = 50;
        size = sizeof buf;
        EXPECT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
        EXPECT_EQ(size, 20u);
        size = sizeof buf;
        EXPECT_EQ(f->Read(f, &size, buf), EFI_DEVICE_ERROR);

        // A handle opened read-only refuses Write with EFI_ACCESS_DENIED. size still holds what
        // the failed read left in it.
        EXPECT_EQ(f->Write(f, &size, buf), EFI_ACCESS_DENIED);
        EXPECT_EQ(f->Close(f), EFI_SUCCESS);
        // A second Close of the same handle is reported as a test failure, not ignored.
        EXPECT_NONFATAL_FAILURE(f->Close(f), "after Close");
        root->Close(root);
}

TEST_F(FakeFw, FilesAreCreatedWrittenAndDeleted) {
        auto &vol = fw.add_volume();
        vol.add_file(u"\\loader\\random-seed", std::string(40, 'a'));
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
        ASSERT_EQ(handle_protocol(vol.handle(), &sfs), EFI_SUCCESS);
        EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr, *g = nullptr;
        ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
        // Without EFI_FILE_MODE_CREATE a missing file is not created, and the open fails with
        // EFI_NOT_FOUND.
        EXPECT_EQ(root->Open(root, &f, u"\\new", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_NOT_FOUND);
        ASSERT_EQ(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
                  EFI_SUCCESS);
        UINTN n = 4;
        // Four bytes written at offset 38 of a 40-byte file overwrite two bytes and extend the
        // file by two, to 42. contents() finds the file under an upper-case path as well.
        EXPECT_EQ(f->SetPosition(f, 38), EFI_SUCCESS);
        EXPECT_EQ(f->Write(f, &n, "wxyz"), EFI_SUCCESS);
        EXPECT_EQ(f->Flush(f), EFI_SUCCESS);
        EXPECT_EQ(vol.contents(u"\\LOADER\\RANDOM-SEED").size(), 42u);
        // With max_write_chunk 3, Write takes only 3 of the 4 bytes and reports 3 in n, so callers
        // must loop on short writes.
        vol.find(u"\\loader\\random-seed")->max_write_chunk = 3;
        n = 4;
        EXPECT_EQ(f->Write(f, &n, "wxyz"), EFI_SUCCESS);
        EXPECT_EQ(n, 3u); // a short write
        EXPECT_EQ(f->Close(f), EFI_SUCCESS);

        ASSERT_EQ(root->Open(root, &g, u"tmp", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
                  EFI_SUCCESS);
        EXPECT_TRUE(vol.exists(u"\\TMP"));
        // Delete also closes g, so the test does not close it again and it is not counted as open.
        EXPECT_EQ(g->Delete(g), EFI_SUCCESS); // closes the handle too
        EXPECT_FALSE(vol.exists(u"\\tmp"));

        // On a read-only volume, opening for write fails with EFI_WRITE_PROTECTED. open_file_count
        // below confirms that the refused open left no handle behind.
        vol.read_only = true;
        EXPECT_EQ(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
                  EFI_WRITE_PROTECTED);
        root->Close(root);
        EXPECT_EQ(fw.open_file_count(), 0u);
}

// Each handle keeps its own position. Every operation on the node is added to n.ops with the
// position it used, its byte count and its status, so a test can check the exact order of seeks,
// writes and flushes.
TEST_F(FakeFw, FileKeepsTheOrderOfWritesFlushesAndSeeks) {
        auto &vol = fw.add_volume();
        Node &n = vol.add_file(u"\\f", std::string(10, 'a'));
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
        ASSERT_EQ(handle_protocol(vol.handle(), &sfs), EFI_SUCCESS);
        EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr, *ro = nullptr;
        ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root, &ro, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

        n.set_position_error = EFI_DEVICE_ERROR;
        // fail_set_position_nth counts SetPosition calls on this node: 2 fails only the second,
        // and 0 (set further down) fails every call.
        n.fail_set_position_nth = 2;
        EXPECT_EQ(f->SetPosition(f, 4), EFI_SUCCESS);
        UINTN size = 3;
        EXPECT_EQ(f->Write(f, &size, "xyz"), EFI_SUCCESS);
        // The failed seek leaves the position at 7 (4 + the 3 bytes written), so the "!" below
        // lands at offset 7.
        EXPECT_EQ(f->SetPosition(f, 0), EFI_DEVICE_ERROR); // the second seek fails and stays put
        EXPECT_EQ(f->Flush(f), EFI_SUCCESS);
        size = 1;
        EXPECT_EQ(f->Write(f, &size, "!"), EFI_SUCCESS);
        // Flush through the read-only handle is refused. Its record carries that handle's own
        // position, which never moved from 0.
        EXPECT_EQ(ro->Flush(ro), EFI_ACCESS_DENIED);
        // UINT64_MAX is the end-of-file position in UEFI's SetPosition. It is accepted because
        // only the second call was set to fail.
        EXPECT_EQ(f->SetPosition(f, UINT64_MAX), EFI_SUCCESS); // only the second call was to fail
        // Writes overwrite and do not insert: four 'a', then "xyz" at 4 to 6, "!" at 7, and the
        // original 'a' bytes at 8 and 9.
        EXPECT_EQ(vol.contents(u"\\f"), (std::vector<uint8_t>{ 'a', 'a', 'a', 'a', 'x', 'y', 'z', '!', 'a', 'a' }));

        // In each record, the second field is the requested position for a seek and the handle's
        // position for the other operations. The third field is the byte count.
        EXPECT_EQ(n.ops, (std::vector<FileOp>{ { FileOp::SET_POSITION, 4, 0, EFI_SUCCESS },
                                               { FileOp::WRITE, 4, 3, EFI_SUCCESS },
                                               { FileOp::SET_POSITION, 0, 0, EFI_DEVICE_ERROR },
                                               { FileOp::FLUSH, 7, 0, EFI_SUCCESS },
                                               { FileOp::WRITE, 7, 1, EFI_SUCCESS },
                                               { FileOp::FLUSH, 0, 0, EFI_ACCESS_DENIED }, // the other handle's position
                                               { FileOp::SET_POSITION, UINT64_MAX, 0, EFI_SUCCESS } }));

        n.fail_set_position_nth = 0; // every call
        EXPECT_EQ(f->SetPosition(f, 1), EFI_DEVICE_ERROR);
        EXPECT_EQ(f->SetPosition(f, 2), EFI_DEVICE_ERROR);
        f->Close(f);
        ro->Close(ro);
        root->Close(root);
}

// The device-path-to-text protocol: UEFI's text for the node kinds tests build, the answers it can be
// told to give, and a text that is the caller's pool block to free.
TEST_F(FakeFw, DevicePathToText) {
        // Once to_text is constructed, locate_protocol finds the protocol. to_text records each
        // call in calls and answers according to its answer field.
        FakeDevicePathToText to_text(fw);
        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *p = nullptr;
        ASSERT_EQ(locate_protocol(&p), EFI_SUCCESS);
        // take copies the returned text, then frees it with FreePool. The expectation there fails
        // if the text was not a pool block. A null result becomes "(null)", so a missing answer
        // shows up in the comparison.
        auto take = [](CHAR16 *t) {
                std::u16string r = t ? std::u16string(t) : u"(null)";
                if (t) {
                        EXPECT_EQ(BS->FreePool(t), EFI_SUCCESS);
                }
                return r;
        };
        const uint8_t data[] = { 0xab, 0x01 };
        DevicePath instance_end;
        // A lone end-of-instance node between two paths splits them into two instances, which the
        // text shows as a comma.
        instance_end.node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, nullptr, 0);
        struct {
                DevicePath path;
                std::u16string text;
        } cases[] = {
                { DevicePath().pci(2, 0x1f).hard_drive(1, 2048, 4096, TEST_GUID).file(u"\\EFI\\x.efi"),
                  u"Pci(0x1F,0x2)/HD(1,GPT,12345678-1234-5678-0102-030405060708,0x800,0x1000)/\\EFI\\x.efi" },
                { DevicePath().hard_drive_mbr(2, 63, 100, 0xdeadbeef), u"HD(2,MBR,0xDEADBEEF,0x3F,0x64)" },
                { DevicePath().uri("http://a/b").vendor(MEDIA_DEVICE_PATH, TEST_GUID2),
                  u"Uri(http://a/b)/VenMedia(87654321-4321-8765-0807-060504030201)" },
                { DevicePath().file(u"a").append(instance_end).node(5, 9, data, 2), u"a,Path(5,9,AB01)" },
                { DevicePath(), u"" },
        };
        // Each whole path is converted with DisplayOnly and AllowShortcuts FALSE. The expected
        // texts show the numbers in hex: pci(2, 0x1f) prints as Pci(0x1F,0x2), the reverse of the
        // builder's argument order. The HD start 2048 prints as 0x800 and its size 4096 as 0x1000.
        // A node of type 5, subtype 9 prints its two data bytes as AB01. An empty path gives an
        // empty string.
        for (auto &c : cases)
                EXPECT_EQ(take(p->ConvertDevicePathToText(c.path.get(), FALSE, FALSE)), c.text);
        // ConvertDeviceNodeToText converts only the first node. The recorded call has whole_path
        // false and keeps the display_only flag passed in.
        EXPECT_EQ(take(p->ConvertDeviceNodeToText(cases[0].path.get(), TRUE, TRUE)), u"Pci(0x1F,0x2)");
        EXPECT_EQ(to_text.calls.back().path, cases[0].path.get());
        EXPECT_FALSE(to_text.calls.back().whole_path);
        EXPECT_TRUE(to_text.calls.back().display_only);
        // A null path gives a null text, and no pool block is made for it.
        EXPECT_EQ(p->ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);

        DevicePath file = DevicePath().file(u"\\k");
        // NONE makes the protocol return null, GIVEN a copy of given, and EMPTY an empty string.
        // Every non-null text is a fresh pool block that the caller must free.
        to_text.answer = FakeDevicePathToText::Answer::NONE;
        EXPECT_EQ(p->ConvertDevicePathToText(file.get(), FALSE, FALSE), nullptr);
        to_text.answer = FakeDevicePathToText::Answer::GIVEN;
        to_text.given = u"given";
        EXPECT_EQ(take(p->ConvertDevicePathToText(file.get(), FALSE, FALSE)), u"given");
        to_text.answer = FakeDevicePathToText::Answer::EMPTY;
        CHAR16 *empty = p->ConvertDevicePathToText(file.get(), FALSE, FALSE);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty[0], 0);

        // Counted as any pool block: kept, it is a leak.
        const PoolBlock *block = fw.find_pool(empty);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->type, EfiBootServicesData);
        EXPECT_TRUE(contains(fw.leaks(), "pool block"));
        BS->FreePool(empty);
        EXPECT_TRUE(fw.leaks().empty());
}

TEST_F(FakeFw, HandlesAndDevicePaths) {
        DevicePath disk = DevicePath().pci(0, 3).hard_drive(1, 2048, 4096, TEST_GUID);
        auto &vol = fw.add_volume(disk);
        DevicePath full = DevicePath(disk).file(u"\\EFI\\x.efi");
        EFI_DEVICE_PATH_PROTOCOL *dp = full.get();
        EFI_HANDLE h = nullptr;
        // LocateDevicePath matches the volume's device path as a prefix and moves dp past it, so
        // the rest of the path starts at the file node.
        ASSERT_EQ(BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &dp, &h), EFI_SUCCESS);
        EXPECT_EQ(h, vol.handle());
        EXPECT_EQ(dp->Type, MEDIA_DEVICE_PATH); // advanced to the file node
        EXPECT_EQ(dp->SubType, MEDIA_FILEPATH_DP);

        // The stub's own handle: counted until removed; a duplicate device path is refused.
        static int iface1, iface2;
        DevicePath mine = DevicePath().vendor(MEDIA_DEVICE_PATH, TEST_GUID2);
        EFI_HANDLE nh = nullptr;
        // A null *nh makes InstallMultipleProtocolInterfaces create a handle. The arguments are
        // GUID and interface pairs ending in nullptr.
        ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&nh, &EFI_DEVICE_PATH_PROTOCOL::guid, mine.get(), &TEST_GUID,
                                                        &iface1, nullptr),
                  EFI_SUCCESS);
        EFI_HANDLE other = nullptr;
        // A second handle carrying an identical device path is refused with EFI_ALREADY_STARTED.
        EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&other, &EFI_DEVICE_PATH_PROTOCOL::guid, mine.get(), nullptr),
                  EFI_ALREADY_STARTED);
        // stub_handle_count counts only handles made through these boot services. Such a handle is
        // reported as a leak until it is removed.
        EXPECT_EQ(fw.stub_handle_count(), 1u);
        EXPECT_TRUE(contains(fw.leaks(), "handle"));
        void *got = nullptr;
        EXPECT_EQ(BS->LocateProtocol(&TEST_GUID, nullptr, &got), EFI_SUCCESS);
        EXPECT_EQ(got, &iface1);
        // Naming an interface other than the installed one fails with EFI_INVALID_PARAMETER and
        // removes nothing, which is why the full uninstall below still succeeds.
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(nh, &TEST_GUID, &iface2, nullptr), EFI_INVALID_PARAMETER);
        EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(nh, &EFI_DEVICE_PATH_PROTOCOL::guid, mine.get(), &TEST_GUID,
                                                          &iface1, nullptr),
                  EFI_SUCCESS);
        // When its last protocol is gone, the handle itself no longer exists.
        EXPECT_FALSE(fw.handle_exists(nh));

        UINTN n = 0;
        EFI_HANDLE *buf = nullptr;
        // The handle array from LocateHandleBuffer comes from pool. It is the caller's to free, so
        // until then it is the only live pool block.
        ASSERT_EQ(BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, nullptr, &n, &buf),
                  EFI_SUCCESS);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(buf[0], vol.handle());
        EXPECT_EQ(fw.live_pool_blocks(), 1u); // the caller's to free
        BS->FreePool(buf);
}

// The hooks are plain function pointers with no context argument, so they report through statics.
// answer is the verdict the Security2 hook returns, and seen lists which hooks were asked, in
// order.
struct SecurityHooks {
        EFI_SECURITY_ARCH_PROTOCOL sec{};
        EFI_SECURITY2_ARCH_PROTOCOL sec2{};
        static inline EFI_STATUS answer = EFI_SUCCESS;
        static inline std::vector<std::string> seen;
};

TEST_F(FakeFw, LoadImageAsksTheSecurityProtocols) {
        SecurityHooks hooks;
        // seen is static and outlives each test, so it is cleared first.
        SecurityHooks::seen.clear();
        hooks.sec.FileAuthenticationState = [](const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t,
                                               const EFI_DEVICE_PATH_PROTOCOL *) EFIAPI -> EFI_STATUS {
                SecurityHooks::seen.push_back("sec");
                return EFI_SUCCESS;
        };
        // The Security2 hook records the bytes it was given after "sec2:", so the test can tell an
        // image buffer from a file read off a volume.
        hooks.sec2.FileAuthentication = [](const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *,
                                           void *buf, UINTN size, BOOLEAN) EFIAPI -> EFI_STATUS {
                SecurityHooks::seen.push_back("sec2:" + std::string((char *) buf, size));
                return SecurityHooks::answer;
        };
        fw.install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL::guid, &hooks.sec);
        fw.install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL::guid, &hooks.sec2);
        EFI_HANDLE parent = fw.install_loaded_image({});
        DevicePath dp = DevicePath().file(u"\\k.efi");

        char image[] = "MZimage";
        // A security violation still loads the image: it cannot be started, and its owner unloads it.
        // Access denied loads nothing and returns a null handle.
        EFI_HANDLE child = nullptr;
        SecurityHooks::answer = EFI_SECURITY_VIOLATION;
        // With a buffer, only Security2 is asked, so seen holds a single entry. Its violation
        // still produces a child handle, which counts as loaded and as a leak until it is
        // unloaded.
        EXPECT_EQ(BS->LoadImage(FALSE, parent, dp, image, 7, &child), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(SecurityHooks::seen, (std::vector<std::string>{ "sec2:MZimage" }));
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(fw.loaded_image_count(), 1u);
        EXPECT_TRUE(contains(fw.leaks(), "image loaded by LoadImage not unloaded"));
        // An image loaded under a violation cannot be started: StartImage returns the same status.
        EXPECT_EQ(BS->StartImage(child, nullptr, nullptr), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(BS->UnloadImage(child), EFI_SUCCESS);
        SecurityHooks::answer = EFI_ACCESS_DENIED;
        // EFI_ACCESS_DENIED loads nothing: child comes back null and no image is counted.
        EXPECT_EQ(BS->LoadImage(FALSE, parent, dp, image, 7, &child), EFI_ACCESS_DENIED);
        EXPECT_EQ(child, nullptr);
        EXPECT_EQ(fw.loaded_image_count(), 0u);

        SecurityHooks::answer = EFI_SUCCESS;
        // When Security2 passes, the older FileAuthenticationState is asked after it, so "sec" is
        // the last entry.
        ASSERT_EQ(BS->LoadImage(FALSE, parent, dp, image, 7, &child), EFI_SUCCESS);
        EXPECT_EQ(SecurityHooks::seen.back(), "sec");
        EXPECT_EQ(fw.loaded_image_count(), 1u);
        // start_image_hook stands in for the image's entry, and its return value becomes
        // StartImage's. ImageSize 7 is the buffer's length, so EFI_ABORTED shows that the hook saw
        // this image.
        fw.start_image_hook = [](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *li) {
                return li->ImageSize == 7 ? EFI_ABORTED : EFI_LOAD_ERROR;
        };
        EXPECT_EQ(BS->StartImage(child, nullptr, nullptr), EFI_ABORTED);
        EXPECT_EQ(fw.loaded_image_count(), 0u); // applications are unloaded when they return

        // Without a buffer the file comes from the volume the path names, and is judged all the same.
        DevicePath disk = DevicePath().hard_drive(1, 2048, 4096, TEST_GUID);
        auto &vol = fw.add_volume(disk);
        vol.add_file(u"\\EFI\\Linux\\k.efi", std::string("MZfile"));
        // The two file nodes are joined and matched without regard to case, so "\\EFI" followed by
        // "linux\\K.EFI" finds "\\EFI\\Linux\\k.efi".
        DevicePath full = DevicePath(disk).file(u"\\EFI").file(u"linux\\K.EFI");
        ASSERT_EQ(BS->LoadImage(FALSE, parent, full, nullptr, 0, &child), EFI_SUCCESS);
        // end()[-2] is the second-to-last entry: Security2 judged the file's bytes, and then "sec"
        // was asked last.
        EXPECT_EQ(SecurityHooks::seen.end()[-2], "sec2:MZfile");
        EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(child);
        ASSERT_NE(li, nullptr);
        EXPECT_EQ(li->DeviceHandle, vol.handle());
        // The image's FilePath is what remains after the volume's part of the path, so it starts
        // at a file node.
        EXPECT_EQ(li->FilePath->SubType, MEDIA_FILEPATH_DP);
        EXPECT_EQ(std::string((char *) li->ImageBase, li->ImageSize), "MZfile");
        EXPECT_EQ(BS->UnloadImage(child), EFI_SUCCESS);
        // A second unload of the same handle fails with EFI_INVALID_PARAMETER.
        EXPECT_EQ(BS->UnloadImage(child), EFI_INVALID_PARAMETER);

        // A PE image is laid out at its section addresses, page-aligned.
        pe_builder::PeBuilder pe;
        // build() gives the file layout and build_loaded() the layout at section addresses. The
        // loaded bytes must equal the latter, starting on a page boundary.
        pe.add_section(".text", "code").add_section(".data", "data");
        std::vector<uint8_t> file = pe.build();
        ASSERT_EQ(BS->LoadImage(FALSE, parent, dp, file.data(), file.size(), &child), EFI_SUCCESS);
        li = fw.loaded_image(child);
        EXPECT_EQ((uintptr_t) li->ImageBase % 4096, 0u);
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *) li->ImageBase, (uint8_t *) li->ImageBase + li->ImageSize),
                  pe.build_loaded());
        EXPECT_EQ(BS->UnloadImage(child), EFI_SUCCESS);
}

TEST_F(FakeFw, RngCountsAndFails) {
        // install_rng returns the fake whose status and calls the test can set and read.
        FakeRng &rng = fw.install_rng();
        EFI_RNG_PROTOCOL *p = nullptr;
        ASSERT_EQ(locate_protocol(&p), EFI_SUCCESS);
        uint8_t b[3];
        // The fake fills the buffer with 0x42, so the last byte is checked. The null algorithm
        // pointer is recorded as a request for the default algorithm.
        EXPECT_EQ(p->GetRNG(p, nullptr, 3, b), EFI_SUCCESS);
        EXPECT_EQ(b[2], 0x42);
        // Setting status makes the following calls fail with it. The failing call is still
        // recorded, which is why calls holds two entries.
        rng.status = EFI_DEVICE_ERROR;
        EXPECT_EQ(p->GetRNG(p, nullptr, 3, b), EFI_DEVICE_ERROR);
        ASSERT_EQ(rng.calls.size(), 2u);
        EXPECT_TRUE(rng.calls[0].default_algorithm);
}

TEST_F(FakeFw, UnsupportedServicesAreRecorded) {
        // A service the fake does not implement returns EFI_UNSUPPORTED and is recorded by name,
        // so a test can spot an unexpected use of it.
        EXPECT_EQ(BS->GetMemoryMap(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
        EXPECT_EQ(fw.unsupported_calls(), (std::vector<std::string>{ "GetMemoryMap" }));
}

} // namespace
