/*
 * Starts a Linux kernel held in memory. After checking the DOS and PE headers, linux_exec picks
 * one of three paths. The EFI handover path is used for images with major image version 0 and for
 * non-x64 images without a ".compat" entry. The firmware's LoadImage/StartImage is used under
 * Secure Boot with shim's loader, or with shim lock plus both security protocols. Otherwise a
 * built-in PE loader copies the sections into fresh pages. The last two paths pass the command
 * line through a loaded-image record and expose the initrd as a LoadFile2 provider on a fixed
 * vendor path. Scope-exit helpers unload, unregister, revert protections and restore that record
 * on every return.
 */
#include "linux.h"

#include "efi/loaded-image.h"
#include "efi/security-arch.h"
#include "linux_x86.h"
#include "pe.h"
#include "secure-boot.h"
#include "unaligned.h"

// The own loader's steps belong to linux_exec and report under its name.
#define log_exec(status, level, fmt, ...)                                                           \
        log_message((status), (level), "%s:%i@%s: " fmt, __FILE__, (int) __LINE__, "linux_exec" \
                    __VA_OPT__(, ) __VA_ARGS__)

// LoadOptionsSize is counted in bytes of UCS-2 units.
static constexpr uint16_t LOAD_OPTIONS_UNIT = sizeof(CHAR16);

// ---- initrd media ----

constinit const InitrdMediaDevicePath initrd_media_device_path = {
        .vendor = {
                .Header = { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { sizeof(VENDOR_DEVICE_PATH), 0 } },
                .Guid = LINUX_INITRD_MEDIA_GUID,
        },
        .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH_PROTOCOL), 0 } },
};

// Follows the usual two-call pattern: a call with no buffer or too small a size gets
// EFI_BUFFER_TOO_SMALL and the needed size (a 4096-byte initrd asked with 1000 sets *buffer_size
// to 4096), and the repeat call copies the whole initrd.
EFI_STATUS EFIAPI initrd_media_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                         BOOLEAN boot_policy, UINTN *buffer_size, void *buffer) {
        if (!self || !file_path || !buffer_size)
                return EFI_INVALID_PARAMETER;
        if (boot_policy)
                return EFI_UNSUPPORTED;

        // The protocol pointer the firmware hands back is the InitrdMedia record installed by
        // register_initrd_media, so it is read as one.
        const InitrdMedia *media = reinterpret_cast<const InitrdMedia *>(self);
        // An empty record reports EFI_NOT_FOUND rather than a zero-length file.
        if (media->length == 0 || !media->address)
                return EFI_NOT_FOUND;

        if (!buffer || *buffer_size < media->length) {
                *buffer_size = media->length;
                return EFI_BUFFER_TOO_SMALL;
        }

        memcpy(buffer, media->address, media->length);
        *buffer_size = media->length;
        return EFI_SUCCESS;
}

// The path begins with the vendor node's header, so that address stands for the whole path.
static EFI_DEVICE_PATH_PROTOCOL *initrd_media_path(void) {
        // The firmware takes the path non-const; it only reads it.
        return const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);
}

// With nothing to register, success is returned and *ret_handle stays untouched, so an
// InitrdRegistration whose handle is still null later does nothing.
EFI_STATUS register_initrd_media(const void *address, size_t length, EFI_HANDLE *ret_handle) {
        EFI_ASSERT(ret_handle);
        if (!address || length == 0)
                return EFI_SUCCESS;

        // A second provider on the same path would leave the kernel to pick one of two initrds.
        EFI_DEVICE_PATH_PROTOCOL *dp = initrd_media_path();
        EFI_HANDLE existing = nullptr;
        // Any result other than EFI_NOT_FOUND, whether success or another error, is treated as an
        // existing provider.
        if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL::guid, &dp, &existing) != EFI_NOT_FOUND)
                return EFI_ALREADY_STARTED;

        // The record lives in pool memory and belongs to the installed protocol until
        // unregister_initrd_media frees it.
        InitrdMedia *media = static_cast<InitrdMedia *>(xmalloc(sizeof(InitrdMedia)));
        *media = {
                .load_file = initrd_media_load_file,
                .address = address,
                .length = length,
        };

        // Both protocols go onto *ret_handle together; the callers pass a handle that starts out
        // null, which asks the firmware for a new one.
        EFI_STATUS err = BS->InstallMultipleProtocolInterfaces(ret_handle, &EFI_DEVICE_PATH_PROTOCOL::guid,
                                                               initrd_media_path(), &EFI_LOAD_FILE2_PROTOCOL::guid,
                                                               media, nullptr);
        if (EFI_ERROR(err)) {
                // The install failed, so the firmware holds no reference and the record can go.
                free_pool(media);
                return err;
        }
        return EFI_SUCCESS;
}

