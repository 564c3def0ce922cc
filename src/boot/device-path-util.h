// Walking UEFI device paths and what the stub derives from them: their text, the boot partition's
// GUID, the boot URL and the per-image directory on the boot volume.
#pragma once

#include "efi-log.h"
#include "efi/device-path.h"

inline bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        EFI_ASSERT(dp);
        return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

inline const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        EFI_ASSERT(dp);
        return (const EFI_DEVICE_PATH_PROTOCOL *) ((const uint8_t *) dp + device_path_node_length(dp));
}

inline EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(EFI_DEVICE_PATH_PROTOCOL *dp) {
        EFI_ASSERT(dp);
        return (EFI_DEVICE_PATH_PROTOCOL *) ((uint8_t *) dp + device_path_node_length(dp));
}

// The text of a device path, through the firmware's DEVICE_PATH_TO_TEXT protocol when it has one, else
// built here. On success *ret is a new pool string, or null when the path has no text: its end node
// alone, or an empty text from the firmware.
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, CHAR16 **ret);

// The text built here, without asking the firmware, from at most `size` bytes at dp (SIZE_MAX when the
// firmware vouches for the path). A node shorter than its header or reaching past `size` gives
// EFI_INVALID_PARAMETER.
EFI_STATUS device_path_to_str_internal(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t size, CHAR16 **ret);

// The boot partition's GUID as upper-case text (the first GPT hard-drive node), or null.
CHAR16 *partition_uuid_of_handle(EFI_HANDLE handle);
CHAR16 *partition_uuid_of_device_path(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t size);

// The URI of the first URI node as UTF-16, or null.
CHAR16 *device_url_from_handle(EFI_HANDLE handle);
CHAR16 *device_url_of_device_path(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t size);

// The per-image directory: the image's file path (file-path nodes only) normalised, its boot counter
// removed and ".extra.d" appended; a new pool string, or null.
CHAR16 *extra_dir_for_image(const EFI_DEVICE_PATH_PROTOCOL *file_path);

// In place: "/" becomes "\" and runs of separators collapse into one.
void convert_efi_path(CHAR16 *path);

// In place: removes a boot counter ("+N" or "+N-M" before the end or a ".") at the first "+".
void strip_boot_counter(CHAR16 *path);

// A new device path: the device's own path (up to its end) followed by a file-path node for `file`,
// for loading a file of that device through the firmware. Fails with the firmware's status when the
// device has no path.
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret_dp);
