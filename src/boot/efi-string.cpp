/*
 * Supplies the C memory functions, 8-bit and UTF-16 string helpers, UTF-8 to UTF-16 conversion and
 * a printf-style formatter for the firmware build. Once BS is set, the memory functions hand
 * copying and filling to the boot services' CopyMem and SetMem; before that they use byte loops.
 * printf_internal walks the format and passes each '%' to handle_format_specifier. That function
 * fills a ConversionSpec and hands it to push_str or push_num, which append to a PrintfState
 * buffer that starts as 128 units on the stack and moves to pool memory through grow_buf. The
 * finished text is either returned as a pool string or written to the console line by line, with
 * the attribute reapplied after each line feed.
 */
#include "efi-string.h"

#include "efi-log.h"
#include "efi/simple-text-output.h"
#include "efi/system-table.h"
#include "util.h"

// ---- memory primitives ----
//
// These stand in for the C library's. The byte loops go through volatile pointers so that the
// optimiser cannot recognise them as a copy or fill idiom and turn them back into calls to the very
// functions they implement.

extern "C" void *memcpy(void *dest, const void *src, size_t n) noexcept {
        // A null or empty source returns dest before dest is even checked, so a zero-length copy
        // never touches memory, even to a null destination.
        if (!src || n == 0)
                return dest;
        if (!dest)
                return nullptr;
        // When BS is set the firmware's CopyMem does the copy; without it the volatile byte loop
        // does.
        if (BS) {
                BS->CopyMem(dest, src, n);
                return dest;
        }
        volatile uint8_t *d = static_cast<volatile uint8_t *>(dest);
        const volatile uint8_t *s = static_cast<const volatile uint8_t *>(src);
        for (size_t i = 0; i < n; i++)
                d[i] = s[i];
        return dest;
}

// The fill value is cut to a byte on both paths, so c = 0x1FF fills with 0xFF.
extern "C" void *memset(void *p, int c, size_t n) noexcept {
        if (!p || n == 0)
                return p;
        if (BS) {
                BS->SetMem(p, n, (uint8_t) c);
                return p;
        }
        volatile uint8_t *d = static_cast<volatile uint8_t *>(p);
        for (size_t i = 0; i < n; i++)
                d[i] = (uint8_t) c;
        return p;
}

// A null pointer sorts below any non-null one and two nulls are equal, even when n is 0. Bytes
// compare unsigned, so 0x80 sorts after 0x7F.
extern "C" int memcmp(const void *a, const void *b, size_t n) noexcept {
        if (!a || !b)
                return !a && !b ? 0 : (!a ? -1 : 1);
        const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
        const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
        for (size_t i = 0; i < n; i++) {
                uint8_t u = x[i], v = y[i];
                if (u != v)
                        return u < v ? -1 : 1;
        }
        return 0;
}

// Defines the C symbol "memchr" (see the declarations in the header).
const void *memchr(const void *p, int c, size_t n) noexcept {
        // c is cut to a byte before matching, and a null p finds nothing.
        if (!p)
                return nullptr;
        const volatile uint8_t *s = static_cast<const volatile uint8_t *>(p);
        for (size_t i = 0; i < n; i++)
                if (s[i] == (uint8_t) c)
                        return (const void *) (s + i);
        return nullptr;
}

void explicit_bzero_safe(void *p, size_t n) {
        if (!p || n == 0)
                return;
        memset(p, 0, n);
        // The barrier tells the compiler that the zeroed bytes are read, so the fill of a buffer that is
        // about to be freed cannot be dropped as a dead store.
        __asm__ __volatile__("" : : "r"(p) : "memory");
}

// ---- string primitives ----

size_t str8_len(const char *s) {
        // The scan has no bound, so s must end in a NUL; a null s has length 0.
        return str8_len_n(s, SIZE_MAX);
}

size_t str16_len(const CHAR16 *s) {
        return str16_len_n(s, SIZE_MAX);
}

