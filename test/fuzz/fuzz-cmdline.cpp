// The invocation and the command-line policy: load options (any byte count, any alignment, no
// terminator, binary), shell arguments, the profile selector, cmdline_sanitize, the choice between the
// invocation's and the image's ".cmdline" under Secure Boot and in a confidential VM, and the appends of
// the add-on command lines and the SMBIOS extension. Each result is checked against a model of the rules
// written here: the profile number, whether the invocation is ignored, the final command line and
// whether anything was measured.
//
// Input: [0] bit 0 shell arguments (else load options), 1 Secure Boot, 2 the image has a ".cmdline",
// 3 confidential VM, 4 an SMBIOS extension, 5 load options pointer null, 6 add-on command lines;
// [1] the load options' misalignment (0..7 bytes); then four blocks, each a 16-bit little-endian length
// and its bytes: the load options (or the shell arguments, UTF-16 strings split at NUL units), the
// ".cmdline" bytes, the add-on command line (UTF-16) and the SMBIOS extension's value.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi/shell-parameters.h"
#include "efi-string.h"
#include "smbios.h"
#include "stub-cmdline.h"
#include "stub.h"
#include "support/fuzz-cpu.h"
#include "support/fuzz-firmware.h"
#include "support/fuzz-input.h"
#include "util.h"

namespace {

constexpr EFI_GUID GLOBAL_VARIABLE = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };
constexpr int MEASURED_NOTHING = -1; // nothing was offered for measurement
constexpr int MEASURED_NO_TPM = 0;   // offered, and without a TPM not measured

using Text = std::u16string;

struct Model {
        uint32_t profile = 0;
        bool has_cmdline = false;
        Text cmdline;
        int measured = MEASURED_NOTHING;
};

[[noreturn]] void finding(const char *what) {
        fprintf(stderr, "fuzz-cmdline: %s\n", what);
        abort();
}

bool blank(char16_t c) {
        return c <= 0x20 || c == 0x7F;
}

Text sanitize(const Text &t) {
        size_t b = 0, e = t.size();
        while (b < e && blank(t[b]))
                b++;
        while (e > b && blank(t[e - 1]))
                e--;
        Text out;
        for (size_t i = b; i < e; i++)
                out.push_back(blank(t[i]) ? u' ' : t[i]);
        return out;
}

// "@" and decimal digits whose value fits in 32 bits; the position after the digits.
bool selector_number(const Text &t, uint32_t *value, size_t *end) {
        if (t.size() < 2 || t[0] != u'@' || t[1] < u'0' || t[1] > u'9')
                return false;
        unsigned __int128 v = 0;
        size_t i = 1;
        for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; i++) {
                v = v * 10 + (t[i] - u'0');
                if (v > UINT32_MAX)
                        v = (unsigned __int128) UINT32_MAX + 1; // too large either way
        }
        if (v > UINT32_MAX)
                return false;
        *value = (uint32_t) v;
        *end = i;
        return true;
}

void model_load_options(const uint8_t *p, size_t size, Model *m) {
        if (!p || size < 2)
                return;
        Text t;
        for (size_t i = 0; i + 1 < size; i += 2) {
                char16_t c = (char16_t) (p[i] | p[i + 1] << 8);
                if (c == 0)
                        break;
                if (c < 0x20)
                        return; // binary options: ignored whole
                t.push_back(c);
        }
        uint32_t profile;
        size_t end;
        if (selector_number(t, &profile, &end) && (end == t.size() || t[end] == u' ')) {
                m->profile = profile;
                t = end == t.size() ? Text() : t.substr(end + 1);
        }
        m->has_cmdline = true;
        m->cmdline = sanitize(t);
}

void model_shell(const std::vector<Text> &args, Model *m) {
        if (args.empty())
                return;
        size_t first = 0;
        uint32_t profile;
        size_t end;
        if (selector_number(args[0], &profile, &end) && end == args[0].size()) {
                m->profile = profile;
                first = 1;
        }
        for (size_t i = first; i < args.size(); i++) {
                if (m->has_cmdline)
                        m->cmdline += u" ";
                m->cmdline += args[i];
                m->has_cmdline = true;
        }
}

