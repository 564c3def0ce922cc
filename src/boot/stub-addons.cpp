/*
 * Loads add-on images from directories on the boot volume and gathers their sections into the
 * caller's outputs. load_all_addons runs load_addons on the global directory and then on the
 * image's own directory. load_addons gets the accepted names from load_addons_from_dir, sorts
 * them, loads each image through the firmware, checks its sections, and lets addon_take_sections
 * append the command line, devicetree, initrd and microcode to the shared output arrays.
 * install_addon_devicetrees and the measure_and_append functions later walk those NamedAddon
 * arrays, measuring each record and passing its data on. NameList, LoadedAddon, FileHandle and
 * PoolPtr release names, images and pool blocks on every return path.
 */
#include "stub-addons.h"

#include "device-path-util.h"
#include "measure.h"
#include "secure-boot.h"
#include "stub-cmdline.h"
#include "stub-initrd.h"
#include "stub.h"
#include "util.h"

namespace {

// The null-terminated name list of one directory pass; releases every name unless handed out.
struct NameList {
        // items always holds a null after its last name once anything was added, so it can be
        // handed out as a null-terminated list.
        CHAR16 **items = nullptr;
        size_t n_items = 0;

        NameList() = default;
        NameList(const NameList &) = delete;
        NameList &operator=(const NameList &) = delete;
        // Frees the first n_items names and then the array. To hand the list out, a caller first
        // sets items to null and n_items to 0, as load_addons_from_dir does on success.
        ~NameList() {
                for (size_t i = 0; i < n_items; i++)
                        free_pool(items[i]);
                free_pool(items);
        }
};

// An add-on image between its LoadImage and its UnloadImage.
struct LoadedAddon {
        // Stays set even when LoadImage reports an error, so a refused image that still came with
        // a handle is unloaded too.
        EFI_HANDLE handle = nullptr;

        LoadedAddon() = default;
        LoadedAddon(const LoadedAddon &) = delete;
        LoadedAddon &operator=(const LoadedAddon &) = delete;
        // The add-on's ImageBase memory is no longer usable after this runs, which is why its
        // sections are copied into the pool before the holder leaves scope.
        ~LoadedAddon() {
                if (handle)
                        (void) BS->UnloadImage(handle);
        }
};

// The outputs that load_addons appends to.
struct AddonOutputs {
        // Each array and count pair is updated together by named_addon_append; cmdline is
        // replaced, not appended to in place.
        CHAR16 **cmdline;
        NamedAddon **dt;
        size_t *n_dt;
        NamedAddon **initrd;
        size_t *n_initrd;
        NamedAddon **ucode;
        size_t *n_ucode;
};

} // namespace

// Each name and data block is released and its pointer cleared, and the size zeroed, so no record
// still points at a freed block. Only then is the array itself released.
void named_addon_free_many(NamedAddon *addons, size_t n_addons) {
        EFI_ASSERT_MSG(addons || n_addons == 0, "a || n == 0");

        for (size_t i = 0; i < n_addons; i++) {
                free_pool_and_clear(addons[i].filename);
                free_pool_and_clear(addons[i].data);
                addons[i].size = 0;
        }
        free_pool(addons);
}

// Grows by exactly one record each call. For n = 2 a three-record array is made, records 0 and 1
// are copied over as plain bytes (their name and data pointers move, not their blocks), record 2
// is the new one, and the old array alone is freed. filename is duplicated up to its NUL; data is
// taken over as given.
void named_addon_append(NamedAddon **addons, size_t *n_addons, const CHAR16 *filename, void *data, size_t size) {
        EFI_ASSERT(addons);
        EFI_ASSERT(n_addons);
        EFI_ASSERT(filename);
        EFI_ASSERT(data && size > 0);

        size_t n = *n_addons;
        NamedAddon *grown = xnew_array<NamedAddon>(n + 1);
        if (n > 0)
                memcpy(grown, *addons, n * sizeof(NamedAddon));
        grown[n] = {
                .filename = str16_dup_n(filename, SIZE_MAX),
                .data = data,
                .size = size,
        };
        free_pool(*addons);
        *addons = grown;
        *n_addons = n + 1;
}

