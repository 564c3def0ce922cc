// Sidecar archives from the boot volume: which files are taken, in which order, the exact archive, the
// empty cases, the failures that drop an archive without halting, and the six rows with their flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "../unit/cpio-golden.h"
#include "cpio.h"
#include "efi-log.h"
#include "efi/tcg2.h"
#include "fakefw.h"
#include "measure.h"
#include "stub-archives.h"

namespace {

using cpio_golden::credentials_golden;
using namespace std::string_literals;

// A TPM that records what it is asked to extend; extends whose description is `fail_description`
// answer `fail_status`.
struct FakeTpm {
        // Only GetCapability and HashLogExtendEvent are filled in, and install_tpm sets them.
        EFI_TCG2_PROTOCOL proto{};
        // An extend with this description fails with fail_status and is not recorded in events.
        std::u16string fail_description;
        EFI_STATUS fail_status = EFI_DEVICE_ERROR;
        struct Event {
                uint32_t pcr, type;
                std::u16string description;
                std::string data;
        };
        // Successful extends, in call order.
        std::vector<Event> events;
};
// The EFIAPI callbacks get no context pointer, so they reach the installed FakeTpm through this
// global. TearDown clears it.
FakeTpm *g_tpm = nullptr;

// Keeps the caller's Size, zeroes that many bytes, then reports a present TPM with protocol
// version 1.1. Size is read as a single byte.
EFI_STATUS EFIAPI tpm_get_capability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap) {
        uint8_t size = cap->Size;
        std::memset((void *) cap, 0, size);
        cap->Size = size;
        cap->ProtocolVersion = { 1, 1 };
        cap->TPMPresentFlag = 1;
        return EFI_SUCCESS;
}

// Reads the event at the byte offsets of the TCG2 event layout. A 4-byte Size comes first, then a
// header with a 4-byte HeaderSize and a 2-byte HeaderVersion, so PCRIndex sits at 10, EventType at
// 14, and the UTF-16 description runs from 18 to Size.
EFI_STATUS EFIAPI tpm_hash_log_extend(EFI_TCG2_PROTOCOL *, uint64_t, EFI_PHYSICAL_ADDRESS data, uint64_t len,
                                      EFI_TCG2_EVENT *event) {
        FakeTpm::Event e;
        std::memcpy(&e.pcr, (const uint8_t *) event + 10, 4);
        std::memcpy(&e.type, (const uint8_t *) event + 14, 4);
        uint32_t size;
        std::memcpy(&size, event, 4);
        // The description is (Size - 18) / 2 UTF-16 units. For example, "Credentials initrd" with
        // its NUL gives a Size of 56, which yields 19 units, and the trailing NUL is dropped
        // below.
        e.description.assign((const char16_t *) ((const uint8_t *) event + 18), (size - 18) / 2);
        if (!e.description.empty() && e.description.back() == 0)
                e.description.pop_back();
        // Copies the measured bytes, so tests can compare them with the archive even after its
        // buffer is freed.
        e.data.assign((const char *) (uintptr_t) data, len);
        // A failing extend returns before it is recorded, so events holds only successful ones.
        if (e.description == g_tpm->fail_description)
                return g_tpm->fail_status;
        g_tpm->events.push_back(e);
        return EFI_SUCCESS;
}

// One newc entry as parse decodes it: inode, mode, the name without its NUL, and the file data.
struct Entry {
        uint32_t ino, mode;
        std::string name, data;
};

// Decodes the 8-digit hexadecimal header field that starts at off.
uint32_t field(const std::string &a, size_t off) {
        return (uint32_t) std::stoul(a.substr(off, 8), nullptr, 16);
}

// The entries as an independent newc reader sees them, trailer included.
std::vector<Entry> parse(const std::string &a) {
        std::vector<Entry> out;
        size_t off = 0;
        while (off < a.size()) {
                EXPECT_EQ(a.substr(off, 6), "070701");
                // Each newc header is 110 bytes: the magic at 0, ino at 6, mode at 14, filesize at
                // 54 and namesize at 94. The name follows the header and is padded to a 4-byte
                // boundary, and so is the data.
                uint32_t filesize = field(a, off + 54), namesize = field(a, off + 94);
                // namesize counts the NUL, hence namesize - 1.
                Entry e{ field(a, off + 6), field(a, off + 14), a.substr(off + 110, namesize - 1), "" };
                // For example, ".extra" has namesize 7, so with no data its entry ends at (0 + 110
                // + 7 + 3) & ~3 = 120, where the next header starts.
                size_t data = (off + 110 + namesize + 3) & ~(size_t) 3;
                e.data = a.substr(data, filesize);
                off = (data + filesize + 3) & ~(size_t) 3;
                out.push_back(e);
        }
        // The padded end of the last entry must land exactly on the end of the archive, so bytes
        // left over fail the test.
        EXPECT_EQ(off, a.size());
        return out;
}

std::vector<std::string> names_of(const std::string &a) {
        std::vector<std::string> names;
        for (const Entry &e : parse(a))
                names.push_back(e.name);
        return names;
}

