// Streaming SHA-256. Only the random seed refresh uses it.
#pragma once

#include "efi/efi.h"

constexpr size_t SHA256_DIGEST_SIZE = 32;

struct Sha256Context {
        uint32_t state[8];
        uint64_t total_bytes; // bytes compressed so far; the message length once finalized
        uint32_t buffered;    // bytes waiting in buffer, at most 64 between calls
        uint8_t buffer[128];  // room for the two blocks the final padding can need
};

void sha256_init(Sha256Context *ctx);
void sha256_absorb(const void *data, size_t len, Sha256Context *ctx);
// Writes the digest to `out` and returns it. The context is spent, and wiped.
uint8_t *sha256_finalize(Sha256Context *ctx, uint8_t out[SHA256_DIGEST_SIZE]);
// `len` is a non-zero multiple of 64.
void sha256_compress_blocks(const void *data, size_t len, Sha256Context *ctx);
