// Pool and page allocation with accounting. Page runs are real mappings at the addresses handed out,
// so AllocateMaxAddress below 4 GiB gives memory that is really there.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "fakefw-internal.h"
#include "host-firmware.h"

namespace fakefw {

using host::map_at;
using host::map_below;

namespace {

// Fresh pool memory is not zeroed by firmware; a pattern makes reads of uninitialised bytes visible.
constexpr uint8_t POOL_FILL = 0xaf;
// Written over a block on FreePool and different from the fresh fill, so a use after free reads a
// pattern distinct from uninitialised memory.
constexpr uint8_t POOL_FREED_FILL = 0xdf;

std::string hex(uint64_t v) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%llx", (unsigned long long) v);
        return buf;
}

} // namespace

// Drops the host mapping; unquarantine uses it to remove the no-access reservation left by
// free_pages before the range is mapped again.
void release_page_range(uint64_t addr, size_t pages) {
        munmap((void *) (uintptr_t) addr, pages * EFI_PAGE_SIZE);
}

// Counts every attempt, including ones that then fail, so the n-th settings count calls, not
// successes. A zero setting disables its check, and the first match returns inject.status. The
// pool_limit test avoids underflow by comparing bytes to the limit first. For example, limit 100,
// 60 in use and a request of 50: 60 > 50, so it fails.
EFI_STATUS Firmware::check_alloc_injection(bool pool, uint64_t bytes) {
        n_allocs_++;
        uint64_t n = pool ? ++n_pool_allocs_ : ++n_page_allocs_;
        if (inject.fail_nth_any && n_allocs_ == inject.fail_nth_any)
                return inject.status;
        if (pool && inject.fail_nth_pool && n == inject.fail_nth_pool)
                return inject.status;
        if (!pool && inject.fail_nth_pages && n == inject.fail_nth_pages)
                return inject.status;
        if (pool && inject.fail_pool_larger_than && bytes > inject.fail_pool_larger_than)
                return inject.status;
        if (pool && inject.pool_limit && (bytes > inject.pool_limit || pool_in_use_ > inject.pool_limit - bytes))
                return inject.status;
        if (!pool && inject.fail_pages_larger_than && bytes > inject.fail_pages_larger_than)
                return inject.status;
        return EFI_SUCCESS;
}

static bool valid_memory_type(EFI_MEMORY_TYPE mt) {
        // OEM and OS loader ranges (0x70000000 and up) are allowed; the UEFI range ends before EfiMaxMemoryType.
        if ((uint32_t) mt >= 0x70000000u)
                return true;
        // Conventional, persistent and unaccepted memory are refused, as are values from
        // EfiMaxMemoryType up to the OEM range.
        return mt < EfiMaxMemoryType && mt != EfiConventionalMemory && mt != EfiPersistentMemory &&
               mt != EfiUnacceptedMemoryType;
}