// The tests run cheapest first: empty names and names starting with '.' (which covers "." and
// "..") go, then directories, then names over 255 units, then any unit above 0x7F. The suffix test
// therefore only ever sees ASCII names.
bool addon_name_acceptable(const CHAR16 *name, size_t name_len, uint64_t attribute) {
        EFI_ASSERT(name);

        if (name_len == 0 || name[0] == u'.')
                return false;
        if (attribute & EFI_FILE_DIRECTORY)
                return false;
        if (name_len > 255)
                return false;
        for (size_t i = 0; i < name_len; i++)
                if (name[i] > 0x7F)
                        return false;
        return endswith_no_case_internal(name, u".addon.efi") != nullptr;
}

// Comparator for sort_pointer_array: ordering by str16_compare makes the load order depend on the
// names rather than on the order the firmware lists the directory in.
static int compare_names(const void *a, const void *b) {
        return str16_compare(static_cast<const CHAR16 *>(a), static_cast<const CHAR16 *>(b));
}

// readdir reuses one info buffer, growing info_capacity as needed, and yields a null info at the
// end. Names that pass the buffer-bounds test and addon_name_acceptable are duplicated into a
// NameList. On success that list is handed out to the caller.
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const CHAR16 *path, CHAR16 ***ret_items,
                                size_t *ret_n_items) {
        EFI_ASSERT(root);
        EFI_ASSERT(path);
        EFI_ASSERT(ret_items);
        EFI_ASSERT(ret_n_items);

        FileHandle dir;
        EFI_STATUS err = open_directory(root, path, dir.out());
        // Returned without logging so that load_addons can treat a missing directory as having no
        // add-ons.
        if (err == EFI_NOT_FOUND)
                return err;
        if (EFI_ERROR(err))
                return log_error_status(err, "Failed to open addons directory '%ls': %m", path);

        NameList list;
        size_t capacity = 0;
        EFI_FILE_INFO *info = nullptr;
        size_t info_capacity = 0;
        for (;;) {
                err = readdir(dir.get(), &info, &info_capacity);
                if (EFI_ERROR(err)) {
                        free_pool(info);
                        return log_error_status(err, "Failed to read addons directory of loaded image: %m");
                }
                if (!info)
                        break; // the end of the directory

                // The name is the firmware's answer: it is only trusted up to the end of the buffer. A
                // driver that sized the record below its fixed part gave no name at all.
                if (info_capacity <= offsetof(EFI_FILE_INFO, FileName))
                        continue;
                // For a record of the fixed part plus 20 bytes, max_units is 10: a 9-unit name
                // followed by its NUL fits, while a name_len of 10 means the NUL lies outside the
                // buffer and the entry is skipped.
                size_t max_units = (info_capacity - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
                size_t name_len = str16_len_n(info->FileName, max_units);
                if (name_len >= max_units) // no NUL inside the buffer
                        continue;
                if (!addon_name_acceptable(info->FileName, name_len, info->Attribute))
                        continue;

                // The + 2 keeps room for the new name and the terminating null. Starting from
                // capacity 0, the first name grows the array to 16 slots. After 15 names, 15 + 2 >
                // 16 grows it to 31. Both the addition and the later byte count are checked for
                // overflow before xrealloc.
                if (list.n_items + 2 > capacity) {
                        size_t new_capacity;
                        if (__builtin_add_overflow(list.n_items, 16, &new_capacity) ||
                            new_capacity > SIZE_MAX / sizeof(CHAR16 *)) {
                                free_pool(info);
                                return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
                        }
                        // On the first growth list.items is null and the old size passed is 0.
                        list.items = static_cast<CHAR16 **>(xrealloc(
                                        list.items, capacity * sizeof(CHAR16 *), new_capacity * sizeof(CHAR16 *)));
                        capacity = new_capacity;
                }
                list.items[list.n_items++] = str16_dup_n(info->FileName, name_len);
                // Re-terminated after every append, so the array is null-terminated whenever the
                // loop stops.
                list.items[list.n_items] = nullptr;
        }

        *ret_items = list.items;
        *ret_n_items = list.n_items;
        // Cleared so that NameList's destructor leaves the handed-out names and array alone.
        list.items = nullptr;
        list.n_items = 0;
        return EFI_SUCCESS;
}

// LoadImage from the volume, the firmware reading the file itself. Where shim offers only its lock
// protocol (no image loader of its own), the firmware knows nothing of shim's keys, so shim is put in
// front of the firmware's checks for this one call.
static EFI_STATUS addon_load_image(EFI_HANDLE stub_image, EFI_DEVICE_PATH_PROTOCOL *dp, EFI_HANDLE *ret_image) {
        // Where no shim lock protocol exists, or shim supplies its own image loader, the
        // firmware's LoadImage already judges the image as needed.
        if (!shim_lock_present() || shim_image_loader_present())
                return BS->LoadImage(FALSE, stub_image, dp, nullptr, 0, ret_image);

        // The validator is only installed while Secure Boot is active.
        if (secure_boot_active())
                security_override_install(shim_lock_validator, nullptr);
        EFI_STATUS err = BS->LoadImage(FALSE, stub_image, dp, nullptr, 0, ret_image);
        // The override is removed right after the load, whatever status it returned, so it covers
        // this single LoadImage.
        security_override_remove();
        return err;
}

// A pool copy that fails instead of halting: the size comes from an image on the boot volume.
static uint8_t *addon_copy_section(const EFI_LOADED_IMAGE_PROTOCOL *image, const SectionSpan *section) {
        void *p = nullptr;
        if (BS->AllocatePool(EfiLoaderData, section->virtual_size, &p) != EFI_SUCCESS || !p)
                return nullptr;
        // Copies virtual_size bytes starting at ImageBase + virtual_address, the span that
        // pe_memory_locate_sections reported for this section.
        memcpy(p, (const uint8_t *) image->ImageBase + section->virtual_address, section->virtual_size);
        return static_cast<uint8_t *>(p);
}

static bool addon_has_applicable_section(const SectionSpan sections[]) {
        // .uname and .linux are left out here, so an add-on holding only a .uname is passed over
        // at the applicable-section check in load_addons.
        static constexpr SectionIndex applicable[] = {
                UNIFIED_SECTION_CMDLINE, UNIFIED_SECTION_DTB, UNIFIED_SECTION_DTBAUTO,
                UNIFIED_SECTION_INITRD,  UNIFIED_SECTION_UCODE,
        };
        for (SectionIndex i : applicable)
                if (sections[i].virtual_size > 0)
                        return true;
        return false;
}

// The command line with the add-on's text appended ("%ls%ls%ls" of the old one, a space when the old
// one is not empty, and the sanitised text), or null when the pool refuses: the text's size comes from
// an image on the boot volume.
static CHAR16 *addon_cmdline_join(const EFI_LOADED_IMAGE_PROTOCOL *image, const SectionSpan *section,
                                  const CHAR16 *old) {
        // The section is read as virtual_size bytes of 8-bit text. A failed conversion returns
        // null, so the add-on contributes nothing.
        PoolPtr<CHAR16> text(strn8_to_16((const char *) image->ImageBase + section->virtual_address,
                                         section->virtual_size));
        if (!text)
                return nullptr;
        // Sanitised in place before its length is taken, so n_text counts the text as it will be
        // stored.
        cmdline_sanitize(text.get());

        const CHAR16 *prefix = old ? old : u"";
        // With old "quiet" (5 units) and text "debug" (5 units), units = 5 + 1 + 5 + 1 = 12 and
        // bytes = 24, giving "quiet debug". With a null or empty old line, the separator is 0 and
        // units = 6, giving just "debug".
        size_t n_prefix = str16_len(prefix), n_separator = n_prefix > 0 ? 1 : 0, n_text = str16_len(text.get());
        size_t units, bytes;
        void *p = nullptr;
        if (__builtin_add_overflow(n_prefix, n_separator + n_text + 1, &units) ||
            __builtin_mul_overflow(units, sizeof(CHAR16), &bytes) ||
            BS->AllocatePool(EfiLoaderData, bytes, &p) != EFI_SUCCESS || !p)
                return nullptr;

        CHAR16 *joined = static_cast<CHAR16 *>(p);
        memcpy(joined, prefix, n_prefix * sizeof(CHAR16));
        if (n_separator)
                joined[n_prefix] = u' ';
        memcpy(joined + n_prefix + n_separator, text.get(), n_text * sizeof(CHAR16));
        // units - 1 is the last unit of the block, so this is the terminating NUL right after the
        // text.
        joined[units - 1] = 0;
        return joined;
}

// Takes the wanted sections of a loaded add-on. The joined command line and the three copies are made
// before anything is appended, so that an add-on whose sections cannot be copied contributes nothing
// rather than a part.
static EFI_STATUS addon_take_sections(const EFI_LOADED_IMAGE_PROTOCOL *image, const SectionSpan sections[],
                                      const CHAR16 *name, const AddonOutputs *out) {
        // When an add-on carries both, .dtbauto wins and .dtb is ignored: at most one devicetree
        // record is appended per add-on.
        const SectionSpan *dtb = sections[UNIFIED_SECTION_DTBAUTO].virtual_size > 0 ?
                        &sections[UNIFIED_SECTION_DTBAUTO] :
                        &sections[UNIFIED_SECTION_DTB];
        const SectionSpan *initrd = &sections[UNIFIED_SECTION_INITRD];
        const SectionSpan *ucode = &sections[UNIFIED_SECTION_UCODE];

        PoolPtr<CHAR16> cmdline;
        if (sections[UNIFIED_SECTION_CMDLINE].virtual_size > 0) {
                // Joined against the current command line but not stored yet. The old line stays
                // in place until every copy has succeeded.
                cmdline.reset(addon_cmdline_join(image, &sections[UNIFIED_SECTION_CMDLINE], *out->cmdline));
                if (!cmdline)
                        return EFI_OUT_OF_RESOURCES;
        }

        PoolPtr<uint8_t> dtb_copy, initrd_copy, ucode_copy;
        struct {
                const SectionSpan *section;
                PoolPtr<uint8_t> *copy;
        } const wanted[] = { { dtb, &dtb_copy }, { initrd, &initrd_copy }, { ucode, &ucode_copy } };
        for (const auto &w : wanted) {
                if (w.section->virtual_size == 0)
                        continue;
                // An early return leaves the already-made copies and the joined line in their
                // PoolPtrs, which free them, so the outputs are untouched.
                w.copy->reset(addon_copy_section(image, w.section));
                if (!*w.copy)
                        return EFI_OUT_OF_RESOURCES;
        }

        // The commit phase: only reached once every allocation has succeeded. The old command line
        // is freed and replaced by the joined one.
        if (cmdline) {
                free_pool(*out->cmdline);
                *out->cmdline = cmdline.release();
        }
        // Each record receives its own copy of name, so one add-on can appear in several arrays.
        if (dtb_copy)
                named_addon_append(out->dt, out->n_dt, name, dtb_copy.release(), dtb->virtual_size);
        if (initrd_copy)
                named_addon_append(out->initrd, out->n_initrd, name, initrd_copy.release(), initrd->virtual_size);
        if (ucode_copy)
                named_addon_append(out->ucode, out->n_ucode, name, ucode_copy.release(), ucode->virtual_size);
        return EFI_SUCCESS;
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *path,
                       const char *uname, CHAR16 **addon_cmdline, NamedAddon **dt_addons, size_t *n_dt_addons,
                       NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                       size_t *n_ucode_addons) {
        EFI_ASSERT(stub_image);
        EFI_ASSERT(loaded_image);
        EFI_ASSERT(path);
        EFI_ASSERT(addon_cmdline);
        EFI_ASSERT(dt_addons && n_dt_addons);
        EFI_ASSERT(initrd_addons && n_initrd_addons);
        EFI_ASSERT(ucode_addons && n_ucode_addons);

        // An image with no device handle has no volume to search, so there is nothing to load and
        // nothing is reported.
        if (!loaded_image->DeviceHandle)
                return EFI_SUCCESS; // no boot volume

        FileHandle root;
        EFI_STATUS err = volume_open_root(loaded_image->DeviceHandle, root.out());
        if (err == EFI_UNSUPPORTED)
                return EFI_SUCCESS; // the boot device has no file system
        if (EFI_ERROR(err))
                return log_error_status(err, "Unable to open root directory: %m");

        NameList list;
        // The names go straight into list, whose destructor frees them on every return below.
        err = load_addons_from_dir(root.get(), path, &list.items, &list.n_items);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (EFI_ERROR(err))
                return err;

        // Sorted here, after listing, because load_addons_from_dir returns names in directory
        // order.
        sort_pointer_array((void **) list.items, list.n_items, compare_names);

        const AddonOutputs out = {
                addon_cmdline, dt_addons, n_dt_addons, initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons,
        };
        // An add-on that is refused or unusable is logged and passed over; only a failure to build its
        // device path or to find its loaded-image record ends the directory pass.
        for (size_t i = 0; i < list.n_items; i++) {
                const CHAR16 *name = list.items[i];
                // Zeroed so that every section the PE scan does not find reads as virtual_size 0.
                SectionSpan sections[UNIFIED_SECTION_MAX] = {};
                // For path "\loader\addons" and name "a.addon.efi" this yields
                // "\loader\addons\a.addon.efi".
                PoolPtr<CHAR16> addon_path(xformat16("%ls\\%ls", path, name));

                PoolPtr<EFI_DEVICE_PATH_PROTOCOL> addon_dp;
                err = make_file_device_path(loaded_image->DeviceHandle, addon_path.get(), addon_dp.out());
                if (EFI_ERROR(err))
                        return log_error_status(err, "Error making device path for %ls: %m", addon_path.get());

                // A refused image may still come with a handle (loaded but not to be started): it is
                // unloaded like any other.
                LoadedAddon addon;
                // Declared inside the loop, so each image is unloaded at the end of its own
                // iteration, including on continue.
                err = addon_load_image(stub_image, addon_dp.get(), &addon.handle);
                if (EFI_ERROR(err)) {
                        log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", name, addon_path.get());
                        continue;
                }

                EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
                err = handle_protocol(addon.handle, &image);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Failed to find protocol in %ls: %m", name);

                // Fills sections with the spans found in the loaded image's memory.
                err = pe_memory_locate_sections(image->ImageBase, image->ImageSize, sections);
                if (EFI_ERROR(err)) {
                        log_error_status(EFI_LOAD_ERROR,
                                         "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m",
                                         name);
                        continue;
                }

                if (!addon_has_applicable_section(sections)) {
                        log_debug("No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in %ls, ignoring.",
                                  name);
                        continue;
                }

                // Tested only after the applicable-section check, so an image with a .linux
                // section and nothing applicable is dropped with the debug message instead.
                if (sections[UNIFIED_SECTION_LINUX].virtual_size > 0) {
                        log_error("%ls is a UKI, not an addon, ignoring.", name);
                        continue;
                }

                // Only as many characters as the add-on's ".uname" holds are compared, so an add-on made
                // for a release prefix matches every release that begins with it.
                const SectionSpan *addon_uname = &sections[UNIFIED_SECTION_UNAME];
                if (uname && addon_uname->virtual_size > 0 &&
                    str8_compare_n(uname, (const char *) image->ImageBase + addon_uname->virtual_address,
                                   addon_uname->virtual_size) != 0) {
                        log_error(".uname mismatch between %ls and UKI, ignoring", name);
                        continue;
                }

                // A failure here is logged and the loop moves on. Because addon_take_sections
                // commits nothing until every copy exists, a failed add-on leaves the outputs
                // exactly as they were.
                err = addon_take_sections(image, sections, name, &out);
                if (EFI_ERROR(err))
                        log_error_status(err, "Unable to copy sections of %ls, ignoring: %m", name);
        }
        return EFI_SUCCESS;
}

// The global directory is read first. The image's own add-ons therefore join the command line
// after the global text and come later in every array, so their devicetree is installed last.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **addon_cmdline, NamedAddon **dt_addons, size_t *n_dt_addons,
                     NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                     size_t *n_ucode_addons) {
        EFI_ASSERT(loaded_image);

        EFI_STATUS err = load_addons(stub_image, loaded_image, ADDONS_GLOBAL_DIR, uname, addon_cmdline, dt_addons,
                                     n_dt_addons, initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
        if (EFI_ERROR(err))
                log_error_status(err, "Error loading global addons, ignoring: %m");

        PoolPtr<CHAR16> dir(extra_dir_for_image(loaded_image->FilePath));
        // When extra_dir_for_image yields no directory, only the global add-ons apply.
        if (!dir)
                return;

        err = load_addons(stub_image, loaded_image, dir.get(), uname, addon_cmdline, dt_addons, n_dt_addons,
                          initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
        if (EFI_ERROR(err))
                log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
}

void install_addon_devicetrees(DtbInstallState *dt_state, const NamedAddon *addons, size_t n_addons,
                               int *kernel_parameters_measured) {
        EFI_ASSERT(dt_state);
        EFI_ASSERT(addons || n_addons == 0);
        EFI_ASSERT(kernel_parameters_measured);

        for (size_t i = 0; i < n_addons; i++) {
                // Each install goes through the same dt_state. A failed install is logged and
                // neither measured nor counted.
                EFI_STATUS err = devicetree_install_from_memory(dt_state, addons[i].data, addons[i].size);
                if (EFI_ERROR(err)) {
                        log_error_status(err, "Error loading addon devicetree, ignoring: %m");
                        continue;
                }
                bool measured = false;
                (void) tpm_log_tagged_event(addons[i].data, addons[i].size, EVENT_TAG_DEVICETREE_ADDON,
                                            addons[i].filename, &measured);
                combine_measured_flag(kernel_parameters_measured, measured);
        }
}

// The data is measured even when the piece turns out to be empty. The piece then points at the
// add-on's own data block, which is only appended when iovec_is_set accepts it.
static void measure_and_append_addon(const NamedAddon *addon, uint32_t event_id, iovec **pieces, size_t *n_pieces,
                                     int *kernel_parameters_measured) {
        bool measured = false;
        (void) tpm_log_tagged_event(addon->data, addon->size, event_id, addon->filename, &measured);
        combine_measured_flag(kernel_parameters_measured, measured);

        const iovec piece = { addon->data, addon->size };
        if (iovec_is_set(&piece))
                initrd_pieces_append(pieces, n_pieces, &piece);
}

void measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons, iovec **pieces,
                                     size_t *n_pieces, int *kernel_parameters_measured) {
        EFI_ASSERT_MSG(ucode_addons || n_ucode_addons == 0, "ucode_addons || n_ucode_addons == 0");
        EFI_ASSERT(kernel_parameters_measured);

        // Runs from the last record back to the first: for n = 3 the indices visited are 2, 1, 0.
        for (size_t i = n_ucode_addons; i > 0; i--)
                measure_and_append_addon(&ucode_addons[i - 1], EVENT_TAG_UCODE_ADDON, pieces, n_pieces,
                                         kernel_parameters_measured);
}

void measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons, iovec **pieces,
                                      size_t *n_pieces, int *kernel_parameters_measured) {
        EFI_ASSERT_MSG(initrd_addons || n_initrd_addons == 0, "initrd_addons || n_initrd_addons == 0");
        EFI_ASSERT(kernel_parameters_measured);

        // Unlike the microcode loop, this one runs in array order, first read first.
        for (size_t i = 0; i < n_initrd_addons; i++)
                measure_and_append_addon(&initrd_addons[i], EVENT_TAG_INITRD_ADDON, pieces, n_pieces,
                                         kernel_parameters_measured);
}
