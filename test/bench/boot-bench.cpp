// One boot of a generated image through the fake firmware, for tools/bench (run by hand, never by CI).
//
//   kv-bench reference [--kernel VMLINUZ] [--no-count] [--hash]
//   kv-bench creds N SIZE | files N SIZE [--no-count] [--hash]
//
// reference: ".linux" (the given kernel, else a synthetic PE of the same size), a 32 MiB ".initrd", a
// 4 MiB ".ucode", a ".cmdline", and on the boot volume 16 credentials and two 16 MiB system extensions
// next to the image. creds / files: a tiny kernel and N credentials (or N system extensions) of SIZE bytes.
//
// Counted (unless --no-count, used under callgrind so that the counting does not cost instructions):
// the bytes the stub's memcpy/memset hand to the firmware's CopyMem/SetMem with a destination inside
// memory the stub allocated (pool blocks, page runs). That leaves out the firmware's own copies (file
// reads, its bookkeeping, which reach CopyMem too since memcpy is the stub's in this process) and the
// stub's own byte loops (cpio header digits and padding), which only the instruction count sees.
// The floor: the bytes the kernel must receive (its sections' raw data and the initrd it is handed),
// copied once with a plain memcpy through the same CopyMem after the boot, in bench_floor_copy.
// Printed as key=value lines.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../unit/pe-builder.h"
#include "efi/load-file2.h"
#include "fakefw.h"
#include "kernel-seam.h"
#include "stub.h"

namespace {

using pe_builder::PeBuilder;

constexpr char16_t IMAGE_PATH[] = u"\\EFI\\Linux\\bench.efi";
constexpr char16_t EXTRA_DIR[] = u"\\EFI\\Linux\\bench.efi.extra.d\\";
constexpr size_t MiB = 1024 * 1024;

// ---- counting ----

struct Region {
        uint64_t end;
        bool kernel_pages; // EfiLoaderCode pages: the own loader's kernel image
        bool cleared;      // the whole run was filled at once
};

struct Counters {
        uint64_t copy_bytes = 0, copy_calls = 0, set_bytes = 0, set_calls = 0;
        uint64_t kernel_clear = 0;   // whole-image fills of the kernel pages
        uint64_t kernel_written = 0; // other writes into those pages after such a fill
        uint64_t kernel_pages = 0;   // size of the kernel page runs
        uint64_t floor_bytes = 0;
};

bool g_count = true;
bool g_in_floor = false;
Counters g_c;
std::map<uintptr_t, Region> g_regions; // the stub's live allocations, by start

EFI_BOOT_SERVICES g_orig; // the fake's table before the counting entries replaced some

Region *region_of(const void *p, uintptr_t *start) {
        auto it = g_regions.upper_bound((uintptr_t) p);
        if (it == g_regions.begin())
                return nullptr;
        --it;
        if ((uintptr_t) p >= it->second.end)
                return nullptr;
        *start = it->first;
        return &it->second;
}

void count_write(void *dst, UINTN n, bool fill) {
        if (!g_count || g_in_floor || n == 0)
                return;
        uintptr_t start;
        Region *r = region_of(dst, &start);
        if (!r)
                return;
        (fill ? g_c.set_bytes : g_c.copy_bytes) += n;
        (fill ? g_c.set_calls : g_c.copy_calls)++;
        if (!r->kernel_pages)
                return;
        if (fill && (uintptr_t) dst == start && (uintptr_t) dst + n == r->end) {
                r->cleared = true;
                g_c.kernel_clear += n;
        } else if (r->cleared)
                g_c.kernel_written += n;
}

void EFIAPI counting_copy_mem(void *dst, const void *src, UINTN n) {
        count_write(dst, n, false);
        g_orig.CopyMem(dst, src, n);
}

void EFIAPI counting_set_mem(void *p, UINTN n, uint8_t v) {
        count_write(p, n, true);
        g_orig.SetMem(p, n, v);
}

EFI_STATUS EFIAPI counting_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
        EFI_STATUS s = g_orig.AllocatePool(type, size, buffer);
        if (s == EFI_SUCCESS)
                g_regions[(uintptr_t) *buffer] = { (uintptr_t) *buffer + size, false, false };
        return s;
}

EFI_STATUS EFIAPI counting_free_pool(void *p) {
        g_regions.erase((uintptr_t) p);
        return g_orig.FreePool(p);
}

EFI_STATUS EFIAPI counting_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory) {
        EFI_STATUS s = g_orig.AllocatePages(type, mt, pages, memory);
        if (s == EFI_SUCCESS) {
                bool kernel = mt == EfiLoaderCode;
                g_regions[*memory] = { *memory + pages * EFI_PAGE_SIZE, kernel, false };
                if (kernel)
                        g_c.kernel_pages += pages * EFI_PAGE_SIZE;
        }
        return s;
}

