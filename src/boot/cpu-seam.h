// The processor queries that only the firmware target can make. The firmware build defines them with the
// instructions themselves (efi-only/cpu-seam.cpp); host tests link a programmable stand-in instead.
#pragma once

#include "efi/efi.h"

struct CpuidRegisters {
        uint32_t eax;
        uint32_t ebx;
        uint32_t ecx;
        uint32_t edx;
};

// CPUID with the leaf in EAX and the subleaf in ECX.
CpuidRegisters cpu_cpuid(uint32_t leaf, uint32_t subleaf);

// RDMSR: the 64-bit model-specific register. Faults on a register the processor lacks, so callers read
// only registers whose presence a CPUID bit has shown.
uint64_t cpu_rdmsr(uint32_t msr);
