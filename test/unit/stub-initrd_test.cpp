// The initrd slots, the piece list and the join of the pieces.
#include <cstring>
#include <string>
#include <vector>

#include "fakefw.h"
#include "stub-initrd.h"

namespace {

class Initrd : public fakefw::FakeFirmwareTest {
protected:
        // Joins the pieces and returns the bytes the kernel would get; releases what was allocated.
        std::string join(std::vector<std::string> &pieces, PageRun *ret_pages = nullptr) {
                std::vector<iovec> list;
                for (auto &p : pieces)
                        list.push_back({ p.data(), p.size() });
                PageRun pages{ 1, 1 };
                iovec final{ (void *) 1, 1 };
                EXPECT_EQ(combine_initrds(list.data(), list.size(), &pages, &final), EFI_SUCCESS);
                std::string r((const char *) final.iov_base, final.iov_len);
                if (ret_pages)
                        *ret_pages = pages;
                if (pages.n_pages > 0) {
                        EXPECT_EQ(final.iov_base, (void *) (uintptr_t) pages.addr);
                }
                free_pages(&pages);
                return r;
        }
};

TEST_F(Initrd, PiecesArePaddedToFourBytes) {
        std::vector<std::string> pieces = { "AAAAA", "BBB" };
        PageRun pages{};
        EXPECT_EQ(join(pieces, &pages), std::string("AAAAA\0\0\0BBB\0", 12));
        EXPECT_EQ(pages.n_pages, 1u);

        std::vector<std::string> aligned = { "1234", "5678", "9" };
        EXPECT_EQ(join(aligned), std::string("123456789\0\0\0", 12));
}

TEST_F(Initrd, OnePieceIsHandedOnInPlace) {
        std::string piece = "abcde";
        iovec list[] = { { piece.data(), piece.size() } };
        PageRun pages{ 1, 1 };
        iovec final{};
        ASSERT_EQ(combine_initrds(list, 1, &pages, &final), EFI_SUCCESS);
        EXPECT_EQ(final.iov_base, piece.data());
        EXPECT_EQ(final.iov_len, 5u); // unpadded
        EXPECT_EQ(pages.n_pages, 0u);
        EXPECT_EQ(fw.page_allocations(), 0u);

        ASSERT_EQ(combine_initrds(nullptr, 0, &pages, &final), EFI_SUCCESS);
        EXPECT_EQ(final.iov_base, nullptr);
        EXPECT_EQ(final.iov_len, 0u);
        EXPECT_EQ(fw.page_allocations(), 0u);
}

TEST_F(Initrd, OverflowingTotalIsRefusedWithoutAllocating) {
        char byte = 'x';
        struct {
                size_t a, b;
        } cases[] = {
                { SIZE_MAX, 1 },              // the rounding itself overflows
                { SIZE_MAX - 3, 4 },          // the sum overflows
                { SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1 },
        };
        for (auto &c : cases) {
                iovec list[] = { { &byte, c.a }, { &byte, c.b } };
                PageRun pages{};
                iovec final{};
                EXPECT_EQ(combine_initrds(list, 2, &pages, &final), EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(pages.n_pages, 0u);
        }
        EXPECT_EQ(fw.page_allocations(), 0u);
}

std::vector<UINTN> page_requests;
EFI_STATUS (EFIAPI *real_allocate_pages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
EFI_STATUS EFIAPI recording_allocate_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS *a) {
        page_requests.push_back(n);
        return real_allocate_pages(t, m, n, a);
}

TEST_F(Initrd, HugeTotalAsksForAllItsPages) {
        // A total just below 2^64: a page count computed as (n + 4095) / 4096 would wrap to 0 pages, and
        // a firmware that grants those would see the copy run past them. The real count cannot be
        // allocated, which fails the join.
        char byte = 'x';
        iovec list[] = { { &byte, SIZE_MAX - 4096 - 3 }, { &byte, 8 } };
        PageRun pages{};
        iovec final{};
        page_requests.clear();
        real_allocate_pages = BS->AllocatePages;
        BS->AllocatePages = recording_allocate_pages;
        EXPECT_EQ(combine_initrds(list, 2, &pages, &final), EFI_OUT_OF_RESOURCES);
        BS->AllocatePages = real_allocate_pages;
        EXPECT_EQ(page_requests, (std::vector<UINTN>{ (UINTN) 1 << 52, (UINTN) 1 << 52 }));
        EXPECT_TRUE(fw.page_runs().empty());
}

// Below 4 GiB when the firmware has room there, anywhere else only when it has not, and no halt when it
// has no pages at all: the boot then fails back to the firmware.
TEST_F(Initrd, WhereTheJoinedInitrdLies) {
        std::vector<std::string> pieces = { "ab", "cd" };
        PageRun pages{};
        EXPECT_EQ(join(pieces, &pages), std::string("ab\0\0cd\0\0", 8));
        EXPECT_LE(pages.addr + pages.n_pages * EFI_PAGE_SIZE - 1, UINT32_MAX);
        EXPECT_EQ(fw.call_count("AllocatePages"), 1u);

        fw.inject.fail_nth_pages = fw.page_allocations() + 1; // nothing free below 4 GiB
        EXPECT_EQ(join(pieces), std::string("ab\0\0cd\0\0", 8));
        EXPECT_EQ(fw.call_count("AllocatePages"), 3u);

        fw.inject.fail_nth_pages = 0;
        fw.inject.fail_pages_larger_than = 1; // no pages anywhere
        iovec list[] = { { pieces[0].data(), 2 }, { pieces[1].data(), 2 } };
        PageRun none{ 1, 1 };
        iovec final{ (void *) 1, 1 };
        EXPECT_EQ(combine_initrds(list, 2, &none, &final), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.call_count("AllocatePages"), 5u);
        EXPECT_EQ(none.n_pages, 0u);
        EXPECT_EQ(final.iov_base, nullptr);
        EXPECT_TRUE(fw.page_runs().empty());
}

TEST_F(Initrd, SlotOrder) {
        alignas(8) uint8_t image[0x3000] = {};
        EFI_LOADED_IMAGE_PROTOCOL li{};
        li.ImageBase = image;
        SectionSpan sections[UNIFIED_SECTION_MAX] = {};
        sections[UNIFIED_SECTION_INITRD] = { 0x20, 0x1000, 0x20, 0 };
        sections[UNIFIED_SECTION_UCODE] = { 0x10, 0x2000, 0x10, 0 };

        iovec initrds[_INITRD_MAX] = {};
        lookup_embedded_initrds(&li, sections, initrds);
        EXPECT_EQ(initrds[INITRD_UCODE].iov_base, image + 0x2000);
        EXPECT_EQ(initrds[INITRD_UCODE].iov_len, 0x10u);
        EXPECT_EQ(initrds[INITRD_BASE].iov_base, image + 0x1000);
        EXPECT_EQ(initrds[INITRD_BASE].iov_len, 0x20u);

        // An owned archive in a later slot, and one slot with a pointer but no length (not a piece).
        initrds[INITRD_OSREL] = { xmalloc(3), 3 };
        initrds[INITRD_PCRSIG] = { xmalloc(1), 0 };

        iovec *pieces = nullptr;
        size_t n = 0;
        iovec addon{ image, 7 };
        initrd_pieces_append(&pieces, &n, &addon);
        initrd_slots_append(initrds, &pieces, &n);
        ASSERT_EQ(n, 4u);
        EXPECT_EQ(pieces[0].iov_base, image);
        EXPECT_EQ(pieces[1].iov_base, initrds[INITRD_UCODE].iov_base);
        EXPECT_EQ(pieces[2].iov_base, initrds[INITRD_BASE].iov_base);
        EXPECT_EQ(pieces[3].iov_base, initrds[INITRD_OSREL].iov_base);
        free_pool(pieces);

        // The image's slots are never released; the owned ones are, and cleared.
        initrd_slots_release(initrds);
        EXPECT_EQ(initrds[INITRD_UCODE].iov_base, image + 0x2000);
        EXPECT_EQ(initrds[INITRD_BASE].iov_base, image + 0x1000);
        EXPECT_EQ(initrds[INITRD_OSREL].iov_base, nullptr);
        EXPECT_EQ(initrds[INITRD_PCRSIG].iov_base, nullptr);
        initrd_slots_release(initrds); // nothing released twice
}


TEST_F(Initrd, EmbeddedDevicetree) {
        alignas(8) uint8_t image[0x3000] = {};
        memcpy(image + 0x1000, "DTB", 3);
        memcpy(image + 0x2000, "AUTO", 4);
        EFI_LOADED_IMAGE_PROTOCOL li{};
        li.ImageBase = image;
        SectionSpan sections[UNIFIED_SECTION_MAX] = {};
        DtbInstallState state{};

        // Neither section: nothing happens.
        install_embedded_devicetree(&li, sections, &state);
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);

        // The ".dtbauto" the lookup chose wins over ".dtb".
        sections[UNIFIED_SECTION_DTB] = { 3, 0x1000, 3, 0 };
        sections[UNIFIED_SECTION_DTBAUTO] = { 4, 0x2000, 4, 0 };
        install_embedded_devicetree(&li, sections, &state);
        const void *table = fw.configuration_table(EFI_DTB_TABLE_GUID);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(memcmp(table, "AUTO", 4), 0);
        devicetree_restore(&state);

        sections[UNIFIED_SECTION_DTBAUTO] = {};
        install_embedded_devicetree(&li, sections, &state);
        table = fw.configuration_table(EFI_DTB_TABLE_GUID);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(memcmp(table, "DTB", 3), 0);
        devicetree_restore(&state);
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);

        // A failed installation is reported and the boot goes on.
        fw.inject.fail_nth_pages = fw.page_allocations() + 1;
        install_embedded_devicetree(&li, sections, &state);
        EXPECT_NE(fw.con_out_utf8().find("Error loading embedded devicetree, ignoring: "), std::string::npos);
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);
        devicetree_restore(&state);
}

} // namespace