void model_append(Model *m, const Text &text) {
        Text t = sanitize(text);
        if (t.empty())
                return;
        m->measured = MEASURED_NO_TPM;
        if (m->has_cmdline && !m->cmdline.empty())
                m->cmdline += u" " + t;
        else
                m->cmdline = t;
        m->has_cmdline = true;
}

Text to_text(const CHAR16 *s) {
        Text t;
        for (; s && *s; s++)
                t.push_back(*s);
        return t;
}

// The 8-bit texts go through the stub's own UTF-8 conversion (fuzz-utf8 checks it); the model is about
// which text goes where.
Text converted(const uint8_t *p, size_t n) {
        CHAR16 *s = xstrn8_to_16(reinterpret_cast<const char *>(p), n);
        Text t = to_text(s);
        free_pool(s);
        return t;
}

// An SMBIOS 3 entry point and a structure table with one OEM-strings structure.
struct Smbios {
        std::vector<uint8_t> table, entry;

        explicit Smbios(const std::string &oem) {
                table = { 11, 5, 0, 0, 1 };
                table.insert(table.end(), oem.begin(), oem.end());
                table.insert(table.end(), { 0, 0, 127, 4, 1, 0, 0, 0 });
                entry.assign(24, 0);
                memcpy(entry.data(), "_SM3_", 5);
                entry[6] = 24;
                entry[7] = 3;
                uint32_t size = (uint32_t) table.size();
                memcpy(entry.data() + 0x0C, &size, 4);
                uint64_t addr = (uint64_t) (uintptr_t) table.data();
                memcpy(entry.data() + 0x10, &addr, 8);
        }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 2)
                return 0;
        uint8_t flags = data[0], misalign = data[1] & 7;
        FuzzInput in{ data + 2, size - 2 };
        const uint8_t *options, *embedded, *addon, *extra;
        size_t options_len, embedded_len, addon_len, extra_len;
        if (!in.block(&options, &options_len) || !in.block(&embedded, &embedded_len) || !in.block(&addon, &addon_len) ||
            !in.block(&extra, &extra_len))
                return 0;
        bool shell = flags & 1, secure_boot = flags & 2, has_embedded = (flags & 4) && embedded_len > 0,
             cvm = flags & 8, has_extra = flags & 0x10, null_options = flags & 0x20, has_addon = flags & 0x40;

        fuzz_firmware_setup();
        fuzz_cpu_set_tdx_guest(cvm);
        uint8_t sb = secure_boot;
        fuzz_firmware_set_variable(GLOBAL_VARIABLE, u"SecureBoot", &sb, 1, EFI_SUCCESS);

        Model m;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
        EFI_SHELL_PARAMETERS_PROTOCOL params = {};
        std::vector<CHAR16 *> argv;
        // Load options at any address: a copy of exactly their bytes, `misalign` bytes into a block.
        uint8_t *options_block = static_cast<uint8_t *>(malloc(options_len + misalign + 1));
        uint8_t *options_copy = options_block + misalign;
        memcpy(options_copy, options, options_len);
        EFI_HANDLE stub = fuzz_firmware_install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL::guid, &loaded_image);

        if (shell) {
                // Argv[0] names the program; the input's strings follow, each an exact-size copy.
                std::vector<Text> args;
                Text cur;
                for (size_t i = 0; i + 1 < options_len; i += 2) {
                        char16_t c = (char16_t) (options[i] | options[i + 1] << 8);
                        if (c == 0) {
                                args.push_back(cur);
                                cur.clear();
                        } else
                                cur.push_back(c);
                }
                if (!cur.empty())
                        args.push_back(cur);
                argv.push_back(static_cast<CHAR16 *>(calloc(1, sizeof(CHAR16))));
                for (const Text &a : args) {
                        CHAR16 *s = static_cast<CHAR16 *>(malloc((a.size() + 1) * sizeof(CHAR16)));
                        memcpy(s, a.data(), a.size() * sizeof(CHAR16));
                        s[a.size()] = 0;
                        argv.push_back(s);
                }
                params.Argv = argv.data();
                params.Argc = argv.size();
                fuzz_firmware_install_protocol(stub, EFI_SHELL_PARAMETERS_PROTOCOL::guid, &params);
                model_shell(args, &m);
        } else {
                loaded_image.LoadOptions = null_options ? nullptr : options_copy;
                loaded_image.LoadOptionsSize = (uint32_t) options_len;
                model_load_options(null_options ? nullptr : options_copy, options_len, &m);
        }

        // The image's own ".cmdline": an exact-size copy of the section's bytes at ImageBase.
        uint8_t *image = static_cast<uint8_t *>(malloc(embedded_len ? embedded_len : 1));
        memcpy(image, embedded, embedded_len);
        loaded_image.ImageBase = image;
        loaded_image.ImageSize = embedded_len;
        SectionSpan sections[UNIFIED_SECTION_MAX] = {};
        if (has_embedded)
                sections[UNIFIED_SECTION_CMDLINE] = { embedded_len, 0, embedded_len, 0 };

        Text addon_text;
        for (size_t i = 0; i + 1 < addon_len; i += 2) {
                char16_t c = (char16_t) (addon[i] | addon[i + 1] << 8);
                addon_text.push_back(c ? c : u'x');
        }
        std::string oem = std::string(SMBIOS_CMDLINE_EXTRA_KEY);
        for (size_t i = 0; i < extra_len; i++)
                oem.push_back(extra[i] ? (char) extra[i] : ' ');
        Smbios smbios(oem);
        if (has_extra)
                fuzz_firmware_install_configuration_table(SMBIOS3_TABLE_GUID, smbios.entry.data());

        // The stub's steps, in the order of the boot flow.
        uint32_t profile = 12345;
        CHAR16 *cmdline = nullptr;
        process_arguments(stub, &loaded_image, &profile, &cmdline);
        if (profile != m.profile)
                finding("the profile is not the one the invocation names");
        if ((cmdline != nullptr) != m.has_cmdline || (cmdline && to_text(cmdline) != m.cmdline))
                finding("the invocation's command line is not what the rules give");

        int measured = MEASURED_NOTHING;
        settle_command_line(&loaded_image, sections, &cmdline, &measured);
        // The section's text is decoded over the section's size (a NUL inside a broken sequence does not end it).
        Text embedded_text = has_embedded ? sanitize(converted(embedded, embedded_len)) : Text();
        bool given = m.has_cmdline && !m.cmdline.empty();
        if (!given || (secure_boot && has_embedded)) {
                m.has_cmdline = has_embedded;
                m.cmdline = embedded_text;
        } else if (secure_boot && cvm) {
                m.has_cmdline = false;
                m.cmdline.clear();
        } else
                m.measured = MEASURED_NO_TPM;
        if ((cmdline != nullptr) != m.has_cmdline || (cmdline && to_text(cmdline) != m.cmdline) || measured != m.measured)
                finding("the settled command line is not what the policy gives");

        CHAR16 *addon_cmdline = nullptr;
        if (has_addon) {
                addon_cmdline = static_cast<CHAR16 *>(malloc((addon_text.size() + 1) * sizeof(CHAR16)));
                memcpy(addon_cmdline, addon_text.data(), addon_text.size() * sizeof(CHAR16));
                addon_cmdline[addon_text.size()] = 0;
                model_append(&m, addon_text);
        }
        cmdline_append_addons(addon_cmdline, &cmdline, &measured);
        if (has_extra && !cvm)
                model_append(&m, converted(reinterpret_cast<const uint8_t *>(oem.c_str()) + strlen(SMBIOS_CMDLINE_EXTRA_KEY),
                                           extra_len));
        cmdline_append_smbios_extra(&cmdline, &measured);
        if ((cmdline != nullptr) != m.has_cmdline || (cmdline && to_text(cmdline) != m.cmdline) || measured != m.measured)
                finding("the final command line is not what the appends give");

        // Sanitising what is already sanitised changes nothing.
        if (cmdline && !shell) {
                Text before = to_text(cmdline);
                cmdline_sanitize(cmdline);
                if (to_text(cmdline) != before)
                        finding("cmdline_sanitize is not idempotent");
        }

        free_pool(cmdline);
        free(addon_cmdline);
        free(image);
        free(options_block);
        for (CHAR16 *a : argv)
                free(a);
        return 0;
}
