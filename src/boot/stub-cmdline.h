// The kernel command line of the stub: what the invocation asks for (load options or shell
// arguments, with an optional profile selector), and the rules that settle it against the image's
// own ".cmdline" section, Secure Boot, confidential VMs and the SMBIOS extension.
#pragma once

#include "efi/loaded-image.h"
#include "pe.h"

// The SMBIOS OEM string whose value extends the kernel command line.
#define SMBIOS_CMDLINE_EXTRA_KEY "io.kelvane.stub.kernel-cmdline-extra="

// Reads the invocation: the profile number (0 when none is named) and the command line (owned by the
// caller, null when there is none; possibly empty after a lone profile selector).
void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                       CHAR16 **ret_cmdline);

// Whether `s` begins with at least one decimal digit whose value fits in 64 bits; on success the
// value and the first unit after the digits.
bool parse_number16(const CHAR16 *s, uint64_t *ret_value, const CHAR16 **ret_tail);
// A shell argument that is exactly "@" and a number up to UINT32_MAX.
bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile);
// A command line that opens with "@", a number up to UINT32_MAX, and a space or its end; on a
// selector *cmdline is replaced by a new copy of what follows it.
bool parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile);

// Normalises a command line in place: leading and trailing blanks (units up to 0x20, and 0x7F) go,
// inner blanks become spaces. Null-safe.
void cmdline_sanitize(CHAR16 *cmdline);

// Decides the command line from what the invocation gave (in *cmdline) and the image's ".cmdline". A
// kept invocation command line is measured into PCR 12 and the result combined into the tri-state
// *kernel_parameters_measured; the embedded text is not (it went into PCR 11 with its section).
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                         CHAR16 **cmdline, int *kernel_parameters_measured);

// Sanitises `text` (owned, taken over), measures it into PCR 12 (combined into
// *kernel_parameters_measured) and joins it to *cmdline with one space; an empty text is dropped
// unmeasured.
void cmdline_append(CHAR16 *text, CHAR16 **cmdline, int *kernel_parameters_measured);

// Appends a copy of the joined add-on command lines (null or empty: nothing), measured as one text.
void cmdline_append_addons(const CHAR16 *addon_cmdline, CHAR16 **cmdline, int *kernel_parameters_measured);

// Appends the value of the SMBIOS OEM string SMBIOS_CMDLINE_EXTRA_KEY, outside a confidential VM.
void cmdline_append_smbios_extra(CHAR16 **cmdline, int *kernel_parameters_measured);
