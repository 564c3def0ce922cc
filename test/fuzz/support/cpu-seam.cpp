// The processor seam for the fuzz targets: a processor without any CPUID leaf (all zeros), so no code
// path reads a model-specific register; one that does anyway is a finding.
#include <stdio.h>
#include <stdlib.h>

#include "cpu-seam.h"

CpuidRegisters cpu_cpuid(uint32_t, uint32_t) {
        return CpuidRegisters{};
}

uint64_t cpu_rdmsr(uint32_t msr) {
        fprintf(stderr, "fuzz firmware: RDMSR 0x%x of a register no CPUID leaf announced\n", msr);
        abort();
}
