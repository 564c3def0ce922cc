// The console-control protocol: the switch between text and graphics mode, where firmware has it.
#pragma once

#include "efi.h"

// The uint32_t underlying type gives the 4-byte mode that GetMode and SetMode pass.
// EfiConsoleControlScreenMaxValue equals 2, the count of modes, and is not itself a mode.
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : uint32_t {
        EfiConsoleControlScreenText = 0,
        EfiConsoleControlScreenGraphics = 1,
        EfiConsoleControlScreenMaxValue,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
        static constexpr EFI_GUID guid = { 0xf42f7782, 0x012e, 0x4c12, { 0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21 } };

        EFI_STATUS(EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                                    BOOLEAN *graphics_exists, BOOLEAN *std_in_locked);
        EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
        EFI_STATUS(EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *self, CHAR16 *password);
};
// The static constexpr guid takes no space, so three 8-byte function pointers make 24 bytes.
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 24);
