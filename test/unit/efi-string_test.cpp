// Memory and string primitives, UTF-8 conversion and the formatting engine.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "efi-log.h"
#include "efi-string.h"
#include "fakefw.h"
#include "util.h"

namespace {

std::u16string take(CHAR16 *s) {
        EXPECT_NE(s, nullptr);
        if (!s)
                return u"<null>";
        std::u16string r(s);
        free_pool(s);
        return r;
}

std::u16string format_status(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        CHAR16 *s = printf_internal(status, format, ap, true);
        va_end(ap);
        return take(s);
}

// Every test here runs on the fake firmware: allocations go to its pool, which checks for leaks.
// A format that must halt goes through expect_halt: the report goes through the engine again, which
// may leave its partly built buffer behind.
class EfiString : public fakefw::FakeFirmwareTest {};

// ---- memory primitives ----

// Called through pointers so that the compiler of this file cannot substitute its own built-in
// knowledge of these functions: the stub's own definitions must run.
void *(*volatile copy_fn)(void *, const void *, size_t) = memcpy;
void *(*volatile fill_fn)(void *, int, size_t) = memset;
int (*volatile compare_fn)(const void *, const void *, size_t) = memcmp;
const void *(*volatile find_fn)(const void *, int, size_t) = memchr;

TEST(Memory, CopyAndFillWithoutFirmware) {
        ASSERT_EQ(BS, nullptr);
        uint8_t a[8] = { 1, 2, 3, 4, 5, 6, 7, 8 }, b[8] = {};
        EXPECT_EQ(copy_fn(b, a, 8), b);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 8), std::vector<uint8_t>(a, a + 8));
        EXPECT_EQ(fill_fn(b, 0x1ff, 3), b); // only the low byte of c is stored
        EXPECT_EQ(b[0], 0xff);
        EXPECT_EQ(b[2], 0xff);
        EXPECT_EQ(b[3], 4);

        // n 0 or a null source touch nothing and return dest; a null dest with bytes to copy gives null.
        EXPECT_EQ(copy_fn(b, nullptr, 8), b);
        EXPECT_EQ(copy_fn(b, a, 0), b);
        EXPECT_EQ(b[0], 0xff);
        EXPECT_EQ(copy_fn(nullptr, a, 8), nullptr);
        EXPECT_EQ(fill_fn(nullptr, 0, 8), nullptr);
}

TEST(Memory, CompareAndSearch) {
        const uint8_t x[] = { 1, 0x80, 3 }, y[] = { 1, 0x7f, 3 };
        EXPECT_EQ(compare_fn(x, y, 3), 1); // bytes compare unsigned
        EXPECT_EQ(compare_fn(y, x, 3), -1);
        EXPECT_EQ(compare_fn(x, x, 3), 0);
        EXPECT_EQ(compare_fn(x, y, 1), 0);
        EXPECT_EQ(compare_fn(x, y, 0), 0);
        EXPECT_EQ(compare_fn(nullptr, y, 0), -1); // null orders first, before n is looked at
        EXPECT_EQ(compare_fn(x, nullptr, 0), 1);
        EXPECT_EQ(compare_fn(nullptr, nullptr, 5), 0);

        EXPECT_EQ(find_fn(x, 0x180, 3), x + 1); // the low byte of c
        EXPECT_EQ(find_fn(x, 3, 2), nullptr);
        EXPECT_EQ(find_fn(nullptr, 1, 3), nullptr);
        EXPECT_EQ(find_fn(x, 1, 0), nullptr);
}

// Counts the firmware copies and fills aimed at one buffer (the test binary's own memcpy calls go
// through the same functions while the fake is installed).
void *watched;
unsigned copies_seen, fills_seen;
void (EFIAPI *real_copy)(void *, const void *, UINTN);
void (EFIAPI *real_fill)(void *, UINTN, uint8_t);
void EFIAPI counting_copy(void *d, const void *s, UINTN n) {
        if (d == watched)
                copies_seen++;
        real_copy(d, s, n);
}
void EFIAPI counting_fill(void *p, UINTN n, uint8_t v) {
        if (p == watched)
                fills_seen++;
        real_fill(p, n, v);
}

