// The bench's probe payload: an EFI application placed as ".linux" in place of a kernel. It reports on
// the console what a kernel would receive from the stub, then returns to it, so that the stub's clean-up
// after a returning kernel runs on real firmware.
//
// It is started by the stub's own PE loader without relocation, so it must not need any: no pointers in
// initialised data, no jump tables (the build checks that the image has no base relocations).
// One translation unit: the firmware table pointers are then defined where they are used, and the
// compiler reaches them directly rather than through an address slot that would need relocation.
#include "../efi/app-util.cpp"
#include "efi/device-path.h"
#include "efi/loaded-image.h"

namespace {

// The status the probe returns, so the bench can tell it apart from the stub's own failures.
constexpr EFI_STATUS PROBE_STATUS = EFI_PROTOCOL_ERROR;

struct LoadFile2 {
        EFI_STATUS(EFIAPI *LoadFile)(LoadFile2 *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                                     UINTN *size, void *buffer);
};

// ---- SHA-256, enough to fingerprint what the probe receives ----
struct Sha256 {
        uint32_t h[8];
        uint8_t block[64];
        uint64_t length;
        size_t used;
};

constexpr uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

uint32_t ror(uint32_t x, int n) {
        return (x >> n) | (x << (32 - n));
}

void sha256_block(Sha256 &s, const uint8_t *p) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
                w[i] = (uint32_t) p[4 * i] << 24 | (uint32_t) p[4 * i + 1] << 16 | (uint32_t) p[4 * i + 2] << 8 | p[4 * i + 3];
        for (int i = 16; i < 64; i++) {
                uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
                uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
                w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3], e = s.h[4], f = s.h[5], g = s.h[6], h = s.h[7];
        for (int i = 0; i < 64; i++) {
                uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
                uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
                h = g;
                g = f;
                f = e;
                e = d + t1;
                d = c;
                c = b;
                b = a;
                a = t1 + t2;
        }
        s.h[0] += a;
        s.h[1] += b;
        s.h[2] += c;
        s.h[3] += d;
        s.h[4] += e;
        s.h[5] += f;
        s.h[6] += g;
        s.h[7] += h;
}

void sha256(const uint8_t *data, size_t n, uint8_t out[32]) {
        Sha256 s;
        s.h[0] = 0x6a09e667;
        s.h[1] = 0xbb67ae85;
        s.h[2] = 0x3c6ef372;
        s.h[3] = 0xa54ff53a;
        s.h[4] = 0x510e527f;
        s.h[5] = 0x9b05688c;
        s.h[6] = 0x1f83d9ab;
        s.h[7] = 0x5be0cd19;
        size_t full = n / 64 * 64;
        for (size_t i = 0; i < full; i += 64)
                sha256_block(s, data + i);
        uint8_t tail[128] = {};
        size_t rest = n - full;
        for (size_t i = 0; i < rest; i++)
                tail[i] = data[full + i];
        tail[rest] = 0x80;
        size_t tail_len = rest + 9 <= 64 ? 64 : 128;
        uint64_t bits = (uint64_t) n * 8;
        for (int i = 0; i < 8; i++)
                tail[tail_len - 1 - i] = (uint8_t) (bits >> (8 * i));
        sha256_block(s, tail);
        if (tail_len == 128)
                sha256_block(s, tail + 64);
        for (int i = 0; i < 8; i++) {
                out[4 * i] = (uint8_t) (s.h[i] >> 24);
                out[4 * i + 1] = (uint8_t) (s.h[i] >> 16);
                out[4 * i + 2] = (uint8_t) (s.h[i] >> 8);
                out[4 * i + 3] = (uint8_t) s.h[i];
        }
}

// Digests are printed in two halves to keep every line within the firmware console's 80 columns.
void out_digest(const char *what, const uint8_t *data, size_t n) {
        uint8_t d[32];
        sha256(data, n, d);
        out("kv-probe: ");
        out(what);
        out("-sha256a ");
        out_hex_bytes(d, 16);
        out("\nkv-probe: ");
        out(what);
        out("-sha256b ");
        out_hex_bytes(d + 16, 16);
        out("\n");
}

