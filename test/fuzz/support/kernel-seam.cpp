/*
 * Stands in for the two ways the loader starts a kernel, so a fuzz run can check and record what a
 * started kernel would be handed instead of jumping into it. fuzz_kernel_reset must run first for
 * each input: it clears the global fuzz_kernel record and keeps the kernel buffer and the status
 * that the EFI entry returns. linux_call_efi_entry checks the entry against the loaded-image
 * record, copies the image, its page attributes and its load options, then pulls the initrd
 * through LoadFile2 as a kernel's stub would. linux_call_handover_entry instead reads boot_params
 * to find the kernel, the room it has, its command line and its ramdisk. Any layout that fails a
 * check aborts, so the run ends as a crash.
 */
#include <stdio.h>
#include <stdlib.h>

#include "efi/load-file2.h"
#include "efi/loaded-image.h"
#include "fuzz-firmware.h"
#include "fuzz-kernel.h"
#include "linux.h"
#include "linux_x86.h"

FuzzKernelStart fuzz_kernel;

namespace {

// Only borrowed, not copied, so the caller's buffer must outlive the run; the handover check
// compares against its address and uses its size as the kernel's room.
const uint8_t *kernel_buffer;
size_t kernel_buffer_size;
// Handed back unchanged by linux_call_efi_entry, so the input decides what the loader sees when a
// kernel returns.
EFI_STATUS efi_return_status;
// 4 << 20 is 4 MiB. A larger image is still checked and counted, but neither its bytes nor its
// page attributes are recorded.
constexpr uint64_t IMAGE_COPY_MAX = 4 << 20;

[[noreturn]] void fail(const char *what) {
        fprintf(stderr, "fuzz kernel: %s\n", what);
        abort();
}

// Reads a little-endian value with no alignment needed: bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

// Packed so that the end node follows the vendor node with no padding, since a device path is
// walked by each header's length.
struct InitrdPath {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

// What a kernel's EFI stub does first: ask for the initrd on the initrd media device path.
void fetch_initrd(void) {
        InitrdPath path = {
                { { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { sizeof(VENDOR_DEVICE_PATH), 0 } }, LINUX_INITRD_MEDIA_GUID },
                { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH_PROTOCOL), 0 } },
        };
        // LocateDevicePath moves dp past the part that matched the handle, so LoadFile below is
        // handed the remaining path.
        EFI_DEVICE_PATH_PROTOCOL *dp = &path.vendor.Header;
        EFI_HANDLE handle = nullptr;
        // With no handle on that path there is no initrd to fetch, and initrd_media stays false.
        if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL::guid, &dp, &handle) != EFI_SUCCESS)
                return;
        EFI_LOAD_FILE2_PROTOCOL *lf2 = nullptr;
        if (BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL::guid, (void **) &lf2) != EFI_SUCCESS || !lf2)
                fail("the initrd media path has no LoadFile2 protocol");
        UINTN size = 0;
        // The first call, with no buffer and size 0, must answer EFI_BUFFER_TOO_SMALL with a
        // nonzero size; the second must fill exactly that many bytes.
        if (lf2->LoadFile(lf2, dp, FALSE, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0)
                fail("the initrd media do not tell their size");
        fuzz_kernel.initrd.resize(size);
        UINTN got = size;
        if (lf2->LoadFile(lf2, dp, FALSE, &got, fuzz_kernel.initrd.data()) != EFI_SUCCESS || got != size)
                fail("the initrd media do not serve the size they told");
        fuzz_kernel.initrd_media = true;
}

} // namespace

void fuzz_kernel_reset(const void *kernel, size_t kernel_size, EFI_STATUS efi_return) {
        fuzz_kernel = {};
        kernel_buffer = static_cast<const uint8_t *>(kernel);
        kernel_buffer_size = kernel_size;
        efi_return_status = efi_return;
}

// Example: with ImageBase 0x100000 and ImageSize 0x2000, entry 0x101FFF passes and 0x102000
// aborts. Comparing against base first keeps the subtraction from wrapping.
void fuzz_kernel_observe(EFI_HANDLE image, EFI_PHYSICAL_ADDRESS entry) {
        EFI_LOADED_IMAGE_PROTOCOL *record = nullptr;
        if (BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL::guid, (void **) &record) != EFI_SUCCESS || !record)
                fail("a kernel started under a handle without a loaded-image record");
        uint64_t base = (uint64_t) (uintptr_t) record->ImageBase;
        if (entry < base || entry - base >= record->ImageSize) {
                fprintf(stderr, "fuzz kernel: entry 0x%llx outside the loaded image 0x%llx+0x%llx\n",
                        (unsigned long long) entry, (unsigned long long) base, (unsigned long long) record->ImageSize);
                abort();
        }
        fuzz_kernel.efi_entries++;
        fuzz_kernel.image = image;
        if (record->ImageSize <= IMAGE_COPY_MAX) {
                fuzz_kernel.image_bytes.assign(static_cast<const uint8_t *>(record->ImageBase),
                                               static_cast<const uint8_t *>(record->ImageBase) + record->ImageSize);
                // Records one attribute per page that the image touches: an ImageSize of 0x2001
                // records the pages at offsets 0, 0x1000 and 0x2000.
                for (uint64_t off = 0; off < record->ImageSize; off += EFI_PAGE_SIZE)
                        fuzz_kernel.page_attributes.push_back(fuzz_firmware_page_attributes(base + off));
        }
        fuzz_kernel.attribute_failures = fuzz_firmware_memory_attribute_failures();
        fuzz_kernel.has_load_options = record->LoadOptions != nullptr;
        // Copied as LoadOptionsSize raw bytes, with no check of their encoding.
        if (record->LoadOptions) {
                const uint8_t *p = static_cast<const uint8_t *>(record->LoadOptions);
                fuzz_kernel.load_options.assign(p, p + record->LoadOptionsSize);
        }
        // Runs after the image is recorded, in the order a kernel's stub works.
        fetch_initrd();
}

