// The newc cpio writer: exact bytes, inode numbering, padding, limits, and what a refused append leaves.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpio-golden.h"
#include "cpio.h"
#include "fakefw.h"

namespace {

using cpio_golden::credentials_golden;
using namespace std::string_literals;

// The fixture grows one archive in a firmware pool block. buffer, size and counter are passed by
// address to each pack call, which replaces buffer and size as the archive grows and advances
// counter once per entry written. TearDown frees the block before the base TearDown runs.
class Cpio : public fakefw::FakeFirmwareTest {
protected:
        void TearDown() override {
                free_archive();
                FakeFirmwareTest::TearDown();
        }
        // This also zeroes size, so a test can start a fresh archive inside the same fixture, as
        // PathDirsMakeEveryParent does for each case.
        void free_archive() {
                if (buffer)
                        BS->FreePool(buffer);
                buffer = nullptr;
                size = 0;
        }
        std::string bytes() const { return std::string(static_cast<const char *>(buffer), size); }

        // Empty data is passed as nullptr. pack_cpio_one halts on a null pointer with a nonzero
        // length but accepts null with length 0.
        EFI_STATUS file(const char16_t *name, const std::string &data, const char *prefix, uint32_t mode) {
                return pack_cpio_one(name, data.empty() ? nullptr : data.data(), data.size(), prefix, mode, &counter,
                                     &buffer, &size);
        }

