// Host-side pieces that both firmwares of the tests share: the fake firmware of the host tests and the
// fuzz firmware, which links no GoogleTest. Page runs are real mappings at the addresses firmware would
// hand out, so that memory asked for below 4 GiB (or 640 KiB) really lies there.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "efi/efi.h"

namespace host {

// A read-write mapping of `bytes` at `hint` (exactly there when `fixed`), or null.
inline void *map_at(uint64_t hint, size_t bytes, bool fixed) {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
        if (fixed)
                flags |= MAP_FIXED_NOREPLACE;
        void *p = mmap((void *) (uintptr_t) hint, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (p == MAP_FAILED)
                return nullptr;
        if (fixed && (uintptr_t) p != hint) { // kernels without MAP_FIXED_NOREPLACE treat it as a hint
                munmap(p, bytes);
                return nullptr;
        }
        return p;
}

// A mapping that ends at or below max_address (inclusive), or null.
inline void *map_below(uint64_t max_address, size_t bytes) {
        if (bytes == 0 || bytes - 1 > max_address)
                return nullptr;
        uint64_t last_start = (max_address - (bytes - 1)) & ~(EFI_PAGE_SIZE - 1);
        if (max_address >= 0x7fffffffffffULL) {
                void *p = map_at(0, bytes, false);
                if (p)
                        return p;
        }
#ifdef MAP_32BIT
        if (max_address >= 0x7fffffffULL) {
                void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
                if (p != MAP_FAILED) {
                        if ((uint64_t) (uintptr_t) p + bytes - 1 <= max_address)
                                return p;
                        munmap(p, bytes);
                }
        }
#endif
        // Walk down from the highest start that fits, as firmware fills from the top; finely in the low
        // megabytes, where the real-mode limits lie (the kernel's command line below 640 KiB).
        const uint64_t floor = 0x10000; // the usual mmap_min_addr; the zero page stays unmapped
        for (uint64_t start = last_start; start >= floor;) {
                void *p = map_at(start, bytes, true);
                if (p)
                        return p;
                uint64_t step = start > 0x4000000 ? 0x1000000 : 0x10000;
                if (start < floor + step)
                        break;
                start -= step;
        }
        return nullptr;
}

// The variadic pairs end with a null GUID pointer; they are read with the Microsoft va_list, as the
// caller passes them in the Microsoft convention.
inline std::vector<std::pair<const EFI_GUID *, void *>> protocol_pairs(__builtin_ms_va_list ap) {
        std::vector<std::pair<const EFI_GUID *, void *>> pairs;
        for (;;) {
                const EFI_GUID *g = __builtin_va_arg(ap, const EFI_GUID *);
                if (!g)
                        break;
                void *i = __builtin_va_arg(ap, void *);
                pairs.emplace_back(g, i);
        }
        return pairs;
}

} // namespace host
