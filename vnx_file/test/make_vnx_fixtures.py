#!/usr/bin/env python3
"""Makes the package verifier's fixtures in OUTPUT_DIR: fresh keys (kept in
keys/, for other fixture builders of the build tree), packages in
packages/, a C++ header describing them, and the test build's pinned-key
source from the pinned-key template.

Usage: make_vnx_fixtures.py OUTPUT_DIR PINNED_KEYS_TEMPLATE
"""

import base64
import hashlib
import io
import os
import struct
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vnx_package as vnx  # noqa: E402

# The benchmark's package size, just under the recovery limit.
BENCH_PACKAGE_SIZE = 9_999_999


def c_bytes(data):
    return ", ".join(f"0x{b:02x}" for b in data)


def c_array(name, data):
    return f"inline constexpr uint8_t {name}[] = {{{c_bytes(data)}}};\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def bench_package(key_rsa, key_ec, signed):
    """A package of exactly BENCH_PACKAGE_SIZE bytes: the archive is a stored
    zip entry whose size makes up the difference."""
    def build(payload_size):
        payload = bytes((i * 7 + 3) & 0xFF for i in range(251)) * (payload_size // 251 + 1)
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("payload.bin", payload[:payload_size])
        return vnx.package(buffer.getvalue(), signed, [key_rsa], [key_ec])

    payload_size = BENCH_PACKAGE_SIZE - 2000
    # ECDSA signatures vary in length by a byte or two: retry until it fits.
    for _ in range(50):
        data = build(payload_size)
        if len(data) == BENCH_PACKAGE_SIZE:
            return data
        payload_size += BENCH_PACKAGE_SIZE - len(data)
    raise SystemExit("could not size the benchmark package")


def main():
    out_dir, template = sys.argv[1], sys.argv[2]
    keys = {
        "developer_rsa": vnx.new_rsa_key(),
        "developer_ec": vnx.new_ec_key(),
        "other_ec": vnx.new_ec_key(),
        "exempt_ec": vnx.new_ec_key(),
        "publisher_ec": vnx.new_ec_key(),
        "test_publisher_ec": vnx.new_ec_key(),
    }
    for name, key in keys.items():
        vnx.save_key(key, os.path.join(out_dir, "keys", name + ".pem"))
    dev_rsa, dev_ec = keys["developer_rsa"], keys["developer_ec"]

    archive = vnx.zip_archive({"readme.txt": b"package contents\r\n",
                               "bin/tool.dat": bytes(range(256)) * 40})
    dev_id = vnx.id_bytes(dev_rsa)
    # The unknown field lets a test change signed bytes without changing the id.
    signed = vnx.signed_data(dev_id, extra=b"signed but not read")
    attached = b"attached contents"
    good = vnx.package(archive, signed, [dev_rsa], [dev_ec], attached=attached)
    header_size = struct.unpack_from("<I", good, 8)[0]
    archive_offset = 12 + header_size
    extra_offset = good.index(b"signed but not read")

    packages = {
        "good": good,
        "delta": vnx.package(archive, signed, [dev_rsa], [dev_ec], magic=b"VnOD"),
        "version_2": b"Vn24" + struct.pack("<I", 2),
        "header_too_large": b"Vn24" + struct.pack("<II", 3, 0x7FFFFFFF) + b"\0" * 88,
        "header_beyond_file": b"Vn24" + struct.pack("<II", 3, 0x7FFFFFFE) + b"\0" * 88,
        "header_cut_short": good[:archive_offset - 1],
        "header_not_a_message": b"Vn24" + struct.pack("<II", 3, 3) + b"\xff\xff\xff",
        "rsa_key_among_ecdsa": vnx.package(archive, signed, [], [dev_rsa], attached=attached),
        "foreign_key_only": vnx.package(archive, signed, [], [keys["other_ec"]],
                                        attached=attached),
        "publisher": vnx.package(archive, signed, [dev_rsa], [keys["publisher_ec"]]),
        "test_publisher": vnx.package(archive, signed, [dev_rsa], [keys["test_publisher_ec"]]),
        "exempt": vnx.package(archive, vnx.signed_data(vnx.id_bytes(keys["exempt_ec"])), [],
                              [keys["exempt_ec"]]),
        "bad_second_proof": vnx.package(archive, signed, [dev_rsa], [dev_ec],
                                        proof_keys={("ecdsa", 0): keys["other_ec"]}),
        "no_proofs": vnx.package(archive, signed),
        "bench": bench_package(dev_rsa, dev_ec, signed),
    }
    for name, data in packages.items():
        write(os.path.join(out_dir, "packages", name + ".vnx"), data)

    def key_hash(name):
        return vnx.key_hash(keys[name])

    header_text = [
        "// Made by make_vnx_fixtures.py at build time.\n#pragma once\n",
        "#include <cstddef>\n#include <cstdint>\nnamespace vnx_file::test {\n",
        f'inline constexpr char kDeveloperKeyBase64[] = "{base64.b64encode(vnx.spki(dev_rsa)).decode()}";\n',
        f'inline constexpr char kDeveloperId[] = "{vnx.id_text(dev_id)}";\n',
        f'inline constexpr char kExemptId[] = "{vnx.id_text(vnx.id_bytes(keys["exempt_ec"]))}";\n',
        f'inline constexpr char kAttachedContents[] = "{attached.decode()}";\n',
        f"inline constexpr size_t kGoodArchiveOffset = {archive_offset};\n",
        f"inline constexpr size_t kGoodSignedDataExtraOffset = {extra_offset};\n",
        f"inline constexpr size_t kGoodSize = {len(good)};\n",
        c_array("kGoodFileHash", hashlib.sha256(good).digest()),
        c_array("kDeveloperRsaKeyHash", key_hash("developer_rsa")),
        c_array("kDeveloperEcKeyHash", key_hash("developer_ec")),
        c_array("kOtherKeyHash", key_hash("other_ec")),
        c_array("kPublisherKeyHash", key_hash("publisher_ec")),
        "}  // namespace vnx_file::test\n",
    ]
    write(os.path.join(out_dir, "vnx_test_fixtures.h"), "".join(header_text).encode())

    exempt_ids = [vnx.id_text(vnx.id_bytes(keys["exempt_ec"]))]
    exempt_ids += [vnx.id_text(os.urandom(16)) for _ in range(6)]
    with open(template, encoding="ascii") as source:
        pinned = source.read()
    pinned = pinned.replace("@VNX_PUBLISHER_KEY_HASH_BYTES@", c_bytes(key_hash("publisher_ec")))
    pinned = pinned.replace("@VNX_TEST_PUBLISHER_KEY_HASH_BYTES@",
                            c_bytes(key_hash("test_publisher_ec")))
    pinned = pinned.replace("@VNX_PUBLISHER_PROOF_EXEMPT_ID_TEXTS@",
                            ", ".join(f'"{i}"' for i in exempt_ids))
    write(os.path.join(out_dir, "test_pinned_keys.cc"), pinned.encode())


if __name__ == "__main__":
    main()