// The 8-bit and UTF-16 variants below share these.
template <class Char>
static size_t str_len_n(const Char *s, size_t n) {
        // A null string counts as length 0 rather than being read.
        if (!s)
                return 0;
        size_t len = 0;
        // Stops at the first NUL or after n units, whichever comes first: "abcdef" with n = 3
        // gives 3.
        while (len < n && s[len] != 0)
                len++;
        return len;
}

template <class Char>
static Char *str_dup_n(const Char *s, size_t n) {
        // A null source gives null, not an empty string.
        if (!s)
                return nullptr;
        size_t len = str_len_n(s, n);
        // len + 1 cannot overflow: len counts units of an object in memory.
        Char *d = xnew_array<Char>(len + 1);
        // Only len units are copied and the NUL is written separately, so a source cut short by n
        // gets a terminated copy: str8_dup_n("abcdef", 3) gives "abc".
        memcpy(d, s, len * sizeof(Char));
        d[len] = 0;
        return d;
}

size_t str8_len_n(const char *s, size_t n) {
        return str_len_n(s, n);
}

size_t str16_len_n(const CHAR16 *s, size_t n) {
        return str_len_n(s, n);
}

char *str8_dup_n(const char *s, size_t n) {
        return str_dup_n(s, n);
}

CHAR16 *str16_dup_n(const CHAR16 *s, size_t n) {
        return str_dup_n(s, n);
}

// Orders null before any non-null pointer and two nulls as equal; it is reached only when at least
// one side is null.
static int compare_null(const void *a, const void *b) {
        if (!a && !b)
                return 0;
        return !a ? -1 : 1;
}

int str16_compare(const CHAR16 *a, const CHAR16 *b) {
        if (!a || !b)
                return compare_null(a, b);
        // Stops at a's terminator or at the first difference. A shorter b shows up as a difference
        // because its NUL is below a's unit: "ab" against "a" gives 1.
        for (;; a++, b++) {
                uint16_t x = *a, y = *b;
                if (x == 0 || x != y)
                        return x < y ? -1 : (x > y ? 1 : 0);
        }
}

// Compares at most n bytes, and reaching n without a difference counts as equal. Bytes compare as
// signed 8-bit values, so 0x80 sorts below 'A'. devicetree_match_by_compatible passes SIZE_MAX to
// compare whole strings.
int str8_compare_n(const char *a, const char *b, size_t n) {
        if (!a || !b)
                return compare_null(a, b);
        for (size_t i = 0; i < n; i++) {
                int8_t x = (int8_t) a[i], y = (int8_t) b[i];
                if (x == 0 || x != y)
                        return x < y ? -1 : (x > y ? 1 : 0);
        }
        return 0;
}

// Only ASCII A to Z are folded; every other unit compares as it is.
static uint16_t fold_ascii(uint16_t c) {
        return c >= u'A' && c <= u'Z' ? c + 0x20 : c;
}

int str16_compare_nocase(const CHAR16 *a, const CHAR16 *b) {
        if (!a || !b)
                return compare_null(a, b);
        for (;; a++, b++) {
                uint16_t x = fold_ascii(*a), y = fold_ascii(*b);
                if (x == 0 || x != y)
                        return x < y ? -1 : (x > y ? 1 : 0);
        }
}

// Returns where the suffix begins in s when s ends with it, ignoring ASCII case, and null
// otherwise. An empty suffix matches at s's terminator. For "BOOT.EFI" and ".efi", ls = 8 and lx =
// 4, so the comparison starts at s + 4.
CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix) {
        EFI_ASSERT(suffix);
        EFI_ASSERT(s);
        size_t ls = str16_len(s), lx = str16_len(suffix);
        if (lx == 0)
                return (CHAR16 *) s + ls;
        if (ls < lx)
                return nullptr;
        const CHAR16 *p = s + (ls - lx);
        // p leaves exactly lx units before the terminator, so a match means that both strings end
        // together.
        return str16_compare_nocase(p, suffix) == 0 ? (CHAR16 *) p : nullptr;
}

