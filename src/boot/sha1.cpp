/*
 * Computes SHA-1 incrementally: sha1_init sets the starting state, sha1_absorb appends bytes, and
 * sha1_finish pads, writes the 20-byte digest and wipes the context. Absorb holds a partial block
 * in ctx->buffer and passes each full 64-byte block to sha1_compress_block. The bit count in
 * count[] also tells absorb how many bytes are waiting in the buffer.
 */
#include "sha1.h"

#include "efi-string.h"
#include "unaligned.h"

static inline uint32_t rol32(uint32_t x, unsigned n) {
        return (x << n) | (x >> (32 - n));
}

void sha1_init(Sha1Context *ctx) {
        ctx->state[0] = 0x67452301;
        ctx->state[1] = 0xEFCDAB89;
        ctx->state[2] = 0x98BADCFE;
        ctx->state[3] = 0x10325476;
        ctx->state[4] = 0xC3D2E1F0;
        ctx->count[0] = ctx->count[1] = 0;
        memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void sha1_compress_block(uint32_t state[5], const uint8_t block[64]) {
        uint32_t w[80];
        for (unsigned i = 0; i < 16; i++)
                w[i] = read_be32(block + 4 * i);
        // Each of the 64 further schedule words comes from four earlier ones, XORed together and
        // rotated left by 1.
        for (unsigned i = 16; i < 80; i++)
                w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (unsigned i = 0; i < 80; i++) {
                uint32_t f, k;
                if (i < 20) {
                        f = (b & c) | (~b & d);
                        k = 0x5A827999;
                } else if (i < 40) {
                        f = b ^ c ^ d;
                        k = 0x6ED9EBA1;
                } else if (i < 60) {
                        f = (b & c) | (b & d) | (c & d);
                        k = 0x8F1BBCDC;
                } else {
                        f = b ^ c ^ d;
                        k = 0xCA62C1D6;
                }
                uint32_t t = rol32(a, 5) + f + e + k + w[i];
                e = d;
                d = c;
                c = rol32(b, 30);
                b = a;
                a = t;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        // The schedule is derived from the message.
        explicit_bzero_safe(w, sizeof(w));
}

void sha1_absorb(const void *data, uint64_t len, Sha1Context *ctx) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        // Bytes already buffered are the bit count divided by 8, modulo 64: a count of 800 bits
        // gives 100 bytes, so 36 are waiting.
        uint64_t waiting = (ctx->count[0] >> 3) & 63;

        uint32_t old_low = ctx->count[0];
        // Adds len × 8 to the 64-bit bit count held in two words, carrying 1 into the high word
        // when the low one wraps.
        ctx->count[0] += (uint32_t) (len << 3);
        if (ctx->count[0] < old_low)
                ctx->count[1]++;
        ctx->count[1] += (uint32_t) (len >> 29);

        if (waiting + len <= 63) {
                memcpy(ctx->buffer + waiting, p, len);
                return;
        }

        uint64_t fill = 64 - waiting;
        memcpy(ctx->buffer + waiting, p, fill);
        sha1_compress_block(ctx->state, ctx->buffer);
        p += fill;
        len -= fill;
        for (; len >= 64; p += 64, len -= 64)
                sha1_compress_block(ctx->state, p);
        memcpy(ctx->buffer, p, len);
}

void sha1_finish(Sha1Context *ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
        uint8_t length[8];
        // The big-endian bit count is taken here because the padding below changes it.
        for (unsigned i = 0; i < 4; i++) {
                length[i] = (uint8_t) (ctx->count[1] >> (24 - 8 * i));
                length[4 + i] = (uint8_t) (ctx->count[0] >> (24 - 8 * i));
        }

        static const uint8_t one = 0x80, zero = 0;
        sha1_absorb(&one, 1, ctx);
        // Zeros go in one at a time until the byte count modulo 64 is 56, which leaves room for
        // the 8 length bytes. After 3 bytes plus the 0x80, 52 zeros follow.
        while ((ctx->count[0] & 0x1F8) != 0x1C0)
                sha1_absorb(&zero, 1, ctx);
        sha1_absorb(length, sizeof(length), ctx);

        for (unsigned i = 0; i < 5; i++)
                for (unsigned j = 0; j < 4; j++)
                        digest[4 * i + j] = (uint8_t) (ctx->state[i] >> (24 - 8 * j));

        explicit_bzero_safe(ctx, sizeof(*ctx));
}
