/*
 * Shared helpers for the bench's EFI applications: they keep the firmware table pointers, print to
 * the console, read files from a volume and look up firmware tables and handles. app_init must run
 * first, because every other function reaches the firmware through ST or BS. All printing goes
 * through out(), which turns ASCII into CHAR16 chunks for ConOut; the number and GUID printers
 * only format into small buffers and hand them to it. app_read_file goes from the device's
 * simple-file-system protocol to its root, then to the file, and reads into pool memory.
 */
#include "app-util.h"

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

// The compiler may emit calls to these for struct copies and zeroing; plain loops, since these
// applications keep to the firmware's services otherwise.
extern "C" void *memcpy(void *dst, const void *src, size_t n) noexcept {
        // The volatile stores keep this loop from being turned back into a call to memcpy itself.
        auto *d = static_cast<volatile uint8_t *>(dst);
        auto *s = static_cast<const uint8_t *>(src);
        for (size_t i = 0; i < n; i++)
                d[i] = s[i];
        return dst;
}

extern "C" void *memset(void *dst, int c, size_t n) noexcept {
        auto *d = static_cast<volatile uint8_t *>(dst);
        for (size_t i = 0; i < n; i++)
                d[i] = (uint8_t) c;
        return dst;
}

// Must be called before any other helper here, since they all read ST or BS.
void app_init(EFI_SYSTEM_TABLE *st) {
        ST = st;
        BS = st->BootServices;
        RT = st->RuntimeServices;
}

void out(const char *s) {
        CHAR16 buf[128];
        size_t n = 0;
        // Each input byte adds at most two units (a '\r' before a '\n'), so flushing once n
        // reaches 120 keeps n at 121 or less and the terminator inside the 128-unit buffer.
        for (; *s; s++) {
                if (*s == '\n')
                        buf[n++] = u'\r';
                // Going through uint8_t makes bytes above 0x7f become code points 0x80 to 0xff
                // rather than sign-extended values.
                buf[n++] = (CHAR16) (uint8_t) *s;
                if (n >= 120) {
                        buf[n] = 0;
                        ST->ConOut->OutputString(ST->ConOut, buf);
                        n = 0;
                }
        }
        buf[n] = 0;
        ST->ConOut->OutputString(ST->ConOut, buf);
}

void out_dec(uint64_t v) {
        char buf[24];
        size_t i = sizeof(buf) - 1;
        buf[i] = 0;
        // Digits are filled from the end, least significant first: 305 stores '5', '0', '3'
        // leftwards and prints "305". The do-while makes 0 print as "0", and the 20 digits of the
        // largest uint64_t fit in 24.
        do {
                buf[--i] = (char) ('0' + v % 10);
                v /= 10;
        } while (v);
        out(buf + i);
}

static char hex_digit(unsigned v) {
        return (char) (v < 10 ? '0' + v : 'a' + v - 10);
}

void out_hex(uint64_t v) {
        char buf[19];
        buf[0] = '0';
        buf[1] = 'x';
        // Always 16 digits, most significant nibble first: 0x1f prints as 0x000000000000001f.
        for (int i = 0; i < 16; i++)
                buf[2 + i] = hex_digit((unsigned) (v >> (60 - 4 * i)) & 0xf);
        buf[18] = 0;
        out(buf);
}

void out_hex_bytes(const uint8_t *p, size_t n) {
        char buf[65];
        while (n) {
                // At most 32 bytes per chunk, so the 64 digits plus the terminator fill buf
                // exactly.
                size_t k = n < 32 ? n : 32;
                for (size_t i = 0; i < k; i++) {
                        buf[2 * i] = hex_digit(p[i] >> 4);
                        buf[2 * i + 1] = hex_digit(p[i] & 0xf);
                }
                buf[2 * k] = 0;
                out(buf);
                p += k;
                n -= k;
        }
}

void out_line(const char *prefix, const char *text) {
        out(prefix);
        out(text);
        out("\n");
}

