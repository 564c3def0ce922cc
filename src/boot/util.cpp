#include "util.h"

// ---- memory allocation ----

void *xmalloc(size_t size) {
        void *p = nullptr;
        EFI_ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
        return p;
}

void *xmalloc_multiply(size_t n, size_t size) {
        EFI_ASSERT_MSG(!__builtin_mul_overflow(size, n, &size), "MUL_ASSIGN_SAFE(&size, n)");
        return xmalloc(size);
}

void *xrealloc(void *p, size_t old_size, size_t new_size) {
        EFI_ASSERT(p || old_size == 0);
        void *t = xmalloc(new_size);
        // Pool blocks carry no size, so even a shrink copies.
        size_t copy = old_size < new_size ? old_size : new_size;
        if (copy > 0) {
                EFI_ASSERT(p);
                memcpy(t, p, copy);
        }
        free_pool(p);
        return t;
}

PageRun xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages, EFI_PHYSICAL_ADDRESS addr) {
        EFI_ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
        return PageRun{ addr, n_pages };
}

PageRun xmalloc_aligned_pages(size_t n_pages, size_t alignment) {
        const EFI_ALLOCATE_TYPE type = AllocateMaxAddress;
        const EFI_MEMORY_TYPE memory_type = EfiLoaderData;

        EFI_ASSERT_MSG(alignment <= 1 || (alignment & (alignment - 1)) == 0, "ISPOWEROF2(alignment)");

        if (alignment <= EFI_PAGE_SIZE) {
                // Pages are aligned to every such alignment already.
                EFI_PHYSICAL_ADDRESS aligned = UINT64_MAX;
                EFI_ASSERT(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
                return PageRun{ aligned, n_pages };
        }

        // Over-allocate by the alignment, then give back the pages below and above the aligned run.
        size_t alignment_pages = EFI_SIZE_TO_PAGES(alignment);
        size_t total_pages;
        EFI_ASSERT_MSG(!__builtin_add_overflow(n_pages, alignment_pages, &total_pages),
                       "INC_SAFE(&total_pages, alignment_pages)");
        EFI_PHYSICAL_ADDRESS addr = UINT64_MAX;
        EFI_ASSERT(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

        EFI_PHYSICAL_ADDRESS aligned;
        if (__builtin_add_overflow(addr, (uint64_t) alignment - 1, &aligned))
                aligned = UINT64_MAX;
        else
                aligned &= ~((uint64_t) alignment - 1);

        size_t unaligned_pages = EFI_SIZE_TO_PAGES(aligned - addr);
        if (unaligned_pages > 0)
                EFI_ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

        addr = aligned + n_pages * EFI_PAGE_SIZE;
        unaligned_pages = alignment_pages - unaligned_pages;
        if (unaligned_pages > 0)
                EFI_ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

        return PageRun{ aligned, n_pages };
}

void free_pool(void *p) {
        if (p)
                BS->FreePool(p);
}

void free_pages(PageRun *run) {
        if (!run || run->n_pages == 0)
                return;
        BS->FreePages(run->addr, run->n_pages);
        *run = {};
}

// ---- configuration tables ----

void *find_configuration_table(const EFI_GUID &guid) {
        for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
                if (ST->ConfigurationTable[i].VendorGuid == guid)
                        return ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}

// ---- EFI variables ----

EFI_STATUS efi_variable_read_raw(const EFI_GUID &vendor, const CHAR16 *name, void **data, size_t *size) {
        UINTN n = 0;
        EFI_STATUS err = RT->GetVariable(name, &vendor, nullptr, &n, nullptr);
        if (err == EFI_SUCCESS) {
                // A variable without data.
                if (data)
                        *data = nullptr;
                if (size)
                        *size = 0;
                return EFI_SUCCESS;
        }
        if (err != EFI_BUFFER_TOO_SMALL)
                return err;

        PoolPtr<uint8_t> buf(static_cast<uint8_t *>(xmalloc(n)));
        // A variable that grew since the probe fails here with EFI_BUFFER_TOO_SMALL; no retry.
        err = RT->GetVariable(name, &vendor, nullptr, &n, buf.get());
        if (EFI_ERROR(err))
                return err;

        if (size)
                *size = n;
        if (data)
                *data = buf.release();
        return EFI_SUCCESS;
}

EFI_STATUS efi_variable_write_string(const EFI_GUID &vendor, const CHAR16 *name, const CHAR16 *value) {
        size_t size = value ? (str16_len(value) + 1) * sizeof(CHAR16) : 0;
        return RT->SetVariable(name, &vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, size,
                               value);
}

// ---- files and directories ----

// The fixed part of EFI_FILE_INFO plus a name of 255 units and its NUL.
static constexpr size_t FILE_INFO_SIZE_DEFAULT = offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(CHAR16);
static_assert(FILE_INFO_SIZE_DEFAULT == 592);

static constexpr uint64_t FILE_SIZE_MAX = UINT64_C(1) << 34; // 16 GiB
static constexpr size_t FILE_READ_CHUNK = 1024 * 1024;

EFI_STATUS volume_open_root(EFI_HANDLE device, EFI_FILE_PROTOCOL **root) {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        EFI_STATUS err = handle_protocol(device, &fs);
        if (EFI_ERROR(err))
                return err;

        FileHandle handle;
        err = fs->OpenVolume(fs, handle.out());
        if (EFI_ERROR(err))
                return err;
        *root = handle.release();
        return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **info) {
        EFI_ASSERT(handle);

        UINTN size = FILE_INFO_SIZE_DEFAULT;
        PoolPtr<EFI_FILE_INFO> buf(static_cast<EFI_FILE_INFO *>(xmalloc(size)));
        EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, buf.get());
        if (err == EFI_BUFFER_TOO_SMALL) {
                buf.reset(static_cast<EFI_FILE_INFO *>(xmalloc(size)));
                err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, buf.get());
        }
        if (EFI_ERROR(err))
                return err;
        *info = buf.release();
        return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **dir) {
        EFI_ASSERT(root);

        FileHandle handle;
        EFI_STATUS err = root->Open(root, handle.out(), path, EFI_FILE_MODE_READ, 0);
        if (EFI_ERROR(err))
                return err;

        PoolPtr<EFI_FILE_INFO> info;
        err = get_file_info(handle.get(), info.out());
        if (EFI_ERROR(err))
                return err;
        if (!(info->Attribute & EFI_FILE_DIRECTORY))
                return EFI_LOAD_ERROR;

        *dir = handle.release();
        return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *capacity) {
        EFI_ASSERT(handle);

        if (!*buffer) {
                *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(FILE_INFO_SIZE_DEFAULT));
                *capacity = FILE_INFO_SIZE_DEFAULT;
        }

        UINTN size = *capacity;
        EFI_STATUS err = handle->Read(handle, &size, *buffer);
        if (err == EFI_BUFFER_TOO_SMALL) {
                // One regrow; the larger buffer stays with the caller for the following entries.
                free_pool(*buffer);
                *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(size));
                *capacity = size;
                err = handle->Read(handle, &size, *buffer);
        }

        if (err == EFI_SUCCESS && size == 0) {
                // The end of the directory.
                free_pool(*buffer);
                *buffer = nullptr;
                *capacity = 0;
        }
        return err;
}

