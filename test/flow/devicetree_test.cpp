// Installing devicetree copies as the configuration table, the firmware's fix-up, and the restore.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "devicetree.h"
#include "efi-log.h"
#include "efi/dt-fixup.h"
#include "fakefw.h"

namespace {

// Builds a deterministic blob where byte i is seed + 7*i, truncated to 8 bits; seed 1 gives 1, 8,
// 15, 22, and so on, so blobs with different seeds differ and a copy can be compared byte for
// byte.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; i++)
                b[i] = (uint8_t) (seed + i * 7);
        return b;
}

// Compares only the first bytes.size() bytes of the recorded pages, so any rest of the last page
// is ignored; a 5000-byte blob in two pages leaves 3192 bytes unchecked.
bool pages_hold(const DtbInstallState &s, const std::vector<uint8_t> &bytes) {
        return std::memcmp((const void *) (uintptr_t) s.pages_address, bytes.data(), bytes.size()) == 0;
}

// The firmware's fix-up protocol; each call answers with the next scripted step.
struct FakeFixup {
        // One record per fix-up call; size is the value *size held on entry, before a step
        // overwrites it.
        struct Call {
                void *fdt;
                UINTN size;
                uint32_t flags;
        };
        using Step = std::function<EFI_STATUS(void *fdt, UINTN *size)>;

        // proto must stay the first member, because fixup casts the protocol pointer it receives
        // straight back to FakeFixup.
        EFI_DT_FIXUP_PROTOCOL proto{ 1, fixup };
        // Indexed by call number; a call with no step of its own succeeds without touching the
        // buffer or the size.
        std::vector<Step> steps;
        std::vector<Call> calls;

        // Records the call before choosing the step, so i is the zero-based number of this call:
        // the second call runs steps[1].
        static EFI_STATUS EFIAPI fixup(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *size, uint32_t flags) {
                auto *f = reinterpret_cast<FakeFixup *>(self);
                f->calls.push_back({ fdt, *size, flags });
                size_t i = f->calls.size() - 1;
                return i < f->steps.size() ? f->steps[i](fdt, size) : EFI_SUCCESS;
        }
};

// Answers like a fix-up that wants a larger buffer: it stores the required byte count in *size and
// returns EFI_BUFFER_TOO_SMALL.
FakeFixup::Step needs(UINTN bytes) {
        return [bytes](void *, UINTN *size) {
                *size = bytes;
                return EFI_BUFFER_TOO_SMALL;
        };
}

// Returns the given status and leaves the size unchanged.
FakeFixup::Step fails(EFI_STATUS s) {
        return [s](void *, UINTN *) { return s; };
}

// Wraps the fake's InstallConfigurationTable: can force a status and records whether the recorded
// devicetree pages were still allocated at the call.
struct TableCallSpy {
        // Saved by install so that call can forward to it and remove can put it back.
        static inline EFI_STATUS(EFIAPI *original)(const EFI_GUID *, void *) = nullptr;
        // Any status other than EFI_SUCCESS is returned instead of forwarding, so the
        // configuration table stays as it was.
        static inline EFI_STATUS forced = EFI_SUCCESS;
        // With no watched state, every call records false.
        static inline const DtbInstallState *watched = nullptr;
        // One entry per InstallConfigurationTable call since the last install.
        static inline std::vector<bool> pages_alive;

        // Looks up the pages before forwarding, so the entry shows whether they were allocated at
        // the moment the table changed, not afterwards.
        static EFI_STATUS EFIAPI call(const EFI_GUID *guid, void *table) {
                auto *fw = fakefw::Firmware::current();
                pages_alive.push_back(watched && fw->find_pages(watched->pages_address) != nullptr);
                return forced != EFI_SUCCESS ? forced : original(guid, table);
        }
        // Replaces the boot-services pointer for everything that follows, so each install must be
        // undone with remove before the test ends; pages_alive is cleared so each install starts a
        // fresh record.
        static void install(const DtbInstallState *state, EFI_STATUS status = EFI_SUCCESS) {
                original = BS->InstallConfigurationTable;
                forced = status;
                watched = state;
                pages_alive.clear();
                BS->InstallConfigurationTable = call;
        }
        static void remove() { BS->InstallConfigurationTable = original; }
        // Used where only some cases install the spy.
        static void remove_if_installed() {
                if (BS->InstallConfigurationTable == call)
                        remove();
        }
};

