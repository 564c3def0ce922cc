// The fake firmware for host tests.
//
// Usage (one test fixture per flow test file):
//
//   #include "fakefw.h"
//
//   class MyFlow : public fakefw::FakeFirmwareTest {};
//
//   TEST_F(MyFlow, Boots) {
//           auto &vol = fw.add_volume(fakefw::DevicePath().hard_drive(1, 2048, 65536, some_guid));
//           vol.add_file(u"\\EFI\\Linux\\a.efi", bytes);
//           EFI_HANDLE image = fw.install_loaded_image({ .device = vol.handle(),
//                                                        .file_path = fakefw::DevicePath().file(u"\\x.efi") });
//           fw.set_variable(SOME_GUID, u"Name", EFI_VARIABLE_BOOTSERVICE_ACCESS, bytes);
//           EXPECT_EQ(run(image), EFI_SUCCESS);
//           EXPECT_EQ(fw.con_out_text(), u"...");
//   }   // TearDown fails the test for every pool block, page run, file handle, handle, protocol,
//       // loaded image or configuration table the stub left behind.
//
//   Halting: the stub halts with Stall(60 s) forever; the fake throws fakefw::Halted instead, so
//   `EXPECT_THROW(run(image), fakefw::Halted);` (call fw.ignore_leaks() if the halting path leaves memory);
//   `expect_halt([&] { ... }, "expression")` checks a failed EFI_ASSERT as well.
//   Things the boot hands on on purpose (pages given to the kernel, a configuration table for it):
//   `fw.hand_on(ptr)`, `fw.hand_on_configuration_table(guid)`.
//   Firmware rule violations (freeing an unknown or freed pointer, closing a file twice ...) are reported
//   as nonfatal gtest failures at the call, so EXPECT_NONFATAL_FAILURE catches them in tests of the fake.
//   Failures are injectable through fw.inject (allocation), the Node fields of volume files (open, read,
//   short reads, writes), and the per-service setters below. LoadImage asks the installed security
//   protocols, then load_image_hook; StartImage runs start_image_hook. fw.install_rng() gives an RNG,
//   fw.install_memory_attribute() a memory attribute protocol whose read-only pages really are.
//
// ST/BS/RT point into the single installed Firmware object; every table entry is an EFIAPI function
// that forwards to it. Services the fake lacks return EFI_UNSUPPORTED and are listed in unsupported_calls().
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/device-path.h"
#include "efi/efi.h"
#include "efi/loaded-image.h"
#include "efi/memory-attribute.h"
#include "efi/rng.h"
#include "efi/simple-fs.h"
#include "efi/simple-text-output.h"
#include "efi/system-table.h"

namespace fakefw {

// Thrown by Stall(60 000 000 µs), the stub's halt.
struct Halted : std::exception {
        const char *what() const noexcept override { return "fakefw::Halted: the stub halted"; }
};

// ResetSystem does not return either; a test sees it as a halt that names the reset.
struct SystemReset : Halted {
        EFI_RESET_TYPE type;
        EFI_STATUS status;
        SystemReset(EFI_RESET_TYPE t, EFI_STATUS s) : type(t), status(s) {}
        const char *what() const noexcept override { return "fakefw::SystemReset: the stub reset the system"; }
};

constexpr UINTN HALT_STALL_US = 60000000;

// The full device path of a loaded image, which firmware installs beside EFI_LOADED_IMAGE_PROTOCOL.
constexpr EFI_GUID LOADED_IMAGE_DEVICE_PATH_GUID = { 0xbc62157e, 0x3e33, 0x4fec,
                                                     { 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf } };

// CRC32 as the firmware computes it (CalculateCrc32, table headers).
uint32_t crc32(const void *data, size_t size);

std::string guid_to_string(const EFI_GUID &g);
std::string u16_to_utf8(const std::u16string &s);
// The UTF-16LE bytes of s, as the firmware stores strings in variables, device paths and load options,
// with the terminating NUL unless nul is false.
std::vector<uint8_t> utf16le_bytes(const std::u16string &s, bool nul = true);

// ---- device paths ----

// Builds a device path; the end node is always present, get() points at the first node.
class DevicePath {
public:
        DevicePath();
        explicit DevicePath(const EFI_DEVICE_PATH_PROTOCOL *dp); // copies a path up to and including its end node

