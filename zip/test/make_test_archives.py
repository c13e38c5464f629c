#!/usr/bin/env python3
"""Writes the zip archives the zip tests read into the folder given as the
first argument. Archives come from Python's zipfile; the few features it
cannot write (traditional encryption, code-page names, damaged sums) are
patched into its output. Some come from Info-ZIP's zip, the program given
as the second argument."""

import io
import os
import struct
import sys
import warnings
import zipfile
import zlib

import info_zip

TIME = (2021, 3, 4, 5, 6, 8)
# Deterministic, so a rebuild writes the same bytes.
SEED = 0x5EED


def pseudo_random_bytes(count, seed=SEED):
    out = bytearray()
    state = seed
    while len(out) < count:
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out += (state >> 33).to_bytes(4, "little")
    return bytes(out[:count])


def text_lines(count):
    return b"".join(b"line %06d of the test file\n" % i for i in range(count))


def build(entries, prefix=b"", comment=b""):
    """entries: (name, data or None for a folder, compression, date_time)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.comment = comment
        for name, data, compression, date_time in entries:
            info = zipfile.ZipInfo(name, date_time=date_time)
            info.compress_type = compression
            if data is None:
                info.external_attr = 0o40755 << 16 | 0x10
                data = b""
            archive.writestr(info, data)
    return prefix + buffer.getvalue()


def central_entries(data):
    """Offsets (central record, local header) of every entry."""
    end = data.rindex(b"PK\x05\x06")
    count, _, offset = struct.unpack_from("<HII", data, end + 10)
    base = end - _ - offset  # bytes in front of the archive
    records = []
    position = base + offset
    for _i in range(count):
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, position + 28)
        (local,) = struct.unpack_from("<I", data, position + 42)
        records.append((position, base + local))
        position += 46 + name_length + extra_length + comment_length
    return records


def patch(data, index, flag_or=None, crc=None, size=None, name=None, method=None):
    """Rewrites fields of entry `index` in both of its headers."""
    data = bytearray(data)
    central, local = central_entries(data)[index]
    for header, flag_at, crc_at, size_at, name_at in ((central, 8, 16, 24, 46),
                                                      (local, 6, 14, 22, 30)):
        if method is not None:
            struct.pack_into("<H", data, header + flag_at + 2, method)
        if flag_or is not None:
            (flag,) = struct.unpack_from("<H", data, header + flag_at)
            struct.pack_into("<H", data, header + flag_at, flag | flag_or)
        if crc is not None:
            struct.pack_into("<I", data, header + crc_at, crc)
        if size is not None:
            struct.pack_into("<I", data, header + size_at, size)
        if name is not None:
            data[header + name_at:header + name_at + len(name)] = name
    return bytes(data)


def _crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def traditional_encrypt(password, plain, check_byte):
    keys = [0x12345678, 0x23456789, 0x34567890]

    def crc_byte(crc, b):
        return (crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFF]

    def update(b):
        keys[0] = crc_byte(keys[0], b)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = crc_byte(keys[2], keys[1] >> 24)

    for b in password:
        update(b)
    out = bytearray()
    for b in pseudo_random_bytes(11) + bytes([check_byte]) + plain:
        temp = (keys[2] | 2) & 0xFFFF
        out.append(b ^ (((temp * (temp ^ 1)) >> 8) & 0xFF))
        update(b)
    return bytes(out)


def zip64_count(data, count):
    """Ends the archive with zip64 end records that state `count` entries,
    the classic end record deferring to them."""
    end = data.rindex(b"PK\x05\x06")
    cd_size, cd_offset = struct.unpack_from("<II", data, end + 12)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size,
                         cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, end, 1)
    classic = bytearray(data[end:])
    struct.pack_into("<HH", classic, 8, 0xFFFF, 0xFFFF)
    return data[:end] + record + locator + bytes(classic)


def with_count(data, count):
    """The archive with its end record stating `count` entries, on this disk
    and in all."""
    end = data.rindex(b"PK\x05\x06")
    data = bytearray(data)
    struct.pack_into("<HH", data, end + 8, count & 0xFFFF, count & 0xFFFF)
    return bytes(data)


def empty_files(count):
    """`count` empty stored files "e00000", "e00001", ... with the classic end
    record only, its count cut to 16 bits as a writer without zip64 would."""
    local = bytearray()
    central = bytearray()
    for i in range(count):
        name = b"e%05d" % i
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0x3000, 0x5264, 0, 0, 0,
                             len(name), 0) + name
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0x3000, 0x5264, 0,
                               0, 0, len(name), 0, 0, 0, 0, 0, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF,
                      len(central), len(local), 0)
    return bytes(local + central + end)


STORED = zipfile.ZIP_STORED
DEFLATED = zipfile.ZIP_DEFLATED

# Contents the tests compare against.
STORED_TEXT = b"stored entry\n"
DEFLATED_TEXT = text_lines(2000)
BIG = pseudo_random_bytes(300000)
SECRET = b"the secret entry\n"
PASSWORD = b"correct horse"


# What a package puts in front of its archive: the magic, the version, the
# header's size and a header of that size. The tests know its length.
PACKAGE_HEADER = b"Vn24" + struct.pack("<II", 3, 1000) + pseudo_random_bytes(1000, 11)
LONGEST_COMMENT = b"".join(b"comment %05d " % i for i in range(5000))[:0xFFFF]


def writer_shapes(zip_program, basic):
    """The basic entries as each writer lays them out: Python's zipfile and
    Info-ZIP, plain, with zip64 end records and with the longest comment."""
    files = {name: data for name, data, _, _ in basic if data is not None}
    yield "python", build(basic)
    yield "python_comment", build(basic, comment=LONGEST_COMMENT)
    yield "info_zip", info_zip.archive(zip_program, files)
    yield "info_zip64", info_zip.archive(zip_program, files, zip64=True)
    yield "info_zip_comment", info_zip.archive(zip_program, files, comment=LONGEST_COMMENT)


def archives(zip_program):
    # minizip takes a central directory at offset 0 for a missing one, so a
    # bare empty archive does not open; with a header in front it does.
    yield "empty.zip", build([])
    yield "empty_prefixed.zip", build([], prefix=b"VNX3" + pseudo_random_bytes(64, 3))
    basic = [
        ("stored.txt", STORED_TEXT, STORED, TIME),
        ("deflated.txt", DEFLATED_TEXT, DEFLATED, TIME),
        ("folder/", None, STORED, TIME),
        ("folder/inner.txt", b"inner\n", DEFLATED, TIME),
        ("big.bin", BIG, DEFLATED, TIME),
    ]
    yield "basic.zip", build(basic)
    # Each writer's archive alone and inside a package.
    for shape, data in writer_shapes(zip_program, basic):
        yield shape + ".zip", data
        yield shape + ".package", PACKAGE_HEADER + data
    yield "small.zip", build([entry for entry in basic if entry[0] != "big.bin"])
    # A package's signed header in front of the archive.
    yield "prefixed.zip", build(basic, prefix=b"VNX3" + pseudo_random_bytes(1000, 7))
    yield "long_name.zip", build([("n" * 296 + ".txt", b"long\n", STORED, TIME)])
    yield "bad_month.zip", build([("month.txt", b"month\n", STORED, (2021, 13, 4, 5, 6, 8))])

    good_bad_good = build([
        ("first.txt", b"first\n", DEFLATED, TIME),
        ("corrupt.txt", DEFLATED_TEXT, DEFLATED, TIME),
        ("last.txt", b"last\n", STORED, TIME),
    ])
    yield "bad_crc.zip", patch(good_bad_good, 1, crc=zlib.crc32(DEFLATED_TEXT) ^ 1)

    yield "duplicate.zip", build([("same.txt", b"one\n", STORED, TIME),
                                  ("same.txt", b"two\n", STORED, TIME)])
    yield "no_folders.zip", build([("deep/er/file.txt", b"deep\n", DEFLATED, TIME)])
    yield "dot_blank_file.zip", build([("a/.. /b", b"b\n", STORED, TIME)])
    yield "dot_blank_folder.zip", build([("a/.. /", None, STORED, TIME)])

    # Traditional encryption, stored: 12 header bytes, the last of which is
    # the high byte of the sum.
    crc = zlib.crc32(SECRET)
    sealed = traditional_encrypt(PASSWORD, SECRET, crc >> 24)
    encrypted = build([("secret.txt", sealed, STORED, TIME), ("plain.txt", b"plain\n", STORED, TIME)])
    yield "encrypted.zip", patch(encrypted, 0, flag_or=1, crc=crc, size=len(SECRET))

    # Marked as AES-encrypted (method 99); the bytes are no real AES entry.
    aes = build([("aes.txt", b"0123456789abcdef", STORED, TIME)])
    yield "aes.zip", patch(aes, 0, flag_or=1, method=99)

    # Code-page 437 names: written as ASCII stand-ins of the same length,
    # then replaced.
    cp437_names = ["caf\u00e9.txt", "\u03a9mega/\u00fcber.txt"]
    stand_ins = ["cafX.txt", "Xmega/Xber.txt"]
    data = build([(name, name.encode("utf-8"), STORED, TIME) for name in stand_ins])
    for index, name in enumerate(cp437_names):
        data = patch(data, index, name=name.encode("cp437"))
    yield "cp437.zip", data

    hostile = [
        "../../evil.exe", "/abs/x", "a/..", "a/.", "dir/./", "/", "", "a\\b", "con:stream",
        "NUL", "x/nul.txt", "COM1", "LPT1.log", "lpt9.log", "aux ", "Con.txt", "prn.", "ok.txt",
        "COM0", "com10", "nullish.txt", "a/.. /b", "sub/../../../x", "\x01ctl", "q?*<>|\".txt",
        "a//b", "./lead",
    ]
    yield "device_name.zip", build([("NUL", b"lost bytes\n", STORED, TIME)])
    # Names Windows also opens as devices: ports numbered with superscript
    # digits and the console's own names.
    device_spellings = ["COM\u00b9", "lpt\u00b3.txt", "Com\u00b2/x", "conout$.log", "CONIN$"]
    yield "device_spellings.zip", build(
        [("before.txt", b"before\n", STORED, TIME)] +
        [(name, b"device bytes\n", STORED, TIME) for name in device_spellings])

    # Two entries under zip64 end records that state many more: a count that
    # does not fit 32 bits must not hide or drop entries.
    two = build([("one.txt", b"one\n", STORED, TIME), ("two.txt", b"two\n", STORED, TIME)])
    yield "count_2_31.zip", zip64_count(two, 2**31)
    yield "count_2_32.zip", zip64_count(two, 2**32)
    yield "count_2_32_plus_1.zip", zip64_count(two, 2**32 + 1)
    # Stated counts that disagree with the central directory.
    three = build([("one.txt", b"one\n", STORED, TIME), ("two.txt", b"two\n", STORED, TIME),
                   ("three.txt", b"three\n", DEFLATED, TIME)])
    for count in (0, 1, 2, 4):
        yield "count_%d_of_3.zip" % count, with_count(three, count)
    # The largest classic count, without and with zip64 end records, and one
    # more, which a classic count states as none.
    yield "entries_65535.zip", empty_files(65535)
    yield "entries_65535_zip64.zip", zip64_count(empty_files(65535), 65535)
    yield "entries_65536_count_0.zip", empty_files(65536)
    yield "hostile.zip", build([(name, name.encode("utf-8") or b"empty", STORED, TIME)
                                for name in hostile])


def main():
    # The duplicate entry is wanted.
    warnings.simplefilter("ignore", UserWarning)
    out, zip_program = sys.argv[1:3]
    os.makedirs(out, exist_ok=True)
    for name, data in archives(zip_program):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
