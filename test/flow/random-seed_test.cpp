// The random seed refresh: which inputs are hashed and how, the file and table written from the digest,
// every condition that refuses a refresh, the messages, and that no seed or token bytes reach freed
// memory.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fake-block-io.h"
#include "fakefw.h"

#include "export-vars.h"
#include "part-discovery.h"
#include "random-seed.h"
#include "sha256.h"

using namespace fakefw;

namespace {

// Tests for refresh_random_seed, run against a fake firmware that records console output, file
// operations and pool use. Each test builds a Bench, which installs the firmware, wraps FreePool
// so every freed block is copied first, and lays out a GPT disk whose first partition is the ESP
// and whose second holds the loaded image. A test changes the Bench's input fields, then calls
// prepare() to place the seed file, token variable and earlier table, then refresh() to run the
// code under test. expected_seeds rebuilds the hash input from the same values so both seeds can
// be compared byte for byte, and expect_secrets_wiped searches the freed copies for secret bytes.
// Before the Bench is destroyed, each test must hand on the stub's table or release the earlier
// one, because the destructor checks for leaks.
constexpr EFI_GUID LINUX_DATA = { 0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };
constexpr EFI_GUID ESP_UUID = { 0xaaaa0001, 0x1111, 0x2222, { 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66 } };
constexpr EFI_GUID DATA_UUID = { 0xbbbb0001, 0x1111, 0x2222, { 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66 } };
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::u16string SEED_PATH = u"\\loader\\random-seed";

// Returns n bytes first, first+7, first+14, … wrapping modulo 256; for example pattern(3, 0xc0) is
// c0 c7 ce.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (first + i * 7);
        return v;
}

using Bytes = std::vector<uint8_t>;

// Every pool block the stub frees, as it was just before the free.
std::vector<Bytes> *g_freed = nullptr;
// Holds the firmware's own FreePool. The spy forwards to it, and release_earlier calls it directly
// so that the test's own frees are not recorded.
EFI_STATUS(EFIAPI *g_free_pool)(void *) = nullptr;
// Copies a block's contents into g_freed before forwarding the free, so the wiping checks see what
// the memory held at the moment it was released. Null pointers, pointers the firmware does not
// know and blocks already freed are not recorded, and nothing is recorded once g_freed is cleared.
EFI_STATUS EFIAPI spy_free_pool(void *p) {
        if (g_freed && p)
                if (const PoolBlock *b = Firmware::current()->find_pool(p); b && !b->freed)
                        g_freed->push_back(Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + b->size));
        return g_free_pool(p);
}

// Put in place of InstallConfigurationTable so that every table install fails.
EFI_STATUS EFIAPI failing_install_table(const EFI_GUID *, void *) {
        return EFI_OUT_OF_RESOURCES;
}

// Holds the real AllocatePool while no_acpi_pool is installed.
EFI_STATUS(EFIAPI *g_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void **) = nullptr;
// Fails only EfiACPIReclaimMemory requests, the type the seed table is allocated in; all other
// allocations still succeed, so file handling is unaffected.
EFI_STATUS EFIAPI no_acpi_pool(EFI_MEMORY_TYPE type, UINTN size, void **p) {
        if (type == EfiACPIReclaimMemory)
                return EFI_OUT_OF_RESOURCES;
        return g_allocate_pool(type, size, p);
}

// One boot's worth of firmware: a GPT disk whose ESP holds the seed file, the image on the disk's
// second partition, and the inputs. Leaks are checked when it goes away.
struct Bench {
        Firmware fw;
        FakeDisks disks{ fw };
        Volume *esp = nullptr;
        FakeBlockIo *disk = nullptr;
        EFI_HANDLE image = nullptr;
        // Filled by spy_free_pool with a copy of each block freed while this Bench is alive.
        std::vector<Bytes> freed;

        // Inputs; the defaults give a refresh from every source.
        FakeRng *rng = nullptr;
        // 48 bytes: the 32 seed bytes the refresh replaces and 16 trailing bytes that it zeros.
        Bytes file = pattern(48, 0xc0);
        // nullopt means no LoaderSystemToken variable is set at all.
        std::optional<Bytes> token = pattern(40, 0xa0);
        Bytes earlier_seed = pattern(40, 0xe0); // empty: no earlier table
        // Points to the table prepare() installed. Tests set it to null once the stub has replaced
        // and released it, so that release_earlier does not free it a second time.
        LinuxEfiRandomSeed *earlier = nullptr;

