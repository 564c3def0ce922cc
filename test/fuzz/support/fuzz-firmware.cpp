/*
 * Stands in for UEFI firmware inside the fuzzing process: install_tables points the stub's ST, BS
 * and RT at tables whose services are the functions here. Pages and pools come from the host heap,
 * with page runs kept under masked keys so that ASan reports late uses and LeakSanitizer reports
 * lost runs. Protocols, handles and configuration tables live in fixed arrays, and images are laid
 * out by a small PE loader once the installed security protocol accepts them. fuzz_firmware_setup
 * must run before each input: it drops the last input's images, protocols, tables, variables and
 * policies, but keeps its live page runs. The fuzz_firmware_* calls let targets install protocols,
 * tables and variables, inject failures and read counters back.
 */
#include "fuzz-firmware.h"
#include "host-firmware.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "efi/loaded-image.h"
#include "efi/memory-attribute.h"
#include "efi/security-arch.h"
#include "efi/simple-fs.h"
#include "efi/simple-text-output.h"
#include "fuzz-cpu.h"
#include "fuzz-kernel.h"

namespace {

// The one stall length bs_stall treats as a halt. 60,000,000 µs is 60 s, so a shorter pause never
// matches it.
constexpr UINTN HALT_STALL_US = 60000000;
// Larger requests are refused as a real machine would refuse them; the stub then halts where it uses a
// halting allocator, which surfaces allocations whose size outside bytes control.
constexpr uint64_t DEFAULT_ALLOCATION_LIMIT = 1ULL << 30;
// Size of the tables array. bs_install_configuration_table answers EFI_OUT_OF_RESOURCES past it,
// and fuzz_firmware_install_configuration_table turns that into an abort.
constexpr size_t MAX_TABLES = 16;
// Rows in the flat protocol database; add_protocol aborts past this count rather than dropping an
// interface.
constexpr size_t MAX_PROTOCOLS = 128;
// Handles new_handle can give out between two calls of fuzz_firmware_setup; asking for one more
// aborts.
constexpr size_t MAX_HANDLES = 128;
// Characters of console text kept for the halt report; older text is shifted out.
constexpr size_t CONSOLE_TAIL = 512;
// Upper bound on one device path's bytes, so fuzz_device_path_size stops on a path whose end node
// never comes instead of walking on through memory.
constexpr size_t DEVICE_PATH_MAX = 64 * 1024;

// One row of the protocol database. A handle with several protocols takes one row per GUID, and
// rows keep their install order, which decides which row find_protocol returns first.
struct Protocol {
        EFI_HANDLE handle;
        EFI_GUID guid;
        void *interface;
};

// The tables the stub reaches through ST, BS and RT. Because they are globals, every service that
// install_tables leaves unset is a null pointer.
EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
SIMPLE_TEXT_OUTPUT_MODE con_mode;
// Entries 0 to NumberOfTableEntries - 1 are live and packed. A removal shifts the later entries
// down, so the system table's count covers them exactly.
EFI_CONFIGURATION_TABLE tables[MAX_TABLES];
Protocol protocols[MAX_PROTOCOLS];
// Rows of protocols in use; remove_protocol keeps them packed below this count.
size_t n_protocols;
// One byte more than the tail holds, for the NUL that lets report_halt print it as a C string.
char console_tail[CONSOLE_TAIL + 1];
size_t console_len;
// Newlines written through OutputString, read back by fuzz_firmware_console_lines.
size_t console_lines;
// Bumped before each read in bs_get_next_monotonic_count, so successive calls return increasing
// values, starting at 1 for the process.
uint64_t monotonic_count;
// Largest single page, pool, image or file allocation granted, in bytes; fuzz_firmware_setup puts
// the default back.
uint64_t allocation_limit = DEFAULT_ALLOCATION_LIMIT;
// A one-shot status: the next InstallMultipleProtocolInterfaces returns it and sets it back to
// EFI_SUCCESS.
EFI_STATUS fail_next_install;
// When set, bs_free_pool hands each block to it just before freeing, so a target can inspect pool
// contents as they are released.
void (*free_pool_hook)(void *);
// Handles that the fake firmware hands out: addresses of this array, never dereferenced by the stub.
uint8_t own_handles[MAX_HANDLES];
// Next free slot of own_handles. fuzz_firmware_setup resets it, so the same handle values come
// back for each input.
size_t n_own_handles;

// Reports a misuse of the firmware by the code under test and aborts, which libFuzzer records as a
// crash.
[[noreturn]] void fail(const char *what) {
        fprintf(stderr, "fuzz firmware: %s\n", what);
        abort();
}

// Addresses kept here are XORed with a mask: LeakSanitizer scans memory for pointers, and a plain
// address would hide every run that the stub forgot to free.
constexpr uint64_t PAGE_KEY_MASK = 0x5a5a5a5a5a5a5a5aULL;

// Live page runs by their masked start. A run may be released in parts, as firmware allows (the aligned
// allocator gives back the pages around the run it keeps), so each run names the heap block it lies in.
// Runs below 4 GiB are mappings of their own (mapped), released with munmap page by page.
struct PageRunRec {
        // Length of the run in pages; a partial free shortens it or splits it into new records.
        uint64_t pages;
        // Masked start of the heap block the run was carved from, shared by every piece of a split
        // run. It is 0 for mapped runs, which have no block.
        uint64_t block; // masked
        // True for runs served by map_below: they are unmapped on release instead of being
        // poisoned and counted against a block.
        bool mapped;
};
// Heap blocks by their masked address: the pages they hold and those still allocated.
struct PageBlock {
        // Pages the heap block was allocated with, used to unpoison it whole before it is freed.
        uint64_t pages;
        // Pages of the block that still lie in some live run; the block is freed when this reaches
        // 0.
        uint64_t live_pages;
};

std::map<uint64_t, PageRunRec> &page_runs() {
        static std::map<uint64_t, PageRunRec> runs;
        return runs;
}

std::map<uint64_t, PageBlock> &page_blocks() {
        static std::map<uint64_t, PageBlock> blocks;
        return blocks;
}

// Memory attributes by page address (only pages that carry any).
std::map<uint64_t, uint64_t> &page_attributes() {
        // Built on first use, like the other maps and lists here, so it exists even when
        // fuzz_firmware_setup runs from the constructor before ordinary globals are initialised.
        static std::map<uint64_t, uint64_t> attrs;
        return attrs;
}

// True when any page overlapping [p, p + n) carries EFI_MEMORY_RO. The start is rounded down to
// its page, so p = 0x1ff0 with n = 0x20 checks the pages at 0x1000 and 0x2000. An empty map or n =
// 0 answers false at once.
bool range_read_only(const void *p, size_t n) {
        auto &attrs = page_attributes();
        if (attrs.empty() || n == 0)
                return false;
        uint64_t start = (uint64_t) (uintptr_t) p & ~(uint64_t) (EFI_PAGE_SIZE - 1);
        uint64_t end = (uint64_t) (uintptr_t) p + n;
        for (auto it = attrs.lower_bound(start); it != attrs.end() && it->first < end; it++)
                if (it->second & EFI_MEMORY_RO)
                        return true;
        return false;
}

// The stub's memcpy and memset route here while BS is set, so these must not call them back: ASan's
// own entry points copy and fill (overlapping copies included) and check every byte they touch.
extern "C" void *__asan_memmove(void *dst, const void *src, size_t n);
extern "C" void *__asan_memset(void *p, int c, size_t n);

// Move semantics, so overlapping source and destination are copied correctly, as CopyMem requires.
void copy_bytes(void *dst, const void *src, size_t n) {
        __asan_memmove(dst, src, n);
}

// Keeps only the last CONSOLE_TAIL characters. When the tail is full, the oldest character is
// dropped by shifting the rest left by one, and the new one goes at the end.
void console_append(char c) {
        if (console_len == CONSOLE_TAIL) {
                for (size_t i = 1; i < CONSOLE_TAIL; i++)
                        console_tail[i - 1] = console_tail[i];
                console_len--;
        }
        console_tail[console_len++] = c;
        // The tail is NUL-terminated after every append, so it can be printed at any moment.
        console_tail[console_len] = 0;
}

// Reached only through bs_stall; it prints the kept console text, so the report shows what the
// stub said before halting.
[[noreturn]] void report_halt(void) {
        fprintf(stderr, "fuzz firmware: the stub halted; last console text:\n%s\n", console_tail);
        abort();
}

// ---- console ----

EFI_STATUS EFIAPI con_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
        return EFI_SUCCESS;
}

