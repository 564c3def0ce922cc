#!/usr/bin/env python3
"""Writes the seed corpora of fuzz-pe and fuzz-device-path (standard library only).

The PE seeds are laid out with section alignment equal to file alignment and VirtualAddress equal to
PointerToRawData, so the file bytes are also the image as it lies in memory."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def fdt(compat):
    def be(*v):
        return struct.pack(">" + "I" * len(v), *v)

    structure = be(1, 0)
    if compat is not None:
        value = compat.encode() + b"\0"
        structure += be(3, len(value), 0) + value + b"\0" * (-len(value) % 4)
    structure += be(2, 9)
    strings = b"compatible\0"
    off_struct = 40 + 16
    off_strings = off_struct + len(structure)
    total = (off_strings + len(strings) + 7) // 8 * 8
    header = be(0xD00DFEED, total, off_struct, off_strings, 40, 17, 16, 0, len(strings), len(structure))
    blob = header + b"\0" * 16 + structure + strings
    return blob + b"\0" * (total - len(blob))


def hwids(kind, compat):
    table = struct.pack("<I16sII", kind << 28, bytes(16), 0, 2 * 28) + bytes(28)
    return table + compat.encode() + b"\0"


def pe(sections, pe32=False, machine=0x8664, relocs=0, nx=False, major=1, entry=0x200):
    align = 0x200
    e_lfanew = 0x80
    opt_size = (0x60 if pe32 else 0x70) + 16 * 8
    table_off = e_lfanew + 24 + opt_size
    headers = (table_off + 40 * len(sections) + align - 1) // align * align
    body = b""
    shdrs = b""
    va = headers
    for name, data in sections:
        size = (len(data) + align - 1) // align * align
        shdrs += struct.pack("<8sIIIIIIHHI", name.encode(), len(data), va, size, va, 0, 0, 0, 0, 0x40000040)
        body += data + b"\0" * (size - len(data))
        va += size
    opt = struct.pack("<H", 0x10B if pe32 else 0x20B) + bytes(opt_size - 2)
    opt = bytearray(opt)
    struct.pack_into("<I", opt, 0x10, entry)
    struct.pack_into("<H", opt, 0x2C, major)
    struct.pack_into("<I", opt, 0x38, va)
    struct.pack_into("<H", opt, 0x46, 0x100 if nx else 0)
    dirs = 0x60 if pe32 else 0x70
    struct.pack_into("<I", opt, dirs - 4, 16)
    struct.pack_into("<II", opt, dirs + 5 * 8, 0x1000 if relocs else 0, relocs)
    coff = struct.pack("<IHHIIIHH", 0x4550, machine, len(sections), 0, 0, 0, opt_size, 0x22)
    dos = bytearray(e_lfanew)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, e_lfanew)
    image = bytes(dos) + coff + bytes(opt) + shdrs
    return image + b"\0" * (headers - len(image)) + body


def write(corpus, name, data):
    d = os.path.join(HERE, "corpus", corpus)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def pe_seeds():
    board = "kelvane,fuzz-board"
    # The last byte of a seed decides whether the fuzzer installs a firmware devicetree (odd: yes).
    write("fuzz-pe", "uki-profiles.efi", pe([(".linux", b"MZkernel"), (".cmdline", b"quiet"),
                                             (".profile", b"ID=a"), (".cmdline", b"a"),
                                             (".profile", b"ID=b"), (".cmdline", b"b")]))
    write("fuzz-pe", "dtbauto-hwids.efi", pe([(".dtb", fdt("other")), (".dtbauto", fdt("other")),
                                              (".dtbauto", fdt(board)), (".hwids", hwids(1, board))]))
    write("fuzz-pe", "dtbauto-firmware.efi", pe([(".dtbauto", fdt(board)), (".efifw", b"\xad\xde\xed\xfe")])
          + b"\x01")
    write("fuzz-pe", "kernel-compat.efi", pe([(".text", b"\x90" * 16),
                                              (".compat", struct.pack("<BBHI", 1, 8, 0x8664, 0x1234))],
                                             machine=0, relocs=12, nx=True))
    write("fuzz-pe", "pe32-addon.efi", pe([(".cmdline", b"console=ttyS0"), (".initrd", b"070701")], pe32=True))
    write("fuzz-pe", "hwids-entry.bin", hwids(1, board))


def dp_node(t, s, payload=b""):
    return struct.pack("<BBH", t, s, 4 + len(payload)) + payload


END = dp_node(0x7F, 0xFF)


def file_node(path):
    return dp_node(4, 4, (path + "\0").encode("utf-16-le"))


def dp_seeds():
    hd = struct.pack("<IQQ16sBB", 1, 2048, 65536, bytes(range(0, 256, 17)), 2, 2)
    write("fuzz-device-path", "file.dp", file_node("\\EFI\\Linux\\foo+3-1.efi") + END)
    write("fuzz-device-path", "two-files.dp", file_node("/EFI//Linux") + file_node("foo+18446744073709551615.efi") + END)
    write("fuzz-device-path", "disk.dp", dp_node(1, 1, b"\x00\x1f") + dp_node(4, 1, hd) + file_node("\\a.efi") + END)
    write("fuzz-device-path", "uri.dp", dp_node(3, 5, b"\x02\x0a") + dp_node(3, 24, b"http://x/a.efi") + END)
    write("fuzz-device-path", "instances.dp", file_node("a.efi") + dp_node(0x7F, 0x01) + file_node("x") + END)


if __name__ == "__main__":
    pe_seeds()
    dp_seeds()
    sys.stdout.write("seeds written\n")
