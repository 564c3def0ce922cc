// The kernel hand-off: path choice, the firmware loader with the security override, the own PE loader,
// the x86 handover entry and the initrd media. The "kernel" is a small PE built in memory; its entry
// is played by the kernel seam, which looks at the state the stub set up at the moment of the jump.
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "fakefw.h"
#include "kernel-seam.h"
#include "../unit/pe-builder.h"

#include "efi/shim.h"
#include "linux.h"
#include "linux_x86.h"
#include "secure-boot.h"

namespace {

using fakefw::kernel_seam_calls;
using fakefw::kernel_seam_handler;
using fakefw::KernelCall;
using pe_builder::PeBuilder;
using pe_builder::Section;

// Section characteristics passed through section() to the PE builder, one value for code sections
// and one for data sections.
constexpr uint32_t SCN_CODE = 0x60000020;
constexpr uint32_t SCN_DATA = 0xC0000040;

// Builds a Section whose raw size is the length of data. virtual_size is set on its own, larger
// for a zero-filled tail or smaller to make a malformed image.
Section section(const std::string &name, uint32_t va, std::vector<uint8_t> data, uint32_t virtual_size,
                uint32_t characteristics) {
        Section s;
        s.name = name;
        s.virtual_address = va;
        s.size_of_raw_data = (uint32_t) data.size();
        s.virtual_size = virtual_size;
        s.data = std::move(data);
        s.characteristics = characteristics;
        return s;
}

// .text: 0x200 bytes of code with a zero tail to 0x400; a gap; .data: 0x200 bytes.
PeBuilder own_kernel() {
        // Entry 0x1010 lies inside .text (0x1000 to 0x1400). The own-loader test expects this
        // image to load as 0x4000 bytes, with the gap and the tail zero.
        PeBuilder b;
        b.entry_point = 0x1010;
        b.add_section(section(".text", 0x1000, std::vector<uint8_t>(0x200, 0xC3), 0x400, SCN_CODE));
        b.add_section(section(".data", 0x3000, std::vector<uint8_t>(0x200, 0xDA), 0x200, SCN_DATA));
        return b;
}

// Packs one compat entry into 8 bytes: type, size, machine (little-endian 16 bits) and entry point
// (little-endian 32 bits). For example, compat_bytes(1, 8, 0x8664, 0x234) gives 01 08 64 86 34 02
// 00 00.
std::vector<uint8_t> compat_bytes(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
        return { type, size, (uint8_t) machine, (uint8_t) (machine >> 8),
                 (uint8_t) entry, (uint8_t) (entry >> 8), (uint8_t) (entry >> 16), (uint8_t) (entry >> 24) };
}

// A Machine 0 kernel whose ".compat" section holds `table`, with file and memory layout alike.
std::vector<uint8_t> compat_kernel(std::vector<uint8_t> table) {
        PeBuilder b;
        b.machine = 0;
        // With section_alignment 0x200, virtual addresses equal file offsets: .text at 0x200 and
        // .compat at 0x400, each 0x200 long. That gives the 0x600 bytes the compat tests load.
        b.section_alignment = 0x200;
        b.add_section(section(".text", 0x200, std::vector<uint8_t>(0x200, 0xC3), 0x200, SCN_CODE));
        // The section's VirtualSize is the table's own length, while its raw data is padded to
        // 0x200. For an 8-byte table the VirtualSize is 8, so a walk that trusts VirtualSize ends
        // where the table ends.
        uint32_t size = (uint32_t) table.size();
        table.resize(0x200);
        b.add_section(section(".compat", 0x400, table, size, SCN_DATA));
        return b.build();
}

// put16, put32 and get32 copy in host byte order through memcpy, so offsets that are not aligned
// are fine.
void put16(std::vector<uint8_t> &k, size_t off, uint16_t v) { memcpy(k.data() + off, &v, 2); }
void put32(std::vector<uint8_t> &k, size_t off, uint32_t v) { memcpy(k.data() + off, &v, 4); }
uint32_t get32(const void *p, size_t off) {
        uint32_t v;
        memcpy(&v, (const uint8_t *) p + off, 4);
        return v;
}

// The defaults describe a kernel the handover path accepts. Each RefusedKernels case breaks
// exactly one field of this header or the bytes around it.
struct SetupHeader {
        uint16_t version = 0x020F;
        uint16_t xloadflags = (1 << 3) | (1 << 1); // handover 64, above 4G
        uint8_t setup_sects = 3;
        uint32_t handover_offset = 0x190;
        uint32_t cmdline_size = 2048;
        uint8_t relocatable = 1;
        uint32_t init_size = 0; // 0: the kernel needs no room beyond its own length
        uint32_t kernel_alignment = 0x200; // any page-aligned placement meets it
};

// Writes a setup header over a kernel image (the PE headers lie below 0x1F1).
void write_setup_header(std::vector<uint8_t> &k, const SetupHeader &h) {
        // setup_sects counts the setup sectors after the boot sector. With the default 3, the
        // protected-mode code starts at (3 + 1) * 512 = 0x800.
        k[0x1F1] = h.setup_sects;
        // The 0xAA55 boot flag at 0x1FE. The "no boot flag" case clears it and expects the kernel
        // to be refused.
        put16(k, 0x1FE, 0xAA55);
        // A short jump at 0x200 with displacement 0x66 lands at 0x202 + 0x66 = 0x268, the end of
        // the header.
        k[0x200] = 0xEB;
        k[0x201] = 0x66; // the header runs to 0x268
        // The "HdrS" magic as a little-endian 32-bit value. Breaking it gives "Unsupported kernel
        // image."
        put32(k, 0x202, 0x53726448);
        put16(k, 0x206, h.version);
        put32(k, 0x230, h.kernel_alignment);
        k[0x234] = h.relocatable;
        put16(k, 0x236, h.xloadflags);
        put32(k, 0x238, h.cmdline_size);
        put32(k, 0x260, h.init_size);
        put32(k, 0x264, h.handover_offset);
}

// A kernel for the handover entry: a PE with MajorImageVersion 0 and a setup header, 16 KiB.
std::vector<uint8_t> handover_kernel(const SetupHeader &h = {}) {
        // e_lfanew 0x40 keeps the PE headers below 0x1F1, so writing the setup header overwrites
        // none of them. The single .text section carries the rest of the 16 KiB.
        PeBuilder b;
        b.e_lfanew = 0x40;
        b.major_image_version = 0;
        b.add_section(section(".text", 0x1000, std::vector<uint8_t>(0x3C00, 0x90), 0x3C00, SCN_CODE));
        auto k = b.build();
        write_setup_header(k, h);
        return k;
}

// The firmware's security checks, as test doubles.
EFI_STATUS security_verdict = EFI_SECURITY_VIOLATION;
// fw_state and fw_auth are the firmware's original hooks. hooks_restored compares the installed
// pointers against them, so they must stay distinct functions.
EFI_STATUS EFIAPI fw_state(const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t, const EFI_DEVICE_PATH_PROTOCOL *) {
        return security_verdict;
}
EFI_STATUS EFIAPI fw_auth(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN) {
        return security_verdict;
}

// A shim lock verifier that accepts any buffer. It lets add_shim_lock satisfy the stub's check
// that shim is present.
EFI_STATUS SYSVAPI shim_verify_any(const void *, uint32_t) {
        return EFI_SUCCESS;
}

// What the kernel would read through the initrd media at the moment it runs.
std::vector<uint8_t> fetch_initrd() {
        // Finds the handle through the initrd vendor media path, then calls LoadFile twice: first
        // with no buffer to learn the size (EFI_BUFFER_TOO_SMALL), then to read. Any failed step
        // gives an empty vector, which the tests then see as a mismatch with the initrd.
        EFI_DEVICE_PATH_PROTOCOL *dp = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);
        EFI_HANDLE h = nullptr;
        if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL::guid, &dp, &h) != EFI_SUCCESS)
                return {};
        EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
        if (BS->HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL::guid, (void **) &lf) != EFI_SUCCESS)
                return {};
        UINTN size = 0;
        if (lf->LoadFile(lf, dp, FALSE, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
                return {};
        std::vector<uint8_t> out(size);
        if (lf->LoadFile(lf, dp, FALSE, &size, out.data()) != EFI_SUCCESS)
                return {};
        return out;
}

std::u16string load_options_of(const EFI_LOADED_IMAGE_PROTOCOL *li) {
        // A null LoadOptions becomes "<null>", so it differs from an empty string. LoadOptionsSize
        // is in bytes and is halved into UTF-16 units, so a terminator counted in the size shows
        // up as a trailing \0.
        if (!li->LoadOptions)
                return u"<null>";
        return std::u16string((const char16_t *) li->LoadOptions, li->LoadOptionsSize / 2);
}

// A copy of some bytes in a host mapping above 4 GiB, where the handover path must not leave what the
// kernel reads (the heap may lie below 4 GiB, e.g. under valgrind).
class HighCopy {
public:
        // size_ is rounded up to whole pages, so 10 bytes take 4096. The address passed to mmap is
        // only a hint: the host may place the mapping elsewhere, which placed_above_4g checks. If
        // mmap fails, data() stays null.
        explicit HighCopy(const std::vector<uint8_t> &v) : size_(v.empty() ? 0 : (v.size() + 4095) / 4096 * 4096) {
                if (!size_)
                        return;
                void *p = mmap((void *) 0x600000000000ULL, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
                if (p == MAP_FAILED)
                        return;
                p_ = static_cast<uint8_t *>(p);
                std::copy(v.begin(), v.end(), p_);
        }
        ~HighCopy() {
                if (p_)
                        munmap(p_, size_);
        }
        uint8_t *data() const { return p_; }

private:
        size_t size_;
        uint8_t *p_ = nullptr;
};

class Linux : public fakefw::FakeFirmwareTest {
protected:
        // Resets every piece of global state the stub and the seam keep, then installs the parent
        // image with its own options and file path. The initrd bytes start with "cpio" and include
        // a zero byte, so a copy stopped at a NUL would show.
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                fakefw::kernel_seam_reset();
                security_override = {};
                security_verdict = EFI_SECURITY_VIOLATION;
                fakefw::LoadedImageSpec spec;
                spec.load_options = u"stub options";
                spec.file_path = fakefw::DevicePath().file(u"\\EFI\\Linux\\uki.efi");
                parent = fw.install_loaded_image(spec);
                initrd = { 'c', 'p', 'i', 'o', 0, 1, 2, 3, 4, 5 };
        }
        void TearDown() override {
                // The seam is reset before the base TearDown, so no handler or recorded call
                // survives into the next test.
                fakefw::kernel_seam_reset();
                FakeFirmwareTest::TearDown();
        }

        EFI_STATUS exec(const CHAR16 *cmdline = u"root=/dev/sda1 quiet") {
                iovec k = { kernel.data(), kernel.size() };
                // An empty initrd is passed as a null base with size 0.
                iovec i = { initrd.empty() ? nullptr : initrd.data(), initrd.size() };
                return linux_exec(parent, cmdline, &k, &i);
        }
        // The kernel and the initrd lie above 4 GiB, as the stub's image may on real machines.
        EFI_STATUS handover(const CHAR16 *cmdline = u"console=ttyS0") {
                // The high copies live only until linux_exec_efi_handover returns, so the seam
                // handler must capture everything it checks during the call. initrd_high_address
                // keeps where the initrd copy lay, so a test can tell whether the stub left it in
                // place.
                HighCopy high_kernel(kernel), high_initrd(initrd);
                EXPECT_NE(high_kernel.data(), nullptr);
                initrd_high_address = (uint64_t) (uintptr_t) high_initrd.data();
                iovec k = { high_kernel.data(), kernel.size() };
                iovec i = { high_initrd.data(), initrd.size() };
                return linux_exec_efi_handover(parent, cmdline, &k, &i);
        }
        uint64_t initrd_high_address = 0;
        // Some hosts (valgrind) place every mapping below 4 GiB, where the placement tests prove nothing.
        bool placed_above_4g() const { return initrd_high_address > 0xFFFFFFFFULL; }

        void add_security(bool arch1, bool arch2) {
                // security and security2 are installed by address. The stub's override swaps their
                // function pointers, which hooks_in_place and hooks_restored then compare.
                if (arch1)
                        fw.install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL::guid, &security);
                if (arch2)
                        fw.install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL::guid, &security2);
        }
        void add_shim_lock() { fw.install_protocol(nullptr, SHIM_LOCK_PROTOCOL::guid, &shim_lock); }
        void add_shim_image_loader() { fw.install_protocol(nullptr, SHIM_IMAGE_LOADER_PROTOCOL::guid, &shim_loader); }
        void add_memory_attribute() { memory_attribute = &fw.install_memory_attribute(); }
        // The firmware-loader path with the override: Secure Boot, shim lock, both security protocols.
        void firmware_loader_with_override() {
                fw.set_secure_boot(true);
                add_shim_lock();
                add_security(true, true);
        }
        bool hooks_in_place() const {
                // True only while both pointers hold the stub's replacements. PathChoice checks
                // this from inside LoadImage.
                return security.FileAuthenticationState == security_hook && security2.FileAuthentication == security2_hook;
        }
        bool hooks_restored() const {
                return security.FileAuthenticationState == fw_state && security2.FileAuthentication == fw_auth;
        }
        std::string con() const { return fw.con_out_utf8(); }

        EFI_HANDLE parent = nullptr;
        std::vector<uint8_t> kernel, initrd;
        EFI_SECURITY_ARCH_PROTOCOL security{ fw_state };
        EFI_SECURITY2_ARCH_PROTOCOL security2{ fw_auth };
        SHIM_LOCK_PROTOCOL shim_lock{ shim_verify_any };
        SHIM_IMAGE_LOADER_PROTOCOL shim_loader;
        fakefw::FakeMemoryAttribute *memory_attribute = nullptr;
};

