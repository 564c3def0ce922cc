// Device paths reach the stub from the firmware, but their file-path and URI nodes are built from what
// a boot manager or a network boot was told: their text, the boot partition GUID, the boot URL and the
// per-image directory are derived from those bytes.
#include <stdint.h>
#include <stdlib.h>

#include "device-path-util.h"
#include "efi-string.h"
#include "support/fuzz-firmware.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz_firmware_setup();

        // An exact-size heap copy, so that ASan reports any read past the path's bytes.
        uint8_t *bytes = static_cast<uint8_t *>(malloc(size ? size : 1));
        for (size_t i = 0; i < size; i++)
                bytes[i] = data[i];
        const auto *dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes);

        CHAR16 *text = nullptr;
        EFI_STATUS err = device_path_to_str_internal(dp, size, &text);
        if (err != EFI_SUCCESS && err != EFI_INVALID_PARAMETER)
                abort();
        if (EFI_ERROR(err) && text)
                abort();
        free_pool(text);

        CHAR16 *uuid = partition_uuid_of_device_path(dp, size);
        if (uuid && str16_len(uuid) != 36)
                abort();
        free_pool(uuid);
        free_pool(device_url_of_device_path(dp, size));

        // The walks of firmware paths trust the end node: only a path that ends within the bytes goes there.
        if (err == EFI_SUCCESS) {
                CHAR16 *dir = extra_dir_for_image(dp);
                if (dir && (str16_len(dir) < 8 || str16_compare(dir + str16_len(dir) - 8, u".extra.d") != 0))
                        abort();
                free_pool(dir);
        }

        // The path edits on the input taken as UTF-16 text.
        size_t n = size / sizeof(CHAR16);
        CHAR16 *s = xnew_array<CHAR16>(n + 1);
        memcpy(s, bytes, n * sizeof(CHAR16));
        s[n] = 0;
        size_t before = str16_len(s);
        convert_efi_path(s);
        size_t converted = str16_len(s);
        if (converted > before)
                abort();
        for (size_t i = 0; i < converted; i++)
                if (s[i] == u'/' || (i > 0 && s[i] == u'\\' && s[i - 1] == u'\\'))
                        abort();
        strip_boot_counter(s);
        if (str16_len(s) > converted)
                abort();
        free_pool(s);

        free(bytes);
        return 0;
}
