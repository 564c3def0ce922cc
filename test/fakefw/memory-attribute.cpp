// EFI_MEMORY_ATTRIBUTE_PROTOCOL: page attributes of allocated pages, mirrored into the host protection of
// the fake's page mappings, so that a write into a read-only page faults as it would on a machine.
#include <sys/mman.h>

#include "fakefw-internal.h"

namespace fakefw {

namespace {

// The bits Set and Clear accept; a request carrying any bit outside these three is refused with
// EFI_INVALID_PARAMETER. For example, RO|XP passes, while RO plus any other bit fails.
constexpr uint64_t KNOWN_ATTRIBUTES = EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP;

// Looks up the installed fake. With none it records a test failure and returns null, and each
// protocol entry then answers EFI_UNSUPPORTED without touching memory.
Firmware *firmware() {
        Firmware *fw = Firmware::current();
        if (!fw)
                ADD_FAILURE() << "memory attribute protocol called with no fake firmware installed";
        return fw;
}

// The three entry points only pack their arguments into a MemoryAttributeCall tagged 'G', 'S' or
// 'C' and pass it on. Get hands over its out pointer with zero attributes; Set and Clear hand over
// no out pointer.
EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                 uint64_t *attributes) {
        Firmware *fw = firmware();
        return fw ? fw->memory_attribute_call(self, { 'G', base, length, 0 }, attributes) : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                 uint64_t attributes) {
        Firmware *fw = firmware();
        return fw ? fw->memory_attribute_call(self, { 'S', base, length, attributes }, nullptr) : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                   uint64_t attributes) {
        Firmware *fw = firmware();
        return fw ? fw->memory_attribute_call(self, { 'C', base, length, attributes }, nullptr) : EFI_UNSUPPORTED;
}

// Code-typed allocations default to executable (no XP) in memory_attributes; every other type
// defaults to XP.
bool is_code(EFI_MEMORY_TYPE type) {
        return type == EfiLoaderCode || type == EfiBootServicesCode || type == EfiRuntimeServicesCode;
}

// RP takes every access, RO the writes; XP has no host counterpart here.
int host_protection(uint64_t attributes) {
        if (attributes & EFI_MEMORY_RP)
                return PROT_NONE;
        return (attributes & EFI_MEMORY_RO) ? PROT_READ : PROT_READ | PROT_WRITE;
}

// Changes exactly one page at addr, so callers loop page by page. A failing mprotect is reported
// as a test failure but not returned, so the recorded attributes still change.
void protect(uint64_t addr, uint64_t attributes) {
        if (mprotect((void *) (uintptr_t) addr, EFI_PAGE_SIZE, host_protection(attributes)) != 0)
                ADD_FAILURE() << "fake firmware: mprotect failed";
}

} // namespace

// Each call adds a separate instance on its own new handle, owned by memory_attribute_protocols_.
// Being behind a unique_ptr, the returned reference and &proto stay put as more instances are
// added, which memory_attribute_call relies on to match self.
FakeMemoryAttribute &Firmware::install_memory_attribute() {
        auto r = std::make_unique<FakeMemoryAttribute>();
        r->proto.GetMemoryAttributes = get_attributes;
        r->proto.SetMemoryAttributes = set_attributes;
        r->proto.ClearMemoryAttributes = clear_attributes;
        HandleRec *h = new_handle(false);
        h->protos.push_back({ EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, &r->proto, false });
        memory_attribute_protocols_.push_back(std::move(r));
        return *memory_attribute_protocols_.back();
}

// Rounds addr down to its page; recorded attributes win, else the memory type's default. For
// example, 0x5123 with 4 KiB pages looks up 0x5000. An address outside every run fails the test
// and reports 0.
uint64_t Firmware::memory_attributes(uint64_t addr) const {
        uint64_t page = addr & ~(EFI_PAGE_SIZE - 1);
        const PageRunRec *run = find_pages(page);
        if (!run) {
                ADD_FAILURE() << "memory_attributes: no allocated page at " << addr;
                return 0;
        }
        auto it = page_attributes_.find(page);
        if (it != page_attributes_.end())
                return it->second;
        return is_code(run->type) ? 0 : EFI_MEMORY_XP;
}