EFI_STATUS file_handle_read_into(EFI_FILE_PROTOCOL *handle, void *buf, uint64_t size, uint64_t *ret_read) {
        EFI_ASSERT(handle);
        EFI_ASSERT(buf || size == 0);

        char *p = static_cast<char *>(buf);
        uint64_t done = 0, remaining = size;
        while (remaining > 0) {
                UINTN chunk = remaining < FILE_READ_CHUNK ? (UINTN) remaining : FILE_READ_CHUNK;
                UINTN requested = chunk;
                EFI_STATUS err = handle->Read(handle, &chunk, p + done);
                if (EFI_ERROR(err))
                        return err;
                if (chunk == 0) // the file is shorter than it said
                        break;
                EFI_ASSERT_MSG(chunk <= requested, "chunk <= remaining");
                done += chunk;
                remaining -= chunk;
        }
        *ret_read = done;
        return EFI_SUCCESS;
}

EFI_STATUS file_handle_read_sized(EFI_FILE_PROTOCOL *handle, uint64_t file_size, char **ret_buffer,
                                  size_t *ret_size) {
        EFI_ASSERT(handle);

        if (file_size > FILE_SIZE_MAX)
                return EFI_BAD_BUFFER_SIZE;

        // Room for a NUL that ends the contents both as 8-bit text and as UTF-16 at an even offset.
        uint64_t alloc_size = file_size + (file_size % 2) + 2;

        // A file of the boot volume may be larger than the pool can hold; that is a failed read, never
        // a halt, so the pool is asked directly rather than through xmalloc.
        void *p = nullptr;
        if (BS->AllocatePool(EfiLoaderData, alloc_size, &p) != EFI_SUCCESS || !p)
                return EFI_OUT_OF_RESOURCES;
        PoolPtr<char> buf(static_cast<char *>(p));

        uint64_t n_read = 0;
        EFI_STATUS err = file_handle_read_into(handle, buf.get(), file_size, &n_read);
        if (EFI_ERROR(err))
                return err;

        // The terminator follows the bytes actually read: a file shorter than its FileSize leaves
        // the rest of the buffer unwritten, so everything after the data is zeroed.
        memset(buf.get() + n_read, 0, alloc_size - n_read);

        *ret_buffer = buf.release();
        *ret_size = n_read;
        return EFI_SUCCESS;
}

static EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, char **ret_buffer, size_t *ret_size) {
        EFI_ASSERT(handle);

        uint64_t file_size;
        {
                PoolPtr<EFI_FILE_INFO> info;
                EFI_STATUS err = get_file_info(handle, info.out());
                if (EFI_ERROR(err))
                        return err;
                file_size = info->FileSize;
        }
        return file_handle_read_sized(handle, file_size, ret_buffer, ret_size);
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **buffer, size_t *size) {
        EFI_ASSERT(dir);
        EFI_ASSERT(name);

        FileHandle handle;
        EFI_STATUS err = dir->Open(dir, handle.out(), name, EFI_FILE_MODE_READ, 0);
        if (EFI_ERROR(err))
                return err;
        return file_handle_read(handle.get(), buffer, size);
}

// Runs this short are sorted in place by insertion; longer arrays then merge the runs pairwise.
static constexpr size_t SORT_RUN = 16;

// Stable: the comparison is called as (earlier element, taken element).
static void insertion_sort(void **array, size_t n_members, compare_pointer_fn compare) {
        for (size_t i = 1; i < n_members; i++) {
                void *entry = array[i];
                size_t k = i;
                for (; k > 0 && compare(array[k - 1], entry) > 0; k--)
                        array[k] = array[k - 1];
                array[k] = entry;
        }
}

// Merges src[lo, mid) and src[mid, hi) into dst[lo, hi); on ties the left (earlier) run goes first.
static void merge_runs(void *const *src, void **dst, size_t lo, size_t mid, size_t hi, compare_pointer_fn compare) {
        size_t i = lo, j = mid, k = lo;
        while (i < mid && j < hi)
                dst[k++] = compare(src[i], src[j]) > 0 ? src[j++] : src[i++];
        while (i < mid)
                dst[k++] = src[i++];
        while (j < hi)
                dst[k++] = src[j++];
}

void sort_pointer_array(void **array, size_t n_members, compare_pointer_fn compare) {
        EFI_ASSERT(array || n_members == 0);
        if (n_members <= 1)
                return;

        for (size_t lo = 0; lo < n_members; lo += SORT_RUN)
                insertion_sort(array + lo, n_members - lo < SORT_RUN ? n_members - lo : SORT_RUN, compare);
        if (n_members <= SORT_RUN)
                return;

        // Merging needs a second array. Without one the whole array is sorted by insertion: the same
        // order, only slower, which beats halting for want of a few pointers.
        size_t bytes;
        void *p = nullptr;
        if (__builtin_mul_overflow(n_members, sizeof(void *), &bytes) ||
            BS->AllocatePool(EfiLoaderData, bytes, &p) != EFI_SUCCESS || !p) {
                insertion_sort(array, n_members, compare);
                return;
        }
        PoolPtr<void *> scratch(static_cast<void **>(p));

        void **src = array, **dst = scratch.get();
        for (size_t width = SORT_RUN; width < n_members; width *= 2) {
                for (size_t lo = 0; lo < n_members; lo += 2 * width) {
                        size_t mid = n_members - lo < width ? n_members : lo + width;
                        size_t hi = n_members - mid < width ? n_members : mid + width;
                        // Runs already in order (a sorted listing) cost one comparison.
                        if (mid < hi && compare(src[mid - 1], src[mid]) > 0)
                                merge_runs(src, dst, lo, mid, hi, compare);
                        else
                                memcpy(dst + lo, src + lo, (hi - lo) * sizeof(void *));
                }
                void **t = src;
                src = dst;
                dst = t;
        }
        if (src != array)
                memcpy(array, src, n_members * sizeof(void *));
}
