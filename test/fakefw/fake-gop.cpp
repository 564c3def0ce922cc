// The fake graphics output.
#include "fake-gop.h"

#include "fakefw-internal.h"

namespace fakefw {

namespace {

// Tests the w by h rectangle at (x, y) against the screen. Each subtraction runs only after its
// coordinate is known not to exceed the screen, so it cannot wrap. On a 640-wide screen, x = 600
// with w = 50 fails because 50 > 640 - 600.
bool inside(const FakeGop *g, UINTN x, UINTN y, UINTN w, UINTN h) {
        UINTN sw = g->info.HorizontalResolution, sh = g->info.VerticalResolution;
        return x <= sw && y <= sh && w <= sw - x && h <= sh - y;
}

// QueryMode and SetMode are not modelled; each is recorded as an unsupported call and answers
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, uint32_t, UINTN *, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **) {
        return Firmware::current()->unsupported("Gop.QueryMode");
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, uint32_t) {
        return Firmware::current()->unsupported("Gop.SetMode");
}

EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                          UINTN h, UINTN delta) {
        Firmware::current()->note("Gop.Blt");
        FakeGop *g = reinterpret_cast<FakeGop *>(self);
        // The call is recorded before any check, so refused calls also show up in calls. The fill
        // colour is kept only for a video fill that has a buffer.
        FakeGop::Call call{ op, sx, sy, dx, dy, w, h, delta, {} };
        if (op == EfiBltVideoFill && buf)
                call.fill = buf[0];
        g->calls.push_back(call);

        // This runs before fail[] is read, so the index into that array stays within its bounds.
        if (op >= EfiGraphicsOutputBltOperationMax || !buf)
                return EFI_INVALID_PARAMETER;
        if (g->fail[op] != EFI_SUCCESS)
                return g->fail[op];
        if (w == 0 || h == 0)
                return EFI_INVALID_PARAMETER;
        // Delta 0 means rows packed with no gap: a width of 10 pixels gives 40 bytes per row.
        if (delta == 0)
                delta = w * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
        // Gives the address of pixel x in row y of the caller's buffer: rows are delta bytes
        // apart, and pixels within a row are adjacent.
        auto row = [&](UINTN x, UINTN y) {
                return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(reinterpret_cast<uint8_t *>(buf) + y * delta) + x;
        };

        switch (op) {
        case EfiBltVideoFill:
                if (!inside(g, dx, dy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                g->at((uint32_t) (dx + x), (uint32_t) (dy + y)) = buf[0];
                return EFI_SUCCESS;
        // The screen rectangle at (sx, sy) is read into the buffer at (dx, dy).
        case EfiBltVideoToBltBuffer:
                if (!inside(g, sx, sy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                *row(dx + x, dy + y) = g->at((uint32_t) (sx + x), (uint32_t) (sy + y));
                return EFI_SUCCESS;
        // The buffer rectangle at (sx, sy) is written to the screen at (dx, dy).
        case EfiBltBufferToVideo:
                if (!inside(g, dx, dy, w, h))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < h; y++)
                        for (UINTN x = 0; x < w; x++)
                                g->at((uint32_t) (dx + x), (uint32_t) (dy + y)) = *row(sx + x, sy + y);
                return EFI_SUCCESS;
        // Only the video-to-video copy reaches here, since larger operation values were refused
        // above.
        default:
                return Firmware::current()->unsupported("Gop.Blt(VideoToVideo)");
        }
}

} // namespace

FakeGop::FakeGop(Firmware &fw, uint32_t width, uint32_t height, EFI_GRAPHICS_OUTPUT_BLT_PIXEL initial) : fw_(fw) {
        info.Version = 0;
        info.HorizontalResolution = width;
        info.VerticalResolution = height;
        info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
        // Rows have no padding, matching the row-major screen vector that at() indexes by
        // HorizontalResolution.
        info.PixelsPerScanLine = width;
        mode.MaxMode = 1;
        mode.Mode = 0;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        proto.QueryMode = gop_query_mode;
        proto.SetMode = gop_set_mode;
        proto.Blt = gop_blt;
        proto.Mode = &mode;
        screen.assign((size_t) width * height, initial);
        // A null handle makes the firmware create a new one; it is kept so the destructor can
        // uninstall from it.
        handle_ = fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, &proto);
}

FakeGop::~FakeGop() {
        fw_.uninstall_protocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL::guid);
}

} // namespace fakefw
