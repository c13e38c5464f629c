#!/usr/bin/env python3
"""Writes a stand-in archive larger than one 8 MiB write piece.

Usage: make_large_archive.py OUTPUT
"""

import sys

with open(sys.argv[1], "wb") as f:
    f.write(bytes(range(256)) * 36865)