        void *buffer = nullptr;
        uint64_t size = 0;
        // Entry inodes start at 1, while the trailer carries inode 0.
        uint32_t counter = 1;
};

// One entry as an independent newc reader sees it.
struct Entry {
        // These are the header fields as read back; offset is where the entry's header begins in
        // the archive.
        uint32_t ino, mode, filesize, namesize;
        std::string name, data;
        size_t offset;
};

// This reads the 8-digit hex field at byte off of a newc header.
uint32_t field(const std::string &a, size_t off) {
        return (uint32_t) std::stoul(a.substr(off, 8), nullptr, 16);
}

// The reader checks the 6-byte magic and then takes 8-hex-digit fields: ino at 6, mode at 14,
// filesize at 54, namesize at 94, with the name at 110. Name and data each start on a 4-byte
// boundary counted from the archive's start. Reading stops after TRAILER!!! and expects no bytes
// left over.
std::vector<Entry> parse(const std::string &a) {
        std::vector<Entry> out;
        size_t off = 0;
        while (off < a.size()) {
                EXPECT_EQ(off % 4, 0u);
                EXPECT_EQ(a.substr(off, 6), "070701");
                Entry e{field(a, off + 6), field(a, off + 14), field(a, off + 54), field(a, off + 94), "", "", off};
                e.name = a.substr(off + 110, e.namesize - 1);
                EXPECT_EQ(a[off + 110 + e.namesize - 1], '\0');
                // For example, the name "/e" has namesize 3, so the name ends at 110 + 3 = 113 and
                // the data starts at 116.
                size_t data = (off + 110 + e.namesize + 3) & ~(size_t) 3;
                e.data = a.substr(data, e.filesize);
                // For an empty file the next header starts at the same 116.
                off = (data + e.filesize + 3) & ~(size_t) 3;
                out.push_back(e);
                if (e.name == "TRAILER!!!")
                        break;
        }
        EXPECT_EQ(off, a.size());
        return out;
}

TEST_F(Cpio, CredentialsArchiveIsByteExact) {
        // 520 is 120 + 132 + 136 + 8 + 124: the two directory entries, the file's header and name,
        // five data bytes padded to eight, and the trailer.
        ASSERT_EQ(credentials_golden.size(), 520u);
        // The parent directories take inodes 1 and 2, and the file takes 3.
        ASSERT_EQ(pack_cpio_path_dirs(".extra/credentials", 0500, &counter, &buffer, &size), EFI_SUCCESS);
        ASSERT_EQ(file(u"a.cred", "hello", ".extra/credentials", 0400), EFI_SUCCESS);
        ASSERT_EQ(pack_cpio_trailer(&buffer, &size), EFI_SUCCESS);
        EXPECT_EQ(bytes(), credentials_golden);
        // Three entries used inodes 1 to 3; the trailer uses none.
        EXPECT_EQ(counter, 4u);
}

TEST_F(Cpio, TrailerIsTheFixedText) {
        const std::string want = "07070100000000000000000000000000000000000000010000000000000000000000000000000000000000"
                                 "000000000000000B00000000TRAILER!!!\0\0\0\0"s;
        // These are 124 bytes: a header with nlink 1 and namesize 0xB (ten characters plus a NUL),
        // then the name, then three NUL bytes that pad 121 up to 124.
        EXPECT_EQ(std::string(cpio_trailer, CPIO_TRAILER_SIZE), want);
        ASSERT_EQ(pack_cpio_trailer(&buffer, &size), EFI_SUCCESS);
        EXPECT_EQ(bytes(), want);
}

TEST_F(Cpio, NamesAndPaddingAcrossLengths) {
        // Name and data lengths through every remainder modulo 4, with padding counted from the archive's
        // start; an empty prefix names the file "/" and its name.
        struct Case {
                const char16_t *name;
                const char *prefix;
                std::string data;
                std::string full;
        };
        // Full name sizes here are 3, 4, 6, 8 and 20, and data sizes are 0, 1, 2, 3 and 10.
        std::vector<Case> cases = {
                {u"e", "", "", "/e"},
                {u"ab", "", "x", "/ab"},
                {u"abc", "d", "xy", "d/abc"},
                {u"abcd", "dd", "xyz", "dd/abcd"},
                {u"f.raw", ".extra/sysext", "0123456789", ".extra/sysext/f.raw"},
        };
        for (const auto &c : cases)
                ASSERT_EQ(file(c.name, c.data, c.prefix, 0444), EFI_SUCCESS);

        auto entries = parse(bytes());
        ASSERT_EQ(entries.size(), cases.size());
        for (size_t i = 0; i < cases.size(); i++) {
                SCOPED_TRACE(cases[i].full);
                // Inodes follow call order from 1 because the fixture's counter starts there.
                EXPECT_EQ(entries[i].ino, i + 1);
                // 0x8000 is the regular-file type bit (S_IFREG), ORed with the permission bits
                // that were passed in.
                EXPECT_EQ(entries[i].mode, 0x8000u | 0444);
                EXPECT_EQ(entries[i].name, cases[i].full);
                EXPECT_EQ(entries[i].namesize, cases[i].full.size() + 1);
                EXPECT_EQ(entries[i].data, cases[i].data);
        }
        // An empty file is ALIGN4(l + n + 112) bytes, with filesize 0.
        EXPECT_EQ(entries[1].offset - entries[0].offset, 116u);
        // Offset 54 of the first entry is its filesize field.
        EXPECT_EQ(bytes().substr(54, 8), "00000000");
        // Padding bytes are NUL: every byte that is neither header, name nor data.
        std::string a = bytes();
        for (const auto &e : entries) {
                size_t name_end = e.offset + 110 + e.namesize;
                // This uses the same rounding as parse: the name's padding runs to the next
                // multiple of 4 counted from the archive's start.
                size_t data_at = (name_end + 3) & ~(size_t) 3;
                for (size_t k = name_end; k < data_at; k++)
                        EXPECT_EQ(a[k], '\0');
                // Data padding runs until the offset is a multiple of 4, so an aligned end adds
                // nothing.
                for (size_t k = data_at + e.filesize; k % 4; k++)
                        EXPECT_EQ(a[k], '\0');
        }
}

TEST_F(Cpio, PathDirsMakeEveryParent) {
        struct Case {
                const char *path;
                std::vector<std::pair<std::string, uint32_t>> want;
        };
        // Each slash that ends a non-empty component yields a parent entry with mode 0555, named
        // by the text before that slash. The full path gets the requested 0500. As "/a//b/" shows,
        // repeated and trailing slashes stay in names and a leading slash yields no entry.
        std::vector<Case> cases = {
                {".extra", {{".extra", 0500}}},
                {".extra/credentials", {{".extra", 0555}, {".extra/credentials", 0500}}},
                {"/a//b/", {{"/a", 0555}, {"/a//b", 0555}, {"/a//b/", 0500}}},
                {"a/b/c", {{"a", 0555}, {"a/b", 0555}, {"a/b/c", 0500}}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                // Each case starts a new archive at inode 1, so ino can be compared with position.
                free_archive();
                counter = 1;
                ASSERT_EQ(pack_cpio_path_dirs(c.path, 0500, &counter, &buffer, &size), EFI_SUCCESS);
                auto entries = parse(bytes());
                ASSERT_EQ(entries.size(), c.want.size());
                for (size_t i = 0; i < entries.size(); i++) {
                        EXPECT_EQ(entries[i].name, c.want[i].first);
                        // 0x4000 is the directory type bit (S_IFDIR).
                        EXPECT_EQ(entries[i].mode, 0x4000u | c.want[i].second);
                        EXPECT_EQ(entries[i].ino, i + 1);
                        EXPECT_EQ(entries[i].filesize, 0u);
                }
        }
}

TEST_F(Cpio, InodeCounterEndsBeforeAllOnes) {
        // 0xFFFFFFFE is the last inode handed out. After it, counter holds 0xFFFFFFFF, which no
        // entry may take.
        counter = 0xFFFFFFFE;
        ASSERT_EQ(file(u"last", "x", "", 0400), EFI_SUCCESS);
        // The ino field is written in lowercase hex.
        EXPECT_EQ(bytes().substr(6, 8), "fffffffe");
        EXPECT_EQ(counter, 0xFFFFFFFFu);

        std::string before = bytes();
        void *old = buffer;
        uint64_t allocations = fw.pool_allocations();
        // Every kind of append is refused before it allocates: the buffer, the bytes, the counter
        // and the pool count all stay as they were.
        EXPECT_EQ(file(u"more", "x", "", 0400), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pack_cpio_dir("d", 0555, &counter, &buffer, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pack_cpio_path_dirs("d/e", 0555, &counter, &buffer, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(buffer, old);
        EXPECT_EQ(bytes(), before);
        EXPECT_EQ(counter, 0xFFFFFFFFu);
        EXPECT_EQ(fw.pool_allocations(), allocations);
}

TEST_F(Cpio, FileSizeLimitAndLengthOverflow) {
        char byte = 'x';
        // One byte beyond the 32-bit filesize field: refused before anything is read or allocated.
        EXPECT_EQ(pack_cpio_one(u"big", &byte, 0x100000000ULL, "", 0400, &counter, &buffer, &size), EFI_LOAD_ERROR);
        // Exactly 0xFFFFFFFF bytes pass the limit; the allocation that follows is refused here, which shows
        // the size was accepted without reading the (absent) data.
        fw.inject.fail_pool_larger_than = 1ULL << 31;
        // The injected limit refuses any pool block over 2^31 bytes, so this call fails at
        // allocation and never reaches the data.
        EXPECT_EQ(pack_cpio_one(u"big", &byte, 0xFFFFFFFFULL, "", 0400, &counter, &buffer, &size),
                  EFI_OUT_OF_RESOURCES);
        fw.inject.fail_pool_larger_than = 0;

        // An archive size that the entry would carry past 2^64.
        void *fake = reinterpret_cast<void *>(0x1000);
        // Near UINT64_MAX, even one header would carry the size past 2^64. Each call refuses this
        // before allocating and leaves the pointer 0x1000 and the size unchanged.
        uint64_t huge = UINT64_MAX - 100;
        uint64_t allocations = fw.pool_allocations();
        EXPECT_EQ(pack_cpio_one(u"f", nullptr, 0, "", 0400, &counter, &fake, &huge), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pack_cpio_dir("d", 0555, &counter, &fake, &huge), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pack_cpio_trailer(&fake, &huge), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(huge, UINT64_MAX - 100);
        EXPECT_EQ(fake, reinterpret_cast<void *>(0x1000));
        EXPECT_EQ(fw.pool_allocations(), allocations);
        // None of the refused calls took an inode, including the one refused at allocation.
        EXPECT_EQ(counter, 1u);
        EXPECT_EQ(buffer, nullptr);
}

// Files on the boot volume decide how large an archive grows: a pool that cannot hold the next entry
// is reported, not a halt, and the archive stays usable as it was.
TEST_F(Cpio, RefusedAllocationLeavesTheArchive) {
        ASSERT_EQ(pack_cpio_path_dirs(".extra/credentials", 0500, &counter, &buffer, &size), EFI_SUCCESS);
        std::string before = bytes();
        void *old = buffer;

        // Setting one past the current count makes the very next pool allocation fail.
        fw.inject.fail_nth_pool = fw.pool_allocations() + 1;
        EXPECT_EQ(file(u"a.cred", "hello", ".extra/credentials", 0400), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(buffer, old);
        EXPECT_EQ(bytes(), before);
        // The directories used inodes 1 and 2, and the failed append did not take 3.
        EXPECT_EQ(counter, 3u);

        fw.inject.fail_nth_pool = fw.pool_allocations() + 1;
        EXPECT_EQ(pack_cpio_trailer(&buffer, &size), EFI_OUT_OF_RESOURCES);
        fw.inject.fail_nth_pool = fw.pool_allocations() + 1;
        EXPECT_EQ(pack_cpio_dir("x", 0555, &counter, &buffer, &size), EFI_OUT_OF_RESOURCES);
        // Neither the refused trailer nor the refused directory changed any bytes.
        EXPECT_EQ(bytes(), before);

        // The same archive then completes to the exact bytes.
        fw.inject.fail_nth_pool = 0;
        ASSERT_EQ(file(u"a.cred", "hello", ".extra/credentials", 0400), EFI_SUCCESS);
        ASSERT_EQ(pack_cpio_trailer(&buffer, &size), EFI_SUCCESS);
        EXPECT_EQ(bytes(), credentials_golden);
        // Each successful growth allocates a new block and frees the old one, so only the final
        // archive block stays live.
        EXPECT_EQ(fw.live_pool_blocks(), 1u); // each growth released the block it replaced
}

TEST_F(Cpio, BrokenInvariantsHalt) {
        fw.ignore_leaks();
        // 0x00E9 lies outside ASCII, and a name containing it halts.
        char16_t non_ascii[] = {u'a', 0x00E9, 0};
        EXPECT_THROW(file(non_ascii, "x", "", 0400), fakefw::Halted);
        EXPECT_THROW(pack_cpio_one(nullptr, nullptr, 0, "", 0400, &counter, &buffer, &size), fakefw::Halted);
        EXPECT_THROW(pack_cpio_one(u"f", nullptr, 1, "", 0400, &counter, &buffer, &size), fakefw::Halted);
        char s[8] = {};
        // pad4(p, base) rounds p up to a multiple of 4 measured from base, so s + 4 stays and s +
        // 1 becomes s + 4. A p before base halts.
        EXPECT_THROW(pad4(s, s + 1), fakefw::Halted);
        EXPECT_EQ(pad4(s + 4, s), s + 4);
        EXPECT_EQ(pad4(s + 1, s), s + 4);
        // write_cpio_word writes eight lowercase hex digits and returns the position just past
        // them.
        EXPECT_EQ(std::string(write_cpio_word(s, 0xABCDEF01) - 8, 8), "abcdef01");
}

// Cross-check with GNU cpio: it lists and extracts what the writer produced.
TEST_F(Cpio, GnuCpioReadsTheArchive) {
        if (system("command -v cpio >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "GNU cpio not installed";
        ASSERT_EQ(pack_cpio_path_dirs(".extra/sysext", 0555, &counter, &buffer, &size), EFI_SUCCESS);
        std::string big(70000, '\0');
        // The pattern changes from byte to byte, so a misplaced or dropped byte shows up when the
        // extracted copy is compared.
        for (size_t i = 0; i < big.size(); i++)
                big[i] = (char) (i * 31 + 7);
        ASSERT_EQ(file(u"a.raw", big, ".extra/sysext", 0444), EFI_SUCCESS);
        ASSERT_EQ(file(u"b.raw", "", ".extra/sysext", 0444), EFI_SUCCESS);
        // This file uses a mixed-case name and mode 0400, and both are checked after extraction.
        ASSERT_EQ(file(u"C.raw", "xyz", ".extra/sysext", 0400), EFI_SUCCESS);
        ASSERT_EQ(pack_cpio_trailer(&buffer, &size), EFI_SUCCESS);

        // mkdtemp replaces the six X's and creates the directory.
        char dir[] = "/tmp/cpio-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string d = dir;
        {
                std::ofstream f(d + "/archive.cpio", std::ios::binary);
                f << bytes();
        }
        std::string listing;
        {
                // -t lists names in archive order, and --quiet suppresses the block count.
                FILE *p = popen(("cd " + d + " && cpio -t --quiet < archive.cpio").c_str(), "r");
                ASSERT_NE(p, nullptr);
                char line[256];
                while (fgets(line, sizeof(line), p))
                        listing += line;
                EXPECT_EQ(pclose(p), 0);
        }
        // The directory entries from pack_cpio_path_dirs come before the files, and the trailer is
        // not listed.
        EXPECT_EQ(listing, ".extra\n.extra/sysext\n.extra/sysext/a.raw\n.extra/sysext/b.raw\n.extra/sysext/C.raw\n");

        // -i extracts, -d creates directories as needed, and -m keeps modification times.
        ASSERT_EQ(system(("mkdir " + d + "/out && cd " + d + "/out && cpio -idm --quiet < ../archive.cpio").c_str()), 0);
        auto read_file = [&](const std::string &p) {
                std::ifstream f(d + "/out/" + p, std::ios::binary);
                std::stringstream s;
                s << f.rdbuf();
                return s.str();
        };
        EXPECT_EQ(read_file(".extra/sysext/a.raw"), big);
        EXPECT_EQ(read_file(".extra/sysext/b.raw"), "");
        EXPECT_EQ(read_file(".extra/sysext/C.raw"), "xyz");
        struct stat st;
        ASSERT_EQ(stat((d + "/out/.extra/sysext/C.raw").c_str(), &st), 0);
        // The modes written are the modes extracted: 0400 for C.raw, and 0555 for the sysext
        // directory as passed to pack_cpio_path_dirs.
        EXPECT_EQ(st.st_mode, (mode_t) (S_IFREG | 0400));
        ASSERT_EQ(stat((d + "/out/.extra/sysext").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, (mode_t) (S_IFDIR | 0555));
        EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

} // namespace
