// The ".splash" picture is decoded by the stub's own BMP reader. Input: the picture's bytes, handed to
// graphics_splash with a small screen, then decoded once more into a buffer of exactly the picture's
// size, so that a picture larger than the screen reaches the decoder too. The runs allow inputs of up to
// 64 MiB (options/fuzz-splash), enough for the pixels of a 1-bit 32768x16384 picture.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi/graphics-output.h"
#include "splash.h"
#include "support/fuzz-firmware.h"

namespace {

constexpr uint32_t SCREEN_W = 64, SCREEN_H = 48;
constexpr uint64_t MAX_DECODED_PIXELS = 1ULL << 26;
EFI_GRAPHICS_OUTPUT_BLT_PIXEL screen[SCREEN_W * SCREEN_H];

bool inside(UINTN x, UINTN y, UINTN w, UINTN h) {
        return x <= SCREEN_W && y <= SCREEN_H && w <= SCREEN_W - x && h <= SCREEN_H - y;
}

// Touches every pixel of the buffer the stub passes, so ASan sees a buffer smaller than the rectangle.
EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h,
                      UINTN delta) {
        if (!buf || w == 0 || h == 0 || delta != 0)
                return EFI_INVALID_PARAMETER;
        switch (op) {
        case EfiBltVideoFill:
                if (!inside(dx, dy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                screen[(dy + y) * SCREEN_W + dx + x] = buf[0];
                return EFI_SUCCESS;
        case EfiBltVideoToBltBuffer:
                if (!inside(sx, sy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                buf[y * w + x] = screen[(sy + y) * SCREEN_W + sx + x];
                return EFI_SUCCESS;
        case EfiBltBufferToVideo:
                if (!inside(dx, dy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                screen[(dy + y) * SCREEN_W + dx + x] = buf[y * w + x];
                return EFI_SUCCESS;
        default:
                return EFI_UNSUPPORTED;
        }
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = { 0, SCREEN_W, SCREEN_H, PixelBlueGreenRedReserved8BitPerColor, {}, SCREEN_W };
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode = { 1, 0, &info, sizeof(info), 0, 0 };
EFI_GRAPHICS_OUTPUT_PROTOCOL gop = { nullptr, nullptr, blt, &mode };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz_firmware_setup();
        fuzz_firmware_install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, &gop);

        // An exact-size heap copy: ASan reports any read past the end of the section.
        uint8_t *content = static_cast<uint8_t *>(malloc(size ? size : 1));
        memcpy(content, data, size);

        (void) graphics_splash(content, size);

        // The second decode allocates here, outside the firmware: pictures whose pixels would not fit the
        // process (a 1-bit 32768x16384 picture needs 2 GiB of them) are left to graphics_splash alone.
        BmpDib dib;
        if (splash_check_bmp(content, size, &dib) == EFI_SUCCESS &&
            (uint64_t) dib.width * dib.height <= MAX_DECODED_PIXELS) {
                size_t n = (size_t) dib.width * dib.height;
                auto *buf = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(malloc(n ? n * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) : 1));
                memset(buf, 0, n * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
                splash_convert_pixels(&dib, content, buf);
                free(buf);
        }
        free(content);
        return 0;
}