// Records the text for the halt report, counting newlines and tracking only the cursor column. A
// CR or LF resets the column, and any unit at or above 0x80 is kept as '?'.
EFI_STATUS EFIAPI con_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
        if (!s)
                return EFI_INVALID_PARAMETER;
        for (; *s; s++) {
                if (*s == u'\n')
                        console_lines++;
                if (*s == u'\r' || *s == u'\n')
                        con_mode.CursorColumn = 0;
                else
                        con_mode.CursorColumn++;
                console_append(*s < 0x80 ? (char) *s : '?');
        }
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
        return EFI_SUCCESS;
}

// One text mode, number 0, of 80 columns by 25 rows; any other mode number is unsupported, in line
// with MaxMode = 1.
EFI_STATUS EFIAPI con_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
        if (mode != 0)
                return EFI_UNSUPPORTED;
        *columns = 80;
        *rows = 25;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
        return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI con_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
        con_mode.Attribute = (int32_t) attribute;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
        con_mode.CursorColumn = 0;
        con_mode.CursorRow = 0;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
        con_mode.CursorColumn = (int32_t) column;
        con_mode.CursorRow = (int32_t) row;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
        con_mode.CursorVisible = visible;
        return EFI_SUCCESS;
}

// ---- memory ----

EFI_TPL EFIAPI bs_raise_tpl(EFI_TPL) {
        return 4; // TPL_APPLICATION
}

// Raising and restoring the task priority changes nothing, because no events or timers run in this
// firmware.
void EFIAPI bs_restore_tpl(EFI_TPL) {}

using host::map_below;

// Serves page-aligned pages from the host heap. With AllocateMaxAddress, a run whose end passes
// the given limit is moved into a mapping from map_below. AllocateAddress cannot be honoured in a
// process and gets EFI_NOT_FOUND.
EFI_STATUS EFIAPI bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
        if (!memory || pages == 0)
                return EFI_INVALID_PARAMETER;
        if (type == AllocateAddress)
                return EFI_NOT_FOUND; // no fixed addresses in a process
        // Compared in pages so the multiplication below cannot overflow; with the default 1 GiB
        // limit, at most 262144 pages are granted.
        if (pages > allocation_limit / EFI_PAGE_SIZE)
                return EFI_OUT_OF_RESOURCES;
        uint64_t bytes = pages * EFI_PAGE_SIZE;
        void *p = aligned_alloc(EFI_PAGE_SIZE, bytes);
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        uint64_t addr = (uint64_t) (uintptr_t) p;
        // *memory is the highest address the caller accepts, so the run's last byte, addr + bytes
        // - 1, must not exceed it.
        if (type == AllocateMaxAddress && addr + bytes - 1 > *memory) {
                free(p);
                void *low = map_below(*memory, bytes);
                if (!low)
                        return EFI_OUT_OF_RESOURCES;
                addr = (uint64_t) (uintptr_t) low;
                // A mapped run has no heap block (block 0) and is released by munmap.
                page_runs()[addr ^ PAGE_KEY_MASK] = { pages, 0, true };
                *memory = addr;
                return EFI_SUCCESS;
        }
        // A heap run and its block share the same masked key, and the block's live count starts at
        // the full run.
        page_runs()[addr ^ PAGE_KEY_MASK] = { pages, addr ^ PAGE_KEY_MASK, false };
        page_blocks()[addr ^ PAGE_KEY_MASK] = { pages, pages };
        *memory = addr;
        return EFI_SUCCESS;
}

// Finds the live run that holds the whole range [addr, addr + size). The keys are masked, so map
// order is not address order and every run is checked in turn. A range whose end overflows matches
// no run.
std::map<uint64_t, PageRunRec>::iterator find_run(uint64_t addr, uint64_t size) {
        uint64_t end;
        if (__builtin_add_overflow(addr, size, &end))
                return page_runs().end();
        for (auto it = page_runs().begin(); it != page_runs().end(); it++) {
                uint64_t start = it->first ^ PAGE_KEY_MASK;
                if (addr >= start && end <= start + it->second.pages * EFI_PAGE_SIZE)
                        return it;
        }
        return page_runs().end();
}

// Any part of a live run may be released: its head, its tail, the middle or all of it. Released pages
// are poisoned, so a late use is reported; the heap block goes back once none of its pages is live.
EFI_STATUS EFIAPI bs_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
        auto it = page_runs().end();
        // Zero or overflowing page counts and unaligned addresses skip the search and fall into
        // the abort below.
        if (pages > 0 && pages <= UINT64_MAX / EFI_PAGE_SIZE && memory % EFI_PAGE_SIZE == 0)
                it = find_run(memory, (uint64_t) pages * EFI_PAGE_SIZE);
        if (it == page_runs().end()) {
                fprintf(stderr, "fuzz firmware: FreePages of %llu pages at 0x%llx, which lie in no allocated run\n",
                        (unsigned long long) pages, (unsigned long long) memory);
                abort();
        }
        uint64_t end = memory + (uint64_t) pages * EFI_PAGE_SIZE;
        if (range_read_only((void *) (uintptr_t) memory, end - memory))
                fail("FreePages of pages that are still read-only: the next owner could not write them");

        // The run is split around the released range. For a 4-page run at S with 1 page freed at S
        // + 0x1000, a 1-page head stays at S and a 2-page tail starts at S + 0x2000, both naming
        // the same block.
        uint64_t start = it->first ^ PAGE_KEY_MASK, run_end = start + it->second.pages * EFI_PAGE_SIZE;
        PageRunRec rec = it->second;
        // The old record is erased before the pieces are added, because a head piece reuses the
        // same key and erasing afterwards would remove it.
        page_runs().erase(it);
        // Released pages drop their attributes, so a later run at the same address starts with
        // none.
        for (uint64_t a = memory; a < end; a += EFI_PAGE_SIZE)
                page_attributes().erase(a);
        if (memory > start)
                page_runs()[start ^ PAGE_KEY_MASK] = { (memory - start) / EFI_PAGE_SIZE, rec.block, rec.mapped };
        if (end < run_end)
                page_runs()[end ^ PAGE_KEY_MASK] = { (run_end - end) / EFI_PAGE_SIZE, rec.block, rec.mapped };
        if (rec.mapped) {
                // Only the released part is unmapped; the pieces recorded above keep the rest
                // mapped.
                munmap((void *) (uintptr_t) memory, end - memory);
                return EFI_SUCCESS;
        }
        // Poisoned rather than freed while other pages of the block are live, so ASan reports any
        // later access to them.
        ASAN_POISON_MEMORY_REGION((void *) (uintptr_t) memory, end - memory);

        PageBlock &block = page_blocks()[rec.block];
        block.live_pages -= pages;
        if (block.live_pages == 0) {
                void *base = (void *) (uintptr_t) (rec.block ^ PAGE_KEY_MASK);
                // The block is unpoisoned whole before it goes back to free, so no manual
                // poisoning outlives it.
                ASAN_UNPOISON_MEMORY_REGION(base, block.pages * EFI_PAGE_SIZE);
                page_blocks().erase(rec.block);
                free(base);
        }
        return EFI_SUCCESS;
}

