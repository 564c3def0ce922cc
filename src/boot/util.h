// Pool and page allocation, EFI variables, files and directories, and the small owners that release them.
#pragma once

#include "efi-log.h"
#include "efi-string.h"
#include "efi/simple-fs.h"
#include "efi/system-table.h"

// The allocating functions never fail: exhausted memory or an overflowing size halts through efi_assert.
void *xmalloc(size_t size);
void *xmalloc_multiply(size_t n, size_t size);
void *xrealloc(void *p, size_t old_size, size_t new_size);

template <class T>
inline T *xnew_array(size_t n) {
        return static_cast<T *>(xmalloc_multiply(n, sizeof(T)));
}

// A buffer reference under its POSIX name: set when both fields are non-zero, valid when it points
// somewhere or is empty.
struct iovec {
        void *iov_base;
        size_t iov_len;
};
inline bool iovec_is_set(const iovec *iov) { return iov && iov->iov_base && iov->iov_len > 0; }
inline bool iovec_is_valid(const iovec *iov) { return iov && (iov->iov_base || iov->iov_len == 0); }

struct PageRun {
        EFI_PHYSICAL_ADDRESS addr;
        size_t n_pages; // 0: the run holds nothing
};

PageRun xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages, EFI_PHYSICAL_ADDRESS addr);
PageRun xmalloc_aligned_pages(size_t n_pages, size_t alignment);

// Null-safe releases; each clears what it released.
void free_pool(void *p);
template <class T>
inline void free_pool_and_clear(T *&p) {
        free_pool((void *) p);
        p = nullptr;
}
void free_pages(PageRun *run);

// Owns one pool block; releases it with FreePool.
template <class T>
class PoolPtr {
public:
        constexpr PoolPtr() = default;
        explicit PoolPtr(T *p) : p_(p) {}
        PoolPtr(const PoolPtr &) = delete;
        PoolPtr &operator=(const PoolPtr &) = delete;
        PoolPtr(PoolPtr &&o) : p_(o.release()) {}
        PoolPtr &operator=(PoolPtr &&o) {
                if (this != &o)
                        reset(o.release());
                return *this;
        }
        ~PoolPtr() { free_pool((void *) p_); }

        T *get() const { return p_; }
        T *operator->() const { return p_; }
        T &operator[](size_t i) const { return p_[i]; }
        explicit operator bool() const { return p_ != nullptr; }
        T *release() {
                T *p = p_;
                p_ = nullptr;
                return p;
        }
        void reset(T *p = nullptr) {
                free_pool((void *) p_);
                p_ = p;
        }
        // For out-parameters: releases what is held and hands out the slot.
        T **out() {
                reset();
                return &p_;
        }

private:
        T *p_ = nullptr;
};

// Owns a run of pages; releases it with FreePages unless released to a new owner.
class PageOwner {
public:
        constexpr PageOwner() = default;
        explicit PageOwner(PageRun run) : run_(run) {}
        PageOwner(const PageOwner &) = delete;
        PageOwner &operator=(const PageOwner &) = delete;
        ~PageOwner() { free_pages(&run_); }

        const PageRun &get() const { return run_; }
        void *ptr() const { return (void *) (uintptr_t) run_.addr; }
        PageRun release() {
                PageRun r = run_;
                run_ = {};
                return r;
        }
        void reset(PageRun run = {}) {
                free_pages(&run_);
                run_ = run;
        }

private:
        PageRun run_{};
};

// Owns an open file or directory; closes it with the protocol's Close.
class FileHandle {
public:
        constexpr FileHandle() = default;
        explicit FileHandle(EFI_FILE_PROTOCOL *f) : f_(f) {}
        FileHandle(const FileHandle &) = delete;
        FileHandle &operator=(const FileHandle &) = delete;
        FileHandle(FileHandle &&o) : f_(o.release()) {}
        ~FileHandle() { reset(); }

        EFI_FILE_PROTOCOL *get() const { return f_; }
        EFI_FILE_PROTOCOL *operator->() const { return f_; }
        explicit operator bool() const { return f_ != nullptr; }
        EFI_FILE_PROTOCOL *release() {
                EFI_FILE_PROTOCOL *f = f_;
                f_ = nullptr;
                return f;
        }
        void reset(EFI_FILE_PROTOCOL *f = nullptr) {
                if (f_)
                        f_->Close(f_);
                f_ = f;
        }
        // For out-parameters; preset to null so a handle returned with an error is never taken as valid.
        EFI_FILE_PROTOCOL **out() {
                reset();
                return &f_;
        }

private:
        EFI_FILE_PROTOCOL *f_ = nullptr;
};

// EFI variables.
EFI_STATUS efi_variable_read_raw(const EFI_GUID &vendor, const CHAR16 *name, void **data, size_t *size);
EFI_STATUS efi_variable_write_string(const EFI_GUID &vendor, const CHAR16 *name, const CHAR16 *value);

// Files and directories on a volume.
EFI_STATUS volume_open_root(EFI_HANDLE device, EFI_FILE_PROTOCOL **root);
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **dir);
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *capacity);
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **info);
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **buffer, size_t *size);
// file_read of a file already open whose FileSize is known.
EFI_STATUS file_handle_read_sized(EFI_FILE_PROTOCOL *handle, uint64_t file_size, char **buffer, size_t *size);
// Reads up to `size` bytes of an open file into `buf`, in pieces of at most 1 MiB; *ret_read is what
// arrived, fewer when the file ends early.
EFI_STATUS file_handle_read_into(EFI_FILE_PROTOCOL *handle, void *buf, uint64_t size, uint64_t *ret_read);
// Stable, ascending; O(n log n) comparisons.
typedef int (*compare_pointer_fn)(const void *a, const void *b);
void sort_pointer_array(void **array, size_t n_members, compare_pointer_fn compare);