        // The firmware is installed first so that BS exists, and the spy is hooked in before any
        // allocation, so every later free is recorded.
        Bench() {
                fw.install();
                g_freed = &freed;
                g_free_pool = BS->FreePool;
                BS->FreePool = spy_free_pool;

                // The disk has 2048 blocks. The ESP covers LBA 40–999 and the data partition LBA
                // 1000–1999, and the volume lengths of 960 and 1000 match these ranges. The
                // image's device is the data volume, so the refresh has to find the ESP on the
                // same disk rather than use the image's own partition.
                disk = &disks.add(DevicePath().pci(0, 3), 2048);
                write_gpt(*disk, GptLayout{ .parts = { { 0, ESP_GUID, ESP_UUID, 40, 999 },
                                                       { 1, LINUX_DATA, DATA_UUID, 1000, 1999 } } });
                esp = &disks.add_partition_volume(*disk, 1, 40, 960, ESP_UUID);
                Volume &data = disks.add_partition_volume(*disk, 2, 1000, 1000, DATA_UUID);
                image = fw.install_loaded_image({ .device = data.handle(), .file_path = DevicePath().file(u"\\x.efi") });
        }

        // Clearing g_freed first means frees during teardown are not recorded. check_leaks then
        // runs on whatever pool is still allocated.
        ~Bench() {
                g_freed = nullptr;
                fw.check_leaks();
                fw.uninstall();
        }

        // The earlier table is the firmware's to release when the stub did not replace it.
        void release_earlier() {
                // Uses the saved FreePool directly, not through the spy, so the test's own cleanup
                // does not count as a freed secret.
                if (earlier)
                        g_free_pool(earlier);
                earlier = nullptr;
        }


        // Puts the inputs in place.
        void prepare() {
                esp->add_file(SEED_PATH, file);
                if (token)
                        fw.set_variable(LOADER_VENDOR_GUID, u"LoaderSystemToken", BS_RT, *token);
                if (!earlier_seed.empty()) {
                        void *p = nullptr;
                        // A 4-byte size header followed by the seed, in the same memory type the
                        // stub uses for its own table; a 40-byte seed gives a 44-byte block.
                        ASSERT_EQ(BS->AllocatePool(EfiACPIReclaimMemory, 4 + earlier_seed.size(), &p), EFI_SUCCESS);
                        earlier = static_cast<LinuxEfiRandomSeed *>(p);
                        earlier->size = (uint32_t) earlier_seed.size();
                        memcpy(earlier->seed, earlier_seed.data(), earlier_seed.size());
                        fw.install_firmware_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID, earlier);
                }
        }

        void refresh() { refresh_random_seed(fw.loaded_image(image)); }

        Bytes file_now() { return esp->contents(SEED_PATH); }
        LinuxEfiRandomSeed *table_now() {
                return static_cast<LinuxEfiRandomSeed *>(fw.configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID));
        }
        // True only when a table is installed under the seed GUID and it is not the one prepare()
        // put there.
        bool stub_table_installed() {
                LinuxEfiRandomSeed *t = table_now();
                return t && t != earlier;
        }

        // No freed pool block holds 8 consecutive bytes of a secret.
        void expect_secrets_wiped(const std::vector<Bytes> &secrets) {
                // Every 8-byte window of every freed block goes into a set, and then any 8-byte
                // window of a secret that is found in the set fails the test. A 48-byte block adds
                // 41 windows; a secret shorter than 8 bytes is never checked.
                std::unordered_set<uint64_t> windows;
                for (auto &block : freed)
                        for (size_t i = 0; i + 8 <= block.size(); i++) {
                                uint64_t w;
                                memcpy(&w, block.data() + i, 8);
                                windows.insert(w);
                        }
                for (auto &s : secrets)
                        for (size_t i = 0; i + 8 <= s.size(); i++) {
                                uint64_t w;
                                memcpy(&w, s.data() + i, 8);
                                ASSERT_EQ(windows.count(w), 0u) << "a freed block holds secret bytes";
                        }
        }
};

