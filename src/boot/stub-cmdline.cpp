/*
 * Builds the kernel command line from what the invocation passed and from the image, and decides
 * who may set it. process_arguments reads either the shell's argument vector or the raw load
 * options, and takes off a leading "@N" profile selector. settle_command_line then puts the
 * image's own ".cmdline" in its place when the invocation gave nothing or Secure Boot calls for
 * it. The append functions extend the result with add-on and SMBIOS text. Each caller-supplied
 * text that is kept is measured into PCR 12, and the outcomes add up in one shared tri-state flag;
 * each step that replaces *cmdline frees the old string first.
 */
#include "stub-cmdline.h"

#include "confidential-vm.h"
#include "efi/shell-parameters.h"
#include "measure.h"
#include "secure-boot.h"
#include "smbios.h"
#include "stub.h"
#include "unaligned.h"
#include "util.h"

// NUL counts as blank too (0 is below 0x20), so every scan must test for the terminator before
// asking.
static bool is_blank(CHAR16 c) {
        return c <= u' ' || c == 0x7F;
}

bool parse_number16(const CHAR16 *s, uint64_t *ret_value, const CHAR16 **ret_tail) {
        EFI_ASSERT(s);
        EFI_ASSERT(ret_value);

        uint64_t value = 0;
        const CHAR16 *p = s;
        // Digits build up as value * 10 + digit, and an overflow in either step rejects the whole
        // number: "18446744073709551616" (2^64) fails at its last addition.
        for (; *p >= u'0' && *p <= u'9'; p++)
                if (__builtin_mul_overflow(value, 10u, &value) ||
                    __builtin_add_overflow(value, (uint64_t) (*p - u'0'), &value))
                        return false;
        // With no digit at all, as in "" or "x1", the call fails and writes neither output.
        if (p == s)
                return false;

        *ret_value = value;
        if (ret_tail)
                *ret_tail = p;
        return true;
}

bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile) {
        EFI_ASSERT(ret_profile);

        if (!arg || arg[0] != u'@')
                return false;

        uint64_t value;
        const CHAR16 *tail;
        // The number must end the argument: "@7" selects profile 7, while "@7x", "@" and
        // "@4294967296" are rejected and stay part of the command line.
        if (!parse_number16(arg + 1, &value, &tail) || *tail != 0 || value > UINT32_MAX)
                return false;

        *ret_profile = (uint32_t) value;
        return true;
}

bool parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile) {
        EFI_ASSERT(cmdline);
        EFI_ASSERT(ret_profile);

        const CHAR16 *s = *cmdline;
        if (!s || s[0] != u'@' || s[1] < u'0' || s[1] > u'9')
                return false;

        uint64_t value;
        const CHAR16 *tail;
        if (!parse_number16(s + 1, &value, &tail) || value > UINT32_MAX)
                return false;
        // "@3 quiet" is a selector, but "@3quiet" is not, and then the command line is kept whole.
        if (*tail != 0 && *tail != u' ')
                return false;

        // Only the one space that ends the selector goes; further blanks are left to cmdline_sanitize.
        if (*tail == u' ')
                tail++;
        // "@3 quiet" leaves "quiet", and a lone "@3" leaves an empty string rather than null; the
        // old buffer goes once the copy has taken its place.
        CHAR16 *rest = str16_dup_n(tail, SIZE_MAX);
        free_pool(*cmdline);
        *cmdline = rest;
        *ret_profile = (uint32_t) value;
        return true;
}

void cmdline_sanitize(CHAR16 *cmdline) {
        if (!cmdline)
                return;

        // The terminating NUL is never treated as a blank, so the scan cannot run past the string.
        const CHAR16 *in = cmdline;
        while (*in != 0 && is_blank(*in))
                in++;

        // Compacts in place: out never gets ahead of in. end marks one past the last non-blank
        // written, so the final store cuts off trailing blanks.
        CHAR16 *out = cmdline, *end = cmdline;
        for (; *in != 0; in++) {
                *out++ = is_blank(*in) ? u' ' : *in;
                // "  a\t\tb  " becomes "a  b": the leading blanks are skipped and each inner blank
                // becomes a space, but runs are not merged. The trailing spaces go because end
                // stays after "b".
                if (!is_blank(*in))
                        end = out;
        }
        *end = 0;
}