// Decodes up to n bytes of UTF-8 and returns the number of units the text has; writes them to out
// unless it is null. Counting and writing take the same steps, so a buffer sized by the first pass
// holds what the second writes.
static size_t utf8_to_16(const uint8_t *in, size_t n, CHAR16 *out) {
        // i indexes input bytes and j counts output units; j advances the same way whether or not
        // out is null.
        size_t i = 0, j = 0;
        while (i < n) {
                uint8_t c = in[i];
                if (c == 0)
                        break;
                if (c < 0x80) {
                        if (out)
                                out[j] = c;
                        j++;
                        i++;
                        continue;
                }

                size_t len;
                uint32_t value;
                // The lead byte fixes the sequence length and supplies its low bits: 0xC3 gives
                // len 2 and value 3.
                if (c >= 0xC0 && c <= 0xDF) {
                        len = 2;
                        value = c & 0x1F;
                } else if (c >= 0xE0 && c <= 0xEF) {
                        len = 3;
                        value = c & 0x0F;
                } else if (c >= 0xF0 && c <= 0xF7) {
                        len = 4;
                        value = c & 0x07;
                } else if (c >= 0xF8 && c <= 0xFB) {
                        len = 5;
                        value = c & 0x03;
                } else if (c >= 0xFC && c <= 0xFD) {
                        len = 6;
                        value = c & 0x01;
                } else {
                        // A stray continuation byte, 0xFE or 0xFF.
                        i++;
                        continue;
                }

                // r counts the bytes left within n.
                size_t r = n - i;
                if (r < len)
                        break; // an incomplete sequence at the end is dropped

                bool valid = true;
                // Each continuation byte must have the form 10xxxxxx and adds six bits: 0xC3 0xA9
                // gives (3 << 6) | 0x29 = 0xE9.
                for (size_t k = 1; k < len; k++) {
                        uint8_t cc = in[i + k];
                        if ((cc & 0xC0) != 0x80) {
                                valid = false;
                                break;
                        }
                        // Six-byte sequences carry 31 bits, which fit.
                        value = (value << 6) | (cc & 0x3F);
                }
                // A failed sequence is skipped whole, a NUL inside it included.
                i += len;

                // Only values that fit one UTF-16 unit and are not surrogates are written;
                // anything above U+FFFF or in U+D800 to U+DFFF is dropped without a replacement.
                if (valid && (value <= 0xD7FF || (value >= 0xE000 && value <= 0xFFFF))) {
                        if (out)
                                out[j] = (CHAR16) value;
                        j++;
                }
        }
        return j;
}

// The buffer is sized by the text, not by n: a section may be far larger than the text it holds. With
// may_fail, a refused allocation gives null instead of halting.
static CHAR16 *utf8_to_16_new(const char *str8, size_t n, bool may_fail) {
        // SIZE_MAX means the input is NUL-terminated, so its length is measured first; a null str8
        // then gives n = 0.
        if (n == SIZE_MAX)
                n = str8_len(str8);

        const uint8_t *in = (const uint8_t *) str8;
        // units <= n, and n counts bytes of an object in memory, so units + 1 cannot overflow.
        size_t units = utf8_to_16(in, n, nullptr);
        CHAR16 *out;
        // The byte count is checked for overflow before AllocatePool, and either failure returns
        // null.
        if (may_fail) {
                size_t bytes;
                void *p = nullptr;
                if (__builtin_mul_overflow(units + 1, sizeof(CHAR16), &bytes) ||
                    BS->AllocatePool(EfiLoaderData, bytes, &p) != EFI_SUCCESS || !p)
                        return nullptr;
                out = static_cast<CHAR16 *>(p);
        } else
                out = xnew_array<CHAR16>(units + 1);
        // The second pass writes exactly units units, so the terminator lands at out[units].
        utf8_to_16(in, n, out);
        out[units] = 0;
        return out;
}

CHAR16 *xstrn8_to_16(const char *str8, size_t n) {
        // A null input is accepted only with n = 0, which gives a new empty string.
        EFI_ASSERT(str8 || n == 0);
        return utf8_to_16_new(str8, n, /* may_fail= */ false);
}

