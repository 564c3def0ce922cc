// EFI_GRAPHICS_OUTPUT_PROTOCOL: the screen's mode and block transfers of pixels to and from it.
#pragma once

#include "efi.h"

// Used only when the mode's PixelFormat is PixelBitMask: each mask marks the bits of a 32-bit
// pixel that carry that channel. For the other formats the firmware leaves these masks without
// meaning.
struct EFI_PIXEL_BITMASK {
        uint32_t RedMask;
        uint32_t GreenMask;
        uint32_t BlueMask;
        uint32_t ReservedMask;
};
// This and the later static_asserts pin each record to the firmware's binary layout, so a
// reordered or resized field fails to compile instead of misreading firmware memory.
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

// PixelBltOnly means the mode has no linear framebuffer that can be written directly, so pixels
// reach the screen only through Blt. PixelFormatMax only bounds the range and names no format.
enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
        PixelRedGreenBlueReserved8BitPerColor,
        PixelBlueGreenRedReserved8BitPerColor,
        PixelBitMask,
        PixelBltOnly,
        PixelFormatMax,
};

// PixelsPerScanLine can exceed HorizontalResolution because rows may be padded. Framebuffer
// offsets therefore use it as the stride: with 1024 visible and 1280 per scan line at 4 bytes a
// pixel, row 2 starts at 2 × 1280 × 4 = 10240 bytes.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
        uint32_t Version;
        uint32_t HorizontalResolution;
        uint32_t VerticalResolution;
        EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
        EFI_PIXEL_BITMASK PixelInformation;
        uint32_t PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

// Valid mode numbers run from 0 to MaxMode − 1. Info describes the current Mode, and
// FrameBufferBase is a physical address that is only meaningful when the format is not
// PixelBltOnly.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
        uint32_t MaxMode;
        uint32_t Mode;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
        UINTN SizeOfInfo;
        EFI_PHYSICAL_ADDRESS FrameBufferBase;
        UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

// The byte order is blue, green, red, reserved, which matches
// PixelBlueGreenRedReserved8BitPerColor.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
        uint8_t Blue;
        uint8_t Green;
        uint8_t Red;
        uint8_t Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : uint32_t {
        EfiBltVideoFill,        // the first pixel of the buffer fills the destination rectangle
        EfiBltVideoToBltBuffer, // screen rectangle -> buffer
        EfiBltBufferToVideo,    // buffer -> screen rectangle
        EfiBltVideoToVideo,
        EfiGraphicsOutputBltOperationMax,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x9042a9de, 0x23dc, 0x4a38, { 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a } };

        // Per UEFI, the info record that QueryMode returns is pool memory, and the caller frees it
        // with FreePool.
        EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode_number, UINTN *size_of_info,
                                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
        EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode_number);
        // Delta is the buffer's row length in bytes; 0 means width × 4.
        EFI_STATUS(EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *blt_buffer,
                                EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN source_x, UINTN source_y,
                                UINTN destination_x, UINTN destination_y, UINTN width, UINTN height, UINTN delta);
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);
