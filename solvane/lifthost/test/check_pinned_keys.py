#!/usr/bin/env python3
"""Checks that a shipped program carries the key hashes of its build
settings and none of the keys that the build made for its tests.

Usage: check_pinned_keys.py PROGRAM --settings HEX... --fixtures PEM...
"""

import argparse
import hashlib
import sys

from cryptography.hazmat.primitives import serialization


def key_hash(pem_path):
    with open(pem_path, "rb") as source:
        key = serialization.load_pem_private_key(source.read(), password=None)
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(spki).digest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--settings", nargs="+", required=True)
    parser.add_argument("--fixtures", nargs="+", required=True)
    args = parser.parse_args()
    with open(args.program, "rb") as source:
        image = source.read()
    failures = []
    for setting in args.settings:
        if bytes.fromhex(setting) not in image:
            failures.append(f"setting {setting} missing")
    for pem in args.fixtures:
        if key_hash(pem) in image:
            failures.append(f"fixture key {pem} pinned")
    for failure in failures:
        print(failure)
    print(f"{len(args.settings) + len(args.fixtures) - len(failures)} passed, "
          f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
