// The fake firmware's core: the tables, the current instance, leak accounting and small boot services.
#include <cstdio>

#include "fakefw-internal.h"
#include "host-firmware.h"
#include "efi/security-arch.h"

namespace fakefw {

namespace {
Firmware *g_current = nullptr;

// Unlike current(), this records a test failure and throws when nothing is installed, so a
// firmware call made with no fake firmware unwinds instead of dereferencing null.
Firmware *cur() {
        if (!g_current) {
                ADD_FAILURE() << "firmware service called with no fake firmware installed";
                throw std::runtime_error("no fake firmware installed");
        }
        return g_current;
}

// ---- EFIAPI entries ----

EFI_TPL EFIAPI bs_raise_tpl(EFI_TPL) {
        // Only the call is counted; no TPL level is tracked, so RestoreTPL has nothing to restore.
        cur()->note("RaiseTPL");
        return 4; // TPL_APPLICATION
}
void EFIAPI bs_restore_tpl(EFI_TPL) {
        cur()->note("RestoreTPL");
}
EFI_STATUS EFIAPI bs_allocate_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE mt, UINTN n, EFI_PHYSICAL_ADDRESS *m) {
        return cur()->allocate_pages(t, mt, n, m);
}
EFI_STATUS EFIAPI bs_free_pages(EFI_PHYSICAL_ADDRESS m, UINTN n) {
        return cur()->free_pages(m, n);
}
// Each unsupported entry goes through Firmware::unsupported, which counts the call and logs its
// name before returning EFI_UNSUPPORTED, so tests can assert on services the stub should not use.
EFI_STATUS EFIAPI bs_get_memory_map(UINTN *, void *, UINTN *, UINTN *, uint32_t *) {
        return cur()->unsupported("GetMemoryMap");
}
EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE mt, UINTN size, void **buffer) {
        return cur()->allocate_pool(mt, size, buffer);
}
EFI_STATUS EFIAPI bs_free_pool(void *buffer) {
        return cur()->free_pool(buffer);
}
EFI_STATUS EFIAPI bs_create_event(uint32_t, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *) {
        return cur()->unsupported("CreateEvent");
}
EFI_STATUS EFIAPI bs_set_timer(EFI_EVENT, uint32_t, uint64_t) {
        return cur()->unsupported("SetTimer");
}
EFI_STATUS EFIAPI bs_wait_for_event(UINTN, EFI_EVENT *, UINTN *) {
        return cur()->unsupported("WaitForEvent");
}
EFI_STATUS EFIAPI bs_signal_event(EFI_EVENT) {
        return cur()->unsupported("SignalEvent");
}
EFI_STATUS EFIAPI bs_close_event(EFI_EVENT) {
        return cur()->unsupported("CloseEvent");
}
EFI_STATUS EFIAPI bs_check_event(EFI_EVENT) {
        return cur()->unsupported("CheckEvent");
}
EFI_STATUS EFIAPI bs_install_protocol_interface(EFI_HANDLE *h, const EFI_GUID *g, EFI_INTERFACE_TYPE t, void *i) {
        // The call is counted before the interface-type check, so a call refused with
        // EFI_INVALID_PARAMETER still shows in call_count.
        cur()->note("InstallProtocolInterface");
        if (t != EFI_NATIVE_INTERFACE)
                return EFI_INVALID_PARAMETER;
        return cur()->install_protocol_interface(h, g, i);
}
EFI_STATUS EFIAPI bs_reinstall_protocol_interface(EFI_HANDLE h, const EFI_GUID *g, void *o, void *n) {
        return cur()->reinstall_protocol_interface(h, g, o, n);
}
EFI_STATUS EFIAPI bs_uninstall_protocol_interface(EFI_HANDLE h, const EFI_GUID *g, void *i) {
        cur()->note("UninstallProtocolInterface");
        // A null GUID is refused here because the single GUID/interface pair is handed to the same
        // uninstall path that InstallMultiple and UninstallMultiple use.
        if (!g)
                return EFI_INVALID_PARAMETER;
        return cur()->uninstall_multiple(h, { { g, i } });
}
EFI_STATUS EFIAPI bs_handle_protocol(EFI_HANDLE h, const EFI_GUID *g, void **i) {
        return cur()->handle_protocol(h, g, i);
}
EFI_STATUS EFIAPI bs_register_protocol_notify(const EFI_GUID *, EFI_EVENT, void **) {
        return cur()->unsupported("RegisterProtocolNotify");
}
EFI_STATUS EFIAPI bs_locate_handle(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g, void *k, UINTN *size, EFI_HANDLE *b) {
        return cur()->locate_handle(st, g, k, size, b);
}
EFI_STATUS EFIAPI bs_locate_device_path(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **dp, EFI_HANDLE *d) {
        return cur()->locate_device_path(g, dp, d);
}
EFI_STATUS EFIAPI bs_install_configuration_table(const EFI_GUID *g, void *t) {
        return cur()->install_configuration_table(g, t);
}
EFI_STATUS EFIAPI bs_load_image(BOOLEAN bp, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *dp, void *buf, UINTN size,
                                EFI_HANDLE *image) {
        return cur()->load_image(bp, parent, dp, buf, size, image);
}
EFI_STATUS EFIAPI bs_start_image(EFI_HANDLE image, UINTN *eds, CHAR16 **ed) {
        return cur()->start_image(image, eds, ed);
}
EFI_STATUS EFIAPI bs_exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
        return cur()->unsupported("Exit");
}
EFI_STATUS EFIAPI bs_unload_image(EFI_HANDLE image) {
        return cur()->unload_image(image);
}
EFI_STATUS EFIAPI bs_exit_boot_services(EFI_HANDLE, UINTN) {
        return cur()->unsupported("ExitBootServices");
}
EFI_STATUS EFIAPI bs_get_next_monotonic_count(uint64_t *c) {
        return cur()->get_next_monotonic_count(c);
}
EFI_STATUS EFIAPI bs_stall(UINTN us) {
        return cur()->stall(us);
}
EFI_STATUS EFIAPI bs_set_watchdog_timer(UINTN timeout, uint64_t, UINTN, CHAR16 *) {
        // Only the timeout is kept, appended in call order; the watchdog code and data arguments
        // are dropped and the call always succeeds.
        cur()->note("SetWatchdogTimer");
        cur()->watchdog_calls.push_back(timeout);
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI bs_connect_controller(EFI_HANDLE c, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN recursive) {
        // Only the controller and the recursive flag reach Firmware::connect_controller; the
        // driver image handles and the remaining device path are ignored.
        return cur()->connect_controller(c, recursive);
}
EFI_STATUS EFIAPI bs_disconnect_controller(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
        return cur()->unsupported("DisconnectController");
}
EFI_STATUS EFIAPI bs_open_protocol(EFI_HANDLE h, const EFI_GUID *g, void **i, EFI_HANDLE a, EFI_HANDLE c, uint32_t attr) {
        return cur()->open_protocol(h, g, i, a, c, attr);
}
EFI_STATUS EFIAPI bs_close_protocol(EFI_HANDLE h, const EFI_GUID *g, EFI_HANDLE a, EFI_HANDLE c) {
        return cur()->close_protocol(h, g, a, c);
}
EFI_STATUS EFIAPI bs_open_protocol_information(EFI_HANDLE, const EFI_GUID *, void **, UINTN *) {
        return cur()->unsupported("OpenProtocolInformation");
}
EFI_STATUS EFIAPI bs_protocols_per_handle(EFI_HANDLE h, EFI_GUID ***b, UINTN *n) {
        return cur()->protocols_per_handle(h, b, n);
}
EFI_STATUS EFIAPI bs_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g, void *k, UINTN *n,
                                          EFI_HANDLE **b) {
        return cur()->locate_handle_buffer(st, g, k, n, b);
}
EFI_STATUS EFIAPI bs_locate_protocol(const EFI_GUID *g, void *r, void **i) {
        return cur()->locate_protocol(g, r, i);
}