        DevicePath &node(uint8_t type, uint8_t subtype, const void *payload, size_t payload_size);
        DevicePath &file(const std::u16string &path);
        DevicePath &hard_drive(uint32_t partition_number, uint64_t start_lba, uint64_t size_lba, const EFI_GUID &part_uuid);
        DevicePath &hard_drive_mbr(uint32_t partition_number, uint64_t start_lba, uint64_t size_lba, uint32_t disk_signature);
        DevicePath &uri(const std::string &uri);
        DevicePath &vendor(uint8_t type, const EFI_GUID &guid);
        DevicePath &pci(uint8_t function, uint8_t device);
        DevicePath &append(const DevicePath &other);

        EFI_DEVICE_PATH_PROTOCOL *get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data()); }
        const EFI_DEVICE_PATH_PROTOCOL *get() const {
                return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data());
        }
        operator EFI_DEVICE_PATH_PROTOCOL *() { return get(); }
        size_t size() const { return bytes_.size(); } // including the end node
        const std::vector<uint8_t> &bytes() const { return bytes_; }
        bool empty() const { return bytes_.size() == 4; }

private:
        std::vector<uint8_t> bytes_;
};

// Size in bytes of a device path including its end node (the path must be well formed).
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp);

// ---- the in-memory volume ----

// A Write, Flush or SetPosition call on an open file, as the file saw it.
struct FileOp {
        enum Kind { WRITE, FLUSH, SET_POSITION } kind;
        uint64_t position; // Write, Flush: the file's position at the call; SetPosition: the one asked for
        uint64_t length;   // Write: the bytes asked for; else 0
        EFI_STATUS status;
        bool operator==(const FileOp &) const = default;
};
void PrintTo(const FileOp &op, std::ostream *os);

struct Node {
        std::u16string name;
        bool directory = false;
        uint64_t attribute = 0; // extra EFI_FILE_* bits beyond EFI_FILE_DIRECTORY
        std::vector<uint8_t> data;
        Node *parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;

        // Injected failures.
        EFI_STATUS open_error = EFI_SUCCESS;   // Open of this node answers this
        bool open_error_gives_handle = false;  // ... and hands out an open handle all the same (firmware bug)
        size_t read_reports_extra = 0;         // Read claims this many bytes more than it read (firmware bug)
        EFI_STATUS read_error = EFI_SUCCESS;   // Read answers this once fail_read_at bytes were read
        uint64_t fail_read_at = 0;
        size_t max_read_chunk = 0;             // short reads: at most this many bytes per Read (0: no limit)
        EFI_STATUS getinfo_error = EFI_SUCCESS;
        EFI_STATUS write_error = EFI_SUCCESS;
        size_t max_write_chunk = 0;            // short writes: at most this many bytes per Write (0: no limit)
        EFI_STATUS flush_error = EFI_SUCCESS;
        EFI_STATUS set_position_error = EFI_SUCCESS; // SetPosition answers this and stays put ...
        unsigned fail_set_position_nth = 0;          // ... on that call to this file (1-based; 0: every call)

        std::vector<FileOp> ops; // Write, Flush and SetPosition calls on this file, in order
        // FileSize as GetInfo reports it (a file that ends before its size: short reads), and as a
        // directory listing reports it (a file that changed since it was listed); unset: the data's size.
        std::optional<uint64_t> reported_size;
        std::optional<uint64_t> listed_size;

        Node *find_child(const std::u16string &n) const;
};

class Firmware;
struct OpenFile;

class Volume {
public:
        Volume(Firmware &fw, uint64_t seed);
        Volume(const Volume &) = delete;

