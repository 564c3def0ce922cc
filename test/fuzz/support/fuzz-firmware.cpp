#include "fuzz-firmware.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>

#include <sanitizer/asan_interface.h>

#include "efi/simple-text-output.h"

namespace {

constexpr UINTN HALT_STALL_US = 60000000;
// Larger requests are refused as a real machine would refuse them; the stub then halts, which
// surfaces allocations whose size outside bytes control.
constexpr uint64_t MAX_ALLOCATION = 1ULL << 30;
constexpr size_t MAX_TABLES = 16;
constexpr size_t MAX_PROTOCOLS = 32;
constexpr size_t CONSOLE_TAIL = 512;

struct Protocol {
        EFI_HANDLE handle;
        EFI_GUID guid;
        void *interface;
};

EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
SIMPLE_TEXT_OUTPUT_MODE con_mode;
EFI_CONFIGURATION_TABLE tables[MAX_TABLES];
Protocol protocols[MAX_PROTOCOLS];
size_t n_protocols;
char console_tail[CONSOLE_TAIL + 1];
size_t console_len;
uint64_t monotonic_count;
// Handles that the fake firmware hands out: addresses of this array, never dereferenced by the stub.
uint8_t own_handles[MAX_PROTOCOLS];
size_t n_own_handles;

// Addresses kept here are XORed with a mask: LeakSanitizer scans memory for pointers, and a plain
// address would hide every run that the stub forgot to free.
constexpr uint64_t PAGE_KEY_MASK = 0x5a5a5a5a5a5a5a5aULL;

// Live page runs by their masked start. A run may be released in parts, as firmware allows (the aligned
// allocator gives back the pages around the run it keeps), so each run names the heap block it lies in.
struct PageRunRec {
        uint64_t pages;
        uint64_t block; // masked
};
// Heap blocks by their masked address: the pages they hold and those still allocated.
struct PageBlock {
        uint64_t pages;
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

// Byte loops, kept as loops (the support is built with -fno-builtin): the stub's memcpy and memset
// route here while BS is set, and ASan checks every byte they touch.
void copy_bytes(void *dst, const void *src, size_t n) {
        auto *d = static_cast<uint8_t *>(dst);
        auto *s = static_cast<const uint8_t *>(src);
        if (d < s)
                for (size_t i = 0; i < n; i++)
                        d[i] = s[i];
        else
                for (size_t i = n; i > 0; i--)
                        d[i - 1] = s[i - 1];
}

void console_append(char c) {
        if (console_len == CONSOLE_TAIL) {
                for (size_t i = 1; i < CONSOLE_TAIL; i++)
                        console_tail[i - 1] = console_tail[i];
                console_len--;
        }
        console_tail[console_len++] = c;
        console_tail[console_len] = 0;
}

[[noreturn]] void report_halt(void) {
        fprintf(stderr, "fuzz firmware: the stub halted; last console text:\n%s\n", console_tail);
        abort();
}

// ---- console ----

EFI_STATUS EFIAPI con_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
        if (!s)
                return EFI_INVALID_PARAMETER;
        for (; *s; s++) {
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

// ---- boot services ----

EFI_TPL EFIAPI bs_raise_tpl(EFI_TPL) {
        return 4; // TPL_APPLICATION
}

void EFIAPI bs_restore_tpl(EFI_TPL) {}

EFI_STATUS EFIAPI bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
        if (!memory || pages == 0)
                return EFI_INVALID_PARAMETER;
        if (type == AllocateAddress)
                return EFI_NOT_FOUND; // no fixed addresses in a process
        if (pages > MAX_ALLOCATION / EFI_PAGE_SIZE)
                return EFI_OUT_OF_RESOURCES;
        void *p = aligned_alloc(EFI_PAGE_SIZE, pages * EFI_PAGE_SIZE);
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        uint64_t addr = (uint64_t) (uintptr_t) p;
        if (type == AllocateMaxAddress && addr + pages * EFI_PAGE_SIZE - 1 > *memory) {
                // The process heap lies above any low limit; callers have a fallback for that.
                free(p);
                return EFI_OUT_OF_RESOURCES;
        }
        page_runs()[addr ^ PAGE_KEY_MASK] = { pages, addr ^ PAGE_KEY_MASK };
        page_blocks()[addr ^ PAGE_KEY_MASK] = { pages, pages };
        *memory = addr;
        return EFI_SUCCESS;
}

// Any part of a live run may be released: its head, its tail, the middle or all of it. Released pages
// are poisoned, so a late use is reported; the heap block goes back once none of its pages is live.
EFI_STATUS EFIAPI bs_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
        uint64_t end = 0;
        auto it = page_runs().end();
        if (pages > 0 && pages <= UINT64_MAX / EFI_PAGE_SIZE && memory % EFI_PAGE_SIZE == 0 &&
            !__builtin_add_overflow(memory, (uint64_t) pages * EFI_PAGE_SIZE, &end))
                for (it = page_runs().begin(); it != page_runs().end(); it++) {
                        uint64_t start = it->first ^ PAGE_KEY_MASK;
                        if (memory >= start && end <= start + it->second.pages * EFI_PAGE_SIZE)
                                break;
                }
        if (it == page_runs().end()) {
                fprintf(stderr, "fuzz firmware: FreePages of %llu pages at 0x%llx, which lie in no allocated run\n",
                        (unsigned long long) pages, (unsigned long long) memory);
                abort();
        }