// ---- path choice ----

TEST_F(Linux, PathChoice) {
        // Without Secure Boot, the own loader is used every time. Under Secure Boot, the shim
        // image loader means the firmware's LoadImage without the override. Lacking it, shim lock
        // plus both security protocols mean LoadImage with the override, and any one missing means
        // the own loader again.
        enum Path { OWN, FIRMWARE, FIRMWARE_OVERRIDE };
        struct Case {
                bool secure_boot, image_loader, lock, arch1, arch2;
                Path expected;
        } cases[] = {
                { false, true, true, true, true, OWN },
                { false, false, false, false, false, OWN },
                { true, true, false, false, false, FIRMWARE },
                { true, true, true, true, true, FIRMWARE },
                { true, false, true, true, true, FIRMWARE_OVERRIDE },
                { true, false, true, false, true, OWN },
                { true, false, true, true, false, OWN },
                { true, false, false, true, true, OWN },
        };
        kernel = own_kernel().build();
        for (auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "secure boot " << c.secure_boot << " image loader " << c.image_loader
                                                << " lock " << c.lock << " arch " << c.arch1 << c.arch2);
                // A fresh firmware per row, so protocols of one row do not leak into the next.
                TearDown();
                fw.~Firmware();
                new (&fw) fakefw::Firmware();
                SetUp();

                fw.set_secure_boot(c.secure_boot);
                if (c.image_loader)
                        add_shim_image_loader();
                if (c.lock)
                        add_shim_lock();
                add_security(c.arch1, c.arch2);
                // The firmware's own checks refuse: only the override lets the kernel through.
                security_verdict = c.expected == FIRMWARE ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
                bool hooked_during_load = false;
                // The hook runs inside LoadImage, so it records whether the override was in place
                // at that moment.
                fw.load_image_hook = [&](const fakefw::LoadImageCall &) {
                        hooked_during_load = hooks_in_place();
                        return EFI_SUCCESS;
                };

                EXPECT_EQ(exec(), EFI_SUCCESS);
                // The firmware path shows as one LoadImage call and no seam call. The own loader
                // shows as the reverse. In every row the hooks are back and no image is left
                // loaded.
                EXPECT_EQ(fw.load_image_calls().size(), c.expected == OWN ? 0u : 1u);
                EXPECT_EQ(kernel_seam_calls.size(), c.expected == OWN ? 1u : 0u);
                EXPECT_EQ(hooked_during_load, c.expected == FIRMWARE_OVERRIDE);
                EXPECT_EQ(security.FileAuthenticationState, fw_state);
                EXPECT_EQ(security2.FileAuthentication, fw_auth);
                EXPECT_EQ(fw.loaded_image_count(), 0u);
        }
}

TEST_F(Linux, ValidatePayloadAcceptsOnlyTheKernel) {
        uint8_t k[16], other[16];
        fakefw::DevicePath dp = fakefw::DevicePath().file(u"\\k"), same_content = fakefw::DevicePath().file(u"\\k");
        // The check holds the kernel's buffer and path. validate_payload accepts a path only by
        // pointer identity, and bytes only when they match the kernel exactly.
        PayloadCheck check = { k, sizeof(k), dp.get() };
        struct Case {
                const char *what;
                const EFI_DEVICE_PATH_PROTOCOL *dp;
                const void *buf;
                size_t size;
                bool expected;
        } cases[] = {
                { "path only", dp.get(), nullptr, 0, true },
                { "the kernel bytes", dp.get(), k, sizeof(k), true },
                { "other bytes", dp.get(), other, sizeof(other), false },
                { "shorter", dp.get(), k, sizeof(k) - 1, false },
                { "equal path, other pointer", same_content.get(), nullptr, 0, false },
                { "null path", nullptr, k, sizeof(k), false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(validate_payload(&check, c.dp, c.buf, c.size), c.expected);
        }
        // A null check is a halt, not a false.
        EXPECT_THROW(validate_payload(nullptr, dp.get(), nullptr, 0), fakefw::Halted);
        fw.ignore_leaks();
}

TEST_F(Linux, BadKernelImage) {
        auto good = own_kernel().build();
        // Each case breaks the PE image in one way. All must give EFI_LOAD_ERROR with the same
        // message, and no jump.
        struct Case {
                const char *what;
                std::vector<uint8_t> bytes;
        } cases[] = {
                { "shorter than a DOS header", std::vector<uint8_t>(good.begin(), good.begin() + 0x30) },
                { "no MZ", [&] { auto k = good; k[0] = 'X'; return k; }() },
                { "PE offset beyond the buffer", [&] { auto k = good; put32(k, 0x3C, 0x100000); return k; }() },
                { "cut in the optional header", std::vector<uint8_t>(good.begin(), good.begin() + 0x80 + 24 + 0x20) },
                { "i386", [&] { auto k = good; put16(k, 0x84, 0x14C); return k; }() },
        };
        // The cases cover a file shorter than a DOS header and a missing MZ. Others point the PE
        // offset at 0x3C 1 MiB past the buffer, or cut the image 0x20 bytes into the optional
        // header (after the 24 bytes of signature and file header at 0x80). The last writes 0x14C
        // into the Machine field at 0x84.
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.clear_con_out();
                kernel = c.bytes;
                EXPECT_EQ(exec(), EFI_LOAD_ERROR);
                EXPECT_NE(con().find("Bad kernel image: Load error"), std::string::npos);
                EXPECT_TRUE(kernel_seam_calls.empty());
        }
}

// ---- firmware-loader path ----