// Pool comes straight from malloc; a zero-byte request still gets a distinct, non-null one-byte
// block.
EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        if (size > allocation_limit)
                return EFI_OUT_OF_RESOURCES;
        // Pool blocks are 8-byte aligned on firmware; malloc gives at least that.
        void *p = malloc(size ? size : 1);
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        *buffer = p;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_free_pool(void *buffer) {
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        if (free_pool_hook)
                free_pool_hook(buffer);
        free(buffer);
        return EFI_SUCCESS;
}

// Only the destination is checked for read-only pages; reading from read-only memory is allowed.
void EFIAPI bs_copy_mem(void *dst, const void *src, UINTN n) {
        if (range_read_only(dst, n))
                fail("CopyMem into read-only pages");
        copy_bytes(dst, src, n);
}

// Fills through ASan's entry point, so a fill past the buffer's end is reported.
void EFIAPI bs_set_mem(void *buffer, UINTN n, uint8_t value) {
        if (range_read_only(buffer, n))
                fail("SetMem into read-only pages");
        __asan_memset(buffer, value, n);
}

// ---- handles and protocols ----

EFI_HANDLE new_handle(void) {
        if (n_own_handles == MAX_HANDLES)
                fail("out of handles");
        return &own_handles[n_own_handles++];
}

// With any_handle set, the handle is ignored and the first row with the GUID, in install order, is
// returned; otherwise both the handle and the GUID must match.
Protocol *find_protocol(EFI_HANDLE handle, const EFI_GUID *guid, bool any_handle) {
        for (size_t i = 0; i < n_protocols; i++)
                if (protocols[i].guid == *guid && (any_handle || protocols[i].handle == handle))
                        return &protocols[i];
        return nullptr;
}

// Appends without checking for a duplicate GUID on the handle. bs_install_multiple checks before
// calling; fuzz_firmware_install_protocol does not.
void add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
        if (n_protocols == MAX_PROTOCOLS)
                fail("too many protocols");
        protocols[n_protocols++] = { handle, guid, interface };
}

// Shifts later rows down to keep install order, then zeroes the vacated last row so it holds no
// stale interface pointer.
void remove_protocol(Protocol *p) {
        size_t i = (size_t) (p - protocols);
        for (size_t j = i + 1; j < n_protocols; j++)
                protocols[j - 1] = protocols[j];
        protocols[--n_protocols] = {};
}

// A missing handle, GUID or output pointer is rejected. A handle without the protocol gets
// EFI_UNSUPPORTED, and *interface is left as it was.
EFI_STATUS EFIAPI bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
        if (!handle || !guid || !interface)
                return EFI_INVALID_PARAMETER;
        const Protocol *p = find_protocol(handle, guid, false);
        if (!p)
                return EFI_UNSUPPORTED;
        *interface = p->interface;
        return EFI_SUCCESS;
}

// Agent, controller and attributes are ignored: opening is the same lookup as HandleProtocol, and
// nothing records the open.
EFI_STATUS EFIAPI bs_open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE, EFI_HANDLE,
                                   uint32_t) {
        return bs_handle_protocol(handle, guid, interface);
}

// With no open records kept, closing only checks that the protocol is installed on the handle.
EFI_STATUS EFIAPI bs_close_protocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
        return find_protocol(handle, guid, false) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The registration argument is ignored. The first installed interface with the GUID wins, and a
// miss clears *interface.
EFI_STATUS EFIAPI bs_locate_protocol(const EFI_GUID *guid, void *, void **interface) {
        if (!guid || !interface)
                return EFI_INVALID_PARAMETER;
        const Protocol *p = find_protocol(nullptr, guid, true);
        if (!p) {
                *interface = nullptr;
                return EFI_NOT_FOUND;
        }
        *interface = p->interface;
        return EFI_SUCCESS;
}

// No handle is ever reported, whatever the search; the outputs are cleared so callers see an empty
// result.
EFI_STATUS EFIAPI bs_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *n,
                                          EFI_HANDLE **buffer) {
        if (!n || !buffer)
                return EFI_INVALID_PARAMETER;
        *n = 0;
        *buffer = nullptr;
        return EFI_NOT_FOUND;
}

// Only the end-of-entire-path node ends a path here; any other end subtype is walked past like an
// ordinary node.
bool is_end_node(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Bytes of the path before its end node; the path must be well formed.
size_t path_prefix_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        // Leaves out the 4-byte end node that fuzz_device_path_size counts, so a path with one
        // 20-byte node has a 20-byte prefix.
        return fuzz_device_path_size(dp) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// The handle with `guid` whose device path is the longest whole-node prefix of the path given; the
// path is advanced past the matched nodes.
EFI_STATUS EFIAPI bs_locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                        EFI_HANDLE *device) {
        if (!guid || !device_path || !*device_path || !device)
                return EFI_INVALID_PARAMETER;
        const uint8_t *path = reinterpret_cast<const uint8_t *>(*device_path);
        size_t path_size = path_prefix_size(*device_path);

        EFI_HANDLE best = nullptr;
        size_t best_size = 0;
        for (size_t i = 0; i < n_protocols; i++) {
                if (!(protocols[i].guid == *guid))
                        continue;
                const Protocol *dpp = find_protocol(protocols[i].handle, &EFI_DEVICE_PATH_PROTOCOL::guid, false);
                if (!dpp)
                        continue;
                const auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dpp->interface);
                size_t own_size = path_prefix_size(own);
                // A handle whose path is longer than the given one cannot be a prefix of it, and
                // one no longer than the best so far cannot improve on it. So among equal lengths,
                // the first in install order is kept.
                if (own_size > path_size || (best && own_size <= best_size))
                        continue;
                // A whole-node prefix: compare node by node.
                size_t off = 0;
                bool match = true;
                // Node lengths come from the given path, and bytes are compared against the
                // handle's own path. A node that straddles the end of the handle's path leaves off
                // past own_size and is rejected below.
                while (off < own_size) {
                        const auto *a = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path + off);
                        size_t len = device_path_node_length(a);
                        const uint8_t *b = reinterpret_cast<const uint8_t *>(own) + off;
                        for (size_t k = 0; k < len && match; k++)
                                match = path[off + k] == b[k];
                        if (!match)
                                break;
                        off += len;
                }
                if (!match || off != own_size)
                        continue;
                best = protocols[i].handle;
                best_size = own_size;
        }
        if (!best)
                return EFI_NOT_FOUND;
        *device = best;
        *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path) + best_size);
        return EFI_SUCCESS;
}

