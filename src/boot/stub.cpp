#include "stub.h"

#include "devicetree.h"
#include "export-vars.h"
#include "linux.h"
#include "measure.h"
#include "random-seed.h"
#include "splash.h"
#include "stub-addons.h"
#include "stub-archives.h"
#include "stub-cmdline.h"
#include "stub-initrd.h"
#include "util.h"

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

namespace {

// Everything one boot builds; `run` owns it, and leaving `run` by any path releases it (boot_release).
struct Boot {
        EFI_HANDLE stub_image;
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
        CHAR16 *cmdline;
        uint32_t profile;
        SectionSpan sections[UNIFIED_SECTION_MAX];
        char *uname;
        CHAR16 *addon_cmdline;
        NamedAddon *dt_addons, *initrd_addons, *ucode_addons;
        size_t n_dt_addons, n_initrd_addons, n_ucode_addons;
        iovec initrds[_INITRD_MAX];
        iovec *initrd_pieces;
        size_t n_initrd_pieces;
        PageRun initrd_pages;
        iovec final_initrd;
        iovec kernel;
        DtbInstallState dt_state;
        // Tri-state (MEASURED_UNSET, 0, 1): a PCR variable is written only when its whole group measured.
        int kernel_image_measured, kernel_parameters_measured, sysext_initrd_measured, confext_initrd_measured;
        // Set just before the hand-off: only then is the console switched back to text.
        bool handed_off;

        ~Boot();
};

} // namespace

char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan *section) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(section);
        if (section->virtual_size == 0)
                return nullptr;
        return str8_dup_n((const char *) loaded_image->ImageBase + section->virtual_address, section->virtual_size);
}

CHAR16 *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan *section) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(section);
        if (section->virtual_size == 0)
                return nullptr;
        return xstrn8_to_16((const char *) loaded_image->ImageBase + section->virtual_address, section->virtual_size);
}

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, SectionSpan sections[]) {
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(sections);

        const PeSectionHeader *section_table;
        size_t n_section_table;
        EFI_STATUS err = pe_section_table_from_base(loaded_image->ImageBase, loaded_image->ImageSize, &section_table,
                                                    &n_section_table);
        if (EFI_ERROR(err))
                return log_error_status(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

        uint64_t base = (uint64_t) (uintptr_t) loaded_image->ImageBase, size = loaded_image->ImageSize;
        err = pe_locate_profile_sections(section_table, n_section_table, UINT32_MAX, base, size, sections);
        if (EFI_ERROR(err))
                return log_error_status(EFI_NOT_FOUND, "Unable to locate embedded base PE sections: %m");

        // The profile's sections replace the base sections of the same name; the others stay. An image
        // without profiles has no profile 0, and then the base sections stand alone.
        if (profile != UINT32_MAX) {
                err = pe_locate_profile_sections(section_table, n_section_table, profile, base, size, sections);
                if (EFI_ERROR(err) && profile != 0)
                        return log_error_status(EFI_NOT_FOUND, "Unable to locate embedded per-profile PE sections: %m");
        }

        if (sections[UNIFIED_SECTION_LINUX].virtual_size == 0)
                return log_error_status(EFI_NOT_FOUND, "Image lacks .linux section.");

        return EFI_SUCCESS;
}

// The profile goes into PCR 12 as its decimal text, so that a policy can tell which profile booted.
static void measure_profile(uint32_t profile, int *kernel_parameters_measured) {
        PoolPtr<CHAR16> text(xformat16("%u", profile));
        bool measured = false;
        (void) tpm_log_tagged_event(text.get(), (str16_len(text.get()) + 1) * sizeof(CHAR16), EVENT_TAG_PROFILE,
                                    text.get(), &measured);
        combine_measured_flag(kernel_parameters_measured, measured);
}

static void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]) {
        const SectionSpan &splash = sections[UNIFIED_SECTION_SPLASH];
        if (splash.virtual_size == 0)
                return;
        // A picture that cannot be shown never stops the boot.
        (void) graphics_splash((const uint8_t *) loaded_image->ImageBase + splash.virtual_address, splash.virtual_size);
}

static void boot_release(Boot *b) {
        if (b->handed_off)
                (void) console_set_graphics_mode(false);
        free_pages(&b->initrd_pages);
        named_addon_free_many(b->ucode_addons, b->n_ucode_addons);
        named_addon_free_many(b->initrd_addons, b->n_initrd_addons);
        named_addon_free_many(b->dt_addons, b->n_dt_addons);
        b->ucode_addons = b->initrd_addons = b->dt_addons = nullptr;
        b->n_ucode_addons = b->n_initrd_addons = b->n_dt_addons = 0;
        free_pool_and_clear(b->initrd_pieces);
        b->n_initrd_pieces = 0;
        free_pool_and_clear(b->uname);
        initrd_slots_release(b->initrds);
        free_pool_and_clear(b->addon_cmdline);
        free_pool_and_clear(b->cmdline);
        // The kernel's devicetree stays installed while it runs; undo it only now that it returned.
        devicetree_restore(&b->dt_state);
}

