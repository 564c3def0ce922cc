// The entry point and the boot flow: from the stub's own loaded-image record to the hand-off of the
// embedded kernel, and the clean-up when the kernel returns.
#pragma once

#include "efi/loaded-image.h"
#include "efi/system-table.h"
#include "pe.h"

extern "C" EFI_STATUS EFIAPI efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
EFI_STATUS run(EFI_HANDLE stub_image);

// Fills the section vector (zeroed by the caller) with the base sections, then the sections of
// `profile` on top of them; UINT32_MAX selects the base sections only.
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, SectionSpan sections[]);

// A new copy of a section's text (at most `virtual_size` bytes, ending at a NUL), or null when the
// section is absent.
char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan *section);
CHAR16 *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan *section);
