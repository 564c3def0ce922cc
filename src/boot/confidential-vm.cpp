#include "confidential-vm.h"

#include "cpu-seam.h"
#include "efi-string.h"

namespace {

constexpr uint32_t CPUID_HYPERVISOR_PRESENT = 1u << 31; // leaf 1, ECX
constexpr uint32_t CPUID_AMD_SEV_SUPPORTED = 1u << 1;   // leaf 0x8000001F, EAX
constexpr uint32_t MSR_AMD_SEV_STATUS = 0xC0010131;
constexpr uint64_t SEV_STATUS_ACTIVE_MASK = 0x7; // SEV, SEV-ES, SEV-SNP

constexpr uint32_t HV_LEAF_VENDOR = 0x40000000;
constexpr uint32_t HV_LEAF_FEATURES = 0x40000003;
constexpr uint32_t HV_LEAF_ISOLATION = 0x4000000C;
// Partition privileges (leaf 0x40000003 EBX): an isolated guest never manages the host's processors.
constexpr uint32_t HV_PRIVILEGE_ISOLATION = 1u << 22;
constexpr uint32_t HV_PRIVILEGE_CPU_MANAGEMENT = 1u << 12;

// The 12 bytes of a vendor string or signature from three registers, in the order the leaf defines.
bool signature_is(uint32_t a, uint32_t b, uint32_t c, const char expected[13]) {
        char sig[12];
        memcpy(sig, &a, 4);
        memcpy(sig + 4, &b, 4);
        memcpy(sig + 8, &c, 4);
        return memcmp(sig, expected, 12) == 0;
}

} // namespace

bool hyperv_cvm_isolation_is(uint32_t type) {
        CpuidRegisters r = cpu_cpuid(HV_LEAF_VENDOR, 0);
        // Hyper-V reports at least leaf 0x40000005; a maximum outside the hypervisor range is no Hyper-V.
        if (r.eax < 0x40000005 || r.eax > 0x4000FFFF)
                return false;
        if (!signature_is(r.ebx, r.ecx, r.edx, "Microsoft Hv"))
                return false;

        r = cpu_cpuid(HV_LEAF_FEATURES, 0);
        if ((r.ebx & (HV_PRIVILEGE_ISOLATION | HV_PRIVILEGE_CPU_MANAGEMENT)) != HV_PRIVILEGE_ISOLATION)
                return false;

        r = cpu_cpuid(HV_LEAF_ISOLATION, 0);
        return (r.ebx & 0xF) == type;
}

static bool amd_sev_active(void) {
        CpuidRegisters r = cpu_cpuid(0x80000000, 0);
        if (r.eax < 0x8000001F)
                return false;

        r = cpu_cpuid(0x8000001F, 0);
        // Hypervisors that isolate the guest themselves may hide the SEV feature bit.
        if (!(r.eax & CPUID_AMD_SEV_SUPPORTED))
                return hyperv_cvm_isolation_is(2);

        // The status register exists only where the feature bit says SEV is supported.
        return (cpu_rdmsr(MSR_AMD_SEV_STATUS) & SEV_STATUS_ACTIVE_MASK) != 0;
}

static bool intel_tdx_active(void) {
        // A TDX module answers leaf 0x21 even where leaf 0 reports a lower maximum.
        CpuidRegisters r = cpu_cpuid(0x21, 0);
        if (signature_is(r.ebx, r.edx, r.ecx, "IntelTDX    "))
                return true;
        return hyperv_cvm_isolation_is(3);
}

bool confidential_vm_detect(void) {
        CpuidRegisters r = cpu_cpuid(0, 0);
        if (r.eax == 0)
                return false;
        uint32_t vendor_b = r.ebx, vendor_d = r.edx, vendor_c = r.ecx;

        r = cpu_cpuid(1, 0);
        if (!(r.ecx & CPUID_HYPERVISOR_PRESENT))
                return false; // bare metal

        if (signature_is(vendor_b, vendor_d, vendor_c, "AuthenticAMD"))
                return amd_sev_active();
        if (signature_is(vendor_b, vendor_d, vendor_c, "GenuineIntel"))
                return intel_tdx_active();
        return false;
}
