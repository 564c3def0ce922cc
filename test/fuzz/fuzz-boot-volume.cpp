// A hostile boot volume: the sidecar directories (credentials, system and configuration extensions) packed
// by pack_cpio, the add-on directories listed and loaded by load_all_addons, and the random seed file
// refreshed by process_random_seed, with the Secure Boot, system-token and feature variables, the RNG
// and an earlier seed table. The volume (support/fuzz-volume.h) shows listings that fail midway, records
// of odd sizes, names of any length and code unit, reads that fail or come back short, sizes that lie,
// writes and flushes that fail.
//
// Input: a 7-byte header, the token bytes, the earlier seed table's bytes, then the volume as a list of
// operations (see build_volume):
//   [0] bit 0 SecureBoot on, 1 SecureBoot unreadable, 2 device-path-to-text protocol, 3 shim lock,
//       4 shim image loader, 5 security protocols, 6 read-only volume, 7 the image's path is its end alone
//   [1] bit 0 RNG present, 1-2 RNG answer, 3 earlier seed table, 4 token present, 5 token unreadable,
//       6 shim accepts, 7 the firmware's own check refuses
//   [2..3] earlier table's size field (little-endian), [4] token length, [5] bit 0 a refusal still gives
//   a handle, 1 LoadImage asks security2 first; [6] unused
// After each step the target checks that no file handle stayed open, no image stayed loaded and the
// security functions are back; the archives are read back by a newc reader of its own and compared with
// the files the volume holds; after a refresh the seed file keeps its size with zeros behind the new seed,
// and an earlier seed table is wiped before it is freed (one whose size field claims more than 512 bytes
// is left in place untouched).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi/rng.h"
#include "efi/shim.h"
#include "export-vars.h"
#include "random-seed.h"
#include "stub-addons.h"
#include "stub-archives.h"
#include "support/fuzz-firmware.h"
#include "support/fuzz-input.h"
#include "support/fuzz-volume.h"
#include "util.h"

namespace {

constexpr size_t HEADER = 7;
// Files whose size lies may ask for this much pool; larger requests must fail softly.
constexpr uint64_t ALLOCATION_LIMIT = 16ULL << 20;
constexpr EFI_GUID GLOBAL_VARIABLE = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };

using Text = std::u16string;

// Names a fuzzer would not guess, chosen by one byte.
const char16_t *const known_names[] = {
        u"loader", u"addons", u"credentials", u"extensions", u"random-seed", u"EFI", u"Linux", u"uki.efi.extra.d",
        u"a.addon.efi", u"b.cred", u"c.raw", u"d.confext.raw", u".hidden.cred", u"X.ADDON.EFI", u"e.CRED", u"f.cred.bak",
};
constexpr size_t N_KNOWN = sizeof(known_names) / sizeof(known_names[0]);

[[noreturn]] void finding(const char *what) {
        fprintf(stderr, "fuzz-boot-volume: %s\n", what);
        abort();
}

bool read_name(FuzzInput *in, Text *name) {
        uint8_t n;
        if (!in->byte(&n))
                return false;
        if (n >= 0xF0) {
                *name = known_names[(n - 0xF0) % N_KNOWN];
                return true;
        }
        // Lengths up to 0x1DF units: past the 255 that names may have, and past the default record.
        size_t units = n < 0x80 ? n : (size_t) (n - 0x80) * 4 + 0x80;
        const uint8_t *raw;
        if (!in->take(units * 2, &raw)) {
                return false;
        }
        name->clear();
        for (size_t i = 0; i < units; i++)
                name->push_back((char16_t) (raw[2 * i] | raw[2 * i + 1] << 8));
        return true;
}