// The same conversion, but a refused allocation returns null instead of halting.
CHAR16 *strn8_to_16(const char *str8, size_t n) {
        EFI_ASSERT(str8 || n == 0);
        return utf8_to_16_new(str8, n, /* may_fail= */ true);
}

// ---- the formatting engine ----

namespace {

// The state of one printf_internal call. chars points at stack_chars until grow_buf moves the text
// into heap_chars, which the state then owns. n_buf is the capacity of chars in units and n the
// units written. status is what %m describes, format_pos the next format character, and args a
// copy of the caller's list.
struct PrintfState {
        CHAR16 stack_chars[128];
        CHAR16 *heap_chars;
        CHAR16 *chars;
        size_t n_buf;
        size_t n;
        EFI_STATUS status;
        const char *format_pos;
        va_list args;
};

// One conversion's parsed flags and operands. limit is the precision, SIZE_MAX when none was
// given; for strings it becomes the count of units to emit. Exactly one of str and wstr is set
// before push_str. base is 10 or 16 for push_num, and sign_char holds ' ', '+' or the '-' that
// push_num sets.
struct ConversionSpec {
        size_t width;
        size_t limit;
        bool zero_pad, left_align, alt_form, l_modifier, ll_modifier, in_precision;
        const char *str;
        const CHAR16 *wstr;
        bool signed_value;
        bool lower_hex;
        int8_t base;
        char sign_char;
};

// Indexed directly by warning code, 0 to 7.
constexpr const char *warn_texts[] = {
        "Success",          "Unknown glyph", "Delete failure", "Write failure",
        "Buffer too small", "Stale data",    "File system",    "Reset required",
};

// Indexed by an error code with its error bit cleared; entry 0 stands for the bare error bit.
constexpr const char *error_texts[] = {
        "Error",
        "Load error",
        "Invalid parameter",
        "Unsupported",
        "Bad buffer size",
        "Buffer too small",
        "Not ready",
        "Device error",
        "Write protected",
        "Out of resources",
        "Volume corrupt",
        "Volume full",
        "No media",
        "Media changed",
        "Not found",
        "Access denied",
        "No response",
        "No mapping",
        "Time out",
        "Not started",
        "Already started",
        "Aborted",
        "ICMP error",
        "TFTP error",
        "Protocol error",
        "Incompatible version",
        "Security violation",
        "CRC error",
        "End of media",
        "Reserved (29)",
        "Reserved (30)",
        "End of file",
        "Invalid language",
        "Compromised data",
        "IP address conflict",
        "HTTP error",
};
// These counts bound the lookups in efi_status_text.
static_assert(sizeof(warn_texts) / sizeof(warn_texts[0]) == 8);
static_assert(sizeof(error_texts) / sizeof(error_texts[0]) == 36);

} // namespace

// Warnings are plain values below 8. Errors carry the error bit, which is cleared before indexing.
// Codes beyond either table give null, and %m then prints the status in hex.
const char *efi_status_text(EFI_STATUS status) {
        if (status < sizeof(warn_texts) / sizeof(warn_texts[0]))
                return warn_texts[status];
        if (EFI_ERROR(status) && (status & ~EFI_ERROR_BIT) < sizeof(error_texts) / sizeof(error_texts[0]))
                return error_texts[status & ~EFI_ERROR_BIT];
        return nullptr;
}

// need is the number of units about to be appended and becomes the total required. The buffer
// stays as it is while the total is below n_buf, which keeps one unit free for the terminator.
// With n = 120, n_buf = 128 and 10 more units, need is 130, so n_buf becomes 260 and the text
// moves to a new pool buffer.
static void grow_buf(PrintfState *ctx, size_t need) {
        EFI_ASSERT_MSG(!__builtin_add_overflow(need, ctx->n, &need), "INC_SAFE(&need, ctx->n)");
        if (need < ctx->n_buf)
                return;

        // Double in one step so that a long text grows through few allocations.
        if (__builtin_mul_overflow(need, (size_t) 2, &ctx->n_buf))
                ctx->n_buf = need;

        CHAR16 *new_buf = xnew_array<CHAR16>(ctx->n_buf);
        memcpy(new_buf, ctx->chars, ctx->n * sizeof(CHAR16));
        // heap_chars is null while the text is still in stack_chars, so the stack buffer is never
        // handed to free_pool.
        free_pool(ctx->heap_chars);
        ctx->heap_chars = ctx->chars = new_buf;
}

