#!/usr/bin/env python3
"""Writes the seed corpus of fuzz-linux (standard library only).

A seed is the target's 7-byte header, a command line, an initrd and a kernel image: x86-64 kernels for
the own loader (with code and data sections for the memory-attribute marking) and for the firmware's
loader, a Machine 0 kernel with a ".compat" entry, and handover kernels with an x86 setup header."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CODE = 0x60000020  # code, execute, read
DATA = 0xC0000040  # initialised data, read, write


def pe(sections, machine=0x8664, major=1, nx=True, entry=0x1000, size_of_image=None, relocs=0, length=None,
       flat=False):
    """A PE32+ image whose sections lie at 4 KiB steps in memory and at 512-byte steps in the file, or
    (flat) at the same offsets in both, as a kernel's do."""
    e_lfanew = 0x40
    opt_size = 0x70 + 16 * 8
    table = e_lfanew + 24 + opt_size
    headers = 0x400
    raw = b""
    shdrs = b""
    va = headers if flat else 0x1000
    ptr = headers
    for name, data, chars in sections:
        rsize = (len(data) + 511) // 512 * 512
        shdrs += struct.pack("<8sIIIIIIHHI", name.encode(), rsize, va, rsize, ptr, 0, 0, 0, 0, chars)
        raw += data + b"\0" * (rsize - len(data))
        va += rsize if flat else (rsize + 0xFFF) // 0x1000 * 0x1000
        ptr += rsize
    opt = bytearray(opt_size)
    struct.pack_into("<H", opt, 0, 0x20B)
    struct.pack_into("<I", opt, 0x10, entry)
    struct.pack_into("<H", opt, 0x2C, major)
    struct.pack_into("<I", opt, 0x38, size_of_image if size_of_image is not None else va)
    struct.pack_into("<I", opt, 0x3C, headers)
    struct.pack_into("<H", opt, 0x46, 0x100 if nx else 0)
    struct.pack_into("<I", opt, 0x6C, 16)
    struct.pack_into("<II", opt, 0x70 + 5 * 8, 0x1000 if relocs else 0, relocs)
    coff = struct.pack("<IHHIIIHH", 0x4550, machine, len(sections), 0, 0, 0, opt_size, 0x22)
    dos = bytearray(e_lfanew)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, e_lfanew)
    image = bytearray(bytes(dos) + coff + bytes(opt) + shdrs)
    assert len(image) <= headers
    image += b"\0" * (headers - len(image)) + raw
    if length is not None and len(image) < length:
        image += b"\0" * (length - len(image))
    return image


def setup_header(image, version=0x020F, xloadflags=0x0B, init_size=None, setup_sects=1, handover=0x10,
                 cmdline_size=255):
    """Writes an x86 boot protocol setup header at 0x1F1 (the image must be at least a page long)."""
    image[0x1F1] = setup_sects
    struct.pack_into("<H", image, 0x1FE, 0xAA55)
    image[0x200] = 0xEB
    image[0x201] = 0x6A  # the header runs to 0x26C
    struct.pack_into("<I", image, 0x202, 0x53726448)
    struct.pack_into("<H", image, 0x206, version)
    image[0x234] = 1
    struct.pack_into("<H", image, 0x236, xloadflags)
    struct.pack_into("<I", image, 0x238, cmdline_size)
    struct.pack_into("<I", image, 0x260, init_size if init_size is not None else len(image) // 2)
    struct.pack_into("<I", image, 0x264, handover)
    return image


def seed(paths, fw, kernel, cmdline="console=ttyS0 quiet", initrd=b"070701initrd", fail_call=0, place=0):
    units = cmdline.encode("utf-16-le")
    header = struct.pack("<BBBBBH", paths, fw, fail_call, place, len(cmdline), len(initrd))
    return header + units + initrd + bytes(kernel)


def write(name, data):
    d = os.path.join(HERE, "corpus", "fuzz-linux")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


SB, LOADER, LOCK, SEC1, SEC2, MATTR, PREFER2 = 1, 2, 4, 8, 0x10, 0x20, 0x40


def main():
    own = pe([(".text", b"\xc3" * 600, CODE), (".data", b"data" * 100, DATA), (".rodata", b"ro", CODE)])
    write("own-loader-nx", seed(MATTR, 0, own))
    write("own-loader-nx-unaligned", seed(MATTR, 0x20, own, place=3))
    write("own-loader-revert-fails", seed(MATTR, 0, own, fail_call=5))
    write("own-loader-no-cmdline", seed(0, 0, pe([(".text", b"\xc3" * 16, CODE)], nx=False), place=4, initrd=b""))
    write("firmware-image-loader", seed(SB | LOADER, 0, own))
    write("firmware-shim-lock", seed(SB | LOCK | SEC1 | SEC2 | PREFER2, 1, own))
    write("firmware-start-unsupported", seed(SB | LOADER, 0x08, own))
    compat = pe([(".text", b"\xc3" * 64, CODE), (".compat", struct.pack("<BBHBBHI", 1, 4, 0, 1, 8, 0x8664, 0x410), DATA)],
                machine=0, entry=0, flat=True)
    write("compat-own-loader", seed(0, 0, compat))
    write("compat-firmware", seed(SB | LOADER, 0x04, compat))
    handover = setup_header(pe([(".text", b"\xc3" * 64, CODE)], major=0, nx=False, length=0x3000, flat=True))
    write("handover", seed(0, 0, handover))
    write("handover-low", seed(SB | LOADER, 0, handover, place=3))
    old = setup_header(pe([(".text", b"\xc3" * 64, CODE)], major=0, nx=False, length=0x2000, flat=True), version=0x020B,
                       init_size=0x1000)
    write("handover-2.11", seed(0, 0, old, cmdline="root=/dev/sda1 \u00e9x"))
    write("media-busy", seed(0, 0x40, own))

    # Inputs that stood for faults once; kept so that the faults stay away.
    write("large-image", seed(MATTR, 0, pe([(".text", b"\xc3" * 16, CODE)], size_of_image=0x8000000)))
    shared = pe([(".text", b"\xc3" * 16, CODE), (".data", b"d" * 16, DATA)])
    struct.pack_into("<I", shared, 0x40 + 24 + 0xF0 + 40 + 12, 0x1800)  # .data shares .text's page
    write("code-shares-page", seed(MATTR, 0, shared))
    tight = setup_header(pe([(".text", b"\xc3" * 64, CODE)], major=0, nx=False, length=0x3000, flat=True),
                         init_size=0x3000)
    write("handover-init-size", seed(0, 0, tight))
    write("handover-short", seed(0, 0, pe([(".text", b"\xc3" * 16, CODE)], major=0, nx=False)))
    far = pe([(".text", b"\xc3" * 64, CODE), (".compat", struct.pack("<BBHI", 1, 8, 0x8664, 0x100000), DATA)],
             machine=0, entry=0, flat=True)
    write("compat-beyond-image", seed(SB | LOADER, 0x04 | 0x08, far))
    # Headers that declare 16 data directories and end, with the section table, before the sixth.
    cut = pe([(".text", b"\xc3" * 16, CODE)])
    struct.pack_into("<H", cut, 0x40 + 20, 0x70)  # SizeOfOptionalHeader: the fixed part alone
    cut[0x40 + 24 + 0x70:0x40 + 24 + 0x70 + 40] = cut[0x40 + 24 + 0xF0:0x40 + 24 + 0xF0 + 40]
    write("headers-cut", seed(0, 0, cut[:0x40 + 24 + 0x70 + 40]))


if __name__ == "__main__":
    main()
    sys.stdout.write("seeds written\n")
