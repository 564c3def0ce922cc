/*
 * Builds the initrd archives that the stub generates itself, from files on the volume and from
 * sections of its own image. sidecar_rows drives generate_sidecar_initrds: each row gives the
 * directory, name suffixes, cpio directory, modes, PCR, description, slot and measured flag that
 * pack_cpio receives. generate_embedded_initrds turns each present section listed in
 * embedded_initrd_rows into a single-file archive with pack_cpio_literal. Both write into the
 * caller's initrds array by slot index.
 */
#include "stub-archives.h"

#include "cpio.h"
#include "measure.h"

namespace {

// Indexes the flags array in generate_sidecar_initrds, whose entries follow this enum order;
// _FLAG_MAX sizes that array.
enum SidecarFlag { FLAG_KERNEL_PARAMETERS, FLAG_SYSEXT, FLAG_CONFEXT, _FLAG_MAX };

struct SidecarRow {
        const CHAR16 *directory; // null: the image's own ".extra.d" directory
        const CHAR16 *suffix;
        // Null means no exclusion. The ".raw" rows exclude ".confext.raw" so that configuration
        // extension images are not also packed as system extensions.
        const CHAR16 *excluded_suffix;
        const char *cpio_directory;
        // Octal modes for the cpio entries: credentials get 0500 and 0400, extensions 0555 and
        // 0444.
        uint32_t dir_mode;
        uint32_t file_mode;
        uint32_t pcr;
        const CHAR16 *description;
        InitrdSlot slot;
        SidecarFlag flag;
};

// Credentials and configuration extensions shape the system like the command line does (PCR 12); system
// extensions bring code of their own (PCR 13).
constexpr SidecarRow sidecar_rows[] = {
        { nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, PCR_KERNEL_PARAMETERS,
          u"Credentials initrd", INITRD_CREDENTIAL, FLAG_KERNEL_PARAMETERS },
        { u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500, 0400, PCR_KERNEL_PARAMETERS,
          u"Global credentials initrd", INITRD_GLOBAL_CREDENTIAL, FLAG_KERNEL_PARAMETERS },
        { nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, PCR_SYSEXTS,
          u"System extension initrd", INITRD_SYSEXT, FLAG_SYSEXT },
        { u"\\loader\\extensions", u".raw", u".confext.raw", ".extra/global_sysext", 0555, 0444, PCR_SYSEXTS,
          u"Global system extension initrd", INITRD_GLOBAL_SYSEXT, FLAG_SYSEXT },
        { nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, PCR_KERNEL_PARAMETERS,
          u"Configuration extension initrd", INITRD_CONFEXT, FLAG_CONFEXT },
        { u"\\loader\\extensions", u".confext.raw", nullptr, ".extra/global_confext", 0555, 0444,
          PCR_KERNEL_PARAMETERS, u"Global configuration extension initrd", INITRD_GLOBAL_CONFEXT, FLAG_CONFEXT },
};

struct EmbeddedInitrdRow {
        SectionIndex section;
        uint64_t slot;
        const CHAR16 *filename;
};

// Each section present in the image becomes an archive holding one file under the given name,
// placed in the row's slot.
constexpr EmbeddedInitrdRow embedded_initrd_rows[] = {
        { UNIFIED_SECTION_PCRSIG, INITRD_PCRSIG, u"tpm2-pcr-signature.json" },
        { UNIFIED_SECTION_PCRPKEY, INITRD_PCRPKEY, u"tpm2-pcr-public-key.pem" },
        { UNIFIED_SECTION_PROFILE, INITRD_PROFILE, u"profile" },
        { UNIFIED_SECTION_OSREL, INITRD_OSREL, u"os-release" },
};

} // namespace

void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[_INITRD_MAX],
                              int *kernel_parameters_measured, int *sysext_initrd_measured,
                              int *confext_initrd_measured) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(initrds);
        EFI_ASSERT(kernel_parameters_measured && sysext_initrd_measured && confext_initrd_measured);

        // The order must match SidecarFlag, because row.flag indexes this array.
        int *const flags[_FLAG_MAX] = { kernel_parameters_measured, sysext_initrd_measured, confext_initrd_measured };

        for (const SidecarRow &row : sidecar_rows) {
                bool measured = false;
                iovec archive = {};
                EFI_STATUS err = pack_cpio(loaded_image, row.directory, row.suffix, row.excluded_suffix,
                                           row.cpio_directory, row.dir_mode, row.file_mode, row.pcr, row.description,
                                           &archive, &measured);
                // pack_cpio reported the failure; a dropped archive says nothing about its PCR.
                if (EFI_ERROR(err))
                        continue;
                // The slot is written only on success; a failed row leaves whatever the slot
                // already held.
                initrds[row.slot] = archive;
                combine_measured_flag(flags[row.flag], measured);
        }
}

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                               iovec initrds[_INITRD_MAX]) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(sections);
        EFI_ASSERT(initrds);

        for (const EmbeddedInitrdRow &row : embedded_initrd_rows) {
                const SectionSpan &s = sections[row.section];
                // A section the image lacks is skipped, so its slot keeps its earlier contents.
                if (s.virtual_size == 0)
                        continue;
                // pack_cpio_literal reported a failure; the slot stays empty.
                (void) pack_cpio_literal((const uint8_t *) loaded_image->ImageBase + s.virtual_address, s.virtual_size,
                                         row.filename, &initrds[row.slot]);
        }
}
