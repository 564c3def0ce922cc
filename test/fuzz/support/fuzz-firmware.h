// A minimal firmware for the fuzz targets: enough system table for logging, pool and page allocation,
// configuration tables and protocol lookup, with every allocation backed by malloc so that ASan and
// LeakSanitizer see the stub's buffers. A halt (Stall of 60 s) aborts the process, so an assertion or
// an allocation failure that outside bytes can reach is reported as a crash.
//
// Beyond that it keeps the firmware's rules where targets reach them: variables, protocol installation
// on handles, LocateDevicePath, LoadImage (from a buffer or from a volume, asking the security protocols
// first), StartImage and UnloadImage, and a memory-attribute protocol that watches the ranges it is given.
// A broken rule (a range outside allocated pages, a write into read-only pages, pages returned while
// read-only, a malformed device path) aborts with a message.
//
// Services a target needs and that are missing here stay null: calling one crashes at once, which names
// the service in the stack trace; add it here rather than working around it in a target.
#pragma once

#include "efi/device-path.h"
#include "efi/system-table.h"

// Installs ST/BS/RT (once) and drops what the previous input left: configuration tables, protocols,
// variables, images, memory attributes, policies, console text. Every target calls it at the start of
// each input.
void fuzz_firmware_setup(void);

// The largest pool block or page run the firmware gives (1 GiB after setup); larger requests fail with
// EFI_OUT_OF_RESOURCES, as on a machine without that much free memory.
void fuzz_firmware_set_allocation_limit(uint64_t bytes);

// Installs a protocol interface on a handle (null: a new handle of the fake firmware's own). LocateProtocol
// returns the first interface installed for a GUID; HandleProtocol and OpenProtocol match the handle.
EFI_HANDLE fuzz_firmware_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);

// Whether a handle holds a protocol, and protocols installed for a GUID over all handles.
bool fuzz_firmware_has_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
size_t fuzz_firmware_count_protocol(const EFI_GUID &guid);

// The next InstallMultipleProtocolInterfaces fails with this status (EFI_SUCCESS: none fails).
void fuzz_firmware_fail_next_install(EFI_STATUS status);

// Installs a configuration table as the firmware would (InstallConfigurationTable rules: a null table
// removes the entry).
void fuzz_firmware_install_configuration_table(const EFI_GUID &guid, void *table);

// A variable that GetVariable answers (EFI_BUFFER_TOO_SMALL with the size first, as firmware does); a
// read_status other than EFI_SUCCESS makes every read of it fail with that status. Data is copied.
void fuzz_firmware_set_variable(const EFI_GUID &vendor, const CHAR16 *name, const void *data, size_t size,
                                EFI_STATUS read_status);

// Page runs allocated and not freed yet. Leaked pool blocks and pages are reported by LeakSanitizer once
// nothing references them; a target that wants a run's release checked at once asks here. Runs below
// 4 GiB are mappings of their own, which LeakSanitizer does not see.
size_t fuzz_firmware_live_page_runs(void);
// The live page run that holds [addr, addr + size), if any.
bool fuzz_firmware_page_run_of(uint64_t addr, uint64_t size, uint64_t *ret_start, uint64_t *ret_bytes);

// Called with every pool block just before FreePool releases it (null: none).
void fuzz_firmware_set_free_pool_hook(void (*hook)(void *block));

// The last console text (at most a few hundred characters), for targets that want to look at messages.
const char *fuzz_firmware_console_tail(void);
// Messages printed since setup (every line that reached the console).
size_t fuzz_firmware_console_lines(void);

// ---- images ----

struct FuzzImagePolicy {
        EFI_STATUS security_verdict;  // what the firmware's own security check answers
        bool handle_on_refusal;       // EFI_SECURITY_VIOLATION still hands out a handle, as firmware may
        bool prefer_security2;        // which protocol LoadImage asks when both are installed
        bool load_foreign_machine;    // images of another machine load, and StartImage refuses them
        EFI_STATUS start_status;      // what a started x86-64 image returns
};
void fuzz_firmware_set_image_policy(const FuzzImagePolicy &policy);

// Installs EFI_SECURITY_ARCH_PROTOCOL and/or EFI_SECURITY2_ARCH_PROTOCOL with the firmware's own check.
void fuzz_firmware_install_security(bool security, bool security2);
// Whether both installed protocols carry the firmware's own functions again.
bool fuzz_firmware_security_restored(void);

// Images loaded and not unloaded, and LoadImage calls since setup.
size_t fuzz_firmware_loaded_images(void);
size_t fuzz_firmware_load_image_calls(void);

// ---- memory attributes ----

struct FuzzMemoryAttributePolicy {
        bool refuse_unaligned; // ranges not on page boundaries fail with EFI_INVALID_PARAMETER (else rounded out)
        uint32_t fail_call;    // the n-th Set/Clear call (from 1) fails with EFI_DEVICE_ERROR; 0: none
};
void fuzz_firmware_install_memory_attribute(const FuzzMemoryAttributePolicy &policy);
// The attributes of the page that holds addr (0: none), and the Set/Clear calls that failed since setup.
uint64_t fuzz_firmware_page_attributes(uint64_t addr);
size_t fuzz_firmware_memory_attribute_failures(void);
// Frees the page runs that the stub may keep on purpose, since handing them back could give the next
// owner read-only memory: those that still hold read-only pages, and those for which a memory-attribute
// call failed. Returns how many there were.
size_t fuzz_firmware_release_withheld_runs(void);

// ---- device paths ----

// Bytes of a device path up to and including its end node; aborts on a malformed path.
size_t fuzz_device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp);