using host::protocol_pairs;

EFI_STATUS EFIAPI bs_install_multiple(EFI_HANDLE *handle, ...) {
        // The instance is fetched once so the note and the install go to the same firmware.
        Firmware *fw = cur();
        fw->note("InstallMultipleProtocolInterfaces");
        // EFIAPI functions use the Microsoft x64 calling convention, so the variadic arguments
        // must be walked with the ms_va builtins rather than the host's va_list.
        __builtin_ms_va_list ap;
        __builtin_ms_va_start(ap, handle);
        auto pairs = protocol_pairs(ap);
        // The list is closed before the install runs; from here on only the collected pairs are
        // used.
        __builtin_ms_va_end(ap);
        return fw->install_multiple(handle, pairs);
}
EFI_STATUS EFIAPI bs_uninstall_multiple(EFI_HANDLE handle, ...) {
        Firmware *fw = cur();
        fw->note("UninstallMultipleProtocolInterfaces");
        __builtin_ms_va_list ap;
        __builtin_ms_va_start(ap, handle);
        auto pairs = protocol_pairs(ap);
        __builtin_ms_va_end(ap);
        return fw->uninstall_multiple(handle, pairs);
}

EFI_STATUS EFIAPI bs_calculate_crc32(const void *data, UINTN size, uint32_t *out) {
        cur()->note("CalculateCrc32");
        // Zero size counts as invalid, as do null pointers, so *out is left untouched in those
        // cases.
        if (!data || size == 0 || !out)
                return EFI_INVALID_PARAMETER;
        *out = crc32(data, size);
        return EFI_SUCCESS;
}

// Plain byte loops: the stub's memcpy/memset call these while BS is set.
void EFIAPI bs_copy_mem(void *dst, const void *src, UINTN n) {
        // Overlapping ranges are handled by copy_bytes, which picks the copy direction.
        copy_bytes(dst, src, n);
}
void EFIAPI bs_set_mem(void *p, UINTN n, uint8_t v) {
        fill_bytes(p, v, n);
}
EFI_STATUS EFIAPI bs_create_event_ex(uint32_t, EFI_TPL, EFI_EVENT_NOTIFY, const void *, const EFI_GUID *, EFI_EVENT *) {
        return cur()->unsupported("CreateEventEx");
}

} // namespace

// Table-driven reflected CRC-32 with an all-ones start value and final inversion; for the ASCII
// bytes "123456789" it returns 0xCBF43926, the usual check value for this CRC.
uint32_t crc32(const void *data, size_t size) {
        static uint32_t table[256];
        static bool ready = false;
        // The 256-entry table is built on the first call and reused afterwards.
        if (!ready) {
                for (uint32_t i = 0; i < 256; i++) {
                        uint32_t c = i;
                        for (int k = 0; k < 8; k++)
                                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
                        table[i] = c;
                }
                ready = true;
        }
        uint32_t c = 0xffffffffu;
        const uint8_t *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < size; i++)
                c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
        return c ^ 0xffffffffu;
}

void copy_bytes(void *dst, const void *src, size_t n) {
        // Volatile accesses keep the compiler from turning these loops back into memcpy/memmove
        // calls, which the stub routes to this code.
        volatile uint8_t *d = static_cast<volatile uint8_t *>(dst);
        const volatile uint8_t *s = static_cast<const volatile uint8_t *>(src);
        if (d == s || n == 0)
                return;
        // Overlap is allowed, as for CopyMem.
        if (d < s || d >= s + n) {
                for (size_t i = 0; i < n; i++)
                        d[i] = s[i];
        } else {
                for (size_t i = n; i > 0; i--)
                        d[i - 1] = s[i - 1];
        }
}