// Appends v as 8 little-endian bytes; 0x30 becomes 30 00 00 00 00 00 00 00.
void put_le64(Bytes &b, uint64_t v) {
        for (int i = 0; i < 8; i++)
                b.push_back((uint8_t) (v >> (8 * i)));
}

// A length prefix followed by the bytes. An absent item writes length 0 and no bytes, so it hashes
// exactly like an empty one.
void put_item(Bytes &b, const std::optional<Bytes> &item) {
        put_le64(b, item ? item->size() : 0);
        if (item)
                b.insert(b.end(), item->begin(), item->end());
}

// The console colour each level is shown in.
enum Level : UINTN { ERROR = 0x0C, WARNING = 0x0E };

// The message is on the console, in the colour of its level.
void expect_logged(const Firmware &fw, const std::string &message, Level level) {
        // Finds the first occurrence of the message, widening each char to char16_t, so only ASCII
        // messages match.
        const std::u16string &text = fw.con_out_text();
        size_t at = text.find(std::u16string(message.begin(), message.end()));
        ASSERT_NE(at, std::u16string::npos) << fw.con_out_utf8();
        // The colour is the attribute from the last attribute call at or before the message's
        // offset; it stays 0 when no such call exists.
        UINTN colour = 0;
        for (const AttributeCall &c : fw.attribute_calls())
                if (c.text_offset <= at)
                        colour = c.attribute;
        EXPECT_EQ(colour, (UINTN) level) << message;
}

Bytes sha256_of(const Bytes &b) {
        Sha256Context ctx;
        sha256_init(&ctx);
        sha256_absorb(b.data(), b.size(), &ctx);
        Bytes out(32);
        sha256_finalize(&ctx, out.data());
        return out;
}

// The hash input laid out in one piece, item by item; returns the file seed and the table seed.
std::pair<Bytes, Bytes> expected_seeds(const std::optional<Bytes> &earlier, const std::optional<Bytes> &rng,
                                       const std::optional<Bytes> &token, const Bytes &file, uint64_t counter,
                                       const std::optional<EFI_TIME> &time) {
        // The 33 characters of the label are copied without the terminating NUL. The items then
        // follow in a fixed order: earlier seed, RNG bytes, token, file, counter and time, each
        // with its length prefix.
        const char label[] = "kelvane-boot random seed label v1";
        Bytes in(label, label + 33);
        put_item(in, earlier);
        put_item(in, rng);
        put_item(in, token);
        put_item(in, file);
        // The counter is hashed as an item of its own: length 8, followed by its 8 little-endian
        // bytes.
        Bytes c;
        put_le64(c, counter);
        put_item(in, c);
        std::optional<Bytes> t;
        if (time)
                t = Bytes(reinterpret_cast<const uint8_t *>(&*time), reinterpret_cast<const uint8_t *>(&*time) + 16);
        put_item(in, t);

        Bytes digest = sha256_of(in);
        // Two seeds are drawn from one digest: SHA-256 of the digest followed by 0x00 gives the
        // file seed, and followed by 0x01 gives the table seed, so the two never match.
        Bytes d0 = digest, d1 = digest;
        d0.push_back(0x00);
        d1.push_back(0x01);
        return { sha256_of(d0), sha256_of(d1) };
}