// The LoadFile2 interface on the handle is the InitrdMedia record allocated at registration; a
// null handle or a failed lookup leaves everything as it is.
void unregister_initrd_media(EFI_HANDLE handle) {
        if (!handle)
                return;

        EFI_LOAD_FILE2_PROTOCOL *media = nullptr;
        if (EFI_ERROR(handle_protocol(handle, &media)) || !media)
                return;

        // The record may only go once the firmware no longer hands it out.
        EFI_STATUS err = BS->UninstallMultipleProtocolInterfaces(handle, &EFI_DEVICE_PATH_PROTOCOL::guid,
                                                                 initrd_media_path(), &EFI_LOAD_FILE2_PROTOCOL::guid,
                                                                 media, nullptr);
        // A failed uninstall leaves the record allocated, since the firmware may still hand it
        // out.
        if (EFI_ERROR(err))
                return;
        free_pool(media);
}

// Unregisters on scope exit.
class InitrdRegistration {
public:
        InitrdRegistration() = default;
        InitrdRegistration(const InitrdRegistration &) = delete;
        InitrdRegistration &operator=(const InitrdRegistration &) = delete;
        // The destructor unregisters on every return path, and does nothing while the handle is
        // still null.
        ~InitrdRegistration() { unregister_initrd_media(handle_); }

        // Handed to register_initrd_media, which fills the handle only on a successful install.
        EFI_HANDLE *out() { return &handle_; }

private:
        EFI_HANDLE handle_ = nullptr;
};

// ---- the security override's validator for the kernel ----

bool validate_payload(const void *validator_data, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                      size_t file_size) {
        EFI_ASSERT(validator_data);
        // The data is the PayloadCheck on load_via_boot_services' stack, valid only while the
        // override is installed around LoadImage.
        const PayloadCheck *check = static_cast<const PayloadCheck *>(validator_data);

        // Exactly the bytes the stub holds, under exactly the path it built; anything else goes to the
        // firmware's own checks.
        if (device_path != check->device_path)
                return false;
        return !file_buffer || (file_buffer == check->buffer && file_size == check->buffer_size);
}

// ---- the firmware-loader path ----

// Unloads a loaded image on scope exit.
class LoadedImageHandle {
public:
        LoadedImageHandle() = default;
        LoadedImageHandle(const LoadedImageHandle &) = delete;
        LoadedImageHandle &operator=(const LoadedImageHandle &) = delete;
        // Unloads after any failure that follows a successful LoadImage, and also once StartImage
        // or the compat entry has returned.
        ~LoadedImageHandle() {
                if (handle_)
                        BS->UnloadImage(handle_);
        }

        EFI_HANDLE get() const { return handle_; }
        EFI_HANDLE *out() { return &handle_; }

private:
        EFI_HANDLE handle_ = nullptr;
};

// Counts the terminating null: "ab" gives (2 + 1) * 2 = 6 bytes.
static uint32_t load_options_size(const CHAR16 *cmdline) {
        return (uint32_t) ((str16_len(cmdline) + 1) * LOAD_OPTIONS_UNIT);
}