// Relies on the caller's grow_buf to have made room for count units.
static void push_padding(PrintfState *ctx, size_t count, CHAR16 c) {
        for (size_t i = 0; i < count; i++)
                ctx->chars[ctx->n++] = c;
}

// Emits limit units from str or wstr, padded with spaces to width, on the left or, with '-', on
// the right: width 5 and "ab" give "   ab".
static void push_str(PrintfState *ctx, ConversionSpec *sp) {
        EFI_ASSERT_MSG(sp->str || sp->wstr, "sp->str || sp->wstr");
        size_t len = sp->limit;
        size_t padding = sp->width > len ? sp->width - len : 0;
        // Room for the whole field is reserved once, before any padding is written.
        grow_buf(ctx, sp->width > len ? sp->width : len);

        if (!sp->left_align)
                push_padding(ctx, padding, u' ');
        if (sp->wstr)
                for (size_t i = 0; i < len; i++)
                        ctx->chars[ctx->n++] = sp->wstr[i];
        else
                // Zero-extended: the bytes 0x80-0xFF stand for U+0080-U+00FF.
                for (size_t i = 0; i < len; i++)
                        ctx->chars[ctx->n++] = (uint8_t) sp->str[i];
        if (sp->left_align)
                push_padding(ctx, padding, u' ');

        EFI_ASSERT_MSG(ctx->n < ctx->n_buf, "ctx->n < ctx->n_buf");
}

// Builds the digits in reverse in a local array, then writes the field as spaces, sign, 0x, zeros
// and digits. limit is the minimum digit count: %.3d of 7 gives 007, and %.0d of 0 gives nothing
// at all, width included.
static void push_num(PrintfState *ctx, ConversionSpec *sp, uint64_t value) {
        EFI_ASSERT_MSG(sp->base == 10 || sp->base == 16, "IN_SET(sp->base, 10, 16)");
        const char *digit_chars = sp->lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";

        if (value == 0 && sp->limit == 0)
                return;

        // 32 units hold any 64-bit value: at most 20 decimal or 16 hex digits.
        CHAR16 digits[32];
        size_t n_digits = 0;
        uint64_t base = (uint64_t) sp->base;
        bool more = true;
        if (sp->signed_value && (int64_t) value < 0) {
                // Never negate the whole value, so that INT64_MIN prints too: the lowest digit comes from
                // the remainder, the rest from a quotient that is already non-negative.
                int64_t v = (int64_t) value;
                sp->sign_char = '-';
                // The remainder of a negative value is zero or negative, so its negation indexes
                // the digits: for -123, v % 10 is -3, giving '3', and v / -10 is 12, which the
                // loop continues as positive.
                digits[n_digits++] = digit_chars[-(v % sp->base)];
                value = (uint64_t) (v / -(int64_t) sp->base);
                // A quotient of zero means that the single digit is the whole number; running the
                // loop would add a leading 0.
                more = value != 0;
        }
        if (more)
                do {
                        digits[n_digits++] = digit_chars[value % base];
                        value /= base;
                } while (value != 0);

        // prefix counts the sign and the 0x. body adds the digits or the precision, whichever is
        // more, and full widens that to width.
        size_t prefix = (sp->sign_char ? 1 : 0) + (sp->alt_form ? 2 : 0);
        size_t body = prefix + (n_digits > sp->limit ? n_digits : sp->limit);
        size_t full = body > sp->width ? body : sp->width;
        grow_buf(ctx, full);

        // With '0' the zeros fill the width instead of spaces: %05d of -42 has body 3 and full 5,
        // so two zeros follow the sign, giving -0042.
        size_t zero_target = sp->zero_pad ? full : body;
        size_t spaces = !sp->zero_pad && sp->width > body ? sp->width - body : 0;

        if (!sp->left_align)
                push_padding(ctx, spaces, u' ');
        if (sp->sign_char)
                ctx->chars[ctx->n++] = (uint8_t) sp->sign_char;
        if (sp->alt_form) {
                ctx->chars[ctx->n++] = u'0';
                ctx->chars[ctx->n++] = sp->lower_hex ? u'x' : u'X';
        }
        if (zero_target > prefix + n_digits)
                push_padding(ctx, zero_target - prefix - n_digits, u'0');
        while (n_digits > 0)
                ctx->chars[ctx->n++] = digits[--n_digits];
        if (sp->left_align)
                push_padding(ctx, spaces, u' ');

        EFI_ASSERT_MSG(ctx->n < ctx->n_buf, "ctx->n < ctx->n_buf");
}