TEST_F(Linux, FirmwareLoaderHandsOnCommandLineAndInitrd) {
        firmware_loader_with_override();
        kernel = own_kernel().build();
        std::u16string options;
        std::vector<uint8_t> seen_initrd;
        EFI_DEVICE_PATH_PROTOCOL *file_path = nullptr;
        fw.start_image_hook = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *li) {
                options = load_options_of(li);
                file_path = li->FilePath;
                seen_initrd = fetch_initrd();
                return EFI_SUCCESS;
        };

        EXPECT_EQ(exec(u"root=/dev/vda"), EFI_SUCCESS);
        // The options include the terminator: 13 characters plus \0 make 14 UTF-16 units, all
        // counted in LoadOptionsSize.
        EXPECT_EQ(options, std::u16string(u"root=/dev/vda\0", 14));
        EXPECT_EQ(seen_initrd, initrd);
        // The kernel's FilePath names its buffer in memory.
        ASSERT_EQ(fw.load_image_calls().size(), 1u);
        auto &dp = fw.load_image_calls()[0].device_path;
        // 28 bytes: a 24-byte node (4-byte header, memory type at 4, start at 8, end at 16)
        // followed by the 4-byte end node. The node covers exactly the kernel buffer.
        ASSERT_EQ(dp.size(), 28u);
        EXPECT_EQ(dp[0], 0x01);
        EXPECT_EQ(dp[1], 0x03);
        EXPECT_EQ(get32(dp.data(), 4), (uint32_t) EfiLoaderData);
        uint64_t start, end;
        memcpy(&start, dp.data() + 8, 8);
        memcpy(&end, dp.data() + 16, 8);
        EXPECT_EQ(start, (uint64_t) (uintptr_t) kernel.data());
        EXPECT_EQ(end, start + kernel.size());
        EXPECT_EQ(fw.load_image_calls()[0].buffer, kernel);
        EXPECT_EQ(fw.load_image_calls()[0].boot_policy, FALSE);

        // Even a successful return is reported, and everything is withdrawn.
        EXPECT_NE(con().find("Error starting kernel image with shim: Success"), std::string::npos);
        // After the kernel returns, the initrd media, the loaded image and the security hooks are
        // all gone or restored.
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty());
        EXPECT_EQ(fw.loaded_image_count(), 0u);
        EXPECT_TRUE(hooks_restored());
}

TEST_F(Linux, FirmwareLoaderWithoutCommandLineOrInitrd) {
        firmware_loader_with_override();
        kernel = own_kernel().build();
        initrd.clear();
        std::u16string options;
        bool initrd_media = true;
        // The hook returns EFI_ABORTED, and exec passes that status through. With no command line
        // the kernel gets null options, and with an empty initrd no media is installed.
        fw.start_image_hook = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *li) {
                options = load_options_of(li);
                initrd_media = !fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty();
                return EFI_ABORTED;
        };
        EXPECT_EQ(exec(nullptr), EFI_ABORTED);
        EXPECT_EQ(options, u"<null>");
        EXPECT_FALSE(initrd_media);
}

TEST_F(Linux, FirmwareLoaderFailures) {
        kernel = own_kernel().build();

        // LoadImage refuses: reported as a load error, hooks restored, nothing left loaded. A security
        // violation comes with a loaded image, which the stub must unload itself.
        firmware_loader_with_override();
        // The initrd is registered only after a successful load. Each refusal status is reported
        // as EFI_LOAD_ERROR, with the status LoadImage really returned kept in its record.
        for (EFI_STATUS refusal : { EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION, EFI_LOAD_ERROR }) {
                SCOPED_TRACE(refusal);
                fw.clear_con_out();
                fw.load_image_hook = [=](const fakefw::LoadImageCall &) { return refusal; };
                EXPECT_EQ(exec(), EFI_LOAD_ERROR);
                EXPECT_NE(con().find("Error loading inner kernel with shim: Load error"), std::string::npos);
                EXPECT_EQ(fw.load_image_calls().back().status, refusal);
                EXPECT_TRUE(hooks_restored());
                EXPECT_EQ(fw.loaded_image_count(), 0u);
        }
        EXPECT_TRUE(fw.started_images.empty());

        // The loaded image has no loaded-image record: unloaded without a start.
        fw.load_image_hook = nullptr;
        // image_loaded_hook runs once LoadImage has made the image. Removing its loaded-image
        // protocol makes the stub's lookup fail after a successful load, so it must unload the
        // image itself.
        fw.image_loaded_hook = [&](EFI_HANDLE h) { fw.uninstall_protocol(h, EFI_LOADED_IMAGE_PROTOCOL::guid); };
        fw.clear_con_out();
        EXPECT_EQ(exec(), EFI_LOAD_ERROR);
        EXPECT_NE(con().find("Error getting kernel image from protocol from shim: Load error"), std::string::npos);
        EXPECT_TRUE(fw.started_images.empty());
        EXPECT_EQ(fw.loaded_image_count(), 0u);
        fw.image_loaded_hook = nullptr;

        // Someone else serves an initrd already: the kernel is unloaded, not started.
        fw.load_image_hook = nullptr;
        fakefw::DevicePath initrd_path(&initrd_media_device_path.vendor.Header);
        static EFI_LOAD_FILE2_PROTOCOL other_initrd;
        // Installing the initrd vendor path and LoadFile2 on another handle first makes the stub's
        // registration fail with EFI_ALREADY_STARTED. exec returns that status, and the loaded
        // kernel is unloaded unstarted.
        EFI_HANDLE h = fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid, initrd_path.get());
        fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL::guid, &other_initrd);
        fw.clear_con_out();
        EXPECT_EQ(exec(), EFI_ALREADY_STARTED);
        EXPECT_NE(con().find("Error registering initrd: "), std::string::npos);
        EXPECT_TRUE(fw.started_images.empty());
        EXPECT_EQ(fw.loaded_image_count(), 0u);
        EXPECT_TRUE(hooks_restored());
}

TEST_F(Linux, ImageLoaderSkipsOverride) {
        fw.set_secure_boot(true);
        add_shim_image_loader();
        add_security(true, true);
        // The firmware's own verdict passes. With the shim image loader present, the stub leaves
        // the hooks alone, and the override's validator stays null.
        security_verdict = EFI_SUCCESS;
        kernel = own_kernel().build();
        bool hooked = true;
        fw.load_image_hook = [&](const fakefw::LoadImageCall &) {
                hooked = security.FileAuthenticationState != fw_state || security2.FileAuthentication != fw_auth;
                return EFI_SUCCESS;
        };
        EXPECT_EQ(exec(), EFI_SUCCESS);
        EXPECT_FALSE(hooked);
        EXPECT_EQ(security_override.validator, nullptr);
}

// StartImage refuses a kernel without a native entry: its compat entry is called instead. compat_kernel()
// loads as 0x600 bytes.
TEST_F(Linux, CompatEntryTable) {
        // The cases cover a table shorter than one 8-byte entry, a zero type or size that ends the
        // walk, and an entry larger than the bytes left. Entries of another type or machine, or of
        // size 4, are skipped, and the first match decides even when its entry point is 0.
        // Expected 0 means no compat entry, so the kernel goes to the handover path.
        struct Case {
                const char *what;
                std::vector<uint8_t> table;
                uint32_t expected; // 0: handover path
        } cases[] = {
                { "one entry", compat_bytes(1, 8, 0x8664, 0x234), 0x234 },
                { "shorter than an entry", std::vector<uint8_t>{ 1, 8, 0x64, 0x86, 0x34, 0x12, 0 }, 0 },
                { "type 0 ends", compat_bytes(0, 8, 0x8664, 0x234), 0 },
                { "size 0 ends", compat_bytes(1, 0, 0x8664, 0x234), 0 },
                { "entry larger than the rest", compat_bytes(1, 16, 0x8664, 0x234), 0 },
                { "entry point 0", compat_bytes(1, 8, 0x8664, 0), 0 },
                { "size 4 is skipped", [] {
                          // A 4-byte entry is stepped over by its own size, and the 8-byte entry
                          // after it is found.
                          std::vector<uint8_t> t = { 1, 4, 0, 0 };
                          auto e = compat_bytes(1, 8, 0x8664, 0x345);
                          t.insert(t.end(), e.begin(), e.end());
                          return t;
                  }(), 0x345 },
                { "other machine and type are skipped", [] {
                          auto t = compat_bytes(1, 8, 0x014C, 0x1111);
                          auto u = compat_bytes(2, 8, 0x8664, 0x2222);
                          auto e = compat_bytes(1, 8, 0x8664, 0x333);
                          t.insert(t.end(), u.begin(), u.end());
                          t.insert(t.end(), e.begin(), e.end());
                          return t;
                  }(), 0x333 },
                { "first match decides", [] {
                          // The first matching entry has entry point 0. The walk does not go on to
                          // the valid entry behind it.
                          auto t = compat_bytes(1, 8, 0x8664, 0);
                          auto e = compat_bytes(1, 8, 0x8664, 0x333);
                          t.insert(t.end(), e.begin(), e.end());
                          return t;
                  }(), 0 },
        };
        fw.set_secure_boot(true);
        add_shim_image_loader();
        uint64_t image_base = 0;
        // StartImage is made to refuse, which sends the stub to the compat entry. ImageBase is
        // recorded because the compat entry is an offset into the loaded image.
        fw.start_image_hook = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *li) {
                image_base = (uint64_t) (uintptr_t) li->ImageBase;
                return EFI_UNSUPPORTED;
        };
        // EFI_ABORTED from the seam marks a return through the compat entry.
        kernel_seam_handler = [](const KernelCall &) { return EFI_ABORTED; };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                kernel_seam_calls.clear();
                fw.clear_con_out();
                kernel = compat_kernel(c.table);
                size_t load_calls = fw.load_image_calls().size();
                EFI_STATUS err = exec();
                if (c.expected == 0) {
                        // The handover path, which refuses this kernel: it is shorter than a page.
                        EXPECT_EQ(err, EFI_LOAD_ERROR);
                        EXPECT_NE(con().find("@linux_exec_efi_handover: Kernel image is too short for its setup header."),
                                  std::string::npos);
                        EXPECT_TRUE(kernel_seam_calls.empty());
                        // No new LoadImage call: the stub chooses handover from the kernel's bytes
                        // before loading it.
                        EXPECT_EQ(fw.load_image_calls().size(), load_calls);
                        continue;
                }
                EXPECT_EQ(err, EFI_ABORTED);
                ASSERT_EQ(kernel_seam_calls.size(), 1u);
                EXPECT_FALSE(kernel_seam_calls[0].handover);
                // The compat jump goes to ImageBase plus the table's entry offset, with the
                // firmware's system table.
                EXPECT_EQ(kernel_seam_calls[0].entry, image_base + c.expected);
                EXPECT_EQ(kernel_seam_calls[0].system_table, ST);
        }
}