void fill_bytes(void *dst, uint8_t v, size_t n) {
        // Volatile for the same reason as in copy_bytes: the loop must not become a memset call.
        volatile uint8_t *d = static_cast<volatile uint8_t *>(dst);
        for (size_t i = 0; i < n; i++)
                d[i] = v;
}

static char16_t fold(char16_t c) {
        // Only ASCII a to z are folded to upper case; every other code unit, including non-ASCII
        // letters, compares as is.
        return (c >= u'a' && c <= u'z') ? (char16_t) (c - 32) : c;
}

// Case-insensitive in the ASCII range only; strings of different length are never equal.
bool fold_equal(const std::u16string &a, const std::u16string &b) {
        if (a.size() != b.size())
                return false;
        for (size_t i = 0; i < a.size(); i++)
                if (fold(a[i]) != fold(b[i]))
                        return false;
        return true;
}

// Copies up to max code units, stopping early at the first NUL; a null pointer yields an empty
// string.
std::u16string u16_from(const CHAR16 *s, size_t max) {
        std::u16string r;
        if (!s)
                return r;
        for (size_t i = 0; i < max && s[i]; i++)
                r.push_back(s[i]);
        return r;
}

std::string guid_to_string(const EFI_GUID &g) {
        // 36 characters plus the terminator fit in 40 bytes; the fields print as lowercase hex,
        // with Data4 split into 2 and 6 bytes.
        char buf[40];
        snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                 g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        return buf;
}

// Low byte first per code unit, so u"A" gives 41 00; with nul set, two zero bytes follow, giving
// 41 00 00 00.
std::vector<uint8_t> utf16le_bytes(const std::u16string &s, bool nul) {
        std::vector<uint8_t> b;
        for (char16_t c : s) {
                b.push_back((uint8_t) c);
                b.push_back((uint8_t) (c >> 8));
        }
        if (nul) {
                b.push_back(0);
                b.push_back(0);
        }
        return b;
}

std::string u16_to_utf8(const std::u16string &s) {
        std::string r;
        for (size_t i = 0; i < s.size(); i++) {
                uint32_t c = s[i];
                // A high surrogate followed by a low surrogate becomes one code point. Example:
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98
                // 80. An unpaired surrogate is not combined and falls to the three-byte branch.
                if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
                        c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
                        i++;
                }
                if (c < 0x80)
                        r.push_back((char) c);
                else if (c < 0x800) {
                        r.push_back((char) (0xc0 | (c >> 6)));
                        r.push_back((char) (0x80 | (c & 0x3f)));
                } else if (c < 0x10000) {
                        r.push_back((char) (0xe0 | (c >> 12)));
                        r.push_back((char) (0x80 | ((c >> 6) & 0x3f)));
                        r.push_back((char) (0x80 | (c & 0x3f)));
                } else {
                        r.push_back((char) (0xf0 | (c >> 18)));
                        r.push_back((char) (0x80 | ((c >> 12) & 0x3f)));
                        r.push_back((char) (0x80 | ((c >> 6) & 0x3f)));
                        r.push_back((char) (0x80 | (c & 0x3f)));
                }
        }
        return r;
}

// ---- Firmware ----

Firmware::Firmware() {
        st_.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
        // Major revision in the upper 16 bits and 100 in the lower; the boot services header
        // copies the same value.
        st_.Hdr.Revision = (2 << 16) | 100;
        st_.Hdr.HeaderSize = sizeof(st_);
        // FirmwareVendor points into the member vendor_, so it stays valid only as long as this
        // Firmware object does.
        st_.FirmwareVendor = vendor_.data();
        st_.FirmwareRevision = 0x10000;
        st_.BootServices = &bs_;
        st_.RuntimeServices = &rt_;

        bs_.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
        bs_.Hdr.Revision = st_.Hdr.Revision;
        bs_.Hdr.HeaderSize = sizeof(bs_);
        bs_.RaiseTPL = bs_raise_tpl;
        bs_.RestoreTPL = bs_restore_tpl;
        bs_.AllocatePages = bs_allocate_pages;
        bs_.FreePages = bs_free_pages;
        bs_.GetMemoryMap = bs_get_memory_map;
        bs_.AllocatePool = bs_allocate_pool;
        bs_.FreePool = bs_free_pool;
        bs_.CreateEvent = bs_create_event;
        bs_.SetTimer = bs_set_timer;
        bs_.WaitForEvent = bs_wait_for_event;
        bs_.SignalEvent = bs_signal_event;
        bs_.CloseEvent = bs_close_event;
        bs_.CheckEvent = bs_check_event;
        bs_.InstallProtocolInterface = bs_install_protocol_interface;
        bs_.ReinstallProtocolInterface = bs_reinstall_protocol_interface;
        bs_.UninstallProtocolInterface = bs_uninstall_protocol_interface;
        bs_.HandleProtocol = bs_handle_protocol;
        bs_.RegisterProtocolNotify = bs_register_protocol_notify;
        bs_.LocateHandle = bs_locate_handle;
        bs_.LocateDevicePath = bs_locate_device_path;
        bs_.InstallConfigurationTable = bs_install_configuration_table;
        bs_.LoadImage = bs_load_image;
        bs_.StartImage = bs_start_image;
        bs_.Exit = bs_exit;
        bs_.UnloadImage = bs_unload_image;
        bs_.ExitBootServices = bs_exit_boot_services;
        bs_.GetNextMonotonicCount = bs_get_next_monotonic_count;
        bs_.Stall = bs_stall;
        bs_.SetWatchdogTimer = bs_set_watchdog_timer;
        bs_.ConnectController = bs_connect_controller;
        bs_.DisconnectController = bs_disconnect_controller;
        bs_.OpenProtocol = bs_open_protocol;
        bs_.CloseProtocol = bs_close_protocol;
        bs_.OpenProtocolInformation = bs_open_protocol_information;
        bs_.ProtocolsPerHandle = bs_protocols_per_handle;
        bs_.LocateHandleBuffer = bs_locate_handle_buffer;
        bs_.LocateProtocol = bs_locate_protocol;
        bs_.InstallMultipleProtocolInterfaces = bs_install_multiple;
        bs_.UninstallMultipleProtocolInterfaces = bs_uninstall_multiple;
        bs_.CalculateCrc32 = bs_calculate_crc32;
        bs_.CopyMem = bs_copy_mem;
        bs_.SetMem = bs_set_mem;
        bs_.CreateEventEx = bs_create_event_ex;

        init_runtime(&rt_);
        // The CRCs are taken after every boot service pointer and the runtime table are filled in,
        // since they cover the whole struct; changing a pointer later leaves the stored CRC stale.
        bs_.Hdr.CRC32 = crc32(&bs_, sizeof(bs_));
        rt_.Hdr.CRC32 = crc32(&rt_, sizeof(rt_));
        init_con_out(&con_out_, &con_mode_);
        st_.ConOut = &con_out_;
        st_.StdErr = &con_out_;
        HandleRec *con = new_handle(false);
        con->protos.push_back({ EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::guid, &con_out_, false });
        st_.ConsoleOutHandle = con;
        st_.StandardErrorHandle = con;
        // This runs last because it also computes the system table's CRC, which must cover the
        // ConOut and handle fields set just above.
        sync_config_tables();
}