        uint64_t start = it->first ^ PAGE_KEY_MASK, run_end = start + it->second.pages * EFI_PAGE_SIZE;
        uint64_t block_key = it->second.block;
        page_runs().erase(it);
        if (memory > start)
                page_runs()[start ^ PAGE_KEY_MASK] = { (memory - start) / EFI_PAGE_SIZE, block_key };
        if (end < run_end)
                page_runs()[end ^ PAGE_KEY_MASK] = { (run_end - end) / EFI_PAGE_SIZE, block_key };
        ASAN_POISON_MEMORY_REGION((void *) (uintptr_t) memory, end - memory);

        PageBlock &block = page_blocks()[block_key];
        block.live_pages -= pages;
        if (block.live_pages == 0) {
                void *base = (void *) (uintptr_t) (block_key ^ PAGE_KEY_MASK);
                ASAN_UNPOISON_MEMORY_REGION(base, block.pages * EFI_PAGE_SIZE);
                page_blocks().erase(block_key);
                free(base);
        }
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        if (size > MAX_ALLOCATION)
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
        free(buffer);
        return EFI_SUCCESS;
}

const Protocol *find_protocol(EFI_HANDLE handle, const EFI_GUID *guid, bool any_handle) {
        for (size_t i = 0; i < n_protocols; i++)
                if (protocols[i].guid == *guid && (any_handle || protocols[i].handle == handle))
                        return &protocols[i];
        return nullptr;
}

EFI_STATUS EFIAPI bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
        if (!handle || !guid || !interface)
                return EFI_INVALID_PARAMETER;
        const Protocol *p = find_protocol(handle, guid, false);
        if (!p)
                return EFI_UNSUPPORTED;
        *interface = p->interface;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE, EFI_HANDLE,
                                   uint32_t) {
        return bs_handle_protocol(handle, guid, interface);
}

EFI_STATUS EFIAPI bs_close_protocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
        return find_protocol(handle, guid, false) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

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

EFI_STATUS EFIAPI bs_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *n,
                                          EFI_HANDLE **buffer) {
        if (!n || !buffer)
                return EFI_INVALID_PARAMETER;
        *n = 0;
        *buffer = nullptr;
        return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI bs_locate_device_path(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
        return EFI_NOT_FOUND;
}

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

EFI_STATUS EFIAPI bs_set_watchdog_timer(UINTN, uint64_t, UINTN, CHAR16 *) {
        return EFI_SUCCESS;
}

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

void EFIAPI bs_copy_mem(void *dst, const void *src, UINTN n) {
        copy_bytes(dst, src, n);
}

void EFIAPI bs_set_mem(void *buffer, UINTN n, uint8_t value) {
        auto *b = static_cast<uint8_t *>(buffer);
        for (size_t i = 0; i < n; i++)
                b[i] = value;
}

// ---- runtime services ----

EFI_STATUS EFIAPI rt_get_variable(const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *, void *) {
        return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI rt_get_next_variable_name(UINTN *, CHAR16 *, EFI_GUID *) {
        return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *, const EFI_GUID *, uint32_t, UINTN, const void *) {
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI rt_get_time(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
        return EFI_UNSUPPORTED;
}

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
        boot_services.GetNextMonotonicCount = bs_get_next_monotonic_count;
        boot_services.Stall = bs_stall;
        boot_services.SetWatchdogTimer = bs_set_watchdog_timer;
        boot_services.OpenProtocol = bs_open_protocol;
        boot_services.CloseProtocol = bs_close_protocol;
        boot_services.LocateHandleBuffer = bs_locate_handle_buffer;
        boot_services.LocateProtocol = bs_locate_protocol;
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
        system_table.ConfigurationTable = tables;

        ST = &system_table;
        BS = &boot_services;
        RT = &runtime_services;
}

} // namespace

void fuzz_firmware_setup(void) {
        if (!BS)
                install_tables();
        // Stale entries are cleared, not just forgotten, so they do not keep leaked buffers reachable.
        for (auto &t : tables)
                t = {};
        system_table.NumberOfTableEntries = 0;
        for (auto &p : protocols)
                p = {};
        n_protocols = 0;
        n_own_handles = 0;
        console_len = 0;
        console_tail[0] = 0;
        con_mode.CursorColumn = 0;
        con_mode.CursorRow = 0;
        con_mode.Attribute = 0x07;
}

EFI_HANDLE fuzz_firmware_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
        if (!handle) {
                if (n_own_handles == MAX_PROTOCOLS)
                        abort();
                handle = &own_handles[n_own_handles++];
        }
        if (n_protocols == MAX_PROTOCOLS) {
                fprintf(stderr, "fuzz firmware: more than %zu protocols\n", MAX_PROTOCOLS);
                abort();
        }
        protocols[n_protocols++] = { handle, guid, interface };
        return handle;
}

void fuzz_firmware_install_configuration_table(const EFI_GUID &guid, void *table) {
        if (bs_install_configuration_table(&guid, table) == EFI_OUT_OF_RESOURCES) {
                fprintf(stderr, "fuzz firmware: more than %zu configuration tables\n", MAX_TABLES);
                abort();
        }
}

size_t fuzz_firmware_live_page_runs(void) {
        return page_runs().size();
}

const char *fuzz_firmware_console_tail(void) {
        return console_tail;
}

// Installed before libFuzzer runs the first input, so that targets which forget the call, and code run
// from LLVMFuzzerInitialize, still have a firmware.
__attribute__((constructor)) static void fuzz_firmware_constructor(void) {
        fuzz_firmware_setup();
}