// The compat entry comes from the kernel's bytes: one past the loaded image is refused before the jump.
TEST_F(Linux, CompatEntryOutsideTheLoadedImage) {
        fw.set_secure_boot(true);
        add_shim_image_loader();
        fw.start_image_hook = [](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *) { return EFI_UNSUPPORTED; };
        kernel_seam_handler = [](const KernelCall &) { return EFI_ABORTED; };
        // 0x5FF is the last byte of the 0x600-byte image and is accepted. 0x600 is one past the
        // end and is refused before the jump, with the image unloaded and no initrd media left.
        kernel = compat_kernel(compat_bytes(1, 8, 0x8664, 0x5FF));
        EXPECT_EQ(exec(), EFI_ABORTED);
        EXPECT_EQ(kernel_seam_calls.size(), 1u);

        kernel_seam_calls.clear();
        fw.clear_con_out();
        kernel = compat_kernel(compat_bytes(1, 8, 0x8664, 0x600));
        EXPECT_EQ(exec(), EFI_LOAD_ERROR);
        EXPECT_TRUE(kernel_seam_calls.empty());
        EXPECT_NE(con().find("@load_via_boot_services: Invalid PE image, entry point outside of image"),
                  std::string::npos)
                << con();
        EXPECT_EQ(fw.loaded_image_count(), 0u);
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty());
}

// A ".compat" section that reaches past the kernel buffer is never walked: the kernel goes to the
// handover entry (which refuses this one, shorter than a page).
TEST_F(Linux, CompatSectionBeyondBuffer) {
        fw.set_secure_boot(true);
        add_shim_image_loader();
        kernel = compat_kernel(compat_bytes(1, 8, 0x8664, 0x1234));
        // PE header at 0x80, 24 bytes of signature and file header, a 0xF0-byte optional header,
        // then the 40-byte .text header. The .compat header follows, and its VirtualSize is at +8.
        constexpr size_t compat_header = 0x80 + 24 + 0xF0 + 40;
        put32(kernel, compat_header + 8, 0x10000); // VirtualSize
        EXPECT_EQ(exec(), EFI_LOAD_ERROR);
        // The overlong section is refused before any LoadImage call.
        EXPECT_TRUE(fw.load_image_calls().empty());
        EXPECT_TRUE(kernel_seam_calls.empty());
}

TEST_F(Linux, NativeKernelIgnoresCompatAndReportsUnsupported) {
        fw.set_secure_boot(true);
        add_shim_image_loader();
        PeBuilder b = own_kernel();
        // A native kernel's StartImage refusal is final. The .compat entry, which points at the
        // real entry, is never tried.
        b.add_section(section(".compat", 0x4000, compat_bytes(1, 8, 0x8664, 0x1010), 8, SCN_DATA));
        kernel = b.build();
        fw.start_image_hook = [](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *) { return EFI_UNSUPPORTED; };
        EXPECT_EQ(exec(), EFI_UNSUPPORTED);
        EXPECT_TRUE(kernel_seam_calls.empty());
        EXPECT_NE(con().find("Error starting kernel image with shim: Unsupported"), std::string::npos);
}

TEST_F(Linux, HandoverKernelSkipsEverythingElse) {
        fw.set_secure_boot(true);
        add_shim_image_loader();
        // MajorImageVersion 0 with a setup header goes to handover even under Secure Boot with the
        // image loader, with no HandleProtocol and no LoadImage. A handover entry that returns is
        // reported as EFI_LOAD_ERROR.
        kernel = handover_kernel();
        EXPECT_EQ(exec(), EFI_LOAD_ERROR);
        ASSERT_EQ(kernel_seam_calls.size(), 1u);
        EXPECT_TRUE(kernel_seam_calls[0].handover);
        EXPECT_EQ(fw.call_count("HandleProtocol"), 0u);
        EXPECT_TRUE(fw.load_image_calls().empty());
}

// ---- own loader ----

TEST_F(Linux, OwnLoaderCopiesSectionsAndDescribesKernel) {
        kernel = own_kernel().build();
        EFI_LOADED_IMAGE_PROTOCOL before = *fw.loaded_image(parent);
        std::vector<uint8_t> image;
        EFI_LOADED_IMAGE_PROTOCOL during{};
        std::u16string options;
        std::vector<uint8_t> seen_initrd;
        std::vector<uint8_t> file_path;
        EFI_MEMORY_TYPE page_type = EfiMaxMemoryType;
        // The handler reads the parent's loaded-image record at the moment of the jump, because
        // the stub rewrites it for the kernel and restores it afterwards.
        kernel_seam_handler = [&](const KernelCall &call) {
                during = *fw.loaded_image(parent);
                image.assign((uint8_t *) during.ImageBase, (uint8_t *) during.ImageBase + during.ImageSize);
                options = load_options_of(&during);
                seen_initrd = fetch_initrd();
                file_path.assign((uint8_t *) during.FilePath, (uint8_t *) during.FilePath + 28);
                page_type = fw.find_pages((uint64_t) (uintptr_t) during.ImageBase)->type;
                return EFI_ABORTED;
        };

        EXPECT_EQ(exec(u"quiet"), EFI_ABORTED);
        ASSERT_EQ(kernel_seam_calls.size(), 1u);
        EXPECT_EQ(kernel_seam_calls[0].image, parent);
        // The jump is to the new ImageBase plus the entry point 0x1010, on behalf of the parent
        // handle.
        EXPECT_EQ(kernel_seam_calls[0].entry, (uint64_t) (uintptr_t) during.ImageBase + 0x1010);
        EXPECT_EQ(page_type, EfiLoaderCode);

        // Sections at their addresses, zero tails, and zeros wherever no section wrote.
        ASSERT_EQ(image.size(), 0x4000u);
        std::vector<uint8_t> expected(0x4000, 0);
        memset(expected.data() + 0x1000, 0xC3, 0x200);
        memset(expected.data() + 0x3000, 0xDA, 0x200);
        EXPECT_EQ(image, expected);

        EXPECT_EQ(options, std::u16string(u"quiet\0", 6));
        EXPECT_EQ(seen_initrd, initrd);
        EXPECT_EQ(file_path[0], 0x01);
        EXPECT_EQ(file_path[1], 0x03);
        uint64_t start;
        memcpy(&start, file_path.data() + 8, 8);
        EXPECT_EQ(start, (uint64_t) (uintptr_t) kernel.data());
        EXPECT_EQ(during.DeviceHandle, before.DeviceHandle);
        EXPECT_EQ(during.ParentHandle, before.ParentHandle);

        // Afterwards the record is the stub's again, field by field, and the initrd is withdrawn.
        EFI_LOADED_IMAGE_PROTOCOL after = *fw.loaded_image(parent);
        // memcmp demands a byte-exact restore of the whole record, padding included.
        EXPECT_EQ(memcmp(&after, &before, sizeof(before)), 0);
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty());
        EXPECT_NE(con().find("Error starting kernel image: Aborted"), std::string::npos);
}