// Reads a decimal width or precision; anything above INT_MAX is a broken format.
static size_t parse_number(PrintfState *ctx) {
        uint64_t v = 0;
        while (*ctx->format_pos >= '0' && *ctx->format_pos <= '9') {
                // Overflow while accumulating halts as well.
                if (__builtin_mul_overflow(v, (uint64_t) 10, &v) ||
                    __builtin_add_overflow(v, (uint64_t) (*ctx->format_pos - '0'), &v))
                        EFI_ASSERT_NOT_REACHED();
                ctx->format_pos++;
        }
        if (v > 0x7FFFFFFF)
                EFI_ASSERT_NOT_REACHED();
        return v;
}

static void handle_format_specifier(PrintfState *ctx, ConversionSpec *sp) {
        // On entry format_pos is at the '%'; on return it is past the conversion character.
        ctx->format_pos++; // the '%'

        // Flags, width, precision and length modifiers are taken in any order, and a repeated one
        // overwrites the earlier one; the first other character is the conversion.
        for (;;) {
                char c = *ctx->format_pos;
                switch (c) {
                case ' ':
                case '+':
                        sp->sign_char = c;
                        ctx->format_pos++;
                        continue;
                case '#':
                        sp->alt_form = true;
                        ctx->format_pos++;
                        continue;
                case '-':
                        sp->left_align = true;
                        ctx->format_pos++;
                        continue;
                case '0':
                        // A '0' after '.' belongs to the precision: %.05d reads precision 5, while
                        // %05d sets zero padding.
                        if (!sp->in_precision) {
                                sp->zero_pad = true;
                                ctx->format_pos++;
                                continue;
                        }
                        [[fallthrough]];
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9': {
                        size_t v = parse_number(ctx);
                        if (sp->in_precision)
                                sp->limit = v;
                        else
                                sp->width = v;
                        continue;
                }
                case '*': {
                        // A '*' takes an int from the arguments. A negative precision is ignored,
                        // so none is set; a negative width means left alignment with its magnitude
                        // as the width.
                        int v = va_arg(ctx->args, int);
                        if (sp->in_precision) {
                                if (v >= 0)
                                        sp->limit = (size_t) v;
                        } else if (v < 0) {
                                sp->left_align = true;
                                // Negated in 64 bits: INT_MIN has no positive int counterpart.
                                sp->width = (size_t) -(int64_t) v;
                        } else
                                sp->width = (size_t) v;
                        ctx->format_pos++;
                        continue;
                }
                case '.':
                        sp->in_precision = true;
                        ctx->format_pos++;
                        continue;
                case 'h':
                        // Accepted and ignored: the value is read as the int it was promoted to.
                        ctx->format_pos++;
                        continue;
                case 'l':
                        // l and ll both select 64-bit integers, and the later one in the spec
                        // wins; for %s only l selects a UTF-16 string.
                        if (ctx->format_pos[1] == 'l') {
                                sp->ll_modifier = true;
                                sp->l_modifier = false;
                                ctx->format_pos += 2;
                        } else {
                                sp->l_modifier = true;
                                sp->ll_modifier = false;
                                ctx->format_pos++;
                        }
                        continue;
                // z, j and t act as l, so their arguments are read as 64-bit values.
                case 'z':
                case 'j':
                case 't':
                        sp->l_modifier = true;
                        sp->ll_modifier = false;
                        ctx->format_pos++;
                        continue;
                default:
                        break;
                }

                // Holds the %c character as a one-unit UTF-16 string for push_str.
                CHAR16 unit[1];
                switch (c) {
                case '%':
                        sp->str = "%";
                        sp->limit = 1;
                        push_str(ctx, sp);
                        break;
                case 'c':
                        // The int is cut to 16 bits, so %c can emit any UTF-16 unit.
                        unit[0] = (CHAR16) (uint16_t) va_arg(ctx->args, int);
                        sp->wstr = unit;
                        sp->limit = 1;
                        push_str(ctx, sp);
                        break;
                case 's':
                        if (sp->l_modifier) {
                                const CHAR16 *s = va_arg(ctx->args, const CHAR16 *);
                                sp->wstr = s ? s : u"(null)";
                                // The precision caps the length: %.3s of "abcdef" emits "abc".
                                // Without one, the limit SIZE_MAX scans to the NUL.
                                sp->limit = str16_len_n(sp->wstr, sp->limit);
                        } else {
                                const char *s = va_arg(ctx->args, const char *);
                                sp->str = s ? s : "(null)";
                                sp->limit = str8_len_n(sp->str, sp->limit);
                        }
                        push_str(ctx, sp);
                        break;
                case 'd':
                case 'i': {
                        sp->signed_value = true;
                        sp->base = 10;
                        // The precision defaults to 1 so that zero prints one digit; only an
                        // explicit %.0d of 0 prints nothing.
                        if (sp->limit == SIZE_MAX)
                                sp->limit = 1;
                        // Without l or ll the argument arrived as an int and is sign-extended
                        // here.
                        int64_t v = sp->l_modifier || sp->ll_modifier ? va_arg(ctx->args, int64_t)
                                                                      : (int64_t) va_arg(ctx->args, int);
                        push_num(ctx, sp, (uint64_t) v);
                        break;
                }
                case 'u':
                case 'x':
                case 'X': {
                        sp->base = c == 'u' ? 10 : 16;
                        sp->lower_hex = c == 'x';
                        if (sp->limit == SIZE_MAX)
                                sp->limit = 1;
                        uint64_t v = sp->l_modifier || sp->ll_modifier ? va_arg(ctx->args, uint64_t)
                                                                       : (uint64_t) va_arg(ctx->args, unsigned);
                        push_num(ctx, sp, v);
                        break;
                }
                case 'p': {
                        const void *p = va_arg(ctx->args, const void *);
                        // A null pointer prints as (null), padded like a string.
                        if (!p) {
                                sp->str = "(null)";
                                sp->limit = 6;
                                push_str(ctx, sp);
                                break;
                        }
                        // Pointers print as 0x and lower-case hex with no minimum digit count;
                        // since p is non-null, at least one digit appears.
                        sp->alt_form = true;
                        sp->lower_hex = true;
                        sp->base = 16;
                        sp->limit = 0;
                        push_num(ctx, sp, (uint64_t) (uintptr_t) p);
                        break;
                }
                case 'm': {
                        // %m takes no argument and describes the status given to printf_internal:
                        // known codes print their text, and any other code prints as 0x and hex
                        // digits.
                        const char *text = efi_status_text(ctx->status);
                        if (text) {
                                sp->str = text;
                                sp->limit = str8_len(text);
                                push_str(ctx, sp);
                                break;
                        }
                        sp->alt_form = true;
                        sp->lower_hex = true;
                        sp->base = 16;
                        sp->limit = 0;
                        push_num(ctx, sp, ctx->status);
                        break;
                }
                default:
                        // Any other conversion, or the end of the format right after '%' and its flags.
                        EFI_ASSERT_NOT_REACHED();
                }
                // Steps past the conversion character; printf_internal starts the next conversion
                // from a fresh spec.
                ctx->format_pos++;
                return;
        }
}

