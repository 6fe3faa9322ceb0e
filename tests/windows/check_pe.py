"""Checks the Windows executable from the outside, by reading its PE file: a 64-bit GUI program that
imports only Windows' own DLLs and hidapi's, with the application icon made from resources/icon.png
(16, 32 and 48 pixel images at 32 bits per pixel and a 256 pixel PNG) and the version record with the
application's name, version and company.

Usage: check_pe.py EXE ICON_PNG [--hidapi-dll NAME]

Python 3 standard library only, and the driver package's Checks (tools/zndriver). Exits 0 when every
check holds, 1 otherwise.
"""

import argparse
import struct
import sys
import zlib

from zndriver.checks import Checks

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16

# DLLs every Windows installation carries (the C runtime included): the program may import these.
SYSTEM_DLLS = {
    "advapi32.dll", "cfgmgr32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d2d1.dll", "d3d11.dll",
    "dwrite.dll", "dxgi.dll", "gdi32.dll", "imm32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "uuid.dll", "version.dll", "winhttp.dll", "wininet.dll",
    "winmm.dll", "ws2_32.dll", "wsock32.dll", "dwmapi.dll", "shcore.dll", "uxtheme.dll",
    "opengl32.dll", "usp10.dll", "bcrypt.dll", "ntdll.dll", "userenv.dll", "netapi32.dll",
}


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no DOS header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + (112 if self.magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * index)
                            for index in range(count)]
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            fields = struct.unpack_from("<8sIIII", data, table + 40 * index)
            self.sections.append(fields[1:])  # virtual size, address, raw size, raw offset

    def offset(self, rva):
        for virtual_size, address, raw_size, raw_offset in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        raise ValueError("address 0x%x lies in no section" % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        names = []
        rva, size = self.directories[1]
        if rva:
            position = self.offset(rva)
            while True:
                descriptor = struct.unpack_from("<IIIII", self.data, position)
                if not any(descriptor):
                    break
                names.append(self.c_string(descriptor[3]))
                position += 20
        if len(self.directories) > 13 and self.directories[13][0]:
            position = self.offset(self.directories[13][0])
            while True:
                descriptor = struct.unpack_from("<8I", self.data, position)
                if not any(descriptor):
                    break
                names.append(self.c_string(descriptor[1]))
                position += 32
        return names

    def resources(self):
        """{type id: {name or id: bytes of the first language}}"""
        rva, _ = self.directories[2]
        base = self.offset(rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for index in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * index)
                if name & 0x80000000:
                    length = struct.unpack_from("<H", self.data, base + (name & 0x7FFFFFFF))[0]
                    start = base + (name & 0x7FFFFFFF) + 2
                    name = self.data[start:start + 2 * length].decode("utf-16-le")
                yield name, target

        found = {}
        for kind, kind_target in entries(0):
            for name, name_target in entries(kind_target & 0x7FFFFFFF):
                for _, leaf in entries(name_target & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.setdefault(kind, {}).setdefault(name, self.data[start:start + size])
        return found


def version_blocks(data, position=0):
    """Parses one VS_VERSIONINFO-style block: (key, value bytes, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, position)
    end = position + length
    cursor = position + 6
    key_end = cursor
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[cursor:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    value_bytes = value_length * (2 if kind == 1 else 1)
    value = data[cursor:cursor + value_bytes]
    cursor = (cursor + value_bytes + 3) & ~3
    children = []
    while cursor < end:
        child = version_blocks(data, cursor)
        children.append(child[:3])
        cursor = (cursor + child[3] + 3) & ~3
    return key, value, children, length


def version_strings(record):
    key, value, children, _ = version_blocks(record)
    fixed = struct.unpack_from("<13I", value)
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, entries in tables:
                for name, text, _ in entries:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    return key, fixed, strings


def decode_png(data):
    """Width, height and rows of RGBA tuples of an 8-bit RGB or RGBA, non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    position = 8
    idat = b""
    while position < len(data):
        length, kind = struct.unpack_from(">I4s", data, position)
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG form (depth %d, colour type %d)" % (depth, colour))
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, current = line[0], bytearray(line[1:])
        for x in range(stride):
            left = current[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                current[x] = (current[x] + left) & 0xFF
            elif kind == 2:
                current[x] = (current[x] + up) & 0xFF
            elif kind == 3:
                current[x] = (current[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                best = min((abs(estimate - left), 0, left), (abs(estimate - up), 1, up),
                           (abs(estimate - corner), 2, corner))[2]
                current[x] = (current[x] + best) & 0xFF
        rows.append([tuple(current[x:x + channels]) + ((255,) if channels == 3 else ())
                     for x in range(0, stride, channels)])
        previous = current
    return width, height, rows


def dib_pixels(data):
    """Size, bit count and top-down rows of BGRA tuples of a 32-bit icon image (a DIB whose height
    counts the colour bitmap and the mask)."""
    size, width, height, _, bits = struct.unpack_from("<IiiHH", data, 0)
    height //= 2
    if bits != 32:
        return width, height, bits, []
    rows = []
    for y in range(height):
        start = size + 4 * width * (height - 1 - y)
        rows.append([tuple(data[start + 4 * x:start + 4 * x + 4]) for x in range(width)])
    return width, height, bits, rows


def source_span(index, count, source_size):
    """The source pixels that pixel index of a copy count pixels wide stands for."""
    start = index * source_size // count
    return range(start, max(start + 1, (index + 1) * source_size // count))


def check_icon_images(checks, images, icon_png):
    """The icon's images against the picture they are made from."""
    icon_width, icon_height, icon_rows = decode_png(open(icon_png, "rb").read())
    if 256 in images:
        bits, image = images[256]
        big = None
        try:
            big = decode_png(image)
        except ValueError as error:
            checks.check(False, "the 256 pixel image is a PNG (%s)" % error)
        if big is not None:
            checks.check(big[:2] == (256, 256), "the 256 pixel image is a 256 x 256 PNG")
            checks.check(big[:2] == (icon_width, icon_height) and big[2] == icon_rows,
                         "the 256 pixel image shows resources/icon.png pixel for pixel")

    for size in (16, 32, 48):
        if size not in images:
            continue
        width, height, bits, rows = dib_pixels(images[size][1])
        checks.check((width, height, bits) == (size, size, 32),
                     "icon %d: %d x %d at %d bits per pixel" % (size, width, height, bits))
        if rows:
            # icon.png is a white monogram on an opaque black square; a scaled copy keeps both.
            # Each pixel is compared with the mean of the source pixels it stands for.
            worst = 0
            for y in range(size):
                for x in range(size):
                    block = [icon_rows[sy][sx] for sy in source_span(y, size, icon_height)
                             for sx in source_span(x, size, icon_width)]
                    expected = [sum(pixel[channel] for pixel in block) / len(block) for channel in range(4)]
                    blue, green, red, alpha = rows[y][x]
                    worst = max(worst, max(abs(a - b) for a, b in zip((red, green, blue, alpha), expected)))
            checks.check(worst <= 64, "icon %d follows resources/icon.png (largest difference %d)"
                         % (size, worst))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("icon_png")
    parser.add_argument("--hidapi-dll", default="libhidapi.dll")
    arguments = parser.parse_args()
    checks = Checks()

    with open(arguments.exe, "rb") as source:
        pe = PeFile(source.read())
    checks.check(pe.machine == 0x8664 and pe.magic == 0x20B, "a 64-bit (x64, PE32+) executable")
    checks.check(pe.subsystem == 2, "a GUI program (subsystem %d)" % pe.subsystem)

    dlls = sorted(set(name.lower() for name in pe.imported_dlls()))
    foreign = [name for name in dlls if name not in SYSTEM_DLLS and name != arguments.hidapi_dll.lower()]
    checks.check(not foreign and arguments.hidapi_dll.lower() in dlls,
                 "imports Windows' DLLs and %s only: %s%s"
                 % (arguments.hidapi_dll, ", ".join(dlls), "; not Windows': %s" % foreign if foreign else ""))

    resources = pe.resources()

    # The icon: Windows shows the first group; every group the executable carries is checked.
    groups = resources.get(RT_GROUP_ICON, {})
    checks.check(len(groups) >= 1, "an application icon (%d groups)" % len(groups))
    for group_name, group in groups.items():
        images = {}
        _, kind, count = struct.unpack_from("<HHH", group, 0)
        for index in range(count):
            width, height, _, _, _, bits, size, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
            image = resources.get(RT_ICON, {}).get(image_id, b"")
            images[width or 256] = (bits, image)
            checks.check(len(image) == size, "icon %s, image %d present (%d bytes)"
                         % (group_name, width or 256, len(image)))
        checks.check(set(images) >= {16, 32, 48, 256},
                     "icon %s has the sizes 16, 32, 48 and 256 (found %s)" % (group_name, sorted(images)))
        check_icon_images(checks, images, arguments.icon_png)

    # The version record.
    records = resources.get(RT_VERSION, {})
    checks.check(len(records) == 1, "one version record (%d)" % len(records))
    if records:
        key, fixed, strings = version_strings(next(iter(records.values())))
        checks.check(key == "VS_VERSION_INFO" and fixed[0] == 0xFEEF04BD, "a VS_VERSION_INFO record")
        # The framework's record gives the file version in numbers too (the product version only
        # as text).
        file_version = (fixed[2] >> 16, fixed[2] & 0xFFFF, fixed[3] >> 16, fixed[3] & 0xFFFF)
        checks.check(file_version == (1, 0, 0, 0), "file version 1.0.0.0 (%s)" % (file_version,))
        expected = {
            "ProductName": "ZN Needlecast Updater",
            "FileDescription": "ZN Needlecast Updater",
            "CompanyName": "Zentrova",
        }
        for name, value in expected.items():
            checks.check(strings.get(name) == value, "%s is %r (%r)" % (name, value, strings.get(name)))
        for name in ("FileVersion", "ProductVersion"):
            checks.check((strings.get(name) or "").startswith("1.0.0"),
                         "%s is 1.0.0 (%r)" % (name, strings.get(name)))

    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