// The kernel's pages hold exactly what zeroing them whole and then writing the sections in table order
// gives: zeros wherever no section's raw data lies (header area, gaps, tails, the rest of the last page),
// although the firmware's fresh pages hold 0xaf.
TEST_F(Linux, OwnLoaderZeroesWhatNoSectionWrites) {
        // Each case describes sections and a SizeOfImage. The expected pages are computed
        // independently: zero them, then copy each section's raw data in table order and zero its
        // virtual tail. The overlapping case traces as follows. .a writes 0x11 at 0x1000 to
        // 0x11FF. .b's tail zeroes 0x1000 to 0x11FF. .c writes 0x33 at 0x1100 to 0x12FF. That
        // leaves zeros at 0x1000 to 0x10FF.
        auto fill = [](uint8_t v) { return std::vector<uint8_t>(0x200, v); };
        struct Case {
                const char *what;
                std::vector<Section> sections;
                uint32_t size_of_image;
        } cases[] = {
                { "ascending, with an empty section and a short last page",
                  { section(".text", 0x1000, fill(0x11), 0x400, SCN_CODE), section(".bss", 0x2000, {}, 0x800, SCN_DATA),
                    section(".data", 0x3000, fill(0x22), 0x300, SCN_DATA) },
                  0x3400 },
                { "unordered",
                  { section(".data", 0x3000, fill(0x22), 0x300, SCN_DATA),
                    section(".text", 0x1000, fill(0x11), 0x400, SCN_CODE) },
                  0x4000 },
                // The second section's tail runs over the first one's raw data; the third lies inside it.
                { "overlapping",
                  { section(".a", 0x1000, fill(0x11), 0x400, SCN_CODE), section(".b", 0xE00, fill(0x22), 0x400, SCN_DATA),
                    section(".c", 0x1100, fill(0x33), 0x200, SCN_DATA) },
                  0x2000 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                kernel_seam_calls.clear();
                PeBuilder b;
                b.entry_point = 0x1000;
                for (auto &s : c.sections)
                        b.add_section(s);
                // SizeOfImage 0x3400 takes four pages. The last 0xC00 bytes of the fourth page lie
                // past the image and must still read as zero.
                b.size_of_image = c.size_of_image;
                kernel = b.build();

                size_t pages = (c.size_of_image + 4095) / 4096;
                std::vector<uint8_t> expected(pages * 4096, 0);
                for (auto &s : b.laid_out()) {
                        // Sections without raw data, like .bss, write nothing here. The zeros
                        // already in expected cover them.
                        if (*s.size_of_raw_data == 0)
                                continue;
                        std::copy_n(kernel.begin() + *s.pointer_to_raw_data, *s.size_of_raw_data,
                                    expected.begin() + s.virtual_address);
                        std::fill_n(expected.begin() + s.virtual_address + *s.size_of_raw_data,
                                    *s.virtual_size - *s.size_of_raw_data, 0);
                }

                std::vector<uint8_t> loaded;
                kernel_seam_handler = [&](const KernelCall &) {
                        auto *base = (const uint8_t *) fw.loaded_image(parent)->ImageBase;
                        // The run holds exactly ceil(SizeOfImage / 4096) pages, none extra.
                        EXPECT_EQ(fw.find_pages((uint64_t) (uintptr_t) base)->pages, pages);
                        loaded.assign(base, base + pages * 4096);
                        return EFI_SUCCESS;
                };
                EXPECT_EQ(exec(), EFI_SUCCESS);
                ASSERT_EQ(kernel_seam_calls.size(), 1u);
                EXPECT_EQ(loaded, expected);
        }
}

TEST_F(Linux, OwnLoaderWithoutCommandLineKeepsStubOptions) {
        kernel = own_kernel().build();
        std::u16string options;
        kernel_seam_handler = [&](const KernelCall &) {
                options = load_options_of(fw.loaded_image(parent));
                return EFI_SUCCESS;
        };
        // A null command line leaves the stub's own options in the record while the kernel runs.
        EXPECT_EQ(exec(nullptr), EFI_SUCCESS);
        EXPECT_EQ(options.substr(0, 12), u"stub options");
        EXPECT_NE(con().find("Error starting kernel image: Success"), std::string::npos);
}

// Offsets in the image own_kernel() builds: PE header at 0x80, PE32+ optional header at 0x98, the
// section table at 0x188; section 1 is ".data".
constexpr size_t DATA_HEADER = 0x188 + 40;

TEST_F(Linux, OwnLoaderRefusesBadImages) {
        // Each case either edits the builder or patches the built bytes. Every case must end in
        // EFI_LOAD_ERROR with its message, no jump and no live pages. The base-relocation case
        // must also be refused before any page is allocated.
        struct Case {
                const char *what;
                std::function<void(PeBuilder &)> edit;
                std::function<void(std::vector<uint8_t> &)> patch; // on the built bytes
                const char *message;
        } cases[] = {
                { "base relocations", [](PeBuilder &b) { b.base_relocations(0x3000, 8); }, nullptr,
                  "Inner kernel image contains base relocations, which we do not support." },
                { "section relocations", [](PeBuilder &b) { b.sections[1].pointer_to_relocations = 0x100; }, nullptr,
                  "Inner kernel image contains sections with relocations, which we do not support." },
                { "VirtualAddress + SizeOfRawData overflows", nullptr,
                  [](auto &k) { put32(k, DATA_HEADER + 12, 0xFFFFFF00); },
                  "Invalid PE section, SizeOfRawData + VirtualAddress, overflows" },
                { "raw data beyond SizeOfImage", [](PeBuilder &b) { b.size_of_image = 0x3100; }, nullptr,
                  "Section would write outside of memory" },
                { "raw larger than virtual", [](PeBuilder &b) { b.sections[1].virtual_size = 0x100; }, nullptr,
                  "Invalid PE section, raw data size is greater than virtual size" },
                { "virtual extent beyond SizeOfImage",
                  [](PeBuilder &b) {
                          // 0x3000 + 0x1001 = 0x4001, one byte past SizeOfImage 0x4000.
                          b.sections[1].virtual_size = 0x1001;
                          b.size_of_image = 0x4000;
                  },
                  nullptr, "Section would write outside of memory" },
                { "PointerToRawData + SizeOfRawData overflows", nullptr,
                  [](auto &k) { put32(k, DATA_HEADER + 20, 0xFFFFFF00); },
                  "Invalid PE section, PointerToRawData + SizeOfRawData overflows" },
                { "raw data beyond the file", nullptr, [](auto &k) { k.resize(k.size() - 1); },
                  "Invalid PE section, raw data extends outside of file" },
                { "entry point 0", [](PeBuilder &b) { b.entry_point = 0; }, nullptr,
                  "Invalid PE image, entry point outside of image" },
                { "entry point at SizeOfImage", [](PeBuilder &b) { b.entry_point = 0x4000; }, nullptr,
                  "Invalid PE image, entry point outside of image" },
                { "SizeOfImage 0", [](PeBuilder &b) { b.size_of_image = 0; }, nullptr,
                  "Invalid PE image, SizeOfImage is 0" },
        };
        // The overflow cases write 0xFFFFFF00 into .data's VirtualAddress (+12) or
        // PointerToRawData (+20), so adding 0x200 wraps 32 bits. Other cases push raw data past
        // SizeOfImage (0x3100) or past the file's end, make raw data larger than virtual size, or
        // put the entry at 0 or at SizeOfImage.
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.clear_con_out();
                kernel_seam_calls.clear();
                PeBuilder b = own_kernel();
                if (c.edit)
                        c.edit(b);
                kernel = b.build();
                if (c.patch)
                        c.patch(kernel);
                uint64_t page_allocations = fw.page_allocations();
                EXPECT_EQ(exec(), EFI_LOAD_ERROR);
                EXPECT_NE(con().find(c.message), std::string::npos) << con();
                EXPECT_TRUE(kernel_seam_calls.empty());
                EXPECT_EQ(fw.live_page_runs(), 0u);
                if (std::string(c.what) == "base relocations") {
                        EXPECT_EQ(fw.page_allocations(), page_allocations);
                }
        }
}

// SizeOfImage comes from the kernel: pages the firmware cannot give end the start instead of halting.
TEST_F(Linux, OwnLoaderFailsSoftlyWithoutMemory) {
        PeBuilder b = own_kernel();
        // 0x10000000 bytes is over the 0x1000000 page limit injected below. The allocation fails
        // with EFI_OUT_OF_RESOURCES, and the parent's record is untouched.
        b.size_of_image = 0x10000000;
        kernel = b.build();
        EFI_LOADED_IMAGE_PROTOCOL before = *fw.loaded_image(parent);
        fw.inject.fail_pages_larger_than = 0x1000000;
        EXPECT_EQ(exec(), EFI_OUT_OF_RESOURCES);
        EXPECT_NE(con().find("@linux_exec: Unable to allocate memory for the kernel: Out of resources"),
                  std::string::npos)
                << con();
        EXPECT_TRUE(kernel_seam_calls.empty());
        EFI_LOADED_IMAGE_PROTOCOL after = *fw.loaded_image(parent);
        EXPECT_EQ(memcmp(&after, &before, sizeof(before)), 0);
}

TEST_F(Linux, OwnLoaderAcceptsSectionsEndingAtTheLimits) {
        PeBuilder b;
        b.entry_point = 0x1000;
        // Virtual extent ends at SizeOfImage, raw data at the end of the file; an empty section is skipped.
        b.add_section(section(".text", 0x1000, std::vector<uint8_t>(0x200, 0xC3), 0x1000, SCN_CODE));
        b.add_section(section(".bss", 0x2000, {}, 0x800, SCN_DATA));
        b.sections[1].size_of_raw_data = 0;
        b.size_of_image = 0x2800;
        kernel = b.build();
        ASSERT_EQ(kernel.size(), 0x400u);
        EXPECT_EQ(exec(), EFI_SUCCESS);
        EXPECT_EQ(kernel_seam_calls.size(), 1u);
}

TEST_F(Linux, OwnLoaderRefusesCompatOnlyKernel) {
        // Without Secure Boot this Machine 0 kernel goes to the own loader, which cannot read its
        // sections. The message carries the source file and function.
        kernel = compat_kernel(compat_bytes(1, 8, 0x8664, 0x200));
        EXPECT_EQ(exec(), EFI_LOAD_ERROR);
        EXPECT_NE(con().find("src/boot/linux.cpp:"), std::string::npos);
        EXPECT_NE(con().find("@linux_exec: Cannot read sections: Load error"), std::string::npos) << con();
        EXPECT_TRUE(kernel_seam_calls.empty());
}

TEST_F(Linux, OwnLoaderInitrdRegistrationFails) {
        kernel = own_kernel().build();
        EFI_LOADED_IMAGE_PROTOCOL before = *fw.loaded_image(parent);
        fakefw::DevicePath initrd_path(&initrd_media_device_path.vendor.Header);
        static EFI_LOAD_FILE2_PROTOCOL other_initrd;
        EFI_HANDLE h = fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL::guid, initrd_path.get());
        fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL::guid, &other_initrd);

        // The other provider makes registration fail. That happens after the kernel pages were
        // allocated, so they are freed again and the record is restored.
        EXPECT_EQ(exec(), EFI_ALREADY_STARTED);
        EXPECT_NE(con().find("Error registering initrd: "), std::string::npos);
        EXPECT_TRUE(kernel_seam_calls.empty());
        EFI_LOADED_IMAGE_PROTOCOL after = *fw.loaded_image(parent);
        EXPECT_EQ(memcmp(&after, &before, sizeof(before)), 0);
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

// Three code sections and a data section, NX-compatible; each fills whole pages, as the firmware marks
// pages only.
PeBuilder nx_kernel() {
        // The test below expects .text, .init and .exit to be marked as code and .data not. Each
        // of the two single-flag values is enough to count as code.
        PeBuilder b;
        b.nx_compat();
        b.entry_point = 0x1000;
        b.add_section(section(".text", 0x1000, std::vector<uint8_t>(0x200, 0xC3), 0x1000, SCN_CODE));
        b.add_section(section(".data", 0x2000, std::vector<uint8_t>(0x200, 0xDA), 0x1000, SCN_DATA));
        b.add_section(section(".init", 0x3000, std::vector<uint8_t>(0x200, 0xC3), 0x1000, 0x20000000));
        b.add_section(section(".exit", 0x4000, std::vector<uint8_t>(0x200, 0xC3), 0x1000, 0x00000020));
        return b;
}

using Attr = fakefw::MemoryAttributeCall;