using host::protocol_pairs;

// The variadic list is read with the ms_abi va_list because EFIAPI functions use that calling
// convention; protocol_pairs turns it into GUID and interface pairs.
EFI_STATUS EFIAPI bs_install_multiple(EFI_HANDLE *handle, ...) {
        if (!handle)
                return EFI_INVALID_PARAMETER;
        __builtin_ms_va_list ap;
        __builtin_ms_va_start(ap, handle);
        auto pairs = protocol_pairs(ap);
        __builtin_ms_va_end(ap);

        // An injected failure is consumed before any check and leaves the handle and the database
        // untouched.
        if (fail_next_install != EFI_SUCCESS) {
                EFI_STATUS s = fail_next_install;
                fail_next_install = EFI_SUCCESS;
                return s;
        }
        // Every pair is checked before any is added, so a refusal installs nothing.
        for (auto &[g, iface] : pairs) {
                if (*handle && find_protocol(*handle, g, false))
                        return EFI_INVALID_PARAMETER;
                // A device path that some handle already carries may not be installed a second time.
                if (*g == EFI_DEVICE_PATH_PROTOCOL::guid) {
                        EFI_DEVICE_PATH_PROTOCOL *dp = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(iface);
                        EFI_HANDLE other = nullptr;
                        // Only a match that consumes the whole new path, leaving just its end
                        // node, counts as the same path. A handle whose path is merely a prefix of
                        // it does not cause a refusal.
                        if (bs_locate_device_path(&EFI_DEVICE_PATH_PROTOCOL::guid, &dp, &other) == EFI_SUCCESS &&
                            is_end_node(dp))
                                return EFI_ALREADY_STARTED;
                }
        }
        // A new handle is taken only after all checks pass, so refused calls use none of the
        // MAX_HANDLES slots.
        if (!*handle)
                *handle = new_handle();
        for (auto &[g, iface] : pairs)
                add_protocol(*handle, *g, iface);
        return EFI_SUCCESS;
}

// All-or-nothing as well: every pair must name an installed protocol with the same interface
// pointer before any row is removed.
EFI_STATUS EFIAPI bs_uninstall_multiple(EFI_HANDLE handle, ...) {
        if (!handle)
                return EFI_INVALID_PARAMETER;
        __builtin_ms_va_list ap;
        __builtin_ms_va_start(ap, handle);
        auto pairs = protocol_pairs(ap);
        __builtin_ms_va_end(ap);

        for (auto &[g, iface] : pairs) {
                Protocol *p = find_protocol(handle, g, false);
                if (!p || p->interface != iface)
                        return EFI_INVALID_PARAMETER;
        }
        for (auto &[g, iface] : pairs)
                remove_protocol(find_protocol(handle, g, false));
        return EFI_SUCCESS;
}

