// Base UEFI types, status codes and GUIDs, written for this stub.
// Every record that crosses the firmware boundary carries static_asserts on its layout.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Firmware calls and callbacks use the Microsoft x64 convention on the EFI target and in host builds.
#define EFIAPI __attribute__((ms_abi))
// The kernel's handover entry and shim's verification function use the System V convention.
#define SYSVAPI __attribute__((sysv_abi))

// UINTN and INTN follow the host's pointer-sized types; the static_assert below pins them to 8
// bytes.
typedef size_t UINTN;
typedef ptrdiff_t INTN;
typedef uint8_t BOOLEAN;
// char16_t lets u"" literals serve directly as CHAR16 strings.
typedef char16_t CHAR16;
typedef char CHAR8;
// As a UINTN, a status has 64 bits, and the error flag is the top one.
typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef uint64_t EFI_PHYSICAL_ADDRESS;
typedef uint64_t EFI_VIRTUAL_ADDRESS;
typedef UINTN EFI_TPL;

// Layout assertions throughout the headers assume 8-byte pointers and UINTN, so any other width is
// refused at compile time.
static_assert(sizeof(UINTN) == 8 && sizeof(void *) == 8, "x86-64 only");

#ifndef TRUE
// Defined only when no other header has already defined TRUE, so an existing definition wins.
#define TRUE ((BOOLEAN) 1)
#define FALSE ((BOOLEAN) 0)
#endif

// Errors carry the top bit and warnings (1 to 7) and EFI_SUCCESS do not, so EFI_ERROR is false for
// a warning. For example efi_error_code(14), EFI_NOT_FOUND, is 0x800000000000000E.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
constexpr EFI_STATUS efi_error_code(uint64_t n) { return EFI_ERROR_BIT | n; }
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = efi_error_code(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = efi_error_code(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_code(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error_code(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);
constexpr EFI_STATUS EFI_CRC_ERROR = efi_error_code(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error_code(28);
constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_code(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = efi_error_code(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = efi_error_code(33);
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = efi_error_code(34);
constexpr EFI_STATUS EFI_HTTP_ERROR = efi_error_code(35);

struct EFI_GUID {
        uint32_t Data1;
        uint16_t Data2;
        uint16_t Data3;
        uint8_t Data4[8];

        // Compares field by field instead of with memcmp so it stays constexpr and works on the
        // static guid members in constant expressions.
        constexpr bool operator==(const EFI_GUID &o) const {
                if (Data1 != o.Data1 || Data2 != o.Data2 || Data3 != o.Data3)
                        return false;
                for (int i = 0; i < 8; i++)
                        if (Data4[i] != o.Data4[i])
                                return false;
                return true;
        }
};
// 4 + 2 + 2 + 8 bytes, with no padding.
static_assert(sizeof(EFI_GUID) == 16);

// Pad1 keeps Nanosecond at offset 8 and Pad2 brings the total to 16.
struct EFI_TIME {
        uint16_t Year;
        uint8_t Month;
        uint8_t Day;
        uint8_t Hour;
        uint8_t Minute;
        uint8_t Second;
        uint8_t Pad1;
        uint32_t Nanosecond;
        int16_t TimeZone;
        uint8_t Daylight;
        uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// The uint32_t underlying type matches the 4-byte field the firmware uses. Values count up from 0,
// so EfiUnacceptedMemoryType is 15 and EfiMaxMemoryType, 16, is a bound rather than a type.
enum EFI_MEMORY_TYPE : uint32_t {
        EfiReservedMemoryType,
        EfiLoaderCode,
        EfiLoaderData,
        EfiBootServicesCode,
        EfiBootServicesData,
        EfiRuntimeServicesCode,
        EfiRuntimeServicesData,
        EfiConventionalMemory,
        EfiUnusableMemory,
        EfiACPIReclaimMemory,
        EfiACPIMemoryNVS,
        EfiMemoryMappedIO,
        EfiMemoryMappedIOPortSpace,
        EfiPalCode,
        EfiPersistentMemory,
        EfiUnacceptedMemoryType,
        EfiMaxMemoryType,
};

// MaxAllocateType, 3, is a bound, not an allocation type.
enum EFI_ALLOCATE_TYPE : uint32_t {
        AllocateAnyPages,
        AllocateMaxAddress,
        AllocateAddress,
        MaxAllocateType,
};

enum EFI_INTERFACE_TYPE : uint32_t {
        EFI_NATIVE_INTERFACE,
};

// Values from 0: AllHandles 0, ByRegisterNotify 1, ByProtocol 2.
enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
        AllHandles,
        ByRegisterNotify,
        ByProtocol,
};

constexpr uint64_t EFI_PAGE_SIZE = 4096;
// EFI_PAGE_SIZE must equal 1 << EFI_PAGE_SHIFT, since EFI_SIZE_TO_PAGES uses both: 4097 bytes
// gives 1 + 1 = 2 pages, 4096 gives 1, and 0 gives 0.
constexpr uint64_t EFI_PAGE_SHIFT = 12;
// Pages needed for n bytes; callers check n against their own limits before this.
constexpr uint64_t EFI_SIZE_TO_PAGES(uint64_t n) { return (n >> EFI_PAGE_SHIFT) + ((n & (EFI_PAGE_SIZE - 1)) ? 1 : 0); }

// Attribute bits combine with |, so non-volatile, boot-service and runtime access together make
// 0x7.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
