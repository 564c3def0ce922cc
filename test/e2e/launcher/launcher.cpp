// The bench's launcher: started by the firmware as \EFI\BOOT\BOOTX64.EFI, it loads the image
// \kv\image.efi from its own volume, gives it the bytes of \kv\options.bin (when present) as load
// options, exactly as they are, starts it and reports the status it returns. This is how the bench
// passes load options without writing a Boot#### entry into the firmware's variable store.
// One translation unit: the firmware table pointers are then defined where they are used, and the
// compiler reaches them directly rather than through an address slot that would need relocation.
#include "../efi/app-util.cpp"
#include "efi/device-path.h"
#include "efi/loaded-image.h"

namespace {

constexpr char16_t IMAGE_PATH[] = u"\\kv\\image.efi";
constexpr char16_t OPTIONS_PATH[] = u"\\kv\\options.bin";

size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        const auto *p = reinterpret_cast<const uint8_t *>(dp);
        size_t n = 0;
        for (;;) {
                const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
                uint16_t len = device_path_node_length(node);
                if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        return n;
                if (len < 4)
                        return n;
                n += len;
        }
}

// The device's path followed by a file-path node naming the image.
EFI_DEVICE_PATH_PROTOCOL *file_device_path(EFI_HANDLE device) {
        EFI_DEVICE_PATH_PROTOCOL *dev = nullptr;
        if (EFI_ERROR(handle_protocol(device, &dev)))
                return nullptr;
        size_t dev_size = device_path_size(dev);
        size_t name_size = sizeof(IMAGE_PATH);
        size_t total = dev_size + 4 + name_size + 4;
        void *buf = nullptr;
        if (EFI_ERROR(BS->AllocatePool(EfiLoaderData, total, &buf)))
                return nullptr;
        auto *p = static_cast<uint8_t *>(buf);
        memcpy(p, dev, dev_size);
        auto *file = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p + dev_size);
        file->Type = MEDIA_DEVICE_PATH;
        file->SubType = MEDIA_FILEPATH_DP;
        device_path_set_node_length(file, (uint16_t) (4 + name_size));
        memcpy(p + dev_size + 4, IMAGE_PATH, name_size);
        auto *end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p + dev_size + 4 + name_size);
        end->Type = END_DEVICE_PATH_TYPE;
        end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
        device_path_set_node_length(end, 4);
        return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(buf);
}

} // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        app_init(st);
        EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
        EFI_STATUS err = handle_protocol(image, &self);
        if (EFI_ERROR(err))
                return err;
        EFI_DEVICE_PATH_PROTOCOL *path = file_device_path(self->DeviceHandle);
        if (!path) {
                out("kv-launcher: no device path\n");
                return EFI_NOT_FOUND;
        }
        EFI_HANDLE child = nullptr;
        err = BS->LoadImage(FALSE, image, path, nullptr, 0, &child);
        if (EFI_ERROR(err)) {
                out("kv-launcher: LoadImage failed ");
                out_hex(err);
                out("\n");
                return err;
        }
        uint8_t *options = nullptr;
        size_t options_size = 0;
        if (!EFI_ERROR(app_read_file(self->DeviceHandle, OPTIONS_PATH, 1 << 16, &options, &options_size))) {
                EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
                if (!EFI_ERROR(handle_protocol(child, &li))) {
                        li->LoadOptions = options;
                        li->LoadOptionsSize = (uint32_t) options_size;
                }
                out("kv-launcher: load options of ");
                out_dec(options_size);
                out(" bytes\n");
        }
        // What the started image must leave as it found it when it returns: the initrd media handle and the
        // devicetree table. (Its loaded-image record cannot be looked at afterwards: the firmware unloads an
        // application that returns.)
        bool had_dtb = find_table(DTB_TABLE_GUID) != nullptr;

        out("kv-launcher: starting\n");
        err = BS->StartImage(child, nullptr, nullptr);
        out("kv-launcher: returned ");
        out_hex(err);
        out("\n");

        out(find_initrd_media(nullptr) ? "kv-launcher: after return: initrd media present\n"
                                       : "kv-launcher: after return: initrd media absent\n");
        out((find_table(DTB_TABLE_GUID) != nullptr) == had_dtb
                    ? "kv-launcher: after return: devicetree table as before\n"
                    : "kv-launcher: after return: devicetree table changed\n");
        out("kv-launcher: done\n");
        return err;
}
