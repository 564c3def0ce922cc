// Streaming SHA-1. Only the hardware-ID computation uses it, over short inputs.
#pragma once

#include "efi/efi.h"

constexpr size_t SHA1_DIGEST_SIZE = 20;

struct Sha1Context {
        uint32_t state[5];
        uint32_t count[2]; // bits absorbed: [0] low 32 bits, [1] high 32 bits
        uint8_t buffer[64];
};

void sha1_init(Sha1Context *ctx);
void sha1_absorb(const void *data, uint64_t len, Sha1Context *ctx);
void sha1_compress_block(uint32_t state[5], const uint8_t block[64]);
// Writes the digest and wipes the context; a new hash needs sha1_init again.
void sha1_finish(Sha1Context *ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