Firmware::~Firmware() {
        if (installed_)
                uninstall();
        // The leak check ran in TearDown; what is left (quarantined pool blocks included) goes now, so a
        // test binary does not accumulate memory from test to test.
        for (auto &[addr, b] : pool_)
                free(b.ptr);
        pool_.clear();
        // Each call must drop the entry at begin(), otherwise this loop would not end.
        while (!page_attributes_.empty())
                forget_page_attributes(page_attributes_.begin()->first, 1);
        for (auto &[addr, r] : pages_)
                release_page_range(r.addr, r.pages);
        pages_.clear();
        // Page ranges the stub already freed are still held back and are released only here.
        for (auto &[a, n] : freed_pages_)
                release_page_range(a, n);
}

void Firmware::install() {
        // A second instance is flagged as a failure but still replaces the first one as the
        // current firmware.
        if (g_current && g_current != this)
                ADD_FAILURE() << "another fake firmware is installed";
        g_current = this;
        installed_ = true;
        // ST, BS and RT are the globals the code under test reads, so they point at this
        // instance's tables only while it is installed.
        ST = &st_;
        BS = &bs_;
        RT = &rt_;
}

void Firmware::uninstall() {
        // The globals are cleared only when this instance is the current one, so uninstalling an
        // instance that was displaced does not strip another instance's tables.
        if (g_current == this) {
                ST = nullptr;
                BS = nullptr;
                RT = nullptr;
                g_current = nullptr;
        }
        installed_ = false;
}

// Returns null without a failure when nothing is installed, unlike cur().
Firmware *Firmware::current() {
        return g_current;
}

void Firmware::note(const char *service) {
        // operator[] creates a zero count on first use, so this counts from 1.
        calls_[service]++;
}

EFI_STATUS Firmware::unsupported(const char *service) {
        note(service);
        // Names are appended in call order, duplicates included, on top of the count that note
        // keeps.
        unsupported_.push_back(service);
        return EFI_UNSUPPORTED;
}

void Firmware::violation(const std::string &what) {
        ADD_FAILURE() << "firmware rule broken: " << what;
}

unsigned Firmware::call_count(const std::string &service) const {
        // find rather than operator[] so a const lookup of a never-called service returns 0
        // without inserting it.
        auto it = calls_.find(service);
        return it == calls_.end() ? 0 : it->second;
}

// ---- leaks ----

static std::string type_name(EFI_MEMORY_TYPE t) {
        return "memory type " + std::to_string((unsigned) t);
}

// Lists each resource the stub still holds that was neither released nor passed on with one of the
// hand_on calls; an empty result means nothing leaked.
std::vector<std::string> Firmware::leaks() const {
        std::vector<std::string> r;
        for (auto &[addr, b] : pool_)
                if (!b.freed && !b.handed_on)
                        r.push_back("pool block #" + std::to_string(b.serial) + " of " + std::to_string(b.size) +
                                    " bytes (" + type_name(b.type) + ") not freed");
        // Page runs have no freed flag to test here: any run in pages_ that was not handed on is
        // reported.
        for (auto &[addr, run] : pages_)
                if (!run.handed_on) {
                        char buf[128];
                        snprintf(buf, sizeof buf, "page run #%llu at 0x%llx, %zu pages (%s) not freed",
                                 (unsigned long long) run.serial, (unsigned long long) run.addr, run.pages,
                                 type_name(run.type).c_str());
                        r.push_back(buf);
                }
        for (auto &f : files_)
                if (!f->closed && !f->handed_on)
                        r.push_back("file handle #" + std::to_string(f->serial) + " (" + f->path + ") not closed");
        for (auto &h : handles_) {
                // A handed-on handle is skipped entirely, including any stub-installed protocols
                // on it.
                if (h->handed_on)
                        continue;
                // A handle the stub created is reported once, listing all its protocols; for other
                // handles only the protocols the stub installed are reported, one line each.
                if (h->by_stub) {
                        std::string protos;
                        for (auto &p : h->protos)
                                protos += " " + guid_to_string(p.guid);
                        r.push_back("handle #" + std::to_string(h->serial) + " created by the stub not removed:" +
                                    protos);
                        continue;
                }
                for (auto &p : h->protos)
                        if (p.by_stub)
                                r.push_back("protocol " + guid_to_string(p.guid) + " installed by the stub on handle #" +
                                            std::to_string(h->serial) + " not uninstalled");
        }
        // Only LoadImage images count; start_image marks an image unloaded unless it returns
        // EFI_UNSUPPORTED, so a started image is not reported here.
        for (auto &img : images_)
                if (img->from_load_image && !img->unloaded)
                        r.push_back("image loaded by LoadImage not unloaded");
        for (auto &c : config_)
                if (c.by_stub && !c.handed_on)
                        r.push_back("configuration table " + guid_to_string(c.guid) + " installed by the stub left in place");
        return r;
}

