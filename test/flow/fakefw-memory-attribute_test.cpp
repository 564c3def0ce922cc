// The fake firmware's memory attribute protocol: UEFI's rules for the ranges and attributes it takes,
// and host protections that follow the attributes, so that a write into read-only memory faults.
#include <cstring>

#include "fakefw.h"
#include "util.h"

using namespace fakefw;

namespace {

class FakeMemoryAttributes : public FakeFirmwareTest {
protected:
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                attr = &fw.install_memory_attribute();
                // The protocol found must be the fake's own instance, so the calls below reach it.
                ASSERT_EQ(locate_protocol(&proto), EFI_SUCCESS);
                ASSERT_EQ(proto, &attr->proto);
        }
        // Defaults to code pages, which start with no attribute set; data pages start with
        // EFI_MEMORY_XP.
        EFI_PHYSICAL_ADDRESS pages(size_t n, EFI_MEMORY_TYPE type = EfiLoaderCode) {
                EFI_PHYSICAL_ADDRESS a = 0;
                EXPECT_EQ(BS->AllocatePages(AllocateAnyPages, type, n, &a), EFI_SUCCESS);
                return a;
        }

        FakeMemoryAttribute *attr = nullptr;
        EFI_MEMORY_ATTRIBUTE_PROTOCOL *proto = nullptr;
};

TEST_F(FakeMemoryAttributes, RefusesWhatUefiRefuses) {
        EFI_PHYSICAL_ADDRESS a = pages(2);
        void *pool = nullptr;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 3 * EFI_PAGE_SIZE, &pool), EFI_SUCCESS);
        // Rounds the pool address up to a page boundary; with three pages of pool, at most 4095
        // bytes are skipped, so a whole page lies inside it.
        uint64_t pool_page = ((uint64_t) (uintptr_t) pool + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
        // Allocated and then freed, so its address belongs to no live allocation.
        EFI_PHYSICAL_ADDRESS freed = pages(1);
        ASSERT_EQ(BS->FreePages(freed, 1), EFI_SUCCESS);

        // Malformed arguments give EFI_INVALID_PARAMETER, and well-formed ranges outside a live
        // page allocation give EFI_UNSUPPORTED; the wrapping length is page-aligned, so only the
        // overflow of a + length rules it out.
        struct Case {
                const char *what;
                uint64_t base, length, attributes;
                EFI_STATUS expected;
        } cases[] = {
                { "unaligned base", a + 0x800, EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_INVALID_PARAMETER },
                { "unaligned length", a, 0x300, EFI_MEMORY_RO, EFI_INVALID_PARAMETER },
                { "zero length", a, 0, EFI_MEMORY_RO, EFI_INVALID_PARAMETER },
                { "no attribute", a, EFI_PAGE_SIZE, 0, EFI_INVALID_PARAMETER },
                { "unknown attribute", a, EFI_PAGE_SIZE, EFI_MEMORY_RO | 0x8, EFI_INVALID_PARAMETER },
                { "wrapping range", a, UINT64_MAX - EFI_PAGE_SIZE + 1, EFI_MEMORY_RO, EFI_INVALID_PARAMETER },
                { "past the allocation", a, 3 * EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_UNSUPPORTED },
                { "pool memory", pool_page, EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_UNSUPPORTED },
                { "freed pages", freed, EFI_PAGE_SIZE, EFI_MEMORY_RO, EFI_UNSUPPORTED },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                attr->calls.clear();
                // Set and Clear take the same checks, and both calls are logged even when refused.
                EXPECT_EQ(proto->SetMemoryAttributes(proto, c.base, c.length, c.attributes), c.expected);
                EXPECT_EQ(proto->ClearMemoryAttributes(proto, c.base, c.length, c.attributes), c.expected);
                ASSERT_EQ(attr->calls.size(), 2u);
                EXPECT_EQ(attr->calls[0], (MemoryAttributeCall{ 'S', c.base, c.length, c.attributes, c.expected }));
                EXPECT_EQ(attr->calls[1].op, 'C');
        }
        // None of the refused calls changed the code pages' attributes.
        EXPECT_EQ(fw.memory_attributes(a), 0u);
        uint64_t got = 0;
        EXPECT_EQ(proto->GetMemoryAttributes(proto, a, EFI_PAGE_SIZE, nullptr), EFI_INVALID_PARAMETER);
        EXPECT_EQ(proto->GetMemoryAttributes(proto, pool_page, EFI_PAGE_SIZE, &got), EFI_UNSUPPORTED);
        free_pool(pool);
        BS->FreePages(a, 2);
}

