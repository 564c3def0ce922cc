// A graphics output for the fake firmware: a screen of BLT pixels in memory and a Blt that keeps the
// firmware's rules (rectangles inside the screen, no empty rectangles, Delta 0 meaning width × 4).
#pragma once

#include <vector>

#include "fakefw.h"

#include "efi/graphics-output.h"

namespace fakefw {

class FakeGop {
public:
        // Installs the protocol on a new firmware handle (gone again with the object); the screen starts filled with `initial`.
        FakeGop(Firmware &fw, uint32_t width, uint32_t height,
                EFI_GRAPHICS_OUTPUT_BLT_PIXEL initial = { 0x11, 0x22, 0x33, 0x44 });
        FakeGop(const FakeGop &) = delete;
        ~FakeGop(); // uninstalls the protocol

        EFI_GRAPHICS_OUTPUT_PROTOCOL proto{}; // first: the stub's protocol pointer leads here
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen;

        EFI_GRAPHICS_OUTPUT_BLT_PIXEL &at(uint32_t x, uint32_t y) { return screen.at((size_t) y * info.HorizontalResolution + x); }

        struct Call {
                EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
                UINTN sx, sy, dx, dy, width, height, delta;
                EFI_GRAPHICS_OUTPUT_BLT_PIXEL fill; // the fill colour of a video fill
        };
        std::vector<Call> calls;
        // Blt answers this (and draws nothing) for the operation, when set.
        EFI_STATUS fail[EfiGraphicsOutputBltOperationMax] = {};

private:
        Firmware &fw_;
        EFI_HANDLE handle_ = nullptr;
};

} // namespace fakefw
