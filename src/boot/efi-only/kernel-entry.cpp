// The jumps into the kernel. Host tests link recorders in their place.
#include "linux.h"
#include "linux_x86.h"

// The kernel's EFI entry takes the image handle and system table under the EFI calling convention
// and returns a status.
typedef EFI_STATUS(EFIAPI *kernel_efi_entry_fn)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
// The handover entry uses the System V convention, adds the boot parameters and returns nothing.
typedef void(SYSVAPI *kernel_handover_fn)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table, void *boot_params);

// The physical address is called as it stands, so it must be where the kernel's entry code lies.
EFI_STATUS linux_call_efi_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        return ((kernel_efi_entry_fn) (uintptr_t) entry)(image, system_table);
}

// Returns only if the kernel's handover entry returns.
void linux_call_handover_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                               void *boot_params) {
        ((kernel_handover_fn) (uintptr_t) entry)(image, system_table, boot_params);
}