// Lets the firmware, or shim, load and verify the kernel from the memory-mapped path built by
// kernel_device_path. compat_entry, when non-zero, is the fallback entry offset for a StartImage
// that returns EFI_UNSUPPORTED.
static EFI_STATUS load_via_boot_services(EFI_HANDLE parent_image, EFI_DEVICE_PATH_PROTOCOL *device_path,
                                         const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd,
                                         uint32_t compat_entry) {
        LoadedImageHandle kernel_image;
        EFI_STATUS err;

        // With shim's image loader present, LoadImage goes through it directly and no override is
        // installed.
        if (shim_image_loader_present()) {
                err = BS->LoadImage(FALSE, parent_image, device_path, kernel->iov_base, kernel->iov_len,
                                    kernel_image.out());
        } else {
                PayloadCheck check = {
                        .buffer = kernel->iov_base,
                        .buffer_size = kernel->iov_len,
                        .device_path = device_path,
                };
                // The override is installed only under Secure Boot and removed right after
                // LoadImage, before check goes out of scope.
                if (secure_boot_active())
                        security_override_install(validate_payload, &check);
                err = BS->LoadImage(FALSE, parent_image, device_path, kernel->iov_base, kernel->iov_len,
                                    kernel_image.out());
                security_override_remove();
        }
        if (EFI_ERROR(err))
                return log_error_status(EFI_LOAD_ERROR, "Error loading inner kernel with shim: %m");

        EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
        err = handle_protocol(kernel_image.get(), &loaded_image);
        if (EFI_ERROR(err) || !loaded_image)
                return log_error_status(EFI_LOAD_ERROR, "Error getting kernel image from protocol from shim: %m");

        // A null cmdline leaves the load options LoadImage set.
        if (cmdline) {
                loaded_image->LoadOptions = (void *) cmdline;
                loaded_image->LoadOptionsSize = load_options_size(cmdline);
        }

        // Declared after kernel_image, so on any return the initrd is unregistered before the
        // image is unloaded.
        InitrdRegistration initrd_media;
        err = register_initrd_media(initrd->iov_base, initrd->iov_len, initrd_media.out());
        if (EFI_ERROR(err))
                return log_error_status(err, "Error registering initrd: %m");

        pause_after_messages();

        err = BS->StartImage(kernel_image.get(), nullptr, nullptr);
        // Only an EFI_UNSUPPORTED start with a known compat entry leads to calling the entry
        // directly, at ImageBase plus the offset, with the kernel's handle and the system table.
        if (err == EFI_UNSUPPORTED && compat_entry != 0) {
                // The entry comes from the kernel's bytes: it must lie inside the image the firmware loaded,
                // or the call would run arbitrary memory.
                if (compat_entry >= loaded_image->ImageSize)
                        return log_error_status(EFI_LOAD_ERROR, "Invalid PE image, entry point outside of image");
                err = linux_call_efi_entry((EFI_PHYSICAL_ADDRESS) (uintptr_t) loaded_image->ImageBase + compat_entry,
                                           kernel_image.get(), ST);
        }

        // Returns the kernel's status, or the start failure, through the logger.
        return log_error_status(err, "Error starting kernel image with shim: %m");
}

// ---- the own PE loader ----

EFI_STATUS memory_mark_ro_x(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const nx_section *section) {
        EFI_ASSERT(memory_proto);
        EFI_ASSERT(section);

        // Read-only is set before execute protection is cleared, so the range never becomes
        // writable and executable at the same time.
        EFI_STATUS err = memory_proto->SetMemoryAttributes(memory_proto, section->address, section->size, EFI_MEMORY_RO);
        if (EFI_ERROR(err))
                return log_error_status(err, "Cannot make kernel image read-only: %m");
        err = memory_proto->ClearMemoryAttributes(memory_proto, section->address, section->size, EFI_MEMORY_XP);
        if (EFI_ERROR(err))
                return log_error_status(err, "Cannot make kernel image executable: %m");
        return EFI_SUCCESS;
}

EFI_STATUS memory_mark_rw_nx(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const nx_section *section) {
        EFI_ASSERT(memory_proto);
        EFI_ASSERT_MSG(section, "nx_section");

        // The reverse order keeps the same rule: execution is blocked first, and only then is the
        // range made writable again.
        EFI_STATUS err = memory_proto->SetMemoryAttributes(memory_proto, section->address, section->size, EFI_MEMORY_XP);
        if (EFI_ERROR(err))
                return log_error_status(err, "Cannot make kernel image non-executable: %m");
        err = memory_proto->ClearMemoryAttributes(memory_proto, section->address, section->size, EFI_MEMORY_RO);
        if (EFI_ERROR(err))
                return log_error_status(err, "Cannot make kernel image writable: %m");
        return EFI_SUCCESS;
}