        // Backslash-separated, case-insensitive; missing directories are created. Returns the node for
        // injecting failures.
        Node &add_file(const std::u16string &path, const std::vector<uint8_t> &data);
        Node &add_file(const std::u16string &path, const std::string &data);
        Node &add_dir(const std::u16string &path);
        Node *find(const std::u16string &path); // null when absent
        bool exists(const std::u16string &path) { return find(path) != nullptr; }
        std::vector<uint8_t> contents(const std::u16string &path); // empty when absent

        EFI_HANDLE handle() const { return handle_; }
        Node &root() { return root_; }

        // Directory listings come in an order shuffled by this seed, "." and ".." first in subdirectories.
        uint64_t seed;
        bool dot_entries = true;
        bool read_only = false;
        EFI_STATUS open_volume_error = EFI_SUCCESS;

        // internal
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL sfs{};
        Firmware &fw;
        EFI_HANDLE handle_ = nullptr;
        DevicePath path;
        Node root_;
        std::vector<std::unique_ptr<Node>> deleted_; // kept while handles may still point at them
};

// ---- records ----

struct PoolBlock {
        void *ptr;
        size_t size;
        EFI_MEMORY_TYPE type;
        bool freed = false;
        bool handed_on = false;
        uint64_t serial; // allocation number, for messages
};

struct PageRunRec {
        uint64_t addr;
        size_t pages;
        EFI_MEMORY_TYPE type;
        bool handed_on = false;
        uint64_t serial;
};

struct AttributeCall {
        UINTN attribute;
        size_t text_offset; // length of con_out_text() when it was set
};

struct Variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
        bool read_only = false;
};

struct SetVariableCall {
        EFI_GUID vendor;
        std::u16string name;
        uint32_t attributes;
        std::vector<uint8_t> data;
        EFI_STATUS status;
};

struct LoadImageCall {
        BOOLEAN boot_policy;
        EFI_HANDLE parent;
        std::vector<uint8_t> device_path; // copy, empty when null
        std::vector<uint8_t> buffer;      // copy of the caller's buffer or of the file read from the volume
        bool from_volume = false;         // the bytes were read through the device path
        EFI_STATUS status;
};

struct LoadedImageSpec {
        void *image_base = nullptr;
        uint64_t image_size = 0;
        std::u16string load_options;          // passed as UTF-16 with its NUL when options_raw is empty
        std::vector<uint8_t> options_raw;      // raw LoadOptions bytes, wins over load_options
        bool no_load_options = false;          // LoadOptions null, size 0
        EFI_HANDLE device = nullptr;
        DevicePath file_path;                  // an empty path installs FilePath = null
        bool null_file_path = false;
        EFI_HANDLE parent = nullptr;
        DevicePath image_device_path; // non-empty: installed as LOADED_IMAGE_DEVICE_PATH_GUID on the handle
};

// Allocation failures to inject. Counters run from the install of the firmware.
struct AllocInjection {
        uint64_t fail_nth_pool = 0;         // 1-based: that AllocatePool call fails (0: off)
        uint64_t fail_nth_pages = 0;        // the same for AllocatePages
        uint64_t fail_nth_any = 0;          // counting pool and page allocations together
        uint64_t fail_pool_larger_than = 0; // bytes; 0: off
        uint64_t pool_limit = 0;            // bytes; AllocatePool fails when the live pool would exceed it (0: off)
        uint64_t fail_pages_larger_than = 0;
        uint64_t fail_nth_free_pages = 0;   // 1-based: that FreePages call answers status and frees nothing
        EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

// An EFI_RNG_PROTOCOL whose output is the byte sequence next, next+1, ... (mod 256); every call recorded.
struct FakeRng {
        EFI_RNG_PROTOCOL proto{};
        EFI_STATUS status = EFI_SUCCESS; // GetRNG answers this (and writes nothing) when not success
        uint8_t next = 0x40;
        struct Call {
                bool default_algorithm; // the caller passed a null algorithm
                UINTN length;
        };
        std::vector<Call> calls;
};

// EFI_MEMORY_ATTRIBUTE_PROTOCOL over the pages of AllocatePages. RO and RP change the host protection of
// the pages, so a write into a page marked read-only faults; XP is only recorded, as the host never runs
// what the pages hold. Ranges must be page-aligned and lie in allocated pages; every call is recorded.
struct MemoryAttributeCall {
        char op; // 'G' GetMemoryAttributes, 'S' SetMemoryAttributes, 'C' ClearMemoryAttributes
        uint64_t base, length, attributes;
        EFI_STATUS status = EFI_SUCCESS;
        bool operator==(const MemoryAttributeCall &) const = default;
};
struct FakeMemoryAttribute {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL proto{};
        std::vector<MemoryAttributeCall> calls;
        // Injected failures: a non-success answer is returned as it is, and nothing changes.
        std::function<EFI_STATUS(const MemoryAttributeCall &call)> fail;
};

// ---- the firmware ----

class Firmware {
public:
        Firmware();
        ~Firmware();
        Firmware(const Firmware &) = delete;

