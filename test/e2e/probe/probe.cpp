// The bench's probe payload: an EFI application placed as ".linux" in place of a kernel. It reports on
// the console what a kernel would receive from the stub, then returns to it, so that the stub's clean-up
// after a returning kernel runs on real firmware.
//
// Without Secure Boot the stub's own PE loader starts it without relocation, so it must not need any: no
// pointers in initialised data, no jump tables (the build checks that the image has no base relocations).
// Under shim it goes through LoadImage instead, and says so in the loaded-image record it prints.
// One translation unit: the firmware table pointers are then defined where they are used, and the
// compiler reaches them directly rather than through an address slot that would need relocation.
#include "../efi/app-util.cpp"
// The stub's own SHA-256, in this unit for the same reason; it needs the two helpers defined below.
#include "../../../src/boot/sha256.cpp"
#include "efi/device-path.h"
#include "efi/loaded-image.h"
#include "efi/shim.h"

// What the stub's SHA-256 asks of its surroundings: an assertion that stops here, and zeroing.
void efi_assert(const char *expression, const char *file, unsigned line, const char *) {
        out("kv-probe: assertion ");
        out(expression);
        out(" at ");
        out(file);
        out(":");
        out_dec(line);
        out("\n");
        for (;;)
                BS->Stall(60 * 1000 * 1000);
}

void explicit_bzero_safe(void *p, size_t n) {
        memset(p, 0, n);
}

