// A tiny PE/COFF image builder for tests: DOS header, PE headers, a section table and section data,
// written into a byte vector as a file (build) or as the firmware would lay it out in memory
// (build_loaded). Fields that tests want to break can be overridden one by one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pe_builder {

struct Section {
        std::string name;                  // up to 8 bytes; exactly 8 leaves no NUL
        std::vector<uint8_t> data;         // raw data written to the file
        uint32_t virtual_address = 0;      // 0: after the previous section, at section_alignment
        std::optional<uint32_t> virtual_size;       // default: data.size()
        std::optional<uint32_t> size_of_raw_data;   // default: data.size() rounded up to file_alignment
        std::optional<uint32_t> pointer_to_raw_data; // default: placed after the previous section's data
        uint32_t pointer_to_relocations = 0;
        uint32_t characteristics = 0x40000040; // initialised data, readable
};

inline std::vector<uint8_t> bytes(const std::string &s, bool nul = false) {
        std::vector<uint8_t> v(s.begin(), s.end());
        if (nul)
                v.push_back(0);
        return v;
}

class PeBuilder {
public:
        bool pe32 = false; // PE32+ unless set
        uint16_t machine = 0x8664;
        uint32_t e_lfanew = 0x80;
        uint16_t dos_magic = 0x5A4D;
        uint32_t signature = 0x00004550;
        uint32_t entry_point = 0;
        uint16_t major_image_version = 1;
        uint16_t dll_characteristics = 0;
        uint32_t section_alignment = 0x1000;
        uint32_t file_alignment = 0x200;
        uint64_t image_base = 0x140000000;
        uint32_t number_of_rva_and_sizes = 16;
        std::optional<uint16_t> magic;                   // default by pe32
        std::optional<uint16_t> size_of_optional_header; // default: the full header with its directories
        std::optional<uint16_t> number_of_sections;      // default: sections.size()
        std::optional<uint32_t> size_of_image;           // default: end of the last section, aligned
        uint32_t data_directories[16][2] = {};           // {rva, size}
        std::vector<Section> sections;

        PeBuilder &add_section(const std::string &name, std::vector<uint8_t> data, uint32_t virtual_address = 0) {
                Section s;
                s.name = name;
                s.data = std::move(data);
                s.virtual_address = virtual_address;
                sections.push_back(std::move(s));
                return *this;
        }
        PeBuilder &add_section(const std::string &name, const std::string &text) {
                return add_section(name, bytes(text));
        }
        PeBuilder &add_section(Section s) {
                sections.push_back(std::move(s));
                return *this;
        }
        PeBuilder &nx_compat(bool on = true) {
                dll_characteristics = on ? (dll_characteristics | 0x0100) : (dll_characteristics & ~0x0100);
                return *this;
        }
        PeBuilder &base_relocations(uint32_t rva, uint32_t size) {
                data_directories[5][0] = rva;
                data_directories[5][1] = size;
                return *this;
        }
        // A ".compat" section holding one entry point entry (type 1, size 8) for `entry_machine`.
        PeBuilder &compat_entry(uint32_t entry, uint16_t entry_machine = 0x8664) {
                std::vector<uint8_t> d = { 1, 8, (uint8_t) entry_machine, (uint8_t) (entry_machine >> 8),
                                           (uint8_t) entry,         (uint8_t) (entry >> 8),
                                           (uint8_t) (entry >> 16), (uint8_t) (entry >> 24) };
                return add_section(".compat", d);
        }

        // File offsets equal to virtual addresses (as in a Linux bzImage), so that the file bytes can be read
        // at base + VirtualAddress like a loaded image.
        PeBuilder &flat_layout() {
                section_alignment = file_alignment;
                return *this;
        }

        uint16_t optional_header_size() const {
                if (size_of_optional_header)
                        return *size_of_optional_header;
                return (uint16_t) ((pe32 ? 0x60 : 0x70) + 8 * number_of_rva_and_sizes);
        }
        uint32_t section_table_offset() const { return e_lfanew + 24 + optional_header_size(); }
        uint32_t headers_size() const {
                return align(section_table_offset() + 40 * (uint32_t) sections.size(), file_alignment);
        }

        // Fills in addresses and file offsets that were left at their defaults.
        std::vector<Section> laid_out() const {
                std::vector<Section> out = sections;
                uint32_t va = align(headers_size(), section_alignment);
                uint32_t file = headers_size();
                for (auto &s : out) {
                        if (!s.virtual_size)
                                s.virtual_size = (uint32_t) s.data.size();
                        if (s.virtual_address == 0)
                                s.virtual_address = va;
                        if (!s.size_of_raw_data)
                                s.size_of_raw_data = align((uint32_t) s.data.size(), file_alignment);
                        if (!s.pointer_to_raw_data)
                                s.pointer_to_raw_data = s.data.empty() ? 0 : file;
                        if (!s.data.empty())
                                file = std::max(file, align(*s.pointer_to_raw_data + (uint32_t) s.data.size(),
                                                            file_alignment));
                        uint32_t vend = s.virtual_address + std::max(*s.virtual_size, 1u);
                        va = std::max(va, align(vend, section_alignment));
                }
                return out;
        }