// A GUID already present has its table replaced, or removed when table is null. An absent GUID is
// appended; it is refused with EFI_NOT_FOUND when table is null, and with EFI_OUT_OF_RESOURCES
// when all MAX_TABLES slots are in use.
EFI_STATUS EFIAPI bs_install_configuration_table(const EFI_GUID *guid, void *table) {
        if (!guid)
                return EFI_INVALID_PARAMETER;
        size_t n = system_table.NumberOfTableEntries;
        for (size_t i = 0; i < n; i++) {
                if (!(tables[i].VendorGuid == *guid))
                        continue;
                if (table) {
                        tables[i].VendorTable = table;
                } else {
                        for (size_t j = i + 1; j < n; j++)
                                tables[j - 1] = tables[j];
                        system_table.NumberOfTableEntries--;
                }
                return EFI_SUCCESS;
        }
        if (!table)
                return EFI_NOT_FOUND;
        if (n == MAX_TABLES)
                return EFI_OUT_OF_RESOURCES;
        tables[n] = { *guid, table };
        system_table.NumberOfTableEntries++;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_stall(UINTN microseconds) {
        // halt_forever stalls 60 s in a loop; anything shorter (the message pause) passes at once.
        if (microseconds == HALT_STALL_US)
                report_halt();
        return EFI_SUCCESS;
}

// The watchdog is accepted and never fires.
EFI_STATUS EFIAPI bs_set_watchdog_timer(UINTN, uint64_t, UINTN, CHAR16 *) {
        return EFI_SUCCESS;
}

// Zero-length input is refused. With the reflected polynomial, an all-ones start and a final
// inversion, the nine ASCII bytes "123456789" give 0xCBF43926.
EFI_STATUS EFIAPI bs_calculate_crc32(const void *data, UINTN size, uint32_t *out) {
        if (!data || size == 0 || !out)
                return EFI_INVALID_PARAMETER;
        // CRC-32 as in Ethernet and zlib, bit by bit: the inputs here are small.
        const uint8_t *p = static_cast<const uint8_t *>(data);
        uint32_t c = 0xffffffffu;
        for (size_t i = 0; i < size; i++) {
                c ^= p[i];
                for (int k = 0; k < 8; k++)
                        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        }
        *out = c ^ 0xffffffffu;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_get_next_monotonic_count(uint64_t *count) {
        if (!count)
                return EFI_INVALID_PARAMETER;
        *count = ++monotonic_count;
        return EFI_SUCCESS;
}

// ---- variables ----

struct Variable {
        EFI_GUID vendor;
        // Compared whole with the name asked for.
        std::u16string name;
        std::vector<uint8_t> data;
        // When this is not EFI_SUCCESS, every GetVariable of the variable returns it before any
        // size check, so targets can make a variable fail to read.
        EFI_STATUS read_status;
};

// Searched in insertion order and the first match wins, so a variable set twice keeps its first
// value.
std::vector<Variable> &variables() {
        static std::vector<Variable> vars;
        return vars;
}

// The size probe comes first: a 10-byte variable asked for with *size = 0 gets *size = 10 and
// EFI_BUFFER_TOO_SMALL. A null data pointer is accepted only for an empty variable, whose copy is
// zero bytes long.
EFI_STATUS EFIAPI rt_get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size,
                                  void *data) {
        if (!name || !vendor || !size)
                return EFI_INVALID_PARAMETER;
        for (const Variable &v : variables()) {
                if (!(v.vendor == *vendor) || v.name != std::u16string(name))
                        continue;
                if (v.read_status != EFI_SUCCESS)
                        return v.read_status;
                if (*size < v.data.size()) {
                        *size = v.data.size();
                        return EFI_BUFFER_TOO_SMALL;
                }
                if (!data && !v.data.empty())
                        return EFI_INVALID_PARAMETER;
                copy_bytes(data, v.data.data(), v.data.size());
                *size = v.data.size();
                if (attributes)
                        *attributes = 6; // boot service and runtime access
                return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
}

// Enumeration reports no variables at all, not even those set for the target.
EFI_STATUS EFIAPI rt_get_next_variable_name(UINTN *, CHAR16 *, EFI_GUID *) {
        return EFI_NOT_FOUND;
}

// Writes are accepted and discarded, so a later GetVariable still sees only what
// fuzz_firmware_set_variable stored.
EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *, const EFI_GUID *, uint32_t, UINTN, const void *) {
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI rt_get_time(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
        return EFI_UNSUPPORTED;
}

// ---- images ----

FuzzImagePolicy image_policy;
// Counts every LoadImage call, refused ones included, because it is bumped before any check.
size_t load_image_calls;

// A loaded image owned by this firmware. record is the interface installed on handle, and its
// FilePath points into file_path, so both live exactly as long as the Image does.
struct Image {
        EFI_HANDLE handle;
        EFI_LOADED_IMAGE_PROTOCOL record;
        // Page-aligned image memory from posix_memalign, freed by drop_image.
        uint8_t *base;
        std::vector<uint8_t> file_path;
        // The file header's machine type; bs_start_image refuses any machine other than x86-64.
        uint16_t machine;
        // Entry point as an offset from base, kept below SizeOfImage by layout_image.
        uint32_t entry;
};

// Holds every Image by pointer until drop_image deletes it.
std::vector<Image *> &images() {
        static std::vector<Image *> list;
        return list;
}

Image *find_image(EFI_HANDLE handle) {
        for (Image *img : images())
                if (img->handle == handle)
                        return img;
        return nullptr;
}

// Removes every loaded-image row for the handle, then the list entry, then the memory; other
// protocols a caller installed on the handle stay.
void drop_image(Image *img) {
        while (Protocol *p = find_protocol(img->handle, &EFI_LOADED_IMAGE_PROTOCOL::guid, false))
                remove_protocol(p);
        auto &list = images();
        for (size_t i = 0; i < list.size(); i++)
                if (list[i] == img) {
                        list.erase(list.begin() + (long) i);
                        break;
                }
        free(img->base);
        delete img;
}

// Byte-wise little-endian reads work at any alignment and on either host byte order.
uint16_t le16(const uint8_t *p) {
        return (uint16_t) (p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

// The firmware's own PE loader: its checks keep every byte it copies inside the file and the image.
EFI_STATUS layout_image(const uint8_t *file, uint64_t size, Image *img) {
        // The DOS header must be whole, since the PE header offset is read from 0x3C.
        if (size < 0x40 || file[0] != 'M' || file[1] != 'Z')
                return EFI_LOAD_ERROR;
        uint64_t pe = le32(file + 0x3C);
        // The 4-byte signature and the 20-byte file header must fit before the optional header,
        // which starts at pe + 24.
        if (pe + 24 > size || le32(file + pe) != 0x00004550)
                return EFI_LOAD_ERROR;
        // File header fields at +4, +6 and +20: the machine, the section count and the optional
        // header size.
        uint16_t machine = le16(file + pe + 4), n_sections = le16(file + pe + 6), opt_size = le16(file + pe + 20);
        uint64_t opt = pe + 24;
        // At least 64 bytes of optional header keeps the fields read at offsets 16, 56 and 60
        // inside it.
        if (opt_size < 64 || opt + opt_size > size)
                return EFI_LOAD_ERROR;
        // PE32 and PE32+ only; both formats keep the entry point, image size and header size at
        // the same offsets.
        uint16_t magic = le16(file + opt);
        if (magic != 0x10B && magic != 0x20B)
                return EFI_LOAD_ERROR;
        uint32_t entry = le32(file + opt + 16), size_of_image = le32(file + opt + 56),
                 size_of_headers = le32(file + opt + 60);
        uint64_t table = opt + opt_size;
        // Section headers are 40 bytes each and must all lie inside the file.
        if (table + (uint64_t) n_sections * 40 > size)
                return EFI_LOAD_ERROR;
        if (machine != 0x8664 && !image_policy.load_foreign_machine)
                return EFI_UNSUPPORTED;
        // The entry point must lie inside the image, and the headers inside both the file and the
        // image, because they are copied whole.
        if (size_of_image == 0 || size_of_headers > size || size_of_headers > size_of_image || entry >= size_of_image)
                return EFI_LOAD_ERROR;
        if (size_of_image > allocation_limit)
                return EFI_OUT_OF_RESOURCES;

        void *base = nullptr;
        if (posix_memalign(&base, EFI_PAGE_SIZE, size_of_image) != 0)
                return EFI_OUT_OF_RESOURCES;
        uint8_t *b = static_cast<uint8_t *>(base);
        // Zeroed whole first, so the gaps between sections and any virtual tail past the raw data
        // read as zeros.
        __asan_memset(b, 0, size_of_image);
        copy_bytes(b, file, size_of_headers);
        for (uint16_t i = 0; i < n_sections; i++) {
                const uint8_t *s = file + table + (uint64_t) i * 40;
                uint64_t vs = le32(s + 8), va = le32(s + 12), raw = le32(s + 16), ptr = le32(s + 20);
                // The bytes copied are the smaller of the raw and virtual sizes, or the raw size
                // when the virtual size is 0; the extent reserved is the larger of the two. With
                // vs = 0x300 and raw = 0x200, 0x200 bytes are copied and the last 0x100 stay zero.
                // With vs = 0x100 and raw = 0x200, only 0x100 bytes are copied.
                uint64_t copy = vs != 0 && raw > vs ? vs : raw;
                uint64_t extent = vs > copy ? vs : copy;
                // All four values are 32-bit fields widened to 64 bits, so these sums cannot wrap.
                if (va + extent > size_of_image || (copy > 0 && ptr + copy > size)) {
                        // Freed here because img does not own the memory until the assignments
                        // below.
                        free(base);
                        return EFI_LOAD_ERROR;
                }
                copy_bytes(b + va, file + ptr, copy);
        }
        img->base = b;
        img->machine = machine;
        img->entry = entry;
        img->record.ImageBase = b;
        img->record.ImageSize = size_of_image;
        return EFI_SUCCESS;
}

// The file a device path names on a volume, read whole through the volume's own file protocol.
EFI_STATUS read_image_file(EFI_DEVICE_PATH_PROTOCOL *dp, std::vector<uint8_t> *out, EFI_HANDLE *ret_volume,
                           std::vector<uint8_t> *ret_file_path) {
        EFI_DEVICE_PATH_PROTOCOL *rest = dp;
        EFI_HANDLE volume = nullptr;
        // The volume is the file-system handle with the longest prefix of the path, and rest is
        // left at the nodes after that prefix.
        if (bs_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &rest, &volume) != EFI_SUCCESS)
                return EFI_NOT_FOUND;
        size_t rest_size = fuzz_device_path_size(rest);
        // The remainder, end node included, becomes the loaded image's FilePath.
        ret_file_path->assign(reinterpret_cast<uint8_t *>(rest), reinterpret_cast<uint8_t *>(rest) + rest_size);

        std::u16string path;
        // Every remaining node must be a file-path media node. Their names are joined with one
        // backslash between them, so "\EFI" followed by "Linux\a.efi" opens "\EFI\Linux\a.efi".
        for (const EFI_DEVICE_PATH_PROTOCOL *node = rest; !is_end_node(node);
             node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) +
                                                                      device_path_node_length(node))) {
                if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP)
                        return EFI_NOT_FOUND;
                const uint8_t *name = reinterpret_cast<const uint8_t *>(node) + 4;
                // A name stops at its first NUL or at the end of its node, whichever comes first;
                // an odd trailing byte is ignored.
                size_t units = (device_path_node_length(node) - 4) / 2;
                std::u16string part;
                for (size_t i = 0; i < units && le16(name + 2 * i) != 0; i++)
                        part.push_back((char16_t) le16(name + 2 * i));
                if (!path.empty() && path.back() != u'\\' && (part.empty() || part[0] != u'\\'))
                        path.push_back(u'\\');
                path += part;
        }

        // Cannot be null, because bs_locate_device_path chose this handle for carrying this
        // protocol.
        auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
                find_protocol(volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, false)->interface);
        EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
        EFI_STATUS err = fs->OpenVolume(fs, &root);
        if (err != EFI_SUCCESS)
                return err;
        err = root->Open(root, &file, path.c_str(), EFI_FILE_MODE_READ, 0);
        root->Close(root);
        if (err != EFI_SUCCESS) {
                // A volume may hand out a handle together with its error.
                if (file)
                        file->Close(file);
                return err;
        }

        // GetInfo gets a fixed 1024-byte buffer, and any failure there is returned as the read's
        // status.
        alignas(8) uint8_t info_buf[1024];
        UINTN info_size = sizeof(info_buf);
        err = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info_buf);
        uint64_t file_size = err == EFI_SUCCESS ? reinterpret_cast<EFI_FILE_INFO *>(info_buf)->FileSize : 0;
        if (err == EFI_SUCCESS && file_size > allocation_limit)
                err = EFI_OUT_OF_RESOURCES;
        if (err == EFI_SUCCESS) {
                out->resize(file_size);
                uint64_t done = 0;
                // Reads until the size is reached, an error occurs or a read returns zero bytes.
                // The buffer is then cut to the bytes actually read, so a file shorter than its
                // reported size yields only what was read.
                while (done < file_size) {
                        UINTN n = file_size - done;
                        err = file->Read(file, &n, out->data() + done);
                        if (err != EFI_SUCCESS || n == 0)
                                break;
                        done += n;
                }
                out->resize(done);
        }
        // The file is closed on every path after a successful open, and the volume is reported
        // even when the read failed.
        file->Close(file);
        *ret_volume = volume;
        return err;
}

