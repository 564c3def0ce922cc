// EFI_SHELL_PARAMETERS_PROTOCOL: the arguments when a UEFI shell starts the image.
#pragma once

#include "efi.h"

struct EFI_SHELL_PARAMETERS_PROTOCOL {
        static constexpr EFI_GUID guid = { 0x752f3136, 0x4e16, 0x4fdc, { 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca } };

        CHAR16 **Argv;
        UINTN Argc;
        void *StdIn;
        void *StdOut;
        void *StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);
