// Writer of cpio archives in the newc format ("070701"), which the kernel unpacks into its initial root
// file system. An archive is a pool block, its byte count and an inode counter, all owned by the caller:
// a new archive is (NULL, 0, 1), and the caller frees the block with FreePool.
#pragma once

#include "efi/efi.h"
#include "efi/loaded-image.h"
#include "util.h"

// Closes every archive; its namesize is written with an upper-case B, unlike the entries' fields.
constexpr size_t CPIO_TRAILER_SIZE = 124;
extern const char cpio_trailer[CPIO_TRAILER_SIZE];

// 8 lower-case hexadecimal digits, most significant first; returns p + 8.
char *write_cpio_word(char *p, uint32_t value);
// NUL bytes up to the next multiple of 4 counted from `start`; returns the position after them.
char *pad4(char *p, const char *start);
// The UTF-16 file name, one byte per code unit (ASCII only); returns the position after it.
char *mangle_filename(char *p, const CHAR16 *fname);

// Appends one regular file named "<prefix>/<fname>" with mode 0x8000 | access_mode.
// EFI_LOAD_ERROR: contents_size does not fit 32 bits. EFI_OUT_OF_RESOURCES: the inode counter is spent,
// a length overflows, or the grown archive cannot be allocated. A refusal leaves the archive unchanged.
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, uint64_t contents_size, const char *path_prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer, uint64_t *cpio_buffer_size);

// Appends one directory entry for `path` with mode 0x4000 | mode; refusals as above.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                         uint64_t *cpio_buffer_size);

// Appends every parent of `path` (mode 0555), then `path` itself with `mode`. On failure the entries
// already appended stay: callers drop the whole archive.
EFI_STATUS pack_cpio_path_dirs(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                               uint64_t *cpio_buffer_size);

// Appends the trailer; EFI_OUT_OF_RESOURCES leaves the archive unchanged.
EFI_STATUS pack_cpio_trailer(void **cpio_buffer, uint64_t *cpio_buffer_size);

// One archive of the files of one directory on the boot volume whose names end with `match_suffix` (and
// not with `exclude_suffix`, when given; both without regard to ASCII case), in the order of their names,
// under `target_dir_prefix` inside the archive. `dropin_dir` null means the image's own ".extra.d"
// directory. The whole archive is measured into `tpm_pcr` with `tpm_description`.
// Nothing to pack (no boot volume, no such directory, no matching file) is success with an empty archive
// and measured false. On an error the archive is dropped and the outputs are left as they were.
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix, const char *target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description,
                     iovec *ret_buffer, bool *ret_measured);

// An archive of one file ".extra/<target_filename>" (mode 0444) holding a copy of `data`; not measured.
// The output is written on success only.
EFI_STATUS pack_cpio_literal(const void *data, uint64_t data_size, const CHAR16 *target_filename, iovec *ret_buffer);