// Code pages start executable, data pages not; a range whose pages differ has no single answer.
TEST_F(FakeMemoryAttributes, GetReportsWhatWasSet) {
        EFI_PHYSICAL_ADDRESS code = pages(2), data = pages(1, EfiLoaderData);
        uint64_t got = 0;
        ASSERT_EQ(proto->GetMemoryAttributes(proto, code, 2 * EFI_PAGE_SIZE, &got), EFI_SUCCESS);
        EXPECT_EQ(got, 0u);
        ASSERT_EQ(proto->GetMemoryAttributes(proto, data, EFI_PAGE_SIZE, &got), EFI_SUCCESS);
        EXPECT_EQ(got, EFI_MEMORY_XP);

        ASSERT_EQ(proto->SetMemoryAttributes(proto, code + EFI_PAGE_SIZE, EFI_PAGE_SIZE, EFI_MEMORY_RO | EFI_MEMORY_XP),
                  EFI_SUCCESS);
        // The second page is now read-only and not executable, while the first has neither, so a
        // range covering both has no single answer.
        EXPECT_EQ(proto->GetMemoryAttributes(proto, code, 2 * EFI_PAGE_SIZE, &got), EFI_NO_MAPPING);
        ASSERT_EQ(proto->ClearMemoryAttributes(proto, code + EFI_PAGE_SIZE, EFI_PAGE_SIZE, EFI_MEMORY_XP), EFI_SUCCESS);
        ASSERT_EQ(proto->GetMemoryAttributes(proto, code + EFI_PAGE_SIZE, EFI_PAGE_SIZE, &got), EFI_SUCCESS);
        EXPECT_EQ(got, EFI_MEMORY_RO);
        ASSERT_EQ(proto->ClearMemoryAttributes(proto, code + EFI_PAGE_SIZE, EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
        BS->FreePages(code, 2);
        BS->FreePages(data, 1);
}

// The protection is real: a write into a read-only page faults, and the page takes writes again once
// the attribute is cleared, or once the pages are freed and handed out anew.
TEST_F(FakeMemoryAttributes, ReadOnlyPagesFaultOnWrite) {
        // The child re-runs the test up to the death statement, so it does not depend on the
        // parent's state.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EFI_PHYSICAL_ADDRESS a = pages(2);
        volatile uint8_t *p = (volatile uint8_t *) (uintptr_t) a;
        // Written before any protection, to show that the neighbouring page stays writable.
        p[EFI_PAGE_SIZE] = 1;
        ASSERT_EQ(proto->SetMemoryAttributes(proto, a, EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
        EXPECT_EQ(p[0], 0xaf); // still readable
        EXPECT_DEATH(p[0] = 1, "");
        p[EFI_PAGE_SIZE] = 2; // the next page is not affected
        // EFI_MEMORY_RP makes even a read fault.
        ASSERT_EQ(proto->SetMemoryAttributes(proto, a, EFI_PAGE_SIZE, EFI_MEMORY_RP), EFI_SUCCESS);
        EXPECT_DEATH((void) p[0], "");
        // Clearing both attributes makes the page writable again.
        ASSERT_EQ(proto->ClearMemoryAttributes(proto, a, EFI_PAGE_SIZE, EFI_MEMORY_RP | EFI_MEMORY_RO), EFI_SUCCESS);
        p[0] = 1;

        // Both pages are read-only when freed; reallocating them at the same address as data pages
        // must reset them to the data default and make them writable.
        ASSERT_EQ(proto->SetMemoryAttributes(proto, a, 2 * EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
        ASSERT_EQ(BS->FreePages(a, 2), EFI_SUCCESS);
        EFI_PHYSICAL_ADDRESS again = a;
        ASSERT_EQ(BS->AllocatePages(AllocateAddress, EfiLoaderData, 2, &again), EFI_SUCCESS);
        EXPECT_EQ(fw.memory_attributes(again), EFI_MEMORY_XP);
        p[0] = 3;
        p[EFI_PAGE_SIZE] = 3;

        // Pages left read-only when the firmware goes are released all the same.
        ASSERT_EQ(proto->SetMemoryAttributes(proto, again, EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_SUCCESS);
        // Pages left read-only are still released when the firmware is handed on.
        fw.hand_on_address(again);
}

TEST_F(FakeMemoryAttributes, FailuresAreInjectable) {
        EFI_PHYSICAL_ADDRESS a = pages(1);
        // The hook refuses Set and lets Clear through.
        attr->fail = [](const MemoryAttributeCall &c) { return c.op == 'S' ? EFI_ACCESS_DENIED : EFI_SUCCESS; };
        EXPECT_EQ(proto->SetMemoryAttributes(proto, a, EFI_PAGE_SIZE, EFI_MEMORY_RO), EFI_ACCESS_DENIED);
        // The refused call leaves the recorded attributes unchanged, and the write below shows
        // that the host protection is unchanged too.
        EXPECT_EQ(fw.memory_attributes(a), 0u);
        EXPECT_EQ(attr->calls.back().status, EFI_ACCESS_DENIED);
        ((volatile uint8_t *) (uintptr_t) a)[0] = 1;
        BS->FreePages(a, 1);
}

} // namespace