        // Sets ST/BS/RT (and the current instance) / clears them.
        void install();
        void uninstall();
        static Firmware *current();

        EFI_SYSTEM_TABLE *system_table() { return &st_; }

        // --- leaks ---
        std::vector<std::string> leaks() const; // descriptions of everything left behind
        void check_leaks();                      // ADD_FAILURE for each of leaks()
        void ignore_leaks() { ignore_leaks_ = true; }
        bool leak_check_enabled() const { return !ignore_leaks_; }
        // Marks the pool block or page run holding p as handed on (no leak). Fails the test when p is not
        // in any live allocation.
        void hand_on(const void *p);
        void hand_on_address(uint64_t addr) { hand_on((const void *) (uintptr_t) addr); }
        // Marks the stub's configuration table as handed on, and the memory its VendorTable points into.
        void hand_on_configuration_table(const EFI_GUID &guid);
        // Marks a handle (and its protocols) the stub created as handed on.
        void hand_on_handle(EFI_HANDLE h);

        // --- memory ---
        AllocInjection inject;
        size_t live_pool_blocks() const;
        size_t live_page_runs() const;
        uint64_t pool_allocations() const { return n_pool_allocs_; }
        uint64_t pool_bytes_in_use() const { return pool_in_use_; } // live pool blocks, in bytes
        uint64_t page_allocations() const { return n_page_allocs_; }
        const PoolBlock *find_pool(const void *p) const;   // the live block starting at p
        const PageRunRec *find_pages(uint64_t addr) const; // the live run holding addr
        std::vector<PageRunRec> page_runs() const;
        std::vector<PoolBlock> pool_blocks() const; // the live ones

        // --- handles and protocols ---
        EFI_HANDLE create_handle(); // a firmware-owned handle (never a leak)
        // Installs as the firmware would (not counted as the stub's). h may be null: a new handle.
        EFI_HANDLE install_protocol(EFI_HANDLE h, const EFI_GUID &guid, void *interface);
        void uninstall_protocol(EFI_HANDLE h, const EFI_GUID &guid);
        void *protocol_on(EFI_HANDLE h, const EFI_GUID &guid) const; // null when absent
        bool handle_exists(EFI_HANDLE h) const;
        std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;
        size_t stub_handle_count() const; // live handles the stub created

        // A loaded-image protocol on a new handle (the stub's image handle); the record lives in the firmware.
        EFI_HANDLE install_loaded_image(const LoadedImageSpec &spec);
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image(EFI_HANDLE image);

        // An RNG protocol on a new firmware handle; the record lives in the firmware.
        FakeRng &install_rng();

        // A memory attribute protocol on a new firmware handle; the record lives in the firmware.
        FakeMemoryAttribute &install_memory_attribute();
        // The attributes (EFI_MEMORY_RP/RO/XP) of the allocated page holding addr: code pages start
        // executable, all others non-executable.
        uint64_t memory_attributes(uint64_t addr) const;

        // --- volumes ---
        // A volume with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and the given device path on a new handle.
        Volume &add_volume(const DevicePath &path = DevicePath(), uint64_t seed = 1);
        size_t open_file_count() const;