// IMAGE_DIR is derived from this path: the file name with its "+3-1" counter removed, followed by
// ".extra.d".
constexpr char16_t IMAGE_PATH[] = u"\\EFI\\Linux\\uki+3-1.efi";
constexpr char16_t IMAGE_DIR[] = u"\\EFI\\Linux\\uki.efi.extra.d";

// Each test gets a fresh volume and a loaded image whose device is that volume and whose file path
// is IMAGE_PATH. li is the loaded-image protocol that pack_cpio and generate_sidecar_initrds read.
class Sidecars : public fakefw::FakeFirmwareTest {
protected:
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                vol = &fw.add_volume();
                image = fw.install_loaded_image(
                                { .device = vol->handle(), .file_path = fakefw::DevicePath().file(IMAGE_PATH) });
                li = fw.loaded_image(image);
        }
        // Frees whatever the code under test allocated, both out and every slot. It then clears
        // g_tpm, so no later callback reaches this fixture's TPM.
        void TearDown() override {
                release(&out);
                for (iovec &s : slots)
                        release(&s);
                g_tpm = nullptr;
                FakeFirmwareTest::TearDown();
        }
        // UNTOUCHED's base is a marker, not a pool block, so it must not be freed. Resetting to {}
        // makes a second release harmless.
        static void release(iovec *v) {
                if (v->iov_base && v->iov_base != UNTOUCHED.iov_base)
                        BS->FreePool(v->iov_base);
                *v = {};
        }
        static std::string str(const iovec &v) { return std::string((const char *) v.iov_base, v.iov_len); }

        // Wires the callbacks, points g_tpm at the member and installs the protocol on a new
        // handle. It returns the TPM, so a test can set fail_description in the same expression.
        FakeTpm &install_tpm() {
                tpm.proto.GetCapability = tpm_get_capability;
                tpm.proto.HashLogExtendEvent = tpm_hash_log_extend;
                g_tpm = &tpm;
                fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL::guid, &tpm.proto);
                return tpm;
        }

        // The per-image credentials row.
        EFI_STATUS pack_credentials(const char16_t *dir = nullptr) {
                // The arguments in order: the search directory (null means the image's own extra
                // directory), the suffix to take, a suffix to exclude, the archive directory, the
                // directory and file modes, the PCR, the event description, and the two outputs.
                return pack_cpio(li, dir, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12,
                                 u"Credentials initrd", &out, &measured);
        }

        fakefw::Volume *vol = nullptr;
        EFI_HANDLE image = nullptr;
        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
        FakeTpm tpm;
        static inline const iovec UNTOUCHED = { (void *) 1, 1 }; // outputs left alone keep this
        iovec out = UNTOUCHED;
        // Starts true, so tests can tell whether pack_cpio wrote false or left the flag alone.
        bool measured = true;
        // One iovec per initrd slot. generate_sidecar_initrds fills them and TearDown frees them.
        iovec slots[_INITRD_MAX] = {};
};

TEST_F(Sidecars, PerImageCredentialIsByteExactAndMeasuredAsAWhole) {
        // The boot counter of the image's file name is not part of its directory.
        vol->add_file(std::u16string(IMAGE_DIR) + u"\\a.cred", "hello"s);
        install_tpm();

        ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
        // The 520 bytes are 120 for ".extra", 132 for ".extra/credentials", 144 for a.cred (a
        // 136-byte header and name plus "hello" padded from 5 to 8 bytes), and 124 for the
        // trailer.
        ASSERT_EQ(credentials_golden.size(), 520u);
        EXPECT_EQ(str(out), credentials_golden);
        EXPECT_TRUE(measured);
        // One extend covers the whole archive, not one per file.
        ASSERT_EQ(tpm.events.size(), 1u);
        EXPECT_EQ(tpm.events[0].pcr, 12u);
        EXPECT_EQ(tpm.events[0].type, EV_IPL);
        EXPECT_EQ(tpm.events[0].description, u"Credentials initrd");
        EXPECT_EQ(tpm.events[0].data, credentials_golden);
        // A successful pack prints nothing.
        EXPECT_EQ(fw.con_out_text(), u"");
}

TEST_F(Sidecars, TakesOnlyMatchingPlainAsciiFilesSortedByCodeUnit) {
        std::u16string dir = u"\\loader\\credentials\\";
        // 250 'z' plus ".cred" is 255 code units, and such a name is taken. One more 'z' gives 256
        // units, and that name is left out.
        const std::u16string longest = std::u16string(250, u'z') + u".cred"; // 255 units
        // Left out: d.cred.bak (the suffix is not at the end), .hidden.cred (leading dot), the
        // non-ASCII café.cred, and the sub.cred directory. c.CRED is kept, so the suffix match
        // ignores case.
        for (auto name : { u"b.cred", u"d.cred.bak", u"c.CRED", u"A.cred", u".hidden.cred", u"caf\u00e9.cred",
                           u"Z.cred" })
                vol->add_file(dir + name, std::u16string(name).size() % 2 ? "odd"s : "even"s);
        vol->add_file(dir + longest, "long"s);
        vol->add_file(dir + std::u16string(251, u'z') + u".cred", "too long"s);
        vol->add_dir(dir + u"sub.cred");

        // Whatever order the firmware lists the directory in, the archive is the same.
        std::string first;
        // Each seed makes the volume list the directory in a different order.
        for (uint64_t seed : { 1, 2, 3, 4 }) {
                vol->seed = seed;
                ASSERT_EQ(pack_credentials(u"\\loader\\credentials"), EFI_SUCCESS);
                if (seed == 1)
                        first = str(out);
                else
                        EXPECT_EQ(str(out), first) << "seed " << seed;
                release(&out);
        }
        std::string z = std::string(250, 'z') + ".cred";
        // Sorted by UTF-16 code unit, so 'A' (0x41) and 'Z' (0x5A) come before 'b' (0x62). The
        // directories precede the files and the trailer ends the list.
        std::vector<std::string> want = { ".extra", ".extra/credentials", ".extra/credentials/A.cred",
                                          ".extra/credentials/Z.cred", ".extra/credentials/b.cred",
                                          ".extra/credentials/c.CRED", ".extra/credentials/" + z, "TRAILER!!!" };
        EXPECT_EQ(names_of(first), want);
        EXPECT_FALSE(measured); // no TPM
        EXPECT_EQ(fw.con_out_text(), u"");
}