// Steps run by run rather than page by page: each step jumps to the end of the run holding addr. A
// range crossing adjacent runs passes, any gap returns false, and zero length returns true.
bool Firmware::pages_allocated(uint64_t addr, uint64_t length) const {
        uint64_t end = addr + length;
        while (addr < end) {
                const PageRunRec *run = find_pages(addr);
                if (!run)
                        return false;
                addr = run->addr + run->pages * EFI_PAGE_SIZE;
        }
        return true;
}

// Freed pages keep no attributes: the next owner gets plain read-write memory.
void Firmware::forget_page_attributes(uint64_t addr, size_t pages) {
        // lower_bound starts at the first recorded page at or above addr. Each recorded page below
        // the end of the freed range is set back to host read-write before its entry is dropped.
        auto it = page_attributes_.lower_bound(addr);
        while (it != page_attributes_.end() && it->first < addr + pages * EFI_PAGE_SIZE) {
                protect(it->first, 0);
                it = page_attributes_.erase(it);
        }
}

EFI_STATUS Firmware::memory_attribute_call(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, MemoryAttributeCall call,
                                           uint64_t *attributes) {
        note(call.op == 'G' ? "MemoryAttribute.Get" : call.op == 'S' ? "MemoryAttribute.Set" : "MemoryAttribute.Clear");
        // The instance is found by comparing self with each installed proto's address. An unknown
        // pointer is a violation and lands in no calls list.
        FakeMemoryAttribute *rec = nullptr;
        for (auto &r : memory_attribute_protocols_)
                if (&r->proto == self)
                        rec = r.get();
        if (!rec) {
                violation("memory attribute call on an unknown protocol instance");
                return EFI_INVALID_PARAMETER;
        }
        // Every call on a known instance is logged before validation, and answer writes the final
        // status into that entry, so tests also see rejected calls.
        rec->calls.push_back(call);
        auto answer = [&](EFI_STATUS s) {
                rec->calls.back().status = s;
                return s;
        };

        // A test hook may refuse the call before any check; returning EFI_SUCCESS lets it go on
        // normally.
        if (rec->fail) {
                EFI_STATUS s = rec->fail(call);
                if (s != EFI_SUCCESS)
                        return answer(s);
        }

        // Whole pages only, and attribute bits this protocol knows.
        uint64_t end;
        // Base and length must be page-aligned and nonzero, and base+length must not wrap; end is
        // valid only once this passes. For example, base 0x1000 with length 0x1800 fails as a
        // partial page.
        if (call.length == 0 || (call.base & (EFI_PAGE_SIZE - 1)) || (call.length & (EFI_PAGE_SIZE - 1)) ||
            __builtin_add_overflow(call.base, call.length, &end))
                return answer(EFI_INVALID_PARAMETER);
        // Get needs an out pointer; Set and Clear need at least one bit, and only known bits.
        if (call.op == 'G' ? !attributes : (call.attributes == 0 || (call.attributes & ~KNOWN_ATTRIBUTES)))
                return answer(EFI_INVALID_PARAMETER);
        // Only memory the firmware handed out: anything else belongs to the host process.
        if (!pages_allocated(call.base, call.length))
                return answer(EFI_UNSUPPORTED);

        // Get reports the first page's value only if every page in the range matches it. A mixed
        // range gives EFI_NO_MAPPING and leaves *attributes untouched.
        if (call.op == 'G') {
                uint64_t first = memory_attributes(call.base);
                for (uint64_t p = call.base + EFI_PAGE_SIZE; p < end; p += EFI_PAGE_SIZE)
                        if (memory_attributes(p) != first)
                                return answer(EFI_NO_MAPPING);
                *attributes = first;
                return answer(EFI_SUCCESS);
        }

        // Set ORs and Clear masks the bits into each page's effective attributes, type default
        // included, then stores the result explicitly and reprotects the page. For example,
        // clearing XP on a data page turns default XP into a stored 0, with host read-write.
        for (uint64_t p = call.base; p < end; p += EFI_PAGE_SIZE) {
                uint64_t a = memory_attributes(p);
                a = call.op == 'S' ? a | call.attributes : a & ~call.attributes;
                page_attributes_[p] = a;
                protect(p, a);
        }
        return answer(EFI_SUCCESS);
}

} // namespace fakefw
