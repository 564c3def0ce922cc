// The random seed refresh: the seed file on the ESP is mixed with every entropy source at hand, the
// file is rewritten with a new seed, and the kernel gets a second seed, derived differently, through
// the Linux random seed configuration table.
#pragma once

#include "efi/loaded-image.h"
#include "efi/simple-fs.h"

// The Linux kernel's random seed configuration table.
constexpr EFI_GUID LINUX_EFI_RANDOM_SEED_TABLE_GUID = { 0x1ce1e5bc, 0x7ceb, 0x42f2,
                                                        { 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b } };

struct LinuxEfiRandomSeed {
        uint32_t size; // seed bytes that follow
        uint8_t seed[];
};
static_assert(sizeof(LinuxEfiRandomSeed) == 4);

// Both seeds made here, the RNG request and the least entropy that counts as enough.
constexpr size_t RANDOM_SEED_SIZE = 32;
constexpr uint64_t RANDOM_SEED_FILE_SIZE_MAX = 32 * 1024;

// "LoaderFeatures" bit: the boot manager refreshes the seed itself.
constexpr uint64_t LOADER_FEATURE_RANDOM_SEED = UINT64_C(1) << 6;

// Once per boot; the boot goes on whatever happens, so nothing is returned. `loaded_image` is the
// stub's own record (not null); its DeviceHandle names the disk whose ESP holds the seed file.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// Refreshes "\loader\random-seed" under `root_dir` (the ESP's open root directory, not null) and
// installs the seed table. The status is for tests; the boot ignores it.
EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir);

// RANDOM_SEED_SIZE bytes from the firmware's RNG into `ret`.
EFI_STATUS acquire_rng(uint8_t ret[RANDOM_SEED_SIZE]);

// The "LoaderSystemToken" value: a pool buffer the caller wipes and frees, and its size (never 0).
EFI_STATUS acquire_system_token(uint8_t **ret, size_t *ret_size);