EFI_STATUS Firmware::allocate_pool(EFI_MEMORY_TYPE mt, UINTN size, void **buffer) {
        note("AllocatePool");
        if (!buffer || !valid_memory_type(mt))
                return EFI_INVALID_PARAMETER;
        EFI_STATUS s = check_alloc_injection(true, size);
        if (s != EFI_SUCCESS)
                return s;
        // Requests over 2^40 bytes fail before malloc. A zero-byte request still gets its own
        // one-byte block, so it can be tracked and freed.
        if (size > (UINTN) 1 << 40)
                return EFI_OUT_OF_RESOURCES;
        void *p = malloc(size ? size : 1);
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        fill_bytes(p, POOL_FILL, size);
        // Keyed by the returned pointer; serial is the pool counter after this call's increment,
        // i.e. this block's pool allocation number.
        pool_[(uintptr_t) p] = PoolBlock{ p, size, mt, false, false, n_pool_allocs_ };
        pool_in_use_ += size;
        *buffer = p;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::free_pool(void *buffer) {
        note("FreePool");
        auto it = pool_.find((uintptr_t) buffer);
        if (!buffer || it == pool_.end()) {
                violation("FreePool of a pointer that is not a pool block: " + hex((uintptr_t) buffer));
                return EFI_INVALID_PARAMETER;
        }
        // The block keeps its map entry, so a second FreePool finds it marked freed and can name
        // its serial.
        if (it->second.freed) {
                violation("FreePool of a pool block freed before (#" + std::to_string(it->second.serial) + ")");
                return EFI_INVALID_PARAMETER;
        }
        // Freed blocks stay allocated (poisoned) so a second free is recognised and never hits a new block.
        it->second.freed = true;
        // pool_in_use_ counts live bytes only, which is what the pool_limit injection check
        // compares against.
        pool_in_use_ -= it->second.size;
        fill_bytes(buffer, POOL_FREED_FILL, it->second.size);
        return EFI_SUCCESS;
}

size_t Firmware::live_pool_blocks() const {
        size_t n = 0;
        for (auto &[a, b] : pool_)
                if (!b.freed)
                        n++;
        return n;
}

// Only an exact block start matches, not a pointer inside a block; freed blocks give null like
// unknown pointers.
const PoolBlock *Firmware::find_pool(const void *p) const {
        auto it = pool_.find((uintptr_t) p);
        if (it == pool_.end() || it->second.freed)
                return nullptr;
        return &it->second;
}

// Freed pages may be asked for again by address: their reservation goes first.
void Firmware::unquarantine(uint64_t addr, size_t pages) {
        // Each quarantined range is split against [addr, end): disjoint ranges are kept whole, the
        // overlap is unmapped, and leftover head and tail pieces are kept. For example, quarantine
        // (0x10000, 4 pages) with a request for 0x11000, 1 page unmaps 0x11000 and keeps (0x10000,
        // 1) and (0x12000, 2).
        uint64_t end = addr + pages * EFI_PAGE_SIZE;
        std::vector<std::pair<uint64_t, size_t>> kept;
        for (auto &[a, n] : freed_pages_) {
                uint64_t e = a + n * EFI_PAGE_SIZE;
                if (e <= addr || a >= end) {
                        kept.emplace_back(a, n);
                        continue;
                }
                uint64_t lo = a > addr ? a : addr, hi = e < end ? e : end;
                release_page_range(lo, (hi - lo) / EFI_PAGE_SIZE);
                if (a < lo)
                        kept.emplace_back(a, (lo - a) / EFI_PAGE_SIZE);
                if (hi < e)
                        kept.emplace_back(hi, (e - hi) / EFI_PAGE_SIZE);
        }
        freed_pages_ = kept;
}

EFI_STATUS Firmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS *memory) {
        note("AllocatePages");
        if (!memory || type >= MaxAllocateType || !valid_memory_type(mt))
                return EFI_INVALID_PARAMETER;
        // 2^28 pages of 4 KiB is 1 TiB. Both limits are decided before check_alloc_injection, so
        // rejected sizes don't move the injection counters.
        if (pages == 0 || pages > ((uint64_t) 1 << 28)) // zero pages, or more than 1 TiB
                return pages == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
        size_t bytes = pages * EFI_PAGE_SIZE;
        EFI_STATUS s = check_alloc_injection(false, bytes);
        if (s != EFI_SUCCESS)
                return s;

        void *p = nullptr;
        // AllocateMaxAddress reads *memory as the highest acceptable address. AllocateAddress
        // needs an aligned address and first releases any quarantine there; a refused mapping
        // there is EFI_NOT_FOUND rather than out of resources.
        switch (type) {
        case AllocateAnyPages:
                p = map_at(0, bytes, false);
                break;
        case AllocateMaxAddress:
                p = map_below(*memory, bytes);
                break;
        case AllocateAddress:
                if (*memory & (EFI_PAGE_SIZE - 1))
                        return EFI_INVALID_PARAMETER;
                unquarantine(*memory, pages);
                p = map_at(*memory, bytes, true);
                if (!p)
                        return EFI_NOT_FOUND;
                break;
        default:
                return EFI_INVALID_PARAMETER;
        }
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        uint64_t addr = (uintptr_t) p;
        // Run records need aligned starts, since find_pages and free_pages do page arithmetic from
        // run.addr.
        if (addr & (EFI_PAGE_SIZE - 1)) {
                ADD_FAILURE() << "fake firmware: mmap returned an unaligned address";
                munmap(p, bytes);
                return EFI_OUT_OF_RESOURCES;
        }
        fill_bytes(p, POOL_FILL, bytes);
        // Each allocation becomes one run keyed by its start address, with the page-allocation
        // counter as its serial.
        pages_[addr] = PageRunRec{ addr, pages, mt, false, n_page_allocs_ };
        *memory = addr;
        return EFI_SUCCESS;
}

