// The confidential-VM decision over a programmed processor (fake-cpu.h).
#include <gtest/gtest.h>

#include "confidential-vm.h"
#include "fake-cpu.h"

namespace {

// Vendor chooses which vendor string program() spells into leaf 0. Vendor::Other spells a third
// string, and every case using it expects false.
enum class Vendor { Amd, Intel, Other };

// What one guest's processor and hypervisor report.
struct Machine {
        // The defaults describe a guest whose leaf ranges reach 0x21 and 0x80000021 and which has
        // no sev_feature, tdx_signature or hypervisor leaves. Each case changes only the fields it
        // tests.
        Vendor vendor = Vendor::Amd;
        bool hypervisor = true;
        // 0x21 is the highest basic leaf, so the tdx_signature leaf 0x21 is in range by default.
        uint32_t max_basic = 0x21;
        // This reaches past 0x8000001F, the leaf whose eax bit 1 carries sev_feature.
        uint32_t max_extended = 0x80000021;
        bool sev_feature = false;
        // This value is written to MSR 0xC0010131 only when sev_feature is set; otherwise
        // program() leaves that MSR unprogrammed.
        uint64_t sev_status = 0;
        bool tdx_signature = false;
        const char *hv_signature = nullptr; // null: no hypervisor leaves
        // The highest hypervisor leaf, given in eax of leaf 0x40000000. It lies inside the range
        // 0x40000005 to 0x4000FFFF that the table accepts.
        uint32_t hv_max_leaf = 0x4000000C;
        // This is ebx of leaf 0x40000003. A true answer needs ISOLATION set and CPU_MANAGEMENT
        // clear.
        uint32_t hv_privileges = 0;
        // This is ebx of leaf 0x4000000C, whose low four bits are the isolation type. The cases
        // accept 2 with Vendor::Amd and 3 with Vendor::Intel.
        uint32_t hv_isolation = 0;
};

// These are privilege bits in ebx of leaf 0x40000003: 1u << 22 is 0x400000 and 1u << 12 is 0x1000.
constexpr uint32_t ISOLATION = 1u << 22, CPU_MANAGEMENT = 1u << 12;

// program() rebuilds the processor for one Machine, resetting first so leaves and MSRs from an
// earlier case never carry over. It then sets leaf 0, leaf 1 and the extended leaves, plus the
// MSR, leaf 0x21 and the hypervisor leaves when their fields ask for them.
void program(const Machine &m) {
        fake_cpu_reset();
        CpuidRegisters r{};
        r.eax = m.max_basic;
        // The vendor string is spelled into ebx, edx, ecx in that order. The hypervisor signature
        // below goes into ebx, ecx, edx instead, so the exact-signature cases depend on each being
        // read in its own order.
        const char *vendor = m.vendor == Vendor::Amd ? "AuthenticAMD" : m.vendor == Vendor::Intel ? "GenuineIntel" : "HygonGenuine";
        fake_cpu_spell(vendor, &r.ebx, &r.edx, &r.ecx);
        fake_cpu_set_cpuid(0, 0, r);
        // Bit 31 of ecx in leaf 1 is the hypervisor bit. When it is clear, every case expects bare
        // metal.
        fake_cpu_set_cpuid(1, 0, {0, 0, m.hypervisor ? 1u << 31 : 0u, 0});
        fake_cpu_set_cpuid(0x80000000, 0, {m.max_extended, 0, 0, 0});
        // Bit 1 of eax (0x2) is the feature bit. The status MSR is read only after this bit has
        // been seen.
        fake_cpu_set_cpuid(0x8000001F, 0, {m.sev_feature ? 0x2u : 0u, 0, 0, 0});
        if (m.sev_feature)
                fake_cpu_set_msr(0xC0010131, m.sev_status);
        if (m.tdx_signature) {
                CpuidRegisters t{};
                // The signature is twelve characters long, counting its four trailing spaces.
                fake_cpu_spell("IntelTDX    ", &t.ebx, &t.edx, &t.ecx);
                fake_cpu_set_cpuid(0x21, 0, t);
        }
        if (m.hv_signature) {
                // Leaves 0x40000003 and 0x4000000C are programmed even when hv_max_leaf puts them
                // out of range. So the range cases depend only on the decision's bound test.
                CpuidRegisters h{m.hv_max_leaf, 0, 0, 0};
                fake_cpu_spell(m.hv_signature, &h.ebx, &h.ecx, &h.edx);
                fake_cpu_set_cpuid(0x40000000, 0, h);
                fake_cpu_set_cpuid(0x40000003, 0, {0, m.hv_privileges, 0, 0});
                fake_cpu_set_cpuid(0x4000000C, 0, {0, m.hv_isolation, 0, 0});
        }
}

// This is the base for most cases: a Vendor::Amd guest without sev_feature whose hypervisor leaves
// give the isolation privilege and isolation type 2. The table expects this machine to be
// confidential.
Machine amd_hv_snp() {
        Machine m;
        m.hv_signature = "Microsoft Hv";
        m.hv_privileges = ISOLATION;
        m.hv_isolation = 2;
        return m;
}

// The same hypervisor setup on Vendor::Intel with isolation type 3. Vendor and type must agree:
// type 2 on Intel and type 3 on AMD both expect false.
Machine intel_hv_tdx() {
        Machine m = amd_hv_snp();
        m.vendor = Vendor::Intel;
        m.hv_isolation = 3;
        return m;
}

// name goes to SCOPED_TRACE, so a failing row is reported by its name.
struct Case {
        const char *name;
        Machine machine;
        bool confidential;
};

TEST(ConfidentialVm, DecisionTable) {
        std::vector<Case> cases;
        auto add = [&](const char *name, Machine m, bool want) { cases.push_back({name, m, want}); };

        // All three vendors are run so the hypervisor bit is shown to be tested before any
        // vendor-specific path.
        for (Vendor v : {Vendor::Amd, Vendor::Intel, Vendor::Other}) {
                // Even a processor whose SEV and TDX answers look active is bare metal without the bit.
                Machine m = amd_hv_snp();
                m.vendor = v;
                m.hypervisor = false;
                m.sev_feature = true;
                // A status of 7 sets bits 0, 1 and 2, and each of these bits alone counts as
                // active in the loop below.
                m.sev_status = 7;
                m.tdx_signature = true;
                add("bare metal", m, false);
        }
        {
                Machine m = amd_hv_snp();
                // With no basic leaves in range, the answer is false even though the hypervisor
                // leaves alone would give true.
                m.max_basic = 0;
                add("no basic leaves", m, false);
        }
        // Each of the low three status bits is set alone, with 0xF0 added to show that higher bits
        // change nothing. A default Machine has no hypervisor leaves, so the true answer comes
        // from the MSR alone.
        for (uint64_t status : {1, 2, 4}) {
                Machine m;
                m.sev_feature = true;
                m.sev_status = status | 0xF0;
                add("AMD SEV status bit", m, true);
        }
        {
                Machine m = amd_hv_snp();
                m.sev_feature = true;
                // Every bit except bits 0 to 2 is set. Once the feature bit is present the MSR
                // decides, so the isolation leaves that would give true are not consulted.
                m.sev_status = ~(uint64_t) 7;
                add("AMD SEV supported, none active: no Hyper-V fallback", m, false);
        }
        {
                Machine m = amd_hv_snp();
                // 0x8000001E is one short of the feature leaf. The case expects false even though
                // both the MSR and the hypervisor leaves would say true.
                m.max_extended = 0x8000001E;
                m.sev_feature = true;
                m.sev_status = 7;
                add("AMD extended leaves end before 0x8000001F", m, false);
        }
        add("AMD, SEV bit hidden, Hyper-V SNP isolation", amd_hv_snp(), true);
        {
                Machine m = amd_hv_snp();
                m.hv_isolation = 3;
                add("AMD under Hyper-V with TDX isolation type", m, false);
        }
        {
                Machine m = amd_hv_snp();
                m.hv_privileges = ISOLATION | CPU_MANAGEMENT;
                add("Hyper-V partition with CPU management", m, false);
        }
        {
                Machine m = amd_hv_snp();
                m.hv_privileges = 0;
                add("Hyper-V without isolation", m, false);
        }
        {
                Machine m = amd_hv_snp();
                m.hv_signature = "KVMKVMKVM\0\0\0";
                add("other hypervisor signature", m, false);
        }
        {
                Machine m = amd_hv_snp();
                m.hv_signature = "Microsoft HV";
                add("signature compared exactly", m, false);
        }
        // These are one below the lower bound 0x40000005 and one above the upper bound 0x4000FFFF.
        for (uint32_t max : {0x40000004u, 0x40010000u}) {
                Machine m = amd_hv_snp();
                m.hv_max_leaf = max;
                add("hypervisor leaf range", m, false);
        }
        // Both inclusive bounds are accepted.
        for (uint32_t max : {0x40000005u, 0x4000FFFFu}) {
                Machine m = amd_hv_snp();
                m.hv_max_leaf = max;
                add("hypervisor leaf range bounds", m, true);
        }
        {
                Machine m = amd_hv_snp();
                m.hv_isolation = 0xF2; // only the low four bits name the type
                add("isolation type in bits 3-0", m, true);
        }
        {
                Machine m;
                m.vendor = Vendor::Intel;
                m.tdx_signature = true;
                m.max_basic = 0x20; // the TDX leaf is read without a bound test
                add("Intel TDX guest", m, true);
        }
        // With no tdx_signature, isolation type 3 under the hypervisor is enough on Vendor::Intel.
        add("Intel, no TDX signature, Hyper-V TDX isolation", intel_hv_tdx(), true);
        {
                Machine m = intel_hv_tdx();
                m.hv_isolation = 2;
                add("Intel under Hyper-V with SNP isolation type", m, false);
        }
        {
                Machine m = intel_hv_tdx();
                m.hv_signature = "VMwareVMware";
                add("Intel under another hypervisor", m, false);
        }
        {
                Machine m = intel_hv_tdx();
                m.vendor = Vendor::Other;
                // An otherwise passing type-3 guest with the third vendor string gives false, so
                // isolation is honoured only for Vendor::Amd and Vendor::Intel.
                add("other vendor under Hyper-V isolation", m, false);
        }

        // program() resets the processor before each case, so the cases run independently and in
        // any order.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                program(c.machine);
                EXPECT_EQ(confidential_vm_detect(), c.confidential);
                // The SEV status register is read only after the feature bit was seen, so it never faults.
                EXPECT_EQ(fake_cpu_msr_faults(), 0u);
        }
}