void report_load_options(EFI_HANDLE image) {
        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
        EFI_STATUS err = handle_protocol(image, &li);
        if (EFI_ERROR(err)) {
                out("kv-probe: loaded-image error ");
                out_hex(err);
                out("\n");
                return;
        }
        out("kv-probe: image-size ");
        out_dec(li->ImageSize);
        out("\nkv-probe: load-options-size ");
        out_dec(li->LoadOptionsSize);
        out("\n");
        if (!li->LoadOptions)
                return;
        // The exact bytes, 24 to a line; the bench decodes them.
        const auto *p = static_cast<const uint8_t *>(li->LoadOptions);
        for (uint32_t off = 0; off < li->LoadOptionsSize; off += 24) {
                uint32_t k = li->LoadOptionsSize - off < 24 ? li->LoadOptionsSize - off : 24;
                out("kv-probe: load-options-hex ");
                out_hex_bytes(p + off, k);
                out("\n");
        }
}

void report_initrd() {
        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        EFI_HANDLE handle = find_initrd_media(&dp);
        if (!handle) {
                out("kv-probe: initrd none\n");
                return;
        }
        LoadFile2 *lf = nullptr;
        EFI_STATUS err = BS->HandleProtocol(handle, &LOAD_FILE2_GUID, reinterpret_cast<void **>(&lf));
        if (EFI_ERROR(err)) {
                out("kv-probe: initrd handle-protocol error ");
                out_hex(err);
                out("\n");
                return;
        }
        UINTN size = 0;
        err = lf->LoadFile(lf, dp, FALSE, &size, nullptr);
        if (err != EFI_BUFFER_TOO_SMALL) {
                out("kv-probe: initrd size-query error ");
                out_hex(err);
                out("\n");
                return;
        }
        void *buf = nullptr;
        err = BS->AllocatePool(EfiLoaderData, size ? size : 1, &buf);
        if (EFI_ERROR(err))
                return;
        UINTN got = size;
        err = lf->LoadFile(lf, dp, FALSE, &got, buf);
        if (EFI_ERROR(err)) {
                out("kv-probe: initrd load error ");
                out_hex(err);
                out("\n");
        } else {
                out("kv-probe: initrd-size ");
                out_dec(got);
                out("\n");
                out_digest("initrd", static_cast<uint8_t *>(buf), got);
        }
        BS->FreePool(buf);
}

uint32_t be32(const uint8_t *p) {
        return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

void report_tables() {
        for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
                const EFI_CONFIGURATION_TABLE &t = ST->ConfigurationTable[i];
                out("kv-probe: table ");
                out_guid(t.VendorGuid);
                out("\n");
                if (guid_equal(t.VendorGuid, DTB_TABLE_GUID) && t.VendorTable) {
                        const auto *fdt = static_cast<const uint8_t *>(t.VendorTable);
                        uint32_t total = be32(fdt + 4);
                        out("kv-probe: devicetree magic ");
                        out_hex(be32(fdt));
                        out(" size ");
                        out_dec(total);
                        out("\n");
                        if (be32(fdt) == 0xd00dfeed && total <= (1u << 20))
                                out_digest("devicetree", fdt, total);
                }
                if (guid_equal(t.VendorGuid, RANDOM_SEED_TABLE_GUID) && t.VendorTable) {
                        const auto *seed = static_cast<const uint8_t *>(t.VendorTable);
                        uint32_t n = (uint32_t) seed[0] | (uint32_t) seed[1] << 8 | (uint32_t) seed[2] << 16 |
                                     (uint32_t) seed[3] << 24;
                        out("kv-probe: random-seed size ");
                        out_dec(n);
                        out("\n");
                }
        }
}

} // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        app_init(st);
        out("\nkv-probe: begin\n");
        report_load_options(image);
        report_initrd();
        report_tables();
        out("kv-probe: end returning ");
        out_hex(PROBE_STATUS);
        out("\n");
        return PROBE_STATUS;
}
