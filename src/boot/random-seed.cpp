#include "random-seed.h"

#include "efi/rng.h"
#include "export-vars.h"
#include "part-discovery.h"
#include "secure-boot.h"
#include "sha256.h"
#include "unaligned.h"
#include "util.h"

// Names this derivation and its version; hashed first, without a terminator.
static constexpr char HASH_LABEL[] = "kelvane-boot random seed label v1";
static constexpr size_t HASH_LABEL_SIZE = sizeof(HASH_LABEL) - 1;
static_assert(HASH_LABEL_SIZE == 33);

// An earlier seed table lies in memory that someone else filled, and only its size field says how far
// its seed runs: it is hashed up to this bound rather than over whatever memory follows it. A table that
// claims more is never written to: wiping it whole would trust that field for writes, and wiping only
// the bound and then freeing it would leave the rest of its seed in the free pool. So it stays where it
// is, untouched and allocated, once the new table has replaced it.
static constexpr uint32_t EARLIER_SEED_SIZE_MAX = 512;

static void hash_length(Sha256Context *hash, uint64_t length) {
        uint8_t le[8];
        for (size_t i = 0; i < sizeof(le); i++)
                le[i] = (uint8_t) (length >> (8 * i));
        sha256_absorb(le, sizeof(le), hash);
}

static void hash_item(Sha256Context *hash, const void *data, uint64_t length) {
        hash_length(hash, length);
        if (length > 0)
                sha256_absorb(data, length, hash);
}

EFI_STATUS acquire_rng(uint8_t ret[RANDOM_SEED_SIZE]) {
        EFI_ASSERT(ret);

        EFI_RNG_PROTOCOL *rng = nullptr;
        EFI_STATUS err = locate_protocol(&rng);
        if (EFI_ERROR(err))
                return err;
        if (!rng)
                return EFI_NOT_FOUND;

        err = rng->GetRNG(rng, nullptr, RANDOM_SEED_SIZE, ret);
        // Not ready is an RNG that has not gathered enough yet; nothing worth a message.
        if (EFI_ERROR(err) && err != EFI_NOT_READY)
                return log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
        return err;
}

EFI_STATUS acquire_system_token(uint8_t **ret, size_t *ret_size) {
        EFI_ASSERT(ret);
        EFI_ASSERT(ret_size);

        uint8_t *data = nullptr;
        size_t size = 0;
        EFI_STATUS err = efi_variable_read_raw(LOADER_VENDOR_GUID, u"LoaderSystemToken", (void **) &data, &size);
        if (err == EFI_NOT_FOUND)
                return err;
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
        if (size == 0) {
                free_pool(data);
                return log_error_status(EFI_NOT_FOUND, "System token too short, ignoring.");
        }

        *ret = data;
        *ret_size = size;
        return EFI_SUCCESS;
}

namespace {

// Everything one refresh holds. Whatever held seed or token material is wiped on every way out.
struct SeedRefresh {
        Sha256Context hash;
        uint8_t digest[SHA256_DIGEST_SIZE];
        uint8_t rng[RANDOM_SEED_SIZE];
        uint8_t file_seed[SHA256_DIGEST_SIZE];
        uint8_t *token;
        size_t token_size;
        uint8_t *content;
        size_t content_size;
        EFI_FILE_INFO *info;
        FileHandle file;
        LinuxEfiRandomSeed *new_table; // only while not installed

        SeedRefresh() : hash{}, digest{}, rng{}, file_seed{}, token{}, token_size{}, content{}, content_size{},
                        info{}, file{}, new_table{} {}
        SeedRefresh(const SeedRefresh &) = delete;
        SeedRefresh &operator=(const SeedRefresh &) = delete;

        void drop_token() {
                if (token)
                        explicit_bzero_safe(token, token_size);
                free_pool_and_clear(token);
                token_size = 0;
        }

        ~SeedRefresh() {
                explicit_bzero_safe(&hash, sizeof(hash));
                explicit_bzero_safe(digest, sizeof(digest));
                explicit_bzero_safe(rng, sizeof(rng));
                explicit_bzero_safe(file_seed, sizeof(file_seed));
                free_pool_and_clear(info);
                file.reset();
                drop_token();
                if (content)
                        explicit_bzero_safe(content, content_size);
                free_pool_and_clear(content);
                if (new_table)
                        explicit_bzero_safe(new_table, sizeof(*new_table) + RANDOM_SEED_SIZE);
                free_pool_and_clear(new_table);
        }
};

} // namespace

