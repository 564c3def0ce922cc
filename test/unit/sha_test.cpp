// SHA-1 and SHA-256 against the published example digests and against coreutils' sha1sum and
// sha256sum over random messages fed in random pieces from unaligned addresses.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "sha1.h"
#include "sha256.h"

namespace {

// Hex-encodes n bytes, high nibble first and in lowercase, so the result compares directly with
// the published digests and with the first field printed by sha1sum and sha256sum.
std::string hex(const uint8_t *d, size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; i++) {
                s += digits[d[i] >> 4];
                s += digits[d[i] & 15];
        }
        return s;
}

// Feeds `msg` in the given piece lengths (the rest in one last piece).
std::string sha1_hex(const std::string &msg, const std::vector<size_t> &pieces = {}) {
        // Each length in pieces is absorbed in order from a running offset, so the pieces must not
        // sum past msg.size(); with no pieces the whole message goes in one call.
        Sha1Context ctx;
        sha1_init(&ctx);
        size_t off = 0;
        for (size_t n : pieces) {
                sha1_absorb(msg.data() + off, n, &ctx);
                off += n;
        }
        // Whatever the pieces left over goes in one final call, which is a zero-length absorb when
        // the pieces cover the whole message.
        sha1_absorb(msg.data() + off, msg.size() - off, &ctx);
        uint8_t d[SHA1_DIGEST_SIZE];
        sha1_finish(&ctx, d);
        return hex(d, sizeof(d));
}

// Same piecewise feeding as sha1_hex, but through the SHA-256 calls.
std::string sha256_hex(const std::string &msg, const std::vector<size_t> &pieces = {}) {
        Sha256Context ctx;
        sha256_init(&ctx);
        size_t off = 0;
        for (size_t n : pieces) {
                sha256_absorb(msg.data() + off, n, &ctx);
                off += n;
        }
        sha256_absorb(msg.data() + off, msg.size() - off, &ctx);
        uint8_t d[SHA256_DIGEST_SIZE];
        // Also checks that sha256_finalize returns the digest buffer it was handed.
        EXPECT_EQ(sha256_finalize(&ctx, d), d);
        return hex(d, sizeof(d));
}

// One known message with its expected SHA-1 and SHA-256 digests as lowercase hex.
struct Vector {
        std::string message, sha1, sha256;
};