        // --- configuration tables ---
        void *configuration_table(const EFI_GUID &guid) const; // null when absent
        void install_firmware_configuration_table(const EFI_GUID &guid, void *table); // firmware-owned

        // --- timing ---
        // Every Stall call; the total leaves out the halting ones (which throw Halted, counted in halts()).
        const std::vector<UINTN> &stalls() const { return stalls_; }
        uint64_t total_stall_us() const { return total_stall_; }
        unsigned halts() const { return halts_; }
        EFI_STATUS monotonic_count_error = EFI_SUCCESS;
        uint64_t monotonic_count = 0x100000000ULL; // the next value GetNextMonotonicCount returns
        EFI_TIME time{ 2026, 1, 2, 3, 4, 5, 0, 0, 0x7ff /* unspecified */, 0, 0 };
        EFI_STATUS get_time_error = EFI_SUCCESS;
        std::vector<UINTN> watchdog_calls;

        // --- images ---
        // LoadImage takes the bytes from its buffer, or else reads the file its device path names from a
        // volume of add_volume(). The installed security protocols judge it first (Security2's
        // FileAuthentication with the device path and bytes, then Security's FileAuthenticationState);
        // any failure is LoadImage's answer. As in UEFI, an image refused with EFI_SECURITY_VIOLATION is
        // loaded all the same and its handle returned: StartImage refuses it, and its owner must unload
        // it (the leak check counts it); EFI_ACCESS_DENIED sets the handle to null. The new image's loaded-image protocol has ImageBase/ImageSize
        // over the image laid out at its section addresses (page-aligned; bytes that are no PE32+ image
        // are kept as they are), DeviceHandle/FilePath split from the device path as firmware does, and
        // the full path is installed as LOADED_IMAGE_DEVICE_PATH_GUID.
        // load_image_hook is called after the security protocols allowed the image; a non-success status
        // refuses it, by the same rules. When absent, every image that passes the security checks loads.
        std::function<EFI_STATUS(const LoadImageCall &call)> load_image_hook;
        // Called with each new image's handle as LoadImage hands it out (a test may take protocols off it).
        std::function<void(EFI_HANDLE image)> image_loaded_hook;
        // Called by StartImage with the image handle; its status is what StartImage returns. When absent,
        // StartImage returns EFI_SUCCESS. Applications are unloaded when they return, as UEFI does, except
        // when the hook answers EFI_UNSUPPORTED: that models firmware refusing to run the image (a foreign
        // machine type), which leaves it loaded for the caller to unload.
        std::function<EFI_STATUS(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *li)> start_image_hook;
        std::function<EFI_STATUS(EFI_HANDLE image)> unload_image_hook;
        const std::vector<LoadImageCall> &load_image_calls() const { return load_calls_; }
        std::vector<EFI_HANDLE> started_images;
        size_t loaded_image_count() const; // images loaded by LoadImage and not unloaded yet

        // ConnectController: every call recorded (the controller handle); the hook may install what a
        // driver would (a file system on a partition) and gives the status, EFI_SUCCESS when absent.
        std::function<EFI_STATUS(EFI_HANDLE controller, bool recursive)> connect_controller_hook;
        std::vector<EFI_HANDLE> connect_controller_calls;

