// The jumps into a kernel, for the fuzz targets: no kernel can run in a process, so the call returns
// at once, as a kernel whose entry point came back would.
#include "linux.h"
#include "linux_x86.h"

EFI_STATUS linux_call_efi_entry(EFI_PHYSICAL_ADDRESS, EFI_HANDLE, EFI_SYSTEM_TABLE *) {
        return EFI_ABORTED;
}

void linux_call_handover_entry(EFI_PHYSICAL_ADDRESS, EFI_HANDLE, EFI_SYSTEM_TABLE *, void *) {}