TEST(RandomSeed, RefreshMixesEveryInputIntoFileAndTable) {
        Bench b;
        b.rng = &b.fw.install_rng();
        b.fw.set_secure_boot(true);
        b.prepare();
        Bytes rng_bytes;
        // The expected RNG output is read from the fake before refresh, as next, next+1, … for 32
        // bytes.
        for (size_t i = 0; i < 32; i++)
                rng_bytes.push_back((uint8_t) (b.rng->next + i));
        // Read before refresh, since this is the value the stub should take from the counter.
        uint64_t counter = b.fw.monotonic_count;

        b.refresh();

        auto [file_seed, table_seed] = expected_seeds(b.earlier_seed, rng_bytes, b.token, b.file, counter, b.fw.time);
        Bytes now = b.file_now();
        // The file keeps its length. Only the front 32 bytes carry the new seed, and the 16 bytes
        // behind it must now be zero.
        ASSERT_EQ(now.size(), b.file.size());
        EXPECT_EQ(Bytes(now.begin(), now.begin() + 32), file_seed);
        EXPECT_EQ(Bytes(now.begin() + 32, now.end()), Bytes(16, 0));

        ASSERT_TRUE(b.stub_table_installed());
        LinuxEfiRandomSeed *t = b.table_now();
        const PoolBlock *block = b.fw.find_pool(t);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->type, EfiACPIReclaimMemory);
        // 36 bytes: the 4-byte size field plus the 32-byte seed.
        EXPECT_EQ(block->size, 36u);
        EXPECT_EQ(t->size, 32u);
        EXPECT_EQ(Bytes(t->seed, t->seed + 32), table_seed);
        EXPECT_NE(file_seed, table_seed);
        // Every installed stub table is handed on before the Bench goes away, so the leak check
        // does not count it.
        b.fw.hand_on_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID);

        // The RNG was asked once, for 32 bytes of its default algorithm.
        ASSERT_EQ(b.rng->calls.size(), 1u);
        EXPECT_TRUE(b.rng->calls[0].default_algorithm);
        EXPECT_EQ(b.rng->calls[0].length, 32u);

        // The replaced table was wiped, seed and size, before it was released.
        bool earlier_freed = false;
        // The earlier table is recognised among the freed blocks by its size of 44 bytes, and all
        // of it, including the size field, must be zero.
        for (auto &f : b.freed)
                if (f.size() == 4 + b.earlier_seed.size()) {
                        earlier_freed = true;
                        EXPECT_EQ(f, Bytes(f.size(), 0));
                }
        EXPECT_TRUE(earlier_freed);
        // The stub has already released it, so release_earlier must not touch it.
        b.earlier = nullptr;
        b.expect_secrets_wiped({ *b.token, b.file, b.earlier_seed, rng_bytes });
        // A successful refresh prints nothing.
        EXPECT_EQ(b.fw.con_out_utf8(), "");
        // The seed file was closed again.
        EXPECT_EQ(b.fw.open_file_count(), 0u);
}

// Which inputs count, with which lengths, and the messages on the way.
TEST(RandomSeed, HashInputs) {
        enum RngKind { NO_RNG, RNG_OK, RNG_NOT_READY, RNG_FAILS };
        // Cases that still refresh. With Secure Boot off, a 32-byte token alone is enough; an RNG
        // success lets a 16-byte token through; a 32-byte earlier table counts as entropy when
        // there is no token; a failed counter is hashed as zero. File sizes of 32, 33 and 32768
        // bytes are accepted, and a 33-byte file ends with one zeroed byte.
        struct Case {
                const char *name;
                RngKind rng;
                size_t earlier; // 0: no earlier table
                bool secure_boot;
                int token; // -1: no variable
                size_t file;
                bool time_fails, counter_fails;
                const char *message; // "" for none
                Level level = ERROR;
        } cases[] = {
                { "token alone, Secure Boot off", NO_RNG, 0, false, 32, 32, false, false, "" },
                { "time fails", NO_RNG, 0, false, 32, 32, true, false, "" },
                { "RNG with a short token", RNG_OK, 0, true, 16, 32, false, false, "" },
                { "earlier table is entropy; RNG not ready", RNG_NOT_READY, 32, true, -1, 32, false, false, "" },
                { "16-byte earlier table is no entropy", NO_RNG, 16, false, 32, 32, false, false, "" },
                { "empty token variable", RNG_OK, 0, false, 0, 32, false, false,
                  "@acquire_system_token: System token too short, ignoring." },
                { "RNG failure is a warning", RNG_FAILS, 0, false, 32, 33, false, false,
                  "@acquire_rng: Failed to acquire RNG data, proceeding without: Device error", WARNING },
                { "counter fails with firmware entropy", RNG_OK, 0, true, -1, 32768, false, true, "" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Bench b;
                Bytes rng_bytes;
                if (c.rng != NO_RNG) {
                        b.rng = &b.fw.install_rng();
                        // A status other than EFI_SUCCESS means the RNG bytes are not hashed, even
                        // though they are still collected for the wiping check.
                        b.rng->status = c.rng == RNG_OK          ? EFI_SUCCESS
                                        : c.rng == RNG_NOT_READY ? EFI_NOT_READY
                                                                 : EFI_DEVICE_ERROR;
                        for (size_t i = 0; i < 32; i++)
                                rng_bytes.push_back((uint8_t) (b.rng->next + i));
                }
                b.fw.set_secure_boot(c.secure_boot);
                b.earlier_seed = pattern(c.earlier, 0xe0);
                b.token.reset();
                if (c.token >= 0)
                        b.token = pattern((size_t) c.token, 0xa0);
                b.file = pattern(c.file, 0xc0);
                b.fw.get_time_error = c.time_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
                b.fw.monotonic_count_error = c.counter_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
                // When the counter fails, the hash input carries a counter of zero.
                uint64_t counter = c.counter_fails ? 0 : b.fw.monotonic_count;
                b.prepare();

                b.refresh();

                std::optional<Bytes> earlier, rng, token;
                if (c.earlier)
                        earlier = b.earlier_seed;
                if (c.rng == RNG_OK)
                        rng = rng_bytes;
                // An empty token variable is reported and left out of the hash, while a short one
                // that is not empty is still hashed.
                if (b.token && !b.token->empty())
                        token = b.token;
                std::optional<EFI_TIME> time;
                if (!c.time_fails)
                        time = b.fw.time;
                auto [file_seed, table_seed] = expected_seeds(earlier, rng, token, b.file, counter, time);

                Bytes now = b.file_now();
                ASSERT_EQ(now.size(), c.file);
                EXPECT_EQ(Bytes(now.begin(), now.begin() + 32), file_seed);
                EXPECT_EQ(Bytes(now.begin() + 32, now.end()), Bytes(c.file - 32, 0));
                ASSERT_TRUE(b.stub_table_installed());
                EXPECT_EQ(Bytes(b.table_now()->seed, b.table_now()->seed + 32), table_seed);
                b.fw.hand_on_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID);
                b.earlier = nullptr; // replaced and released by the stub
                // Without a token, value_or gives an empty vector, which adds no windows to check.
                b.expect_secrets_wiped({ b.file, b.earlier_seed, rng_bytes, b.token.value_or(Bytes()) });

                if (*c.message)
                        expect_logged(b.fw, c.message, c.level);
                else
                        EXPECT_EQ(b.fw.con_out_utf8(), "");
        }
}

