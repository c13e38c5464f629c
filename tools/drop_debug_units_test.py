#!/usr/bin/env python3
"""Tests of drop_debug_units.py: on the probes of BUILD_DIR as the build left
them, and on a copy of a program whose symbol file the build keeps whole.

Usage: drop_debug_units_test.py BUILD_DIR OBJCOPY
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import drop_debug_units  # noqa: E402

BUILD_DIR = None
OBJCOPY = None
# The libraries whose units the probes' symbol files leave out.
DROPPED_LIBRARIES = ('base', 'base_out_of_memory', 'corvel', 'allocator_shim')
# The probes, the build directory of their source lists, and a source of
# their own whose unit stays.
PROBES = (
    ('test_main_probe', 'base/test', '/base/test/test_main_probe.cc'),
    ('stack_trace_probe', 'base/debug', '/base/debug/stack_trace_probe.cc'),
)


def read_units(symbol_file):
    """(source path, bytes) of each unit of `symbol_file`, in order."""
    sections = drop_debug_units.dwarf_sections(symbol_file)
    return [(path, sections.info[start:end])
            for start, end, path in drop_debug_units.units(sections)]


def section_headers(image):
    """name -> (virtual size, raw size) of the sections of `image`."""
    with open(image, 'rb') as file:
        data = file.read()
    headers = {}
    for name, entry in drop_debug_units.section_table(data):
        virtual_size, _, raw_size = struct.unpack_from('<III', data, entry + 8)
        headers[name] = (virtual_size, raw_size)
    return headers


def debug_link(program):
    """(file name, checksum) of `program`'s debug link."""
    link = drop_debug_units.read_sections(program)['.gnu_debuglink']
    name, end = drop_debug_units.read_cstring(link, 0)
    # The name is padded to four bytes, then comes the checksum.
    return name, struct.unpack_from('<I', link, (end + 3) // 4 * 4)[0]


def file_checksum(path):
    with open(path, 'rb') as file:
        return zlib.crc32(file.read())


def dropped_suffixes(probe, list_directory):
    """The path endings of the dropped libraries' sources, from the lists the
    build wrote for `probe`."""
    suffixes = set()
    for library in DROPPED_LIBRARIES:
        suffixes |= drop_debug_units.library_suffixes(
            os.path.join(list_directory, '%s_%s_sources.txt' % (probe, library)), SOURCE_ROOT)
    return suffixes


class BuiltProbesTest(unittest.TestCase):
    def test_probes_keep_their_own_units_only(self):
        for probe, list_directory, own_source in PROBES:
            with self.subTest(probe=probe):
                program = os.path.join(BUILD_DIR, 'base', probe + '.exe')
                paths = [path for path, _ in read_units(program + '.debug')]
                suffixes = dropped_suffixes(probe, os.path.join(BUILD_DIR, list_directory))
                self.assertGreater(len(suffixes), 100)
                dropped = [path for path in paths
                           if path and any(path.endswith(suffix) for suffix in suffixes)]
                self.assertEqual(dropped, [])
                self.assertTrue(any(path and path.endswith(own_source) for path in paths))

    def test_probes_link_their_symbol_files(self):
        for probe, _, _ in PROBES:
            with self.subTest(probe=probe):
                program = os.path.join(BUILD_DIR, 'base', probe + '.exe')
                name, checksum = debug_link(program)
                self.assertEqual(name, probe + '.exe.debug')
                self.assertEqual(checksum, file_checksum(program + '.debug'))
                virtual_size, raw_size = section_headers(program + '.debug')['.debug_info']
                self.assertLessEqual(virtual_size, raw_size)


class DropDebugUnitsTest(unittest.TestCase):
    """On a copy of child_process_probe, whose symbol file the build keeps whole."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory()
        self.program = os.path.join(self._folder.name, 'probe.exe')
        built = os.path.join(BUILD_DIR, 'base', 'child_process_probe.exe')
        shutil.copyfile(built, self.program)
        shutil.copyfile(built + '.debug', self.program + '.debug')
        self.before = read_units(self.program + '.debug')
        self.source_list = os.path.join(self._folder.name, 'sources.txt')

    def tearDown(self):
        self._folder.cleanup()

    def drop(self, list_directory, sources):
        with open(self.source_list, 'w', encoding='utf-8') as file:
            file.write(''.join(line + '\n' for line in [list_directory] + sources))
        result = subprocess.run(
            [sys.executable, os.path.join(HERE, 'drop_debug_units.py'), OBJCOPY, self.program,
             SOURCE_ROOT, self.source_list], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_drops_the_listed_units_and_keeps_the_others_as_they_were(self):
        # Relative to the list's directory, absolute, and a header, which has
        # no unit of its own.
        self.drop(os.path.join(SOURCE_ROOT, 'base'),
                  ['debug/stack_trace.cc', os.path.join(SOURCE_ROOT, 'base/test/child_process.cc'),
                   'debug/stack_trace.h'])
        after = read_units(self.program + '.debug')
        dropped = ('/base/debug/stack_trace.cc', '/base/test/child_process.cc')
        for ending in dropped:
            self.assertTrue(any(path.endswith(ending) for path, _ in self.before), ending)
        # The units kept are byte for byte what they were, in order.
        self.assertEqual(after, [(path, unit) for path, unit in self.before
                                 if not path.endswith(dropped)])
        headers = section_headers(self.program + '.debug')
        self.assertNotIn('.debug_aranges', headers)
        virtual_size, raw_size = headers['.debug_info']
        self.assertEqual(virtual_size, sum(len(unit) for _, unit in after))
        self.assertLessEqual(virtual_size, raw_size)
        self.assertEqual(debug_link(self.program),
                         ('probe.exe.debug', file_checksum(self.program + '.debug')))

    def test_a_list_of_no_unit_keeps_every_unit(self):
        self.drop(SOURCE_ROOT, ['no/such/file.cc'])
        self.assertEqual(read_units(self.program + '.debug'), self.before)


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    OBJCOPY = sys.argv.pop(1)
    unittest.main()