class DevicetreeInstall : public fakefw::FakeFirmwareTest {
protected:
        // The pointer registered under the devicetree GUID, or null when there is no entry.
        void *installed() const { return fw.configuration_table(EFI_DTB_TABLE_GUID); }
        // Registers the fixture's own FakeFixup, which outlives every installation made in the
        // test.
        FakeFixup &offer_fixup() {
                fw.install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL::guid, &fixup_.proto);
                return fixup_;
        }

        // Zeroed; restoring it changes nothing, as RestoreOfZeroedStateDoesNothing checks.
        DtbInstallState state{};
        FakeFixup fixup_;
};

// 5000 bytes round up to two 4096-byte pages.
TEST_F(DevicetreeInstall, CopiesIntoReclaimPagesAndRestoreRemovesIt) {
        std::vector<uint8_t> blob = pattern(5000, 1);
        ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);

        EXPECT_EQ(state.page_count, 2u);
        // No devicetree table existed before, so there is nothing for restore to put back.
        EXPECT_EQ(state.previous_table, nullptr);
        const fakefw::PageRunRec *run = fw.find_pages(state.pages_address);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(run->type, EfiACPIReclaimMemory);
        EXPECT_EQ(run->pages, 2u);
        EXPECT_EQ(installed(), (void *) (uintptr_t) state.pages_address);
        EXPECT_TRUE(pages_hold(state, blob));

        // The entry goes before the pages: the table never points at freed memory.
        TableCallSpy::install(&state);
        // Restore must make exactly one table call, made while the copy's pages were still
        // allocated; the expectation on pages_alive checks both.
        devicetree_restore(&state);
        TableCallSpy::remove();
        EXPECT_EQ(TableCallSpy::pages_alive, std::vector<bool>{ true });
        EXPECT_EQ(installed(), nullptr);
        // Restore freed the only page run the installation made.
        EXPECT_EQ(fw.live_page_runs(), 0u);
        EXPECT_EQ(state.page_count, 0u);
}

TEST_F(DevicetreeInstall, RestorePutsBackFirmwareTable) {
        std::vector<uint8_t> firmware_dtb = pattern(64, 9);
        fw.install_firmware_configuration_table(EFI_DTB_TABLE_GUID, firmware_dtb.data());

        std::vector<uint8_t> blob = pattern(100, 2);
        ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
        // The firmware's own table is remembered so that restore can reinstate it.
        EXPECT_EQ(state.previous_table, firmware_dtb.data());
        EXPECT_EQ(installed(), (void *) (uintptr_t) state.pages_address);

        devicetree_restore(&state);
        EXPECT_EQ(installed(), firmware_dtb.data());
        EXPECT_EQ(fw.live_page_runs(), 0u);
        // The fake counts any InstallConfigurationTable by the stub as its own, even a put-back.
        fw.hand_on_configuration_table(EFI_DTB_TABLE_GUID);
}