// Shell arguments are trusted as the shell gives them: not sanitised, not checked.
static void arguments_from_shell(const EFI_SHELL_PARAMETERS_PROTOCOL *shell, uint32_t *ret_profile,
                                 CHAR16 **ret_cmdline) {
        // Argv[0] is the image itself, so with no further argument the outputs keep the null and 0
        // that process_arguments set.
        if (shell->Argc <= 1)
                return;
        EFI_ASSERT(shell->Argv);
        EFI_ASSERT(shell->Argv[1]);

        size_t first = 1;
        // Only the first real argument can be a selector, and a matching one is consumed rather
        // than passed to the kernel.
        if (parse_profile_from_argument(shell->Argv[1], ret_profile))
                first = 2;

        CHAR16 *cmdline = nullptr;
        // Arguments are joined with single spaces, so "a" "b" "c" gives "a b c". With only a
        // selector given, the command line stays null.
        for (size_t i = first; i < shell->Argc; i++) {
                EFI_ASSERT(shell->Argv[i]);
                if (!cmdline) {
                        cmdline = str16_dup_n(shell->Argv[i], SIZE_MAX);
                        continue;
                }
                CHAR16 *joined = xformat16("%ls %ls", cmdline, shell->Argv[i]);
                free_pool(cmdline);
                cmdline = joined;
        }
        *ret_cmdline = cmdline;
}

// Load options come from a boot entry or a boot manager: an odd byte count and an odd address are
// both possible, so the units are assembled from bytes.
static CHAR16 load_option_unit(const uint8_t *p, size_t i) {
        // Unit i is taken from bytes 2i and 2i+1, low byte first.
        return read_le16(p, 2 * i);
}

static void arguments_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                                        CHAR16 **ret_cmdline) {
        if (loaded_image->LoadOptionsSize < sizeof(CHAR16) || !loaded_image->LoadOptions)
                return;

        const uint8_t *p = static_cast<const uint8_t *>(loaded_image->LoadOptions);
        // A trailing odd byte is dropped: 7 bytes give 3 units.
        size_t n = loaded_image->LoadOptionsSize / sizeof(CHAR16);

        // Options with control characters are binary data of some other loader, not a command line.
        size_t len = 0;
        // The text runs to the first NUL unit, or to the end of the buffer when there is none, so
        // the options need not be terminated.
        for (; len < n; len++) {
                CHAR16 c = load_option_unit(p, len);
                if (c == 0)
                        break;
                // Tab and newline reject the options too; the outputs then stay null and 0.
                if (c < u' ')
                        return;
        }

        CHAR16 *cmdline = xnew_array<CHAR16>(len + 1);
        for (size_t i = 0; i < len; i++)
                cmdline[i] = load_option_unit(p, i);
        cmdline[len] = 0;

        // The selector is looked for before sanitising, so " @3 quiet" with a leading blank keeps
        // profile 0 and keeps the "@3" as text.
        if (!parse_profile_from_cmdline(&cmdline, ret_profile))
                *ret_profile = 0;
        cmdline_sanitize(cmdline);
        *ret_cmdline = cmdline;
}

void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                       CHAR16 **ret_cmdline) {
        EFI_ASSERT(stub_image);
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(ret_profile);
        EFI_ASSERT(ret_cmdline);

        *ret_profile = 0;
        *ret_cmdline = nullptr;

        EFI_SHELL_PARAMETERS_PROTOCOL *shell = nullptr;
        // The shell protocol is looked up on the stub's own handle. Without it, the firmware's raw
        // load options are read instead.
        if (handle_protocol(stub_image, &shell) == EFI_SUCCESS && shell)
                arguments_from_shell(shell, ret_profile, ret_cmdline);
        else
                arguments_from_load_options(loaded_image, ret_profile, ret_cmdline);
}