TEST_F(EfiString, CopyAndFillGoThroughFirmware) {
        uint8_t a[4] = { 9, 8, 7, 6 }, b[4] = {};
        real_copy = BS->CopyMem;
        real_fill = BS->SetMem;
        BS->CopyMem = counting_copy;
        BS->SetMem = counting_fill;
        copies_seen = fills_seen = 0;
        watched = b;
        copy_fn(b, a, 4);
        fill_fn(b, 1, 2);
        copy_fn(b, a, 0); // nothing to copy: no firmware call
        watched = nullptr;
        BS->CopyMem = real_copy;
        BS->SetMem = real_fill;
        EXPECT_EQ(copies_seen, 1u);
        EXPECT_EQ(fills_seen, 1u);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{ 1, 1, 7, 6 }));

        uint8_t secret[16];
        fill_fn(secret, 0xaa, sizeof(secret));
        explicit_bzero_safe(secret, sizeof(secret));
        for (uint8_t c : secret)
                EXPECT_EQ(c, 0);
}

// ---- comparisons ----

TEST(Compare, Utf16) {
        EXPECT_EQ(str16_compare(u"abc", u"abd"), -1);
        EXPECT_EQ(str16_compare(u"abd", u"abc"), 1);
        EXPECT_EQ(str16_compare(u"abc", u"ab"), 1);
        EXPECT_EQ(str16_compare(u"ab", u"abc"), -1);
        EXPECT_EQ(str16_compare(u"abc", u"abc"), 0);
        EXPECT_EQ(str16_compare(nullptr, u""), -1);
        EXPECT_EQ(str16_compare(u"", nullptr), 1);
        EXPECT_EQ(str16_compare(nullptr, nullptr), 0);
        EXPECT_EQ(str16_compare(u"\u00e9", u"z"), 1); // units compare unsigned
        EXPECT_EQ(str16_compare(u"\uffff", u"a"), 1);
}

TEST(Compare, EightBit) {
        EXPECT_EQ(str8_compare_n(".linux", ".linuxx", 6), 0);
        EXPECT_EQ(str8_compare_n(".linux", ".linuxx", SIZE_MAX), -1);
        EXPECT_EQ(str8_compare_n(".linuxx", ".linux", SIZE_MAX), 1);
        EXPECT_EQ(str8_compare_n(nullptr, "x", 0), -1);
        EXPECT_EQ(str8_compare_n("x", nullptr, 0), 1);
        EXPECT_EQ(str8_compare_n(nullptr, nullptr, 3), 0);
        EXPECT_EQ(str8_compare_n("a", "b", 0), 0);
        EXPECT_EQ(str8_compare_n("\xe9", "a", SIZE_MAX), -1); // signed bytes: 0x80-0xFF order first
        EXPECT_EQ(str8_compare_n("abc", "abc", SIZE_MAX), 0);
}

TEST(Compare, NoCase) {
        EXPECT_EQ(str16_compare_nocase(u"ABC", u"abc"), 0);
        EXPECT_EQ(str16_compare_nocase(u"_", u"a"), -1);
        EXPECT_EQ(str16_compare_nocase(u"_", u"A"), -1); // "A" compares as "a" (0x61) > 0x5F
        EXPECT_EQ(str16_compare_nocase(u"a", u"_"), 1);
        EXPECT_NE(str16_compare_nocase(u"\u00c9", u"\u00e9"), 0); // only A to Z fold
        EXPECT_EQ(str16_compare_nocase(u"ab", u"ABC"), -1);
        EXPECT_EQ(str16_compare_nocase(nullptr, u"a"), -1);
        EXPECT_EQ(str16_compare_nocase(nullptr, nullptr), 0);
}

TEST_F(EfiString, EndsWithNoCase) {
        const CHAR16 *s = u"kernel.ADDON.EFI";
        EXPECT_EQ(endswith_no_case_internal(s, u".addon.efi"), s + 6);
        EXPECT_EQ(endswith_no_case_internal(s, u""), s + 16);
        EXPECT_EQ(endswith_no_case_internal(u"efi", u".efi"), nullptr);
        EXPECT_EQ(endswith_no_case_internal(s, u".addon.exe"), nullptr);
        expect_halt([] { endswith_no_case_internal(u"x", nullptr); }, "suffix");
}