// The kernel's pages and the code sections marked in them. On release each marked section is made
// writable and non-executable again; pages that could not all be reverted stay allocated, since the
// firmware must not hand out read-only memory to its next user.
class KernelPages {
public:
        KernelPages() = default;
        KernelPages(const KernelPages &) = delete;
        KernelPages &operator=(const KernelPages &) = delete;
        ~KernelPages() {
                revert();
                free_pool(sections_);
        }

        // The size comes from the kernel's header: a request the firmware cannot meet fails the start.
        EFI_STATUS allocate(size_t n_pages) {
                EFI_PHYSICAL_ADDRESS addr = 0;
                EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiLoaderCode, n_pages, &addr);
                if (EFI_ERROR(err))
                        return err;
                pages_.reset(PageRun{ addr, n_pages });
                return EFI_SUCCESS;
        }
        uint8_t *base() const { return static_cast<uint8_t *>(pages_.ptr()); }
        // Bytes of the whole run: 3 pages give 3 * 4096 = 12288.
        uint64_t size() const { return pages_.get().n_pages * EFI_PAGE_SIZE; }
        EFI_PHYSICAL_ADDRESS addr() const { return pages_.get().addr; }

        // The section is recorded before it is marked, so revert() also undoes a mark that failed
        // halfway. The protocol is remembered for revert(), which uses the one given last.
        EFI_STATUS mark_code(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, uint64_t address, uint64_t size) {
                memory_proto_ = memory_proto;
                sections_ = static_cast<nx_section *>(xrealloc(sections_, n_sections_ * sizeof(nx_section),
                                                               (n_sections_ + 1) * sizeof(nx_section)));
                sections_[n_sections_++] = { .address = address, .size = size };
                return memory_mark_ro_x(memory_proto, &sections_[n_sections_ - 1]);
        }

        // Runs explicitly after the kernel returns and again from the destructor; resetting
        // n_sections_ to 0 makes the second run touch no attributes.
        void revert() {
                bool all_reverted = true;
                for (size_t i = 0; i < n_sections_; i++)
                        if (EFI_ERROR(memory_mark_rw_nx(memory_proto_, &sections_[i])))
                                all_reverted = false;
                n_sections_ = 0;
                if (!all_reverted)
                        (void) pages_.release();
        }

private:
        PageOwner pages_;
        EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto_ = nullptr;
        // Grows by one entry per mark_code call and is freed by the destructor.
        nx_section *sections_ = nullptr;
        size_t n_sections_ = 0;
};

// Makes the stub's loaded-image record describe the kernel until restore() or scope exit.
class LoadedImageOverride {
public:
        // saved_ is copied here, before the caller changes any field.
        explicit LoadedImageOverride(EFI_LOADED_IMAGE_PROTOCOL *loaded_image)
                : loaded_image_(loaded_image), saved_(*loaded_image) {}
        LoadedImageOverride(const LoadedImageOverride &) = delete;
        LoadedImageOverride &operator=(const LoadedImageOverride &) = delete;
        ~LoadedImageOverride() { restore(); }

        // Can be called more than once; after the first call loaded_image_ is null and nothing
        // more happens.
        void restore() {
                if (!loaded_image_)
                        return;
                *loaded_image_ = saved_;
                loaded_image_ = nullptr;
        }

private:
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image_;
        EFI_LOADED_IMAGE_PROTOCOL saved_;
};

// Major 2 in the high 16 bits and minor 100 in the low 16 bits, the encoding of revision 2.10. At
// or above it a missing protocol draws a warning, below it only a debug message.
static constexpr uint32_t UEFI_REVISION_2_10 = (2 << 16) | 100;