// The fix-up works on the page copy, not on the caller's blob; a 4096-byte blob fills exactly one
// page.
TEST_F(DevicetreeInstall, FixupAdjustsCopyInPlace) {
        FakeFixup &fixup = offer_fixup();
        fixup.steps = { [](void *fdt, UINTN *) {
                static_cast<uint8_t *>(fdt)[0] = 0xee;
                return EFI_SUCCESS;
        } };

        std::vector<uint8_t> blob = pattern(4096, 3);
        ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);

        ASSERT_EQ(fixup.calls.size(), 1u);
        EXPECT_EQ(fixup.calls[0].fdt, (void *) (uintptr_t) state.pages_address);
        // The size passed is the whole page run; the next test shows this with 6000 bytes, which
        // arrive as 8192.
        EXPECT_EQ(fixup.calls[0].size, 4096u);
        EXPECT_EQ(fixup.calls[0].flags, EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
        EXPECT_EQ(static_cast<uint8_t *>(installed())[0], 0xee);
        // A fix-up write shows up in the installed copy but never in the caller's buffer.
        EXPECT_EQ(blob[0], 3) << "the source blob is never written";

        devicetree_restore(&state);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// needs(3 * 4096 + 1) asks for 12289 bytes, which rounds up to four pages; the 6000-byte blob
// first sits in two pages, 8192 bytes.
TEST_F(DevicetreeInstall, FixupNeedingRoomMovesCopyOnce) {
        FakeFixup &fixup = offer_fixup();
        fixup.steps = { needs(3 * 4096 + 1) };

        std::vector<uint8_t> blob = pattern(6000, 4);
        ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);

        // One call on the first copy and one on the moved copy; the second call has no step and
        // succeeds.
        ASSERT_EQ(fixup.calls.size(), 2u);
        EFI_PHYSICAL_ADDRESS first = (uintptr_t) fixup.calls[0].fdt;
        EXPECT_EQ(fixup.calls[0].size, 2u * 4096);
        EXPECT_EQ(fw.find_pages(first), nullptr) << "the first pages are freed";
        EXPECT_EQ(state.page_count, 4u);
        EXPECT_EQ(fixup.calls[1].fdt, (void *) (uintptr_t) state.pages_address);
        EXPECT_EQ(fixup.calls[1].size, 4u * 4096);
        EXPECT_EQ(fixup.calls[1].flags, 3u);
        EXPECT_EQ(installed(), (void *) (uintptr_t) state.pages_address);
        EXPECT_EQ(fw.find_pages(state.pages_address)->type, EfiACPIReclaimMemory);
        // The moved copy still holds the whole blob, and only the new four pages remain allocated.
        EXPECT_TRUE(pages_hold(state, blob));

        devicetree_restore(&state);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// The fix-up asks for 16 bytes, far less than the blob; the expectations require the copy to keep
// all three pages that 9000 bytes need and the whole blob.
TEST_F(DevicetreeInstall, FixupAskingLessThanBlobStillGetsWholeCopy) {
        FakeFixup &fixup = offer_fixup();
        fixup.steps = { needs(16) };

        std::vector<uint8_t> blob = pattern(9000, 5);
        ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
        EXPECT_EQ(state.page_count, 3u);
        EXPECT_TRUE(pages_hold(state, blob));

        devicetree_restore(&state);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// Warning statuses from the fix-up still count as success, both on the first call and on the call
// after a move; needs(3 * 4096) asks for exactly three pages.
TEST_F(DevicetreeInstall, FixupWarningStillInstalls) {
        for (bool after_move : { false, true }) {
                SCOPED_TRACE(after_move ? "second call, after a move" : "first call");
                // Each iteration has its own fake, so its protocol is uninstalled at the end of
                // the iteration before the object goes away.
                FakeFixup fixup;
                if (after_move)
                        fixup.steps = { needs(3 * 4096), fails(EFI_WARN_WRITE_FAILURE) };
                else
                        fixup.steps = { fails(EFI_WARN_BUFFER_TOO_SMALL) };
                fw.install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL::guid, &fixup.proto);
                // A fresh state, so restore in this iteration removes the table entry entirely.
                DtbInstallState s{};

                std::vector<uint8_t> blob = pattern(100, 14);
                EXPECT_EQ(devicetree_install_from_memory(&s, blob.data(), blob.size()), EFI_SUCCESS);
                EXPECT_EQ(fixup.calls.size(), after_move ? 2u : 1u);
                ASSERT_NE(s.page_count, 0u);
                EXPECT_EQ(installed(), (void *) (uintptr_t) s.pages_address);

                devicetree_restore(&s);
                EXPECT_EQ(installed(), nullptr);
                EXPECT_EQ(fw.live_page_runs(), 0u);
                // At this point exactly one handle offers the fix-up protocol, the one installed
                // in this iteration.
                fw.uninstall_protocol(fw.handles_with(EFI_DT_FIXUP_PROTOCOL::guid).at(0), EFI_DT_FIXUP_PROTOCOL::guid);
        }
}

// An installation that fails after it reserved pages frees them at once and leaves the state with the
// earlier installation, so that restore still undoes that one and no later installation can strand
// the failed attempt's reclaim pages. Only pages the firmware refuses to free stay allocated.
TEST_F(DevicetreeInstall, FailedInstallationFreesItsPagesAndKeepsTheState) {
        // Each case makes a second installation fail. "still too small" refuses the moved copy as
        // well, so only one move is tried. "larger pages refused" makes the second allocation of
        // that installation fail, the one after the fix-up asked for 20000 bytes. "table not
        // installed" fails at the final table call.
        struct {
                const char *name;
                std::vector<FakeFixup::Step> steps;
                void (*inject)(fakefw::Firmware &fw); // just before the failing installation
                EFI_STATUS expect;
                bool first_pages_stay; // the firmware refused to free the first pages of a move
        } cases[] = {
                { "first fix-up fails", { fails(EFI_DEVICE_ERROR) }, nullptr, EFI_DEVICE_ERROR, false },
                { "still too small", { needs(20000), needs(40000) }, nullptr, EFI_BUFFER_TOO_SMALL, false },
                { "second fix-up fails", { needs(20000), fails(EFI_INVALID_PARAMETER) }, nullptr,
                  EFI_INVALID_PARAMETER, false },
                { "larger pages refused", { needs(20000) },
                  [](fakefw::Firmware &fw) { fw.inject.fail_nth_pages = fw.page_allocations() + 2; },
                  EFI_OUT_OF_RESOURCES, false },
                { "first pages not freed", { needs(20000) },
                  [](fakefw::Firmware &fw) {
                          // The next FreePages call fails, which is the free of the first pages
                          // after the move; the installation reports EFI_NOT_FOUND.
                          fw.inject.fail_nth_free_pages = fw.call_count("FreePages") + 1;
                          fw.inject.status = EFI_NOT_FOUND;
                  },
                  EFI_NOT_FOUND, true },
                { "table not installed", {},
                  [](fakefw::Firmware &) { TableCallSpy::install(nullptr, EFI_OUT_OF_RESOURCES); },
                  EFI_OUT_OF_RESOURCES, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Each case starts with a firmware table, so a correct restore must bring it back.
                std::vector<uint8_t> firmware_dtb = pattern(64, 9);
                fw.install_firmware_configuration_table(EFI_DTB_TABLE_GUID, firmware_dtb.data());
                DtbInstallState s{};
                std::vector<uint8_t> first = pattern(100, 6), second = pattern(100, 7);
                // The fix-up protocol is offered only after this first installation, so every
                // recorded fix-up call belongs to the failing installation.
                ASSERT_EQ(devicetree_install_from_memory(&s, first.data(), first.size()), EFI_SUCCESS);
                // Snapshot used to prove that the failed call left the state untouched.
                DtbInstallState before = s;

                FakeFixup fixup;
                fixup.steps = c.steps;
                fw.install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL::guid, &fixup.proto);
                if (c.inject)
                        c.inject(fw);
                EXPECT_EQ(devicetree_install_from_memory(&s, second.data(), second.size()), c.expect);
                TableCallSpy::remove_if_installed();
                // Injections are cleared so that restore and cleanup below run without failures.
                fw.inject = {};

                EXPECT_EQ(s.pages_address, before.pages_address);
                EXPECT_EQ(s.page_count, before.page_count);
                EXPECT_EQ(s.previous_table, before.previous_table);
                EXPECT_EQ(installed(), (void *) (uintptr_t) before.pages_address);
                // Only the first installation's page remains, plus the first pages of the move
                // when their free was refused.
                EXPECT_EQ(fw.live_page_runs(), c.first_pages_stay ? 2u : 1u);
                EFI_PHYSICAL_ADDRESS first_try = 0;
                if (c.first_pages_stay) {
                        ASSERT_FALSE(fixup.calls.empty());
                        // The first fix-up call received the failed installation's first pages.
                        first_try = (uintptr_t) fixup.calls[0].fdt;
                        EXPECT_NE(fw.find_pages(first_try), nullptr);
                }

                devicetree_restore(&s);
                EXPECT_EQ(installed(), firmware_dtb.data());
                EXPECT_EQ(fw.live_page_runs(), c.first_pages_stay ? 1u : 0u);

                if (c.first_pages_stay) {
                        // 100 bytes took a single page, freed here so the next case starts with no
                        // leftover runs.
                        EXPECT_EQ(BS->FreePages(first_try, 1), EFI_SUCCESS);
                }
                fw.uninstall_protocol(fw.handles_with(EFI_DT_FIXUP_PROTOCOL::guid).at(0), EFI_DT_FIXUP_PROTOCOL::guid);
                fw.hand_on_configuration_table(EFI_DTB_TABLE_GUID);
                // A null table removes the devicetree entry, so the next case starts with no
                // table.
                BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
        }
}

TEST_F(DevicetreeInstall, AllocationFailureKeepsEarlierInstallation) {
        std::vector<uint8_t> first = pattern(100, 7), second = pattern(100, 8);
        ASSERT_EQ(devicetree_install_from_memory(&state, first.data(), first.size()), EFI_SUCCESS);
        DtbInstallState before = state;

        // page_allocations() + 1 makes the very next page allocation fail, which is the second
        // installation's copy.
        fw.inject.fail_nth_pages = fw.page_allocations() + 1;
        EXPECT_EQ(devicetree_install_from_memory(&state, second.data(), second.size()), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(state.pages_address, before.pages_address);
        EXPECT_EQ(state.page_count, before.page_count);
        EXPECT_EQ(state.previous_table, before.previous_table);
        EXPECT_EQ(installed(), (void *) (uintptr_t) before.pages_address);

        devicetree_restore(&state);
        // The state still describes the first installation, which replaced no table, so restore
        // leaves no entry.
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// Each installation records the table it replaced, so after three installations previous_table is
// the first add-on's copy.
TEST_F(DevicetreeInstall, RestoreUndoesOnlyTheLastInstallation) {
        std::vector<uint8_t> embedded = pattern(100, 10), addon1 = pattern(5000, 11), addon2 = pattern(200, 12);
        ASSERT_EQ(devicetree_install_from_memory(&state, embedded.data(), embedded.size()), EFI_SUCCESS);
        void *embedded_copy = installed();
        ASSERT_EQ(devicetree_install_from_memory(&state, addon1.data(), addon1.size()), EFI_SUCCESS);
        void *addon1_copy = installed();
        ASSERT_EQ(devicetree_install_from_memory(&state, addon2.data(), addon2.size()), EFI_SUCCESS);
        EXPECT_EQ(state.previous_table, addon1_copy);

        devicetree_restore(&state);
        // The kernel-facing table is the first add-on's copy again, which therefore stays allocated.
        EXPECT_EQ(installed(), addon1_copy);
        EXPECT_EQ(std::memcmp(addon1_copy, addon1.data(), addon1.size()), 0);
        // The embedded copy takes one page and the first add-on's copy takes two; only the second
        // add-on's page was freed.
        EXPECT_EQ(fw.live_page_runs(), 2u);
        // The embedded copy is no longer referenced by any table, yet its pages stay allocated.
        EXPECT_NE(fw.find_pages((uintptr_t) embedded_copy), nullptr);
        fw.hand_on(embedded_copy);
        fw.hand_on_configuration_table(EFI_DTB_TABLE_GUID);
}

TEST_F(DevicetreeInstall, RestoreKeepsPagesWhenTableCannotBePutBack) {
        std::vector<uint8_t> blob = pattern(100, 13);
        ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
        DtbInstallState before = state;

        // The put-back is forced to fail, so the pages must not be freed while the table still
        // points at them.
        TableCallSpy::install(&state, EFI_OUT_OF_RESOURCES);
        devicetree_restore(&state);
        TableCallSpy::remove();
        // One attempt at the table, with no retry.
        EXPECT_EQ(TableCallSpy::pages_alive.size(), 1u);
        EXPECT_NE(fw.find_pages(before.pages_address), nullptr) << "the installed copy must stay valid";
        EXPECT_EQ(installed(), (void *) (uintptr_t) before.pages_address);
        EXPECT_EQ(state.page_count, before.page_count);

        // With the spy removed, a second restore of the unchanged state succeeds and frees the
        // pages.
        devicetree_restore(&state);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

TEST_F(DevicetreeInstall, RestoreOfZeroedStateDoesNothing) {
        // Baseline, since the fixture may have made table calls earlier.
        unsigned calls = fw.call_count("InstallConfigurationTable");
        devicetree_restore(&state);
        EXPECT_EQ(fw.call_count("InstallConfigurationTable"), calls);
        EXPECT_EQ(fw.call_count("FreePages"), 0u);
}

// Each call below breaks an invariant that the callers keep; the report must name it.
TEST_F(DevicetreeInstall, BrokenInvariantsHalt) {
        // A call that halts may leave allocations behind.
        fw.ignore_leaks();
        uint8_t byte = 0;
        struct {
                const char *assertion;
                std::function<void()> call;
        } cases[] = {
                { "dtb_buffer && dtb_length > 0", [&] { devicetree_install_from_memory(&state, nullptr, 10); } },
                { "dtb_buffer && dtb_length > 0", [&] { devicetree_install_from_memory(&state, &byte, 0); } },
                { "blob", [] { devicetree_get_compatible(nullptr); } },
                { "blob", [] { devicetree_match_by_compatible(nullptr, 100, "x"); } },
        };
        // Runs each call and expects a halt whose report contains the given assertion text.
        for (auto &c : cases)
                expect_halt(c.call, c.assertion);
}

} // namespace