        // --- variables ---
        void set_variable(const EFI_GUID &vendor, const std::u16string &name, uint32_t attributes,
                          const std::vector<uint8_t> &data, bool read_only = false);
        void set_variable_str(const EFI_GUID &vendor, const std::u16string &name, const std::u16string &value,
                              uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
        // "SecureBoot" in the global variable GUID: one byte, 1 while Secure Boot is enforced.
        void set_secure_boot(bool on);
        const Variable *variable(const EFI_GUID &vendor, const std::u16string &name) const;
        // A variable's value as UTF-16 without trailing NULs; empty, with *found false, when absent.
        std::u16string variable_str(const EFI_GUID &vendor, const std::u16string &name, bool *found = nullptr) const;
        void delete_variable(const EFI_GUID &vendor, const std::u16string &name);
        void inject_get_variable_error(const EFI_GUID &vendor, const std::u16string &name, EFI_STATUS s);
        void inject_set_variable_error(const EFI_GUID &vendor, const std::u16string &name, EFI_STATUS s);
        EFI_STATUS get_variable_error_all = EFI_SUCCESS;
        EFI_STATUS set_variable_error_all = EFI_SUCCESS;
        const std::vector<SetVariableCall> &set_variable_calls() const { return set_calls_; }

        // --- console ---
        const std::u16string &con_out_text() const { return con_text_; }
        std::string con_out_utf8() const { return u16_to_utf8(con_text_); }
        void clear_con_out() { con_text_.clear(); }
        const std::vector<AttributeCall> &attribute_calls() const { return attr_calls_; }
        const std::vector<BOOLEAN> &enable_cursor_calls() const { return cursor_calls_; }
        std::vector<UINTN> set_mode_calls;
        unsigned clear_screen_calls = 0;
        EFI_STATUS output_string_error = EFI_SUCCESS;
        SIMPLE_TEXT_OUTPUT_MODE &con_out_mode() { return con_mode_; }
        UINTN con_columns = 80, con_rows = 25;

        // --- bookkeeping ---
        const std::vector<std::string> &unsupported_calls() const { return unsupported_; }
        unsigned call_count(const std::string &service) const;

        // ------------------------------------------------------------------------------------------
        // Implementation (called by the EFIAPI entries).
        struct HandleRec;
        struct ImageRec;
        void note(const char *service);
        EFI_STATUS unsupported(const char *service);
        void violation(const std::string &what);

        EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
        EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
        EFI_STATUS allocate_pool(EFI_MEMORY_TYPE mt, UINTN size, void **buffer);
        EFI_STATUS free_pool(void *buffer);

        EFI_STATUS install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface);
        EFI_STATUS install_multiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
        EFI_STATUS uninstall_multiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
        EFI_STATUS reinstall_protocol_interface(EFI_HANDLE h, const EFI_GUID *g, void *old_i, void *new_i);
        EFI_STATUS handle_protocol(EFI_HANDLE h, const EFI_GUID *g, void **interface);
        EFI_STATUS open_protocol(EFI_HANDLE h, const EFI_GUID *g, void **interface, EFI_HANDLE agent,
                                 EFI_HANDLE controller, uint32_t attributes);
        EFI_STATUS close_protocol(EFI_HANDLE h, const EFI_GUID *g, EFI_HANDLE agent, EFI_HANDLE controller);
        EFI_STATUS connect_controller(EFI_HANDLE controller, bool recursive);
        EFI_STATUS locate_protocol(const EFI_GUID *g, void *registration, void **interface);
        EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g, void *key, UINTN *size, EFI_HANDLE *buf);
        std::vector<EFI_HANDLE> handles_with(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g) const;
        EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g, void *key, UINTN *n,
                                        EFI_HANDLE **buf);
        EFI_STATUS locate_device_path(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **dp, EFI_HANDLE *device);
        EFI_STATUS protocols_per_handle(EFI_HANDLE h, EFI_GUID ***buf, UINTN *count);
        EFI_STATUS install_configuration_table(const EFI_GUID *g, void *table);
        EFI_STATUS load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *dp, void *buf,
                              UINTN size, EFI_HANDLE *image);
        EFI_STATUS start_image(EFI_HANDLE image, UINTN *exit_data_size, CHAR16 **exit_data);
        EFI_STATUS unload_image(EFI_HANDLE image);
        EFI_STATUS stall(UINTN us);
        EFI_STATUS get_next_monotonic_count(uint64_t *count);

        EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size, void *data);
        EFI_STATUS get_next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor);
        EFI_STATUS set_variable_rt(const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes, UINTN size,
                                   const void *data);

        EFI_STATUS output_string(const CHAR16 *s);
        EFI_STATUS set_attribute(UINTN attribute);
        EFI_STATUS enable_cursor(BOOLEAN visible);

        EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs, EFI_FILE_PROTOCOL **root);
        EFI_STATUS read_file_by_path(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *rest, std::vector<uint8_t> *out);
        HandleRec *handle_rec(EFI_HANDLE h) const;
        FakeRng *rng_rec(EFI_RNG_PROTOCOL *self);
        EFI_STATUS memory_attribute_call(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, MemoryAttributeCall call,
                                         uint64_t *attributes);
        OpenFile *new_open_file(Volume *vol, Node *node, uint64_t mode);
        OpenFile *open_file_rec(EFI_FILE_PROTOCOL *self);
        void file_closed(OpenFile *f);