TEST_F(Sidecars, NameListGrowsPastItsFirstCapacity) {
        // 40 names take the list through three growths; every file arrives once, sorted.
        std::vector<std::string> want = { ".extra", ".extra/credentials" };
        // Files are added in descending order, so a sorted result cannot come from creation order.
        for (int i = 39; i >= 0; i--) {
                char name[16];
                snprintf(name, sizeof(name), "%02d.cred", i);
                std::u16string file(name, name + strlen(name));
                vol->add_file(std::u16string(IMAGE_DIR) + u"\\" + file, std::string(name));
        }
        for (int i = 0; i < 40; i++) {
                char name[40];
                snprintf(name, sizeof(name), ".extra/credentials/%02d.cred", i);
                want.push_back(name);
        }
        want.push_back("TRAILER!!!");
        ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
        auto entries = parse(str(out));
        std::vector<std::string> names;
        for (const Entry &e : entries)
                names.push_back(e.name);
        EXPECT_EQ(names, want);
        // Inodes count from 1 in archive order: .extra is 1, .extra/credentials is 2 and 00.cred
        // is 3, so 17.cred gets 20. Its data is its own name.
        EXPECT_EQ(entries[2 + 17].data, "17.cred");
        EXPECT_EQ(entries[2 + 17].ino, 2u + 17 + 1);
}

TEST_F(Sidecars, ExtensionsAreSplitBySuffix) {
        vol->add_file(u"\\loader\\extensions\\x.raw", "sys"s);
        vol->add_file(u"\\loader\\extensions\\y.confext.raw", "conf"s);
        vol->add_file(u"\\loader\\extensions\\z.RAW", "sys2"s);

        // ".raw" takes x.raw and z.RAW, while the second suffix excludes y.confext.raw. This row
        // uses PCR 13 with modes 0555 and 0444.
        ASSERT_EQ(pack_cpio(li, u"\\loader\\extensions", u".raw", u".confext.raw", ".extra/global_sysext", 0555, 0444,
                            13, u"Global system extension initrd", &out, &measured),
                  EFI_SUCCESS);
        auto sys = parse(str(out));
        // Five entries: the two directories, x.raw, z.RAW and the trailer.
        ASSERT_EQ(sys.size(), 5u);
        EXPECT_EQ(sys[0].name, ".extra");
        // 0040555 is a directory with permissions 0555, and the files below it get 0100444, a
        // regular file with 0444.
        EXPECT_EQ(sys[0].mode, 0040555u);
        EXPECT_EQ(sys[1].mode, 0040555u);
        EXPECT_EQ(sys[2].name, ".extra/global_sysext/x.raw");
        EXPECT_EQ(sys[2].mode, 0100444u);
        EXPECT_EQ(sys[2].data, "sys");
        EXPECT_EQ(sys[3].name, ".extra/global_sysext/z.RAW");
        release(&out);

        // With ".confext.raw" as the suffix and no exclusion, only y.confext.raw is taken.
        ASSERT_EQ(pack_cpio(li, u"\\loader\\extensions", u".confext.raw", nullptr, ".extra/global_confext", 0555,
                            0444, 12, u"Global configuration extension initrd", &out, &measured),
                  EFI_SUCCESS);
        EXPECT_EQ(names_of(str(out)), (std::vector<std::string>{ ".extra", ".extra/global_confext",
                                                                 ".extra/global_confext/y.confext.raw",
                                                                 "TRAILER!!!" }));
}

