// Whether the stub runs inside a confidential virtual machine (AMD SEV, SEV-ES, SEV-SNP, Intel TDX, and
// Hyper-V guests with SNP or TDX isolation), judged from CPUID and, on AMD, the SEV status register.
#pragma once

#include "efi/efi.h"

// Asks the processor anew at every call; logs nothing.
bool confidential_vm_detect(void);

// True when a Hyper-V hypervisor reports an isolated guest of `type` (2 SNP, 3 TDX).
bool hyperv_cvm_isolation_is(uint32_t type);
