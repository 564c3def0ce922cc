// Hooks the compiler's code calls on the firmware target only; host builds use the platform's own.
#include "efi-log.h"

extern "C" {
// Guarded frames compare against __stack_chk_guard, which efi-log.cpp defines (as stack_guard) and
// seeds at entry.

[[noreturn]] void __stack_chk_fail(void) {
        stack_guard_failed();
}
}