TEST_F(Sidecars, NothingToPackIsSuccessWithAnEmptyArchive) {
        struct Case {
                const char *what;
                std::function<void()> setup;
                const char16_t *dir;
        };
        // No case leaves an archive behind: out becomes { nullptr, 0 }, measured becomes false,
        // nothing is printed and no file stays open.
        std::vector<Case> cases = {
                { "no boot device", [this] { li->DeviceHandle = nullptr; }, nullptr },
                { "boot device without a file system",
                  [this] { li->DeviceHandle = fw.create_handle(); }, nullptr },
                { "no per-image directory", [] {}, nullptr },
                { "no global directory", [] {}, u"\\loader\\credentials" },
                { "image path not a plain file path",
                  [this] {
                          // Static, so the path still exists when pack_credentials reads
                          // li->FilePath after the lambda has returned.
                          static fakefw::DevicePath dp = fakefw::DevicePath().uri("http://example.com/uki.efi");
                          li->FilePath = dp.get();
                  },
                  nullptr },
                { "no matching file",
                  [this] {
                          // Neither file qualifies: a.raw lacks the .cred suffix, and .b.cred
                          // starts with a dot.
                          vol->add_file(std::u16string(IMAGE_DIR) + u"\\a.raw", "x"s);
                          vol->add_file(std::u16string(IMAGE_DIR) + u"\\.b.cred", "x"s);
                  },
                  nullptr },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // li is restored after each case, so one case's broken device or path does not
                // carry into the next.
                auto saved = *li;
                c.setup();
                // Both outputs are reset before each call, so the checks below prove that
                // pack_cpio wrote both.
                out = UNTOUCHED;
                measured = true;
                EXPECT_EQ(pack_credentials(c.dir), EFI_SUCCESS);
                EXPECT_EQ(out.iov_base, nullptr);
                EXPECT_EQ(out.iov_len, 0u);
                EXPECT_FALSE(measured);
                EXPECT_EQ(fw.con_out_text(), u"");
                EXPECT_EQ(fw.open_file_count(), 0u);
                *li = saved;
        }
}

TEST_F(Sidecars, DirectoryFailuresAreLoggedAndReturned) {
        // \file is a regular file, so opening it as the search directory gives a load error.
        vol->add_file(u"\\file", "not a directory"s);
        vol->add_file(u"\\bad\\a.cred", "x"s);
        // \bad is a directory holding a.cred, and reading it fails with EFI_VOLUME_CORRUPTED, so
        // listing it fails.
        auto &bad = *vol->find(u"\\bad");
        bad.read_error = EFI_VOLUME_CORRUPTED;
        bad.fail_read_at = 0;

        struct Case {
                const char16_t *dir;
                bool volume_fails;
                EFI_STATUS status;
                std::string message;
        };
        std::vector<Case> cases = {
                { u"\\loader\\credentials", true, EFI_DEVICE_ERROR,
                  "@pack_cpio: Unable to open root directory: Device error" },
                { u"\\file", false, EFI_LOAD_ERROR,
                  "@pack_cpio: Failed to open extra directory of loaded image: Load error" },
                { u"\\bad", false, EFI_VOLUME_CORRUPTED,
                  "@pack_cpio: Failed to read extra directory of loaded image: Volume corrupt" },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(fakefw::u16_to_utf8(c.dir));
                fw.clear_con_out();
                // The first case breaks the volume itself. The others reset it, so only the
                // directory fails.
                vol->open_volume_error = c.volume_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
                EXPECT_EQ(pack_credentials(c.dir), c.status);
                EXPECT_EQ(out.iov_base, (void *) 1); // untouched
                // measured also keeps its starting true, so a failing row writes neither output.
                EXPECT_TRUE(measured);
                EXPECT_NE(fw.con_out_utf8().find(c.message), std::string::npos) << fw.con_out_utf8();
                EXPECT_EQ(fw.open_file_count(), 0u);
        }
}

TEST_F(Sidecars, UnreadableFilesAreLeftOut) {
        vol->add_file(std::u16string(IMAGE_DIR) + u"\\a.cred", "aaa"s);
        // Only b.cred fails to read. It is logged and skipped while a.cred and c.cred are packed.
        auto &b = vol->add_file(std::u16string(IMAGE_DIR) + u"\\b.cred", "bbb"s);
        b.read_error = EFI_DEVICE_ERROR;
        vol->add_file(std::u16string(IMAGE_DIR) + u"\\c.cred", "ccc"s);
        install_tpm();

        ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
        EXPECT_EQ(names_of(str(out)), (std::vector<std::string>{ ".extra", ".extra/credentials",
                                                                 ".extra/credentials/a.cred",
                                                                 ".extra/credentials/c.cred", "TRAILER!!!" }));
        EXPECT_NE(fw.con_out_utf8().find("@pack_cpio: Failed to read b.cred, ignoring: Device error"),
                  std::string::npos);
        EXPECT_TRUE(measured);
        release(&out);

        // With every file unreadable the archive still carries its directories, and is measured.
        vol->find(std::u16string(IMAGE_DIR) + u"\\a.cred")->open_error = EFI_ACCESS_DENIED;
        vol->find(std::u16string(IMAGE_DIR) + u"\\c.cred")->read_error = EFI_DEVICE_ERROR;
        ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
        EXPECT_EQ(names_of(str(out)),
                  (std::vector<std::string>{ ".extra", ".extra/credentials", "TRAILER!!!" }));
        // The measured bytes are exactly this archive, which holds only the directories.
        EXPECT_EQ(tpm.events.back().data, str(out));
}

