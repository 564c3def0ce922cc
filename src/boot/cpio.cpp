#include "cpio.h"

#include "device-path-util.h"
#include "measure.h"
#include "util.h"

const char cpio_trailer[CPIO_TRAILER_SIZE] =
        "070701"   // magic
        "00000000" // ino
        "00000000" // mode
        "00000000" // uid
        "00000000" // gid
        "00000001" // nlink
        "00000000" // mtime
        "00000000" // filesize
        "00000000" // devmajor
        "00000000" // devminor
        "00000000" // rdevmajor
        "00000000" // rdevminor
        "0000000B" // namesize
        "00000000" // check
        "TRAILER!!!\0\0\0";
static_assert(sizeof("070701") - 1 + 13 * 8 + sizeof("TRAILER!!!") - 1 + 4 == CPIO_TRAILER_SIZE);

// Every entry starts at a multiple of 4 from the archive's start, its name at offset 110.
constexpr uint64_t CPIO_HEADER_SIZE = 110;
constexpr uint32_t CPIO_MODE_REGULAR = 0x8000;
constexpr uint32_t CPIO_MODE_DIRECTORY = 0x4000;
constexpr uint32_t CPIO_PARENT_DIR_MODE = 0555;

static bool align4_checked(uint64_t x, uint64_t *out) {
        if (__builtin_add_overflow(x, 3, out))
                return false;
        *out &= ~(uint64_t) 3;
        return true;
}

char *write_cpio_word(char *p, uint32_t value) {
        static const char hex[] = "0123456789abcdef";
        EFI_ASSERT(p);
        for (unsigned i = 0; i < 8; i++)
                p[i] = hex[(value >> (28 - 4 * i)) & 0xF];
        return p + 8;
}

char *pad4(char *p, const char *start) {
        EFI_ASSERT(p);
        EFI_ASSERT(start);
        EFI_ASSERT(p >= start);
        while ((p - start) % 4 != 0)
                *p++ = 0;
        return p;
}

char *mangle_filename(char *p, const CHAR16 *fname) {
        EFI_ASSERT(p);
        EFI_ASSERT(fname);
        for (; *fname; fname++) {
                // Callers take only ASCII names from the volume.
                EFI_ASSERT(*fname <= 0x7F);
                *p++ = (char) *fname;
        }
        return p;
}

// Replaces the archive by a block of exactly `new_size` bytes and hands out its old end. The files on the
// boot volume decide how large an archive gets, so a pool that cannot hold it is reported to the caller
// rather than halting the machine; on failure the archive stays as it was.
static EFI_STATUS cpio_grow(void **cpio_buffer, uint64_t old_size, uint64_t new_size, char **old_end) {
        void *p = nullptr;
        if (BS->AllocatePool(EfiLoaderData, new_size, &p) != EFI_SUCCESS || !p)
                return EFI_OUT_OF_RESOURCES;
        if (old_size > 0)
                memcpy(p, *cpio_buffer, old_size);
        free_pool(*cpio_buffer);
        *cpio_buffer = p;
        *old_end = static_cast<char *>(p) + old_size;
        return EFI_SUCCESS;
}

static char *write_cpio_header(char *p, uint32_t ino, uint32_t mode, uint32_t filesize, uint32_t namesize) {
        memcpy(p, "070701", 6);
        p += 6;
        p = write_cpio_word(p, ino);
        p = write_cpio_word(p, mode);
        p = write_cpio_word(p, 0); // uid
        p = write_cpio_word(p, 0); // gid
        p = write_cpio_word(p, 1); // nlink
        p = write_cpio_word(p, 0); // mtime: archives are the same at every boot
        p = write_cpio_word(p, filesize);
        p = write_cpio_word(p, 0); // devmajor
        p = write_cpio_word(p, 0); // devminor
        p = write_cpio_word(p, 0); // rdevmajor
        p = write_cpio_word(p, 0); // rdevminor
        p = write_cpio_word(p, namesize);
        return write_cpio_word(p, 0); // check
}

