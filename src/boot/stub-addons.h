// Add-ons: small signed PE images on the boot volume ("*.addon.efi") that contribute a command line,
// devicetrees, initrds and microcode to the boot. They are loaded through the firmware (so Secure Boot
// or shim judges them like any image), never started, and unloaded as soon as their sections are copied.
#pragma once

#include "devicetree.h"
#include "efi/loaded-image.h"
#include "efi/simple-fs.h"
#include "pe.h"
#include "util.h"

// One section taken from an add-on. All three fields are owned or zero.
struct NamedAddon {
        CHAR16 *filename; // the add-on's file name, without its directory
        void *data;       // a pool copy of the section
        size_t size;      // bytes in data; never 0
};

// The global add-on directory, read before the image's own ".extra.d" directory.
#define ADDONS_GLOBAL_DIR u"\\loader\\addons"

// Releases each record's name and data, then the array. Null-safe for a null array with count 0.
void named_addon_free_many(NamedAddon *addons, size_t n_addons);

// Appends one record (the array grows by exactly one): a copy of filename, and data (a pool block of
// size bytes, taken over).
void named_addon_append(NamedAddon **addons, size_t *n_addons, const CHAR16 *filename, void *data, size_t size);

// Reads the global add-ons, then the image's own, appending to the outputs. Failures are logged and
// the boot goes on with what was taken.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **addon_cmdline, NamedAddon **dt_addons, size_t *n_dt_addons,
                     NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                     size_t *n_ucode_addons);

// Loads the add-ons of one directory of the boot volume (absolute, "\"-separated) in name order.
// What was appended before a failure stays appended.
EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *path,
                       const char *uname, CHAR16 **addon_cmdline, NamedAddon **dt_addons, size_t *n_dt_addons,
                       NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                       size_t *n_ucode_addons);

// The names of the add-on files in one directory, in directory order: a null-terminated owned array of
// owned strings (null when none was accepted). EFI_NOT_FOUND, unlogged, for a missing directory.
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const CHAR16 *path, CHAR16 ***ret_items,
                                size_t *ret_n_items);

// Whether a directory entry names an add-on file; name[name_len] is its NUL.
bool addon_name_acceptable(const CHAR16 *name, size_t name_len, uint64_t attribute);

// Installs each add-on devicetree in array order through the one dt_state, so the last that installs is
// the one the kernel sees; each installed one is measured (PCR 12) into *kernel_parameters_measured.
void install_addon_devicetrees(DtbInstallState *dt_state, const NamedAddon *addons, size_t n_addons,
                               int *kernel_parameters_measured);

// Measure the microcode add-ons (last read first) and the initrd add-ons (first read first) into PCR 12
// and append them to the initrd piece list. A failed measurement still appends the piece.
void measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons, iovec **pieces,
                                     size_t *n_pieces, int *kernel_parameters_measured);
void measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons, iovec **pieces,
                                      size_t *n_pieces, int *kernel_parameters_measured);
