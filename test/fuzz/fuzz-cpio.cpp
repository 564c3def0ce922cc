// Sidecar archives are built from names and contents found on the boot volume. Input: a start value
// for the inode counter, a directory path, then files (name length, name, data length, data). The
// archive that results is read back by an independent newc reader.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cpio.h"
#include "support/fuzz-firmware.h"
#include "support/fuzz-input.h"

namespace {

// Parses one 8-character newc header field as lower-case hex, with one exception: an upper-case
// 'B' in the last place counts as 11. So "0000000B" gives 11, which is the namesize of
// "TRAILER!!!" plus its NUL as checked below.
uint32_t hex_field(const char *p) {
        uint32_t v = 0;
        for (int i = 0; i < 8; i++) {
                char c = p[i];
                uint32_t d = c >= '0' && c <= '9' ? (uint32_t) (c - '0') : c >= 'a' && c <= 'f' ? (uint32_t) (c - 'a' + 10) : 99;
                if (d == 99 && !(c == 'B' && i == 7))
                        abort(); // only the trailer's namesize has an upper-case digit
                v = v * 16 + (d == 99 ? 11 : d);
        }
        return v;
}

// Rounds up to a multiple of 4, as newc pads names and data (113 becomes 116, 116 stays 116).
size_t align4(size_t x) {
        return (x + 3) & ~(size_t) 3;
}

// Each name is held twice: UTF-16 for the packer and 8-bit for comparing with the archive. At most
// 39 characters plus NUL are written, well within 64.
struct File {
        char16_t name[64];
        char name8[64];
        const uint8_t *data;
        size_t size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz_firmware_setup();
        FuzzInput in{data, size};

        uint8_t start = 0, path_len = 0;
        if (!in.byte(&start) || !in.byte(&path_len))
                return 0;
        // Counters near the end exercise the refusal of the last inode numbers.
        uint32_t counter = start >= 0xF0 ? UINT32_MAX - (uint32_t) (0xFF - start) : 1u + start;
        const uint8_t *raw_path;
        // The length is taken modulo 48 so that the NUL written at path[pl] still fits in the
        // 48-byte array.
        if (!in.take(path_len % 48, &raw_path))
                return 0;
        char path[48];
        size_t pl = path_len % 48;
        for (size_t i = 0; i < pl; i++)
                path[i] = raw_path[i] ? (char) raw_path[i] : '/';
        path[pl] = 0;

        File files[8];
        size_t n_files = 0;
        while (n_files < 8) {
                uint8_t nl, dl_hi, dl_lo;
                const uint8_t *raw_name;
                if (!in.byte(&nl) || !in.take(nl % 40, &raw_name) || !in.byte(&dl_hi) || !in.byte(&dl_lo))
                        break;
                File &f = files[n_files];
                size_t k = nl % 40;
                for (size_t i = 0; i < k; i++) {
                        // Callers take only ASCII names without NUL.
                        char c = (char) ((raw_name[i] & 0x7F) ? raw_name[i] & 0x7F : 'x');
                        f.name[i] = (char16_t) c;
                        f.name8[i] = c;
                }
                f.name[k] = 0;
                f.name8[k] = 0;
                // Taken modulo one more than what is left, so it never exceeds the remaining
                // input. For example, 291 with 10 bytes left gives 291 % 11 = 5.
                f.size = ((size_t) dl_hi << 8 | dl_lo) % (in.left + 1);
                in.take(f.size, &f.data);
                n_files++;
        }

        void *buffer = nullptr;
        uint64_t archive_size = 0;
        // Directory entries and then files are expected to carry consecutive inode numbers
        // starting here.
        uint32_t first_ino = counter;
        bool ok = pack_cpio_path_dirs(path, 0555, &counter, &buffer, &archive_size) == EFI_SUCCESS;
        size_t n_packed = 0;
        for (size_t i = 0; ok && i < n_files; i++) {
                // A snapshot of buffer, size and counter, so that a refusal can be shown to have
                // changed none of them.
                void *before = buffer;
                uint64_t before_size = archive_size;
                uint32_t before_counter = counter;
                EFI_STATUS r = pack_cpio_one(files[i].name, files[i].data, files[i].size, path, 0444, &counter, &buffer,
                                             &archive_size);
                if (r != EFI_SUCCESS) {
                        // Only a spent counter refuses here, and a refusal leaves everything as it was.
                        if (r != EFI_OUT_OF_RESOURCES || before_counter != UINT32_MAX || buffer != before ||
                            archive_size != before_size || counter != before_counter)
                                abort();
                        ok = false;
                        break;
                }
                n_packed++;
        }
        // The trailer must be appended even after a refused file.
        if (pack_cpio_trailer(&buffer, &archive_size) != EFI_SUCCESS)
                abort();

        // Read the archive back.
        const char *a = static_cast<const char *>(buffer);
        size_t off = 0, entry = 0;
        uint32_t ino = first_ino;
        for (;;) {
                // Each entry needs a full 110-byte header with the newc magic. off never passes
                // archive_size, because next is checked before it is taken.
                if (archive_size - off < 110 || memcmp(a + off, "070701", 6) != 0)
                        abort();
                // Offsets 94 and 54 are the namesize and filesize fields of the newc header.
                uint32_t namesize = hex_field(a + off + 94), filesize = hex_field(a + off + 54);
                // Offsets are aligned from the archive start. With off 0 and namesize 5, name_at
                // is 110, data_at is align4(115) = 116.
                size_t name_at = off + 110, data_at = align4(name_at + namesize), next = align4(data_at + filesize);
                // namesize counts the terminating NUL, so it cannot be zero and the name must end
                // in one.
                if (namesize == 0 || next > archive_size || a[name_at + namesize - 1] != 0)
                        abort();
                for (size_t k = name_at + namesize; k < data_at; k++)
                        if (a[k] != 0)
                                abort();
                if (namesize == 11 && memcmp(a + name_at, "TRAILER!!!", 11) == 0) {
                        // The trailer must end the archive exactly and carry inode 0.
                        if (next != archive_size || hex_field(a + off + 6) != 0)
                                abort();
                        break;
                }
                // Offset 6 is the inode; each entry must use the next consecutive number.
                if (hex_field(a + off + 6) != ino++)
                        abort();
                uint32_t mode = hex_field(a + off + 14);
                // Directory entries come first, then the packed files in order.
                if (mode & 0x8000) {
                        if (entry >= n_packed)
                                abort();
                        const File &f = files[entry++];
                        size_t pl2 = strlen(path), nl2 = strlen(f.name8);
                        // The stored name is path, '/', file name and NUL, hence the length plus
                        // 2.
                        if (namesize != pl2 + nl2 + 2 || memcmp(a + name_at, path, pl2) != 0 || a[name_at + pl2] != '/' ||
                            memcmp(a + name_at + pl2 + 1, f.name8, nl2) != 0)
                                abort();
                        if (filesize != f.size || (f.size && memcmp(a + data_at, f.data, f.size) != 0))
                                abort();
                } else if (!(mode & 0x4000) || filesize != 0 || entry != 0)
                        abort();
                off = next;
        }
        // Every packed file must have appeared. If no refusal happened, every parsed file must
        // have been packed.
        if (entry != n_packed || (ok && n_packed != n_files))
                abort();

        BS->FreePool(buffer);
        return 0;
}