// For each code section, the stub first sets RO and then clears XP. After the kernel returns it
// reverses this in the same section order: set XP, then clear RO.
TEST_F(Linux, OwnLoaderMarksCodeSections) {
        add_memory_attribute();
        kernel = nx_kernel().build();
        uint64_t base = 0;
        std::vector<Attr> at_entry;
        std::vector<uint64_t> attributes_at_entry;
        kernel_seam_handler = [&](const KernelCall &) {
                base = (uint64_t) (uintptr_t) fw.loaded_image(parent)->ImageBase;
                at_entry = memory_attribute->calls;
                for (uint64_t page = 0x1000; page < 0x5000; page += 0x1000)
                        attributes_at_entry.push_back(fw.memory_attributes(base + page));
                return EFI_SUCCESS;
        };
        EXPECT_EQ(exec(), EFI_SUCCESS);
        std::vector<Attr> marked = {
                { 'S', base + 0x1000, 0x1000, EFI_MEMORY_RO }, { 'C', base + 0x1000, 0x1000, EFI_MEMORY_XP },
                { 'S', base + 0x3000, 0x1000, EFI_MEMORY_RO }, { 'C', base + 0x3000, 0x1000, EFI_MEMORY_XP },
                { 'S', base + 0x4000, 0x1000, EFI_MEMORY_RO }, { 'C', base + 0x4000, 0x1000, EFI_MEMORY_XP },
        };
        EXPECT_EQ(at_entry, marked);
        // Code pages read-only and executable, the data page as allocated (code pages are executable).
        EXPECT_EQ(attributes_at_entry, (std::vector<uint64_t>{ EFI_MEMORY_RO, 0, EFI_MEMORY_RO, EFI_MEMORY_RO }));
        std::vector<Attr> reverted = {
                { 'S', base + 0x1000, 0x1000, EFI_MEMORY_XP }, { 'C', base + 0x1000, 0x1000, EFI_MEMORY_RO },
                { 'S', base + 0x3000, 0x1000, EFI_MEMORY_XP }, { 'C', base + 0x3000, 0x1000, EFI_MEMORY_RO },
                { 'S', base + 0x4000, 0x1000, EFI_MEMORY_XP }, { 'C', base + 0x4000, 0x1000, EFI_MEMORY_RO },
        };
        // The six calls after the first six are the revert.
        EXPECT_EQ(std::vector<Attr>(memory_attribute->calls.begin() + 6, memory_attribute->calls.end()), reverted);
}

// A section that lies in a code section's pages is written before the code is made read-only: the
// fake firmware really protects marked pages, so a write after the marking faults.
TEST_F(Linux, OwnLoaderWritesEverySectionBeforeProtectingCode) {
        add_memory_attribute();
        PeBuilder b;
        b.nx_compat();
        b.entry_point = 0x1000;
        b.add_section(section(".text", 0x1000, std::vector<uint8_t>(0x200, 0xC3), 0x1000, SCN_CODE));
        // .patch at 0x1800 lies inside .text's page. Its bytes appear at 0x800 of that page, so
        // they were written before the page became read-only.
        b.add_section(section(".patch", 0x1800, std::vector<uint8_t>(0x200, 0xDA), 0x200, SCN_DATA));
        kernel = b.build();
        std::vector<uint8_t> text;
        uint64_t attributes = 0;
        kernel_seam_handler = [&](const KernelCall &) {
                auto *base = (const uint8_t *) fw.loaded_image(parent)->ImageBase;
                text.assign(base + 0x1000, base + 0x2000);
                attributes = fw.memory_attributes((uint64_t) (uintptr_t) base + 0x1000);
                return EFI_SUCCESS;
        };
        EXPECT_EQ(exec(), EFI_SUCCESS);
        ASSERT_EQ(kernel_seam_calls.size(), 1u);
        std::vector<uint8_t> expected(0x1000, 0);
        memset(expected.data(), 0xC3, 0x200);
        memset(expected.data() + 0x800, 0xDA, 0x200);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(attributes, EFI_MEMORY_RO);
}

TEST_F(Linux, OwnLoaderWithoutNxCompatOrProtocol) {
        // Not NX-compatible: the protocol is not used.
        add_memory_attribute();
        // Without the NX_COMPAT flag, the protocol is never called, although it is installed.
        PeBuilder b = nx_kernel();
        b.nx_compat(false);
        kernel = b.build();
        EXPECT_EQ(exec(), EFI_SUCCESS);
        EXPECT_TRUE(memory_attribute->calls.empty());
}

TEST_F(Linux, OwnLoaderNxCompatWithoutProtocol) {
        kernel = nx_kernel().build();
        struct Case {
                uint32_t revision;
                bool warned;
        } cases[] = { { (2 << 16) | 100, true }, { (2 << 16) | 90, false } };
        for (auto &c : cases) {
                fw.clear_con_out();
                kernel_seam_calls.clear();
                fw.system_table()->Hdr.Revision = c.revision;
                EXPECT_EQ(exec(), EFI_SUCCESS);
                EXPECT_EQ(kernel_seam_calls.size(), 1u);
                EXPECT_EQ(con().find("No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.") !=
                                  std::string::npos,
                          c.warned);
        }
}

TEST_F(Linux, OwnLoaderMarkingFailureRevertsMarkedSections) {
        add_memory_attribute();
        kernel = nx_kernel().build();
        unsigned read_only_marks = 0;
        // The third read-only mark fails. The calls are S1, C1, S2, C2 and the failing S3, then an
        // XP set and RO clear for each of the three sections: 5 + 6 = 11. calls[5 + 2i] reverts
        // the section that calls[2i] marked.
        memory_attribute->fail = [&](const Attr &c) {
                return c.op == 'S' && c.attributes == EFI_MEMORY_RO && ++read_only_marks == 3 ? EFI_DEVICE_ERROR
                                                                                               : EFI_SUCCESS;
        };
        EXPECT_EQ(exec(), EFI_DEVICE_ERROR);
        EXPECT_NE(con().find("Cannot make kernel image read-only: Device error"), std::string::npos);
        EXPECT_TRUE(kernel_seam_calls.empty());
        // Every section recorded, the failing one included, is made writable and non-executable again
        // before the pages go.
        auto &calls = memory_attribute->calls;
        ASSERT_EQ(calls.size(), 11u);
        for (size_t i = 0; i < 3; i++) {
                Attr set = calls[5 + 2 * i], clear = calls[6 + 2 * i];
                EXPECT_EQ(set.base, calls[2 * i].base);
                EXPECT_EQ(set.op, 'S');
                EXPECT_EQ(set.attributes, EFI_MEMORY_XP);
                EXPECT_EQ(clear.op, 'C');
                EXPECT_EQ(clear.attributes, EFI_MEMORY_RO);
        }
        EXPECT_EQ(fw.live_page_runs(), 0u);
}

TEST_F(Linux, OwnLoaderKeepsPagesItCannotMakeWritable) {
        add_memory_attribute();
        kernel = nx_kernel().build();
        memory_attribute->fail = [](const Attr &c) {
                // Every RO clear fails, so the revert leaves the code pages RO and XP. The stub
                // still returns the kernel's status and only prints the error.
                return c.op == 'C' && c.attributes == EFI_MEMORY_RO ? EFI_ACCESS_DENIED : EFI_SUCCESS;
        };
        EXPECT_EQ(exec(), EFI_SUCCESS);
        EXPECT_NE(con().find("Cannot make kernel image writable: Access denied"), std::string::npos);
        // Read-only memory must not go back to the firmware: the pages stay allocated.
        auto runs = fw.page_runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].type, EfiLoaderCode);
        EXPECT_EQ(fw.memory_attributes(runs[0].addr + 0x1000), EFI_MEMORY_RO | EFI_MEMORY_XP);
        // Keeps the run out of the leak report, since the stub deliberately left it allocated.
        fw.hand_on_address(runs[0].addr);
}

TEST_F(Linux, MarkingWithoutASectionHalts) {
        add_memory_attribute();
        // Marking with no section trips an assertion, which halts before any protocol call.
        EXPECT_THROW(memory_mark_rw_nx(&memory_attribute->proto, nullptr), fakefw::Halted);
        EXPECT_NE(con().find("Assertion 'nx_section' failed"), std::string::npos) << con();
        EXPECT_TRUE(memory_attribute->calls.empty());
}

// ---- initrd media ----

TEST_F(Linux, InitrdMediaLoadFile) {
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(register_initrd_media(initrd.data(), initrd.size(), &h), EFI_SUCCESS);
        ASSERT_NE(h, nullptr);
        EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
        ASSERT_EQ(BS->HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL::guid, (void **) &lf), EFI_SUCCESS);
        EFI_DEVICE_PATH_PROTOCOL *dp = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);

        // The buffer has four spare bytes preset to 0xEE, so a read past the initrd's length would
        // show.
        std::vector<uint8_t> buf(initrd.size() + 4, 0xEE);
        struct Case {
                const char *what;
                bool null_this, null_path, null_size, boot_policy, null_buffer;
                UINTN size;
                EFI_STATUS expected;
                UINTN size_after;
        } cases[] = {
                { "null This", true, false, false, false, false, 64, EFI_INVALID_PARAMETER, 64 },
                { "null FilePath", false, true, false, false, false, 64, EFI_INVALID_PARAMETER, 64 },
                { "null BufferSize", false, false, true, false, false, 0, EFI_INVALID_PARAMETER, 0 },
                { "boot policy", false, false, false, true, false, 64, EFI_UNSUPPORTED, 64 },
                { "size query", false, false, false, false, true, 0, EFI_BUFFER_TOO_SMALL, initrd.size() },
                { "one byte short", false, false, false, false, false, initrd.size() - 1, EFI_BUFFER_TOO_SMALL,
                  initrd.size() },
                { "larger buffer", false, false, false, false, false, buf.size(), EFI_SUCCESS, initrd.size() },
        };
        // Null This, FilePath or BufferSize is refused with EFI_INVALID_PARAMETER, and BootPolicy
        // with EFI_UNSUPPORTED, leaving size as it was. A null buffer or one a byte short gets
        // EFI_BUFFER_TOO_SMALL and the needed size. A larger buffer gets exactly the initrd and
        // its size.
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                std::fill(buf.begin(), buf.end(), 0xEE);
                UINTN size = c.size;
                EFI_STATUS err = lf->LoadFile(c.null_this ? nullptr : lf, c.null_path ? nullptr : dp, c.boot_policy,
                                              c.null_size ? nullptr : &size, c.null_buffer ? nullptr : buf.data());
                EXPECT_EQ(err, c.expected);
                EXPECT_EQ(size, c.size_after);
                if (err == EFI_SUCCESS) {
                        EXPECT_TRUE(std::equal(initrd.begin(), initrd.end(), buf.begin()));
                        EXPECT_EQ(buf[initrd.size()], 0xEE);
                }
        }

        // A second provider is refused; the first stays.
        EFI_HANDLE h2 = nullptr;
        // A second provider is refused and h2 stays null. The first stays in place until
        // unregister_initrd_media.
        EXPECT_EQ(register_initrd_media(initrd.data(), initrd.size(), &h2), EFI_ALREADY_STARTED);
        EXPECT_EQ(h2, nullptr);
        unregister_initrd_media(h);
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty());
}