// Grows the archive by an entry whose name takes namesize bytes (its NUL included) and whose data takes
// contents_size bytes, and writes its header; the caller writes the name and then the data, each padded
// to 4 bytes, from *ret_name up to the archive's new end.
static EFI_STATUS cpio_add_entry(uint32_t mode, uint64_t namesize, uint64_t contents_size, uint32_t *inode_counter,
                                 void **cpio_buffer, uint64_t *cpio_buffer_size, char **ret_name) {
        EFI_ASSERT(contents_size <= UINT32_MAX);

        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        uint64_t name_end, head, data, entry, new_size;
        if (namesize > UINT32_MAX || __builtin_add_overflow(namesize, CPIO_HEADER_SIZE, &name_end) ||
            !align4_checked(name_end, &head) || !align4_checked(contents_size, &data) ||
            __builtin_add_overflow(head, data, &entry) || __builtin_add_overflow(*cpio_buffer_size, entry, &new_size))
                return EFI_OUT_OF_RESOURCES;

        char *old_end;
        EFI_STATUS err = cpio_grow(cpio_buffer, *cpio_buffer_size, new_size, &old_end);
        if (err != EFI_SUCCESS)
                return err;

        *ret_name = write_cpio_header(old_end, (*inode_counter)++, mode, (uint32_t) contents_size, (uint32_t) namesize);
        *cpio_buffer_size = new_size;
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, uint64_t contents_size, const char *path_prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer, uint64_t *cpio_buffer_size) {
        EFI_ASSERT(fname);
        EFI_ASSERT(contents || contents_size == 0);
        EFI_ASSERT(path_prefix);
        EFI_ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

        if (contents_size > UINT32_MAX)
                return EFI_LOAD_ERROR;

        uint64_t l = str8_len(path_prefix), n = str16_len(fname);
        uint64_t namesize;
        if (__builtin_add_overflow(l, n, &namesize) || __builtin_add_overflow(namesize, 2, &namesize))
                return EFI_OUT_OF_RESOURCES;

        char *a;
        EFI_STATUS err = cpio_add_entry(CPIO_MODE_REGULAR | access_mode, namesize, contents_size, inode_counter,
                                        cpio_buffer, cpio_buffer_size, &a);
        if (err != EFI_SUCCESS)
                return err;
        char *start = static_cast<char *>(*cpio_buffer);

        memcpy(a, path_prefix, l);
        a += l;
        *a++ = '/';
        a = mangle_filename(a, fname);
        *a++ = 0;
        a = pad4(a, start);
        if (contents_size > 0) {
                memcpy(a, contents, contents_size);
                a += contents_size;
        }
        a = pad4(a, start);

        EFI_ASSERT(a == start + *cpio_buffer_size);
        return EFI_SUCCESS;
}

// A directory entry named by the first `l` bytes of `path`, so that parents need no copy of their own.
static EFI_STATUS pack_cpio_dir_n(const char *path, uint64_t l, uint32_t mode, uint32_t *inode_counter,
                                  void **cpio_buffer, uint64_t *cpio_buffer_size) {
        EFI_ASSERT(path);
        EFI_ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

        uint64_t namesize;
        if (__builtin_add_overflow(l, 1, &namesize))
                return EFI_OUT_OF_RESOURCES;

        char *a;
        EFI_STATUS err = cpio_add_entry(CPIO_MODE_DIRECTORY | mode, namesize, 0, inode_counter, cpio_buffer,
                                        cpio_buffer_size, &a);
        if (err != EFI_SUCCESS)
                return err;
        char *start = static_cast<char *>(*cpio_buffer);

        memcpy(a, path, l);
        a += l;
        *a++ = 0;
        a = pad4(a, start);

        EFI_ASSERT(a == start + *cpio_buffer_size);
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                         uint64_t *cpio_buffer_size) {
        EFI_ASSERT(path);
        return pack_cpio_dir_n(path, str8_len(path), mode, inode_counter, cpio_buffer, cpio_buffer_size);
}

EFI_STATUS pack_cpio_path_dirs(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                               uint64_t *cpio_buffer_size) {
        EFI_ASSERT(path);

        for (uint64_t i = 0; path[i]; i++) {
                // A leading "/" or one after another names no directory of its own.
                if (path[i] != '/' || i == 0 || path[i - 1] == '/')
                        continue;
                EFI_STATUS err = pack_cpio_dir_n(path, i, CPIO_PARENT_DIR_MODE, inode_counter, cpio_buffer,
                                                 cpio_buffer_size);
                if (err != EFI_SUCCESS)
                        return EFI_OUT_OF_RESOURCES;
        }

        return pack_cpio_dir(path, mode, inode_counter, cpio_buffer, cpio_buffer_size);
}

