#!/usr/bin/env python3
"""Writes the seed corpus of fuzz-boot-volume (standard library only): boot volumes with sidecar files in
the per-image and global directories, add-on images, and a random seed file, under the variables and
firmware choices of the target's header."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
KNOWN = ["loader", "addons", "credentials", "extensions", "random-seed", "EFI", "Linux", "uki.efi.extra.d",
         "a.addon.efi", "b.cred", "c.raw", "d.confext.raw", ".hidden.cred", "X.ADDON.EFI", "e.CRED", "f.cred.bak"]


def addon(sections):
    """A PE32+ add-on whose sections lie at the same offsets in the file and in memory."""
    e_lfanew, opt_size, align = 0x40, 0xF0, 0x200
    headers = 0x200
    shdrs, body, va = b"", b"", headers
    for name, data in sections:
        size = (len(data) + align - 1) // align * align
        shdrs += struct.pack("<8sIIIIIIHHI", name.encode(), len(data), va, size, va, 0, 0, 0, 0, 0x40000040)
        body += data + b"\0" * (size - len(data))
        va += size
    opt = bytearray(opt_size)
    struct.pack_into("<HIIII", opt, 0, 0x20B, 0, 0, 0, 0)
    struct.pack_into("<I", opt, 0x38, va)
    struct.pack_into("<I", opt, 0x3C, headers)
    struct.pack_into("<I", opt, 0x6C, 16)
    coff = struct.pack("<IHHIIIHH", 0x4550, 0x8664, len(sections), 0, 0, 0, opt_size, 0x22)
    dos = bytearray(e_lfanew)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, e_lfanew)
    image = bytes(dos) + coff + bytes(opt) + shdrs
    return image + b"\0" * (headers - len(image)) + body


def name(n):
    if n in KNOWN:
        return bytes([0xF0 + KNOWN.index(n)])
    units = n.encode("utf-16-le")
    assert len(n) < 0x80
    return bytes([len(n)]) + units


def f(n, content, faults=b"\0"):
    return b"\0" + name(n) + struct.pack("<H", len(content)) + content + faults


def d(n):
    return b"\1" + name(n)


UP = b"\2"


def dir_faults(b):
    return b"\3" + b


def seed(f0, f1, volume, token=b"", earlier=None, policy=0):
    earlier_size = len(earlier) if earlier is not None else 0
    if earlier is not None:
        f1 |= 8
    header = struct.pack("<BBHBBB", f0, f1, earlier_size, len(token), policy, 0)
    return header + token + (earlier or b"") + volume


def write(n, data):
    dd = os.path.join(HERE, "corpus", "fuzz-boot-volume")
    os.makedirs(dd, exist_ok=True)
    with open(os.path.join(dd, n), "wb") as fh:
        fh.write(data)


SB, SB_UNREADABLE, DPTEXT, LOCK, LOADER, SECURITY, READ_ONLY, END_ONLY = 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80
RNG, RNG_NOT_READY, RNG_ERROR, TOKEN, TOKEN_UNREADABLE, SHIM_OK, REFUSE = 1, 2, 4, 0x10, 0x20, 0x40, 0x80


def main():
    seed_file = bytes(range(64))
    a1 = addon([(".cmdline", b"console=ttyS0"), (".initrd", b"070701"), (".uname", b"6.12.1\0\0")])
    a2 = addon([(".dtb", b"\xd0\x0d\xfe\xed" + bytes(60)), (".ucode", b"GenuineIntel")])
    uki = addon([(".linux", b"MZ"), (".cmdline", b"x")])
    loader = (d("loader") + f("random-seed", seed_file) + d("credentials") + f("b.cred", b"secret") +
              f("e.CRED", b"upper") + f(".hidden.cred", b"h") + f("f.cred.bak", b"no") + UP +
              d("extensions") + f("c.raw", b"sysext") + f("d.confext.raw", b"confext") + UP +
              d("addons") + f("a.addon.efi", a1) + f("X.ADDON.EFI", a2) + f("u.addon.efi", uki) +
              f(".h.addon.efi", a1) + UP + UP)
    per_image = (d("EFI") + d("Linux") + d("uki.efi.extra.d") + f("b.cred", b"mine") + f("c.raw", b"img") +
                 f("a.addon.efi", a1) + UP + UP + UP)
    write("plain", seed(0, RNG, loader + per_image))
    write("token-only", seed(0, TOKEN, loader, token=bytes(32)))
    write("short-token-sb", seed(SB, TOKEN, loader, token=bytes(16)))
    write("earlier-table", seed(0, 0, loader, earlier=bytes(range(40))))
    write("earlier-table-large", seed(0, 0, loader, earlier=bytes([7]) * 600))
    write("rng-not-ready", seed(SB, RNG | RNG_NOT_READY | TOKEN, loader, token=bytes(40)))
    write("read-only", seed(READ_ONLY, RNG, loader))
    write("shim-lock", seed(SB | LOCK | SECURITY, RNG | SHIM_OK, loader + per_image, policy=2))
    write("shim-refuses", seed(SB | LOCK | SECURITY, RNG | REFUSE, loader, policy=1))
    write("dp-text", seed(DPTEXT | LOCK | SECURITY | SB, RNG | SHIM_OK, loader + per_image))
    write("end-only-path", seed(END_ONLY, RNG, loader))
    # A listing that fails at its second entry, records one byte short, names without NUL.
    faulty = (d("loader") + d("credentials") + dir_faults(b"\x0b\x02\xff") + f("b.cred", b"x") +
              f("e.CRED", b"y") + UP + d("addons") + dir_faults(b"\x04\x58\x02") + f("a.addon.efi", a1) + UP + UP)
    write("faulty-listings", seed(0, RNG, faulty))
    # Files whose reads fail, come back short or whose size lies.
    reads = (d("loader") + f("random-seed", seed_file, b"\x20\x07") + d("credentials") +
             f("b.cred", b"0123456789", b"\x08\x05") + f("e.CRED", b"abc", b"\x10\x01") +
             f("g.cred", b"zz", b"\x03") + UP + UP)
    write("faulty-reads", seed(0, RNG, reads))
    write("seed-write-fails", seed(0, RNG, d("loader") + f("random-seed", seed_file, b"\x40") + UP))
    long_name = b"\0" + bytes([0x90]) + ("n" * 188 + ".cred").encode("utf-16-le") + struct.pack("<H", 1) + b"L\0"
    # A listing that asks for less room than a directory record's fixed part.
    write("addons-tiny-record", seed(0, RNG, d("loader") + d("addons") + dir_faults(b"\x06\xc0\x28\x00") +
                                     f("a.addon.efi", a1) + UP + UP))
    # An image path of its end node alone, named by the firmware's device-path text.
    write("end-only-path-text", seed(END_ONLY | DPTEXT, RNG, loader + d(".extra.d") + f("b.cred", b"x") + UP))
    write("long-names", seed(0, 0, d("loader") + d("credentials") + long_name + f("\u00e9.cred", b"u") + UP + UP))


if __name__ == "__main__":
    main()
    sys.stdout.write("seeds written\n")
