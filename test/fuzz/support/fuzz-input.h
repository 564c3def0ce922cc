// Reading a fuzz input front to back: each call takes bytes off its front, or fails when too few are left.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct FuzzInput {
        const uint8_t *p;
        size_t left;

        bool take(size_t n, const uint8_t **out) {
                if (left < n)
                        return false;
                *out = p;
                p += n;
                left -= n;
                return true;
        }
        bool byte(uint8_t *b) {
                const uint8_t *q;
                if (!take(1, &q))
                        return false;
                *b = *q;
                return true;
        }
        // Little-endian.
        bool u16(uint16_t *v) {
                const uint8_t *q;
                if (!take(2, &q))
                        return false;
                *v = (uint16_t) (q[0] | q[1] << 8);
                return true;
        }
        // A 16-bit little-endian length and that many bytes.
        bool block(const uint8_t **data, size_t *n) {
                uint16_t len;
                if (!u16(&len) || !take(len, data))
                        return false;
                *n = len;
                return true;
        }
};