bool guid_equal(const EFI_GUID &a, const EFI_GUID &b) {
        return a == b;
}

void out_guid(const EFI_GUID &g) {
        uint8_t b[16];
        // Printed in the usual text order: the first three fields as numbers, then the bytes.
        b[0] = (uint8_t) (g.Data1 >> 24);
        b[1] = (uint8_t) (g.Data1 >> 16);
        b[2] = (uint8_t) (g.Data1 >> 8);
        b[3] = (uint8_t) g.Data1;
        b[4] = (uint8_t) (g.Data2 >> 8);
        b[5] = (uint8_t) g.Data2;
        b[6] = (uint8_t) (g.Data3 >> 8);
        b[7] = (uint8_t) g.Data3;
        for (int i = 0; i < 8; i++)
                b[8 + i] = g.Data4[i];
        // The GUID's 16 bytes are split into groups of 4, 2, 2, 2 and 6, joined by hyphens.
        out_hex_bytes(b, 4);
        out("-");
        out_hex_bytes(b + 4, 2);
        out("-");
        out_hex_bytes(b + 6, 2);
        out("-");
        out_hex_bytes(b + 8, 2);
        out("-");
        out_hex_bytes(b + 10, 6);
}

EFI_STATUS app_read_file(EFI_HANDLE device, const CHAR16 *path, size_t max_size, uint8_t **data, size_t *size) {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        EFI_STATUS err = handle_protocol(device, &fs);
        if (EFI_ERROR(err))
                return err;
        EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr;
        err = fs->OpenVolume(fs, &root);
        if (EFI_ERROR(err))
                return err;
        err = root->Open(root, &f, path, EFI_FILE_MODE_READ, 0);
        // The opened file handle is used on its own from here, so the root can be closed at once.
        root->Close(root);
        if (EFI_ERROR(err))
                return err;
        void *buf = nullptr;
        err = BS->AllocatePool(EfiLoaderData, max_size, &buf);
        if (EFI_ERROR(err)) {
                f->Close(f);
                return err;
        }
        size_t total = 0;
        for (;;) {
                // n goes in as the room left and comes back as the bytes read. A read of 0 bytes
                // ends the file; a file longer than max_size stops at max_size bytes and still
                // succeeds.
                UINTN n = max_size - total;
                if (n == 0)
                        break;
                err = f->Read(f, &n, static_cast<uint8_t *>(buf) + total);
                if (EFI_ERROR(err) || n == 0)
                        break;
                total += n;
        }
        f->Close(f);
        // On failure the buffer is freed, and *data and *size are left untouched.
        if (EFI_ERROR(err)) {
                BS->FreePool(buf);
                return err;
        }
        *data = static_cast<uint8_t *>(buf);
        *size = total;
        return EFI_SUCCESS;
}

EFI_HANDLE find_initrd_media(EFI_DEVICE_PATH_PROTOCOL **rest) {
        // LocateDevicePath advances the pointer it is given: the path lives in a static buffer so that
        // the remainder stays valid for the caller.
        static struct {
                VENDOR_DEVICE_PATH vendor;
                EFI_DEVICE_PATH_PROTOCOL end;
        } __attribute__((packed)) path;
        path.vendor.Header = { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { sizeof(VENDOR_DEVICE_PATH), 0 } };
        path.vendor.Guid = INITRD_MEDIA_GUID;
        // An end node is only its 4-byte header.
        path.end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { 4, 0 } };
        EFI_DEVICE_PATH_PROTOCOL *dp = &path.vendor.Header;
        EFI_HANDLE handle = nullptr;
        if (EFI_ERROR(BS->LocateDevicePath(&LOAD_FILE2_GUID, &dp, &handle)))
                return nullptr;
        if (rest)
                *rest = dp;
        return handle;
}

void *find_table(const EFI_GUID &guid) {
        // Linear scan that returns the first entry with a matching GUID.
        for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
                if (ST->ConfigurationTable[i].VendorGuid == guid)
                        return ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}
