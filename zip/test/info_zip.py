"""Writes zip archives with Info-ZIP's zip program, the most common writer
besides Python's zipfile, for tests that must read what it writes."""

import io
import os
import subprocess
import tempfile
import time
import zipfile

# The file time of every entry, so that a rebuild writes the same bytes.
FILE_TIME = time.mktime((2021, 3, 4, 5, 6, 8, 0, 0, -1))
# Entry names are never this.
_SEED = "info_zip_seed"


def archive(zip_program, files, zip64=False, comment=b""):
    """The archive Info-ZIP makes of `files` (name -> bytes; a name ending in
    "/" is a folder), with zip64 end records when `zip64`. Info-ZIP reads a
    new archive comment only a line at a time from a terminal, but keeps the
    comment of an archive it rewrites: a longer `comment` starts as a seed
    archive that carries it, and Info-ZIP rewrites it whole."""
    with tempfile.TemporaryDirectory() as folder:
        for name, data in files.items():
            path = os.path.join(folder, *name.split("/"))
            if name.endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
        for root, dirs, names in os.walk(folder):
            for entry in dirs + names:
                os.utime(os.path.join(root, entry), (FILE_TIME, FILE_TIME))
        target = os.path.join(folder, "out.zip")
        flags = ["-q", "-X"] + (["-fz"] if zip64 else [])
        if comment:
            seed = io.BytesIO()
            with zipfile.ZipFile(seed, "w") as writer:
                writer.comment = comment
                writer.writestr(_SEED, b"seed")
            with open(target, "wb") as out:
                out.write(seed.getvalue())
        names = sorted({name.split("/")[0] for name in files})
        subprocess.run([zip_program] + flags + ["-r", "out.zip"] + names, cwd=folder, check=True)
        if comment:
            subprocess.run([zip_program] + flags + ["-d", "out.zip", _SEED], cwd=folder,
                           check=True)
        with open(target, "rb") as source:
            return source.read()
