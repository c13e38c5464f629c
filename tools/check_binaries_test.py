#!/usr/bin/env python3
"""Tests of check_binaries.py on small trees made from the built
deliverables of BUILD_DIR: linked as they are, and copied with one fault
each.

Usage: check_binaries_test.py BUILD_DIR
"""

import contextlib
import io
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import check_binaries  # noqa: E402

BUILD_DIR = None
# The paths of the built deliverables by name, found once.
_deliverables = {}


def deliverable(name):
    """The path of the built deliverable `name`."""
    if not _deliverables:
        for path in check_binaries.tree_images(BUILD_DIR):
            if os.path.basename(path) in check_binaries.DELIVERABLES:
                _deliverables.setdefault(os.path.basename(path), path)
    if name not in _deliverables:
        raise AssertionError('%s is not built in %s' % (name, BUILD_DIR))
    return _deliverables[name]


def patched(data, old, new):
    """`data` with every `old` replaced by `new` of the same length: the
    import table's name among them."""
    assert len(old) == len(new) and old in data, old
    return data.replace(old, new)


class CheckBinariesTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory()
        self.tree = self._folder.name
        # The deliverables and their symbol files, linked rather than copied:
        # the symbol files are tens of MB.
        for name in check_binaries.DELIVERABLES:
            path = deliverable(name)
            os.symlink(path, os.path.join(self.tree, name))
            os.symlink(path + '.debug', os.path.join(self.tree, name + '.debug'))

    def tearDown(self):
        self._folder.cleanup()

    def check(self):
        """check_binaries' exit status and output for the tree."""
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = check_binaries.main(['check_binaries.py', self.tree])
        return status, output.getvalue()

    def add(self, relative_path, data):
        path = os.path.join(self.tree, relative_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as file:
            file.write(data)
        return path

    def library(self):
        with open(deliverable('quibcore.dll'), 'rb') as file:
            return file.read()

    def test_the_deliverables_pass(self):
        status, output = self.check()
        self.assertEqual(output, 'checked 4 images\n')
        self.assertEqual(status, 0)

    def test_each_fault_is_named(self):
        library = self.library()
        pe = struct.unpack_from('<I', library, 0x3C)[0]
        with open(deliverable('bootpack.exe') + '.debug', 'rb') as file:
            symbols = file.read()
        cases = [
            ('debug.dll', symbols, 'carries debug sections: {}'),
            ('unlinked.dll', library, 'links to a missing symbol file: {}.debug'),
            ('heap.dll', patched(library, b'memcpy\0', b'malloc\0'),
             'imports heap functions: {}: msvcrt.dll:malloc'),
            ('runtime.dll', patched(library, b'msvcrt.dll\0', b'libgcc.dll\0'),
             'imports mingw runtime DLLs: {}: libgcc.dll'),
            ('x86.dll', library[:pe + 4] + b'\x4c\x01' + library[pe + 6:],
             'not a PE32+ x86-64 image: {} (not PE32+ x86-64)'),
            ('text.dll', b'not an image\n', 'not a PE32+ x86-64 image: {} (no MZ header)'),
            ('cut.exe', library[:700], 'not a PE32+ x86-64 image: {} (truncated'),
            ('empty.exe', b'', 'not a PE32+ x86-64 image: {} (empty file)'),
        ]
        for name, data, message in cases:
            with self.subTest(name=name):
                path = self.add(name, data)
                status, output = self.check()
                self.assertIn(message.format(path), output)
                self.assertEqual(status, 1)
                os.remove(path)

    def test_a_missing_deliverable_or_symbol_file_is_named(self):
        os.remove(os.path.join(self.tree, 'toastgate.exe'))
        os.remove(os.path.join(self.tree, 'bootpack.exe.debug'))
        status, output = self.check()
        self.assertIn('deliverable not built: toastgate.exe', output)
        self.assertIn('deliverable without its symbol file: %s/bootpack.exe.debug' % self.tree,
                      output)
        self.assertEqual(status, 1)

    def test_nested_build_trees_probes_and_the_wine_prefix_are_skipped(self):
        for folder in ('nested', 'wineprefix', 'sub/CMakeFiles'):
            self.add(os.path.join(folder, 'text.dll'), b'not an image\n')
        self.add('nested/CMakeCache.txt', b'')
        status, output = self.check()
        self.assertEqual(output, 'checked 4 images\n')
        self.assertEqual(status, 0)


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