// Page runs may be released in part (an aligned allocation trims its head and tail).
EFI_STATUS EFIAPI counting_free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) {
        uintptr_t start;
        Region *r = region_of((const void *) (uintptr_t) addr, &start);
        if (r) {
                Region whole = *r;
                uint64_t end = addr + pages * EFI_PAGE_SIZE;
                g_regions.erase(start);
                if (start < addr)
                        g_regions[start] = { addr, whole.kernel_pages, whole.cleared };
                if (end < whole.end)
                        g_regions[end] = { whole.end, whole.kernel_pages, whole.cleared };
        }
        return g_orig.FreePages(addr, pages);
}

void install_counting() {
        g_orig = *BS;
        BS->CopyMem = counting_copy_mem;
        BS->SetMem = counting_set_mem;
        BS->AllocatePool = counting_allocate_pool;
        BS->FreePool = counting_free_pool;
        BS->AllocatePages = counting_allocate_pages;
        BS->FreePages = counting_free_pages;
}

// The floor: each byte that must reach the kernel, copied once by the same route the stub's copies take.
__attribute__((noinline)) void bench_floor_copy(const std::vector<uint64_t> &pieces) {
        uint64_t largest = 0;
        for (uint64_t n : pieces)
                largest = n > largest ? n : largest;
        std::vector<uint8_t> src(largest, 0x5a), dst(largest);
        g_in_floor = true;
        for (uint64_t n : pieces)
                memcpy(dst.data(), src.data(), n);
        g_in_floor = false;
}

uint64_t now_ns() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (uint64_t) ts.tv_sec * 1000000000u + (uint64_t) ts.tv_nsec;
}

// ---- the image ----

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; i++) {
                x = x * 1103515245u + 12345u;
                v[i] = (uint8_t) (x >> 16);
        }
        return v;
}

// A PE kernel the own loader takes: one code section with the entry at its start.
std::vector<uint8_t> synthetic_kernel(size_t size) {
        PeBuilder k;
        k.entry_point = 0x1000;
        pe_builder::Section text;
        text.name = ".text";
        text.data = pattern(size > 0x1000 ? size - 0x1000 : 0x200, 7);
        text.virtual_address = 0x1000;
        text.characteristics = 0x60000020;
        k.add_section(text);
        return k.build();
}

// The raw data sizes of a PE file's sections: what the own loader copies.
uint64_t kernel_section_bytes(const std::vector<uint8_t> &pe) {
        auto rd16 = [&](size_t o) { return (uint32_t) pe[o] | (uint32_t) pe[o + 1] << 8; };
        auto rd32 = [&](size_t o) { return rd16(o) | rd16(o + 2) << 16; };
        size_t off = rd32(0x3c);
        size_t n = rd16(off + 6), opt = rd16(off + 20);
        uint64_t sum = 0;
        for (size_t i = 0; i < n; i++)
                sum += rd32(off + 24 + opt + 40 * i + 16);
        return sum;
}

uint64_t fnv1a(const uint8_t *p, size_t n) {
        uint64_t h = 0xcbf29ce484222325ULL;
        for (size_t i = 0; i < n; i++)
                h = (h ^ p[i]) * 0x100000001b3ULL;
        return h;
}

struct Options {
        std::string mode;
        std::string kernel_path;
        uint64_t n = 0, size = 0;
        bool hash = false;
};

int usage() {
        fprintf(stderr, "usage: kv-bench reference [--kernel VMLINUZ] | creds N SIZE | files N SIZE"
                        " [--no-count] [--hash]\n");
        return 2;
}

