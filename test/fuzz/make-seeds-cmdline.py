#!/usr/bin/env python3
"""Writes the seed corpus of fuzz-cmdline (standard library only): invocations by load options and by
shell arguments, with and without a profile selector, against the image's ".cmdline", Secure Boot, a
confidential VM, add-on command lines and the SMBIOS extension."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SHELL, SB, EMBEDDED, CVM, SMBIOS, NULL_OPTIONS, ADDON = 1, 2, 4, 8, 0x10, 0x20, 0x40


def block(b):
    return struct.pack("<H", len(b)) + b


def seed(flags, options, embedded=b"", addon="", extra=b"", misalign=0):
    return (bytes([flags, misalign]) + block(options) + block(embedded) + block(addon.encode("utf-16-le")) +
            block(extra))


def u16(s, nul=True):
    return (s + ("\0" if nul else "")).encode("utf-16-le")


def shell(*args):
    return b"".join(u16(a) for a in args)


def write(name, data):
    d = os.path.join(HERE, "corpus", "fuzz-cmdline")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    write("profile-only", seed(EMBEDDED, u16("@1"), b"quiet splash"))
    write("profile-spaces", seed(0, u16("@2  quiet splash "), misalign=1))
    write("profile-too-large", seed(0, u16("@4294967296 x")))
    write("profile-base", seed(0, u16("@4294967295")))
    write("no-selector", seed(0, u16("@3x console=ttyS0")))
    write("binary-options", seed(EMBEDDED, u16("a\tb"), b"root=/dev/sda"))
    write("odd-size", seed(0, u16("abc", nul=False)[:5], misalign=3))
    write("del-and-blanks", seed(0, u16("  a\x7fb   c  ")))
    write("sb-embedded", seed(SB | EMBEDDED | ADDON | SMBIOS, u16("init=/bin/sh"), b"ro quiet\0junk", "a b",
                              b"  extra  "))
    write("sb-cvm", seed(SB | CVM | ADDON | SMBIOS, u16("init=/bin/sh"), addon="addon"))
    write("sb-no-embedded", seed(SB | ADDON, u16("x"), addon="   "))
    write("blank-embedded", seed(EMBEDDED | ADDON, b"", b" \t\n ", "net.ifnames=0"))
    write("shell", seed(SHELL | SMBIOS, shell("@3", "console=ttyS0", "quiet"), extra=b"\xc3\xa9t\xc3\xa9"))
    write("shell-selector-text", seed(SHELL, shell("@3x", "a")))
    write("shell-lone-selector", seed(SHELL | EMBEDDED, shell("@3"), b"embedded"))
    write("null-options", seed(NULL_OPTIONS | EMBEDDED, u16("ignored"), b"\xff\xfeutf8"))


if __name__ == "__main__":
    main()
    sys.stdout.write("seeds written\n")
