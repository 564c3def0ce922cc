// A minimal firmware for the fuzz targets: enough system table for logging, pool and page allocation,
// configuration tables and protocol lookup, with every allocation backed by malloc so that ASan and
// LeakSanitizer see the stub's buffers. A halt (Stall of 60 s) aborts the process, so an assertion or
// an allocation failure that outside bytes can reach is reported as a crash.
//
// Services a target needs and that are missing here stay null: calling one crashes at once, which names
// the service in the stack trace; add it here rather than working around it in a target.
#pragma once

#include "efi/system-table.h"

// Installs ST/BS/RT (once) and drops what the previous input left: configuration tables, protocols,
// console text. Every target calls it at the start of each input.
void fuzz_firmware_setup(void);

// Installs a protocol interface on a handle (null: a handle of the fake firmware's own). LocateProtocol
// returns the first interface installed for a GUID; HandleProtocol and OpenProtocol match the handle.
EFI_HANDLE fuzz_firmware_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);

// Installs a configuration table as the firmware would (InstallConfigurationTable rules: a null table
// removes the entry).
void fuzz_firmware_install_configuration_table(const EFI_GUID &guid, void *table);

// Page runs allocated and not freed yet. Leaked pool blocks and pages are reported by LeakSanitizer once
// nothing references them; a target that wants a run's release checked at once asks here.
size_t fuzz_firmware_live_page_runs(void);

// The last console text (at most a few hundred characters), for targets that want to look at messages.
const char *fuzz_firmware_console_tail(void);
