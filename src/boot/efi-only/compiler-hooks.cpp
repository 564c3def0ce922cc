// Hooks the compiler's code calls on the firmware target only; host builds use the platform's own.
#include "efi-log.h"

extern "C" {
// Guarded frames compare against this value; efi-log.cpp names it stack_guard and seeds it at entry.
uint64_t __stack_chk_guard = 0x3a8e9c1f5b7d2e64ULL;

[[noreturn]] void __stack_chk_fail(void) {
        stack_guard_failed();
}
}
