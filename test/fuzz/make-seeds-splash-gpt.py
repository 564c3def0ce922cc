#!/usr/bin/env python3
"""Writes the seed corpora of fuzz-splash (BMP pictures of every depth) and fuzz-gpt (a flag byte and
the first blocks of small GPT disks). Standard library only."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ESP = bytes.fromhex("28732ac11ff8d211ba4b00a0c93ec93b")


def bmp(w, h, depth, rows, header=40, comp=0, clr=0, masks=(), palette=b""):
    info = bytearray(header)
    struct.pack_into("<IiiHHII", info, 0, header, w, h, 1, depth, comp, 0)
    struct.pack_into("<I", info, 32, clr)
    for i, m in enumerate(masks):
        struct.pack_into("<I", info, 40 + 4 * i, m)
    data = b""
    for r in rows:
        r = bytes(r)
        data += r + b"\0" * (-len(r) % 4)
    off = 14 + header + len(palette)
    return b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off) + bytes(info) + palette + data


def gpt(n_entries=4, entry_size=128, parts=(), blocks=8, alt=None):
    disk = bytearray(blocks * 512)
    arr = bytearray(n_entries * entry_size)
    for i, (t, s, e) in enumerate(parts):
        struct.pack_into("<16s16sQQ", arr, i * entry_size, t, bytes([i + 1]) * 16, s, e)
    disk[1024:1024 + len(arr)] = arr
    h = bytearray(92)
    struct.pack_into("<8sIIIIQQQQ16sQIII", h, 0, b"EFI PART", 0x10000, 92, 0, 0, 1,
                     blocks - 1 if alt is None else alt, 3, blocks - 2, bytes(16), 2, n_entries, entry_size,
                     zlib.crc32(arr))
    struct.pack_into("<I", h, 16, zlib.crc32(h))
    disk[512:512 + 92] = h
    return bytes(disk)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


write("fuzz-splash", "rgb24-2x2", bmp(2, 2, 24, [[1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12]]))
write("fuzz-splash", "pal1-10x2", bmp(10, 2, 1, [[0x80, 0x40], [1, 0]], palette=bytes([0, 0, 0, 0, 255, 255, 255, 0])))
write("fuzz-splash", "pal4-3x1", bmp(3, 1, 4, [[0x21, 0]], clr=3, palette=bytes(12)))
write("fuzz-splash", "pal8-2x1", bmp(2, 1, 8, [[0, 255]], palette=bytes(1024)))
write("fuzz-splash", "rgb16-3x1", bmp(3, 1, 16, [[0x1f, 0, 0xe0, 3, 0, 0x7c]]))
write("fuzz-splash", "argb32-v5",
      bmp(2, 1, 32, [[1, 2, 3, 0, 4, 5, 6, 128]], header=124, comp=3, masks=(0xff0000, 0xff00, 0xff, 0xff000000)))
write("fuzz-splash", "rgb32-v2-wide", bmp(70, 1, 32, [bytes(280)], header=52, masks=(0x3ff00000, 0xffc00, 0x3ff)))

# Flag byte: bits 0 and 1 let the target fix the CRCs after mutation; bits 4-7 pick IoAlign.
write("fuzz-gpt", "esp-first", bytes([3]) + gpt(parts=[(ESP, 3, 5)]))
write("fuzz-gpt", "esp-second-stride256", bytes([3]) + gpt(entry_size=256, parts=[(b"\1" * 16, 3, 4), (ESP, 5, 6)]))
write("fuzz-gpt", "no-esp-aligned", bytes([0x93]) + gpt(parts=[(b"\2" * 16, 3, 4)]))
write("fuzz-gpt", "bad-end-alt", bytes([3]) + gpt(parts=[(ESP, 5, 4)], alt=7))
