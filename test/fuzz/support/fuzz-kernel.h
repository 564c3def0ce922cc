// The jumps into a kernel, for the fuzz targets: no kernel can run in a process, so each entry checks
// what a kernel would rely on at that moment (the entry lies in the image it was loaded into, the
// handover kernel has the room it asks for), records what the kernel would see, and returns. A broken
// rule aborts with a message.
#pragma once

#include <string>
#include <vector>

#include "efi/system-table.h"

struct FuzzKernelStart {
        int efi_entries;      // PE entry points: the own loader's call, the compat call, StartImage
        int handover_entries; // the x86 handover entry
        EFI_HANDLE image;     // the handle the kernel was started with
        bool has_load_options;
        std::vector<uint8_t> load_options; // the record's LoadOptionsSize bytes
        bool initrd_media;                 // an initrd was served through the initrd media device path
        std::vector<uint8_t> initrd;
        std::vector<uint8_t> image_bytes;  // the loaded image's ImageSize bytes (when at most 4 MiB)
        std::vector<uint64_t> page_attributes; // memory attributes of each page of the image, then
        size_t attribute_failures;             // memory-attribute calls that had failed by then
        // Handover: boot_params, the command line and the ramdisk that it names.
        std::vector<uint8_t> boot_params;
        bool has_cmdline;
        std::string cmdline;
        std::vector<uint8_t> ramdisk;
};
extern FuzzKernelStart fuzz_kernel;

// Forgets the last start. `kernel` is the buffer the stub was handed (a handover kernel may run from it
// in place); a PE entry returns `efi_return`.
void fuzz_kernel_reset(const void *kernel, size_t kernel_size, EFI_STATUS efi_return);

// Records a PE entry of `image` at `entry` (which must lie inside the image's loaded-image record).
void fuzz_kernel_observe(EFI_HANDLE image, EFI_PHYSICAL_ADDRESS entry);