// Both security entries answer with the verdict the target chose in its image policy.
EFI_STATUS EFIAPI firmware_file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t,
                                                     const EFI_DEVICE_PATH_PROTOCOL *) {
        return image_policy.security_verdict;
}

EFI_STATUS EFIAPI firmware_file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *,
                                               void *, UINTN, BOOLEAN) {
        return image_policy.security_verdict;
}

// fuzz_firmware_setup gives these back the firmware's own functions, and
// fuzz_firmware_security_restored checks that the stub restored them after any change.
EFI_SECURITY_ARCH_PROTOCOL security_protocol;
EFI_SECURITY2_ARCH_PROTOCOL security2_protocol;

// Security2 is asked when it is installed and either preferred by the policy or the only one
// present. Otherwise Security is asked, with authentication status 0 and the path only, no buffer.
// With neither installed, every image passes.
EFI_STATUS authenticate(EFI_DEVICE_PATH_PROTOCOL *dp, void *buffer, size_t size, BOOLEAN boot_policy) {
        Protocol *s1 = find_protocol(nullptr, &EFI_SECURITY_ARCH_PROTOCOL::guid, true);
        Protocol *s2 = find_protocol(nullptr, &EFI_SECURITY2_ARCH_PROTOCOL::guid, true);
        if (s2 && (image_policy.prefer_security2 || !s1)) {
                auto *p = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(s2->interface);
                return p->FileAuthentication(p, dp, buffer, size, boot_policy);
        }
        if (s1) {
                auto *p = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(s1->interface);
                return p->FileAuthenticationState(p, 0, dp);
        }
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *dp, void *source,
                                UINTN source_size, EFI_HANDLE *image_handle) {
        load_image_calls++;
        if (!parent || !image_handle || (!dp && !source))
                return EFI_INVALID_PARAMETER;
        // The parent must carry a loaded-image protocol.
        if (!find_protocol(parent, &EFI_LOADED_IMAGE_PROTOCOL::guid, false))
                return EFI_INVALID_PARAMETER;

        auto *img = new Image{};
        std::vector<uint8_t> file;
        EFI_HANDLE volume = nullptr;
        // A caller's buffer is copied for layout, and the path, when given, is kept as FilePath.
        // Without a buffer, the file is read from the volume that the path names.
        if (source) {
                // The firmware reads the caller's buffer whole: ASan checks that it is really there.
                file.assign(static_cast<uint8_t *>(source), static_cast<uint8_t *>(source) + source_size);
                if (dp) {
                        size_t n = fuzz_device_path_size(dp);
                        img->file_path.assign(reinterpret_cast<uint8_t *>(dp), reinterpret_cast<uint8_t *>(dp) + n);
                }
        } else {
                EFI_STATUS err = read_image_file(dp, &file, &volume, &img->file_path);
                if (err != EFI_SUCCESS) {
                        delete img;
                        return err;
                }
        }

        // A caller's buffer is handed to the security check as it is, never a copy.
        EFI_STATUS verdict = source ? authenticate(dp, source, source_size, boot_policy)
                                    : authenticate(dp, file.data(), file.size(), boot_policy);
        // With handle_on_refusal set, a security violation still yields a loaded image along with
        // that status. Any other non-success verdict becomes EFI_ACCESS_DENIED; for example,
        // EFI_NOT_FOUND from the policy is reported as access denied.
        if (verdict != EFI_SUCCESS && !(verdict == EFI_SECURITY_VIOLATION && image_policy.handle_on_refusal)) {
                delete img;
                return verdict == EFI_SECURITY_VIOLATION ? EFI_SECURITY_VIOLATION : EFI_ACCESS_DENIED;
        }

        // Layout comes after the verdict, so a refused file is never parsed.
        EFI_STATUS err = layout_image(file.data(), file.size(), img);
        if (err != EFI_SUCCESS) {
                delete img;
                return err;
        }
        // The handle is taken only once layout succeeds, so failed loads use no handle.
        img->handle = new_handle();
        img->record.Revision = 0x1000;
        img->record.ParentHandle = parent;
        img->record.SystemTable = &system_table;
        // Null for images loaded from a buffer, which name no volume.
        img->record.DeviceHandle = volume;
        img->record.FilePath = img->file_path.empty() ? nullptr
                                                      : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(img->file_path.data());
        img->record.ImageCodeType = EfiLoaderCode;
        img->record.ImageDataType = EfiLoaderData;
        add_protocol(img->handle, EFI_LOADED_IMAGE_PROTOCOL::guid, &img->record);
        images().push_back(img);
        *image_handle = img->handle;
        // Either EFI_SUCCESS, or EFI_SECURITY_VIOLATION when a refused image was loaded anyway.
        return verdict;
}

// No image code runs. An x86-64 image only has its entry address passed to fuzz_kernel_observe and
// the policy's start status returned; other machines are refused. The image stays loaded either
// way.
EFI_STATUS EFIAPI bs_start_image(EFI_HANDLE handle, UINTN *, CHAR16 **) {
        Image *img = find_image(handle);
        if (!img)
                fail("StartImage of a handle that is no loaded image");
        if (img->machine != 0x8664)
                return EFI_UNSUPPORTED;
        fuzz_kernel_observe(handle, (EFI_PHYSICAL_ADDRESS) (uintptr_t) img->base + img->entry);
        return image_policy.start_status;
}