namespace {

// The status the probe returns, so the bench can tell it apart from the stub's own failures.
constexpr EFI_STATUS PROBE_STATUS = EFI_PROTOCOL_ERROR;
// How long the probe holds when asked to: ample for the bench to see the line and take its picture.
constexpr int HOLD_SECONDS = 8;

struct LoadFile2 {
        EFI_STATUS(EFIAPI *LoadFile)(LoadFile2 *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                                     UINTN *size, void *buffer);
};

// Digests are printed in two halves to keep every line within the firmware console's 80 columns.
void out_digest(const char *what, const uint8_t *data, size_t n) {
        uint8_t d[SHA256_DIGEST_SIZE];
        Sha256Context ctx;
        sha256_init(&ctx);
        sha256_absorb(data, n, &ctx);
        sha256_finalize(&ctx, d);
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

bool protocol_present(const EFI_GUID &guid) {
        void *iface = nullptr;
        return !EFI_ERROR(BS->LocateProtocol(&guid, nullptr, &iface)) && iface;
}

// Which of shim's protocols are there to be found: they decide how the stub starts its kernel.
void report_shim() {
        out(protocol_present(SHIM_LOCK_PROTOCOL::guid) ? "kv-probe: shim-lock yes\n" : "kv-probe: shim-lock no\n");
        out(protocol_present(SHIM_IMAGE_LOADER_PROTOCOL::guid) ? "kv-probe: shim-image-loader yes\n"
                                                                : "kv-probe: shim-image-loader no\n");
}

// A device path, one node to a line as "type/subtype", with the name of a file-path node and the range
// of a memory-mapped one. Bounded: at most 32 nodes, a node shorter than its header ends the walk.
void out_device_path(const char *what, const EFI_DEVICE_PATH_PROTOCOL *dp) {
        if (!dp) {
                out_line("kv-probe: ", what);
                return;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(dp);
        for (int i = 0; i < 32; i++) {
                const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
                uint16_t len = device_path_node_length(node);
                uint8_t ts[2] = { node->Type, node->SubType };
                out("kv-probe: ");
                out(what);
                out(" ");
                out_hex_bytes(ts, 1);
                out("/");
                out_hex_bytes(ts + 1, 1);
                if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP && len >= 4) {
                        char name[48];
                        size_t n = 0;
                        for (size_t k = 4; k + 1 < len && n + 1 < sizeof(name); k += 2) {
                                uint16_t c = (uint16_t) (p[k] | p[k + 1] << 8);
                                if (c == 0)
                                        break;
                                name[n++] = c < 0x20 || c > 0x7e ? '?' : (char) c;
                        }
                        name[n] = 0;
                        out(" ");
                        out(name);
                } else if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP && len >= 24) {
                        uint64_t start, end;
                        memcpy(&start, p + 8, 8);
                        memcpy(&end, p + 16, 8);
                        out(" ");
                        out_hex(start);
                        out(" ");
                        out_hex(end);
                }
                out("\n");
                if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        return;
                if (len < 4)
                        return;
                p += len;
        }
}

constexpr EFI_GUID LOADED_IMAGE_DEVICE_PATH_GUID = {
        0xbc62157e, 0x3e33, 0x4fec, { 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf }
};

// Who started the probe, told by its loaded-image record: the firmware's LoadImage gives it a handle of
// its own under the stub, with the memory path it was loaded from; the stub's own loader runs it under
// the stub's handle, whose record then names the kernel's memory path while the path the firmware
// loaded that handle from (its loaded-image device path) still names the stub's file.
void report_loaded_image(EFI_HANDLE image) {
        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
        if (EFI_ERROR(handle_protocol(image, &li)) || !li)
                return;
        out("kv-probe: image-handle ");
        out_hex((uintptr_t) image);
        out("\nkv-probe: parent-handle ");
        out_hex((uintptr_t) li->ParentHandle);
        out("\nkv-probe: image-base ");
        out_hex((uintptr_t) li->ImageBase);
        out("\n");
        out_device_path("file-path", li->FilePath);
        EFI_DEVICE_PATH_PROTOCOL *loaded_from = nullptr;
        if (EFI_ERROR(BS->HandleProtocol(image, &LOADED_IMAGE_DEVICE_PATH_GUID, reinterpret_cast<void **>(&loaded_from))))
                loaded_from = nullptr;
        out_device_path(loaded_from ? "image-device-path" : "image-device-path none", loaded_from);
        EFI_LOADED_IMAGE_PROTOCOL *parent = nullptr;
        if (!li->ParentHandle || EFI_ERROR(handle_protocol(li->ParentHandle, &parent)) || !parent) {
                out("kv-probe: parent-file-path none\n");
                return;
        }
        out_device_path("parent-file-path", parent->FilePath);
}

// The load-options word that asks the probe to hold.
constexpr char HOLD_WORD[] = "kv.probe-hold";
constexpr size_t HOLD_WORD_LEN = sizeof(HOLD_WORD) - 1;

// Whether the load options (UTF-16 text) hold HOLD_WORD as a word of its own.
bool options_ask_hold(EFI_HANDLE image) {
        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
        if (EFI_ERROR(handle_protocol(image, &li)) || !li || !li->LoadOptions)
                return false;
        const auto *p = static_cast<const uint8_t *>(li->LoadOptions);
        size_t n = li->LoadOptionsSize / 2;
        auto at = [p](size_t i) { return (uint16_t) (p[2 * i] | p[2 * i + 1] << 8); };
        for (size_t start = 0; start + HOLD_WORD_LEN <= n; start++) {
                if (start > 0 && at(start - 1) != u' ')
                        continue;
                size_t k = 0;
                while (k < HOLD_WORD_LEN && at(start + k) == (uint8_t) HOLD_WORD[k])
                        k++;
                if (k == HOLD_WORD_LEN && (start + k == n || at(start + k) == u' ' || at(start + k) == 0))
                        return true;
        }
        return false;
}

// Holds the machine for the bench when the load options ask for it: the screen then still shows what
// the stub drew before starting the payload (its splash), and the bench takes its picture on the
// "hold" line. Nothing else is printed first, so the console's text stays in its top rows.
void hold_if_asked(EFI_HANDLE image) {
        if (!options_ask_hold(image))
                return;
        out("kv-probe: hold\n");
        for (int i = 0; i < HOLD_SECONDS * 10; i++)
                BS->Stall(100 * 1000);
        out("kv-probe: hold over\n");
}

} // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        app_init(st);
        out("\nkv-probe: begin\n");
        hold_if_asked(image);
        report_shim();
        report_loaded_image(image);
        report_load_options(image);
        report_initrd();
        report_tables();
        out("kv-probe: end returning ");
        out_hex(PROBE_STATUS);
        out("\n");
        return PROBE_STATUS;
}
