#include "cpio.h"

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

EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, uint64_t contents_size, const char *path_prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer, uint64_t *cpio_buffer_size) {
        EFI_ASSERT(fname);
        EFI_ASSERT(contents || contents_size == 0);
        EFI_ASSERT(path_prefix);
        EFI_ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

        if (contents_size > UINT32_MAX)
                return EFI_LOAD_ERROR;
        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        uint64_t l = str8_len(path_prefix), n = str16_len(fname);
        uint64_t namesize, name_end, head, data, entry, new_size;
        if (__builtin_add_overflow(l, n, &namesize) || __builtin_add_overflow(namesize, 2, &namesize) ||
            namesize > UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;
        if (__builtin_add_overflow(namesize, CPIO_HEADER_SIZE, &name_end) || !align4_checked(name_end, &head) ||
            !align4_checked(contents_size, &data) || __builtin_add_overflow(head, data, &entry) ||
            __builtin_add_overflow(*cpio_buffer_size, entry, &new_size))
                return EFI_OUT_OF_RESOURCES;

        char *old_end;
        EFI_STATUS err = cpio_grow(cpio_buffer, *cpio_buffer_size, new_size, &old_end);
        if (err != EFI_SUCCESS)
                return err;
        char *start = static_cast<char *>(*cpio_buffer);

        char *a = write_cpio_header(old_end, (*inode_counter)++, CPIO_MODE_REGULAR | access_mode,
                                    (uint32_t) contents_size, (uint32_t) namesize);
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

        EFI_ASSERT(a == old_end + entry);
        *cpio_buffer_size = new_size;
        return EFI_SUCCESS;
}

// A directory entry named by the first `l` bytes of `path`, so that parents need no copy of their own.
static EFI_STATUS pack_cpio_dir_n(const char *path, uint64_t l, uint32_t mode, uint32_t *inode_counter,
                                  void **cpio_buffer, uint64_t *cpio_buffer_size) {
        EFI_ASSERT(path);
        EFI_ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        uint64_t namesize, name_end, entry, new_size;
        if (__builtin_add_overflow(l, 1, &namesize) || namesize > UINT32_MAX ||
            __builtin_add_overflow(namesize, CPIO_HEADER_SIZE, &name_end) || !align4_checked(name_end, &entry) ||
            __builtin_add_overflow(*cpio_buffer_size, entry, &new_size))
                return EFI_OUT_OF_RESOURCES;

        char *old_end;
        EFI_STATUS err = cpio_grow(cpio_buffer, *cpio_buffer_size, new_size, &old_end);
        if (err != EFI_SUCCESS)
                return err;
        char *start = static_cast<char *>(*cpio_buffer);

        char *a = write_cpio_header(old_end, (*inode_counter)++, CPIO_MODE_DIRECTORY | mode, 0, (uint32_t) namesize);
        memcpy(a, path, l);
        a += l;
        *a++ = 0;
        a = pad4(a, start);

        EFI_ASSERT(a == old_end + entry);
        *cpio_buffer_size = new_size;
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