// A null result means no section is marked: either the kernel does not declare NX compatibility or
// the firmware lacks the protocol.
static EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_attribute_protocol_for(const iovec *kernel) {
        if (!pe_kernel_check_nx_compat(kernel->iov_base, kernel->iov_len))
                return nullptr;

        EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = nullptr;
        if (!EFI_ERROR(locate_protocol(&memory_proto)) && memory_proto)
                return memory_proto;

        log_exec(EFI_SUCCESS, ST->Hdr.Revision >= UEFI_REVISION_2_10 ? LOG_WARNING : LOG_DEBUG,
                 "No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.");
        return nullptr;
}

// One section of the kernel as the own loader places it.
struct KernelSection {
        uint32_t virtual_address;
        uint32_t virtual_size;
        uint32_t raw_offset;
        // Sections with no raw data are skipped by the checks, the copy and the marking.
        uint32_t raw_size; // 0: nothing is copied, zeroed or marked for the section
        uint32_t relocations;
        // True when either the execute flag or the code-content flag is set.
        bool code;
};

static KernelSection kernel_section_read(const PeSectionHeader *header) {
        PeSectionHeader s;
        // Copying the header lets it sit at any alignment inside the kernel buffer.
        memcpy(&s, header, sizeof(s));
        return {
                .virtual_address = s.VirtualAddress,
                .virtual_size = s.VirtualSize,
                .raw_offset = s.PointerToRawData,
                .raw_size = s.SizeOfRawData,
                .relocations = s.PointerToRelocations,
                .code = (s.Characteristics & (PE_SCN_MEM_EXECUTE | PE_SCN_CNT_CODE)) != 0,
        };
}

// Every write stays inside SizeOfImage, every read inside the kernel buffer.
static EFI_STATUS kernel_section_check(const KernelSection *s, const iovec *kernel, uint32_t image_size) {
        // Relocations are tested before the raw_size shortcut, so even an empty section that
        // carries them rejects the image.
        if (s->relocations != 0)
                return log_exec(EFI_LOAD_ERROR, LOG_ERR,
                                "Inner kernel image contains sections with relocations, which we do not support.");
        if (s->raw_size == 0)
                return EFI_SUCCESS;

        uint32_t raw_end_va;
        // A 32-bit sum is checked for wrapping: VirtualAddress 0xFFFFF000 plus SizeOfRawData
        // 0x2000 would wrap to 0x1000.
        if (__builtin_add_overflow(s->virtual_address, s->raw_size, &raw_end_va))
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Invalid PE section, SizeOfRawData + VirtualAddress, overflows");
        if (raw_end_va > image_size)
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Section would write outside of memory");
        if (s->virtual_size < s->raw_size)
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Invalid PE section, raw data size is greater than virtual size");
        // Widened to 64 bits so the sum cannot wrap.
        if ((uint64_t) s->virtual_address + s->virtual_size > image_size)
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Section would write outside of memory");
        uint32_t raw_end;
        if (__builtin_add_overflow(s->raw_offset, s->raw_size, &raw_end))
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Invalid PE section, PointerToRawData + SizeOfRawData overflows");
        if (raw_end > kernel->iov_len)
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Invalid PE section, raw data extends outside of file");
        return EFI_SUCCESS;
}

// Sections in ascending order without overlaps, as a linker lays them out.
static bool kernel_sections_ascending(const PeSectionHeader *section_table, size_t n_section_table) {
        // end is the end of the previous section with raw data; sections without raw data are
        // neither written nor zeroed, so they take no part in the order. A section at 0x1000 of
        // size 0x800 followed by one at 0x1600 fails.
        uint64_t end = 0;
        for (size_t i = 0; i < n_section_table; i++) {
                KernelSection s = kernel_section_read(section_table + i);
                if (s.raw_size == 0)
                        continue;
                if (s.virtual_address < end)
                        return false;
                end = (uint64_t) s.virtual_address + s.virtual_size;
        }
        return true;
}

