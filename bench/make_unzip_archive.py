#!/usr/bin/env python3
"""Writes the unzip benchmark's archive (about 10 MB, deflated: a few large
entries and many small ones) to the path given as the first argument."""

import io
import os
import random
import sys
import zipfile

TIME = (2021, 3, 4, 5, 6, 8)


def text(rng, words, size):
    """Word soup that deflates about 3:1, like logs and program text."""
    out = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(words, k=12)) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def main():
    rng = random.Random(40)
    words = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz_0123456789", k=rng.randint(2, 10)))
             for _ in range(4096)]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for index in range(4):
            info = zipfile.ZipInfo(f"large/part{index}.bin", date_time=TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, text(rng, words, 4 * 1024 * 1024))
        for index in range(600):
            info = zipfile.ZipInfo(f"small/{index // 50:02d}/file{index:03d}.txt", date_time=TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, text(rng, words, rng.randint(1024, 12 * 1024)))
    path = sys.argv[1]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(buffer.getvalue())


if __name__ == "__main__":
    main()