// Every way the refresh is refused: the file and any earlier table stay as they were, no table is
// installed, and only the listed message is shown.
TEST(RandomSeed, Refusals) {
        // The 8-byte LoaderFeatures with 0x40 set makes the refresh give up before any disk read.
        // Without firmware entropy, a token under 32 bytes, no token at all, or Secure Boot
        // (whatever the token) each refuse it. A failed counter, a file outside 32–32768 bytes, a
        // read-only ESP or an unreadable token variable refuse it as well.
        struct Case {
                const char *name;
                void (*setup)(Bench *t);
                const char *message; // "" for none
                bool disk_read;
        } cases[] = {
                { "boot manager refreshes the seed",
                  [](Bench *t) {
                          t->fw.install_rng();
                          t->fw.set_variable(LOADER_VENDOR_GUID, u"LoaderFeatures", BS_RT, { 0x40, 0, 0, 0, 0, 0, 0, 0 });
                  },
                  "", false },
                { "Secure Boot without firmware entropy, whatever the token",
                  [](Bench *t) {
                          t->fw.set_secure_boot(true);
                          t->earlier_seed = pattern(31, 0xe0);
                  },
                  "", true },
                { "short token without firmware entropy", [](Bench *t) { t->token = pattern(31, 0xa0); }, "", true },
                { "no token without firmware entropy", [](Bench *t) { t->token.reset(); }, "", true },
                { "counter fails without firmware entropy",
                  [](Bench *t) { t->fw.monotonic_count_error = EFI_DEVICE_ERROR; },
                  "@process_random_seed: Failed to acquire UEFI monotonic counter: Device error", true },
                { "file of 31 bytes", [](Bench *t) { t->file = pattern(31, 0xc0); },
                  "@process_random_seed: Random seed file is too short.", true },
                { "file of 32769 bytes", [](Bench *t) { t->file = pattern(32769, 0xc0); },
                  "@process_random_seed: Random seed file is too large.", true },
                { "read-only ESP", [](Bench *t) { t->esp->read_only = true; }, "", true },
                { "token variable unreadable",
                  [](Bench *t) {
                          t->fw.inject_get_variable_error(LOADER_VENDOR_GUID, u"LoaderSystemToken", EFI_DEVICE_ERROR);
                  },
                  "@acquire_system_token: Failed to read LoaderSystemToken EFI variable: Device error", true },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Bench b;
                // Set before setup, so a case such as the Secure Boot one can replace it; 16 bytes
                // gives no firmware entropy, so refusals that depend on the token are not rescued
                // by it.
                b.earlier_seed = pattern(16, 0xe0); // hashed, but no entropy of its own
                c.setup(&b);
                b.prepare();

                b.refresh();

                EXPECT_EQ(b.file_now(), b.file);
                EXPECT_FALSE(b.stub_table_installed());
                // The earlier table is still the installed one, with its size and seed unchanged.
                ASSERT_EQ(b.table_now(), b.earlier);
                EXPECT_EQ(b.earlier->size, b.earlier_seed.size());
                EXPECT_EQ(Bytes(b.earlier->seed, b.earlier->seed + b.earlier_seed.size()), b.earlier_seed);
                b.release_earlier();
                // disk_read tells whether any block of the disk was read; only the boot-manager
                // case gives up before touching the disk.
                EXPECT_EQ(!b.disk->reads.empty(), c.disk_read);
                b.expect_secrets_wiped({ b.file, b.token.value_or(Bytes()), b.earlier_seed });
                if (*c.message)
                        expect_logged(b.fw, c.message, ERROR);
                else
                        EXPECT_EQ(b.fw.con_out_utf8(), "");
        }
}

