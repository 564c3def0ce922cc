#include "kernel-seam.h"

// The seams of src/boot/linux.h and linux_x86.h, declared here: those headers pull in the stub's own
// memcpy declarations, which clash with the C library's in this file. A mismatch fails to link.
EFI_STATUS linux_call_efi_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
void linux_call_handover_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                               void *boot_params);

namespace fakefw {
std::function<EFI_STATUS(const KernelCall &call)> kernel_seam_handler;
std::vector<KernelCall> kernel_seam_calls;
} // namespace fakefw

static EFI_STATUS kernel_seam_enter(const fakefw::KernelCall &call) {
        fakefw::kernel_seam_calls.push_back(call);
        return fakefw::kernel_seam_handler ? fakefw::kernel_seam_handler(call) : EFI_SUCCESS;
}

EFI_STATUS linux_call_efi_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        return kernel_seam_enter({ false, entry, image, system_table, nullptr });
}

void linux_call_handover_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                               void *boot_params) {
        (void) kernel_seam_enter({ true, entry, image, system_table, boot_params });
}