// The hypervisor leaves of amd_hv_snp would give true, yet a status of 0 gives false and leaf
// 0x40000000 is never asked. Once the feature bit is seen, the MSR's answer is final.
TEST(ConfidentialVm, SevFeatureDecidesAloneOnAmd) {
        Machine m = amd_hv_snp();
        m.sev_feature = true;
        m.sev_status = 0;
        program(m);
        EXPECT_FALSE(confidential_vm_detect());
        EXPECT_TRUE(fake_cpu_msr_queried(0xC0010131));
        EXPECT_FALSE(fake_cpu_cpuid_queried(0x40000000));
}

// With the hypervisor bit clear, detection stops before the extended leaves, leaf 0x21 and the
// MSR, even though sev_feature would allow the MSR read.
TEST(ConfidentialVm, BareMetalQueriesNoVendorLeaves) {
        Machine m;
        m.hypervisor = false;
        m.sev_feature = true;
        program(m);
        EXPECT_FALSE(confidential_vm_detect());
        EXPECT_FALSE(fake_cpu_cpuid_queried(0x80000000));
        EXPECT_FALSE(fake_cpu_cpuid_queried(0x21));
        EXPECT_FALSE(fake_cpu_msr_queried(0xC0010131));
}

// The second machine differs only in having isolation type 0, and the answer follows it, so no
// earlier result is reused.
TEST(ConfidentialVm, AsksTheProcessorAtEveryCall) {
        program(amd_hv_snp());
        EXPECT_TRUE(confidential_vm_detect());
        Machine m = amd_hv_snp();
        m.hv_isolation = 0;
        program(m);
        EXPECT_FALSE(confidential_vm_detect());
}

// amd_hv_snp gives isolation type 2, so only the argument 2 matches.
TEST(ConfidentialVm, HypervIsolationType) {
        program(amd_hv_snp());
        EXPECT_TRUE(hyperv_cvm_isolation_is(2));
        EXPECT_FALSE(hyperv_cvm_isolation_is(3));
        fake_cpu_reset();
        EXPECT_FALSE(hyperv_cvm_isolation_is(0)); // an all-zero leaf range is no Hyper-V
}

} // namespace
