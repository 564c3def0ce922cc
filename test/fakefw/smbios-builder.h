// SMBIOS for host tests: a structure table builder, the two entry points, and bytes that end right
// before an inaccessible page, so that a read past a table's end crashes the test.
#pragma once

#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fakefw {

// Bytes that end at a guard page; below_4g places them where a 32-bit address reaches (the SMBIOS 2
// entry point holds one).
class GuardedBytes {
public:
        explicit GuardedBytes(const std::vector<uint8_t> &bytes, bool below_4g = false) {
                size_t pages = (bytes.size() + 4095) / 4096 + 1;
                len_ = pages * 4096;
                map_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | (below_4g ? MAP_32BIT : 0), -1, 0);
                EXPECT_NE(map_, MAP_FAILED);
                uint8_t *guard = static_cast<uint8_t *>(map_) + len_ - 4096;
                EXPECT_EQ(mprotect(guard, 4096, PROT_NONE), 0);
                addr_ = guard - bytes.size();
                if (!bytes.empty())
                        memcpy(addr_, bytes.data(), bytes.size());
        }
        ~GuardedBytes() { munmap(map_, len_); }
        GuardedBytes(const GuardedBytes &) = delete;
        uint8_t *get() const { return addr_; }
        uint64_t address() const { return (uint64_t) (uintptr_t) addr_; }

private:
        void *map_;
        size_t len_;
        uint8_t *addr_;
};

// An SMBIOS structure table. Every structure gets the handle 0x1234, so that no reader can take the
// handle's bytes for a terminator.
struct SmbiosTable {
        std::vector<uint8_t> bytes;

        // A structure with `formatted` bytes after the 4-byte header, then its string set.
        SmbiosTable &add(uint8_t type, std::vector<uint8_t> formatted, std::vector<std::string> strings = {}) {
                bytes.push_back(type);
                bytes.push_back((uint8_t) (4 + formatted.size()));
                bytes.push_back(0x34);
                bytes.push_back(0x12);
                bytes.insert(bytes.end(), formatted.begin(), formatted.end());
                for (const auto &s : strings) {
                        bytes.insert(bytes.end(), s.begin(), s.end());
                        bytes.push_back(0);
                }
                bytes.push_back(0);
                if (strings.empty())
                        bytes.push_back(0);
                return *this;
        }
        // Type 1 of `length` bytes naming strings 1-4 as manufacturer, product, SKU and family.
        SmbiosTable &system(std::vector<std::string> strings, size_t length = 27) {
                std::vector<uint8_t> f(length - 4, 0);
                f[0x04 - 4] = 1;
                f[0x05 - 4] = 2;
                if (length > 0x19)
                        f[0x19 - 4] = 3;
                if (length > 0x1A)
                        f[0x1A - 4] = 4;
                return add(1, f, std::move(strings));
        }
        // Type 2 naming strings 1 and 2 as manufacturer and product.
        SmbiosTable &baseboard(std::vector<std::string> strings) { return add(2, { 1, 2, 0, 0 }, std::move(strings)); }
        // Type 11 holding the OEM strings.
        SmbiosTable &oem_strings(std::vector<std::string> strings) {
                return add(11, { (uint8_t) strings.size() }, std::move(strings));
        }
        SmbiosTable &end() { return add(127, {}); }
        SmbiosTable &raw(const std::string &s) {
                bytes.insert(bytes.end(), s.begin(), s.end());
                return *this;
        }
};

// The 64-bit entry point (SMBIOS 3) of a table of `size` bytes at `address`.
inline std::vector<uint8_t> smbios3_entry_point(uint64_t address, uint32_t size, uint8_t length = 0x18,
                                                const char *anchor = "_SM3_") {
        std::vector<uint8_t> e(0x18, 0);
        memcpy(e.data(), anchor, 5);
        e[0x06] = length;
        e[0x07] = 3;
        memcpy(&e[0x0C], &size, 4);
        memcpy(&e[0x10], &address, 8);
        return e;
}

// The 32-bit entry point (SMBIOS 2): only the low 32 bits of `address` are kept.
inline std::vector<uint8_t> smbios2_entry_point(uint64_t address, uint16_t size, uint8_t length = 0x1F) {
        std::vector<uint8_t> e(0x1F, 0);
        memcpy(e.data(), "_SM_", 4);
        e[0x05] = length;
        memcpy(&e[0x10], "_DMI_", 5);
        memcpy(&e[0x16], &size, 2);
        uint32_t a32 = (uint32_t) address;
        memcpy(&e[0x18], &a32, 4);
        return e;
}

} // namespace fakefw
