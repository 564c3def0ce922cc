// The processor the fuzz targets run on: none of its CPUID leaves answers (all zeros), unless a target
// asks for an Intel TDX guest, which the confidential-VM detection recognises by CPUID alone. No code
// path may read a model-specific register; one that does is a finding.
#pragma once

// Reset to the plain processor by fuzz_firmware_setup.
void fuzz_cpu_set_tdx_guest(bool tdx);
