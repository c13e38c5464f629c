#!/usr/bin/env python3
"""Drops the DWARF units of libraries' sources from a program's symbol file.

A test program that dies on purpose writes a symbolized stack, and Wine's
dbghelp reads every unit of the program's symbol file for the first name it
looks up. Most of a small probe's symbol file is the foundation library,
built with full debug information for the deliverables, while the frames the
tests check lie in the probe's own sources. This keeps the other units (the
probe's, the test support's, GoogleTest's) as they are and leaves the
library's code without names in that program's traces.

    drop_debug_units.py OBJCOPY PROGRAM SOURCE_ROOT SOURCE_LIST...

PROGRAM.debug is rewritten in place and PROGRAM's debug link renewed (the link
carries the symbol file's checksum). Each SOURCE_LIST names a library's source
directory on its first line, then its sources, one a line, absolute or
relative to that directory; a unit is dropped when the path it was compiled
from ends with one of them taken relative to SOURCE_ROOT (the compiler cache
may have built it in another checkout). The address table of
.debug_aranges names units by offset and goes; dbghelp does not need it.
"""

import os
import struct
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.cxx')

DW_AT_NAME = 0x03
DW_AT_COMP_DIR = 0x1b

# Forms whose size is fixed, in bytes; the others are read below.
FIXED_FORM_SIZES = {
    0x05: 2, 0x06: 4, 0x07: 8, 0x0b: 1, 0x0c: 1, 0x11: 1, 0x12: 2, 0x13: 4, 0x14: 8,
    0x19: 0, 0x1c: 4, 0x1e: 16, 0x20: 8, 0x21: 0, 0x24: 8, 0x25: 1, 0x26: 2, 0x27: 3,
    0x28: 4, 0x29: 1, 0x2a: 2, 0x2b: 3, 0x2c: 4,
}
FORM_ADDR = 0x01
FORM_STRING = 0x08
FORM_STRP = 0x0e
FORM_LINE_STRP = 0x1f
OFFSET_FORMS = (0x10, 0x17, 0x1d)  # ref_addr, sec_offset, strp_sup
LEB_FORMS = (0x0d, 0x0f, 0x15, 0x1a, 0x1b, 0x22, 0x23)
BLOCK_FORMS = {0x03: 2, 0x04: 4, 0x09: None, 0x0a: 1, 0x18: None}


class DwarfError(Exception):
    pass


def read_leb(data, position):
    value = 0
    shift = 0
    while True:
        byte = data[position]
        position += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if byte < 0x80:
            return value, position


def read_cstring(data, position):
    end = data.index(b'\0', position)
    return data[position:end].decode('utf-8', 'replace'), end + 1


def abbreviation(abbrev, offset, wanted_code):
    """The (attribute, form) pairs of abbreviation `wanted_code` of the table at `offset`."""
    position = offset
    while True:
        code, position = read_leb(abbrev, position)
        if code == 0:
            raise DwarfError('abbreviation %d not found at 0x%x' % (wanted_code, offset))
        _, position = read_leb(abbrev, position)  # tag
        position += 1  # children flag
        attributes = []
        while True:
            attribute, position = read_leb(abbrev, position)
            form, position = read_leb(abbrev, position)
            if form == 0x21:
                _, position = read_leb(abbrev, position)
            if attribute == 0 and form == 0:
                break
            attributes.append((attribute, form))
        if code == wanted_code:
            return attributes


class Sections:
    def __init__(self, info, abbrev, strings, line_strings):
        self.info = info
        self.abbrev = abbrev
        self.strings = strings
        self.line_strings = line_strings


def dwarf_sections(symbol_file):
    """The sections of `symbol_file` that name its units."""
    contents = read_sections(symbol_file)
    return Sections(contents.get('.debug_info', b''), contents.get('.debug_abbrev', b''),
                    contents.get('.debug_str', b''), contents.get('.debug_line_str', b''))


def root_strings(sections, position, abbrev_offset, address_size, offset_size):
    """Name and compilation directory of the unit whose first DIE is at `position`."""
    info = sections.info
    code, position = read_leb(info, position)
    found = {}
    for attribute, form in abbreviation(sections.abbrev, abbrev_offset, code):
        value = None
        if form == FORM_STRING:
            value, position = read_cstring(info, position)
        elif form in (FORM_STRP, FORM_LINE_STRP):
            offset = int.from_bytes(info[position:position + offset_size], 'little')
            position += offset_size
            table = sections.strings if form == FORM_STRP else sections.line_strings
            value, _ = read_cstring(table, offset)
        elif form == FORM_ADDR:
            position += address_size
        elif form in OFFSET_FORMS:
            position += offset_size
        elif form in LEB_FORMS:
            _, position = read_leb(info, position)
        elif form in FIXED_FORM_SIZES:
            position += FIXED_FORM_SIZES[form]
        elif form in BLOCK_FORMS:
            width = BLOCK_FORMS[form]
            if width is None:
                length, position = read_leb(info, position)
            else:
                length = int.from_bytes(info[position:position + width], 'little')
                position += width
            position += length
        else:
            raise DwarfError('unknown form 0x%x in a unit header' % form)
        if attribute in (DW_AT_NAME, DW_AT_COMP_DIR) and value is None:
            raise DwarfError('unit name of form 0x%x is not read' % form)
        if attribute in (DW_AT_NAME, DW_AT_COMP_DIR):
            found[attribute] = value
        if DW_AT_NAME in found and DW_AT_COMP_DIR in found:
            break
    return found.get(DW_AT_NAME), found.get(DW_AT_COMP_DIR, '')


