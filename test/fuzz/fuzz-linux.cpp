// The kernel start reads the ".linux" bytes: DOS and PE headers, MajorImageVersion and Machine,
// ".compat" entries, the section table (the own loader copies and marks sections), and the x86 setup
// header (the handover entry). Input: a 7-byte header that sets up the firmware, then the command line,
// the initrd and the kernel bytes (the rest of the input):
//   [0] bit 0 SecureBoot on, 1 shim image loader, 2 shim lock, 3 security protocol, 4 security2
//       protocol, 5 memory-attribute protocol, 6 LoadImage asks security2 first, 7 SecureBoot unreadable
//   [1] bit 0 the firmware's own check refuses, 1 a refusal still gives a handle, 2 foreign machines load,
//       3-4 what StartImage returns, 5 unaligned attribute ranges refused, 6 an initrd media handle
//       exists already, 7 the initrd media installation fails
//   [2] the memory-attribute call that fails (0: none)
//   [3] bit 0 kernel below 4 GiB, 1 initrd below 4 GiB, 2 no command line, 3-4 what a PE entry returns
//   [4] command line length in UTF-16 units, [5..6] initrd length (little-endian)
// After linux_exec returns, the target checks what a kernel would have relied on (see fuzz-kernel.h),
// that everything allocated or installed for the start is gone again, and the path and what the kernel
// saw against a model of the rules.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "efi/load-file2.h"
#include "efi/loaded-image.h"
#include "efi/memory-attribute.h"
#include "efi/security-arch.h"
#include "efi/shim.h"
#include "linux.h"
#include "support/fuzz-firmware.h"
#include "support/fuzz-kernel.h"

namespace {

constexpr size_t HEADER = 7;
// Large enough for a real kernel's SizeOfImage and init_size; larger ones must be refused softly.
constexpr uint64_t ALLOCATION_LIMIT = 64ULL << 20;

constexpr EFI_GUID GLOBAL_VARIABLE = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };

const EFI_STATUS statuses[4] = { EFI_SUCCESS, EFI_UNSUPPORTED, EFI_LOAD_ERROR, EFI_ABORTED };

[[noreturn]] void finding(const char *what) {
        fprintf(stderr, "fuzz-linux: %s\nconsole: %s\n", what, fuzz_firmware_console_tail());
        abort();
}

// A copy of `size` bytes that ends right before an inaccessible page, below 4 GiB or on the heap.
struct Placed {
        uint8_t *data = nullptr;
        void *map = nullptr;
        size_t map_size = 0;

        Placed(const uint8_t *src, size_t size, bool low) {
                if (size == 0)
                        return;
                if (low) {
                        size_t pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
                        map_size = (pages + 1) * EFI_PAGE_SIZE;
                        map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                                   -1, 0);
                        if (map != MAP_FAILED) {
                                uint8_t *guard = (uint8_t *) map + pages * EFI_PAGE_SIZE;
                                mprotect(guard, EFI_PAGE_SIZE, PROT_NONE);
                                data = guard - size;
                        } else
                                map = nullptr;
                }
                if (!data)
                        data = static_cast<uint8_t *>(malloc(size));
                memcpy(data, src, size);
        }
        ~Placed() {
                if (map)
                        munmap(map, map_size);
                else
                        free(data);
        }
};

// An initrd that another loader registered before the stub: one byte.
EFI_STATUS EFIAPI other_load_file(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size,
                                  void *buffer) {
        if (!buffer || *size < 1) {
                *size = 1;
                return EFI_BUFFER_TOO_SMALL;
        }
        *static_cast<uint8_t *>(buffer) = 'x';
        *size = 1;
        return EFI_SUCCESS;
}

struct InitrdPath {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

const InitrdPath initrd_path = {
        { { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { sizeof(VENDOR_DEVICE_PATH), 0 } }, LINUX_INITRD_MEDIA_GUID },
        { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH_PROTOCOL), 0 } },
};
EFI_LOAD_FILE2_PROTOCOL other_initrd = { other_load_file };

