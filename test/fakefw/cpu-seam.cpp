// Host definition of the processor seam: answers from the programmed tables in fake-cpu.h.
#include "fake-cpu.h"

#include <string.h>

#include <vector>

namespace {

// One programmed CPUID answer, matched on both leaf and subleaf.
struct CpuidEntry {
        uint32_t leaf, subleaf;
        CpuidRegisters regs;
};
struct MsrEntry {
        uint32_t msr;
        uint64_t value;
};

// Holds all programmed answers plus a log of every query; cpuid_log keeps only the leaf, so
// queries of different subleaves are not told apart.
struct FakeCpu {
        std::vector<CpuidEntry> leaves;
        std::vector<MsrEntry> msrs;
        std::vector<uint32_t> cpuid_log;
        std::vector<uint32_t> msr_log;
        unsigned msr_faults = 0;
};

FakeCpu &cpu() {
        // One processor for the whole process, shared by every test until fake_cpu_reset replaces
        // it.
        static FakeCpu c;
        return c;
}

} // namespace

void fake_cpu_reset() {
        // Assigning a fresh FakeCpu drops all leaves, registers, logs and the fault count at once.
        cpu() = FakeCpu{};
}

void fake_cpu_set_cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters regs) {
        // Setting the same leaf and subleaf twice replaces the earlier answer, so each pair has at
        // most one entry.
        for (auto &e : cpu().leaves)
                if (e.leaf == leaf && e.subleaf == subleaf) {
                        e.regs = regs;
                        return;
                }
        cpu().leaves.push_back({leaf, subleaf, regs});
}

void fake_cpu_set_msr(uint32_t msr, uint64_t value) {
        for (auto &e : cpu().msrs)
                if (e.msr == msr) {
                        e.value = value;
                        return;
                }
        cpu().msrs.push_back({msr, value});
}

bool fake_cpu_cpuid_queried(uint32_t leaf) {
        for (uint32_t l : cpu().cpuid_log)
                if (l == leaf)
                        return true;
        return false;
}

bool fake_cpu_msr_queried(uint32_t msr) {
        for (uint32_t m : cpu().msr_log)
                if (m == msr)
                        return true;
        return false;
}

unsigned fake_cpu_msr_faults() {
        return cpu().msr_faults;
}

void fake_cpu_spell(const char sig[12], uint32_t *first, uint32_t *second, uint32_t *third) {
        // Copies four bytes into each register with no terminator: "AuthenticAMD" gives "Auth",
        // "enti" and "cAMD" in first, second and third.
        memcpy(first, sig, 4);
        memcpy(second, sig + 4, 4);
        memcpy(third, sig + 8, 4);
}

void fake_cpu_sev_guest() {
        CpuidRegisters r{};
        r.eax = 1;
        // The vendor goes into ebx, edx, ecx in that order.
        fake_cpu_spell("AuthenticAMD", &r.ebx, &r.edx, &r.ecx);
        fake_cpu_set_cpuid(0, 0, r);
        fake_cpu_set_cpuid(1, 0, { 0, 0, 1u << 31, 0 });
        fake_cpu_set_cpuid(0x80000000, 0, { 0x8000001F, 0, 0, 0 });
        fake_cpu_set_cpuid(0x8000001F, 0, { 1u << 1, 0, 0, 0 });
        fake_cpu_set_msr(0xC0010131, 1);
}

CpuidRegisters cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
        cpu().cpuid_log.push_back(leaf);
        for (const auto &e : cpu().leaves)
                if (e.leaf == leaf && e.subleaf == subleaf)
                        return e.regs;
        // An unprogrammed leaf or subleaf reads as all zeros.
        return CpuidRegisters{};
}

uint64_t cpu_rdmsr(uint32_t msr) {
        cpu().msr_log.push_back(msr);
        for (const auto &e : cpu().msrs)
                if (e.msr == msr)
                        return e.value;
        // Each read of an unprogrammed register is counted and returns 0; programmed reads are
        // logged but never count as faults.
        cpu().msr_faults++;
        return 0;
}