// Operations, each one byte and its operands:
//   0 file: name, 16-bit length, content, fault byte (+ operands) — see file_faults
//   1 directory: name; the following operations fill it
//   2 back to the parent directory
//   3 faults of the current directory: fault byte (+ operands) — see directory_faults
void file_faults(FuzzInput *in, FuzzNodeFaults *f) {
        uint8_t b = 0, v = 0;
        if (!in->byte(&b))
                return;
        if (b & 1)
                f->open_status = (b & 0x80) ? EFI_ACCESS_DENIED : EFI_DEVICE_ERROR;
        f->handle_on_open_error = b & 2;
        if (b & 4)
                f->info_status = EFI_DEVICE_ERROR;
        if ((b & 8) && in->byte(&v))
                f->info_size_delta = (v & 0x80) ? -(int64_t) (v & 0x7F) : (int64_t) v << ((v & 0x40) ? 24 : 0);
        if ((b & 0x10) && in->byte(&v))
                f->read_fail_at = v;
        if ((b & 0x20) && in->byte(&v))
                f->read_chunk_max = v;
        if (b & 0x40) {
                f->write_status = (b & 0x80) ? EFI_VOLUME_FULL : EFI_SUCCESS;
                f->flush_status = (b & 0x80) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
                f->write_chunk_max = (b & 0x80) ? 0 : 16;
        }
}

void directory_faults(FuzzInput *in, FuzzNodeFaults *f) {
        uint8_t b = 0, v = 0;
        uint16_t w = 0;
        if (!in->byte(&b))
                return;
        if ((b & 1) && in->byte(&v))
                f->read_fail_at = v;
        if ((b & 2) && in->byte(&v))
                f->record_size_delta = (int8_t) v;
        if ((b & 4) && in->u16(&w))
                f->regrow_size = w;
        f->name_unterminated = b & 8;
        if (b & 0x10)
                f->open_status = EFI_DEVICE_ERROR;
        if (b & 0x20)
                f->info_status = EFI_DEVICE_ERROR;
}

char16_t fold(char16_t c) {
        return c >= u'A' && c <= u'Z' ? (char16_t) (c - u'A' + u'a') : c;
}

FuzzNode *sibling(FuzzNode *dir, const Text &name) {
        for (FuzzNode *c : dir->children) {
                if (c->name.size() != name.size())
                        continue;
                size_t i = 0;
                while (i < name.size() && fold(c->name[i]) == fold(name[i]))
                        i++;
                if (i == name.size())
                        return c;
        }
        return nullptr;
}

void build_volume(FuzzInput *in) {
        FuzzNode *dir = fuzz_volume_root();
        uint8_t op;
        while (in->byte(&op)) {
                Text name;
                switch (op & 3) {
                case 0: {
                        uint16_t len;
                        const uint8_t *content;
                        if (!read_name(in, &name) || !in->u16(&len) || !in->take(len, &content))
                                return;
                        // A volume holds one entry of a name per directory; a second one is dropped.
                        FuzzNodeFaults faults = {};
                        file_faults(in, &faults);
                        if (!sibling(dir, name))
                                fuzz_volume_add(dir, name, false, content, len)->faults = faults;
                        break;
                }
                case 1: {
                        if (!read_name(in, &name))
                                return;
                        FuzzNode *existing = sibling(dir, name);
                        if (!existing)
                                dir = fuzz_volume_add(dir, name, true, nullptr, 0);
                        else if (existing->directory)
                                dir = existing;
                        break;
                }
                case 2:
                        if (dir->parent)
                                dir = dir->parent;
                        break;
                case 3:
                        directory_faults(in, &dir->faults);
                        break;
                }
        }
}

// ---- firmware pieces of this target ----

uint8_t rng_mode;
EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_GUID *) {
        return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *, const EFI_GUID *, UINTN n, uint8_t *value) {
        if (rng_mode == 1)
                return EFI_NOT_READY;
        if (rng_mode == 2)
                return EFI_DEVICE_ERROR;
        for (UINTN i = 0; i < n; i++)
                value[i] = (uint8_t) (0xA5 ^ i);
        return EFI_SUCCESS;
}
EFI_RNG_PROTOCOL rng = { rng_get_info, rng_get_rng };

bool shim_accepts;
EFI_STATUS SYSVAPI shim_verify(const void *buffer, uint32_t size) {
        // shim reads the whole image; ASan checks that it is there.
        volatile uint8_t x = 0;
        for (uint32_t i = 0; i < size; i++)
                x = x ^ static_cast<const uint8_t *>(buffer)[i];
        return shim_accepts ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}
SHIM_LOCK_PROTOCOL shim_lock = { shim_verify };
uint8_t shim_image_loader;

