// Secure Boot and shim state, and the override of the firmware's image security checks.
#pragma once

#include "efi/device-path.h"
#include "efi/security-arch.h"

// True accepts the image without asking the firmware's own check. file_buffer is null when the
// firmware only names the image by its device path.
typedef bool (*security_validator_fn)(const void *validator_data, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                      const void *file_buffer, size_t file_size);

// What the override replaced, so it can be put back. Written only by security_override_install.
struct SecurityOverride {
        EFI_SECURITY_ARCH_PROTOCOL *security;
        EFI_SECURITY2_ARCH_PROTOCOL *security2;
        EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
        EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
        security_validator_fn validator;
        const void *validator_data;
        bool installed; // hooks in place; a remove without an install must not write old pointers back
};
extern SecurityOverride security_override;

// Each asks the firmware anew; nothing is cached.
bool secure_boot_active(void);
bool shim_lock_present(void);
bool shim_image_loader_present(void);

// Put the validator in front of the firmware's checks for one LoadImage call; remove restores them.
void security_override_install(security_validator_fn validator, const void *validator_data);
void security_override_remove(void);

// Hands the image (from the buffer, or read from its volume by device path) to shim for verification.
bool shim_lock_validator(const void *validator_data, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                         const void *file_buffer, size_t file_size);

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *self, uint32_t authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy);
