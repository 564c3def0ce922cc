/*
 * Computes SHA-256 incrementally: sha256_init sets the starting state, sha256_absorb appends
 * bytes, and sha256_finalize pads, writes the 32-byte digest and wipes the context. Absorb gathers
 * partial blocks in ctx->buffer and passes whole 64-byte blocks to sha256_compress_blocks. That
 * function folds them into the eight state words and adds their length to total_bytes. Bytes still
 * waiting in the buffer are not yet counted in total_bytes, so finalize adds them before it takes
 * the message length.
 */
#include "sha256.h"

#include "efi-log.h"
#include "efi-string.h"
#include "unaligned.h"

static const uint32_t sha256_round_constants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The padding is a 0x80 byte followed by zeros. Its 64 bytes cover the longest pad finalize
// copies, which is 64 when 56 bytes are buffered.
static const uint8_t sha256_padding[64] = {0x80};

static inline uint32_t ror32(uint32_t x, unsigned n) {
        return (x >> n) | (x << (32 - n));
}

void sha256_init(Sha256Context *ctx) {
        ctx->state[0] = 0x6a09e667;
        ctx->state[1] = 0xbb67ae85;
        ctx->state[2] = 0x3c6ef372;
        ctx->state[3] = 0xa54ff53a;
        ctx->state[4] = 0x510e527f;
        ctx->state[5] = 0x9b05688c;
        ctx->state[6] = 0x1f83d9ab;
        ctx->state[7] = 0x5be0cd19;
        ctx->total_bytes = 0;
        ctx->buffered = 0;
}

void sha256_compress_blocks(const void *data, size_t len, Sha256Context *ctx) {
        EFI_ASSERT(len > 0 && len % 64 == 0);
        const uint8_t *p = static_cast<const uint8_t *>(data);
        uint32_t w[64];

        for (size_t off = 0; off < len; off += 64) {
                for (unsigned i = 0; i < 16; i++)
                        w[i] = read_be32(p + off + 4 * i);
                // Expands the 16 message words to 64, each new word made from four earlier ones
                // mixed by rotations and shifts.
                for (unsigned i = 16; i < 64; i++) {
                        uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
                        uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
                        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
                }

                uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
                uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
                // There are 64 rounds, one per round constant. In each, the eight working words
                // shift down by one, and e and a take the newly computed values.
                for (unsigned i = 0; i < 64; i++) {
                        uint32_t S1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
                        uint32_t ch = (e & f) ^ (~e & g);
                        uint32_t t1 = h + S1 + ch + sha256_round_constants[i] + w[i];
                        uint32_t S0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
                        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
                        uint32_t t2 = S0 + maj;
                        h = g;
                        g = f;
                        f = e;
                        e = d + t1;
                        d = c;
                        c = b;
                        b = a;
                        a = t1 + t2;
                }
                ctx->state[0] += a;
                ctx->state[1] += b;
                ctx->state[2] += c;
                ctx->state[3] += d;
                ctx->state[4] += e;
                ctx->state[5] += f;
                ctx->state[6] += g;
                ctx->state[7] += h;
        }
        ctx->total_bytes += len;
        // The schedule is derived from the message, which may be a secret seed.
        explicit_bzero_safe(w, sizeof(w));
}

void sha256_absorb(const void *data, size_t len, Sha256Context *ctx) {
        const uint8_t *p = static_cast<const uint8_t *>(data);

        // Tops up a partial block first, taking at most enough to fill the 128-byte buffer. For
        // example, with 10 bytes buffered and 200 given, it takes 118, compresses 128 and leaves 0
        // waiting, and the other 82 go on below.
        if (ctx->buffered > 0) {
                size_t take = len < 128 - ctx->buffered ? len : 128 - ctx->buffered;
                memcpy(ctx->buffer + ctx->buffered, p, take);
                ctx->buffered += (uint32_t) take;
                p += take;
                len -= take;
                // A single full block may wait: more input or the finish will follow it.
                if (ctx->buffered > 64) {
                        // Compresses every whole block held, then moves any remainder to the front
                        // of the buffer.
                        uint32_t whole = ctx->buffered & ~63u;
                        sha256_compress_blocks(ctx->buffer, whole, ctx);
                        ctx->buffered -= whole;
                        memcpy(ctx->buffer, ctx->buffer + whole, ctx->buffered);
                }
        }

        // Aligned input is compressed in place in one call. Other input is first copied to the
        // buffer one block at a time.
        if (len >= 64) {
                if ((uintptr_t) p % 4 == 0) {
                        size_t whole = len & ~(size_t) 63;
                        sha256_compress_blocks(p, whole, ctx);
                        p += whole;
                        len -= whole;
                } else
                        for (; len >= 64; p += 64, len -= 64) {
                                memcpy(ctx->buffer, p, 64);
                                sha256_compress_blocks(ctx->buffer, 64, ctx);
                        }
        }

        // The remainder here is under 64 bytes and waits for more input or for the finish.
        if (len > 0) {
                memcpy(ctx->buffer + ctx->buffered, p, len);
                ctx->buffered += (uint32_t) len;
                if (ctx->buffered == 64) {
                        sha256_compress_blocks(ctx->buffer, 64, ctx);
                        ctx->buffered = 0;
                }
        }
}

uint8_t *sha256_finalize(Sha256Context *ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
        // Bytes still buffered were never compressed, so they join the count here to give the
        // message length in bits.
        ctx->total_bytes += ctx->buffered;
        uint64_t bits = ctx->total_bytes * 8;

        // Pads to 56 bytes past a block boundary so that the 8 length bytes end a block. With 20
        // buffered, 36 pad bytes make one block; with 60 buffered, 60 pad bytes make two; a
        // waiting full block of 64 takes 56.
        uint32_t pad = ctx->buffered < 56 ? 56 - ctx->buffered : 120 - ctx->buffered;
        memcpy(ctx->buffer + ctx->buffered, sha256_padding, pad);
        ctx->buffered += pad;
        for (unsigned i = 0; i < 8; i++)
                ctx->buffer[ctx->buffered + i] = (uint8_t) (bits >> (56 - 8 * i));
        ctx->buffered += 8;

        // Compresses the one or two padded blocks, 64 or 128 bytes.
        sha256_compress_blocks(ctx->buffer, ctx->buffered, ctx);

        // The state words are written out big-endian.
        for (unsigned i = 0; i < 8; i++)
                for (unsigned j = 0; j < 4; j++)
                        out[4 * i + j] = (uint8_t) (ctx->state[i] >> (24 - 8 * j));

        explicit_bzero_safe(ctx, sizeof(*ctx));
        return out;
}