// Outputs the text piece by piece, each piece ending at a line feed, and after each one reapplies
// the attribute saved here so that the colour holds on the next line.
static void output_string_safe(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console, const CHAR16 *s) {
        EFI_ASSERT_MSG(console, "this");
        EFI_ASSERT(s);
        UINTN attribute = (UINTN) console->Mode->Attribute;

        const CHAR16 *p = s;
        for (;;) {
                const CHAR16 *lf = p;
                while (*lf != 0 && *lf != u'\n')
                        lf++;
                if (*lf == 0) {
                        // The last piece without a line feed; an empty text is still output once.
                        if (*p != 0 || p == s)
                                console->OutputString(console, p);
                        return;
                }
                // A line feed that ends the text lets the rest go out as it is, with no copy.
                if (lf[1] == 0) {
                        console->OutputString(console, p);
                        console_reapply_attribute(attribute);
                        return;
                }
                // Middle lines need their own terminated copy, line feed included: "a\nb" goes out
                // as "a\n" and then "b".
                CHAR16 *line = str16_dup_n(p, (size_t) (lf - p) + 1);
                console->OutputString(console, line);
                free_pool(line);
                console_reapply_attribute(attribute);
                p = lf + 1;
        }
}

// With return_string, returns the text as a pool string that the caller owns; otherwise writes it
// to ConOut and returns null.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list args, bool return_string) {
        EFI_ASSERT(format);

        PrintfState ctx = {};
        ctx.chars = ctx.stack_chars;
        ctx.n_buf = sizeof(ctx.stack_chars) / sizeof(ctx.stack_chars[0]);
        ctx.status = status;
        ctx.format_pos = format;
        // The caller's list is copied, so reading arguments here leaves the original for the
        // caller to end.
        va_copy(ctx.args, args);

        while (*ctx.format_pos != 0) {
                ConversionSpec sp = {};
                sp.limit = SIZE_MAX;

                // A line feed in the format becomes CR LF for the console.
                if (*ctx.format_pos == '\n') {
                        sp.str = "\r\n";
                        sp.limit = 2;
                        push_str(&ctx, &sp);
                        ctx.format_pos++;
                } else if (*ctx.format_pos == '%')
                        handle_format_specifier(&ctx, &sp);
                else {
                        // Plain text up to the next line feed, '%' or end is pushed as one run.
                        const char *start = ctx.format_pos;
                        while (*ctx.format_pos != 0 && *ctx.format_pos != '\n' && *ctx.format_pos != '%')
                                ctx.format_pos++;
                        sp.str = start;
                        sp.limit = (size_t) (ctx.format_pos - start);
                        push_str(&ctx, &sp);
                }
        }
        va_end(ctx.args);

        // Every push leaves n below n_buf, so there is room for this terminator.
        EFI_ASSERT_MSG(ctx.n < ctx.n_buf, "ctx.n < ctx.n_buf");
        ctx.chars[ctx.n++] = 0;

        if (return_string) {
                // Text that outgrew the stack buffer is already in pool memory and is handed over
                // as it is; otherwise it is copied out of the stack frame, terminator included.
                if (ctx.heap_chars)
                        return ctx.heap_chars;
                CHAR16 *copy = xnew_array<CHAR16>(ctx.n);
                memcpy(copy, ctx.stack_chars, ctx.n * sizeof(CHAR16));
                return copy;
        }

        output_string_safe(ST->ConOut, ctx.chars);
        free_pool(ctx.heap_chars);
        return nullptr;
}

// Formats into a new pool string that the caller frees; %m prints Success here, since the status
// is EFI_SUCCESS.
CHAR16 *xformat16(const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        CHAR16 *s = printf_internal(EFI_SUCCESS, format, ap, true);
        va_end(ap);
        return s;
}