TEST_F(EfiString, Duplicates) {
        char *a = str8_dup_n("abcdef", 3);
        EXPECT_STREQ(a, "abc");
        free_pool(a);
        a = str8_dup_n("abc", SIZE_MAX);
        EXPECT_STREQ(a, "abc");
        free_pool(a);
        EXPECT_EQ(take(str16_dup_n(u"abc", 0)), u"");
        EXPECT_EQ(take(str16_dup_n(u"abc", SIZE_MAX)), u"abc");
        EXPECT_EQ(take(str16_dup_n(u"abcdef", 4)), u"abcd");
        EXPECT_EQ(str8_dup_n(nullptr, 3), nullptr);
        EXPECT_EQ(str16_dup_n(nullptr, 3), nullptr);
}

TEST(Length, Bounded) {
        const char s8[3] = { 'a', 'b', 'c' }; // no NUL: the bound must hold
        EXPECT_EQ(str8_len_n(s8, 3), 3u);
        EXPECT_EQ(str8_len_n("ab", 5), 2u);
        EXPECT_EQ(str16_len_n(u"abcd", 2), 2u);
        EXPECT_EQ(str16_len(u"abcd"), 4u);
        EXPECT_EQ(str8_len(""), 0u);
}

// ---- UTF-8 to UTF-16 ----

TEST_F(EfiString, Utf8ToUtf16) {
        struct Case {
                std::string in;
                size_t n; // SIZE_MAX: up to the NUL
                std::u16string out;
        } cases[] = {
                { "A\xc3\xa9", SIZE_MAX, u"A\u00e9" },
                { "\xe2\x82\xac", SIZE_MAX, u"\u20ac" },
                { "\xef\xbf\xbf", SIZE_MAX, u"\uffff" },
                { "x\xf0\x9f\x98\x80y", SIZE_MAX, u"xy" },          // beyond U+FFFF: dropped
                { "x\xed\xa0\x80y", SIZE_MAX, u"xy" },              // a surrogate: dropped
                { std::string("\xc3" "Ab", 3), 3, u"b" },           // a bad continuation consumes the whole sequence
                { "\x80" "a\xff" "b\xfe", SIZE_MAX, u"ab" },        // stray bytes skipped
                { "ab\xc3", SIZE_MAX, u"ab" },                      // an incomplete sequence ends the text
                { "ab\xe2\x82", SIZE_MAX, u"ab" },
                { "\xe0\x81\x81", SIZE_MAX, u"A" },                 // overlong forms give what they encode
                { "\xf8\x80\x80\x81\x81z", SIZE_MAX, u"Az" },       // 5-byte overlong of "A"
                { "\xfc\x80\x80\x80\x81\x81z", SIZE_MAX, u"Az" },     // 6-byte overlong of "A"
                { "\xfd\xbf\xbf\xbf\xbf\xbfz", SIZE_MAX, u"z" },    // above U+FFFF: dropped
                { "abcdef", 3, u"abc" },
                { std::string("ab\0cd", 5), 5, u"ab" },             // bytes after a NUL are not converted
                { std::string("\xc3\x00" "cd", 4), 4, u"cd" },      // ...unless the NUL sits in a failed sequence
                { std::string("\xe2\x00" "cd", 4), 4, u"d" },       // which is consumed whole
                { "", SIZE_MAX, u"" },
        };
        for (const Case &c : cases) {
                CHAR16 *s = xstrn8_to_16(c.in.data(), c.n);
                std::u16string got(s);
                // The block holds the text and its NUL, no more: its size follows the text, not the input.
                const fakefw::PoolBlock *block = fw.find_pool(s);
                ASSERT_NE(block, nullptr);
                EXPECT_EQ(block->size, (got.size() + 1) * sizeof(CHAR16));
                free_pool(s);
                EXPECT_EQ(got, c.out) << "input of " << c.in.size() << " bytes starting 0x" << std::hex
                                      << (c.in.empty() ? 0 : (unsigned) (uint8_t) c.in[0]);
        }

        // A short text in a large, mostly empty buffer, with a pool that refuses large blocks.
        std::string big(64 * 1024 * 1024, '\0');
        big[0] = 'x';
        fw.inject.fail_pool_larger_than = 1024 * 1024;
        EXPECT_EQ(take(xstrn8_to_16(big.data(), big.size())), u"x");
        fw.inject.fail_pool_larger_than = 0;

        // C0 80 gives the unit 0, which ends the string for every reader.
        CHAR16 *s = xstrn8_to_16("a\xc0\x80" "b", SIZE_MAX);
        EXPECT_EQ(s[0], u'a');
        EXPECT_EQ(s[1], 0);
        EXPECT_EQ(s[2], u'b');
        free_pool(s);

        EXPECT_EQ(take(xstrn8_to_16(nullptr, 0)), u"");
        EXPECT_EQ(take(xstr8_to_16("plain")), u"plain");
        expect_halt([] { xstrn8_to_16(nullptr, 2); }, "str8 || n == 0");
}

