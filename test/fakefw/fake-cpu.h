// A programmable processor for host tests: CPUID leaves and model-specific registers that the stub's
// processor queries (cpu-seam.h) answer from. It starts empty: every leaf reads as zeros and every
// register read counts as a fault, as an absent register would fault on hardware.
#pragma once

#include <stdint.h>

#include "cpu-seam.h"

void fake_cpu_reset();
void fake_cpu_set_cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters regs);
void fake_cpu_set_msr(uint32_t msr, uint64_t value);

// What the code under test asked for since the last reset.
bool fake_cpu_cpuid_queried(uint32_t leaf);
bool fake_cpu_msr_queried(uint32_t msr);
unsigned fake_cpu_msr_faults(); // reads of registers never programmed

// Programs an AMD processor whose guest memory is encrypted (SEV): the confidential guest the stub
// recognises most simply.
void fake_cpu_sev_guest();

// Spells a 12-character vendor or hypervisor signature into three registers in the order given.
void fake_cpu_spell(const char sig[12], uint32_t *first, uint32_t *second, uint32_t *third);