// Only the first 512 seed bytes of an earlier table are hashed. A table within that bound is wiped and
// released once replaced; one that claims more is left as it is, allocated, so that none of its seed
// reaches freed memory and no write trusts its size field.
TEST(RandomSeed, EarlierTableIsReadWithinABound) {
        // A size field of 512 or less lets the earlier table be wiped and freed. A larger claim
        // leaves it allocated and unchanged, even when 0xffffffff far exceeds the 512 bytes the
        // block really holds.
        struct {
                const char *name;
                size_t seed_bytes;   // what the table really holds
                uint32_t size_field; // what it claims
                bool released;
        } cases[] = {
                { "exactly the bound", 512, 512, true },
                { "a real seed past the bound", 600, 600, false },
                { "a size field far beyond the block", 512, 0xffffffff, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Bench b;
                b.fw.install_rng();
                b.earlier_seed = pattern(c.seed_bytes, 0xe0);
                b.prepare();
                // Overwritten after prepare, so the block holds seed_bytes of seed but claims
                // size_field.
                b.earlier->size = c.size_field;
                Bytes rng_bytes;
                // The expected RNG output here starts at 0x40, whereas the other tests read the
                // start from rng->next.
                for (uint8_t i = 0; i < 32; i++)
                        rng_bytes.push_back((uint8_t) (0x40 + i));
                uint64_t counter = b.fw.monotonic_count;

                b.refresh();

                // Every case hashes exactly the first 512 seed bytes, whatever the size field
                // claims.
                Bytes hashed(b.earlier_seed.begin(), b.earlier_seed.begin() + 512);
                auto [file_seed, table_seed] = expected_seeds(hashed, rng_bytes, b.token, b.file, counter, b.fw.time);
                ASSERT_TRUE(b.stub_table_installed());
                EXPECT_EQ(Bytes(b.table_now()->seed, b.table_now()->seed + 32), table_seed);
                b.fw.hand_on_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID);
                b.expect_secrets_wiped({ b.earlier_seed });
                // The block is gone from the firmware's pool exactly when the case expects it to
                // have been released.
                EXPECT_EQ(b.fw.find_pool(b.earlier) == nullptr, c.released);
                if (!c.released) {
                        EXPECT_EQ(b.earlier->size, c.size_field);
                        EXPECT_EQ(Bytes(b.earlier->seed, b.earlier->seed + c.seed_bytes), b.earlier_seed);
                        b.release_earlier();
                }
                b.earlier = nullptr;
        }
}

// A 4-byte LoaderFeatures with the same 0x40 bit does not stop the refresh, unlike the 8-byte
// variable in Refusals.
TEST(RandomSeed, FeatureBitCountsOnlyInEightBytes) {
        Bench b;
        b.fw.set_variable(LOADER_VENDOR_GUID, u"LoaderFeatures", BS_RT, { 0x40, 0, 0, 0 });
        b.prepare();
        b.refresh();
        EXPECT_NE(b.file_now(), b.file);
        EXPECT_TRUE(b.stub_table_installed());
        b.fw.hand_on_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID);
        b.earlier = nullptr;
}