// ---- the formatting engine ----

TEST_F(EfiString, FormatTable) {
        struct Case {
                const char *format;
                std::u16string got, want;
        } cases[] = {
                { "a\\nb", take(xformat16("a\nb")), u"a\r\nb" },
                { "%5s", take(xformat16("%5s", "ab")), u"   ab" },
                { "%-5s", take(xformat16("%-5s", "ab")), u"ab   " },
                { "%.1s", take(xformat16("%.1s", "ab")), u"a" },
                { "%.0s", take(xformat16("%.0s", "ab")), u"" },
                { "%s null", take(xformat16("%s", (char *) nullptr)), u"(null)" },
                { "%.3s null", take(xformat16("%.3s", (char *) nullptr)), u"(nu" },
                { "%.s", take(xformat16("%.s", "ab")), u"ab" },
                { "%ls", take(xformat16("%ls|%-4ls|%.2ls", u"wide", u"x", u"abc")), u"wide|x   |ab" },
                { "%ls null", take(xformat16("%ls", (CHAR16 *) nullptr)), u"(null)" },
                { "%lls is 8-bit", take(xformat16("%lls", "narrow")), u"narrow" },
                { "%05i", take(xformat16("%05i", -42)), u"-0042" },
                { "%5i", take(xformat16("%5i", -42)), u"  -42" },
                { "%-5i", take(xformat16("%-5i|", -42)), u"-42  |" },
                { "%-05i", take(xformat16("%-05i", 42)), u"00042" },
                { "%.5i", take(xformat16("%.5i", 42)), u"00042" },
                { "%8.5i", take(xformat16("%8.5i", -42)), u"  -00042" },
                { "%.0i", take(xformat16("[%.0i]", 0)), u"[]" },
                { "%5.0u", take(xformat16("[%5.0u]", 0u)), u"[]" },
                { "%u", take(xformat16("%u", 0u)), u"0" },
                { "%u max", take(xformat16("%u", UINT_MAX)), u"4294967295" },
                { "%lli", take(xformat16("%lli", (long long) INT64_MIN)), u"-9223372036854775808" },
                { "%li", take(xformat16("%li", (long) INT64_MAX)), u"9223372036854775807" },
                { "%i", take(xformat16("%i", INT_MIN)), u"-2147483648" },
                { "%d", take(xformat16("%d", -7)), u"-7" },
                { "%llx", take(xformat16("%llx", (long long) INT64_MIN)), u"8000000000000000" },
                { "%zu", take(xformat16("%zu", SIZE_MAX)), u"18446744073709551615" },
                { "%x int", take(xformat16("%x", -1)), u"ffffffff" },
                { "%#x", take(xformat16("%#x", 255)), u"0xff" },
                { "%#08x", take(xformat16("%#08x", 255)), u"0x0000ff" },
                { "%#X", take(xformat16("%#X", 255)), u"0XFF" },
                { "%#u", take(xformat16("%#u", 7u)), u"0X7" },
                { "%#x 0", take(xformat16("%#x", 0)), u"0x0" },
                { "%+u", take(xformat16("%+u", 5u)), u"+5" },
                { "% i", take(xformat16("% i", 5)), u" 5" },
                { "%+ i", take(xformat16("%+ i", 5)), u" 5" }, // the later flag wins
                { "%08X", take(xformat16("%08X", 0xABC)), u"00000ABC" },
                { "%*d", take(xformat16("%*d", -4, 7)), u"7   " },
                { "%*d pos", take(xformat16("%*d", 3, 7)), u"  7" },
                { "%.*s", take(xformat16("%.*s", -1, "ab")), u"ab" },
                { "%.*s 1", take(xformat16("%.*s", 1, "ab")), u"a" },
                { "%hhu", take(xformat16("%hhu", 300)), u"300" },
                { "%hd", take(xformat16("%hd", 70000)), u"70000" },
                { "%c", take(xformat16("%c", 0x41)), u"A" },
                { "%c wide", take(xformat16("%c", 0x1F600)), u"\uF600" },
                { "%3c", take(xformat16("%3c|%-2c|", 'x', 'y')), u"  x|y |" },
                { "%5%", take(xformat16("%5%")), u"    %" },
                { "%%", take(xformat16("100%%")), u"100%" },
                { "%p null", take(xformat16("%p", (void *) nullptr)), u"(null)" },
                { "%p", take(xformat16("%p", (void *) 0x1234abcd)), u"0x1234abcd" },
                { "%m 0", take(xformat16("%m")), u"Success" },
                { "%s high bytes", take(xformat16("%s", "\xe9\x80")), u"\u00e9\u0080" },
                { "literal high bytes", take(xformat16("\xff")), u"\u00ff" },
        };
        for (const Case &c : cases)
                EXPECT_EQ(c.got, c.want) << c.format;
}

