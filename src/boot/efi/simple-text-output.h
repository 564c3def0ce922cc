// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (ConOut).
#pragma once

#include "efi.h"

// The firmware's live console state, which callers read rather than write. The one-byte
// CursorVisible is followed by padding, bringing the size from 21 to 24.
struct SIMPLE_TEXT_OUTPUT_MODE {
        int32_t MaxMode;
        int32_t Mode;
        int32_t Attribute;
        int32_t CursorColumn;
        int32_t CursorRow;
        BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x387477c2, 0x69c7, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

        // extended_verification asks the device for a more thorough reset.
        EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended_verification);
        EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
        EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
        // Reports the text grid of a mode. Per UEFI, mode 0 is always 80 × 25, and a mode the
        // device lacks returns an error.
        EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode_number, UINTN *columns,
                                      UINTN *rows);
        EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode_number);
        // Per UEFI, the low nibble holds the foreground color and bits 4–6 the background color.
        EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
        EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
        EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
        EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);
        SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
// Reset sits at 0, and each entry takes 8 bytes, so SetAttribute, the sixth entry, lands at 40 and
// Mode, after nine function pointers, at 72.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);