EFI_STATUS pack_cpio_trailer(void **cpio_buffer, uint64_t *cpio_buffer_size) {
        EFI_ASSERT(cpio_buffer && cpio_buffer_size);

        uint64_t new_size;
        if (__builtin_add_overflow(*cpio_buffer_size, CPIO_TRAILER_SIZE, &new_size))
                return EFI_OUT_OF_RESOURCES;
        char *old_end;
        EFI_STATUS err = cpio_grow(cpio_buffer, *cpio_buffer_size, new_size, &old_end);
        if (err != EFI_SUCCESS)
                return err;
        memcpy(old_end, cpio_trailer, CPIO_TRAILER_SIZE);
        *cpio_buffer_size = new_size;
        return EFI_SUCCESS;
}

namespace {

// An archive under construction; the block is released unless handed out.
struct CpioArchive {
        void *buffer = nullptr;
        uint64_t size = 0;
        uint32_t inode_counter = 1;

        CpioArchive() = default;
        CpioArchive(const CpioArchive &) = delete;
        CpioArchive &operator=(const CpioArchive &) = delete;
        ~CpioArchive() { free_pool(buffer); }

        iovec release() {
                iovec r = { buffer, size };
                buffer = nullptr;
                size = 0;
                return r;
        }
};

// The accepted file names of one directory: owned copies in a null-terminated array.
struct NameList {
        CHAR16 **names = nullptr;
        size_t n = 0;
        size_t capacity = 0;

        NameList() = default;
        NameList(const NameList &) = delete;
        NameList &operator=(const NameList &) = delete;
        ~NameList() {
                for (size_t i = 0; i < n; i++)
                        free_pool(names[i]);
                free_pool(names);
        }

        // EFI_OUT_OF_RESOURCES when the array's size in bytes would overflow.
        EFI_STATUS append(const CHAR16 *name, size_t len) {
                if (n + 2 > capacity) {
                        size_t new_capacity, new_bytes;
                        if (__builtin_add_overflow(n, 16, &new_capacity) ||
                            __builtin_mul_overflow(new_capacity, sizeof(CHAR16 *), &new_bytes))
                                return EFI_OUT_OF_RESOURCES;
                        names = static_cast<CHAR16 **>(xrealloc(names, capacity * sizeof(CHAR16 *), new_bytes));
                        capacity = new_capacity;
                }
                names[n++] = str16_dup_n(name, len);
                names[n] = nullptr;
                return EFI_SUCCESS;
        }
};

// The directory listing buffer, which readdir replaces and releases itself at the end of the listing.
struct DirentBuffer {
        EFI_FILE_INFO *info = nullptr;
        size_t capacity = 0;

        DirentBuffer() = default;
        DirentBuffer(const DirentBuffer &) = delete;
        DirentBuffer &operator=(const DirentBuffer &) = delete;
        ~DirentBuffer() { free_pool(info); }
};

} // namespace

constexpr size_t SIDECAR_NAME_MAX = 255;