private:
        friend class Volume;
        struct VarKey {
                EFI_GUID vendor;
                std::u16string name;
                bool operator<(const VarKey &o) const;
        };
        struct ConfigEntry {
                EFI_GUID guid;
                void *table;
                bool by_stub;
                bool handed_on;
        };

        void sync_config_tables();
        HandleRec *new_handle(bool by_stub);
        void remove_handle_if_empty(HandleRec *h);
        void remove_handle(HandleRec *h);
        EFI_STATUS check_alloc_injection(bool pool, uint64_t bytes);
        void unquarantine(uint64_t addr, size_t pages);
        bool pages_allocated(uint64_t addr, uint64_t length) const;
        void forget_page_attributes(uint64_t addr, size_t pages);

        EFI_SYSTEM_TABLE st_{};
        EFI_BOOT_SERVICES bs_{};
        EFI_RUNTIME_SERVICES rt_{};
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
        SIMPLE_TEXT_OUTPUT_MODE con_mode_{};
        std::u16string vendor_ = u"kelvane fake firmware";

        bool installed_ = false;
        bool ignore_leaks_ = false;

        std::map<uintptr_t, PoolBlock> pool_; // keyed by address; freed blocks stay (quarantined)
        std::map<uint64_t, PageRunRec> pages_; // live runs keyed by address
        std::vector<std::pair<uint64_t, size_t>> freed_pages_; // reserved without access until the end
        uint64_t n_pool_allocs_ = 0, n_page_allocs_ = 0, n_allocs_ = 0;
        uint64_t pool_in_use_ = 0;

        std::vector<std::unique_ptr<HandleRec>> handles_;
        std::vector<std::unique_ptr<HandleRec>> dead_handles_; // kept so stale handles are recognised
        std::vector<std::unique_ptr<ImageRec>> images_;
        std::vector<std::unique_ptr<Volume>> volumes_;
        std::vector<std::unique_ptr<OpenFile>> files_;
        std::vector<std::unique_ptr<FakeRng>> rngs_;
        std::vector<std::unique_ptr<FakeMemoryAttribute>> memory_attribute_protocols_;
        std::map<uint64_t, uint64_t> page_attributes_; // by page address, where set through the protocol

        std::vector<ConfigEntry> config_;
        std::vector<EFI_CONFIGURATION_TABLE> config_array_;

        std::vector<UINTN> stalls_;
        uint64_t total_stall_ = 0;
        unsigned halts_ = 0;

        std::map<VarKey, Variable> vars_;
        std::map<VarKey, EFI_STATUS> get_var_errors_, set_var_errors_;
        std::vector<SetVariableCall> set_calls_;

        std::vector<LoadImageCall> load_calls_;

        std::u16string con_text_;
        std::vector<AttributeCall> attr_calls_;
        std::vector<BOOLEAN> cursor_calls_;

        std::vector<std::string> unsupported_;
        std::map<std::string, unsigned> calls_;
};

// The fixture: owns the firmware, installs it in SetUp, checks for leaks and uninstalls in TearDown.
// Each test also starts with the stub's process-wide state as at boot: no messages counted for the
// message pause, no assertion being reported.
class FakeFirmwareTest : public ::testing::Test {
protected:
        void SetUp() override;
        void TearDown() override;

        // f must halt on a failed EFI_ASSERT(expression). Memory the halting path leaves is not counted
        // as a leak; the console is cleared for the next check.
        void expect_halt(const std::function<void()> &f, const std::string &expression);

        Firmware fw;
};

} // namespace fakefw
