// The boot splash: the image's ".splash" section, a Windows BMP picture, drawn centred on the graphics
// output over a background fill, with the console switched to graphics mode.
#pragma once

#include "efi/graphics-output.h"

// How one colour channel is taken out of a 16- or 32-bit pixel.
struct bmp_channel {
        uint32_t mask;
        uint8_t shift; // trailing zero bits of the mask
        uint8_t scale; // 255 / (2^bits - 1); 0 for masks that cannot be scaled to 8 bits
};

// The header fields a picture is drawn from, as the file holds them.
struct BmpDib {
        uint32_t file_size;   // bfSize
        uint32_t data_offset; // bfOffBits
        uint32_t header_size; // biSize
        uint32_t width;       // biWidth, read unsigned
        uint32_t height;      // biHeight, read unsigned: rows are stored bottom row first
        uint16_t depth;       // biBitCount
        uint32_t compression; // biCompression
        uint32_t colors_used; // biClrUsed
        bmp_channel red, green, blue, alpha; // 16 and 32 bits per pixel; alpha.mask 0: no alpha
};

// The most pixel data a picture may need.
constexpr uint64_t SPLASH_PIXEL_DATA_MAX = 0x4000000;

// Draws the picture of `length` bytes at `content` (not null). EFI_SUCCESS when it was drawn, else the
// first failing status; the boot flow ignores it.
EFI_STATUS graphics_splash(const uint8_t *content, uint64_t length);

// The picture tests: fills `dib` from the headers or says why the picture cannot be shown.
EFI_STATUS splash_check_bmp(const uint8_t *content, uint64_t length, BmpDib *dib);

// Writes the checked picture into `buf` (width × height pixels, top row first) over what it holds.
void splash_convert_pixels(const BmpDib *dib, const uint8_t *content, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf);