EFI_STATUS EFIAPI bs_unload_image(EFI_HANDLE handle) {
        Image *img = find_image(handle);
        if (!img)
                fail("UnloadImage of a handle that is no loaded image");
        drop_image(img);
        return EFI_SUCCESS;
}

// ---- memory attributes ----

FuzzMemoryAttributePolicy memory_attribute_policy;

// Page runs (masked starts) for which a memory-attribute call failed.
std::set<uint64_t> &uncertain_runs() {
        static std::set<uint64_t> runs;
        return runs;
}

// Counts every attribute change, failed ones included. policy.fail_call names the 1-based call to
// fail, so a fail_call of 0 matches no call before the counter wraps.
uint32_t memory_attribute_calls;
// Failed attribute calls, read back by fuzz_firmware_memory_attribute_failures.
size_t memory_attribute_failures;
EFI_MEMORY_ATTRIBUTE_PROTOCOL memory_attribute_protocol;

EFI_STATUS memory_attribute_change(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes, bool set) {
        // Only EFI_MEMORY_RO and EFI_MEMORY_XP may be set or cleared; an empty mask, a zero length
        // or any other bit is invalid.
        if (length == 0 || attributes == 0 || (attributes & ~(EFI_MEMORY_RO | EFI_MEMORY_XP)))
                return EFI_INVALID_PARAMETER;
        if (find_run(base, length) == page_runs().end()) {
                fprintf(stderr, "fuzz firmware: memory attributes for 0x%llx+0x%llx, outside every allocated run\n",
                        (unsigned long long) base, (unsigned long long) length);
                abort();
        }
        // After a failed call the caller cannot tell what state the pages are in, so it may keep them.
        bool aligned = base % EFI_PAGE_SIZE == 0 && length % EFI_PAGE_SIZE == 0;
        EFI_STATUS err = EFI_SUCCESS;
        if (++memory_attribute_calls == memory_attribute_policy.fail_call)
                err = EFI_DEVICE_ERROR;
        else if (!aligned && memory_attribute_policy.refuse_unaligned)
                err = EFI_INVALID_PARAMETER;
        if (err != EFI_SUCCESS) {
                // The run is remembered so that fuzz_firmware_release_withheld_runs can free it if
                // the stub keeps it.
                uncertain_runs().insert(find_run(base, length)->first);
                memory_attribute_failures++;
                return err;
        }
        // Applies to every page the range touches: base 0x1800 with length 0x1000 changes the
        // pages at 0x1000 and 0x2000.
        uint64_t first = base & ~(uint64_t) (EFI_PAGE_SIZE - 1);
        for (uint64_t page = first; page < base + length; page += EFI_PAGE_SIZE) {
                uint64_t &a = page_attributes()[page];
                a = set ? a | attributes : a & ~attributes;
                // A page left with no attributes is erased, so the map holds only pages that carry
                // some; range_read_only relies on that to answer at once when the map is empty.
                if (a == 0)
                        page_attributes().erase(page);
        }
        return EFI_SUCCESS;
}

// Reports the attributes of the first page only, whatever the length, and 0 for a page never set.
EFI_STATUS EFIAPI ma_get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                         uint64_t *attributes) {
        if (!attributes || length == 0)
                return EFI_INVALID_PARAMETER;
        auto it = page_attributes().find(base & ~(uint64_t) (EFI_PAGE_SIZE - 1));
        *attributes = it == page_attributes().end() ? 0 : it->second;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ma_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                         uint64_t attributes) {
        return memory_attribute_change(base, length, attributes, true);
}

EFI_STATUS EFIAPI ma_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                           uint64_t attributes) {
        return memory_attribute_change(base, length, attributes, false);
}

// Runs once, from the first fuzz_firmware_setup: it fills the function tables and points the
// stub's ST, BS and RT at them. ConOut and StdErr share one console.
void install_tables(void) {
        con_out.Reset = con_reset;
        con_out.OutputString = con_output_string;
        con_out.TestString = con_test_string;
        con_out.QueryMode = con_query_mode;
        con_out.SetMode = con_set_mode;
        con_out.SetAttribute = con_set_attribute;
        con_out.ClearScreen = con_clear_screen;
        con_out.SetCursorPosition = con_set_cursor_position;
        con_out.EnableCursor = con_enable_cursor;
        con_out.Mode = &con_mode;
        con_mode.MaxMode = 1;
        con_mode.Attribute = 0x07;

        boot_services.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
        boot_services.Hdr.HeaderSize = sizeof(boot_services);
        boot_services.RaiseTPL = bs_raise_tpl;
        boot_services.RestoreTPL = bs_restore_tpl;
        boot_services.AllocatePages = bs_allocate_pages;
        boot_services.FreePages = bs_free_pages;
        boot_services.AllocatePool = bs_allocate_pool;
        boot_services.FreePool = bs_free_pool;
        boot_services.HandleProtocol = bs_handle_protocol;
        boot_services.LocateDevicePath = bs_locate_device_path;
        boot_services.InstallConfigurationTable = bs_install_configuration_table;
        boot_services.LoadImage = bs_load_image;
        boot_services.StartImage = bs_start_image;
        boot_services.UnloadImage = bs_unload_image;
        boot_services.GetNextMonotonicCount = bs_get_next_monotonic_count;
        boot_services.Stall = bs_stall;
        boot_services.SetWatchdogTimer = bs_set_watchdog_timer;
        boot_services.OpenProtocol = bs_open_protocol;
        boot_services.CloseProtocol = bs_close_protocol;
        boot_services.LocateHandleBuffer = bs_locate_handle_buffer;
        boot_services.LocateProtocol = bs_locate_protocol;
        boot_services.InstallMultipleProtocolInterfaces = bs_install_multiple;
        boot_services.UninstallMultipleProtocolInterfaces = bs_uninstall_multiple;
        boot_services.CalculateCrc32 = bs_calculate_crc32;
        boot_services.CopyMem = bs_copy_mem;
        boot_services.SetMem = bs_set_mem;

        runtime_services.Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
        runtime_services.Hdr.HeaderSize = sizeof(runtime_services);
        runtime_services.GetTime = rt_get_time;
        runtime_services.GetVariable = rt_get_variable;
        runtime_services.GetNextVariableName = rt_get_next_variable_name;
        runtime_services.SetVariable = rt_set_variable;

        static CHAR16 vendor[] = u"kelvane fuzz firmware";
        system_table.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
        system_table.Hdr.HeaderSize = sizeof(system_table);
        system_table.FirmwareVendor = vendor;
        system_table.FirmwareRevision = 0x10000;
        system_table.ConOut = &con_out;
        system_table.StdErr = &con_out;
        system_table.BootServices = &boot_services;
        system_table.RuntimeServices = &runtime_services;
        // The table array is handed over once; only NumberOfTableEntries changes afterwards.
        system_table.ConfigurationTable = tables;

        ST = &system_table;
        BS = &boot_services;
        RT = &runtime_services;
}

} // namespace

