#!/usr/bin/env python3
"""Packs a program into a cabinet as "setup.exe", the way the installer
stub carries its setup program.

Usage: pack_setup.py GCAB PROGRAM CABINET
"""

import os
import shutil
import subprocess
import sys
import tempfile


def main():
    gcab, program, cabinet = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        shutil.copyfile(program, os.path.join(work, "setup.exe"))
        subprocess.run([gcab, "-c", "-n", "-z", os.path.abspath(cabinet), "setup.exe"], cwd=work,
                       check=True)


if __name__ == "__main__":
    main()