EFI_STATUS SYSVAPI shim_verify(const void *, uint32_t) {
        return EFI_SECURITY_VIOLATION;
}
SHIM_LOCK_PROTOCOL shim_lock = { shim_verify };
uint8_t shim_image_loader;

uint8_t stub_image_bytes[64];
CHAR16 stub_options[] = u"stub options";
const EFI_DEVICE_PATH_PROTOCOL stub_path = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { 4, 0 } };

uint16_t le16(const uint8_t *p) {
        return (uint16_t) (p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

// The own loader's copy, as the kernel found it: each section's raw bytes at its VirtualAddress and
// zeros up to its VirtualSize, a later section over an earlier one. Bytes no section covers are not
// judged.
void check_sections(const uint8_t *kernel, size_t size, const std::vector<uint8_t> &image) {
        if (image.empty())
                return; // too large to have been copied
        uint64_t pe = le32(kernel + 0x3C);
        uint16_t n = le16(kernel + pe + 6), opt_size = le16(kernel + pe + 20);
        uint64_t table = pe + 24 + opt_size;
        std::vector<int> want(image.size(), -1);
        for (uint16_t i = 0; i < n; i++) {
                const uint8_t *h = kernel + table + 40 * (uint64_t) i;
                uint64_t vs = le32(h + 8), va = le32(h + 12), raw = le32(h + 16), ptr = le32(h + 20);
                if (raw == 0)
                        continue;
                if (va + vs > image.size() || ptr + raw > size || raw > vs)
                        finding("the kernel was entered although a section does not fit");
                for (uint64_t k = 0; k < vs; k++)
                        want[va + k] = k < raw ? kernel[ptr + k] : 0;
        }
        for (size_t k = 0; k < image.size(); k++)
                if (want[k] >= 0 && image[k] != want[k])
                        finding("the own loader's copy of a section is not the section");
}

// With an NX-compatible kernel and a working memory-attribute protocol, the kernel runs with its code
// read-only and executable.
void check_code_marked(const uint8_t *kernel, const std::vector<uint64_t> &attrs) {
        if (attrs.empty())
                return;
        uint64_t pe = le32(kernel + 0x3C);
        uint16_t n = le16(kernel + pe + 6), opt_size = le16(kernel + pe + 20);
        uint64_t table = pe + 24 + opt_size;
        for (uint16_t i = 0; i < n; i++) {
                const uint8_t *h = kernel + table + 40 * (uint64_t) i;
                uint64_t vs = le32(h + 8), va = le32(h + 12), raw = le32(h + 16);
                if (raw == 0 || !(le32(h + 36) & 0x20000020) || vs == 0)
                        continue;
                for (uint64_t page = va / EFI_PAGE_SIZE; page <= (va + vs - 1) / EFI_PAGE_SIZE && page < attrs.size(); page++)
                        if ((attrs[page] & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != EFI_MEMORY_RO)
                                finding("a code section of an NX-compatible kernel is not read-only and executable");
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < HEADER)
                return 0;
        uint8_t paths = data[0], fw = data[1], fail_call = data[2], place = data[3], cmdline_len = data[4];
        size_t initrd_len = le16(data + 5);
        size_t off = HEADER;
        if (size - off < (size_t) cmdline_len * 2)
                return 0;
        const uint8_t *cmdline_bytes = data + off;
        off += (size_t) cmdline_len * 2;
        if (size - off < initrd_len)
                return 0;
        const uint8_t *initrd_bytes = data + off;
        off += initrd_len;
        if (size == off)
                return 0; // linux_exec is never handed an empty kernel
        const uint8_t *kernel_bytes = data + off;
        size_t kernel_len = size - off;

        fuzz_firmware_setup();
        fuzz_firmware_set_allocation_limit(ALLOCATION_LIMIT);

        bool secure_boot = (paths & 1) && !(paths & 0x80);
        uint8_t sb = paths & 1;
        fuzz_firmware_set_variable(GLOBAL_VARIABLE, u"SecureBoot", &sb, 1,
                                   (paths & 0x80) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
        bool image_loader = paths & 2, lock = paths & 4, sec1 = paths & 8, sec2 = paths & 0x10;
        if (image_loader)
                fuzz_firmware_install_protocol(nullptr, SHIM_IMAGE_LOADER_PROTOCOL::guid, &shim_image_loader);
        if (lock)
                fuzz_firmware_install_protocol(nullptr, SHIM_LOCK_PROTOCOL::guid, &shim_lock);
        fuzz_firmware_install_security(sec1, sec2);
        if (paths & 0x20)
                fuzz_firmware_install_memory_attribute({ .refuse_unaligned = (fw & 0x20) != 0, .fail_call = fail_call });
        fuzz_firmware_set_image_policy({
                .security_verdict = (fw & 1) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS,
                .handle_on_refusal = (fw & 2) != 0,
                .prefer_security2 = (paths & 0x40) != 0,
                .load_foreign_machine = (fw & 4) != 0,
                .start_status = statuses[(fw >> 3) & 3],
        });
        bool other_media = fw & 0x40;
        if (other_media) {
                EFI_HANDLE h = fuzz_firmware_install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid,
                                                              (void *) &initrd_path.vendor.Header);
                fuzz_firmware_install_protocol(h, EFI_LOAD_FILE2_PROTOCOL::guid, &other_initrd);
        }
        if (fw & 0x80)
                fuzz_firmware_fail_next_install(EFI_OUT_OF_RESOURCES);

        // The stub's own loaded-image record, which the own loader borrows for the kernel.
        EFI_LOADED_IMAGE_PROTOCOL stub_record = {};
        stub_record.Revision = 0x1000;
        stub_record.SystemTable = ST;
        stub_record.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&stub_path);
        stub_record.LoadOptions = stub_options;
        stub_record.LoadOptionsSize = sizeof(stub_options);
        stub_record.ImageBase = stub_image_bytes;
        stub_record.ImageSize = sizeof(stub_image_bytes);
        stub_record.ImageCodeType = EfiLoaderCode;
        stub_record.ImageDataType = EfiLoaderData;
        EFI_HANDLE stub = fuzz_firmware_install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL::guid, &stub_record);
        const EFI_LOADED_IMAGE_PROTOCOL saved_record = stub_record;

        // The command line, at an odd address when it can be.
        CHAR16 *cmdline = nullptr;
        bool has_cmdline = !(place & 4);
        if (has_cmdline) {
                cmdline = static_cast<CHAR16 *>(calloc((size_t) cmdline_len + 1, sizeof(CHAR16)));
                for (size_t i = 0; i < cmdline_len; i++) {
                        CHAR16 c = le16(cmdline_bytes + 2 * i);
                        cmdline[i] = c ? c : u' ';
                }
        }

        Placed kernel_copy(kernel_bytes, kernel_len, place & 1);
        Placed initrd_copy(initrd_bytes, initrd_len, place & 2);
        iovec kernel = { kernel_copy.data, kernel_len };
        iovec initrd = { initrd_copy.data, initrd_len };
        fuzz_kernel_reset(kernel_copy.data, kernel_len, statuses[(place >> 3) & 3]);
        size_t lines_before = fuzz_firmware_console_lines();

        EFI_STATUS err = linux_exec(stub, cmdline, &kernel, &initrd);

        // Everything the start set up is gone again.
        if (memcmp(&stub_record, &saved_record, sizeof(stub_record)) != 0)
                finding("the stub's loaded-image record was not restored");
        fuzz_firmware_release_withheld_runs();
        if (fuzz_firmware_live_page_runs() != 0)
                finding("page runs left allocated");
        if (fuzz_firmware_loaded_images() != 0)
                finding("a loaded kernel image was not unloaded");
        if (!fuzz_firmware_security_restored())
                finding("the firmware's security functions were not put back");
        if (fuzz_firmware_count_protocol(EFI_LOAD_FILE2_PROTOCOL::guid) != (other_media ? 1u : 0u))
                finding("initrd media left installed");

        bool entered = fuzz_kernel.efi_entries > 0 || fuzz_kernel.handover_entries > 0;
        if (!entered && EFI_ERROR(err) && fuzz_firmware_console_lines() == lines_before)
                finding("the kernel was refused without a message");

        // The path, by the rules: the handover entry only for what the probe sends there; the firmware's
        // loader only under Secure Boot with a way for shim to accept the kernel, the own loader otherwise.
        bool firmware_path = secure_boot && (image_loader || (lock && sec1 && sec2));
        if (fuzz_kernel.handover_entries && (fuzz_kernel.efi_entries || fuzz_firmware_load_image_calls()))
                finding("the handover entry after another path");
        if (fuzz_firmware_load_image_calls() && !firmware_path)
                finding("the firmware's loader without Secure Boot and shim");
        if (fuzz_kernel.efi_entries && fuzz_kernel.image == stub && firmware_path)
                finding("the own loader where the firmware's loader must be used");
        if (fuzz_kernel.handover_entries) {
                const uint8_t *pe = kernel_bytes + le32(kernel_bytes + 0x3C);
                bool major0 = le16(pe + 24 + 0x2C) == 0;
                if (!major0 && le16(pe + 4) == 0x8664)
                        finding("the handover entry for an x86-64 kernel with a major image version");
        }

        // What the kernel saw.
        if (fuzz_kernel.efi_entries) {
                if (has_cmdline) {
                        size_t n = ((size_t) cmdline_len + 1) * sizeof(CHAR16);
                        if (fuzz_kernel.load_options.size() != n || memcmp(fuzz_kernel.load_options.data(), cmdline, n) != 0)
                                finding("the kernel's load options are not the command line");
                } else if (fuzz_kernel.image == stub &&
                           (fuzz_kernel.load_options.size() != sizeof(stub_options) ||
                            memcmp(fuzz_kernel.load_options.data(), stub_options, sizeof(stub_options)) != 0))
                        finding("without a command line the kernel does not see the stub's own options");
                if (initrd_len && other_media)
                        finding("the kernel started although its initrd could not be registered");
                if (initrd_len && (!fuzz_kernel.initrd_media || fuzz_kernel.initrd.size() != initrd_len ||
                                   memcmp(fuzz_kernel.initrd.data(), initrd_bytes, initrd_len) != 0))
                        finding("the kernel did not get the initrd through the initrd media");
        }
        if (fuzz_kernel.efi_entries && fuzz_kernel.image == stub) {
                check_sections(kernel_bytes, kernel_len, fuzz_kernel.image_bytes);
                bool nx_compat = le16(kernel_bytes + le32(kernel_bytes + 0x3C) + 24 + 0x46) & 0x100;
                if ((paths & 0x20) && nx_compat && fuzz_kernel.attribute_failures == 0)
                        check_code_marked(kernel_bytes, fuzz_kernel.page_attributes);
        }
        if (fuzz_kernel.handover_entries) {
                if (has_cmdline) {
                        // Up to cmdline_size characters, 7-bit ASCII kept, anything else a space.
                        std::string want;
                        uint32_t max = le32(kernel_bytes + 0x238);
                        for (size_t i = 0; i < cmdline_len && i < max; i++)
                                want.push_back(cmdline[i] < 0x7F ? (char) cmdline[i] : ' ');
                        if (!fuzz_kernel.has_cmdline || fuzz_kernel.cmdline != want)
                                finding("the handover command line is not the command line");
                } else if (fuzz_kernel.has_cmdline)
                        finding("a handover command line without one");
                if (fuzz_kernel.ramdisk.size() != initrd_len ||
                    (initrd_len && memcmp(fuzz_kernel.ramdisk.data(), initrd_bytes, initrd_len) != 0))
                        finding("the handover ramdisk is not the initrd");
        }

        free(cmdline);
        return 0;
}