TEST_F(Linux, InitrdMediaEmptyAndFailedUninstall) {
        EFI_HANDLE h = nullptr;
        // A null or empty initrd registers nothing. It returns EFI_SUCCESS with a null handle, and
        // unregistering that null handle does nothing.
        EXPECT_EQ(register_initrd_media(nullptr, 10, &h), EFI_SUCCESS);
        EXPECT_EQ(register_initrd_media(initrd.data(), 0, &h), EFI_SUCCESS);
        EXPECT_EQ(h, nullptr);
        unregister_initrd_media(h);
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid).empty());

        // The uninstall fails (the path was replaced under us): the record stays installed and allocated.
        ASSERT_EQ(register_initrd_media(initrd.data(), initrd.size(), &h), EFI_SUCCESS);
        static fakefw::DevicePath other = fakefw::DevicePath().file(u"\\other");
        // After the device path is replaced, the stub's uninstall names the old path and fails.
        // Its LoadFile2 record then stays installed and stays a live pool block, so leaks are not
        // checked.
        ASSERT_EQ(BS->ReinstallProtocolInterface(h, &EFI_DEVICE_PATH_PROTOCOL::guid,
                                                 (void *) &initrd_media_device_path, other.get()),
                  EFI_SUCCESS);
        unregister_initrd_media(h);
        void *record = fw.protocol_on(h, EFI_LOAD_FILE2_PROTOCOL::guid);
        ASSERT_NE(record, nullptr);
        EXPECT_NE(fw.find_pool(record), nullptr);
        fw.ignore_leaks();
}

// ---- handover ----

struct HandoverSeen {
        // The first 4096 bytes at boot_params, as the kernel would see them.
        std::vector<uint8_t> boot_params;
        std::vector<uint8_t> kernel_at_entry; // the kernel bytes at the address the entry derives from
        std::string cmdline;
        std::vector<uint8_t> initrd;
        uint64_t entry = 0, kernel_addr = 0, cmdline_addr = 0, initrd_addr = 0;
        // A copied kernel's run must reach its init_size.
        uint64_t kernel_pages_end = 0; // end of the page run holding the kernel
        size_t cmdline_pages = 0;
        // EfiMaxMemoryType means the address was not found in any page run.
        EFI_MEMORY_TYPE kernel_type = EfiMaxMemoryType, boot_params_type = EfiMaxMemoryType;
};

class Handover : public Linux {
protected:
        void SetUp() override {
                Linux::SetUp();
                kernel_seam_handler = [this](const KernelCall &call) {
                        EXPECT_TRUE(call.handover);
                        EXPECT_EQ(call.image, parent);
                        EXPECT_EQ(call.system_table, ST);
                        // The handler must copy everything it checks during the call, since the
                        // high host copies are unmapped once handover() returns.
                        auto *bp = (const uint8_t *) call.boot_params;
                        seen.boot_params.assign(bp, bp + 4096);
                        seen.entry = call.entry;
                        uint8_t setup_sects = bp[0x1F1];
                        // The entry is kernel_addr + (setup_sects + 1) * 512 + 0x200 +
                        // handover_offset, so subtracting recovers kernel_addr. With the defaults
                        // that is kernel_addr + 0x800 + 0x200 + 0x190. setup_sects is read from
                        // boot_params, where the stub has already turned 0 into 4.
                        seen.kernel_addr = call.entry - 0x200 - get32(bp, 0x264) - (setup_sects + 1) * 512;
                        seen.kernel_at_entry.assign((uint8_t *) seen.kernel_addr,
                                                    (uint8_t *) seen.kernel_addr + kernel.size());
                        if (auto *r = fw.find_pages(seen.kernel_addr)) {
                                seen.kernel_type = r->type;
                                seen.kernel_pages_end = r->addr + r->pages * 4096;
                        }
                        if (auto *r = fw.find_pages((uint64_t) (uintptr_t) bp))
                                seen.boot_params_type = r->type;
                        // The command-line pointer is split over cmd_line_ptr at 0x228 (low 32
                        // bits) and ext_cmd_line_ptr at 0xC8 (high 32 bits).
                        seen.cmdline_addr = get32(bp, 0x228) | (uint64_t) get32(bp, 0xC8) << 32;
                        if (seen.cmdline_addr) {
                                seen.cmdline = (const char *) (uintptr_t) seen.cmdline_addr;
                                seen.cmdline_pages = fw.find_pages(seen.cmdline_addr)->pages;
                        }
                        // The initrd address and size are split the same way: 0x218 and 0x21C hold
                        // the low halves, 0xC0 and 0xC4 the high ones.
                        seen.initrd_addr = get32(bp, 0x218) | (uint64_t) get32(bp, 0xC0) << 32;
                        uint64_t initrd_size = get32(bp, 0x21C) | (uint64_t) get32(bp, 0xC4) << 32;
                        if (seen.initrd_addr)
                                seen.initrd.assign((uint8_t *) seen.initrd_addr,
                                                   (uint8_t *) seen.initrd_addr + initrd_size);
                        return EFI_SUCCESS;
                };
        }

        HandoverSeen seen;
};

TEST_F(Handover, BootParams) {
        kernel = handover_kernel();
        // The command line carries a non-ASCII é, a DEL and a control character 0x01.
        EXPECT_EQ(handover(u"console=ttyS0 \u00e9\x7f\x01x"), EFI_LOAD_ERROR);
        if (!placed_above_4g())
                GTEST_SKIP() << "no host mapping above 4 GiB";
        ASSERT_EQ(kernel_seam_calls.size(), 1u);
        auto &bp = seen.boot_params;

        // The setup header is copied at its own offsets; the loader fields are ours.
        for (size_t off = 0x1F1; off < 0x268; off++) {
                // The skipped bytes are the loader's own fields: type_of_loader at 0x210, 0x214 to
                // 0x21F (code32_start and the ramdisk address and size) and cmd_line_ptr at 0x228.
                if (off == 0x210 || (off >= 0x214 && off < 0x220) || (off >= 0x228 && off < 0x22C))
                        continue;
                EXPECT_EQ(bp[off], kernel[off]) << "offset " << std::hex << off;
        }
        EXPECT_EQ(bp[0x210], 0xFF);
        EXPECT_TRUE(std::all_of(bp.begin() + 0x268, bp.end(), [](uint8_t b) { return b == 0; }));

        // The host buffer lies above 4 GiB: the kernel was copied below, into code pages.
        EXPECT_LE(seen.kernel_addr + kernel.size(), 0x100000000ULL);
        EXPECT_EQ(seen.kernel_at_entry, kernel);
        EXPECT_EQ(seen.kernel_type, EfiLoaderCode);
        EXPECT_EQ(seen.boot_params_type, EfiLoaderData);
        // code32_start is the kernel's address plus its (3 + 1) * 512 setup bytes.
        EXPECT_EQ(get32(bp.data(), 0x214), (uint32_t) (seen.kernel_addr + 4 * 512));
        EXPECT_EQ(seen.entry, seen.kernel_addr + 4 * 512 + 0x200 + 0x190);

        // 8-bit command line: non-ASCII and DEL become spaces, control characters pass.
        EXPECT_EQ(seen.cmdline, std::string("console=ttyS0   \x01x"));
        // Fourteen bytes plus the terminator fit in one page.
        EXPECT_EQ(seen.cmdline_pages, 1u);

        // can_4g: the initrd stays where it is, its high address bits in ext_ramdisk_image.
        EXPECT_EQ(seen.initrd_addr, initrd_high_address);
        EXPECT_NE(get32(bp.data(), 0xC0), 0u);
        EXPECT_EQ(seen.initrd, initrd);
}

TEST_F(Handover, OldKernelBelow4G) {
        SetupHeader h;
        h.version = 0x020B;
        // A setup_sects of 0 is stored as 4 in boot_params, so the entry lies (4 + 1) * 512 bytes
        // past the kernel's start.
        h.xloadflags = 0; // not read for 0x020B
        h.setup_sects = 0;
        kernel = handover_kernel(h);
        // (A command line would need pages below CMDLINE_PTR_MAX, which a host process cannot map.)
        EXPECT_EQ(handover(nullptr), EFI_LOAD_ERROR);
        if (!placed_above_4g())
                GTEST_SKIP() << "no host mapping above 4 GiB";
        ASSERT_EQ(kernel_seam_calls.size(), 1u);
        auto &bp = seen.boot_params;
        EXPECT_EQ(bp[0x1F1], 4);
        EXPECT_EQ(seen.entry, seen.kernel_addr + 5 * 512 + 0x200 + 0x190);
        // boot_params itself lies below 4 GiB for this old protocol.
        EXPECT_LE((uint64_t) (uintptr_t) kernel_seam_calls[0].boot_params, 0xFFFFFFFFULL);
        // The initrd was copied below 4 GiB.
        EXPECT_NE(seen.initrd_addr, initrd_high_address);
        EXPECT_LE(seen.initrd_addr + initrd.size(), 0x100000000ULL);
        EXPECT_EQ(get32(bp.data(), 0xC0), 0u);
        EXPECT_EQ(seen.initrd, initrd);
}

