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

// Replaces the archive's block by one of `new_capacity` bytes holding its first `size` bytes. The files
// on the boot volume decide how large an archive gets, so a pool that cannot hold it is reported to the
// caller rather than halting the machine; on failure the archive stays as it was.
static EFI_STATUS cpio_realloc(void **cpio_buffer, uint64_t size, uint64_t new_capacity) {
        void *p = nullptr;
        if (BS->AllocatePool(EfiLoaderData, new_capacity, &p) != EFI_SUCCESS || !p)
                return EFI_OUT_OF_RESOURCES;
        if (size > 0)
                memcpy(p, *cpio_buffer, size);
        free_pool(*cpio_buffer);
        *cpio_buffer = p;
        return EFI_SUCCESS;
}

// Makes room for the archive to reach `new_size` bytes. Without a capacity the block holds exactly the
// archive (the writers' public contract) and is replaced by one of the new size. With one, the block
// may hold spare room: it grows only when that runs out, by half again, so that appending n bytes
// copies O(n) in all; when the pool cannot give the spare room, the exact size is asked for, so that
// an archive fits whenever it would have fitted without spare room.
static EFI_STATUS cpio_reserve(void **cpio_buffer, uint64_t size, uint64_t *capacity, uint64_t new_size) {
        uint64_t have = capacity ? *capacity : size;
        if (new_size <= have && *cpio_buffer)
                return EFI_SUCCESS;

        uint64_t roomy;
        if (capacity && !__builtin_add_overflow(new_size, new_size / 2, &roomy) &&
            cpio_realloc(cpio_buffer, size, roomy) == EFI_SUCCESS) {
                *capacity = roomy;
                return EFI_SUCCESS;
        }
        EFI_STATUS err = cpio_realloc(cpio_buffer, size, new_size);
        if (err == EFI_SUCCESS && capacity)
                *capacity = new_size;
        return err;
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

// The bytes an entry takes before its data (header, name, padding), and in all; the archive's size is
// always a multiple of 4, so both are counted from the entry's start.
static bool cpio_entry_length(uint64_t namesize, uint64_t contents_size, uint64_t *ret_head, uint64_t *ret_entry) {
        uint64_t name_end, data;
        return namesize <= UINT32_MAX && !__builtin_add_overflow(namesize, CPIO_HEADER_SIZE, &name_end) &&
               align4_checked(name_end, ret_head) && align4_checked(contents_size, &data) &&
               !__builtin_add_overflow(*ret_head, data, ret_entry);
}

// The namesize of a file entry: the prefix, "/", the name and a NUL.
static bool cpio_file_namesize(const char *path_prefix, const CHAR16 *fname, uint64_t *ret) {
        uint64_t l = str8_len(path_prefix), n = str16_len(fname);
        return !__builtin_add_overflow(l, n, ret) && !__builtin_add_overflow(*ret, 2, ret);
}

// Grows the archive by an entry whose name takes namesize bytes (its NUL included) and whose data takes
// contents_size bytes, and writes its header; the caller writes the name and then the data, each padded
// to 4 bytes, from *ret_name up to the archive's new end. A refusal leaves the archive unchanged.
static EFI_STATUS cpio_add_entry(uint32_t mode, uint64_t namesize, uint64_t contents_size, uint32_t *inode_counter,
                                 void **cpio_buffer, uint64_t *cpio_buffer_size, uint64_t *capacity, char **ret_name) {
        EFI_ASSERT(contents_size <= UINT32_MAX);

        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        uint64_t head, entry, new_size;
        if (!cpio_entry_length(namesize, contents_size, &head, &entry) ||
            __builtin_add_overflow(*cpio_buffer_size, entry, &new_size))
                return EFI_OUT_OF_RESOURCES;

        EFI_STATUS err = cpio_reserve(cpio_buffer, *cpio_buffer_size, capacity, new_size);
        if (err != EFI_SUCCESS)
                return err;

        char *old_end = static_cast<char *>(*cpio_buffer) + *cpio_buffer_size;
        *ret_name = write_cpio_header(old_end, (*inode_counter)++, mode, (uint32_t) contents_size, (uint32_t) namesize);
        *cpio_buffer_size = new_size;
        return EFI_SUCCESS;
}

// Appends a file entry. Its data comes from `contents`, or, with `in_place`, lies already where the
// entry's data goes, just past the archive's end (the caller read it there: nothing to copy, and the
// archive has the room, so it does not move).
static EFI_STATUS cpio_append_file(const CHAR16 *fname, const void *contents, uint64_t contents_size, bool in_place,
                                   const char *path_prefix, uint32_t access_mode, uint32_t *inode_counter,
                                   void **cpio_buffer, uint64_t *cpio_buffer_size, uint64_t *capacity) {
        EFI_ASSERT(fname);
        EFI_ASSERT(contents || contents_size == 0 || in_place);
        EFI_ASSERT(path_prefix);
        EFI_ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

        if (contents_size > UINT32_MAX)
                return EFI_LOAD_ERROR;

        uint64_t namesize;
        if (!cpio_file_namesize(path_prefix, fname, &namesize))
                return EFI_OUT_OF_RESOURCES;

        void *before = *cpio_buffer;
        char *a;
        EFI_STATUS err = cpio_add_entry(CPIO_MODE_REGULAR | access_mode, namesize, contents_size, inode_counter,
                                        cpio_buffer, cpio_buffer_size, capacity, &a);
        if (err != EFI_SUCCESS)
                return err;
        char *start = static_cast<char *>(*cpio_buffer);
        EFI_ASSERT(!in_place || start == before);

        uint64_t l = str8_len(path_prefix);
        memcpy(a, path_prefix, l);
        a += l;
        *a++ = '/';
        a = mangle_filename(a, fname);
        *a++ = 0;
        a = pad4(a, start);
        if (contents_size > 0 && !in_place)
                memcpy(a, contents, contents_size);
        a += contents_size;
        a = pad4(a, start);

        EFI_ASSERT(a == start + *cpio_buffer_size);
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, uint64_t contents_size, const char *path_prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer, uint64_t *cpio_buffer_size) {
        EFI_ASSERT(contents || contents_size == 0);
        return cpio_append_file(fname, contents, contents_size, false, path_prefix, access_mode, inode_counter,
                                cpio_buffer, cpio_buffer_size, nullptr);
}

// A directory entry named by the first `l` bytes of `path`, so that parents need no copy of their own.
static EFI_STATUS pack_cpio_dir_n(const char *path, uint64_t l, uint32_t mode, uint32_t *inode_counter,
                                  void **cpio_buffer, uint64_t *cpio_buffer_size, uint64_t *capacity) {
        EFI_ASSERT(path);
        EFI_ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

        uint64_t namesize;
        if (__builtin_add_overflow(l, 1, &namesize))
                return EFI_OUT_OF_RESOURCES;

        char *a;
        EFI_STATUS err = cpio_add_entry(CPIO_MODE_DIRECTORY | mode, namesize, 0, inode_counter, cpio_buffer,
                                        cpio_buffer_size, capacity, &a);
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
        return pack_cpio_dir_n(path, str8_len(path), mode, inode_counter, cpio_buffer, cpio_buffer_size, nullptr);
}

static EFI_STATUS cpio_append_path_dirs(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                                        uint64_t *cpio_buffer_size, uint64_t *capacity) {
        EFI_ASSERT(path);

        for (uint64_t i = 0; path[i]; i++) {
                // A leading "/" or one after another names no directory of its own.
                if (path[i] != '/' || i == 0 || path[i - 1] == '/')
                        continue;
                EFI_STATUS err = pack_cpio_dir_n(path, i, CPIO_PARENT_DIR_MODE, inode_counter, cpio_buffer,
                                                 cpio_buffer_size, capacity);
                if (err != EFI_SUCCESS)
                        return EFI_OUT_OF_RESOURCES;
        }

        return pack_cpio_dir_n(path, str8_len(path), mode, inode_counter, cpio_buffer, cpio_buffer_size, capacity);
}

EFI_STATUS pack_cpio_path_dirs(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                               uint64_t *cpio_buffer_size) {
        return cpio_append_path_dirs(path, mode, inode_counter, cpio_buffer, cpio_buffer_size, nullptr);
}

// The bytes pack_cpio_path_dirs appends for `path`, or false when they overflow.
static bool cpio_path_dirs_length(const char *path, uint64_t *ret) {
        uint64_t total = 0, head, entry;
        for (uint64_t i = 0; path[i]; i++) {
                if (path[i] != '/' || i == 0 || path[i - 1] == '/')
                        continue;
                if (!cpio_entry_length(i + 1, 0, &head, &entry) || __builtin_add_overflow(total, entry, &total))
                        return false;
        }
        uint64_t l = str8_len(path);
        if (__builtin_add_overflow(l, 1, &l) || !cpio_entry_length(l, 0, &head, &entry) ||
            __builtin_add_overflow(total, entry, &total))
                return false;
        *ret = total;
        return true;
}

static EFI_STATUS cpio_append_trailer(void **cpio_buffer, uint64_t *cpio_buffer_size, uint64_t *capacity) {
        EFI_ASSERT(cpio_buffer && cpio_buffer_size);

        uint64_t new_size;
        if (__builtin_add_overflow(*cpio_buffer_size, CPIO_TRAILER_SIZE, &new_size))
                return EFI_OUT_OF_RESOURCES;
        EFI_STATUS err = cpio_reserve(cpio_buffer, *cpio_buffer_size, capacity, new_size);
        if (err != EFI_SUCCESS)
                return err;
        memcpy(static_cast<char *>(*cpio_buffer) + *cpio_buffer_size, cpio_trailer, CPIO_TRAILER_SIZE);
        *cpio_buffer_size = new_size;
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_trailer(void **cpio_buffer, uint64_t *cpio_buffer_size) {
        return cpio_append_trailer(cpio_buffer, cpio_buffer_size, nullptr);
}

namespace {

// An archive under construction: `size` bytes written into a block of `capacity` bytes. The block is
// released unless handed out; the spare room past `size` goes with it and is never read.
struct CpioArchive {
        void *buffer = nullptr;
        uint64_t size = 0;
        uint64_t capacity = 0;
        uint32_t inode_counter = 1;

        CpioArchive() = default;
        CpioArchive(const CpioArchive &) = delete;
        CpioArchive &operator=(const CpioArchive &) = delete;
        ~CpioArchive() { free_pool(buffer); }

        // One block for the whole archive, when the pool has it; without it the archive grows as it goes.
        void reserve(uint64_t total) {
                EFI_ASSERT(!buffer);
                void *p = nullptr;
                if (BS->AllocatePool(EfiLoaderData, total, &p) == EFI_SUCCESS && p) {
                        buffer = p;
                        capacity = total;
                }
        }
        // Where the data of a file entry goes that starts at the archive's end, when the block holds the
        // entry; else null.
        char *room_for_file(uint64_t namesize, uint64_t contents_size) const {
                uint64_t head, entry, end;
                if (!buffer || contents_size > UINT32_MAX || !cpio_entry_length(namesize, contents_size, &head, &entry) ||
                    __builtin_add_overflow(size, entry, &end) || end > capacity)
                        return nullptr;
                return static_cast<char *>(buffer) + size + head;
        }

        EFI_STATUS path_dirs(const char *path, uint32_t mode) {
                return cpio_append_path_dirs(path, mode, &inode_counter, &buffer, &size, &capacity);
        }
        EFI_STATUS file(const CHAR16 *fname, const void *contents, uint64_t contents_size, bool in_place,
                        const char *path_prefix, uint32_t access_mode) {
                return cpio_append_file(fname, contents, contents_size, in_place, path_prefix, access_mode,
                                        &inode_counter, &buffer, &size, &capacity);
        }
        EFI_STATUS trailer() { return cpio_append_trailer(&buffer, &size, &capacity); }

        // Moves a finished archive that is far smaller than its block (a file gave less than the listing
        // promised) into a block of its own size, so the spare room is not held until the kernel starts.
        // When the pool refuses the smaller block, the large one serves.
        void shrink_to_fit() {
                constexpr uint64_t SLACK = 1024 * 1024;
                uint64_t bound;
                if (__builtin_mul_overflow(size, 2, &bound) || __builtin_add_overflow(bound, SLACK, &bound) ||
                    capacity <= bound)
                        return;
                if (cpio_realloc(&buffer, size, size) == EFI_SUCCESS)
                        capacity = size;
        }

        iovec release() {
                iovec r = { buffer, size };
                buffer = nullptr;
                size = capacity = 0;
                return r;
        }
};

// One accepted file of a directory: its name and the size the listing gave for it. One pool block
// each, the name following the record.
struct SidecarFile {
        uint64_t listed_size;

        CHAR16 *name() { return reinterpret_cast<CHAR16 *>(this + 1); }
        const CHAR16 *name() const { return reinterpret_cast<const CHAR16 *>(this + 1); }
};
static_assert(sizeof(SidecarFile) % alignof(CHAR16) == 0);

// The accepted files of one directory: owned records in a null-terminated array.
struct FileList {
        SidecarFile **files = nullptr;
        size_t n = 0;
        size_t capacity = 0;

        FileList() = default;
        FileList(const FileList &) = delete;
        FileList &operator=(const FileList &) = delete;
        ~FileList() {
                for (size_t i = 0; i < n; i++)
                        free_pool(files[i]);
                free_pool(files);
        }

        // EFI_OUT_OF_RESOURCES when the array's size in bytes would overflow. The array doubles, so a
        // directory of n files copies O(n) pointers in all.
        EFI_STATUS append(const CHAR16 *name, size_t len, uint64_t listed_size) {
                if (n + 2 > capacity) {
                        size_t new_capacity, new_bytes;
                        if (__builtin_mul_overflow(capacity, 2, &new_capacity) ||
                            __builtin_add_overflow(new_capacity, 16, &new_capacity) ||
                            __builtin_mul_overflow(new_capacity, sizeof(SidecarFile *), &new_bytes))
                                return EFI_OUT_OF_RESOURCES;
                        files = static_cast<SidecarFile **>(
                                xrealloc(files, capacity * sizeof(SidecarFile *), new_bytes));
                        capacity = new_capacity;
                }
                // len is at most the longest name taken (255), so the record's size cannot overflow.
                SidecarFile *f = static_cast<SidecarFile *>(xmalloc(sizeof(SidecarFile) + (len + 1) * sizeof(CHAR16)));
                f->listed_size = listed_size;
                memcpy(f->name(), name, len * sizeof(CHAR16));
                f->name()[len] = 0;
                files[n++] = f;
                files[n] = nullptr;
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
        return str16_compare(static_cast<const SidecarFile *>(a)->name(), static_cast<const SidecarFile *>(b)->name());
}

static EFI_STATUS pack_cpio_empty(iovec *ret_buffer, bool *ret_measured) {
        *ret_buffer = {};
        *ret_measured = false;
        return EFI_SUCCESS;
}

// The archive's size if every file keeps the size the listing gave, or false when a size does not fit
// an entry or the sum overflows: then the archive is not sized ahead.
static bool sidecar_archive_length(const FileList &list, const char *target_dir_prefix, uint64_t *ret) {
        uint64_t total;
        if (!cpio_path_dirs_length(target_dir_prefix, &total) ||
            __builtin_add_overflow(total, CPIO_TRAILER_SIZE, &total))
                return false;
        for (size_t i = 0; i < list.n; i++) {
                uint64_t namesize, head, entry;
                if (list.files[i]->listed_size > UINT32_MAX ||
                    !cpio_file_namesize(target_dir_prefix, list.files[i]->name(), &namesize) ||
                    !cpio_entry_length(namesize, list.files[i]->listed_size, &head, &entry) ||
                    __builtin_add_overflow(total, entry, &total))
                        return false;
        }
        *ret = total;
        return true;
}

// Appends one file of the directory. A file that still has the size the listing gave, and fits the
// block, is read straight to its place in the archive. Any other (its size changed since the listing,
// or the archive could not be sized ahead) is read whole into a buffer of its own and appended from
// there, the archive growing as needed. Both give the same entry, from the bytes the file delivered.
// A failure to open or read the file comes back in *ret_read_error (the caller skips the file); the
// returned status is the append's.
static EFI_STATUS pack_sidecar_file(CpioArchive *archive, EFI_FILE_PROTOCOL *dir, const SidecarFile *f,
                                    const char *target_dir_prefix, uint32_t access_mode, EFI_STATUS *ret_read_error) {
        *ret_read_error = EFI_SUCCESS;

        FileHandle handle;
        EFI_STATUS err = dir->Open(dir, handle.out(), f->name(), EFI_FILE_MODE_READ, 0);
        if (EFI_ERROR(err)) {
                *ret_read_error = err;
                return EFI_SUCCESS;
        }
        uint64_t file_size;
        {
                PoolPtr<EFI_FILE_INFO> info;
                err = get_file_info(handle.get(), info.out());
                if (EFI_ERROR(err)) {
                        *ret_read_error = err;
                        return EFI_SUCCESS;
                }
                file_size = info->FileSize;
        }

        uint64_t namesize;
        char *place = nullptr;
        if (file_size == f->listed_size && cpio_file_namesize(target_dir_prefix, f->name(), &namesize))
                place = archive->room_for_file(namesize, file_size);
        if (place) {
                // A short read leaves a shorter entry, which fits the room all the same.
                uint64_t n_read = 0;
                err = file_handle_read_into(handle.get(), place, file_size, &n_read);
                if (EFI_ERROR(err)) {
                        *ret_read_error = err;
                        return EFI_SUCCESS;
                }
                return archive->file(f->name(), nullptr, n_read, /* in_place= */ true, target_dir_prefix, access_mode);
        }

        PoolPtr<char> content;
        size_t content_size = 0;
        err = file_handle_read_sized(handle.get(), file_size, content.out(), &content_size);
        if (EFI_ERROR(err)) {
                *ret_read_error = err;
                return EFI_SUCCESS;
        }
        handle.reset();
        return archive->file(f->name(), content.get(), content_size, /* in_place= */ false, target_dir_prefix,
                             access_mode);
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

        FileList list;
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
                err = list.append(dirent.info->FileName, len, dirent.info->FileSize);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Out of memory.");
        }

        if (list.n == 0)
                return pack_cpio_empty(ret_buffer, ret_measured);

        // The archive's contents must not depend on the order in which the firmware lists the directory.
        sort_pointer_array((void **) list.files, list.n, compare_names);

        // The listing's sizes only size the block ahead; every write is bounded by the block's real size.
        CpioArchive archive;
        uint64_t total;
        if (sidecar_archive_length(list, target_dir_prefix, &total))
                archive.reserve(total);

        err = archive.path_dirs(target_dir_prefix, dir_mode);
        if (EFI_ERROR(err))
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

        for (size_t i = 0; i < list.n; i++) {
                const CHAR16 *name = list.files[i]->name();
                EFI_STATUS read_err;
                err = pack_sidecar_file(&archive, extra_dir.get(), list.files[i], target_dir_prefix, access_mode,
                                        &read_err);
                if (EFI_ERROR(read_err)) {
                        log_error_status(read_err, "Failed to read %ls, ignoring: %m", name);
                        continue;
                }
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to pack cpio file %ls: %m", name);
        }

        // The files decide the archive's size, so a pool too small for the trailer drops the archive
        // rather than halting.
        err = archive.trailer();
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to pack cpio trailer: %m");
        archive.shrink_to_fit();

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

        // Sized ahead, so the section is copied once.
        CpioArchive archive;
        uint64_t dirs, namesize, head, entry, total;
        if (cpio_path_dirs_length(".extra", &dirs) && data_size <= UINT32_MAX &&
            cpio_file_namesize(".extra", target_filename, &namesize) &&
            cpio_entry_length(namesize, data_size, &head, &entry) && !__builtin_add_overflow(dirs, entry, &total) &&
            !__builtin_add_overflow(total, CPIO_TRAILER_SIZE, &total))
                archive.reserve(total);

        EFI_STATUS err = archive.path_dirs(".extra", 0555);
        if (EFI_ERROR(err))
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

        err = archive.file(target_filename, data, data_size, /* in_place= */ false, ".extra", 0444);
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);

        err = archive.trailer();
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to pack cpio trailer: %m");

        *ret_buffer = archive.release();
        return EFI_SUCCESS;
}