        uint32_t image_size() const {
                if (size_of_image)
                        return *size_of_image;
                uint32_t end = align(headers_size(), section_alignment);
                for (auto &s : laid_out())
                        end = std::max(end, align(s.virtual_address + *s.virtual_size, section_alignment));
                return end;
        }

        // The image as a file.
        std::vector<uint8_t> build() const {
                auto secs = laid_out();
                size_t size = headers_size();
                for (auto &s : secs)
                        if (!s.data.empty())
                                size = std::max(size, (size_t) *s.pointer_to_raw_data + s.data.size());
                std::vector<uint8_t> out(size);
                write_headers(out, secs);
                for (auto &s : secs)
                        if (!s.data.empty())
                                std::memcpy(out.data() + *s.pointer_to_raw_data, s.data.data(), s.data.size());
                return out;
        }

        // The image as the firmware loads it: headers at 0, each section at its VirtualAddress, zero tails.
        std::vector<uint8_t> build_loaded() const {
                auto secs = laid_out();
                std::vector<uint8_t> out(image_size());
                write_headers(out, secs);
                for (auto &s : secs) {
                        size_t n = std::min((size_t) *s.virtual_size, s.data.size());
                        if (n && s.virtual_address + n <= out.size())
                                std::memcpy(out.data() + s.virtual_address, s.data.data(), n);
                }
                return out;
        }

        static uint32_t align(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

private:
        static void put16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
                if (off + 2 <= b.size())
                        std::memcpy(b.data() + off, &v, 2);
        }
        static void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
                if (off + 4 <= b.size())
                        std::memcpy(b.data() + off, &v, 4);
        }
        static void put64(std::vector<uint8_t> &b, size_t off, uint64_t v) {
                if (off + 8 <= b.size())
                        std::memcpy(b.data() + off, &v, 8);
        }

        void write_headers(std::vector<uint8_t> &b, const std::vector<Section> &secs) const {
                if (b.size() < headers_size())
                        b.resize(headers_size());
                put16(b, 0, dos_magic);
                size_t pe = e_lfanew;
                put32(b, pe, signature);
                put16(b, pe + 4, machine);
                put16(b, pe + 6, number_of_sections ? *number_of_sections : (uint16_t) secs.size());
                put16(b, pe + 20, optional_header_size());
                put16(b, pe + 22, 0x0022); // executable image, large address aware

                // The optional header is written whole; a smaller SizeOfOptionalHeader only moves the
                // section table, which is written last and so wins where the two overlap.
                size_t opt = pe + 24;
                put16(b, opt + 0x00, magic ? *magic : (pe32 ? 0x10B : 0x20B));
                put32(b, opt + 0x10, entry_point);
                if (pe32)
                        put32(b, opt + 0x1C, (uint32_t) image_base);
                else
                        put64(b, opt + 0x18, image_base);
                put32(b, opt + 0x20, section_alignment);
                put32(b, opt + 0x24, file_alignment);
                put16(b, opt + 0x2C, major_image_version);
                put32(b, opt + 0x38, image_size());
                put32(b, opt + 0x3C, headers_size());
                put16(b, opt + 0x44, 10); // EFI application
                put16(b, opt + 0x46, dll_characteristics);
                size_t dirs = opt + (pe32 ? 0x60 : 0x70);
                put32(b, dirs - 4, number_of_rva_and_sizes);
                for (uint32_t i = 0; i < 16 && i < number_of_rva_and_sizes; i++) {
                        put32(b, dirs + 8 * i, data_directories[i][0]);
                        put32(b, dirs + 8 * i + 4, data_directories[i][1]);
                }

                size_t t = section_table_offset();
                for (auto &s : secs) {
                        if (t + 40 > b.size())
                                b.resize(t + 40);
                        std::memset(b.data() + t, 0, 40);
                        std::memcpy(b.data() + t, s.name.data(), std::min<size_t>(8, s.name.size()));
                        put32(b, t + 8, *s.virtual_size);
                        put32(b, t + 12, s.virtual_address);
                        put32(b, t + 16, *s.size_of_raw_data);
                        put32(b, t + 20, *s.pointer_to_raw_data);
                        put32(b, t + 24, s.pointer_to_relocations);
                        put32(b, t + 36, s.characteristics);
                        t += 40;
                }
                // Last: where e_lfanew points into the DOS header itself, the DOS header wins.
                put32(b, 0x3C, e_lfanew);
        }
};

} // namespace pe_builder