// Any allocated pages may be freed, including the head or tail of a run (as an aligned allocator
// trims its over-allocation); freeing pages that are not allocated is a rule violation.
EFI_STATUS Firmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
        note("FreePages");
        // Fails the n-th FreePages call, as counted by call_count, before any check, so nothing is
        // freed or recorded as freed.
        if (inject.fail_nth_free_pages && call_count("FreePages") == inject.fail_nth_free_pages)
                return inject.status;
        if (memory & (EFI_PAGE_SIZE - 1)) {
                violation("FreePages of an unaligned address " + hex(memory));
                return EFI_INVALID_PARAMETER;
        }
        if (pages == 0 || pages > ((uint64_t) 1 << 28)) {
                violation("FreePages of " + std::to_string(pages) + " pages at " + hex(memory));
                return EFI_INVALID_PARAMETER;
        }
        uint64_t end = memory + pages * EFI_PAGE_SIZE;
        // upper_bound then a step back gives the run starting at or below memory. If every run
        // starts above it, the first run is taken and the range check rejects it. An empty map
        // yields an empty run at 0, also rejected.
        auto it = pages_.upper_bound(memory);
        if (it != pages_.begin())
                --it;
        PageRunRec run = it != pages_.end() ? it->second : PageRunRec{ 0, 0, EfiLoaderData, false, 0 };
        uint64_t run_end = run.addr + run.pages * EFI_PAGE_SIZE;
        // The whole range must lie inside one run, so a range spanning two adjacent allocated runs
        // is refused. Overlap with the quarantine is reported as a double free; both cases return
        // EFI_NOT_FOUND.
        if (memory < run.addr || end > run_end) {
                for (auto &[a, n] : freed_pages_)
                        if (memory < a + n * EFI_PAGE_SIZE && end > a) {
                                violation("FreePages of pages freed before: " + hex(memory));
                                return EFI_NOT_FOUND;
                        }
                violation("FreePages of pages not allocated: " + hex(memory) + ", " + std::to_string(pages) + " pages");
                return EFI_NOT_FOUND;
        }
        // The run record is replaced by its surviving head and tail, which keep its type and
        // serial. For example, run 0x20000 of 8 pages freeing 0x22000 for 2 leaves (0x20000, 2)
        // and (0x24000, 4).
        pages_.erase(it);
        forget_page_attributes(memory, pages);
        if (memory > run.addr) {
                PageRunRec head = run;
                head.pages = (memory - run.addr) / EFI_PAGE_SIZE;
                pages_[head.addr] = head;
        }
        if (end < run_end) {
                PageRunRec tail = run;
                tail.addr = end;
                tail.pages = (run_end - end) / EFI_PAGE_SIZE;
                pages_[tail.addr] = tail;
        }
        // Freed pages stay reserved without access, so a late use faults and the addresses are not reused.
        mmap((void *) (uintptr_t) memory, pages * EFI_PAGE_SIZE, PROT_NONE,
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        freed_pages_.emplace_back(memory, pages);
        return EFI_SUCCESS;
}

// Counts runs, not pages; a partial free in the middle of a run raises it by one.
size_t Firmware::live_page_runs() const {
        return pages_.size();
}

// Finds the run containing addr, not only one starting there; the end is exclusive.
const PageRunRec *Firmware::find_pages(uint64_t addr) const {
        auto it = pages_.upper_bound(addr);
        if (it == pages_.begin())
                return nullptr;
        --it;
        if (addr < it->second.addr + it->second.pages * EFI_PAGE_SIZE)
                return &it->second;
        return nullptr;
}

std::vector<PageRunRec> Firmware::page_runs() const {
        std::vector<PageRunRec> r;
        for (auto &[a, run] : pages_)
                r.push_back(run);
        return r;
}

// Unlike pool_, which keeps freed blocks for double-free detection, this lists live blocks only.
std::vector<PoolBlock> Firmware::pool_blocks() const {
        std::vector<PoolBlock> r;
        for (auto &[a, b] : pool_)
                if (!b.freed)
                        r.push_back(b);
        return r;
}

} // namespace fakefw