def units(sections):
    """(start, end, source path) of each unit of .debug_info."""
    info = sections.info
    position = 0
    while position < len(info):
        start = position
        length = struct.unpack_from('<I', info, position)[0]
        offset_size = 4
        position += 4
        if length == 0xffffffff:
            length = struct.unpack_from('<Q', info, position)[0]
            offset_size = 8
            position += 8
        elif length >= 0xfffffff0:
            raise DwarfError('reserved unit length 0x%x' % length)
        end = position + length
        if end > len(info):
            raise DwarfError('unit at 0x%x runs past the section' % start)
        version = struct.unpack_from('<H', info, position)[0]
        position += 2
        if version == 5:
            _, address_size = struct.unpack_from('<BB', info, position)
            position += 2
            abbrev_offset = int.from_bytes(info[position:position + offset_size], 'little')
            position += offset_size
        elif version in (2, 3, 4):
            abbrev_offset = int.from_bytes(info[position:position + offset_size], 'little')
            position += offset_size
            address_size = info[position]
            position += 1
        else:
            raise DwarfError('unit version %d at 0x%x' % (version, start))
        name, directory = root_strings(sections, position, abbrev_offset, address_size,
                                       offset_size)
        path = None
        if name is not None:
            path = os.path.normpath(os.path.join(directory, name)).replace('\\', '/')
        yield start, end, path
        position = end


def section_table(data):
    """(name, offset of its header) of each section of the PE image `data`."""
    header = struct.unpack_from('<I', data, 0x3c)[0]
    if data[header:header + 4] != b'PE\0\0':
        raise DwarfError('not a PE image')
    count = struct.unpack_from('<H', data, header + 6)[0]
    symbols, symbol_count = struct.unpack_from('<II', data, header + 12)
    optional_size = struct.unpack_from('<H', data, header + 20)[0]
    strings = symbols + symbol_count * 18
    table = header + 24 + optional_size
    for index in range(count):
        entry = table + 40 * index
        name = data[entry:entry + 8].rstrip(b'\0').decode('ascii', 'replace')
        if name.startswith('/'):
            # Long names live in the string table after the symbols.
            name, _ = read_cstring(data, strings + int(name[1:]))
        yield name, entry


def read_sections(image):
    """name -> contents of the sections of `image` that have contents."""
    with open(image, 'rb') as file:
        data = file.read()
    sections = {}
    for name, entry in section_table(data):
        virtual_size, _, raw_size, raw_offset = struct.unpack_from('<IIII', data, entry + 8)
        if raw_offset != 0:
            sections[name] = data[raw_offset:raw_offset + min(virtual_size, raw_size)]
    return sections


def set_virtual_size(image, section_name, size):
    """objcopy keeps a replaced section's old virtual size, which dbghelp refuses when it
    exceeds the size in the file."""
    with open(image, 'r+b') as file:
        data = bytearray(file.read())
        for name, entry in section_table(data):
            if name == section_name:
                struct.pack_into('<I', data, entry + 8, size)
                file.seek(0)
                file.write(data)
                return
    raise DwarfError('no section %s in %s' % (section_name, image))


def library_suffixes(source_list, source_root):
    """The path endings, from SOURCE_ROOT on, of the sources in `source_list`."""
    suffixes = set()
    with open(source_list, encoding='utf-8') as sources:
        list_dir = sources.readline().strip()
        for line in sources:
            source = line.strip()
            if not source.endswith(SOURCE_SUFFIXES):
                continue
            absolute = os.path.normpath(os.path.join(list_dir, source))
            suffixes.add('/' + os.path.relpath(absolute, source_root).replace('\\', '/'))
    return suffixes


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__)
        return 2
    objcopy, program, source_root = argv[1:4]
    symbol_file = program + '.debug'
    suffixes = set()
    for source_list in argv[4:]:
        suffixes |= library_suffixes(source_list, source_root)
    # Beside the symbol file, so that the new one replaces it by a rename.
    beside = os.path.dirname(os.path.abspath(symbol_file))
    with tempfile.TemporaryDirectory(dir=beside) as directory:
        sections = dwarf_sections(symbol_file)
        if not sections.info:
            raise DwarfError('%s has no .debug_info' % symbol_file)
        kept = bytearray()
        for start, end, path in units(sections):
            if path is None or not any(path.endswith(suffix) for suffix in suffixes):
                kept += sections.info[start:end]
        new_info = os.path.join(directory, 'new_info')
        with open(new_info, 'wb') as file:
            file.write(kept)
        thinned = os.path.join(directory, 'thinned.debug')
        subprocess.run([objcopy, '--update-section', '.debug_info=' + new_info,
                        '--remove-section', '.debug_aranges', symbol_file, thinned], check=True)
        set_virtual_size(thinned, '.debug_info', len(kept))
        os.replace(thinned, symbol_file)
    subprocess.run([objcopy, '--remove-section', '.gnu_debuglink',
                    '--add-gnu-debuglink=' + symbol_file, program], check=True)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
