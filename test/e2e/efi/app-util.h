// Small helpers shared by the bench's own EFI applications (the probe payload and the launcher):
// console output in plain ASCII, hex and decimal numbers, file reading from a volume.
#pragma once

#include "efi/efi.h"
#include "efi/simple-fs.h"
#include "efi/simple-text-output.h"
#include "efi/device-path.h"
#include "efi/system-table.h"

extern "C" void *memcpy(void *dst, const void *src, size_t n) noexcept;
extern "C" void *memset(void *dst, int c, size_t n) noexcept;

void app_init(EFI_SYSTEM_TABLE *st);
void out(const char *s);
void out_dec(uint64_t v);
void out_hex(uint64_t v);                      // 0x and 16 digits
void out_hex_bytes(const uint8_t *p, size_t n); // two lower-case digits per byte
void out_line(const char *prefix, const char *text);
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b);
void out_guid(const EFI_GUID &g);

constexpr EFI_GUID LOAD_FILE2_GUID = { 0x4006c0c1, 0xfcb3, 0x403e, { 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d } };
constexpr EFI_GUID INITRD_MEDIA_GUID = { 0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } };
constexpr EFI_GUID DTB_TABLE_GUID = { 0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } };
constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = { 0x1ce1e5bc, 0x7ceb, 0x42f2, { 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b } };

// The handle that serves the initrd through the Linux initrd media vendor device path, or null; on
// success *rest points to what LocateDevicePath left of the path (the end node).
EFI_HANDLE find_initrd_media(EFI_DEVICE_PATH_PROTOCOL **rest);
// The VendorTable of the configuration table with this GUID, or null.
void *find_table(const EFI_GUID &guid);

// Reads a whole file of at most max_size bytes into pool memory (released by the caller with FreePool).
EFI_STATUS app_read_file(EFI_HANDLE device, const CHAR16 *path, size_t max_size, uint8_t **data, size_t *size);