// The firmware's device-path text: file-path nodes joined by "\", other nodes by their type; a path of
// its end node alone is the empty string, as firmware gives it.
CHAR16 *EFIAPI dp_to_text(const EFI_DEVICE_PATH_PROTOCOL *dp, BOOLEAN, BOOLEAN) {
        Text t;
        size_t total = fuzz_device_path_size(dp);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
        for (size_t off = 0; off + 4 < total;) {
                const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + off);
                size_t len = device_path_node_length(node);
                if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
                        Text part;
                        for (size_t i = 4; i + 1 < len && (p[off + i] | p[off + i + 1]); i += 2)
                                part.push_back((char16_t) (p[off + i] | p[off + i + 1] << 8));
                        if (!t.empty() && t.back() != u'\\' && (part.empty() || part[0] != u'\\'))
                                t.push_back(u'\\');
                        t += part;
                } else {
                        if (!t.empty())
                                t.push_back(u'/');
                        t += u"Path(";
                        t.push_back((char16_t) (u'0' + node->Type % 10));
                        t += u")";
                }
                off += len;
        }
        CHAR16 *s = nullptr;
        if (BS->AllocatePool(EfiBootServicesData, (t.size() + 1) * sizeof(CHAR16), (void **) &s) != EFI_SUCCESS)
                return nullptr;
        memcpy(s, t.data(), t.size() * sizeof(CHAR16));
        s[t.size()] = 0;
        return s;
}
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL dp_text = { nullptr, dp_to_text };

// The boot volume's device path: one hard-drive node.
struct VolumePath {
        HARDDRIVE_DEVICE_PATH hd;
        EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
const VolumePath volume_path = {
        { { MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, { sizeof(HARDDRIVE_DEVICE_PATH), 0 } }, 1, 2048, 65536, {}, 2, 2 },
        { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { 4, 0 } },
};

// The image's own path, "\EFI\Linux\uki.efi", or its end node alone.
std::vector<uint8_t> image_path(bool end_only) {
        std::vector<uint8_t> dp;
        if (!end_only) {
                Text name = u"\\EFI\\Linux\\uki.efi";
                size_t len = 4 + (name.size() + 1) * 2;
                dp = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (uint8_t) len, (uint8_t) (len >> 8) };
                for (char16_t c : name) {
                        dp.push_back((uint8_t) c);
                        dp.push_back((uint8_t) (c >> 8));
                }
                dp.push_back(0);
                dp.push_back(0);
        }
        dp.insert(dp.end(), { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 });
        return dp;
}

// ---- the earlier seed table ----

uint8_t *earlier_table;
size_t earlier_table_size;
bool earlier_table_freed;

void watch_free_pool(void *block) {
        if (block != earlier_table)
                return;
        for (size_t i = 0; i < earlier_table_size; i++)
                if (earlier_table[i] != 0)
                        finding("an earlier seed table was freed with seed bytes left in it");
        earlier_table_freed = true;
}

// ---- checks ----

void check_clean(const char *step) {
        if (fuzz_volume_open_handles() != 0) {
                fprintf(stderr, "fuzz-boot-volume: after %s: %zu file handles left open\n", step, fuzz_volume_open_handles());
                abort();
        }
        if (fuzz_firmware_loaded_images() != 0)
                finding("an add-on image was not unloaded");
        if (!fuzz_firmware_security_restored())
                finding("the firmware's security functions were not put back");
}

bool ends_with_no_case(const Text &s, const char16_t *suffix) {
        Text x(suffix);
        if (s.size() < x.size())
                return false;
        for (size_t i = 0; i < x.size(); i++) {
                char16_t a = s[s.size() - x.size() + i], b = x[i];
                if (a >= u'A' && a <= u'Z')
                        a = (char16_t) (a - u'A' + u'a');
                if (b >= u'A' && b <= u'Z')
                        b = (char16_t) (b - u'A' + u'a');
                if (a != b)
                        return false;
        }
        return true;
}

bool listing_faulty(const FuzzNode *dir) {
        const FuzzNodeFaults &f = dir->faults;
        return f.read_fail_at || f.record_size_delta || f.regrow_size || f.name_unterminated || f.open_status ||
                f.info_status;
}