Boot::~Boot() {
        boot_release(this);
}

EFI_STATUS run(EFI_HANDLE stub_image) {
        EFI_ASSERT(stub_image);

        Boot b = {};
        b.stub_image = stub_image;
        b.kernel_image_measured = b.kernel_parameters_measured = MEASURED_UNSET;
        b.sysext_initrd_measured = b.confext_initrd_measured = MEASURED_UNSET;

        EFI_STATUS err = handle_protocol(b.stub_image, &b.loaded_image);
        if (EFI_ERROR(err))
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

        process_arguments(b.stub_image, b.loaded_image, &b.profile, &b.cmdline);

        err = find_sections(b.loaded_image, b.profile, b.sections);
        if (EFI_ERROR(err))
                return err;

        // Profile 0 is what every image boots without asking; UINT32_MAX is asked for and measured.
        if (b.profile != 0)
                measure_profile(b.profile, &b.kernel_parameters_measured);
        measure_sections(b.loaded_image, b.sections, &b.kernel_image_measured);

        display_splash(b.loaded_image, b.sections);
        refresh_random_seed(b.loaded_image);

        b.uname = pe_section_to_str8(b.loaded_image, &b.sections[UNIFIED_SECTION_UNAME]);

        settle_command_line(b.loaded_image, b.sections, &b.cmdline, &b.kernel_parameters_measured);

        load_all_addons(b.stub_image, b.loaded_image, b.uname, &b.addon_cmdline, &b.dt_addons, &b.n_dt_addons,
                        &b.initrd_addons, &b.n_initrd_addons, &b.ucode_addons, &b.n_ucode_addons);
        cmdline_append_addons(b.addon_cmdline, &b.cmdline, &b.kernel_parameters_measured);
        cmdline_append_smbios_extra(&b.cmdline, &b.kernel_parameters_measured);

        export_common_variables(b.loaded_image);
        export_stub_variables(b.loaded_image, b.profile);

        // Every installation replaces the one before, so the last add-on devicetree is the kernel's.
        install_embedded_devicetree(b.loaded_image, b.sections, &b.dt_state);
        install_addon_devicetrees(&b.dt_state, b.dt_addons, b.n_dt_addons, &b.kernel_parameters_measured);

        generate_sidecar_initrds(b.loaded_image, b.initrds, &b.kernel_parameters_measured,
                                 &b.sysext_initrd_measured, &b.confext_initrd_measured);
        generate_embedded_initrds(b.loaded_image, b.sections, b.initrds);
        lookup_embedded_initrds(b.loaded_image, b.sections, b.initrds);

        // Microcode must come first in the joined initrd for the kernel's early loader to find it.
        measure_and_append_ucode_addons(b.ucode_addons, b.n_ucode_addons, &b.initrd_pieces, &b.n_initrd_pieces,
                                        &b.kernel_parameters_measured);
        initrd_slots_append(b.initrds, &b.initrd_pieces, &b.n_initrd_pieces);
        measure_and_append_initrd_addons(b.initrd_addons, b.n_initrd_addons, &b.initrd_pieces,
                                         &b.n_initrd_pieces, &b.kernel_parameters_measured);

        // Every measurement of the boot is made by now.
        export_pcr_variables(b.kernel_image_measured, b.kernel_parameters_measured, b.sysext_initrd_measured,
                             b.confext_initrd_measured);

        err = combine_initrds(b.initrd_pieces, b.n_initrd_pieces, &b.initrd_pages, &b.final_initrd);
        if (EFI_ERROR(err))
                return err;
        // The owned archives now live in the pages; keep the memory the kernel inherits small.
        if (b.initrd_pages.n_pages > 0)
                initrd_slots_release(b.initrds);

        // The kernel is handed on in place, inside the stub's own image.
        const SectionSpan &kernel_section = b.sections[UNIFIED_SECTION_LINUX];
        b.kernel = { (uint8_t *) b.loaded_image->ImageBase + kernel_section.virtual_address,
                     kernel_section.virtual_size };

        // The kernel gets exactly the command line settled above. Handing on none would leave the stub's
        // own load options in place for the kernel to read, including options the policy refused.
        static const CHAR16 no_cmdline[] = u"";
        b.handed_off = true;
        return linux_exec(b.stub_image, b.cmdline ? b.cmdline : no_cmdline, &b.kernel, &b.final_initrd);
}

// Runs before the stack guard is seeded: a guarded frame here would compare against a changed guard on
// return, and no guarded callee may be inlined into it.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI efi_entry(EFI_HANDLE image,
                                                                           EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;
        seed_stack_guard();
        EFI_STATUS err = run(image);
        pause_after_messages();
        return err;
}
