// Memory and string primitives and the formatting engine.
#pragma once

#include "efi/efi.h"

// The compiler may emit calls to these; the stub defines them itself (there is no C library). The
// declarations match the C library's, so host tests can include both.
extern "C" {
void *memcpy(void *dest, const void *src, size_t n) noexcept;
void *memset(void *p, int c, size_t n) noexcept;
int memcmp(const void *a, const void *b, size_t n) noexcept;
}
// The const-correct pair C++ expects, both naming the one C function.
extern "C++" {
void *memchr(void *p, int c, size_t n) noexcept __asm__("memchr");
const void *memchr(const void *p, int c, size_t n) noexcept __asm__("memchr");
}

// Zeroes n bytes in a way the optimiser cannot drop, for secrets in buffers about to be released.
void explicit_bzero_safe(void *p, size_t n);

char *str8_dup_n(const char *s, size_t n);
CHAR16 *str16_dup_n(const CHAR16 *s, size_t n);
int str16_compare(const CHAR16 *a, const CHAR16 *b);
int str8_compare_n(const char *a, const char *b, size_t n);
int str16_compare_nocase(const CHAR16 *a, const CHAR16 *b);
CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix);
CHAR16 *xstrn8_to_16(const char *str8, size_t n);
// xstrn8_to_16 for outside texts whose size the stub does not control: null when the pool refuses.
CHAR16 *strn8_to_16(const char *str8, size_t n);
inline CHAR16 *xstr8_to_16(const char *str8) { return xstrn8_to_16(str8, SIZE_MAX); }

size_t str8_len(const char *s);
size_t str16_len(const CHAR16 *s);
size_t str8_len_n(const char *s, size_t n);   // bounded: never reads past n bytes
size_t str16_len_n(const CHAR16 *s, size_t n);

// The formatting engine: returns a new pool string with return_string, else prints on ConOut and returns null.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list args, bool return_string);
CHAR16 *xformat16(const char *format, ...);
// The text "%m" shows for a status, or null for a status without one (shown in hexadecimal).
const char *efi_status_text(EFI_STATUS status);
