#!/usr/bin/env python3
"""Checks every EXE and DLL of a build tree.

Each must be a 64-bit Windows image that needs no mingw runtime DLL beside
it, whose heap calls stay inside the image (the allocator shim defines malloc
and the rest in every module, so none may import them from the C runtime),
and that carries no debug information, only a link to its NAME.debug beside
it. The four deliverables must be there, each with its symbol file.

The headers, section table and import table are read here directly: one
process for the whole tree instead of several tool runs per image.

Usage: check_binaries.py BUILD_DIR
"""

import mmap
import os
import re
import struct
import sys

# The heap functions that the shim defines; an import of any of them means a
# module whose heap bypasses it.
HEAP_FUNCTIONS = re.compile(
    r'(malloc|free|calloc|realloc|_recalloc|_msize|_expand|_aligned_[a-z_]+|_?strdup|_?wcsdup'
    r'|_w?fullpath|_?w?getcwd|_?w?tempnam)', re.IGNORECASE)
RUNTIME_DLLS = re.compile(r'(libwinpthread|libstdc\+\+|libgcc|libgomp)', re.IGNORECASE)
DELIVERABLES = ('quibcore.dll', 'lifthost.exe', 'toastgate.exe', 'bootpack.exe')

MACHINE_AMD64 = 0x8664
MAGIC_PE32_PLUS = 0x20B
IMPORT_DIRECTORY = 1
ORDINAL_FLAG = 1 << 63
# Bounds for a damaged table, far above what any of our images holds.
MAX_IMPORTED_DLLS = 4096
MAX_IMPORTS_PER_DLL = 65536


class NotAnImage(Exception):
    """The file is no PE32+ x86-64 image, or a table in it is damaged."""


class Image:
    """The parts of a PE image the checks need: sections and imports."""

    def __init__(self, data):
        self._data = data
        if data[:2] != b'MZ':
            raise NotAnImage('no MZ header')
        pe = self._u32(0x3C)
        if data[pe:pe + 4] != b'PE\0\0':
            raise NotAnImage('no PE signature')
        (machine, section_count, _, symbol_table, symbol_count, optional_size,
         _) = struct.unpack_from('<HHIIIHH', data, pe + 4)
        optional = pe + 24
        if machine != MACHINE_AMD64 or self._u16(optional) != MAGIC_PE32_PLUS:
            raise NotAnImage('not PE32+ x86-64')
        directory_count = self._u32(optional + 108)
        self._import_rva = 0
        if directory_count > IMPORT_DIRECTORY:
            self._import_rva = self._u32(optional + 112 + 8 * IMPORT_DIRECTORY)
        strings = symbol_table + 18 * symbol_count
        self.sections = []
        self._mapped = []
        table = optional + optional_size
        for index in range(section_count):
            entry = table + 40 * index
            raw_name = data[entry:entry + 8].rstrip(b'\0')
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from('<IIII', data, entry + 8)
            self.sections.append(self._section_name(raw_name, strings))
            self._mapped.append((rva, max(virtual_size, raw_size), raw_offset, raw_size))

    def imports(self):
        """Yields (dll, function) for each import by name, (dll, None) once per DLL."""
        if self._import_rva == 0:
            return
        descriptor = self._offset(self._import_rva)
        for _ in range(MAX_IMPORTED_DLLS):
            lookup, _, _, name_rva, address = struct.unpack_from('<IIIII', self._data, descriptor)
            if name_rva == 0:
                return
            dll = self._string(self._offset(name_rva))
            yield dll, None
            thunk = self._offset(lookup or address)
            for _ in range(MAX_IMPORTS_PER_DLL):
                (entry,) = struct.unpack_from('<Q', self._data, thunk)
                if entry == 0:
                    break
                if not entry & ORDINAL_FLAG:
                    yield dll, self._string(self._offset(entry & 0x7FFFFFFF) + 2)
                thunk += 8
            else:
                raise NotAnImage('unterminated import list')
            descriptor += 20
        raise NotAnImage('unterminated import directory')

    def _section_name(self, raw_name, strings):
        # Names longer than eight characters live in the string table: "/4".
        if raw_name.startswith(b'/') and raw_name[1:].isdigit():
            return self._string(strings + int(raw_name[1:]))
        return raw_name.decode('latin-1')

    def _offset(self, rva):
        for start, size, raw_offset, raw_size in self._mapped:
            if start <= rva < start + size and rva - start < raw_size:
                return raw_offset + rva - start
        raise NotAnImage('address 0x%x outside the sections' % rva)

    def _string(self, offset):
        end = self._data.find(b'\0', offset)
        if offset >= len(self._data) or end < 0:
            raise NotAnImage('string outside the file')
        return self._data[offset:end].decode('latin-1')

    def _u16(self, offset):
        return struct.unpack_from('<H', self._data, offset)[0]

    def _u32(self, offset):
        return struct.unpack_from('<I', self._data, offset)[0]