// A fresh hash of the combined digest followed by one byte that tells the two seeds apart.
static void derive_seed(const uint8_t digest[SHA256_DIGEST_SIZE], uint8_t which, uint8_t out[SHA256_DIGEST_SIZE]) {
        Sha256Context hash;
        sha256_init(&hash);
        sha256_absorb(digest, SHA256_DIGEST_SIZE, &hash);
        sha256_absorb(&which, sizeof(which), &hash);
        sha256_finalize(&hash, out);
        explicit_bzero_safe(&hash, sizeof(hash));
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
        EFI_ASSERT(root_dir);

        SeedRefresh r;
        bool firmware_seeded = false;

        sha256_init(&r.hash);
        sha256_absorb(HASH_LABEL, HASH_LABEL_SIZE, &r.hash);

        // A seed table left by the firmware or an earlier stage.
        LinuxEfiRandomSeed *earlier = static_cast<LinuxEfiRandomSeed *>(
                find_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID));
        uint32_t earlier_size = 0;
        bool earlier_within_bound = false;
        if (earlier) {
                uint32_t size = read_le32(&earlier->size);
                earlier_within_bound = size <= EARLIER_SEED_SIZE_MAX;
                earlier_size = earlier_within_bound ? size : EARLIER_SEED_SIZE_MAX;
                hash_item(&r.hash, earlier->seed, earlier_size);
                firmware_seeded = earlier_size >= RANDOM_SEED_SIZE;
        } else
                hash_length(&r.hash, 0);

        EFI_STATUS err = acquire_rng(r.rng);
        if (err == EFI_SUCCESS) {
                hash_item(&r.hash, r.rng, sizeof(r.rng));
                firmware_seeded = true;
        } else {
                // Under Secure Boot only the firmware's own entropy may vouch for the new seed.
                if (!firmware_seeded && secure_boot_active())
                        return err;
                hash_length(&r.hash, 0);
        }

        err = acquire_system_token(&r.token, &r.token_size);
        if (!firmware_seeded && (EFI_ERROR(err) || r.token_size < RANDOM_SEED_SIZE))
                return EFI_ERROR(err) ? err : EFI_NOT_FOUND;
        hash_item(&r.hash, r.token, r.token_size);
        r.drop_token();

        err = root_dir->Open(root_dir, r.file.out(), u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                             0);
        if (err == EFI_NOT_FOUND || err == EFI_WRITE_PROTECTED)
                return err;
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to open random seed file: %m");

        err = get_file_info(r.file.get(), &r.info);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to get file info for random seed: %m");

        uint64_t file_size = r.info->FileSize;
        if (file_size < RANDOM_SEED_SIZE)
                return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too short.");
        if (file_size > RANDOM_SEED_FILE_SIZE_MAX)
                return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too large.");

        r.content_size = file_size;
        r.content = static_cast<uint8_t *>(xmalloc(r.content_size));
        UINTN n_read = r.content_size;
        err = r.file->Read(r.file.get(), &n_read, r.content);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to read random seed file: %m");
        // Also a count above the one asked for: nothing about such a read can be trusted.
        if (n_read != r.content_size)
                return log_error_status(EFI_PROTOCOL_ERROR, "Short read on random seed file.");

        hash_item(&r.hash, r.content, r.content_size);
        // From here on the buffer holds the zeros written behind the new seed.
        explicit_bzero_safe(r.content, r.content_size);

        err = r.file->SetPosition(r.file.get(), 0);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to seek to beginning of random seed file: %m");

        uint64_t counter = 0;
        err = BS->GetNextMonotonicCount(&counter);
        if (EFI_ERROR(err) && !firmware_seeded)
                return log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
        hash_item(&r.hash, &counter, sizeof(counter));

        EFI_TIME now = {};
        if (RT->GetTime(&now, nullptr) == EFI_SUCCESS)
                hash_item(&r.hash, &now, sizeof(now));
        else
                hash_length(&r.hash, 0);

        sha256_finalize(&r.hash, r.digest);
        derive_seed(r.digest, 0x00, r.file_seed);

        // Zeros behind the seed first and the seed last, each flushed on its own: the new seed reaches the
        // file only once the rest of it holds nothing of the old content.
        if (r.content_size > RANDOM_SEED_SIZE) {
                err = r.file->SetPosition(r.file.get(), RANDOM_SEED_SIZE);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to seek to offset of random seed file: %m");
                UINTN tail = r.content_size - RANDOM_SEED_SIZE;
                err = r.file->Write(r.file.get(), &tail, r.content + RANDOM_SEED_SIZE);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to write random seed file: %m");
                if (tail != r.content_size - RANDOM_SEED_SIZE)
                        return log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
                err = r.file->Flush(r.file.get());
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to flush random seed file: %m");
                err = r.file->SetPosition(r.file.get(), 0);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to seek to beginning of random seed file: %m");
        }
        UINTN written = sizeof(r.file_seed);
        err = r.file->Write(r.file.get(), &written, r.file_seed);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to write random seed file: %m");
        if (written != sizeof(r.file_seed))
                return log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
        err = r.file->Flush(r.file.get());
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to flush random seed file: %m");

        // The kernel's table lives in memory the kernel keeps after boot services end.
        void *table = nullptr;
        err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(LinuxEfiRandomSeed) + RANDOM_SEED_SIZE, &table);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to allocate EFI table for random seed: %m");
        r.new_table = static_cast<LinuxEfiRandomSeed *>(table);
        r.new_table->size = RANDOM_SEED_SIZE;
        derive_seed(r.digest, 0x01, r.new_table->seed);

        err = BS->InstallConfigurationTable(&LINUX_EFI_RANDOM_SEED_TABLE_GUID, r.new_table);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to install EFI table for random seed: %m");
        // Installed: it belongs to the system now.
        r.new_table = nullptr;

        // The replaced table must not leave its seed in memory the kernel may hand out again.
        if (earlier && earlier_within_bound) {
                explicit_bzero_safe(earlier->seed, earlier_size);
                explicit_bzero_safe(&earlier->size, sizeof(earlier->size));
                free_pool(earlier);
        }
        return EFI_SUCCESS;
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        EFI_ASSERT(loaded_image);

        if (!loaded_image->DeviceHandle)
                return;

        {
                PoolPtr<uint8_t> features;
                size_t size = 0;
                EFI_STATUS err = efi_variable_read_raw(LOADER_VENDOR_GUID, u"LoaderFeatures", (void **) features.out(),
                                                       &size);
                if (err == EFI_SUCCESS && size == sizeof(uint64_t) && features) {
                        uint64_t mask = read_le64(features.get());
                        if (mask & LOADER_FEATURE_RANDOM_SEED)
                                return;
                }
        }

        EFI_HANDLE esp = nullptr;
        FileHandle root_dir;
        if (EFI_ERROR(partition_open(ESP_GUID, loaded_image->DeviceHandle, &esp, root_dir.out())))
                return;

        (void) process_random_seed(root_dir.get());
}
