#!/usr/bin/env python3
"""Writes the seed corpus of fuzz-devicetree (standard library only).

Seeds are small flattened devicetrees: a root "compatible" that matches the target's machine name, one
with several strings, one for another machine, one whose "compatible" sits in a child node, one without.
Three more carry a trailing byte or two after the blob, which the target reads as the answer of the
firmware's fix-up (fits, needs more room, fails)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz-devicetree")


def fdt(items):
    strings = b""
    offsets = {}

    def name_offset(name):
        nonlocal strings
        if name not in offsets:
            offsets[name] = len(strings)
            strings += name.encode() + b"\0"
        return offsets[name]

    structure = b""
    for item in items:
        kind = item[0]
        if kind == "begin":
            name = item[1].encode() + b"\0"
            structure += struct.pack(">I", 1) + name + b"\0" * (-len(name) % 4)
        elif kind == "end":
            structure += struct.pack(">I", 2)
        elif kind == "nop":
            structure += struct.pack(">I", 4)
        elif kind == "prop":
            value = item[2]
            structure += struct.pack(">III", 3, len(value), name_offset(item[1])) + value + b"\0" * (-len(value) % 4)
    structure += struct.pack(">I", 9)
    reserve_map = b"\0" * 16
    off_struct = 40 + len(reserve_map)
    off_strings = off_struct + len(structure)
    total = off_strings + len(strings)
    header = struct.pack(">10I", 0xD00DFEED, total, off_struct, off_strings, 40, 17, 16, 0, len(strings),
                         len(structure))
    return header + reserve_map + structure + strings


SEEDS = {
    "board": [("begin", ""), ("prop", "#address-cells", b"\0\0\0\2"), ("prop", "compatible", b"kelvane,fuzz-board\0"),
              ("prop", "model", b"Fuzz\0"), ("begin", "cpus"), ("end",), ("end",)],
    "multi": [("begin", ""), ("nop",), ("prop", "compatible", b"kelvane,fuzz-board\0kelvane,generic\0"), ("end",)],
    "other": [("begin", ""), ("prop", "model", b"Other\0"), ("prop", "compatible", b"vendor,other\0"), ("end",)],
    "child-first": [("begin", ""), ("begin", "memory@0"), ("prop", "compatible", b"kelvane,fuzz-board\0"), ("end",),
                    ("end",)],
    "no-compatible": [("begin", ""), ("prop", "model", b"x\0"), ("end",)],
}

# Trailing bytes: [requested size / 256, mode], mode 1 fits, 2 needs room once, 4 fails.
FIXUPS = {"board-fixup-fits": bytes([1]), "board-fixup-moves": bytes([0x20, 2]), "board-fixup-fails": bytes([0x10, 4])}


def main():
    os.makedirs(OUT, exist_ok=True)
    blobs = {name: fdt(items) for name, items in SEEDS.items()}
    for name, tail in FIXUPS.items():
        blobs[name] = blobs["board"] + tail
    for name, blob in blobs.items():
        with open(os.path.join(OUT, name + ".dtb"), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
