#include "stub.h"

#include "devicetree.h"
#include "linux.h"
#include "stub-cmdline.h"
#include "stub-initrd.h"
#include "util.h"

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

namespace {

// Everything one boot builds; `run` owns it and releases it in boot_release.
struct Boot {
        EFI_HANDLE stub_image;
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
        CHAR16 *cmdline;
        uint32_t profile;
        SectionSpan sections[UNIFIED_SECTION_MAX];
        char *uname;
        iovec initrds[_INITRD_MAX];
        iovec *initrd_pieces;
        size_t n_initrd_pieces;
        PageRun initrd_pages;
        iovec final_initrd;
        iovec kernel;
        DtbInstallState dt_state;
        // The console is switched back only after a hand-off: earlier exits never switched it.
        bool handed_off;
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

static EFI_STATUS boot(Boot *b) {
        EFI_STATUS err = handle_protocol(b->stub_image, &b->loaded_image);
        if (EFI_ERROR(err))
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

        process_arguments(b->stub_image, b->loaded_image, &b->profile, &b->cmdline);

        err = find_sections(b->loaded_image, b->profile, b->sections);
        if (EFI_ERROR(err))
                return err;

        // Later: the profile's tagged measurement, the PCR 11 measurement of the sections, the splash
        // and the random seed refresh join here, in that order.

        b->uname = pe_section_to_str8(b->loaded_image, &b->sections[UNIFIED_SECTION_UNAME]);

        settle_command_line(b->loaded_image, b->sections, &b->cmdline);

        // Later: add-on loading joins here, and the joined add-on command lines are appended (and
        // measured) before the SMBIOS extension.
        cmdline_append_smbios_extra(&b->cmdline);

        // Later: the common and stub EFI variables are exported here.

        install_embedded_devicetree(b->loaded_image, b->sections, &b->dt_state);
        // Later: add-on devicetrees are installed here, through the same dt_state.

        // Later: the sidecar archives (credentials, system and configuration extensions) and the
        // archives of image sections fill their slots here.
        lookup_embedded_initrds(b->loaded_image, b->sections, b->initrds);

        // Microcode add-ons go before the slots (the last one read first), initrd add-ons after them.
        initrd_slots_append(b->initrds, &b->initrd_pieces, &b->n_initrd_pieces);

        // Later: the PCR variables are exported here.

        err = combine_initrds(b->initrd_pieces, b->n_initrd_pieces, &b->initrd_pages, &b->final_initrd);
        if (EFI_ERROR(err))
                return err;
        // The owned archives now live in the pages; keep the memory the kernel inherits small.
        if (b->initrd_pages.n_pages > 0)
                initrd_slots_release(b->initrds);

        // The kernel is handed on in place, inside the stub's own image.
        const SectionSpan &kernel_section = b->sections[UNIFIED_SECTION_LINUX];
        b->kernel = { (uint8_t *) b->loaded_image->ImageBase + kernel_section.virtual_address,
                      kernel_section.virtual_size };

        // The kernel gets exactly the command line settled above. Handing on none would leave the stub's
        // own load options in place for the kernel to read, including options the policy refused.
        static const CHAR16 no_cmdline[] = u"";
        b->handed_off = true;
        return linux_exec(b->stub_image, b->cmdline ? b->cmdline : no_cmdline, &b->kernel, &b->final_initrd);
}

static void boot_release(Boot *b) {
        if (b->handed_off)
                (void) console_set_graphics_mode(false);
        free_pages(&b->initrd_pages);
        // Later: the microcode, initrd and devicetree add-on arrays are released here.
        free_pool_and_clear(b->initrd_pieces);
        b->n_initrd_pieces = 0;
        free_pool_and_clear(b->uname);
        initrd_slots_release(b->initrds);
        // Later: the joined add-on command line is released here.
        free_pool_and_clear(b->cmdline);
        // The kernel's devicetree stays installed while it runs; undo it only now that it returned.
        devicetree_restore(&b->dt_state);
}

EFI_STATUS run(EFI_HANDLE stub_image) {
        EFI_ASSERT(stub_image);

        Boot b = {};
        b.stub_image = stub_image;
        EFI_STATUS err = boot(&b);
        boot_release(&b);
        return err;
}

extern "C" EFI_STATUS EFIAPI efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;
        seed_stack_guard();
        EFI_STATUS err = run(image);
        pause_after_messages();
        return err;
}