// Fresh pages hold whatever the firmware left there: the kernel receives the header area, the gaps
// between sections, each section's tail past its raw data and the rest of the last page as zeros,
// exactly as if the pages had been zeroed whole before the sections were written in table order.
// Sections in ascending order get only those bytes zeroed; any other layout is zeroed whole first.
static void kernel_sections_copy(const PeSectionHeader *section_table, size_t n_section_table, const iovec *kernel,
                                 KernelPages *pages) {
        uint8_t *base = pages->base();
        bool ascending = kernel_sections_ascending(section_table, n_section_table);
        // Overlapping or out-of-order sections make the per-gap zeroing below unsafe, so the whole
        // run is cleared once.
        if (!ascending)
                memset(base, 0, pages->size());

        uint64_t end = 0; // of the sections written so far, in ascending layouts
        for (size_t i = 0; i < n_section_table; i++) {
                KernelSection s = kernel_section_read(section_table + i);
                if (s.raw_size == 0)
                        continue;
                if (ascending)
                        memset(base + end, 0, s.virtual_address - end);
                uint8_t *dest = base + s.virtual_address;
                memcpy(dest, static_cast<const uint8_t *>(kernel->iov_base) + s.raw_offset, s.raw_size);
                // kernel_section_check ensured virtual_size >= raw_size, so the tail length is
                // never negative.
                memset(dest + s.raw_size, 0, s.virtual_size - s.raw_size);
                end = (uint64_t) s.virtual_address + s.virtual_size;
        }
        if (ascending)
                memset(base + end, 0, pages->size() - end);
}

// Places the kernel in three passes: every section is checked before the pages are allocated, and every
// section is written before the first code section is made read-only, so that no section (overlapping
// sections included) writes into pages already protected.
static EFI_STATUS kernel_sections_load(const PeSectionHeader *section_table, size_t n_section_table,
                                       const iovec *kernel, uint32_t image_size, KernelPages *pages,
                                       EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto) {
        // A bad section fails the load before any pages exist, so nothing has to be undone.
        for (size_t i = 0; i < n_section_table; i++) {
                KernelSection s = kernel_section_read(section_table + i);
                EFI_STATUS err = kernel_section_check(&s, kernel, image_size);
                if (EFI_ERROR(err))
                        return err;
        }

        // EFI_SIZE_TO_PAGES rounds up: 0x1800 bytes need 2 pages.
        EFI_STATUS err = pages->allocate(EFI_SIZE_TO_PAGES(image_size));
        if (EFI_ERROR(err))
                return log_exec(err, LOG_ERR, "Unable to allocate memory for the kernel: %m");

        kernel_sections_copy(section_table, n_section_table, kernel, pages);

        // Without the protocol no section is marked and revert() has nothing to undo.
        if (!memory_proto)
                return EFI_SUCCESS;
        for (size_t i = 0; i < n_section_table; i++) {
                KernelSection s = kernel_section_read(section_table + i);
                if (s.raw_size == 0 || !s.code)
                        continue;
                // The mark spans the section's full virtual size at its address inside the
                // allocated pages.
                err = pages->mark_code(memory_proto, pages->addr() + s.virtual_address, s.virtual_size);
                if (EFI_ERROR(err))
                        return err;
        }
        return EFI_SUCCESS;
}

