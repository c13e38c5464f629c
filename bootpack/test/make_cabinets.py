#!/usr/bin/env python3
"""Makes the cabinet fixtures of the installer stub's tests with gcab.

Usage: make_cabinets.py GCAB OUTDIR

  two_files.cab        two stored entries; the second carries a fixed DOS
                       time and the attributes 0x67
  two_files_mszip.cab  the same, compressed with MSZIP
  damaged.cab          MSZIP, a small entry then 300,000 bytes of noise, with
                       one byte flipped 2,000 bytes before the end
  partial.cab          two_files.cab whose first entry claims to continue
                       from a previous cabinet
  read_only_then_damaged.cab
                       damaged.cab whose first entry is read-only
  read_only_then_partial.cab
                       two_files.cab whose first entry is read-only and whose
                       second claims to continue from a previous cabinet
"""

import os
import random
import struct
import subprocess
import sys
import tempfile

# The second entry's stamp: 2021-06-15 12:34:56, read-only, hidden, system,
# archive and the executable bit.
SECOND_DATE = ((2021 - 1980) << 9) | (6 << 5) | 15
SECOND_TIME = (12 << 11) | (34 << 5) | (56 // 2)
SECOND_ATTRIBUTES = 0x67
FIRST_ATTRIBUTES = 0x20
READ_ONLY = 0x01

CONTINUED_FROM_PREVIOUS = 0xFFFD


def make_cabinet(gcab, path, files, compress):
    with tempfile.TemporaryDirectory() as work:
        names = []
        for name, data in files:
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
            names.append(name)
        command = [gcab, "-c", "-n"]
        if compress:
            command.append("-z")
        subprocess.run(command + [os.path.abspath(path)] + names, cwd=work, check=True)


def file_entries(cabinet):
    """Yields the offset of each CFFILE record."""
    (files_offset,) = struct.unpack_from("<I", cabinet, 16)
    (count,) = struct.unpack_from("<H", cabinet, 28)
    offset = files_offset
    for _ in range(count):
        yield offset
        name_end = cabinet.index(b"\0", offset + 16)
        offset = name_end + 1


def patch_entry(cabinet, index, folder=None, date=None, time=None, attributes=None):
    offset = list(file_entries(cabinet))[index]
    if folder is not None:
        struct.pack_into("<H", cabinet, offset + 8, folder)
    if date is not None:
        struct.pack_into("<H", cabinet, offset + 10, date)
    if time is not None:
        struct.pack_into("<H", cabinet, offset + 12, time)
    if attributes is not None:
        struct.pack_into("<H", cabinet, offset + 14, attributes)


def rewrite(path, change):
    with open(path, "rb") as f:
        cabinet = bytearray(f.read())
    change(cabinet)
    with open(path, "wb") as f:
        f.write(cabinet)


def stamp(cabinet):
    patch_entry(cabinet, 0, attributes=FIRST_ATTRIBUTES)
    patch_entry(cabinet, 1, date=SECOND_DATE, time=SECOND_TIME, attributes=SECOND_ATTRIBUTES)


def main():
    gcab, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    two_files = [
        ("first.txt", b"first entry\n"),
        ("second.bin", bytes((i * 7 + 3) & 0xFF for i in range(5000))),
    ]
    for name, compress in (("two_files.cab", False), ("two_files_mszip.cab", True)):
        path = os.path.join(out, name)
        make_cabinet(gcab, path, two_files, compress)
        rewrite(path, stamp)

    noise = random.Random(7).randbytes(300000)
    damaged = os.path.join(out, "damaged.cab")
    make_cabinet(gcab, damaged, [("setup.txt", b"x" * 100), ("setup.exe", noise)], True)

    def flip(cabinet):
        cabinet[len(cabinet) - 2000] ^= 0xFF

    rewrite(damaged, flip)

    read_only_damaged = os.path.join(out, "read_only_then_damaged.cab")
    make_cabinet(gcab, read_only_damaged, [("setup.txt", b"x" * 100), ("setup.exe", noise)], True)

    def read_only_first_then_flip(cabinet):
        patch_entry(cabinet, 0, attributes=READ_ONLY)
        flip(cabinet)

    rewrite(read_only_damaged, read_only_first_then_flip)

    read_only_partial = os.path.join(out, "read_only_then_partial.cab")
    make_cabinet(gcab, read_only_partial, two_files, False)

    def read_only_first_then_continued(cabinet):
        patch_entry(cabinet, 0, attributes=READ_ONLY)
        patch_entry(cabinet, 1, folder=CONTINUED_FROM_PREVIOUS)

    rewrite(read_only_partial, read_only_first_then_continued)

    partial = os.path.join(out, "partial.cab")
    make_cabinet(gcab, partial, two_files, False)
    rewrite(partial, lambda c: patch_entry(c, 0, folder=CONTINUED_FROM_PREVIOUS))


if __name__ == "__main__":
    main()
