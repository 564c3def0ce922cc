/*
 * Checks whether Secure Boot and shim are present, and for a while routes the firmware's file
 * authentication through a validator. security_override_install saves the original function of
 * each security protocol it finds in the shared global security_override, then swaps in
 * security_hook and security2_hook. Each hook asks the validator first and falls back to the saved
 * firmware function when the validator refuses. security_override_remove writes the saved pointers
 * back. shim_lock_validator is one such validator: when no buffer is given it reads the image from
 * its volume, then hands the bytes to shim's verification.
 */
#include "secure-boot.h"

#include "device-path-util.h"
#include "efi/shim.h"
#include "efi/simple-fs.h"
#include "util.h"

// The only state that install, remove and both hooks share; zero-initialized, so installed starts
// out false.
constinit SecurityOverride security_override = {};

static constexpr EFI_GUID global_variable_guid = {
        0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c }
};

// A failed read, a null buffer or an empty value all count as Secure Boot off; otherwise the first
// byte decides, so a value of 01 reads as active.
bool secure_boot_active(void) {
        PoolPtr<uint8_t> data;
        size_t size = 0;
        EFI_STATUS err = efi_variable_read_raw(global_variable_guid, u"SecureBoot", (void **) data.out(), &size);
        if (EFI_ERROR(err) || !data || size == 0)
                return false;
        return data[0] != 0;
}

bool shim_lock_present(void) {
        SHIM_LOCK_PROTOCOL *shim_lock = nullptr;
        // Both the status and the pointer must be good: a success that yields a null interface
        // counts as absent.
        return !EFI_ERROR(locate_protocol(&shim_lock)) && shim_lock;
}

bool shim_image_loader_present(void) {
        SHIM_IMAGE_LOADER_PROTOCOL *loader = nullptr;
        return !EFI_ERROR(locate_protocol(&loader)) && loader;
}

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *self, uint32_t authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file) {
        EFI_ASSERT_MSG(security_override.validator, "security_override.validator");
        EFI_ASSERT_MSG(security_override.security, "security_override.security");
        EFI_ASSERT_MSG(security_override.original_hook, "security_override.original_hook");

        // The validator gets only the device path (buffer null, size 0), so it has to find the
        // file itself; its approval skips the firmware check entirely.
        if (security_override.validator(security_override.validator_data, file, nullptr, 0))
                return EFI_SUCCESS;
        // The firmware function expects its own protocol instance, whatever This we were handed.
        return security_override.original_hook(security_override.security, authentication_status, file);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy) {
        EFI_ASSERT_MSG(security_override.validator, "security_override.validator");
        EFI_ASSERT_MSG(security_override.security2, "security_override.security2");
        EFI_ASSERT_MSG(security_override.original_hook2, "security_override.original_hook2");

        // Here the firmware may supply the image bytes, so the validator can check that buffer
        // directly.
        if (security_override.validator(security_override.validator_data, device_path, file_buffer, file_size))
                return EFI_SUCCESS;
        return security_override.original_hook2(security_override.security2, device_path, file_buffer, file_size,
                                                boot_policy);
}

void security_override_install(security_validator_fn validator, const void *validator_data) {
        // Clears everything from an earlier install, so a protocol not found this time keeps a
        // null saved pointer and remove skips it.
        security_override = {};
        security_override.validator = validator;
        security_override.validator_data = validator_data;

        EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
        if (!EFI_ERROR(locate_protocol(&security)) && security) {
                security_override.security = security;
                security_override.original_hook = security->FileAuthenticationState;
                security->FileAuthenticationState = security_hook;
        }

        EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
        if (!EFI_ERROR(locate_protocol(&security2)) && security2) {
                security_override.security2 = security2;
                security_override.original_hook2 = security2->FileAuthentication;
                security2->FileAuthentication = security2_hook;
        }
        // Set even when neither protocol was found; remove then restores nothing.
        security_override.installed = true;
}

void security_override_remove(void) {
        // Writing back pointers saved by an earlier install would undo whatever replaced them since.
        if (!security_override.installed)
                return;
        if (security_override.original_hook)
                security_override.security->FileAuthenticationState = security_override.original_hook;
        if (security_override.original_hook2)
                security_override.security2->FileAuthentication = security_override.original_hook2;
        security_override.installed = false;
}

// shim's verification takes a 32-bit length: anything larger is refused before it is read whole.
static constexpr uint64_t SHIM_VERIFY_MAX = UINT32_MAX;

// Opens the file only to learn its size; any failure gives false, so a file whose size is unknown
// is never read.
static bool file_size_fits_shim(EFI_FILE_PROTOCOL *root, const CHAR16 *name) {
        FileHandle file;
        if (EFI_ERROR(root->Open(root, file.out(), name, EFI_FILE_MODE_READ, 0ULL)))
                return false;
        PoolPtr<EFI_FILE_INFO> info;
        if (EFI_ERROR(get_file_info(file.get(), info.out())))
                return false;
        return info->FileSize <= SHIM_VERIFY_MAX;
}

// The image named by device_path, read whole from its volume; false when any step fails.
static bool read_image_by_device_path(const EFI_DEVICE_PATH_PROTOCOL *device_path, PoolPtr<char> &ret_data,
                                      size_t *ret_size) {
        // LocateDevicePath moves remaining past the volume's nodes, leaving the file part, which
        // becomes the path string.
        EFI_DEVICE_PATH_PROTOCOL *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(device_path);
        EFI_HANDLE volume = nullptr;
        if (EFI_ERROR(BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &remaining, &volume)))
                return false;

        FileHandle root;
        if (EFI_ERROR(volume_open_root(volume, root.out())))
                return false;

        PoolPtr<CHAR16> path;
        if (EFI_ERROR(device_path_to_str(remaining, path.out())) || !path)
                return false;

        // The size is checked before file_read, so an image longer than UINT32_MAX bytes is never
        // loaded into memory.
        if (!file_size_fits_shim(root.get(), path.get()))
                return false;

        PoolPtr<char> data;
        size_t size = 0;
        if (EFI_ERROR(file_read(root.get(), path.get(), data.out(), &size)))
                return false;
        // Ownership passes to the caller only on success; on every earlier false the caller's
        // buffer is left untouched.
        ret_data = static_cast<PoolPtr<char> &&>(data);
        *ret_size = size;
        return true;
}

bool shim_lock_validator(const void *validator_data, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                         const void *file_buffer, size_t file_size) {
        PoolPtr<char> file_data;
        // The first security protocol passes no buffer, so the file is read by its path, and
        // file_data owns it until return.
        if (!file_buffer) {
                if (!device_path)
                        return false;
                if (!read_image_by_device_path(device_path, file_data, &file_size))
                        return false;
                file_buffer = file_data.get();
        }

        // Also covers buffers handed in by Security2, so the cast below never truncates: a buffer
        // of 4 GiB plus one byte fails here.
        if (file_size > SHIM_VERIFY_MAX)
                return false;

        SHIM_LOCK_PROTOCOL *shim_lock = nullptr;
        if (EFI_ERROR(locate_protocol(&shim_lock)) || !shim_lock)
                return false;

        // Only EFI_SUCCESS from shim approves; any other status refuses, and the hook falls back
        // to the firmware's check.
        return shim_lock->shim_verify(file_buffer, (uint32_t) file_size) == EFI_SUCCESS;
}