bool file_faulty(const FuzzNode *file) {
        const FuzzNodeFaults &f = file->faults;
        return f.open_status || f.info_status || f.info_size_delta || f.read_fail_at;
}

uint32_t hex8(const uint8_t *p) {
        uint32_t v = 0;
        for (int i = 0; i < 8; i++) {
                uint8_t c = p[i];
                uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
                if (d == 99)
                        finding("an archive header field that is not hex");
                v = v * 16 + d;
        }
        return v;
}

// Reads a newc archive back and compares its files with the directory that the row packed.
void check_archive(const iovec &archive, const char16_t *dir_path, const char *cpio_dir, const char16_t *suffix,
                   const char16_t *excluded) {
        if (!archive.iov_base)
                return;
        const uint8_t *a = static_cast<const uint8_t *>(archive.iov_base);
        size_t size = archive.iov_len, off = 0;
        std::string prefix = std::string(cpio_dir) + "/";
        std::vector<std::string> names;
        FuzzNode *dir = fuzz_volume_lookup(dir_path);
        for (;;) {
                if (size - off < 110 || memcmp(a + off, "070701", 6) != 0)
                        finding("an archive entry without a newc header");
                uint32_t mode = hex8(a + off + 14), filesize = hex8(a + off + 54), namesize = hex8(a + off + 94);
                size_t name_at = off + 110, data_at = (name_at + namesize + 3) & ~(size_t) 3;
                size_t next = (data_at + filesize + 3) & ~(size_t) 3;
                if (namesize == 0 || next > size || a[name_at + namesize - 1] != 0)
                        finding("an archive entry that runs past the archive");
                std::string name(reinterpret_cast<const char *>(a + name_at), namesize - 1);
                if (name == "TRAILER!!!") {
                        if (next != size)
                                finding("bytes after the archive's trailer");
                        break;
                }
                if (mode & 0x8000) {
                        if (name.compare(0, prefix.size(), prefix) != 0)
                                finding("a packed file outside its directory");
                        Text file_name(name.begin() + (long) prefix.size(), name.end());
                        if (file_name.empty() || file_name[0] == u'.' || file_name.size() > 255 ||
                            !ends_with_no_case(file_name, suffix) || (excluded && ends_with_no_case(file_name, excluded)))
                                finding("a packed file that the name rules exclude");
                        if (!names.empty() && names.back() > name)
                                finding("packed files out of order");
                        names.push_back(name);
                        const FuzzNode *node = dir ? fuzz_volume_lookup(Text(dir_path) + u"\\" + file_name) : nullptr;
                        if (node && !node->directory && !file_faulty(node) &&
                            (filesize != node->content.size() ||
                             (filesize && memcmp(a + data_at, node->content.data(), filesize) != 0)))
                                finding("a packed file whose bytes are not the file's");
                }
                off = next;
        }
        // Without faults in the way, every file the rules take is there.
        if (!dir || listing_faulty(dir))
                return;
        size_t expected = 0;
        for (const FuzzNode *c : dir->children) {
                bool ascii = true;
                for (char16_t u : c->name)
                        ascii = ascii && u <= 0x7F && u != 0;
                if (c->directory || c->name.empty() || c->name[0] == u'.' || !ascii || c->name.size() > 255 ||
                    !ends_with_no_case(c->name, suffix) || (excluded && ends_with_no_case(c->name, excluded)) ||
                    file_faulty(c))
                        continue;
                expected++;
        }
        if (names.size() < expected)
                finding("a file that the rules take is missing from its archive");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < HEADER)
                return 0;
        uint8_t f0 = data[0], f1 = data[1], token_len = data[4], image_policy = data[5];
        size_t earlier_size = (size_t) (data[2] | data[3] << 8);
        FuzzInput in{ data + HEADER, size - HEADER };
        const uint8_t *token, *earlier_seed;
        bool has_earlier = f1 & 8;
        if (!in.take(token_len, &token) || !in.take(has_earlier ? earlier_size : 0, &earlier_seed))
                return 0;

        fuzz_firmware_setup();
        fuzz_firmware_set_allocation_limit(ALLOCATION_LIMIT);
        fuzz_firmware_set_free_pool_hook(watch_free_pool);
        fuzz_volume_reset(f0 & 0x40);
        build_volume(&in);

        uint8_t sb = f0 & 1;
        fuzz_firmware_set_variable(GLOBAL_VARIABLE, u"SecureBoot", &sb, 1, (f0 & 2) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
        if (f1 & 0x10)
                fuzz_firmware_set_variable(LOADER_VENDOR_GUID, u"LoaderSystemToken", token, token_len,
                                           (f1 & 0x20) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
        if (f0 & 4)
                fuzz_firmware_install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL::guid, &dp_text);
        if (f0 & 8)
                fuzz_firmware_install_protocol(nullptr, SHIM_LOCK_PROTOCOL::guid, &shim_lock);
        if (f0 & 0x10)
                fuzz_firmware_install_protocol(nullptr, SHIM_IMAGE_LOADER_PROTOCOL::guid, &shim_image_loader);
        fuzz_firmware_install_security(f0 & 0x20, f0 & 0x20);
        shim_accepts = f1 & 0x40;
        fuzz_firmware_set_image_policy({
                .security_verdict = (f1 & 0x80) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS,
                .handle_on_refusal = (image_policy & 1) != 0,
                .prefer_security2 = (image_policy & 2) != 0,
                .load_foreign_machine = false,
                .start_status = EFI_SUCCESS,
        });
        rng_mode = (f1 >> 1) & 3;
        if (f1 & 1)
                fuzz_firmware_install_protocol(nullptr, EFI_RNG_PROTOCOL::guid, &rng);

        // The earlier seed table: exactly as many bytes as its size field says.
        earlier_table = nullptr;
        earlier_table_freed = false;
        if (has_earlier) {
                earlier_table_size = 4 + earlier_size;
                earlier_table = static_cast<uint8_t *>(malloc(earlier_table_size));
                uint32_t n = (uint32_t) earlier_size;
                memcpy(earlier_table, &n, 4);
                memcpy(earlier_table + 4, earlier_seed, earlier_size);
                fuzz_firmware_install_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID, earlier_table);
        }

        EFI_HANDLE volume = fuzz_volume_install(&volume_path.hd.Header);
        std::vector<uint8_t> file_path = image_path(f0 & 0x80);
        EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
        loaded_image.DeviceHandle = volume;
        loaded_image.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(file_path.data());
        EFI_HANDLE stub = fuzz_firmware_install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL::guid, &loaded_image);

        // Sidecar archives.
        iovec initrds[_INITRD_MAX] = {};
        int k = -1, s = -1, c = -1;
        generate_sidecar_initrds(&loaded_image, initrds, &k, &s, &c);
        check_clean("the sidecar archives");
        if (!(f0 & 0x80)) {
                check_archive(initrds[INITRD_CREDENTIAL], u"\\EFI\\Linux\\uki.efi.extra.d", ".extra/credentials", u".cred", nullptr);
                check_archive(initrds[INITRD_SYSEXT], u"\\EFI\\Linux\\uki.efi.extra.d", ".extra/sysext", u".raw", u".confext.raw");
                check_archive(initrds[INITRD_CONFEXT], u"\\EFI\\Linux\\uki.efi.extra.d", ".extra/confext", u".confext.raw", nullptr);
        }
        check_archive(initrds[INITRD_GLOBAL_CREDENTIAL], u"\\loader\\credentials", ".extra/global_credentials", u".cred", nullptr);
        check_archive(initrds[INITRD_GLOBAL_SYSEXT], u"\\loader\\extensions", ".extra/global_sysext", u".raw", u".confext.raw");
        check_archive(initrds[INITRD_GLOBAL_CONFEXT], u"\\loader\\extensions", ".extra/global_confext", u".confext.raw", nullptr);

        // Add-ons.
        CHAR16 *addon_cmdline = nullptr;
        NamedAddon *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
        size_t n_dt = 0, n_initrd = 0, n_ucode = 0;
        load_all_addons(stub, &loaded_image, (f1 & 0x40) ? "6.12.1" : nullptr, &addon_cmdline, &dt, &n_dt, &initrd,
                        &n_initrd, &ucode, &n_ucode);
        check_clean("the add-ons");
        for (const auto &[a, n] : { std::pair{ dt, n_dt }, std::pair{ initrd, n_initrd }, std::pair{ ucode, n_ucode } })
                for (size_t i = 0; i < n; i++) {
                        if (!a[i].filename || !a[i].data || a[i].size == 0)
                                finding("an add-on record without a name or bytes");
                        Text name;
                        for (const CHAR16 *q = a[i].filename; *q; q++)
                                name.push_back(*q);
                        bool ascii = true;
                        for (char16_t u : name)
                                ascii = ascii && u <= 0x7F;
                        if (name[0] == u'.' || name.size() > 255 || !ascii || !ends_with_no_case(name, u".addon.efi"))
                                finding("an add-on taken from a file that the name rules exclude");
                }
        named_addon_free_many(ucode, n_ucode);
        named_addon_free_many(initrd, n_initrd);
        named_addon_free_many(dt, n_dt);
        free_pool(addon_cmdline);
        initrd_slots_release(initrds);

        // The random seed, on the same volume.
        FuzzNode *seed_file = fuzz_volume_lookup(u"\\loader\\random-seed");
        std::vector<uint8_t> seed_before = seed_file ? seed_file->content : std::vector<uint8_t>();
        std::vector<uint8_t> earlier_before(earlier_table, earlier_table + (has_earlier ? earlier_table_size : 0));
        EFI_FILE_PROTOCOL *root = nullptr;
        auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(nullptr);
        BS->HandleProtocol(volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, (void **) &fs);
        if (fs->OpenVolume(fs, &root) == EFI_SUCCESS) {
                EFI_STATUS err = process_random_seed(root);
                root->Close(root);
                check_clean("the random seed");
                void *table = nullptr;
                for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
                        if (ST->ConfigurationTable[i].VendorGuid == LINUX_EFI_RANDOM_SEED_TABLE_GUID)
                                table = ST->ConfigurationTable[i].VendorTable;
                if (err == EFI_SUCCESS) {
                        if (!seed_file || seed_file->content.size() != seed_before.size() || seed_before.size() < 32)
                                finding("a refreshed seed file changed its size");
                        // Up to the size the volume reported: bytes past a size that lies are not the stub's.
                        int64_t reported = (int64_t) seed_before.size() + seed_file->faults.info_size_delta;
                        size_t end = reported < (int64_t) seed_before.size() ? (size_t) reported : seed_before.size();
                        for (size_t i = 32; i < end; i++)
                                if (seed_file->content[i] != 0)
                                        finding("old seed bytes left behind the new seed");
                        if (memcmp(seed_file->content.data(), seed_before.data(), 32) == 0)
                                finding("the seed file was not rewritten");
                        if (!table || table == earlier_table || static_cast<LinuxEfiRandomSeed *>(table)->size != 32)
                                finding("no new seed table after a refresh");
                        // A table whose size field claims more than 512 bytes cannot be wiped whole
                        // without trusting that field for writes: it stays where it is, untouched.
                        bool earlier_bounded = earlier_size <= 512;
                        if (has_earlier && earlier_bounded && !earlier_table_freed)
                                finding("the earlier seed table was replaced but not freed");
                        if (has_earlier && !earlier_bounded &&
                            (earlier_table_freed || memcmp(earlier_table, earlier_before.data(), earlier_table_size) != 0))
                                finding("an earlier seed table over 512 bytes was touched");
                        // The table belongs to the system now; this process frees it.
                        fuzz_firmware_install_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID, nullptr);
                        free(table);
                } else {
                        if (has_earlier && (table != earlier_table || earlier_table_freed ||
                                            memcmp(earlier_table, earlier_before.data(), earlier_table_size) != 0))
                                finding("a failed refresh touched the earlier seed table");
                        if (!has_earlier && table)
                                finding("a failed refresh installed a seed table");
                }
        }
        if (has_earlier && !earlier_table_freed)
                free(earlier_table);
        fuzz_firmware_set_free_pool_hook(nullptr);
        if (fuzz_volume_relative_root_opens() != 0)
                finding("a path relative to the root opened: a directory derived from no file name");
        return 0;
}
