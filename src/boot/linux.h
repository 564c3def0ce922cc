// Starting the embedded kernel: path choice, the firmware-loader path, the own PE loader and the
// initrd media that serve the initrd to the kernel.
#pragma once

#include "efi/device-path.h"
#include "efi/load-file2.h"
#include "efi/memory-attribute.h"
#include "efi/system-table.h"
#include "util.h"

// Returns only when the kernel could not be started or its entry point returned.
EFI_STATUS linux_exec(EFI_HANDLE parent_image, const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd);

// What validate_payload accepts during the one LoadImage call of the kernel; lives on linux_exec's stack.
struct PayloadCheck {
        const void *buffer;
        size_t buffer_size;
        const EFI_DEVICE_PATH_PROTOCOL *device_path; // compared by pointer, never by content
};
bool validate_payload(const void *validator_data, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                      size_t file_size);

// One code section of the kernel as the own loader marked it read-only and executable.
struct nx_section {
        uint64_t address;
        uint64_t size;
};
EFI_STATUS memory_mark_ro_x(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const nx_section *section);
EFI_STATUS memory_mark_rw_nx(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const nx_section *section);

// The memory-mapped device path that names the kernel buffer: one node and the end node.
struct KernelDevicePath {
        MEMMAP_DEVICE_PATH memmap;
        EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(KernelDevicePath) == 28);

// The initrd media: the vendor media path the kernel looks for, and the LoadFile2 record served on it.
struct InitrdMediaDevicePath {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(InitrdMediaDevicePath) == 24);
extern const InitrdMediaDevicePath initrd_media_device_path;

// Installed as the EFI_LOAD_FILE2_PROTOCOL interface: its first field is the protocol's only member.
struct InitrdMedia {
        decltype(EFI_LOAD_FILE2_PROTOCOL::LoadFile) load_file;
        const void *address; // not owned; stays in place while installed
        uint64_t length;
};
static_assert(offsetof(InitrdMedia, load_file) == offsetof(EFI_LOAD_FILE2_PROTOCOL, LoadFile));

// *ret_handle must be null on entry; it is left untouched for an empty initrd.
EFI_STATUS register_initrd_media(const void *address, size_t length, EFI_HANDLE *ret_handle);
void unregister_initrd_media(EFI_HANDLE handle);
EFI_STATUS EFIAPI initrd_media_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                         BOOLEAN boot_policy, UINTN *buffer_size, void *buffer);

// Enters a kernel's PE entry point in the firmware convention. A plain indirect call on the firmware;
// host tests link a recorder in its place, since a kernel in a host buffer cannot run.
EFI_STATUS linux_call_efi_entry(EFI_PHYSICAL_ADDRESS entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
