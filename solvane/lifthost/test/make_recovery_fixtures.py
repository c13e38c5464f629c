#!/usr/bin/env python3
"""Makes the recovery tests' packages in OUTPUT_DIR with a fresh recovery
key and the package fixtures' publisher key (from KEYS_DIR), each holding
the stand-in recovery program, and the test build's recovery-key source
from the template. Some archives are written by Info-ZIP's ZIP_PROGRAM.

Usage: make_recovery_fixtures.py OUTPUT_DIR KEYS_DIR STAND_IN_EXE TEMPLATE DECOY_EXE ZIP_PROGRAM
"""

import io
import os
import sys
import zipfile

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "vnx_file", "test"))
sys.path.insert(0, os.path.join(_ROOT, "zip", "test"))
import info_zip  # noqa: E402
import vnx_package as vnx  # noqa: E402

PROGRAM = "OrvaneRecoveryImproved.exe"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def undated_zip(files):
    """A zip of name -> bytes whose entries carry no valid date (all zero)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(1980, 0, 0, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return buffer.getvalue()


def main():
    out_dir, keys_dir, stand_in, template, decoy_exe, zip_program = sys.argv[1:7]
    recovery = vnx.new_ec_key()
    vnx.save_key(recovery, os.path.join(out_dir, "keys", "recovery_ec.pem"))
    publisher = vnx.load_key(os.path.join(keys_dir, "publisher_ec.pem"))
    developer = vnx.load_key(os.path.join(keys_dir, "developer_ec.pem"))
    with open(stand_in, "rb") as source:
        program = source.read()
    with open(decoy_exe, "rb") as source:
        decoy = source.read()
    files = {PROGRAM: program, "data/notes.txt": b"recovery data\r\n"}
    archive = vnx.zip_archive(files)
    longest_comment = b"".join(b"comment %05d " % i for i in range(5000))[:0xFFFF]
    recovery_signed = vnx.signed_data(vnx.id_bytes(recovery))
    developer_signed = vnx.signed_data(vnx.id_bytes(developer))
    packages = {
        # Signed by the recovery key (also the developer key) with the publisher's proof.
        "recovery": vnx.package(archive, recovery_signed, [], [recovery, publisher]),
        # The same, but its entries carry no date.
        "recovery_undated": vnx.package(undated_zip({PROGRAM: program}), recovery_signed, [],
                                        [recovery, publisher]),
        # Archives as other writers lay them out: the longest comment, and
        # Info-ZIP's, also with zip64 end records.
        "recovery_python_comment": vnx.package(vnx.zip_archive(files, comment=longest_comment),
                                               recovery_signed, [], [recovery, publisher]),
        "recovery_info_zip": vnx.package(info_zip.archive(zip_program, files), recovery_signed,
                                         [], [recovery, publisher]),
        "recovery_info_zip64": vnx.package(info_zip.archive(zip_program, files, zip64=True),
                                           recovery_signed, [], [recovery, publisher]),
        "recovery_info_zip_comment": vnx.package(
            info_zip.archive(zip_program, files, comment=longest_comment), recovery_signed, [],
            [recovery, publisher]),
        "publisher_only": vnx.package(archive, developer_signed, [], [developer, publisher]),
        "recovery_delta": vnx.package(archive, recovery_signed, [], [recovery, publisher],
                                      magic=b"VnOD"),
        "recovery_without_publisher": vnx.package(archive, recovery_signed, [], [recovery]),
        "not_a_zip": vnx.package(b"verified bytes, but no zip archive" * 8, recovery_signed, [],
                                 [recovery, publisher]),
        "no_program": vnx.package(vnx.zip_archive({"other.exe": program}), recovery_signed, [],
                                  [recovery, publisher]),
        # Another program, signed by the publisher but not the recovery key.
        "untrusted_decoy": vnx.package(vnx.zip_archive({PROGRAM: decoy}), developer_signed, [],
                                       [developer, publisher]),
    }
    for name, data in packages.items():
        write(os.path.join(out_dir, name + ".vnx"), data)

    with open(template, encoding="ascii") as source:
        text = source.read()
    text = text.replace("@RECOVERY_KEY_HASH_BYTES@",
                        ", ".join(f"0x{b:02x}" for b in vnx.key_hash(recovery)))
    write(os.path.join(out_dir, "test_recovery_key.cc"), text.encode())


if __name__ == "__main__":
    main()