TEST(RandomSeed, MissingFileIsNeverCreated) {
        Bench b;
        b.prepare();
        // Emptying the \loader directory after prepare() removes the seed file. The refresh must
        // not recreate it, must not install a table and must print nothing.
        b.esp->find(u"\\loader")->children.clear();
        b.refresh();
        EXPECT_FALSE(b.esp->exists(SEED_PATH));
        EXPECT_FALSE(b.stub_table_installed());
        EXPECT_EQ(b.fw.con_out_utf8(), "");
        b.release_earlier();
}

TEST(RandomSeed, NoDeviceHandleNoWork) {
        Bench b;
        b.prepare();
        // Without a device handle on the loaded image, nothing is read from the disk and the file
        // is left as it was.
        b.fw.loaded_image(b.image)->DeviceHandle = nullptr;
        b.refresh();
        EXPECT_TRUE(b.disk->reads.empty());
        EXPECT_EQ(b.file_now(), b.file);
        b.release_earlier();
}

// Failures of the file: each is reported, nothing is installed, and no secret reaches freed memory.
TEST(RandomSeed, FileFailures) {
        // Each case sets one fault on the seed file's node. Short reads use 40-byte chunks from a
        // 48-byte file, and short writes use 8-byte chunks. expect_logged matches the message as a
        // substring, so the error text after the colon is not checked.
        struct Case {
                const char *name;
                void (*inject)(Node &n);
                const char *message;
        } cases[] = {
                { "open fails", [](Node &n) { n.open_error = EFI_DEVICE_ERROR; }, "Failed to open random seed file: " },
                { "info fails", [](Node &n) { n.getinfo_error = EFI_DEVICE_ERROR; },
                  "Failed to get file info for random seed: " },
                { "read fails", [](Node &n) { n.read_error = EFI_DEVICE_ERROR; }, "Failed to read random seed file: " },
                { "short read", [](Node &n) { n.max_read_chunk = 40; }, "Short read on random seed file." },
                { "read claims more than asked", [](Node &n) { n.read_reports_extra = 1; },
                  "Short read on random seed file." },
                { "write fails", [](Node &n) { n.write_error = EFI_DEVICE_ERROR; }, "Failed to write random seed file: " },
                { "short write", [](Node &n) { n.max_write_chunk = 8; }, "Short write on random seed file." },
                { "flush fails", [](Node &n) { n.flush_error = EFI_DEVICE_ERROR; }, "Failed to flush random seed file: " },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Bench b;
                b.fw.install_rng();
                // No earlier table, so the only secrets in play are the file and the token.
                b.earlier_seed.clear();
                b.prepare();
                c.inject(*b.esp->find(SEED_PATH));

                b.refresh();

                EXPECT_FALSE(b.stub_table_installed());
                b.expect_secrets_wiped({ b.file, *b.token });
                // Each is reported under the refresh's own name.
                expect_logged(b.fw, std::string("@process_random_seed: ") + c.message, ERROR);
                // The file is closed on every failure path too.
                EXPECT_EQ(b.fw.open_file_count(), 0u);
        }
}

// Builds the record the fake node keeps for each file call: the kind, the position, the length and
// the returned status.
FileOp set_position(uint64_t to, EFI_STATUS status = EFI_SUCCESS) {
        return { FileOp::SET_POSITION, to, 0, status };
}
FileOp write(uint64_t at, uint64_t length) {
        return { FileOp::WRITE, at, length, EFI_SUCCESS };
}
// A flush is recorded with the file position at the time of the flush.
FileOp flush(uint64_t at) {
        return { FileOp::FLUSH, at, 0, EFI_SUCCESS };
}

