// Section texts, SMBIOS strings and URI nodes reach the UTF-8 decoder and the formatting engine's "%s"
// as they stand. Input: one byte of precision for "%.*s", then the text bytes (no NUL guaranteed).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi-string.h"
#include "support/fuzz-firmware.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        fuzz_firmware_setup();

        int precision = data[0];
        size_t n = size - 1;
        // An exact-size heap copy: ASan reports any read past the bound given.
        char *text = static_cast<char *>(malloc(n ? n : 1));
        memcpy(text, data + 1, n);

        CHAR16 *s = xstrn8_to_16(text, n);
        size_t units = str16_len_n(s, n + 1);
        if (units > n)
                abort();
        for (size_t i = 0; i < units; i++)
                if (s[i] >= 0xD800 && s[i] <= 0xDFFF)
                        abort(); // a lone surrogate never comes out
        free_pool(s);

        // Bounded by the precision, "%s" never reads past it; every byte gives exactly one unit.
        size_t bound = (size_t) precision < n ? (size_t) precision : n;
        CHAR16 *f = xformat16("[%.*s]", (int) bound, text);
        size_t len = str16_len_n(f, bound + 3);
        size_t want = 2 + str8_len_n(text, bound);
        if (len != want || f[0] != u'[' || f[len - 1] != u']')
                abort();
        for (size_t i = 1; i + 1 < len; i++)
                if (f[i] != (uint8_t) text[i - 1])
                        abort();
        free_pool(f);

        free(text);
        return 0;
}
