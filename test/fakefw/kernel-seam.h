// Host replacement of the jumps into the kernel: records each call and lets a test play the kernel.
#pragma once

#include <functional>
#include <vector>

#include "efi/system-table.h"

namespace fakefw {

struct KernelCall {
        bool handover;              // the x86 handover entry, else the PE entry point
        EFI_PHYSICAL_ADDRESS entry; // the address jumped to
        EFI_HANDLE image;
        EFI_SYSTEM_TABLE *system_table;
        void *boot_params; // handover only
};

// Runs in place of the kernel, at the moment of the jump; its status is what a PE entry returns (the
// handover entry's is dropped). Without a handler the entry returns EFI_SUCCESS.
extern std::function<EFI_STATUS(const KernelCall &call)> kernel_seam_handler;
extern std::vector<KernelCall> kernel_seam_calls;

inline void kernel_seam_reset() {
        kernel_seam_handler = nullptr;
        kernel_seam_calls.clear();
}

} // namespace fakefw