void Firmware::check_leaks() {
        // With ignore_leaks_ set, leaks() is not consulted and nothing is reported.
        if (ignore_leaks_)
                return;
        for (auto &l : leaks())
                ADD_FAILURE() << "leak: " << l;
}

void Firmware::hand_on(const void *p) {
        uintptr_t a = (uintptr_t) p;
        // upper_bound followed by one step back finds the block with the greatest start address at
        // or below p, the only block that could contain it.
        auto it = pool_.upper_bound(a);
        if (it != pool_.begin()) {
                --it;
                PoolBlock &b = it->second;
                // Interior pointers are accepted, and a zero-size block counts as one byte so its
                // own address still matches. Example: a 16-byte block at 0x1000 covers 0x1000 to
                // 0x100f. Freed blocks do not match and fall through to the page check.
                if (!b.freed && a >= it->first && a < it->first + (b.size ? b.size : 1)) {
                        b.handed_on = true;
                        return;
                }
        }
        auto pit = pages_.upper_bound(a);
        if (pit != pages_.begin()) {
                --pit;
                PageRunRec &r = pit->second;
                // The run spans pages times EFI_PAGE_SIZE bytes; for example, two pages at
                // 0x200000 cover up to 0x201fff.
                if (a >= r.addr && a < r.addr + r.pages * EFI_PAGE_SIZE) {
                        r.handed_on = true;
                        return;
                }
        }
        // Reached when p is in neither a live pool block nor a page run.
        ADD_FAILURE() << "hand_on: " << p << " is not in a live allocation";
}

void Firmware::hand_on_configuration_table(const EFI_GUID &guid) {
        // Only the first table with a matching GUID is marked.
        for (auto &c : config_)
                if (c.guid == guid) {
                        c.handed_on = true;
                        // A table the stub installed in memory it allocated has that allocation
                        // handed on too, so the memory is not reported separately. The
                        // find_pool/find_pages checks keep hand_on from failing for tables held
                        // elsewhere.
                        if (c.by_stub && c.table && (find_pool(c.table) || find_pages((uintptr_t) c.table)))
                                hand_on(c.table);
                        return;
                }
        ADD_FAILURE() << "hand_on_configuration_table: no table " << guid_to_string(guid);
}

void Firmware::hand_on_handle(EFI_HANDLE h) {
        // Marks the handle record itself; its protocols are then skipped by leaks().
        HandleRec *r = handle_rec(h);
        if (!r) {
                ADD_FAILURE() << "hand_on_handle: unknown handle";
                return;
        }
        r->handed_on = true;
}

// ---- stall, counters ----

