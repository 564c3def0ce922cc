#include "chid.h"

#include "efi-log.h"

EFI_STATUS chid_match(const void *hwid_buffer, uint64_t hwid_length, const HwidEntry **ret_device) {
        EFI_ASSERT(hwid_buffer);
        EFI_ASSERT(ret_device);

        // Matching by hardware ID is not built yet: no machine identity is computed, so no entry can
        // fit, and the caller goes on without choosing a ".dtbauto" section by hardware ID.
        return EFI_NOT_FOUND;
}