// Built once on first use; the tests pick entries by index, so entry 3 must stay the million 'a'
// message.
const std::vector<Vector> &fips_vectors() {
        static const std::vector<Vector> v = {
                {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        };
        return v;
}

TEST(Sha, FipsExamples) {
        for (const auto &v : fips_vectors()) {
                // The message size tells which of the four vectors failed, since the million-byte
                // message is too long to print.
                SCOPED_TRACE(v.message.size());
                EXPECT_EQ(sha1_hex(v.message), v.sha1);
                EXPECT_EQ(sha256_hex(v.message), v.sha256);
        }
}

TEST(Sha, FipsExamplesByteByByte) {
        for (const auto &v : fips_vectors()) {
                // Skips only the million 'a' message, since the other lengths are 0, 3 and 56.
                if (v.message.size() > 1000)
                        continue;
                // One piece of length 1 per byte, so every byte is a separate absorb and the final
                // call in the helper gets length 0.
                std::vector<size_t> ones(v.message.size(), 1);
                EXPECT_EQ(sha1_hex(v.message, ones), v.sha1);
                EXPECT_EQ(sha256_hex(v.message, ones), v.sha256);
        }
}

// The million 'a' in pieces that straddle block boundaries in every way, including empty pieces.
TEST(Sha, MillionInOddPieces) {
        const auto &v = fips_vectors()[3];
        std::vector<size_t> pieces;
        size_t total = 0;
        // Lengths follow n -> (7n + 13) mod 301, giving 0, 13, 104, 139, 83, and so on. The first
        // piece is empty and no later one is, because 7n + 13 is never a multiple of 301. The loop
        // stops before a piece would reach the end, and the helper feeds the rest.
        for (size_t n = 0; total + n < v.message.size(); n = (n * 7 + 13) % 301) {
                pieces.push_back(n);
                total += n;
        }
        EXPECT_EQ(sha1_hex(v.message, pieces), v.sha1);
        EXPECT_EQ(sha256_hex(v.message, pieces), v.sha256);
}

// Runs `tool` over files holding the messages and returns one hex digest per message.
std::vector<std::string> host_digests(const char *tool, const std::vector<std::string> &messages) {
        // mkdtemp replaces the XXXXXX in place, so dir then names the new directory.
        char dir[] = "/tmp/sha-test-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        // The "--" ends option parsing, so later arguments are read as file paths.
        std::string cmd = std::string(tool) + " --";
        for (size_t i = 0; i < messages.size(); i++) {
                // Files are named by index and passed in index order, so the n-th output line
                // belongs to messages[n].
                std::string path = std::string(dir) + "/" + std::to_string(i);
                FILE *f = fopen(path.c_str(), "wb");
                EXPECT_NE(f, nullptr);
                fwrite(messages[i].data(), 1, messages[i].size(), f);
                fclose(f);
                cmd += " " + path;
        }
        std::vector<std::string> digests;
        FILE *p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        char line[512];
        while (fgets(line, sizeof(line), p))
                digests.push_back(std::string(line, strcspn(line, " ")));
        EXPECT_EQ(pclose(p), 0);
        // Removes the directory and every message file in it once the digests are read.
        EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
        return digests;
}

TEST(Sha, RandomMessagesMatchCoreutils) {
        // A fixed seed makes the same messages and piece splits on every run.
        std::mt19937_64 rng(0x5eed);
        std::vector<std::string> messages;
        // Every length around the one- and two-block padding limits, then longer random ones.
        for (size_t n = 0; n <= 200; n++)
                messages.push_back(std::string(n, '\0'));
        // Lengths just around 512, 4096 and 65536 bytes, all multiples of the 64-byte block.
        for (size_t n : {511, 512, 513, 4095, 4096, 4097, 65537})
                messages.push_back(std::string(n, '\0'));
        for (int i = 0; i < 40; i++)
                messages.push_back(std::string(rng() % 3000, '\0'));
        // Each byte is the low byte of a fresh random value, so the content is arbitrary binary,
        // including zeros.
        for (auto &m : messages)
                for (auto &c : m)
                        c = (char) rng();

        // The host tools are run once for all messages, and the results are then indexed per
        // message.
        auto want1 = host_digests("sha1sum", messages);
        auto want256 = host_digests("sha256sum", messages);
        ASSERT_EQ(want1.size(), messages.size());
        ASSERT_EQ(want256.size(), messages.size());

        for (size_t i = 0; i < messages.size(); i++) {
                const std::string &m = messages[i];
                SCOPED_TRACE(testing::Message() << "message " << i << " of " << m.size() << " bytes");
                EXPECT_EQ(sha1_hex(m), want1[i]);
                EXPECT_EQ(sha256_hex(m), want256[i]);

                // The same bytes at each misalignment, in random pieces.
                for (size_t shift = 1; shift < 4; shift++) {
                        // Prefixing shift filler bytes puts the message copy at an offset of 1 to
                        // 3 bytes from the string's start.
                        std::string shifted = std::string(shift, 'x') + m;
                        // pieces[0] is the filler length; the loops below start at index 1 and
                        // offset shift, so the filler is never hashed.
                        std::vector<size_t> pieces{shift};
                        size_t left = m.size();
                        while (left > 0) {
                                // About half the pieces are under 8 bytes and the rest under 200,
                                // and zero-length pieces can occur. Clamping to left makes the
                                // pieces sum exactly to m.size().
                                size_t n = rng() % (rng() % 2 ? 8 : 200);
                                n = n < left ? n : left;
                                pieces.push_back(n);
                                left -= n;
                        }
                        // The leading filler is hashed into a context that is dropped: feed the rest only.
                        Sha1Context c1;
                        Sha256Context c256;
                        sha1_init(&c1);
                        sha256_init(&c256);
                        size_t off = shift;
                        for (size_t k = 1; k < pieces.size(); k++) {
                                sha1_absorb(shifted.data() + off, pieces[k], &c1);
                                sha256_absorb(shifted.data() + off, pieces[k], &c256);
                                off += pieces[k];
                        }
                        uint8_t d1[SHA1_DIGEST_SIZE], d256[SHA256_DIGEST_SIZE];
                        sha1_finish(&c1, d1);
                        sha256_finalize(&c256, d256);
                        EXPECT_EQ(hex(d1, sizeof(d1)), want1[i]) << "shift " << shift;
                        EXPECT_EQ(hex(d256, sizeof(d256)), want256[i]) << "shift " << shift;

                        // And in one call from the misaligned start.
                        sha256_init(&c256);
                        sha256_absorb(shifted.data() + shift, m.size(), &c256);
                        sha256_finalize(&c256, d256);
                        EXPECT_EQ(hex(d256, sizeof(d256)), want256[i]) << "one call, shift " << shift;
                }
        }
}

// A full block may wait in the buffer; it is compressed by the next call or by the finish.
TEST(Sha256, FullBlockWaitsForMoreInput) {
        std::string m(65, 'q');
        Sha256Context ctx;
        sha256_init(&ctx);
        sha256_absorb(m.data(), 32, &ctx);
        sha256_absorb(m.data() + 32, 32, &ctx);
        // Two 32-byte halves fill the buffer to exactly 64 bytes, but the block is not yet
        // compressed, so total_bytes still counts none.
        EXPECT_EQ(ctx.buffered, 64u);
        EXPECT_EQ(ctx.total_bytes, 0u);

        // Finalizing a copy leaves ctx able to take more input.
        Sha256Context finish_now = ctx;
        uint8_t d[SHA256_DIGEST_SIZE];
        sha256_finalize(&finish_now, d);
        EXPECT_EQ(hex(d, sizeof(d)), sha256_hex(m.substr(0, 64)));

        // The waiting block is compressed only when more input arrives: afterwards total_bytes is
        // 64 and the buffer holds the one new byte.
        sha256_absorb(m.data() + 64, 1, &ctx);
        EXPECT_EQ(ctx.buffered, 1u);
        EXPECT_EQ(ctx.total_bytes, 64u);
        sha256_finalize(&ctx, d);
        EXPECT_EQ(hex(d, sizeof(d)), sha256_hex(m));
}

TEST(Sha, ContextsAreWipedAfterTheDigest) {
        std::string m = "secret seed material";
        Sha1Context c1;
        Sha256Context c256;
        sha1_init(&c1);
        sha256_init(&c256);
        sha1_absorb(m.data(), m.size(), &c1);
        sha256_absorb(m.data(), m.size(), &c256);
        uint8_t d1[SHA1_DIGEST_SIZE], d256[SHA256_DIGEST_SIZE];
        sha1_finish(&c1, d1);
        sha256_finalize(&c256, d256);

        const uint8_t *b1 = reinterpret_cast<const uint8_t *>(&c1);
        const uint8_t *b256 = reinterpret_cast<const uint8_t *>(&c256);
        // Every byte of the struct, padding included, must be zero after the digest is written.
        EXPECT_EQ(std::vector<uint8_t>(b1, b1 + sizeof(c1)), std::vector<uint8_t>(sizeof(c1), 0));
        EXPECT_EQ(std::vector<uint8_t>(b256, b256 + sizeof(c256)), std::vector<uint8_t>(sizeof(c256), 0));
}

TEST(Sha1, CompressBlockLeavesTheBlockAlone) {
        // The padded single block of "abc".
        uint8_t block[64] = {'a', 'b', 'c', 0x80};
        block[63] = 24;
        uint8_t copy[64];
        memcpy(copy, block, sizeof(block));
        // The standard SHA-1 initial chaining values.
        uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
        sha1_compress_block(state, block);
        EXPECT_EQ(memcmp(copy, block, sizeof(block)), 0);
        // After one compression of this block, the first and last state words equal the first and
        // last 8 hex digits of the "abc" SHA-1 digest.
        EXPECT_EQ(state[0], 0xa9993e36u);
        EXPECT_EQ(state[4], 0x9cd0d89du);
}

} // namespace
