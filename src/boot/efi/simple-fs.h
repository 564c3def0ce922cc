// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, the file protocol and EFI_FILE_INFO.
#pragma once

#include "efi.h"

// Per UEFI, the valid open modes are READ, READ|WRITE and READ|WRITE|CREATE. CREATE occupies the
// top bit.
constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001ULL;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;

// These bits appear in EFI_FILE_INFO.Attribute and serve as the attributes argument to Open when
// it creates a file. EFI_FILE_DIRECTORY tells directories from files.
constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;

// Every open file or directory is its own instance of this record. Open resolves file_name
// relative to self, and each handle needs its own Close.
struct EFI_FILE_PROTOCOL {
        uint64_t Revision;
        EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *file_name,
                                 uint64_t open_mode, uint64_t attributes);
        EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
        EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *self);
        // On return, buffer_size holds the number of bytes read. On a directory, each call yields
        // one EFI_FILE_INFO entry, and a size of 0 marks the end.
        EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer);
        EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, const void *buffer);
        EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, uint64_t *position);
        EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, uint64_t position);
        // With EFI_FILE_INFO_ID, this fills an EFI_FILE_INFO. If buffer_size is too small, the
        // call returns EFI_BUFFER_TOO_SMALL with the needed size, so callers call it twice.
        EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN *buffer_size,
                                    void *buffer);
        EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN buffer_size,
                                    const void *buffer);
        EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *self);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 88);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

        uint64_t Revision;
        // Returns the volume's root directory handle, from which every other path is opened.
        EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

constexpr EFI_GUID EFI_FILE_INFO_ID = { 0x09576e92, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

// The record is variable-length. Size counts the 80-byte header plus the null-terminated FileName:
// "a.efi" is 6 CHAR16 with the null, so Size is 80 + 12 = 92.
struct EFI_FILE_INFO {
        uint64_t Size;
        uint64_t FileSize;
        uint64_t PhysicalSize;
        // EFI_TIME is 16 bytes, so three times after 24 bytes of sizes put Attribute at 24 + 48 =
        // 72.
        EFI_TIME CreateTime;
        EFI_TIME LastAccessTime;
        EFI_TIME ModificationTime;
        uint64_t Attribute;
        CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