// The length of the entry's name when the file is one to pack, else SIZE_MAX. The name is read only up
// to one unit past the longest name taken, and never past the buffer the firmware filled.
static size_t sidecar_name_length(const DirentBuffer &dirent, const CHAR16 *match_suffix,
                                  const CHAR16 *exclude_suffix) {
        const EFI_FILE_INFO *info = dirent.info;
        if (dirent.capacity <= offsetof(EFI_FILE_INFO, FileName))
                return SIZE_MAX;
        size_t room = (dirent.capacity - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
        size_t bound = room < SIDECAR_NAME_MAX + 1 ? room : SIDECAR_NAME_MAX + 1;
        size_t len = str16_len_n(info->FileName, bound);
        if (len >= bound) // longer than a name we take, or no NUL inside the record
                return SIZE_MAX;

        const CHAR16 *name = info->FileName;
        if (name[0] == u'.')
                return SIZE_MAX;
        if (info->Attribute & EFI_FILE_DIRECTORY)
                return SIZE_MAX;
        if (!endswith_no_case_internal(name, match_suffix))
                return SIZE_MAX;
        if (exclude_suffix && endswith_no_case_internal(name, exclude_suffix))
                return SIZE_MAX;
        // Archive names hold one byte per unit.
        for (size_t i = 0; i < len; i++)
                if (name[i] > 0x7F)
                        return SIZE_MAX;
        return len;
}

static int compare_names(const void *a, const void *b) {
        return str16_compare(static_cast<const CHAR16 *>(a), static_cast<const CHAR16 *>(b));
}

static EFI_STATUS pack_cpio_empty(iovec *ret_buffer, bool *ret_measured) {
        *ret_buffer = {};
        *ret_measured = false;
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix, const char *target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description,
                     iovec *ret_buffer, bool *ret_measured) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(match_suffix);
        EFI_ASSERT(target_dir_prefix);
        EFI_ASSERT(ret_buffer);
        EFI_ASSERT(ret_measured);

        if (!loaded_image->DeviceHandle)
                return pack_cpio_empty(ret_buffer, ret_measured);

        FileHandle root;
        EFI_STATUS err = volume_open_root(loaded_image->DeviceHandle, root.out());
        if (err == EFI_UNSUPPORTED) // the boot device holds no file system
                return pack_cpio_empty(ret_buffer, ret_measured);
        if (EFI_ERROR(err))
                return log_error_status(err, "Unable to open root directory: %m");

        PoolPtr<CHAR16> image_dir;
        if (!dropin_dir) {
                image_dir.reset(extra_dir_for_image(loaded_image->FilePath));
                if (!image_dir) // not loaded from a plain file path
                        return pack_cpio_empty(ret_buffer, ret_measured);
                dropin_dir = image_dir.get();
        }

        FileHandle extra_dir;
        err = open_directory(root.get(), dropin_dir, extra_dir.out());
        if (err == EFI_NOT_FOUND)
                return pack_cpio_empty(ret_buffer, ret_measured);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to open extra directory of loaded image: %m");

        NameList names;
        DirentBuffer dirent;
        for (;;) {
                err = readdir(extra_dir.get(), &dirent.info, &dirent.capacity);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to read extra directory of loaded image: %m");
                if (!dirent.info)
                        break;

                size_t len = sidecar_name_length(dirent, match_suffix, exclude_suffix);
                if (len == SIZE_MAX)
                        continue;
                err = names.append(dirent.info->FileName, len);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Out of memory.");
        }

        if (names.n == 0)
                return pack_cpio_empty(ret_buffer, ret_measured);

        // The archive's contents must not depend on the order in which the firmware lists the directory.
        sort_pointer_array((void **) names.names, names.n, compare_names);

        CpioArchive archive;
        err = pack_cpio_path_dirs(target_dir_prefix, dir_mode, &archive.inode_counter, &archive.buffer, &archive.size);
        if (EFI_ERROR(err))
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

        for (size_t i = 0; i < names.n; i++) {
                PoolPtr<char> content;
                size_t content_size = 0;
                err = file_read(extra_dir.get(), names.names[i], content.out(), &content_size);
                if (EFI_ERROR(err)) {
                        log_error_status(err, "Failed to read %ls, ignoring: %m", names.names[i]);
                        continue;
                }

                err = pack_cpio_one(names.names[i], content.get(), content_size, target_dir_prefix, access_mode,
                                    &archive.inode_counter, &archive.buffer, &archive.size);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to pack cpio file %ls: %m", names.names[i]);
        }

        // The files decide the archive's size, so a pool too small for the trailer drops the archive
        // rather than halting.
        err = pack_cpio_trailer(&archive.buffer, &archive.size);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to pack cpio trailer: %m");

        bool measured = false;
        err = tpm_log_ipl_event(tpm_pcr, archive.buffer, archive.size, tpm_description, &measured);
        if (EFI_ERROR(err))
                // An archive that could not be measured must not reach the kernel.
                return log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m",
                                        tpm_pcr, tpm_description);

        *ret_buffer = archive.release();
        *ret_measured = measured;
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_literal(const void *data, uint64_t data_size, const CHAR16 *target_filename, iovec *ret_buffer) {
        EFI_ASSERT(data || data_size == 0);
        EFI_ASSERT(target_filename);
        EFI_ASSERT(ret_buffer);

        CpioArchive archive;
        EFI_STATUS err = pack_cpio_path_dirs(".extra", 0555, &archive.inode_counter, &archive.buffer, &archive.size);
        if (EFI_ERROR(err))
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

        err = pack_cpio_one(target_filename, data, data_size, ".extra", 0444, &archive.inode_counter, &archive.buffer,
                            &archive.size);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);

        err = pack_cpio_trailer(&archive.buffer, &archive.size);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to pack cpio trailer: %m");

        *ret_buffer = archive.release();
        return EFI_SUCCESS;
}