EFI_STATUS linux_call_efi_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
        fuzz_kernel_observe(image, entry);
        return efi_return_status;
}

void linux_call_handover_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *, void *boot_params) {
        uint64_t bp_start, bp_bytes;
        // boot_params must start in allocated pages that cover a full page, since a full page of
        // them is copied.
        if (!fuzz_firmware_page_run_of((uint64_t) (uintptr_t) boot_params, EFI_PAGE_SIZE, &bp_start, &bp_bytes))
                fail("boot_params lie in no allocated page");
        const uint8_t *bp = static_cast<const uint8_t *>(boot_params);
        fuzz_kernel.handover_entries++;
        fuzz_kernel.image = image;
        fuzz_kernel.boot_params.assign(bp, bp + EFI_PAGE_SIZE);

        // Where the kernel's image starts, by the boot protocol: the entry lies 0x200 + handover_offset
        // into the protected-mode kernel, which follows the setup sectors.
        uint64_t setup = ((uint64_t) bp[0x1F1] + 1) * 512, handover = le32(bp + 0x264);
        // Example: a setup-sector byte of 3 gives setup 2048; with handover 0x190 and entry
        // 0x1000390, kernel_start is 0x1000000 and image_start is 0xFFF800.
        uint64_t kernel_start = entry - 0x200 - handover;
        // Rejects exactly the inputs for which the unsigned subtractions above and below would
        // wrap.
        if (entry < 0x200 + handover || kernel_start < setup)
                fail("handover entry below any kernel start");
        uint64_t image_start = kernel_start - setup;

        // The kernel runs from the buffer it was given, or from a copy in pages of its own, placed so that
        // its protected-mode code starts on the kernel's alignment; its room runs to the end of those pages.
        uint64_t region_start = image_start, region_size;
        if (image_start == (uint64_t) (uintptr_t) kernel_buffer) {
                region_size = kernel_buffer_size;
        } else {
                uint64_t run_start, run_bytes;
                // A copy must lie in allocated pages that cover as many bytes as the buffer; its
                // room runs from image_start to the end of that page run.
                if (!fuzz_firmware_page_run_of(image_start, kernel_buffer_size, &run_start, &run_bytes))
                        fail("the handover kernel lies neither in its buffer nor in pages of its own");
                region_size = run_start + run_bytes - image_start;
                uint32_t alignment = le32((const uint8_t *) (uintptr_t) image_start + 0x230);
                // An alignment of 0 or 1 goes unchecked. With 0x200000, a kernel_start of
                // 0x1000000 passes and 0x1001000 fails.
                if (alignment > 1 && kernel_start % alignment != 0)
                        fail("the handover kernel's copy does not start its protected-mode code on its alignment");
        }
        if (entry >= region_start + region_size)
                fail("handover entry outside the kernel");
        // The last byte of the room may be 0xFFFFFFFF, so a room that ends exactly at 4 GiB
        // passes.
        if (region_start + region_size - 1 > UINT32_MAX)
                fail("handover kernel above 4 GiB");
        // The kernel decompresses itself from its protected-mode start over init_size bytes.
        uint64_t init_size = le32((const uint8_t *) (uintptr_t) image_start + 0x260);
        if (kernel_start + init_size > region_start + region_size) {
                fprintf(stderr, "fuzz kernel: init_size 0x%llx from the kernel start 0x%llx runs past its room 0x%llx+0x%llx\n",
                        (unsigned long long) init_size, (unsigned long long) kernel_start,
                        (unsigned long long) region_start, (unsigned long long) region_size);
                abort();
        }

        // The low 32 bits come from one boot_params field and the high 32 from another; zero means
        // no command line.
        uint64_t cmdline = le32(bp + 0x228) | (uint64_t) le32(bp + 0x0C8) << 32;
        if (cmdline) {
                uint64_t run_start, run_bytes;
                if (!fuzz_firmware_page_run_of(cmdline, 1, &run_start, &run_bytes))
                        fail("the command line lies in no allocated page");
                const char *text = (const char *) (uintptr_t) cmdline;
                size_t n = 0;
                // The scan stays inside the page run that holds the start; reaching its end
                // without a NUL aborts.
                while (cmdline + n < run_start + run_bytes && text[n])
                        n++;
                if (cmdline + n == run_start + run_bytes)
                        fail("the command line has no NUL in its pages");
                fuzz_kernel.has_cmdline = true;
                fuzz_kernel.cmdline.assign(text, n);
        }
        // Joined from low and high halves the same way. A zero size records no ramdisk, whatever
        // the address.
        uint64_t ramdisk = le32(bp + 0x218) | (uint64_t) le32(bp + 0x0C0) << 32;
        uint64_t ramdisk_size = le32(bp + 0x21C) | (uint64_t) le32(bp + 0x0C4) << 32;
        if (ramdisk_size) {
                const uint8_t *r = (const uint8_t *) (uintptr_t) ramdisk;
                fuzz_kernel.ramdisk.assign(r, r + ramdisk_size);
        }
}