// The zeros behind the seed are written and flushed before the new seed is: an interruption at any point
// leaves either the old seed or the new one in front, never a half-written file.
TEST(RandomSeed, RewriteOrder) {
        // A 32-byte file has no tail: one seek to the start, the seed write and a flush. A 48-byte
        // file first seeks to 32, writes and flushes 16 zeros, and only then seeks back and writes
        // the seed.
        struct {
                size_t file;
                std::vector<FileOp> ops;
        } cases[] = {
                { 32, { set_position(0), write(0, 32), flush(32) } },
                { 48, { set_position(0), set_position(32), write(32, 16), flush(48), set_position(0), write(0, 32),
                        flush(32) } },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.file);
                Bench b;
                b.fw.install_rng();
                b.file = pattern(c.file, 0xc0);
                b.prepare();

                b.refresh();

                EXPECT_EQ(b.esp->find(SEED_PATH)->ops, c.ops);
                EXPECT_TRUE(b.stub_table_installed());
                b.fw.hand_on_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID);
                b.earlier = nullptr;
        }
}

// Each of the three seeks: where the rewrite stops, what the file then holds, and the message.
TEST(RandomSeed, SeekFailures) {
        const EFI_STATUS E = EFI_DEVICE_ERROR;
        struct {
                const char *name;
                unsigned failing_seek;
                std::vector<FileOp> ops;
                bool tail_zeroed;
                const char *message;
        } cases[] = {
                { "back to the start after the read", 1, { set_position(0, E) }, false,
                  "Failed to seek to beginning of random seed file: Device error" },
                { "to offset 32", 2, { set_position(0), set_position(32, E) }, false,
                  "Failed to seek to offset of random seed file: Device error" },
                { "back to the start before the seed", 3,
                  { set_position(0), set_position(32), write(32, 16), flush(48), set_position(0, E) }, true,
                  "Failed to seek to beginning of random seed file: Device error" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Bench b;
                b.fw.install_rng();
                b.prepare();
                Node &seed = *b.esp->find(SEED_PATH);
                // Only the seek named by fail_set_position_nth, counted from 1, returns E; the
                // recorded operations stop at that seek.
                seed.set_position_error = E;
                seed.fail_set_position_nth = c.failing_seek;

                b.refresh();

                EXPECT_EQ(seed.ops, c.ops);
                Bytes want = b.file;
                // The third seek fails after the tail was zeroed and flushed, so only the tail
                // differs from the old file.
                if (c.tail_zeroed)
                        std::fill(want.begin() + 32, want.end(), 0);
                EXPECT_EQ(b.file_now(), want) << "the old seed stays in front";
                EXPECT_FALSE(b.stub_table_installed());
                expect_logged(b.fw, std::string("@process_random_seed: ") + c.message, ERROR);
                b.expect_secrets_wiped({ b.file, *b.token, b.earlier_seed });
                b.release_earlier();
        }
}

TEST(RandomSeed, TableFailuresLeaveTheRefreshedFileAndTheEarlierTable) {
        // The file is refreshed before the table is built, so in both cases it holds a new front
        // and a zeroed tail. The earlier 32-byte table stays installed and unchanged.
        for (bool install_fails : { false, true }) {
                SCOPED_TRACE(install_fails ? "install fails" : "allocation fails");
                Bench b;
                b.earlier_seed = pattern(32, 0xe0);
                b.prepare();
                if (install_fails)
                        BS->InstallConfigurationTable = failing_install_table;
                else {
                        // The real allocator is saved first, because no_acpi_pool forwards every
                        // other memory type to it.
                        g_allocate_pool = BS->AllocatePool;
                        BS->AllocatePool = no_acpi_pool;
                }

                b.refresh();

                Bytes now = b.file_now();
                EXPECT_NE(Bytes(now.begin(), now.begin() + 32), Bytes(b.file.begin(), b.file.begin() + 32));
                EXPECT_EQ(Bytes(now.begin() + 32, now.end()), Bytes(16, 0));
                ASSERT_EQ(b.table_now(), b.earlier);
                EXPECT_EQ(Bytes(b.earlier->seed, b.earlier->seed + 32), b.earlier_seed);
                const char *message = install_fails
                                              ? "@process_random_seed: Failed to install EFI table for random seed: "
                                              : "@process_random_seed: Failed to allocate EFI table for random seed: ";
                expect_logged(b.fw, message, ERROR);
                // A table that was not installed was wiped before it was released.
                if (install_fails) {
                        bool seen = false;
                        for (auto &f : b.freed)
                                if (f.size() == 36) {
                                        seen = true;
                                        EXPECT_EQ(f, Bytes(36, 0));
                                }
                        EXPECT_TRUE(seen);
                }
                b.release_earlier();
        }
}

} // namespace
