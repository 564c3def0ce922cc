// A smallest usable flattened devicetree for tests: a root node with a "compatible" property (or
// none), its size a multiple of 8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fdt_builder {

// Writes the header, an empty memory reservation entry, the structure block, then the strings
// block. The property's name offset is 0 because "compatible" is the only string. With compat
// "abc", the value pads to 4 bytes and the structure takes 32 bytes. The structure starts at 56
// and the strings at 88; 11 string bytes end at 99, so the total rounds up to 104.
inline std::vector<uint8_t> fdt_with_compatible(const std::string *compat) {
        // Devicetree fields are big-endian, most significant byte first.
        auto be = [](std::vector<uint8_t> &v, uint32_t x) {
                for (int s = 24; s >= 0; s -= 8)
                        v.push_back((uint8_t) (x >> s));
        };
        std::vector<uint8_t> structure;
        be(structure, 1); // FDT_BEGIN_NODE
        // The empty root name is just its NUL, padded to one 4-byte word.
        be(structure, 0); // empty root name
        if (compat) {
                be(structure, 3); // FDT_PROP
                be(structure, (uint32_t) compat->size() + 1);
                be(structure, 0); // nameoff
                std::vector<uint8_t> value(compat->begin(), compat->end());
                // Property values are padded with zeros to a multiple of 4 bytes, counting the
                // NUL.
                value.resize((compat->size() + 1 + 3) / 4 * 4, 0);
                structure.insert(structure.end(), value.begin(), value.end());
        }
        be(structure, 2); // FDT_END_NODE
        be(structure, 9); // FDT_END
        const char strings[] = "compatible";

        // The header is ten 4-byte words (40 bytes), followed by a 16-byte all-zero reservation
        // entry that ends the list.
        uint32_t off_rsv = 40, off_struct = off_rsv + 16, off_strings = off_struct + (uint32_t) structure.size();
        uint32_t total = (off_strings + (uint32_t) sizeof(strings) + 7) / 8 * 8;
        std::vector<uint8_t> fdt;
        // These are the magic, total size, the three block offsets, version 17, last compatible
        // version 16, boot CPU 0, and the two block sizes.
        for (uint32_t v : { 0xd00dfeedu, total, off_struct, off_strings, off_rsv, 17u, 16u, 0u,
                            (uint32_t) sizeof(strings), (uint32_t) structure.size() })
                be(fdt, v);
        fdt.resize(off_struct, 0);
        fdt.insert(fdt.end(), structure.begin(), structure.end());
        fdt.insert(fdt.end(), strings, strings + sizeof(strings));
        fdt.resize(total, 0);
        return fdt;
}

inline std::vector<uint8_t> fdt_with_compatible(const std::string &compat) {
        return fdt_with_compatible(&compat);
}

} // namespace fdt_builder