// The kernel runs at wherever AllocateAnyPages placed it and nothing here applies relocations, so
// a kernel that needs them is refused first.
static EFI_STATUS linux_exec_own_loader(EFI_HANDLE parent_image, EFI_LOADED_IMAGE_PROTOCOL *parent_loaded_image,
                                        EFI_DEVICE_PATH_PROTOCOL *device_path, const CHAR16 *cmdline,
                                        const iovec *kernel, const iovec *initrd, uint32_t entry,
                                        uint32_t compat_entry, uint32_t image_size) {
        EFI_STATUS err = pe_kernel_check_no_relocation(kernel->iov_base, kernel->iov_len);
        if (EFI_ERROR(err))
                return err;

        EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = memory_attribute_protocol_for(kernel);

        const PeSectionHeader *section_table = nullptr;
        size_t n_section_table = 0;
        err = pe_section_table_from_base(kernel->iov_base, kernel->iov_len, &section_table, &n_section_table);
        if (EFI_ERROR(err))
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Cannot read sections: %m");

        // The entry must lie inside the pages about to be filled, or the call would run arbitrary memory.
        uint32_t start = entry != 0 ? entry : compat_entry;
        // The native entry is used when present, the compat entry otherwise; both are offsets that
        // must be non-zero and below SizeOfImage.
        if (image_size == 0)
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Invalid PE image, SizeOfImage is 0");
        if (start == 0 || start >= image_size)
                return log_exec(EFI_LOAD_ERROR, LOG_ERR, "Invalid PE image, entry point outside of image");

        KernelPages pages;
        err = kernel_sections_load(section_table, n_section_table, kernel, image_size, &pages, memory_proto);
        if (EFI_ERROR(err))
                return err;

        // The kernel is called with the stub's own handle, so it finds its path, base, size and
        // options in the stub's record, which is restored afterwards.
        LoadedImageOverride record(parent_loaded_image);
        parent_loaded_image->FilePath = device_path;
        parent_loaded_image->ImageBase = pages.base();
        parent_loaded_image->ImageSize = image_size;
        if (cmdline) {
                parent_loaded_image->LoadOptions = (void *) cmdline;
                parent_loaded_image->LoadOptionsSize = load_options_size(cmdline);
        }

        // Declared after pages and record, so an early return unregisters the initrd first, then
        // restores the record, then reverts and frees the pages.
        InitrdRegistration initrd_media;
        err = register_initrd_media(initrd->iov_base, initrd->iov_len, initrd_media.out());
        if (EFI_ERROR(err))
                return log_exec(err, LOG_ERR, "Error registering initrd: %m");

        pause_after_messages();

        err = linux_call_efi_entry((EFI_PHYSICAL_ADDRESS) (uintptr_t) parent_loaded_image->ImageBase + start,
                                   parent_image, ST);

        // Restoring and reverting before the log call brings back the stub's record and page
        // protections; the destructors then change no more attributes.
        record.restore();
        pages.revert();
        return log_exec(err, LOG_ERR, "Error starting kernel image: %m");
}

// ---- kernel probe and path choice ----

static constexpr const char *const compat_section_names[] = { ".compat", nullptr };

// Packed to 8 bytes; the size field gives each entry's full length, so the walk can step over
// entries of other types.
struct CompatEntry {
        uint8_t type;
        uint8_t size;
        uint16_t machine;
        uint32_t entry_point;
} __attribute__((packed));
static_assert(sizeof(CompatEntry) == 8);

static constexpr uint8_t COMPAT_ENTRY_TYPE_ENTRY_POINT = 1;

// The x86-64 entry point named in the kernel's ".compat" table, or 0.
static uint32_t kernel_compat_entry(const iovec *kernel, const PeHeaderFields *pe) {
        const uint8_t *base = static_cast<const uint8_t *>(kernel->iov_base);
        const PeSectionHeader *section_table = reinterpret_cast<const PeSectionHeader *>(
                base + section_table_offset(base, base + pe->pe_offset));

        // The lookup passes over a section that would end beyond the buffer: such a table counts as absent.
        SectionSpan compat = {};
        // compat stays zeroed when no ".compat" section is found.
        pe_locate_sections(section_table, pe->number_of_sections, compat_section_names, (uint64_t) (uintptr_t) base,
                           kernel->iov_len, &compat);
        // The size is compared against the remaining length rather than summed, so a huge
        // virtual_address cannot wrap the check.
        if (compat.virtual_size == 0 || compat.virtual_address > kernel->iov_len ||
            compat.virtual_size > kernel->iov_len - compat.virtual_address)
                return 0;

        const uint8_t *p = base + compat.virtual_address;
        uint64_t remaining = compat.virtual_size;
        while (remaining >= sizeof(CompatEntry)) {
                CompatEntry e;
                memcpy(&e, p, sizeof(e));
                // Type 0 ends the table, size 0 would never advance, and a size beyond remaining
                // would read past the section; each of these gives 0.
                if (e.type == 0 || e.size == 0 || e.size > remaining)
                        return 0;
                // A type-2 entry of size 8 is stepped over, and a following type-1 x86-64 entry of
                // at least 8 bytes returns its entry_point.
                if (e.size >= sizeof(CompatEntry) && e.type == COMPAT_ENTRY_TYPE_ENTRY_POINT &&
                    e.machine == PE_MACHINE_X64)
                        return e.entry_point;
                p += e.size;
                remaining -= e.size;
        }
        return 0;
}