TEST_F(Handover, CommandLinePagesAndNoCommandLine) {
        struct Case {
                size_t length;
                size_t pages;
        } cases[] = { { 4095, 1 }, { 4096, 2 } };
        SetupHeader h;
        h.cmdline_size = 10000;
        kernel = handover_kernel(h);
        for (auto &c : cases) {
                std::u16string cmdline(c.length, u'a');
                kernel_seam_calls.clear();
                EXPECT_EQ(handover(cmdline.c_str()), EFI_LOAD_ERROR);
                EXPECT_EQ(seen.cmdline.size(), c.length);
                EXPECT_EQ(seen.cmdline_pages, c.pages);
        }

        // Cut to cmdline_size.
        h.cmdline_size = 4;
        kernel = handover_kernel(h);
        EXPECT_EQ(handover(u"console=ttyS0"), EFI_LOAD_ERROR);
        EXPECT_EQ(seen.cmdline, "cons");

        initrd.clear();
        // seen is reset so stale values cannot pass. A null command line and an empty initrd leave
        // both pointers and the initrd size at zero.
        seen = {};
        EXPECT_EQ(handover(nullptr), EFI_LOAD_ERROR);
        EXPECT_EQ(seen.cmdline_addr, 0u);
        EXPECT_EQ(seen.initrd_addr, 0u);
        EXPECT_EQ(get32(seen.boot_params.data(), 0x21C), 0u);
}

TEST_F(Handover, KernelBelow4GStaysInPlace) {
        kernel = handover_kernel();
        EFI_PHYSICAL_ADDRESS addr = 0xFFFFFFFF;
        size_t pages = (kernel.size() + 4095) / 4096;
        // The kernel is put in pages below 4 GiB. The stub uses it in place, so besides these
        // pages only the boot_params page is allocated.
        ASSERT_EQ(BS->AllocatePages(AllocateMaxAddress, EfiLoaderCode, pages, &addr), EFI_SUCCESS);
        memcpy((void *) (uintptr_t) addr, kernel.data(), kernel.size());
        iovec k = { (void *) (uintptr_t) addr, kernel.size() };
        iovec i = { initrd.data(), initrd.size() };
        EXPECT_EQ(linux_exec_efi_handover(parent, nullptr, &k, &i), EFI_LOAD_ERROR);
        EXPECT_EQ(seen.kernel_addr, addr);
        // Only the boot_params page was allocated besides the test's own kernel pages.
        EXPECT_EQ(fw.live_page_runs(), 1u);
        BS->FreePages(addr, pages);
}

// A kernel decompresses itself where it lies: from its protected-mode code (after the setup sectors),
// moved up to kernel_alignment, it needs init_size bytes. In an image the sections after ".linux" (the
// initrd among them) would be overwritten, so a kernel that needs more than its length runs from pages
// of its own, placed on its alignment; a size the firmware cannot give fails without halting.
TEST_F(Handover, KernelNeedingMoreRoomRunsFromItsOwnPages) {
        // length is 16 KiB, so "exactly enough" is init_size 0x4000 - 0x800 = 0x3800. With 0x1000
        // alignment, the code at 0x800 moves to 0x1000, leaving 0x3000. One byte more than that
        // forces a copy into the stub's own pages, aligned so the code lands on the alignment and
        // with room for init_size, below 4 GiB.
        constexpr uint64_t setup = (3 + 1) * 512; // the test kernel's setup sectors and boot sector
        const uint64_t length = handover_kernel().size();
        struct Case {
                const char *what;
                uint32_t alignment;
                uint64_t init_size;
                bool copied;
        } cases[] = {
                { "exactly enough", 0x200, length - setup, false },
                { "one byte short", 0x200, length - setup + 1, true },
                // In place, the protected-mode code at page offset 0x800 moves up to the next page.
                { "exactly enough once aligned", 0x1000, length - 0x1000, false },
                { "one byte short once aligned", 0x1000, length - 0x1000 + 1, true },
                { "copy on a large alignment", 0x10000, 0x40000, true },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                kernel_seam_calls.clear();
                SetupHeader h;
                h.kernel_alignment = c.alignment;
                h.init_size = (uint32_t) c.init_size;
                kernel = handover_kernel(h);
                // The kernel in pages below 4 GiB, followed by what comes after ".linux" in the image.
                size_t pages = (kernel.size() + 0x1000 + 4095) / 4096;
                EFI_PHYSICAL_ADDRESS addr = 0xFFFFFFFF;
                ASSERT_EQ(BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &addr), EFI_SUCCESS);
                auto *image = (uint8_t *) (uintptr_t) addr;
                memcpy(image, kernel.data(), kernel.size());
                memset(image + kernel.size(), 0x5A, 0x1000);
                iovec k = { image, kernel.size() };
                iovec i = { initrd.data(), initrd.size() };

                EXPECT_EQ(linux_exec_efi_handover(parent, nullptr, &k, &i), EFI_LOAD_ERROR);
                ASSERT_EQ(kernel_seam_calls.size(), 1u);
                EXPECT_EQ(seen.kernel_at_entry, kernel);
                EXPECT_EQ(seen.kernel_addr != addr, c.copied);
                if (c.copied) {
                        EXPECT_EQ(seen.kernel_type, EfiLoaderCode);
                        EXPECT_EQ((seen.kernel_addr + setup) % c.alignment, 0u);
                        EXPECT_GE(seen.kernel_pages_end, seen.kernel_addr + setup + c.init_size);
                        EXPECT_LE(seen.kernel_pages_end, 0x100000000ull);
                }
                EXPECT_EQ(std::vector<uint8_t>(image + kernel.size(), image + kernel.size() + 0x1000),
                          std::vector<uint8_t>(0x1000, 0x5A));
                BS->FreePages(addr, pages);
        }

        kernel_seam_calls.clear();
        fw.clear_con_out();
        // init_size 0xFFFFF000 asks for far more than the injected 0x10000000-byte page limit. The
        // stub ends with EFI_OUT_OF_RESOURCES and does not jump.
        put32(kernel, 0x260, 0xFFFFF000);
        fw.inject.fail_pages_larger_than = 0x10000000;
        iovec k = { kernel.data(), kernel.size() };
        iovec i = { initrd.data(), initrd.size() };
        EXPECT_EQ(linux_exec_efi_handover(parent, nullptr, &k, &i), EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(kernel_seam_calls.empty());
        EXPECT_NE(con().find("Unable to allocate memory for the kernel: Out of resources"), std::string::npos) << con();
}

// The initrd copy and the command line are sized from outside bytes too: a refused allocation ends the
// start with a message, and what was allocated before goes back.
TEST_F(Handover, AllocationsFailSoftly) {
        // The old kernel cannot take an initrd above 4 GiB, so its 16-page initrd must be copied
        // below. That copy is over the 8-page (0x8000) limit. The second case keeps the initrd in
        // place and fails on a command line of 40000 characters plus terminator, ten pages.
        SetupHeader old_kernel;
        old_kernel.version = 0x020B; // cannot take an initrd above 4 GiB
        SetupHeader h;
        h.cmdline_size = 100000;
        std::u16string long_cmdline(40000, u'a'); // ten pages
        struct Case {
                const char *what;
                SetupHeader header;
                const CHAR16 *cmdline;
                const char *message;
        } cases[] = {
                { "initrd copy", old_kernel, nullptr, "Unable to allocate memory for the initrd: Out of resources" },
                { "command line", h, long_cmdline.c_str(),
                  "Unable to allocate memory for the command line: Out of resources" },
        };
        initrd.assign(0x10000, 0x11); // sixteen pages
        fw.inject.fail_pages_larger_than = 0x8000;
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.clear_con_out();
                kernel_seam_calls.clear();
                kernel = handover_kernel(c.header);
                EFI_STATUS err = handover(c.cmdline);
                // GTEST_SKIP returns from the test body, so a low host mapping ends the whole
                // loop.
                if (!placed_above_4g())
                        GTEST_SKIP() << "no host mapping above 4 GiB";
                EXPECT_EQ(err, EFI_OUT_OF_RESOURCES);
                EXPECT_NE(con().find(c.message), std::string::npos) << con();
                EXPECT_TRUE(kernel_seam_calls.empty());
                // Whatever was allocated before the refused allocation is freed again.
                EXPECT_EQ(fw.live_page_runs(), 0u);
        }
}

TEST_F(Handover, RefusedKernels) {
        // Each case breaks one field. The kernel must be refused with the given status and message
        // before any page is allocated.
        struct Case {
                const char *what;
                std::function<void(std::vector<uint8_t> &)> edit;
                EFI_STATUS expected;
                const char *message;
        } cases[] = {
                { "one byte short of a page", [](auto &k) { k.resize(4095); }, EFI_LOAD_ERROR,
                  "Kernel image is too short for its setup header." },
                { "no HdrS", [](auto &k) { k[0x202] = 'X'; }, EFI_UNSUPPORTED, "Unsupported kernel image." },
                { "no boot flag", [](auto &k) { k[0x1FE] = 0; }, EFI_UNSUPPORTED, "Unsupported kernel image." },
                { "protocol 0x020A", [](auto &k) { put16(k, 0x206, 0x020A); }, EFI_UNSUPPORTED, "Kernel too old." },
                { "not relocatable", [](auto &k) { k[0x234] = 0; }, EFI_UNSUPPORTED, "Kernel is not relocatable." },
                { "no handover flag", [](auto &k) { put16(k, 0x236, 1 << 1); }, EFI_UNSUPPORTED,
                  "Kernel does not support EFI handover protocol." },
                { "entry beyond the kernel", [](auto &k) { put32(k, 0x264, 0x100000); }, EFI_LOAD_ERROR,
                  "Kernel handover entry lies outside of the kernel image." },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.clear_con_out();
                kernel = handover_kernel();
                c.edit(kernel);
                uint64_t page_allocations = fw.page_allocations();
                EXPECT_EQ(handover(), c.expected);
                EXPECT_NE(con().find(c.message), std::string::npos) << con();
                EXPECT_TRUE(kernel_seam_calls.empty());
                EXPECT_EQ(fw.page_allocations(), page_allocations);
        }

        // A kernel of one page whose entry is its last byte.
        kernel = handover_kernel();
        kernel.resize(0x1000);
        // 0x800 + 0x200 + 0x5FF = 0xFFF, the last byte of the 0x1000-byte kernel. That entry is
        // accepted and jumped to.
        put32(kernel, 0x264, 0x5FF); // entry at 4 * 512 + 0x200 + 0x5FF
        kernel_seam_calls.clear();
        EXPECT_EQ(handover(), EFI_LOAD_ERROR);
        EXPECT_EQ(kernel_seam_calls.size(), 1u);
}

} // namespace
