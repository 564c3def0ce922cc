// Fields of outside bytes (image headers, tables, blobs, load options), read where they lie.
#pragma once

#include <stdint.h>

// The formats put fields at any byte offset and in a fixed byte order, and the buffers they come in may
// sit at any address: a field is assembled from its bytes, which needs no alignment, is the same on
// every host and compiles to a plain load. The caller has checked that offset and the field's bytes
// lie inside the buffer.

inline uint16_t read_le16(const void *base, uint64_t offset = 0) {
        const uint8_t *p = static_cast<const uint8_t *>(base) + offset;
        return (uint16_t) (p[0] | p[1] << 8);
}

inline uint32_t read_le32(const void *base, uint64_t offset = 0) {
        const uint8_t *p = static_cast<const uint8_t *>(base) + offset;
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

inline uint64_t read_le64(const void *base, uint64_t offset = 0) {
        return read_le32(base, offset) | (uint64_t) read_le32(base, offset + 4) << 32;
}

inline uint16_t read_be16(const void *base, uint64_t offset = 0) {
        const uint8_t *p = static_cast<const uint8_t *>(base) + offset;
        return (uint16_t) (p[0] << 8 | p[1]);
}

inline uint32_t read_be32(const void *base, uint64_t offset = 0) {
        const uint8_t *p = static_cast<const uint8_t *>(base) + offset;
        return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | (uint32_t) p[3];
}

inline void write_le32(void *base, uint64_t offset, uint32_t v) {
        uint8_t *p = static_cast<uint8_t *>(base) + offset;
        for (unsigned i = 0; i < 4; i++)
                p[i] = (uint8_t) (v >> 8 * i);
}

// [offset, offset + length) lies within size bytes, with no wrap-around on the way.
inline bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
        uint64_t end;
        return !__builtin_add_overflow(offset, length, &end) && end <= size;
}
