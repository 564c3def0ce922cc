#include "stub.h"

#include "efi/loaded-image.h"
#include "util.h"

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

EFI_STATUS run(EFI_HANDLE image) {
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
        EFI_STATUS err = handle_protocol(image, &loaded_image);
        if (EFI_ERROR(err))
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");
        return EFI_SUCCESS;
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
