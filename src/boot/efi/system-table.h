// The system table and the boot and runtime services tables, in firmware layout.
#pragma once

#include "efi.h"

// Only pointers to these two types appear below, so forward declarations are enough and the
// protocol headers need not be included.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Starts every firmware table. CRC32 covers HeaderSize bytes with the CRC32 field taken as zero,
// and Signature tells which table this is.
struct EFI_TABLE_HEADER {
        uint64_t Signature;
        uint32_t Revision;
        uint32_t HeaderSize;
        uint32_t CRC32;
        uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// A 16-byte GUID followed by an 8-byte pointer, 24 bytes in all, with no padding.
struct EFI_CONFIGURATION_TABLE {
        EFI_GUID VendorGuid;
        void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT event, void *context);

// Valid only until ExitBootServices succeeds. After that, none of these pointers may be called.
struct EFI_BOOT_SERVICES {
        EFI_TABLE_HEADER Hdr;
        // Returns the previous level, which must be handed back to RestoreTPL, so the two calls
        // nest in pairs.
        EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL new_tpl);
        void(EFIAPI *RestoreTPL)(EFI_TPL old_tpl);
        // Counts 4 KiB pages, so 10000 bytes need (10000 + 4095) / 4096 = 3 pages. memory is also
        // an input when the allocation type asks for a fixed or maximum address.
        EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory);
        EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
        // Called in two steps: a short buffer gives EFI_BUFFER_TOO_SMALL and the size needed.
        // Entries must be walked by descriptor_size, which can exceed the descriptor struct, and
        // key must be passed to ExitBootServices.
        EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *size, void *map, UINTN *key, UINTN *descriptor_size,
                                         uint32_t *descriptor_version);
        // Memory from AllocatePool is returned with FreePool, not FreePages.
        EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
        EFI_STATUS(EFIAPI *FreePool)(void *buffer);
        EFI_STATUS(EFIAPI *CreateEvent)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void *context,
                                        EFI_EVENT *event);
        // trigger_time is in units of 100 ns, so one second is 10,000,000.
        EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, uint32_t type, uint64_t trigger_time);
        // Blocks until one of n events is signalled and stores its position in index. Per UEFI, it
        // must be called at TPL_APPLICATION.
        EFI_STATUS(EFIAPI *WaitForEvent)(UINTN n, EFI_EVENT *events, UINTN *index);
        EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT event);
        EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
        EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT event);
        EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                     EFI_INTERFACE_TYPE type, void *interface);
        EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, void *old_interface,
                                                       void *new_interface);
        EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
        // Returns the interface that handle carries for the GUID, or fails when the handle lacks
        // it.
        EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
        // An unused slot. It must stay, or every later entry would shift by 8 bytes:
        // HandleProtocol sits at 0x98, this slot at 0xa0.
        void *Reserved;
        EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
        EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, void *search_key,
                                         UINTN *buffer_size, EFI_HANDLE *buffer);
        EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                             EFI_HANDLE *device);
        // A null table removes the entry with that GUID.
        EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, void *table);
        // If source_buffer is not null, the image is read from those source_size bytes, and
        // device_path only names where it came from. Otherwise the firmware reads the image from
        // device_path.
        EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                      EFI_DEVICE_PATH_PROTOCOL *device_path, void *source_buffer, UINTN source_size,
                                      EFI_HANDLE *image_handle);
        EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data);
        EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                                 CHAR16 *exit_data);
        EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE image_handle);
        // map_key must come from the latest GetMemoryMap. If the map changed in between, the call
        // fails, and the map has to be fetched again before retrying, with no further allocations.
        EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
        EFI_STATUS(EFIAPI *GetNextMonotonicCount)(uint64_t *count);
        EFI_STATUS(EFIAPI *Stall)(UINTN microseconds);
        // timeout is in seconds, and 0 turns the watchdog off.
        EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN timeout, uint64_t watchdog_code, UINTN data_size,
                                             CHAR16 *watchdog_data);
        EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE controller, EFI_HANDLE *driver_image_handle,
                                              EFI_DEVICE_PATH_PROTOCOL *remaining_device_path, BOOLEAN recursive);
        EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver_image_handle,
                                                 EFI_HANDLE child_handle);
        EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                         EFI_HANDLE agent_handle, EFI_HANDLE controller_handle, uint32_t attributes);
        EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent_handle,
                                          EFI_HANDLE controller_handle);
        EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID *protocol, void **entry_buffer,
                                                    UINTN *entry_count);
        EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID ***protocol_buffer,
                                               UINTN *protocol_buffer_count);
        // The firmware allocates the handle array itself, and the caller frees it with FreePool.
        EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                               void *search_key, UINTN *no_handles, EFI_HANDLE **buffer);
        // Returns the first instance found for the GUID, whichever handle carries it.
        EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
        // Variadic: (handle*, then GUID pointer / interface pairs, ending with a null GUID pointer).
        EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *handle, ...);
        // Takes the same argument list as the install call, ending with a null GUID pointer.
        EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);
        EFI_STATUS(EFIAPI *CalculateCrc32)(const void *data, UINTN data_size, uint32_t *crc32);
        void(EFIAPI *CopyMem)(void *destination, const void *source, UINTN length);
        void(EFIAPI *SetMem)(void *buffer, UINTN size, uint8_t value);
        EFI_STATUS(EFIAPI *CreateEventEx)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                          const void *context, const EFI_GUID *event_group, EFI_EVENT *event);
};
// The header is 24 bytes (0x18) and every entry 8 bytes, so entry k (from 0) sits at 0x18 + 8k.
// Entry 2, AllocatePages, is at 0x28, and 44 entries give 0x18 + 0x160 = 0x178.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xc8);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xf8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