def read_image(path):
    """The image in the file at `path`; only the pages the checks touch are read."""
    with open(path, 'rb') as file:
        if os.fstat(file.fileno()).st_size == 0:
            raise NotAnImage('empty file')
        data = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
    try:
        return Image(data)
    except (struct.error, IndexError, ValueError) as error:
        raise NotAnImage('truncated: %s' % error) from error


def image_faults(path):
    """The faults of one image, one line each."""
    try:
        image = read_image(path)
    except NotAnImage as error:
        return ['not a PE32+ x86-64 image: %s (%s)' % (path, error)]
    faults = []
    if any(name.startswith('.debug_') for name in image.sections):
        faults.append('carries debug sections: %s' % path)
    if '.gnu_debuglink' in image.sections and not os.path.isfile(path + '.debug'):
        faults.append('links to a missing symbol file: %s.debug' % path)
    try:
        imports = list(image.imports())
    except (NotAnImage, struct.error) as error:
        return faults + ['damaged import table: %s (%s)' % (path, error)]
    runtime = [dll for dll, function in imports if function is None and RUNTIME_DLLS.match(dll)]
    if runtime:
        faults.append('imports mingw runtime DLLs: %s: %s' % (path, ' '.join(runtime)))
    heap = ['%s:%s' % (dll, function) for dll, function in imports
            if function is not None and HEAP_FUNCTIONS.fullmatch(function)]
    if heap:
        faults.append('imports heap functions: %s: %s' % (path, ' '.join(heap)))
    return faults


def tree_images(build_dir):
    """Every EXE and DLL of the tree, in a stable order."""
    found = []
    for directory, subdirectories, files in os.walk(build_dir):
        # CMake's compiler probes are no modules of ours, and build trees
        # nested in this one (one per developer) are checked on their own.
        subdirectories[:] = sorted(
            name for name in subdirectories
            if name != 'CMakeFiles' and not (directory == build_dir and name == 'wineprefix')
            and not os.path.exists(os.path.join(directory, name, 'CMakeCache.txt')))
        found += [os.path.join(directory, name) for name in sorted(files)
                  if name.endswith(('.exe', '.dll')) and os.path.isfile(os.path.join(directory, name))]
    return found


def deliverable_faults(images):
    """The deliverables missing from `images` or without their symbol files."""
    faults = []
    for deliverable in DELIVERABLES:
        found = [path for path in images if os.path.basename(path) == deliverable]
        if not found:
            faults.append('deliverable not built: %s' % deliverable)
            continue
        symbols = found[0] + '.debug'
        try:
            has_symbols = '.debug_info' in read_image(symbols).sections
        except (OSError, NotAnImage):
            has_symbols = False
        if not has_symbols:
            faults.append('deliverable without its symbol file: %s' % symbols)
    return faults


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build_dir = argv[1].rstrip('/') or '/'
    images = tree_images(build_dir)
    faults = []
    for path in images:
        faults += image_faults(path)
    faults += deliverable_faults(images)
    for fault in faults:
        print(fault)
    print('checked %d images' % len(images))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