int bench(const Options &o) {
        fakefw::Firmware fw;
        fw.install();
        if (g_count)
                install_counting();

        std::vector<uint8_t> kernel;
        bool synthetic = false;
        if (o.mode == "reference") {
                std::ifstream f(o.kernel_path, std::ios::binary);
                if (!o.kernel_path.empty() && f)
                        kernel.assign(std::istreambuf_iterator<char>(f), {});
                if (kernel.empty()) {
                        kernel = synthetic_kernel(8255424);
                        synthetic = true;
                }
        } else
                kernel = synthetic_kernel(0x2000);

        PeBuilder image;
        image.add_section(".linux", kernel);
        image.add_section(".cmdline", pe_builder::bytes("console=ttyS0 quiet"));
        auto &vol = fw.add_volume();
        std::vector<uint64_t> floor = { kernel_section_bytes(kernel) };
        if (o.mode == "reference") {
                image.add_section(".ucode", pattern(4 * MiB, 1));
                image.add_section(".initrd", pattern(32 * MiB, 2));
                for (int i = 0; i < 16; i++) {
                        char name[32];
                        snprintf(name, sizeof(name), "cred-%02d.cred", i);
                        vol.add_file(std::u16string(EXTRA_DIR) + std::u16string(name, name + strlen(name)),
                                     pattern(100, 100 + i));
                }
                vol.add_file(std::u16string(EXTRA_DIR) + u"a.raw", pattern(16 * MiB, 3));
                vol.add_file(std::u16string(EXTRA_DIR) + u"b.raw", pattern(16 * MiB, 4));
        } else {
                const char *suffix = o.mode == "creds" ? ".cred" : ".raw";
                for (uint64_t i = 0; i < o.n; i++) {
                        char name[48];
                        snprintf(name, sizeof(name), "f-%06llu%s", (unsigned long long) i, suffix);
                        vol.add_file(std::u16string(EXTRA_DIR) + std::u16string(name, name + strlen(name)),
                                     pattern(o.size, (uint32_t) i));
                }
        }
        std::vector<uint8_t> loaded = image.build_loaded();

        fakefw::LoadedImageSpec spec;
        spec.image_base = loaded.data();
        spec.image_size = loaded.size();
        spec.device = vol.handle();
        spec.file_path = fakefw::DevicePath().file(IMAGE_PATH);
        EFI_HANDLE h = fw.install_loaded_image(spec);

        uint64_t initrd_size = 0, initrd_hash = 0, kernel_ns = 0;
        bool entered = false;
        fakefw::kernel_seam_handler = [&](const fakefw::KernelCall &call) -> EFI_STATUS {
                uint64_t t0 = now_ns();
                entered = true;
                auto handles = fw.handles_with(EFI_LOAD_FILE2_PROTOCOL::guid);
                if (!handles.empty()) {
                        auto *lf = (EFI_LOAD_FILE2_PROTOCOL *) fw.protocol_on(
                                handles[0], EFI_LOAD_FILE2_PROTOCOL::guid);
                        fakefw::DevicePath dp;
                        UINTN size = 0;
                        lf->LoadFile(lf, dp.get(), FALSE, &size, nullptr);
                        initrd_size = size;
                        if (o.hash) {
                                // Read through the stub's LoadFile2 into the kernel's own buffer, as a kernel
                                // does; not counted (the destination is not the stub's).
                                std::vector<uint8_t> buf(size);
                                if (lf->LoadFile(lf, dp.get(), FALSE, &size, buf.data()) == EFI_SUCCESS)
                                        initrd_hash = fnv1a(buf.data(), size);
                        }
                }
                kernel_ns = now_ns() - t0;
                return EFI_SUCCESS;
        };

        uint64_t t0 = now_ns();
        EFI_STATUS status = run(h);
        uint64_t boot_ns = now_ns() - t0 - kernel_ns;

        floor.push_back(initrd_size);
        uint64_t floor_bytes = 0;
        for (uint64_t n : floor)
                floor_bytes += n;
        bench_floor_copy(floor);

        printf("status=0x%llx\n", (unsigned long long) status);
        printf("kernel_entered=%d\n", entered ? 1 : 0);
        printf("kernel_synthetic=%d\n", synthetic ? 1 : 0);
        printf("kernel_file_bytes=%zu\n", kernel.size());
        printf("initrd_bytes=%llu\n", (unsigned long long) initrd_size);
        if (o.hash)
                printf("initrd_fnv1a=%016llx\n", (unsigned long long) initrd_hash);
        printf("floor_bytes=%llu\n", (unsigned long long) floor_bytes);
        printf("boot_ns=%llu\n", (unsigned long long) boot_ns);
        if (g_count) {
                printf("copy_bytes=%llu\ncopy_calls=%llu\n", (unsigned long long) g_c.copy_bytes,
                       (unsigned long long) g_c.copy_calls);
                printf("set_bytes=%llu\nset_calls=%llu\n", (unsigned long long) g_c.set_bytes,
                       (unsigned long long) g_c.set_calls);
                printf("kernel_pages_bytes=%llu\n", (unsigned long long) g_c.kernel_pages);
                printf("kernel_clear_bytes=%llu\n", (unsigned long long) g_c.kernel_clear);
                printf("kernel_written_after_clear=%llu\n", (unsigned long long) g_c.kernel_written);
        }
        for (const std::string &leak : fw.leaks())
                printf("leak=%s\n", leak.c_str());
        fakefw::kernel_seam_reset();
        fw.ignore_leaks();
        fw.uninstall();
        return 0;
}

} // namespace

int main(int argc, char **argv) {
        Options o;
        std::vector<std::string> pos;
        for (int i = 1; i < argc; i++) {
                std::string a = argv[i];
                if (a == "--kernel" && i + 1 < argc)
                        o.kernel_path = argv[++i];
                else if (a == "--no-count")
                        g_count = false;
                else if (a == "--hash")
                        o.hash = true;
                else
                        pos.push_back(a);
        }
        if (pos.empty())
                return usage();
        o.mode = pos[0];
        if (o.mode == "creds" || o.mode == "files") {
                if (pos.size() != 3)
                        return usage();
                o.n = strtoull(pos[1].c_str(), nullptr, 0);
                o.size = strtoull(pos[2].c_str(), nullptr, 0);
        } else if (o.mode != "reference")
                return usage();
        return bench(o);
}