// Starts each input from the same firmware state. Images are dropped before the protocol rows are
// cleared, because drop_image finds their rows through find_protocol. Live page runs are left
// alone.
void fuzz_firmware_setup(void) {
        if (!BS)
                install_tables();
        // Stale entries are cleared, not just forgotten, so they do not keep leaked buffers reachable.
        for (auto &t : tables)
                t = {};
        system_table.NumberOfTableEntries = 0;
        while (!images().empty())
                drop_image(images().back());
        for (auto &p : protocols)
                p = {};
        n_protocols = 0;
        n_own_handles = 0;
        variables().clear();
        page_attributes().clear();
        uncertain_runs().clear();
        allocation_limit = DEFAULT_ALLOCATION_LIMIT;
        fail_next_install = EFI_SUCCESS;
        free_pool_hook = nullptr;
        image_policy = {};
        load_image_calls = 0;
        memory_attribute_policy = {};
        memory_attribute_calls = 0;
        memory_attribute_failures = 0;
        fuzz_cpu_set_tdx_guest(false);
        // The security and memory-attribute function pointers are restored, since the code under
        // test may replace them.
        security_protocol.FileAuthenticationState = firmware_file_authentication_state;
        security2_protocol.FileAuthentication = firmware_file_authentication;
        memory_attribute_protocol = { ma_get, ma_set, ma_clear };
        console_len = 0;
        console_lines = 0;
        console_tail[0] = 0;
        con_mode.CursorColumn = 0;
        con_mode.CursorRow = 0;
        con_mode.Attribute = 0x07;
}

// Applies to pages, pool, image size and file size alike until the next setup.
void fuzz_firmware_set_allocation_limit(uint64_t bytes) {
        allocation_limit = bytes;
}

// Installs directly, without the duplicate and device-path checks of bs_install_multiple; a null
// handle gets a fresh one.
EFI_HANDLE fuzz_firmware_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
        if (!handle)
                handle = new_handle();
        add_protocol(handle, guid, interface);
        return handle;
}

bool fuzz_firmware_has_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
        return find_protocol(handle, &guid, false) != nullptr;
}

size_t fuzz_firmware_count_protocol(const EFI_GUID &guid) {
        size_t n = 0;
        for (size_t i = 0; i < n_protocols; i++)
                n += protocols[i].guid == guid;
        return n;
}

void fuzz_firmware_fail_next_install(EFI_STATUS status) {
        fail_next_install = status;
}

// A null table removes the GUID. Only a full table array aborts; removing an absent GUID is
// ignored.
void fuzz_firmware_install_configuration_table(const EFI_GUID &guid, void *table) {
        if (bs_install_configuration_table(&guid, table) == EFI_OUT_OF_RESOURCES)
                fail("too many configuration tables");
}

// Copies the name and data. A later variable with the same name is appended behind the first and
// never read.
void fuzz_firmware_set_variable(const EFI_GUID &vendor, const CHAR16 *name, const void *data, size_t size,
                                EFI_STATUS read_status) {
        const uint8_t *d = static_cast<const uint8_t *>(data);
        variables().push_back({ vendor, std::u16string(name), std::vector<uint8_t>(d, d + size), read_status });
}

// A run split by partial frees counts once per piece.
size_t fuzz_firmware_live_page_runs(void) {
        return page_runs().size();
}

// Gives the start and byte length of the live run that holds [addr, addr + size), or returns false
// when no single run holds it.
bool fuzz_firmware_page_run_of(uint64_t addr, uint64_t size, uint64_t *ret_start, uint64_t *ret_bytes) {
        auto it = find_run(addr, size);
        if (it == page_runs().end())
                return false;
        *ret_start = it->first ^ PAGE_KEY_MASK;
        *ret_bytes = it->second.pages * EFI_PAGE_SIZE;
        return true;
}

void fuzz_firmware_set_free_pool_hook(void (*hook)(void *block)) {
        free_pool_hook = hook;
}

const char *fuzz_firmware_console_tail(void) {
        return console_tail;
}

size_t fuzz_firmware_console_lines(void) {
        return console_lines;
}

void fuzz_firmware_set_image_policy(const FuzzImagePolicy &policy) {
        image_policy = policy;
}

// Each call adds another row, so calling twice installs a protocol twice; the first row answers
// lookups.
void fuzz_firmware_install_security(bool security, bool security2) {
        if (security)
                fuzz_firmware_install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL::guid, &security_protocol);
        if (security2)
                fuzz_firmware_install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL::guid, &security2_protocol);
}

bool fuzz_firmware_security_restored(void) {
        return security_protocol.FileAuthenticationState == firmware_file_authentication_state &&
                security2_protocol.FileAuthentication == firmware_file_authentication;
}

size_t fuzz_firmware_loaded_images(void) {
        return images().size();
}

size_t fuzz_firmware_load_image_calls(void) {
        return load_image_calls;
}

// Sets the failure policy, then installs the protocol on a new handle.
void fuzz_firmware_install_memory_attribute(const FuzzMemoryAttributePolicy &policy) {
        memory_attribute_policy = policy;
        fuzz_firmware_install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, &memory_attribute_protocol);
}

// Attributes of the page that holds addr, or 0 when it carries none.
uint64_t fuzz_firmware_page_attributes(uint64_t addr) {
        auto it = page_attributes().find(addr & ~(uint64_t) (EFI_PAGE_SIZE - 1));
        return it == page_attributes().end() ? 0 : it->second;
}

size_t fuzz_firmware_memory_attribute_failures(void) {
        return memory_attribute_failures;
}

// Frees the runs the stub had to keep: those where an attribute call failed and those still
// holding a read-only page. The runs are collected first because bs_free_pages changes page_runs.
// Their attributes are erased before freeing so that its read-only check passes. Returns how many
// runs were freed.
size_t fuzz_firmware_release_withheld_runs(void) {
        std::vector<std::pair<uint64_t, uint64_t>> held;
        for (auto &[key, rec] : page_runs()) {
                uint64_t start = key ^ PAGE_KEY_MASK;
                if (uncertain_runs().count(key) || range_read_only((void *) (uintptr_t) start, rec.pages * EFI_PAGE_SIZE))
                        held.emplace_back(start, rec.pages);
        }
        uncertain_runs().clear();
        for (auto &[start, pages] : held) {
                for (uint64_t a = start; a < start + pages * EFI_PAGE_SIZE; a += EFI_PAGE_SIZE)
                        page_attributes().erase(a);
                bs_free_pages(start, pages);
        }
        return held.size();
}

// Counts the path's bytes including its end node: one 20-byte file node plus the 4-byte end gives
// 24. A node shorter than its 4-byte header, or a total past DEVICE_PATH_MAX, aborts.
size_t fuzz_device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
        size_t off = 0;
        for (;;) {
                const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + off);
                size_t len = device_path_node_length(node);
                if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || off + len > DEVICE_PATH_MAX)
                        fail("a device path handed to the firmware is malformed");
                off += len;
                if (is_end_node(node))
                        return off;
        }
}

// Installed before libFuzzer runs the first input, so that targets which forget the call, and code run
// from LLVMFuzzerInitialize, still have a firmware.
__attribute__((constructor)) static void fuzz_firmware_constructor(void) {
        fuzz_firmware_setup();
}
