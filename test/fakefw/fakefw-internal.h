// Records shared by the fake firmware's implementation files.
#pragma once

#include <cstdlib>
#include <stdexcept>

#include "fakefw.h"

namespace fakefw {

constexpr uint64_t HANDLE_MAGIC = 0x48414e444c455f46ULL;
constexpr uint64_t FILE_MAGIC = 0x46494c455f524543ULL;

struct Firmware::HandleRec {
        uint64_t magic = HANDLE_MAGIC;
        uint64_t serial = 0;
        bool by_stub = false;
        bool handed_on = false;
        struct Proto {
                EFI_GUID guid;
                void *interface;
                bool by_stub;
        };
        std::vector<Proto> protos;

        Proto *find(const EFI_GUID &g) {
                for (auto &p : protos)
                        if (p.guid == g)
                                return &p;
                return nullptr;
        }
};

struct Firmware::ImageRec {
        EFI_HANDLE handle = nullptr;
        EFI_LOADED_IMAGE_PROTOCOL li{};
        std::vector<uint8_t> options;
        DevicePath file_path;
        DevicePath full_path;
        std::vector<uint8_t> bytes;
        void *mapped = nullptr; // the image laid out at its section addresses, page-aligned
        size_t mapped_size = 0;
        bool from_load_image = false;
        bool refused = false; // loaded under EFI_SECURITY_VIOLATION: never started
        bool unloaded = false;
        ~ImageRec() { free(mapped); }
};

// Lays a PE32+ file out in memory as a loader does (headers, then each section at its RVA, zero-filled
// beyond its raw data); no relocations. Returns false for bytes that are not a well-formed PE32+ image.
bool pe_layout(const std::vector<uint8_t> &file, void **image, size_t *image_size);

// An open file or directory; the protocol comes first so the stub's EFI_FILE_PROTOCOL* leads here.
struct OpenFile {
        EFI_FILE_PROTOCOL proto{};
        uint64_t magic = FILE_MAGIC;
        uint64_t serial = 0;
        Volume *vol = nullptr;
        Node *node = nullptr;
        uint64_t pos = 0;
        uint64_t mode = 0;
        bool closed = false;
        bool handed_on = false;
        std::vector<Node *> listing; // directory entries in listing order
        std::vector<std::u16string> listing_names;
        size_t dir_index = 0;
        std::string path; // for messages
};

// Byte loops that never call memcpy/memset: the stub's memcpy routes to CopyMem while BS is set.
void copy_bytes(void *dst, const void *src, size_t n);
void fill_bytes(void *dst, uint8_t v, size_t n);
bool fold_equal(const std::u16string &a, const std::u16string &b);
std::u16string u16_from(const CHAR16 *s, size_t max = SIZE_MAX);

void release_page_range(uint64_t addr, size_t pages);
void init_con_out(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p, SIMPLE_TEXT_OUTPUT_MODE *mode);
void init_runtime(EFI_RUNTIME_SERVICES *rt);
void init_file_protocol(EFI_FILE_PROTOCOL *p);
EFI_STATUS EFIAPI sfs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);

} // namespace fakefw