EFI_STATUS Firmware::stall(UINTN us) {
        note("Stall");
        // Every stall is logged, including the halt value, before the halt check.
        stalls_.push_back(us);
        // The halt value ends the run by throwing Halted and is not added to total_stall_.
        if (us == HALT_STALL_US) {
                halts_++;
                throw Halted();
        }
        total_stall_ += us;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::get_next_monotonic_count(uint64_t *count) {
        note("GetNextMonotonicCount");
        if (!count)
                return EFI_INVALID_PARAMETER;
        // An injected error is returned without advancing the counter.
        if (monotonic_count_error != EFI_SUCCESS)
                return monotonic_count_error;
        *count = monotonic_count++;
        return EFI_SUCCESS;
}

// ---- configuration tables ----

void Firmware::sync_config_tables() {
        // The system table's ConfigurationTable points into config_array_, so the array is rebuilt
        // from config_ and the pointer refreshed after every change to config_.
        config_array_.clear();
        for (auto &c : config_)
                config_array_.push_back({ c.guid, c.table });
        st_.NumberOfTableEntries = config_array_.size();
        st_.ConfigurationTable = config_array_.empty() ? nullptr : config_array_.data();
        // The CRC field is zeroed first because the CRC covers the header that holds it.
        st_.Hdr.CRC32 = 0;
        st_.Hdr.CRC32 = crc32(&st_, sizeof(st_));
}

EFI_STATUS Firmware::install_configuration_table(const EFI_GUID *g, void *table) {
        note("InstallConfigurationTable");
        if (!g)
                return EFI_INVALID_PARAMETER;
        // With an existing GUID, a null table deletes the entry; otherwise the table is replaced
        // and becomes stub-owned and not handed on, even when the firmware installed it.
        for (size_t i = 0; i < config_.size(); i++)
                if (config_[i].guid == *g) {
                        if (!table) {
                                config_.erase(config_.begin() + (ptrdiff_t) i);
                        } else {
                                config_[i].table = table;
                                config_[i].by_stub = true;
                                config_[i].handed_on = false;
                        }
                        sync_config_tables();
                        return EFI_SUCCESS;
                }
        // Deleting a GUID that is not present is EFI_NOT_FOUND, and nothing changes.
        if (!table)
                return EFI_NOT_FOUND;
        config_.push_back({ *g, table, true, false });
        sync_config_tables();
        return EFI_SUCCESS;
}

// Test-side setup: the entry is firmware-owned, so leaks() ignores it. No call is noted, so it
// does not count as InstallConfigurationTable.
void Firmware::install_firmware_configuration_table(const EFI_GUID &guid, void *table) {
        for (auto &c : config_)
                if (c.guid == guid) {
                        c.table = table;
                        c.by_stub = false;
                        sync_config_tables();
                        return;
                }
        config_.push_back({ guid, table, false, false });
        sync_config_tables();
}

// Returns the first match, or null if the GUID is absent.
void *Firmware::configuration_table(const EFI_GUID &guid) const {
        for (auto &c : config_)
                if (c.guid == guid)
                        return c.table;
        return nullptr;
}

// ---- PE layout ----

static bool rd(const std::vector<uint8_t> &b, uint64_t off, unsigned n, uint64_t *v) {
        // Written as n > size - off rather than off + n > size so a huge offset cannot wrap
        // around; on failure *v is left unchanged.
        if (off > b.size() || n > b.size() - off)
                return false;
        uint64_t r = 0;
        // Little-endian: byte i goes to bits 8i and up.
        for (unsigned i = 0; i < n; i++)
                r |= (uint64_t) b[off + i] << (8 * i);
        *v = r;
        return true;
}

bool pe_layout(const std::vector<uint8_t> &file, void **image, size_t *image_size) {
        uint64_t lfanew, sig, nsec, opt_size, magic, size_of_image, size_of_headers;
        // DOS header magic at offset 0, then the offset of the PE header at 0x3c.
        if (!rd(file, 0, 2, &sig) || sig != 0x5a4d || !rd(file, 0x3c, 4, &lfanew))
                return false;
        // PE signature, then the section count at +6 and the optional header size at +20 of the
        // file header.
        if (!rd(file, lfanew, 4, &sig) || sig != 0x4550 || !rd(file, lfanew + 6, 2, &nsec) ||
            !rd(file, lfanew + 20, 2, &opt_size))
                return false;
        uint64_t opt = lfanew + 24;
        // Only the PE32+ optional header magic is accepted; SizeOfImage and SizeOfHeaders are read
        // at offsets 56 and 60.
        if (!rd(file, opt, 2, &magic) || magic != 0x20b || !rd(file, opt + 56, 4, &size_of_image) ||
            !rd(file, opt + 60, 4, &size_of_headers))
                return false;
        // Rejects an empty image, one over 1 GiB, and headers larger than the image or the file,
        // before anything is allocated.
        if (size_of_image == 0 || size_of_image > ((uint64_t) 1 << 30) || size_of_headers > size_of_image ||
            size_of_headers > file.size())
                return false;
        // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded
        // up to 4096; for example, 0x1234 becomes 0x2000.
        size_t alloc = (size_of_image + 4095) & ~(size_t) 4095;
        uint8_t *m = static_cast<uint8_t *>(aligned_alloc(4096, alloc));
        if (!m)
                return false;
        // Zero-filled so gaps between sections and the uninitialized tail of each section read as
        // zero.
        fill_bytes(m, 0, alloc);
        copy_bytes(m, file.data(), size_of_headers);
        // The section table starts right after the optional header and has 40 bytes per entry.
        uint64_t table = opt + opt_size;
        for (uint64_t i = 0; i < nsec; i++) {
                uint64_t h = table + i * 40, vsize, va, raw_size, raw_ptr;
                if (!rd(file, h + 8, 4, &vsize) || !rd(file, h + 12, 4, &va) || !rd(file, h + 16, 4, &raw_size) ||
                    !rd(file, h + 20, 4, &raw_ptr)) {
                        free(m);
                        return false;
                }
                // Copies the smaller of raw and virtual size, or the raw size when the virtual
                // size is 0. Example: raw 0x400 and virtual 0x123 copy 0x123 bytes.
                uint64_t n = raw_size < vsize || vsize == 0 ? raw_size : vsize;
                // Both the target range in the image and the source range in the file must fit; a
                // failure frees the buffer so nothing leaks.
                if (va > size_of_image || n > size_of_image - va || raw_ptr > file.size() || n > file.size() - raw_ptr) {
                        free(m);
                        return false;
                }
                copy_bytes(m + va, file.data() + raw_ptr, n);
        }
        *image = m;
        *image_size = size_of_image;
        return true;
}

// ---- drivers ----

EFI_STATUS Firmware::connect_controller(EFI_HANDLE controller, bool recursive) {
        note("ConnectController");
        // Logged before the handle check, so calls with an unknown controller also appear in
        // connect_controller_calls.
        connect_controller_calls.push_back(controller);
        if (!handle_rec(controller))
                return EFI_INVALID_PARAMETER;
        // Without a hook, connecting a known handle succeeds and does nothing.
        return connect_controller_hook ? connect_controller_hook(controller, recursive) : EFI_SUCCESS;
}

// ---- RNG ----

static EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *self, UINTN *size, EFI_GUID *list) {
        return cur()->unsupported("Rng.GetInfo");
}

static EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, uint8_t *value) {
        // rng_rec counts the call and reports an unknown protocol pointer as a rule violation.
        FakeRng *r = cur()->rng_rec(self);
        if (!r)
                return EFI_INVALID_PARAMETER;
        // The call is logged, with whether the default algorithm was asked for, before any check,
        // so failing calls appear too.
        r->calls.push_back({ algorithm == nullptr, length });
        // An injected status is returned before the argument checks.
        if (r->status != EFI_SUCCESS)
                return r->status;
        if (!value || length == 0)
                return EFI_INVALID_PARAMETER;
        // Output is a running counter that carries across calls. Example: with next at 5, a 3-byte
        // request gives 5, 6, 7.
        for (UINTN i = 0; i < length; i++)
                value[i] = r->next++;
        return EFI_SUCCESS;
}