static bool is_empty(const CHAR16 *s) {
        return !s || s[0] == 0;
}

static CHAR16 *embedded_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]) {
        // An absent section gives null, which cmdline_sanitize accepts, so the result may be null.
        CHAR16 *cmdline = pe_section_to_str16(loaded_image, &sections[UNIFIED_SECTION_CMDLINE]);
        cmdline_sanitize(cmdline);
        return cmdline;
}

// A text that goes to the kernel without being covered by the image's signature is recorded in PCR 12.
static void measure_cmdline_text(const CHAR16 *text, int *kernel_parameters_measured) {
        // The logging status is ignored; only whether something was measured counts.
        bool measured = false;
        (void) tpm_log_load_options(text, &measured);
        combine_measured_flag(kernel_parameters_measured, measured);
}

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                         CHAR16 **cmdline, int *kernel_parameters_measured) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(sections);
        EFI_ASSERT(cmdline);
        EFI_ASSERT(kernel_parameters_measured);

        // An empty or null invocation line means the embedded one. Under Secure Boot, a non-empty
        // line yields to a ".cmdline" section. Without one, a confidential VM gets no line at all.
        // In every other case the invocation's line is kept and measured.
        bool use_embedded = is_empty(*cmdline);
        if (!use_embedded && secure_boot_active()) {
                // Under Secure Boot the signed text wins; without one, a confidential VM trusts no
                // caller-supplied options at all.
                if (sections[UNIFIED_SECTION_CMDLINE].virtual_size != 0)
                        use_embedded = true;
                else if (confidential_vm_detect()) {
                        // Leaves *cmdline null, and nothing is measured.
                        free_pool_and_clear(*cmdline);
                        return;
                }
        }

        if (use_embedded) {
                // The invocation's text is dropped unmeasured, and the result is null when the
                // image has no ".cmdline".
                free_pool(*cmdline);
                *cmdline = embedded_cmdline(loaded_image, sections);
                return;
        }

        measure_cmdline_text(*cmdline, kernel_parameters_measured);
}

void cmdline_append(CHAR16 *text, CHAR16 **cmdline, int *kernel_parameters_measured) {
        EFI_ASSERT(cmdline);
        EFI_ASSERT(kernel_parameters_measured);

        cmdline_sanitize(text);
        // A text of only blanks, such as " \t ", sanitises to empty and is freed without a
        // measurement.
        if (is_empty(text)) {
                free_pool(text);
                return;
        }

        // The text is measured after sanitising, so the log holds exactly what is appended.
        measure_cmdline_text(text, kernel_parameters_measured);

        // An empty current line, null included, is replaced by the text itself, so no leading
        // space appears.
        if (is_empty(*cmdline)) {
                free_pool(*cmdline);
                *cmdline = text;
                return;
        }
        // "quiet" and "debug" give "quiet debug", and both inputs are freed after the join.
        CHAR16 *joined = xformat16("%ls %ls", *cmdline, text);
        free_pool(*cmdline);
        free_pool(text);
        *cmdline = joined;
}

void cmdline_append_addons(const CHAR16 *addon_cmdline, CHAR16 **cmdline, int *kernel_parameters_measured) {
        // The joined text stays with its owner; the append sanitises and keeps a copy.
        if (is_empty(addon_cmdline))
                return;
        // A copy is needed because cmdline_append takes ownership and rewrites its text in place.
        cmdline_append(str16_dup_n(addon_cmdline, SIZE_MAX), cmdline, kernel_parameters_measured);
}

void cmdline_append_smbios_extra(CHAR16 **cmdline, int *kernel_parameters_measured) {
        // Inside a confidential VM the host controls SMBIOS, so it is not asked at all.
        if (confidential_vm_detect())
                return;

        const char *extra = smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_KEY);
        if (!extra)
                return;
        // The 8-bit value becomes a new UTF-16 string, which cmdline_append takes over.
        cmdline_append(xstr8_to_16(extra), cmdline, kernel_parameters_measured);
}