// The values are fixed by UEFI, so their order must not change.
enum EFI_RESET_TYPE : uint32_t {
        EfiResetCold,
        EfiResetWarm,
        EfiResetShutdown,
        EfiResetPlatformSpecific,
};

struct EFI_TIME_CAPABILITIES {
        uint32_t Resolution;
        uint32_t Accuracy;
        BOOLEAN SetsToZero;
};

// Unlike the boot services, these stay callable after ExitBootServices. A 24-byte header plus 14
// entries gives 0x18 + 0x70 = 0x88.
struct EFI_RUNTIME_SERVICES {
        EFI_TABLE_HEADER Hdr;
        EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
        EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *time);
        EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
        EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN enable, EFI_TIME *time);
        EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN map_size, UINTN descriptor_size, uint32_t descriptor_version,
                                                 void *virtual_map);
        EFI_STATUS(EFIAPI *ConvertPointer)(UINTN debug_disposition, void **address);
        // data_size is in and out. A short buffer gives EFI_BUFFER_TOO_SMALL and the size needed,
        // and attributes may be null when they are not wanted.
        EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes,
                                        UINTN *data_size, void *data);
        EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor);
        // A data_size of 0 deletes the variable rather than storing an empty one.
        EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes,
                                        UINTN data_size, const void *data);
        EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(uint32_t *high_count);
        // Per UEFI, this call does not return.
        void(EFIAPI *ResetSystem)(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, void *data);
        // These two entries are kept untyped. They still hold their 8-byte slots, so
        // QueryVariableInfo keeps its offset.
        void *UpdateCapsule;
        void *QueryCapsuleCapabilities;
        EFI_STATUS(EFIAPI *QueryVariableInfo)(uint32_t attributes, uint64_t *max_storage, uint64_t *remaining_storage,
                                              uint64_t *max_variable_size);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

// FirmwareRevision leaves 4 bytes of padding before ConsoleInHandle at 40. From there, each field
// is 8 bytes: ConOut at 64, BootServices at 96, ConfigurationTable at 112.
struct EFI_SYSTEM_TABLE {
        EFI_TABLE_HEADER Hdr;
        CHAR16 *FirmwareVendor;
        uint32_t FirmwareRevision;
        EFI_HANDLE ConsoleInHandle;
        void *ConIn;
        EFI_HANDLE ConsoleOutHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
        EFI_HANDLE StandardErrorHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
        EFI_RUNTIME_SERVICES *RuntimeServices;
        EFI_BOOT_SERVICES *BootServices;
        UINTN NumberOfTableEntries;
        EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// The process-wide firmware table pointers, set by the entry point (null before it).
extern EFI_SYSTEM_TABLE *ST;
// BS is only valid until ExitBootServices succeeds. RT stays usable afterwards.
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

// Typed protocol lookup: each protocol record names its GUID as a static member `guid`, so the type
// and the GUID asked for can never disagree.
template <class T>
inline EFI_STATUS locate_protocol(T **out) {
        // A null registration asks for the first matching instance. The cast only changes the
        // pointer's static type, so the firmware writes the interface straight into *out.
        return BS->LocateProtocol(&T::guid, nullptr, reinterpret_cast<void **>(out));
}

template <class T>
inline EFI_STATUS handle_protocol(EFI_HANDLE handle, T **out) {
        // Unlike locate_protocol, this looks only at the one handle and fails if that handle lacks
        // the protocol.
        return BS->HandleProtocol(handle, &T::guid, reinterpret_cast<void **>(out));
}

// Looks up a configuration table by GUID; null when the firmware has none.
void *find_configuration_table(const EFI_GUID &guid);