FakeRng *Firmware::rng_rec(EFI_RNG_PROTOCOL *self) {
        note("Rng.GetRNG");
        // Matched by the address of the protocol struct embedded in each FakeRng.
        for (auto &r : rngs_)
                if (&r->proto == self)
                        return r.get();
        violation("GetRNG on an unknown RNG protocol");
        return nullptr;
}

FakeRng &Firmware::install_rng() {
        // Held through unique_ptr so the FakeRng, and the protocol address stored on the handle,
        // stay put as rngs_ grows.
        auto r = std::make_unique<FakeRng>();
        r->proto.GetInfo = rng_get_info;
        r->proto.GetRNG = rng_get_rng;
        HandleRec *h = new_handle(false);
        h->protos.push_back({ EFI_RNG_PROTOCOL::guid, &r->proto, false });
        rngs_.push_back(std::move(r));
        // The returned reference lets a test set status or next and read calls.
        return *rngs_.back();
}

// ---- images ----

static std::vector<uint8_t> copy_device_path(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        if (!dp)
                return {};
        const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
        return std::vector<uint8_t>(p, p + device_path_size(dp));
}

// Test-side setup of an already running image: it is not marked as loaded by LoadImage, so
// leaks(), loaded_image_count, start_image and unload_image all ignore it.
EFI_HANDLE Firmware::install_loaded_image(const LoadedImageSpec &spec) {
        auto rec = std::make_unique<ImageRec>();
        rec->file_path = spec.file_path;
        EFI_LOADED_IMAGE_PROTOCOL &li = rec->li;
        li.Revision = 0x1000;
        li.ParentHandle = spec.parent;
        li.SystemTable = &st_;
        li.DeviceHandle = spec.device;
        // FilePath points into the record's own copy, so it lives as long as the record.
        li.FilePath = (spec.null_file_path || spec.file_path.empty()) ? nullptr : rec->file_path.get();
        // Raw option bytes take precedence over load_options, which are encoded as UTF-16LE
        // without a terminator.
        if (!spec.options_raw.empty())
                rec->options = spec.options_raw;
        else if (!spec.load_options.empty())
                rec->options = utf16le_bytes(spec.load_options);
        // no_load_options leaves LoadOptions unset even when option bytes were supplied.
        if (!spec.no_load_options && !rec->options.empty()) {
                li.LoadOptions = rec->options.data();
                li.LoadOptionsSize = (uint32_t) rec->options.size();
        }
        li.ImageBase = spec.image_base;
        li.ImageSize = spec.image_size;
        li.ImageCodeType = EfiLoaderCode;
        li.ImageDataType = EfiLoaderData;
        HandleRec *h = new_handle(false);
        h->protos.push_back({ EFI_LOADED_IMAGE_PROTOCOL::guid, &li, false });
        // The loaded-image device path protocol is added only when the spec gives one.
        if (!spec.image_device_path.empty()) {
                rec->full_path = spec.image_device_path;
                h->protos.push_back({ LOADED_IMAGE_DEVICE_PATH_GUID, rec->full_path.get(), false });
        }
        rec->handle = h;
        images_.push_back(std::move(rec));
        return h;
}

EFI_LOADED_IMAGE_PROTOCOL *Firmware::loaded_image(EFI_HANDLE image) {
        // Matches images from either source, as long as they are not unloaded.
        for (auto &i : images_)
                if (i->handle == image && !i->unloaded)
                        return &i->li;
        return nullptr;
}

size_t Firmware::loaded_image_count() const {
        size_t n = 0;
        for (auto &i : images_)
                if (i->from_load_image && !i->unloaded)
                        n++;
        return n;
}