TEST_F(EfiString, StatusTexts) {
        struct Case {
                EFI_STATUS status;
                const char *format;
                std::u16string want;
        } cases[] = {
                { EFI_NOT_FOUND, "%m", u"Not found" },
                { EFI_SUCCESS, "%m", u"Success" },
                { EFI_WARN_RESET_REQUIRED, "%m", u"Reset required" },
                { 8, "%m", u"0x8" },
                { EFI_LOAD_ERROR & ~0ULL, "%m", u"Load error" },
                { EFI_ERROR_BIT, "%m", u"Error" },
                { efi_error_code(29), "%m", u"Reserved (29)" },
                { EFI_HTTP_ERROR, "%m", u"HTTP error" },
                { efi_error_code(36), "%m", u"0x8000000000000024" },
                { EFI_NOT_FOUND, "%.3m", u"Not found" },
                { EFI_NOT_FOUND, "%12m|%-12m|", u"   Not found|Not found   |" },
                { 8, "%6m", u"   0x8" },
                { EFI_SECURITY_VIOLATION, "Error: %m", u"Error: Security violation" },
        };
        for (const Case &c : cases)
                EXPECT_EQ(format_status(c.status, c.format), c.want) << c.format << " " << c.status;
}

TEST_F(EfiString, NulFromCharEndsText) {
        CHAR16 *s = xformat16("a%cb", 0);
        EXPECT_EQ(s[0], u'a');
        EXPECT_EQ(s[1], 0);
        EXPECT_EQ(s[2], u'b');
        EXPECT_EQ(s[3], 0);
        free_pool(s);
}

TEST_F(EfiString, BufferBoundary) {
        // 127 units fit the stack buffer: the only allocation is the copy of 128 units (with the NUL).
        std::string s127(127, 'x'), s128(128, 'y');
        uint64_t before = fw.pool_allocations();
        CHAR16 *s = xformat16("%s", s127.c_str());
        EXPECT_EQ(fw.pool_allocations(), before + 1);
        ASSERT_NE(fw.find_pool(s), nullptr);
        EXPECT_EQ(fw.find_pool(s)->size, 128 * sizeof(CHAR16));
        EXPECT_EQ(std::u16string(s), std::u16string(127, u'x'));
        free_pool(s);

        // 128 units make the buffer grow once, to twice what was needed, and that buffer is returned.
        before = fw.pool_allocations();
        s = xformat16("%s", s128.c_str());
        EXPECT_EQ(fw.pool_allocations(), before + 1);
        ASSERT_NE(fw.find_pool(s), nullptr);
        EXPECT_EQ(fw.find_pool(s)->size, 256 * sizeof(CHAR16));
        EXPECT_EQ(std::u16string(s), std::u16string(128, u'y'));
        free_pool(s);

        // Growth across several pieces keeps what was written; the old heap buffer is released.
        std::string big(1000, 'z');
        s = xformat16("%s-%s-%5i", s128.c_str(), big.c_str(), 42);
        EXPECT_EQ(std::u16string(s), std::u16string(128, u'y') + u"-" + std::u16string(1000, u'z') + u"-   42");
        free_pool(s);

        // Width beyond the stack buffer.
        EXPECT_EQ(take(xformat16("%300s", "a")), std::u16string(299, u' ') + u"a");
        EXPECT_EQ(take(xformat16("%0200u", 1u)), std::u16string(199, u'0') + u"1");
}

