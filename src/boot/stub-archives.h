// The boot's generated initrd archives: sidecar files from the boot volume (credentials, system and
// configuration extensions) and single-file archives of some of the image's own sections.
#pragma once

#include "efi/loaded-image.h"
#include "pe.h"
#include "stub-initrd.h"
#include "util.h"

// Packs the six sidecar archives into the credential, system extension and configuration extension slots
// (per-image and global directory each) and combines each archive's measurement into its tri-state flag
// (-1 unset, 0 false, 1 true) when its packing succeeded. A failing archive leaves its slot empty.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[_INITRD_MAX],
                              int *kernel_parameters_measured, int *sysext_initrd_measured,
                              int *confext_initrd_measured);

// Packs ".pcrsig", ".pcrpkey", ".profile" and ".osrel", where present, each into an archive of its own in
// its slot; not measured here (the sections themselves are). A failing section leaves its slot empty.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                               iovec initrds[_INITRD_MAX]);
