/*
 * Stands in for the stub's CPUID and RDMSR calls. Every CPUID leaf reads as zeros until
 * fuzz_cpu_set_tdx_guest(true) is called; after that, leaves 0, 1 and 0x21 describe a TDX guest
 * and all other leaves stay zero. Every RDMSR aborts.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpu-seam.h"
#include "fuzz-cpu.h"

namespace {

bool tdx_guest;

// Copies a 12-byte signature into three registers, four bytes each, in argument order.
void signature(const char s[13], uint32_t *a, uint32_t *b, uint32_t *c) {
        memcpy(a, s, 4);
        memcpy(b, s + 4, 4);
        memcpy(c, s + 8, 4);
}

} // namespace

void fuzz_cpu_set_tdx_guest(bool tdx) {
        tdx_guest = tdx;
}

CpuidRegisters cpu_cpuid(uint32_t leaf, uint32_t) {
        CpuidRegisters r{};
        if (!tdx_guest)
                return r;
        switch (leaf) {
        case 0:
                r.eax = 0x21;
                signature("GenuineIntel", &r.ebx, &r.edx, &r.ecx);
                break;
        case 1:
                r.ecx = 1u << 31; // a hypervisor is present
                break;
        case 0x21:
                signature("IntelTDX    ", &r.ebx, &r.edx, &r.ecx);
                break;
        }
        return r;
}

uint64_t cpu_rdmsr(uint32_t msr) {
        fprintf(stderr, "fuzz firmware: RDMSR 0x%x of a register no CPUID leaf announced\n", msr);
        abort();
}