TEST_F(EfiString, BrokenFormatsHalt) {
        const char *nr = "Code should not be reached";
        expect_halt([] { take(xformat16("%o", 8)); }, nr);
        expect_halt([] { take(xformat16("%f", 1.0)); }, nr);
        expect_halt([] { take(xformat16("%n", nullptr)); }, nr);
        expect_halt([] { take(xformat16("%Lf", 1.0)); }, nr);
        expect_halt([] { take(xformat16("abc%")); }, nr);
        expect_halt([] { take(xformat16("abc%-5")); }, nr);
        expect_halt([] { take(xformat16("%2147483648s", "a")); }, nr);
        expect_halt([] { take(xformat16("%.99999999999999999999s", "a")); }, nr);
        expect_halt([] { take(xformat16(nullptr)); }, "format");
}

TEST_F(EfiString, HugeStarWidthIsSafe) {
        // INT_MIN through "*": its magnitude does not fit an int, and must not be computed in one.
        // The width then needs more memory than the pool gives, which halts through the allocator.
        fw.inject.fail_pool_larger_than = 1 << 20;
        expect_halt([] { take(xformat16("%*d", INT_MIN, 1)); },
                    "BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS");
}

TEST_F(EfiString, PrintedLinesAndAttributeReapply) {
        // Printing mode: line by line on ConOut, each line break followed by the attribute toggle.
        fw.con_out_mode().Attribute = 0x0E;
        auto print = [](const char *format, ...) {
                va_list ap;
                va_start(ap, format);
                EXPECT_EQ(printf_internal(EFI_SUCCESS, format, ap, false), nullptr);
                va_end(ap);
        };

        print("x\ny\n");
        EXPECT_EQ(fw.con_out_text(), u"x\r\ny\r\n");
        EXPECT_EQ(fw.call_count("ConOut.OutputString"), 2u);
        ASSERT_EQ(fw.attribute_calls().size(), 4u);
        EXPECT_EQ(fw.attribute_calls()[0].attribute, 0x06u);
        EXPECT_EQ(fw.attribute_calls()[1].attribute, 0x0Eu);
        EXPECT_EQ(fw.attribute_calls()[1].text_offset, 3u); // after the first line
        EXPECT_EQ(fw.attribute_calls()[3].text_offset, 6u);

        fw.clear_con_out();
        print("x\ny");
        EXPECT_EQ(fw.con_out_text(), u"x\r\ny");
        EXPECT_EQ(fw.call_count("ConOut.OutputString"), 4u);
        EXPECT_EQ(fw.attribute_calls().size(), 6u);

        // A line feed from an argument is not expanded, but it still splits the output.
        fw.clear_con_out();
        print("%s", "a\nb");
        EXPECT_EQ(fw.con_out_text(), u"a\nb");
        EXPECT_EQ(fw.call_count("ConOut.OutputString"), 6u);
        EXPECT_EQ(fw.attribute_calls().size(), 8u);

        // An empty text is still one (empty) output.
        print("");
        EXPECT_EQ(fw.call_count("ConOut.OutputString"), 7u);

        // A long printed text frees its grown buffer (the fixture checks for leaks).
        std::string big(500, 'q');
        fw.clear_con_out();
        print("%s\n", big.c_str());
        EXPECT_EQ(fw.con_out_text(), std::u16string(500, u'q') + u"\r\n");
}

} // namespace
