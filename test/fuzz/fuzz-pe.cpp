// PE images come from the boot volume (add-ons) and from the image's own ".linux" section (the kernel):
// their headers, section tables and the ".hwids"/".dtbauto" choice are read from outside bytes.
#include <stdint.h>
#include <stdlib.h>

#include "chid.h"
#include "devicetree.h"
#include "pe.h"
#include "support/fuzz-firmware.h"

namespace {

// A firmware devicetree whose root "compatible" is "kelvane,fuzz-board", for inputs that ask for one.
alignas(8) const uint8_t firmware_dtb[] = {
        0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x68,
        0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x6b, 0x65, 0x6c, 0x76,
        0x61, 0x6e, 0x65, 0x2c, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x62, 0x6f, 0x61, 0x72, 0x64, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x63, 0x6f, 0x6d, 0x70, 0x61, 0x74, 0x69, 0x62,
        0x6c, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

volatile uint8_t sink;

// Every span handed out must lie inside the image; reading it lets ASan check that the bytes exist.
void check_spans(const SectionSpan *spans, size_t n, const uint8_t *image, size_t size) {
        for (size_t i = 0; i < n; i++) {
                const SectionSpan &s = spans[i];
                if (s.virtual_size == 0)
                        continue;
                if (s.virtual_address + s.virtual_size > size || s.raw_size > s.virtual_size)
                        abort();
                uint8_t x = 0;
                for (uint64_t j = 0; j < s.virtual_size; j++)
                        x ^= image[s.virtual_address + j];
                sink = x;
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz_firmware_setup();
        // The last byte picks whether the firmware offers a devicetree, so both ".dtbauto" routes run.
        if (size > 0 && (data[size - 1] & 1))
                fuzz_firmware_install_configuration_table(EFI_DTB_TABLE_GUID, (void *) firmware_dtb);

        // An exact-size heap copy, so that ASan reports any read past the image's bytes.
        uint8_t *image = static_cast<uint8_t *>(malloc(size ? size : 1));
        for (size_t i = 0; i < size; i++)
                image[i] = data[i];
        uint64_t base = (uint64_t) (uintptr_t) image;

        // The kernel's probe: DOS and PE headers, the header fields, the ".compat" lookup.
        if (size > 0 && verify_dos(image, size)) {
                uint32_t pe_offset = image[0x3C] | image[0x3D] << 8 | image[0x3E] << 16 | (uint32_t) image[0x3F] << 24;
                if (pe_offset < size && verify_pe(image, size, image + pe_offset, true)) {
                        PeHeaderFields f;
                        pe_read_header_fields(image, &f);
                        uint64_t table = section_table_offset(image, image + pe_offset);
                        if (table + (uint64_t) f.number_of_sections * sizeof(PeSectionHeader) > size)
                                abort();
                        const char *const compat[] = { ".compat", nullptr };
                        SectionSpan span = {};
                        pe_locate_sections((const PeSectionHeader *) (image + table), f.number_of_sections, compat,
                                           base, size, &span);
                        check_spans(&span, 1, image, size);
                }
                (void) pe_kernel_check_no_relocation(image, size);
                (void) pe_kernel_check_nx_compat(image, size);
        }

        // The stub's and the add-ons' lookup: the base, then profiles, on one vector.
        const PeSectionHeader *table;
        size_t n;
        if (size > 0 && pe_section_table_from_base(image, size, &table, &n) == EFI_SUCCESS) {
                SectionSpan spans[UNIFIED_SECTION_MAX] = {};
                if (pe_locate_profile_sections(table, n, UINT32_MAX, base, size, spans) != EFI_SUCCESS)
                        abort();
                for (uint32_t profile = 0; profile < 3; profile++)
                        (void) pe_locate_profile_sections(table, n, profile, base, size, spans);
                check_spans(spans, UNIFIED_SECTION_MAX, image, size);

                SectionSpan all[UNIFIED_SECTION_MAX] = {};
                if (pe_memory_locate_sections(image, size, all) != EFI_SUCCESS)
                        abort();
                check_spans(all, UNIFIED_SECTION_MAX, image, size);
        }

        // The input as a ".hwids" table whose first entry was chosen: its string must stay inside.
        if (size >= sizeof(HwidEntry)) {
                const auto *device = reinterpret_cast<const HwidEntry *>(image);
                (void) pe_use_this_dtb(firmware_dtb, sizeof(firmware_dtb), image, size, device, 0);
                (void) pe_use_this_firmware(image, size, image, size, device, 0);
        }

        free(image);
        return 0;
}
