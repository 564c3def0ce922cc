/*
 * Wraps the x86 cpuid and rdmsr instructions as plain functions that return the four registers or
 * the 64-bit MSR value.
 */
#include "cpu-seam.h"

CpuidRegisters cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
        CpuidRegisters r;
        __asm__ __volatile__("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
        return r;
}

uint64_t cpu_rdmsr(uint32_t msr) {
        uint32_t lo, hi;
        __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
        return ((uint64_t) hi << 32) | lo;
}