static PoolPtr<KernelDevicePath> kernel_device_path(const iovec *kernel) {
        // Owned by the caller; linux_exec keeps it until it returns, which covers LoadImage and
        // the kernel's run.
        PoolPtr<KernelDevicePath> dp(static_cast<KernelDevicePath *>(xmalloc(sizeof(KernelDevicePath))));
        // The path covers exactly the kernel bytes: a buffer at 0x100000 of length 0x2000 gives
        // 0x100000 through 0x102000.
        EFI_PHYSICAL_ADDRESS start = (EFI_PHYSICAL_ADDRESS) (uintptr_t) kernel->iov_base;
        *dp.get() = {
                .memmap = {
                        .Header = { HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, { sizeof(MEMMAP_DEVICE_PATH), 0 } },
                        .MemoryType = EfiLoaderData,
                        .StartingAddress = start,
                        .EndingAddress = start + kernel->iov_len,
                },
                .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH_PROTOCOL), 0 } },
        };
        return dp;
}

static bool security_protocols_present(void) {
        EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
        EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
        // Both security protocols must be locatable and non-null.
        return !EFI_ERROR(locate_protocol(&security)) && security && !EFI_ERROR(locate_protocol(&security2)) &&
                security2;
}

EFI_STATUS linux_exec(EFI_HANDLE parent_image, const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd) {
        EFI_ASSERT(parent_image);
        EFI_ASSERT(iovec_is_set(kernel));
        EFI_ASSERT(iovec_is_valid(initrd));

        const uint8_t *base = static_cast<const uint8_t *>(kernel->iov_base);
        if (!verify_dos(base, kernel->iov_len))
                return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");
        // e_lfanew must lie inside the buffer before verify_pe reads the PE header there.
        uint32_t pe_offset = read_le32(base, DOS_E_LFANEW_OFFSET);
        if (pe_offset >= kernel->iov_len ||
            !verify_pe(base, kernel->iov_len, base + pe_offset, /* allow_compatibility= */ true))
                return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");
        PeHeaderFields pe;
        pe_read_header_fields(base, &pe);

        // A major image version of 0 goes to the EFI handover entry.
        if (pe.major_image_version == 0)
                return linux_exec_efi_handover(parent_image, cmdline, kernel, initrd);

        uint32_t entry = 0, compat_entry = 0;
        // x86-64 images start at their own entry point; any other machine needs an x86-64 entry in
        // ".compat", or falls back to handover.
        if (pe.machine == PE_MACHINE_X64)
                entry = pe.address_of_entry_point;
        else {
                compat_entry = kernel_compat_entry(kernel, &pe);
                if (compat_entry == 0)
                        return linux_exec_efi_handover(parent_image, cmdline, kernel, initrd);
        }

        EFI_LOADED_IMAGE_PROTOCOL *parent_loaded_image = nullptr;
        EFI_STATUS err = handle_protocol(parent_image, &parent_loaded_image);
        if (EFI_ERROR(err))
                return log_error_status(err, "Cannot get parent loaded image: %m");

        PoolPtr<KernelDevicePath> device_path = kernel_device_path(kernel);
        EFI_DEVICE_PATH_PROTOCOL *dp = &device_path->memmap.Header;

        // Only Secure Boot with shim's loader, or with shim lock plus both security protocols,
        // uses the firmware loader; everything else, Secure Boot without shim included, uses the
        // built-in loader.
        if (secure_boot_active() &&
            (shim_image_loader_present() || (shim_lock_present() && security_protocols_present())))
                return load_via_boot_services(parent_image, dp, cmdline, kernel, initrd, compat_entry);

        return linux_exec_own_loader(parent_image, parent_loaded_image, dp, cmdline, kernel, initrd, entry,
                                     compat_entry, pe.size_of_image);
}
