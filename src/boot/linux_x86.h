// Starting a kernel through the x86 EFI handover entry of the Linux boot protocol.
#pragma once

#include "efi/system-table.h"
#include "util.h"

// Returns EFI_UNSUPPORTED or EFI_LOAD_ERROR when the kernel cannot be started this way, and
// EFI_LOAD_ERROR when its handover entry returns.
EFI_STATUS linux_exec_efi_handover(EFI_HANDLE parent_image, const CHAR16 *cmdline, const iovec *kernel,
                                   const iovec *initrd);

// The highest address of the command line for kernels that cannot take one above 4 GiB.
constexpr EFI_PHYSICAL_ADDRESS CMDLINE_PTR_MAX = 0xA0000;

// Enters the kernel's 64-bit handover entry (System V). A plain indirect call on the firmware; host
// tests link a recorder in its place.
void linux_call_handover_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                               void *boot_params);