EFI_STATUS Firmware::load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *dp, void *buf,
                                UINTN size, EFI_HANDLE *image) {
        note("LoadImage");
        // finish stores the status in this record and logs it on every return path, so rejected
        // calls are logged too; it holds call by reference, so a buffer read from the volume is
        // logged with it.
        LoadImageCall call{ boot_policy, parent, copy_device_path(dp), {}, false, EFI_SUCCESS };
        if (buf)
                call.buffer.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
        auto finish = [&](EFI_STATUS s) {
                call.status = s;
                load_calls_.push_back(call);
                return s;
        };
        // The parent must be a known handle; the check order fixes which error a call with several
        // bad arguments gets.
        if (!image || !handle_rec(parent))
                return finish(EFI_INVALID_PARAMETER);
        if (!buf && !dp)
                return finish(EFI_NOT_FOUND);
        if (buf && size == 0)
                return finish(EFI_LOAD_ERROR);

        // The device the path names, and the rest of the path below it.
        EFI_HANDLE device = nullptr;
        EFI_DEVICE_PATH_PROTOCOL *rest = dp;
        if (dp) {
                EFI_DEVICE_PATH_PROTOCOL *p = dp;
                // On a match, p has been advanced past the device's part of the path, so rest is
                // what lies below that device; with no match, rest is the whole path and there is
                // no device.
                if (locate_device_path(&EFI_DEVICE_PATH_PROTOCOL::guid, &p, &device) == EFI_SUCCESS)
                        rest = p;
                else
                        device = nullptr;
        }
        if (!buf) {
                // With no buffer, the image is read from the device's volume by the remaining
                // path; a failed read ends the call with that status.
                EFI_STATUS s = read_file_by_path(device, rest, &call.buffer);
                if (s != EFI_SUCCESS)
                        return finish(s);
                call.from_volume = true;
                buf = call.buffer.data();
                size = call.buffer.size();
        }

        // The installed security hooks judge every image, with the device path and the bytes, the
        // stronger one first; the first refusal is the verdict.
        EFI_STATUS verdict = EFI_SUCCESS;
        void *sec2 = nullptr;
        if (locate_protocol(&EFI_SECURITY2_ARCH_PROTOCOL::guid, nullptr, &sec2) == EFI_SUCCESS && sec2) {
                auto *p = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(sec2);
                // Security2 sees both the device path and the image bytes.
                verdict = p->FileAuthentication(p, dp, buf, size, boot_policy);
        }
        void *sec = nullptr;
        if (verdict == EFI_SUCCESS && locate_protocol(&EFI_SECURITY_ARCH_PROTOCOL::guid, nullptr, &sec) == EFI_SUCCESS &&
            sec) {
                auto *p = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(sec);
                // The older protocol sees only the device path, with authentication status 0, and
                // is asked only if Security2 allowed the image.
                verdict = p->FileAuthenticationState(p, 0, dp);
        }
        // The test hook is consulted last, only if both security hooks allowed the image.
        if (verdict == EFI_SUCCESS && load_image_hook)
                verdict = load_image_hook(call);
        // UEFI: EFI_SECURITY_VIOLATION loads the image all the same (the caller must unload what it does
        // not start, and StartImage refuses it); EFI_ACCESS_DENIED returns a null handle; any other
        // failure leaves no image either.
        if (verdict == EFI_ACCESS_DENIED)
                *image = nullptr;
        if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION)
                return finish(verdict);

        auto rec = std::make_unique<ImageRec>();
        rec->from_load_image = true;
        // The image keeps the fake's own copy of the bytes, not the caller's buffer.
        rec->bytes = call.buffer;
        if (rest)
                rec->file_path = DevicePath(rest);
        rec->li.Revision = 0x1000;
        rec->li.ParentHandle = parent;
        rec->li.SystemTable = &st_;
        rec->li.DeviceHandle = device;
        rec->li.FilePath = rest ? rec->file_path.get() : nullptr;
        // When the bytes form a PE32+ image, the image base is the laid-out copy.
        if (pe_layout(rec->bytes, &rec->mapped, &rec->mapped_size)) {
                rec->li.ImageBase = rec->mapped;
                rec->li.ImageSize = rec->mapped_size;
        } else {
                // Not a PE image: tests that load placeholder bytes see them as they are.
                rec->li.ImageBase = rec->bytes.data();
                rec->li.ImageSize = rec->bytes.size();
        }
        rec->li.ImageCodeType = EfiLoaderCode;
        rec->li.ImageDataType = EfiLoaderData;
        HandleRec *h = new_handle(false);
        h->protos.push_back({ EFI_LOADED_IMAGE_PROTOCOL::guid, &rec->li, false });
        // The loaded-image device path gets the full path, while FilePath holds only the part
        // below the device.
        if (dp) {
                rec->full_path = DevicePath(dp);
                h->protos.push_back({ LOADED_IMAGE_DEVICE_PATH_GUID, rec->full_path.get(), false });
        }
        rec->handle = h;
        // An image loaded despite a security violation is marked so that start_image refuses it.
        rec->refused = verdict == EFI_SECURITY_VIOLATION;
        *image = h;
        images_.push_back(std::move(rec));
        // Called after the record is stored, so the hook can already find the image through
        // loaded_image.
        if (image_loaded_hook)
                image_loaded_hook(h);
        return finish(verdict);
}

EFI_STATUS Firmware::start_image(EFI_HANDLE image, UINTN *exit_data_size, CHAR16 **exit_data) {
        note("StartImage");
        // Exit data is cleared first, so every return leaves no exit data.
        if (exit_data_size)
                *exit_data_size = 0;
        if (exit_data)
                *exit_data = nullptr;
        ImageRec *rec = nullptr;
        // Only LoadImage images that are still loaded can be started.
        for (auto &i : images_)
                if (i->handle == image && i->from_load_image && !i->unloaded)
                        rec = i.get();
        if (!rec)
                return EFI_INVALID_PARAMETER;
        if (rec->refused)
                return EFI_SECURITY_VIOLATION; // stays loaded for its owner to unload
        // Logged only for images that reach the start hook.
        started_images.push_back(image);
        // Without a hook, starting the image returns EFI_SUCCESS.
        EFI_STATUS s = start_image_hook ? start_image_hook(image, &rec->li) : EFI_SUCCESS;
        // EFI_UNSUPPORTED stands for an image the firmware refuses to run (a foreign machine type): it
        // stays loaded. An application that ran and returned is unloaded by the firmware.
        if (s == EFI_UNSUPPORTED)
                return s;
        // For any status other than EFI_UNSUPPORTED, the image is marked unloaded and its handle
        // removed, so a later UnloadImage on it gets EFI_INVALID_PARAMETER.
        rec->unloaded = true;
        remove_handle(handle_rec(image));
        return s;
}

EFI_STATUS Firmware::unload_image(EFI_HANDLE image) {
        note("UnloadImage");
        ImageRec *rec = nullptr;
        for (auto &i : images_)
                if (i->handle == image && i->from_load_image && !i->unloaded)
                        rec = i.get();
        if (!rec)
                return EFI_INVALID_PARAMETER;
        // The hook can refuse the unload; the image then stays loaded and the hook's status is
        // returned.
        if (unload_image_hook) {
                EFI_STATUS s = unload_image_hook(image);
                if (s != EFI_SUCCESS)
                        return s;
        }
        rec->unloaded = true;
        remove_handle(handle_rec(image));
        return EFI_SUCCESS;
}

} // namespace fakefw