TEST_F(Sidecars, AnArchiveThePoolCannotHoldIsDroppedWithoutHalting) {
        // The file itself fits the pool, the archive around it does not.
        std::string big(100000, 'x');
        vol->add_file(std::u16string(IMAGE_DIR) + u"\\big.cred", big);
        // Pool blocks above 100100 bytes are refused. The 100000-byte file still fits, but the
        // entries of the archive take 100392 bytes even before the trailer.
        fw.inject.fail_pool_larger_than = big.size() + 100;
        EXPECT_EQ(pack_credentials(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(out.iov_base, (void *) 1);
        EXPECT_NE(fw.con_out_utf8().find("@pack_cpio: Failed to pack cpio file big.cred: Out of resources"),
                  std::string::npos);

        // Room for every entry but not for the trailer.
        fw.clear_con_out();
        // The sum is 120 for ".extra", 132 for ".extra/credentials", 140 for big.cred's header and
        // name (110 + 28 bytes including the NUL, padded), and 100000 data bytes: 100392 in all.
        // The 124-byte trailer takes the archive past that limit.
        uint64_t before_trailer = 120 + 132 + ((110 + sizeof(".extra/credentials/big.cred") + 3) & ~3ul) + big.size();
        fw.inject.fail_pool_larger_than = before_trailer;
        EXPECT_EQ(pack_credentials(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(out.iov_base, (void *) 1);
        EXPECT_NE(fw.con_out_utf8().find("@pack_cpio: Failed to pack cpio trailer: Out of resources"),
                  std::string::npos);

        // A file the pool cannot hold at all is a failed read: left out, the rest goes on.
        fw.clear_con_out();
        vol->add_file(std::u16string(IMAGE_DIR) + u"\\small.cred", "s"s);
        // A limit of 50000 is below the file's 100000 bytes, so reading big.cred fails. small.cred
        // is packed alone, giving .extra, .extra/credentials, small.cred and the trailer.
        fw.inject.fail_pool_larger_than = big.size() / 2;
        ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
        EXPECT_EQ(names_of(str(out)).size(), 4u);
        EXPECT_NE(fw.con_out_utf8().find("Failed to read big.cred, ignoring: Out of resources"), std::string::npos);
}

TEST_F(Sidecars, AFailedMeasurementDropsTheArchive) {
        vol->add_file(std::u16string(IMAGE_DIR) + u"\\a.cred", "hello"s);
        // Only the extend with this description fails.
        install_tpm().fail_description = u"Credentials initrd";
        EXPECT_EQ(pack_credentials(), EFI_DEVICE_ERROR);
        // The archive is dropped and out is left as it was, while measured keeps its starting
        // true.
        EXPECT_EQ(out.iov_base, (void *) 1);
        EXPECT_TRUE(measured);
        EXPECT_NE(fw.con_out_utf8().find(
                          "@pack_cpio: Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: "
                          "Device error"),
                  std::string::npos);
}

// ---- sizing the archive from the listing ----

// What the writers make of these files, appended one by one: the archive a boot must hand on.
std::string reference_archive(const std::vector<std::pair<std::u16string, std::string>> &files) {
        // Appends with the cpio writers in the given order, so callers pass their files already
        // sorted. The inode counter starts at 1, as in the packed archives, and every step must
        // succeed.
        void *buffer = nullptr;
        uint64_t size = 0;
        uint32_t counter = 1;
        // Emits .extra and .extra/credentials with mode 0500 before any file.
        EXPECT_EQ(pack_cpio_path_dirs(".extra/credentials", 0500, &counter, &buffer, &size), EFI_SUCCESS);
        for (const auto &[name, data] : files)
                EXPECT_EQ(pack_cpio_one(name.c_str(), data.data(), data.size(), ".extra/credentials", 0400, &counter,
                                        &buffer, &size),
                          EFI_SUCCESS);
        EXPECT_EQ(pack_cpio_trailer(&buffer, &size), EFI_SUCCESS);
        std::string a((const char *) buffer, size);
        // The writers allocate from the pool, so the copy is taken before the buffer is freed.
        BS->FreePool(buffer);
        return a;
}

// The sizes in the listing only plan the archive: a file packs what it holds when it is read.
TEST_F(Sidecars, FilesPackWhatTheyHoldWhenRead) {
        // listed is the size the directory listing gives for b.cred, and reported is the FileSize
        // that GetInfo returns. An empty optional leaves the volume's own value.
        struct Case {
                const char *what;
                std::optional<uint64_t> listed, reported; // of b.cred
                size_t b_size;
                bool all_listed_empty = false;
        };
        // "listed size overflowing the archive" would wrap a 64-bit sum, and all_listed_empty
        // lists every file with size 0.
        const Case cases[] = {
                { "unchanged", {}, {}, 5000 },
                { "grown since the listing", 10, {}, 5000 },
                { "shrunk since the listing", 5000, {}, 10 },
                { "ends before its FileSize (short read)", {}, 5000, 10 },
                { "FileSize below the data", {}, 3, 10 },
                { "listed beyond 32 bits", UINT64_C(1) << 32, {}, 700 },
                { "listed size overflowing the archive", UINT64_MAX - 10, {}, 700 },
                { "every file grown since the listing", {}, {}, 5000, true },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                std::vector<std::pair<std::u16string, std::string>> files = {
                        { u"a.cred", std::string(100, 'a') },
                        { u"b.cred", std::string(c.b_size, 'b') },
                        { u"c.cred", std::string(3000, 'c') },
                        { u"d.cred", "d" },
                };
                for (auto &[name, data] : files) {
                        auto &node = vol->add_file(std::u16string(IMAGE_DIR) + u"\\" + name, data);
                        // The sizes of every file are reset in each case, so one case's sizes do
                        // not carry into the next.
                        node.listed_size = c.all_listed_empty ? std::optional<uint64_t>(0) : std::nullopt;
                        node.reported_size.reset();
                }
                auto &b = *vol->find(std::u16string(IMAGE_DIR) + u"\\b.cred");
                if (c.listed)
                        b.listed_size = c.listed;
                b.reported_size = c.reported;
                // What a read delivers: up to FileSize, up to the end of the data.
                if (c.reported && *c.reported < c.b_size)
                        files[1].second.resize(*c.reported);

                ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
                // Whatever the listing or GetInfo said, the archive matches one written from the
                // bytes a read delivers, and nothing is printed.
                EXPECT_EQ(str(out), reference_archive(files));
                EXPECT_EQ(fw.con_out_text(), u"");
                release(&out);
        }
}

// Records every pool allocation of at least `floor` bytes while installed, and refuses those of exactly
// `refused` bytes (0: none).
struct BigAllocations {
        // The members are static because allocate replaces a plain function pointer and can reach
        // no instance. So at most one BigAllocations may be alive at a time.
        static inline std::vector<UINTN> sizes;
        // floor filters which sizes are recorded, and a refused value of 0 refuses nothing.
        static inline UINTN floor, refused;
        static inline decltype(EFI_BOOT_SERVICES::AllocatePool) real;
        static EFI_STATUS EFIAPI allocate(EFI_MEMORY_TYPE type, UINTN size, void **p) {
                if (size >= floor)
                        sizes.push_back(size);
                if (refused && size == refused)
                        return EFI_OUT_OF_RESOURCES;
                return real(type, size, p);
        }
        // Saves the current AllocatePool and swaps in allocate. The destructor puts it back, so
        // scope an instance tightly around the call under test.
        explicit BigAllocations(UINTN f, UINTN refuse = 0) {
                sizes.clear();
                floor = f;
                refused = refuse;
                real = BS->AllocatePool;
                BS->AllocatePool = allocate;
        }
        ~BigAllocations() { BS->AllocatePool = real; }
};

TEST_F(Sidecars, TheArchiveIsSizedOnceAndFilesAreReadIntoIt) {
        // No block of a file's size besides the archive: each file is read straight to its place.
        constexpr size_t FILE_SIZE = 16 * 1024;
        std::vector<std::pair<std::u16string, std::string>> files;
        for (int i = 0; i < 8; i++) {
                std::u16string name = u"x.cred";
                name[0] = (char16_t) (u'a' + i);
                files.push_back({ name, std::string(FILE_SIZE, (char) ('a' + i)) });
                vol->add_file(std::u16string(IMAGE_DIR) + u"\\" + name, files.back().second);
        }
        {
                BigAllocations big(FILE_SIZE);
                ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
                // When every listed size is right, the only allocation of 16 KiB or more is the
                // archive at its final length, so no file is staged in a buffer of its own.
                EXPECT_EQ(big.sizes, std::vector<UINTN>{ out.iov_len });
        }
        EXPECT_EQ(str(out), reference_archive(files));
        release(&out);

        // Files that all grew since the listing go through a buffer each, and the archive grows by half
        // again when it runs out: a few growths, not one per file.
        for (auto &[name, data] : files)
                vol->find(std::u16string(IMAGE_DIR) + u"\\" + name)->listed_size = 0;
        // i from 8 to 31 names the files i0.cred through z0.cred, then a1.cred through f1.cred.
        for (int i = 8; i < 32; i++) {
                std::u16string name = u"x0.cred";
                name[0] = (char16_t) (u'a' + i % 26);
                name[1] = (char16_t) (u'0' + i / 26);
                files.push_back({ name, std::string(FILE_SIZE, 'z') });
                vol->add_file(std::u16string(IMAGE_DIR) + u"\\" + name, files.back().second).listed_size = 0;
        }
        // Sorted as the archive orders them: "a.cred" precedes "a1.cred" because '.' (0x2E) is
        // below '1' (0x31).
        std::sort(files.begin(), files.end());
        {
                BigAllocations big(FILE_SIZE);
                ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
                // 32 of the recorded allocations are the per-file buffers, and the rest are
                // growths of the archive.
                size_t buffers = files.size(), growths = big.sizes.size() - buffers;
                EXPECT_LE(growths, 10u);
        }
        EXPECT_EQ(str(out), reference_archive(files));
}

// A file that gives less than the listing promised leaves the archive far smaller than the block reserved
// for it. The archive is handed on in a block of its own size, so the spare room does not stay in use
// until the kernel starts and starve the archives packed after it.
TEST_F(Sidecars, AnArchiveFarSmallerThanItsBlockDoesNotKeepTheBlock) {
        constexpr uint64_t MiB = 1024 * 1024;
        struct {
                const char *what;
                uint64_t size, reported, fail_read_at; // of the per-image a.cred (fail_read_at 0: reads whole)
                std::vector<std::string> names;        // of the per-image archive
        } const cases[] = {
                { "listing and GetInfo say 48 MiB, the file holds 5 bytes", 5, 48 * MiB, 0,
                  { ".extra", ".extra/credentials", ".extra/credentials/a.cred", "TRAILER!!!" } },
                { "an honest 40 MiB file whose read fails near its end", 40 * MiB, 40 * MiB, 40 * MiB - 4096,
                  { ".extra", ".extra/credentials", "TRAILER!!!" } },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                // Empties the volume, so each case starts with only the files it adds.
                vol->root().children.clear();
                fw.clear_con_out();
                auto &a = vol->add_file(std::u16string(IMAGE_DIR) + u"\\a.cred", std::string(c.size, 'a'));
                a.reported_size = c.reported;
                if (c.fail_read_at) {
                        a.read_error = EFI_DEVICE_ERROR;
                        a.fail_read_at = c.fail_read_at;
                }
                // A 30 MiB global credential, packed in its own row after the per-image one.
                vol->add_file(u"\\loader\\credentials\\g.cred", std::string(30 * MiB, 'g'));
                // With the pool capped at 64 MiB in total, the 30 MiB global archive fits only if
                // the per-image row has given back its 40 or 48 MiB block.
                fw.inject.pool_limit = 64 * MiB;

                int kp = MEASURED_UNSET, sys = MEASURED_UNSET, conf = MEASURED_UNSET;
                // The flags are not checked here; only the two credential slots matter.
                generate_sidecar_initrds(li, slots, &kp, &sys, &conf);
                fw.inject.pool_limit = 0;

                const iovec &first = slots[INITRD_CREDENTIAL];
                EXPECT_EQ(names_of(str(first)), c.names);
                const fakefw::PoolBlock *block = fw.find_pool(first.iov_base);
                // The block may be at most twice the archive plus 1 MiB, far below the 40 or 48
                // MiB that was reserved.
                EXPECT_TRUE(block && block->size <= 2 * first.iov_len + MiB)
                        << (block ? block->size : 0) << " bytes hold an archive of " << first.iov_len;

                auto second = parse(str(slots[INITRD_GLOBAL_CREDENTIAL]));
                EXPECT_TRUE(second.size() == 4 && second[2].name == ".extra/global_credentials/g.cred" &&
                            second[2].data.size() == 30 * MiB)
                        << "the global archive has " << second.size() << " entries";
                // g.cred appears in no log line, so its row neither failed nor dropped the file.
                EXPECT_EQ(fw.con_out_utf8().find("g.cred"), std::string::npos) << fw.con_out_utf8();
                for (iovec &slot : slots)
                        release(&slot);
        }

        // When the pool refuses the smaller block, the archive is handed on in the large one.
        vol->root().children.clear();
        vol->add_file(std::u16string(IMAGE_DIR) + u"\\a.cred", "hello"s).reported_size = 48 * MiB;
        ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
        std::string archive = str(out);
        release(&out);
        {
                // A floor of SIZE_MAX records nothing. Only a block of exactly the archive's size
                // is refused, which for "hello" is 520 bytes.
                BigAllocations refuse(SIZE_MAX, archive.size());
                ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
        }
        EXPECT_EQ(str(out), archive);
        const fakefw::PoolBlock *block = fw.find_pool(out.iov_base);
        // The archive stays in its first block, the one reserved from the reported 48 MiB.
        EXPECT_TRUE(block && block->size > 48 * MiB);
}

// ---- the six rows ----

void populate_all(fakefw::Volume &v) {
        // Gives each of the six rows one qualifying file: the per-image credential, system
        // extension and configuration extension, then their global counterparts under \loader.
        std::u16string d = IMAGE_DIR;
        v.add_file(d + u"\\a.cred", "cred"s);
        v.add_file(d + u"\\s.raw", "sysext"s);
        v.add_file(d + u"\\c.confext.raw", "confext"s);
        v.add_file(u"\\loader\\credentials\\g.cred", "gcred"s);
        v.add_file(u"\\loader\\extensions\\gs.raw", "gsysext"s);
        v.add_file(u"\\loader\\extensions\\gc.confext.raw", "gconfext"s);
}

TEST_F(Sidecars, SixRowsFillTheirSlotsAndFlags) {
        populate_all(*vol);
        install_tpm();
        // MEASURED_UNSET lets the test see that each flag was written.
        int kp = MEASURED_UNSET, sys = MEASURED_UNSET, conf = MEASURED_UNSET;
        generate_sidecar_initrds(li, slots, &kp, &sys, &conf);

        struct Want {
                InitrdSlot slot;
                std::string file;
                uint32_t dir_mode, file_mode, pcr;
                std::u16string description;
        };
        std::vector<Want> want = {
                { INITRD_CREDENTIAL, ".extra/credentials/a.cred", 040500, 0100400, 12, u"Credentials initrd" },
                { INITRD_GLOBAL_CREDENTIAL, ".extra/global_credentials/g.cred", 040500, 0100400, 12,
                  u"Global credentials initrd" },
                { INITRD_SYSEXT, ".extra/sysext/s.raw", 040555, 0100444, 13, u"System extension initrd" },
                { INITRD_GLOBAL_SYSEXT, ".extra/global_sysext/gs.raw", 040555, 0100444, 13,
                  u"Global system extension initrd" },
                { INITRD_CONFEXT, ".extra/confext/c.confext.raw", 040555, 0100444, 12,
                  u"Configuration extension initrd" },
                { INITRD_GLOBAL_CONFEXT, ".extra/global_confext/gc.confext.raw", 040555, 0100444, 12,
                  u"Global configuration extension initrd" },
        };
        // One extend per row, in the order of the want list, so row i is measured i-th.
        ASSERT_EQ(tpm.events.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
                SCOPED_TRACE(i);
                auto entries = parse(str(slots[want[i].slot]));
                // Each archive holds its two directories, its one file and the trailer.
                ASSERT_EQ(entries.size(), 4u);
                EXPECT_EQ(entries[1].mode, want[i].dir_mode);
                EXPECT_EQ(entries[2].name, want[i].file);
                EXPECT_EQ(entries[2].mode, want[i].file_mode);
                EXPECT_EQ(tpm.events[i].pcr, want[i].pcr);
                EXPECT_EQ(tpm.events[i].description, want[i].description);
                EXPECT_EQ(tpm.events[i].data, str(slots[want[i].slot]));
        }
        // Every flag is 1 because each row was packed and measured; kp follows the credential
        // rows, sys the sysext rows and conf the confext rows.
        EXPECT_EQ(kp, 1);
        EXPECT_EQ(sys, 1);
        EXPECT_EQ(conf, 1);
        // Slots outside the six sidecar rows stay empty.
        for (size_t s = 0; s < _INITRD_MAX; s++) {
                if (s < INITRD_CREDENTIAL || s > INITRD_GLOBAL_CONFEXT) {
                        EXPECT_FALSE(iovec_is_set(&slots[s])) << s;
                }
        }
        EXPECT_EQ(fw.con_out_text(), u"");
}

TEST_F(Sidecars, WithoutATpmEveryPackedRowMakesItsFlagFalse) {
        populate_all(*vol);
        // conf starts at 1 to show that a packed but unmeasured row writes 0 over an earlier
        // value.
        int kp = MEASURED_UNSET, sys = MEASURED_UNSET, conf = 1;
        generate_sidecar_initrds(li, slots, &kp, &sys, &conf);
        EXPECT_EQ(kp, 0);
        EXPECT_EQ(sys, 0);
        EXPECT_EQ(conf, 0);
        for (size_t s = INITRD_CREDENTIAL; s <= INITRD_GLOBAL_CONFEXT; s++)
                EXPECT_TRUE(iovec_is_set(&slots[s])) << s;
}

TEST_F(Sidecars, AnEmptyVolumeMakesEveryFlagFalse) {
        install_tpm();
        // kp starts at 1. Rows that pack nothing set their flag to 0, and no extend is made.
        int kp = 1, sys = MEASURED_UNSET, conf = MEASURED_UNSET;
        generate_sidecar_initrds(li, slots, &kp, &sys, &conf);
        EXPECT_EQ(kp, 0);
        EXPECT_EQ(sys, 0);
        EXPECT_EQ(conf, 0);
        for (const iovec &s : slots)
                EXPECT_EQ(s.iov_base, nullptr);
        EXPECT_TRUE(tpm.events.empty());
}

TEST_F(Sidecars, AFailedRowLeavesItsSlotEmptyAndItsFlagAlone) {
        // The global credentials fail to measure, "\loader\extensions" is no directory: both rows are
        // dropped and their flags keep what the per-image rows made them.
        std::u16string d = IMAGE_DIR;
        vol->add_file(d + u"\\s.raw", "sysext"s);
        vol->add_file(u"\\loader\\extensions", "a file, not a directory"s);
        vol->add_file(d + u"\\a.cred", "cred"s);
        vol->add_file(u"\\loader\\credentials\\g.cred", "gcred"s);
        // Only the global credentials extend fails, and its archive is dropped.
        install_tpm().fail_description = u"Global credentials initrd";
        int kp = MEASURED_UNSET, sys = MEASURED_UNSET, conf = MEASURED_UNSET;
        generate_sidecar_initrds(li, slots, &kp, &sys, &conf);
        // kp stays 1 from the measured per-image credential row, and sys stays 1 in the same way
        // from the per-image sysext row.
        EXPECT_EQ(kp, 1);
        EXPECT_EQ(sys, 1);
        EXPECT_EQ(conf, 0); // the per-image row packed nothing
        EXPECT_TRUE(iovec_is_set(&slots[INITRD_CREDENTIAL]));
        EXPECT_FALSE(iovec_is_set(&slots[INITRD_GLOBAL_CREDENTIAL]));
        EXPECT_TRUE(iovec_is_set(&slots[INITRD_SYSEXT]));
        EXPECT_FALSE(iovec_is_set(&slots[INITRD_GLOBAL_SYSEXT]));
        EXPECT_FALSE(iovec_is_set(&slots[INITRD_GLOBAL_CONFEXT]));
        std::string text = fw.con_out_utf8();
        EXPECT_NE(text.find("Unable to add cpio TPM measurement for PCR 12 (Global credentials initrd)"),
                  std::string::npos);
        EXPECT_NE(text.find("Failed to open extra directory of loaded image: Load error"), std::string::npos);
}

} // namespace
