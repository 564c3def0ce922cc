// The entry point and the boot flow.
#pragma once

#include "efi/system-table.h"

extern "C" EFI_STATUS EFIAPI efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
EFI_STATUS run(EFI_HANDLE image);
