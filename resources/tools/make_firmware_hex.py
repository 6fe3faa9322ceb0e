#!/usr/bin/python3
"""Generates zn_needlecast_firmware_054.hex, the firmware image the updater carries.

The image is synthetic but shaped like a linker's output for a 32-bit little-endian MIPS part:
four configuration words in the boot region at 0x1FC02FF0, then program flash from 0x1D010180 to
0x1D078683 laid out as separate sections (code, constant tables, strings, initialised data and
erased 0xFF fill), each introduced by an extended linear address pair (0x0000, then the section's
upper address), with a further extended linear address record wherever a section crosses a 64 KiB
boundary. Data records are aligned on 16-byte boundaries, so a section ends in a shorter record
(12, 8 or 4 bytes) when its length is not a multiple of 16.

Everything comes from a fixed-seed generator written out below, so the output is the same byte
for byte on every machine and Python version. Every property the program and its tests rely on is
checked before the file is written.

Usage: make_firmware_hex.py [output path]   (default: ../zn_needlecast_firmware_054.hex)
"""

import math
import os
import sys

# The shape of the image.
LINE_COUNT = 26779
FILE_SIZE = 1195647
DATA_RECORDS = 26506
FULL_RECORDS = 26392
ELA_RECORDS = 272
DATA_BYTES = 423216
BOOT_START, BOOT_END = 0x1FC02FF0, 0x1FC03000          # end exclusive
FLASH_START, FLASH_END = 0x1D010180, 0x1D078684        # end exclusive

# The bootloader takes one HID output report per command frame (report id and 64 bytes). The
# updater sends the image's lines two to a program frame (lines 1 and 2, 3 and 4, ...): report
# id, SOH, the body (command code 3, both records as bytes, CRC-16/XMODEM low byte first) with
# DLE before every SOH, EOT and DLE byte in it, then EOT. Every such frame must stay within
# PROGRAM_FRAME_LIMIT bytes, so that even escaped frames leave room in the report.
PROGRAM_COMMAND = 0x03
PROGRAM_FRAME_LIMIT = 56
ESCAPED_BYTES = (0x01, 0x04, 0x10)

# Sections of program flash, and how their tails are shaped. Sections whose length is a multiple
# of 16 end in a full record; the others end in a record of 12, 8 or 4 bytes.
SECTION_COUNT = 133
TAILS_12, TAILS_8, TAILS_4 = 40, 42, 32
FULL_TAILS = SECTION_COUNT - (TAILS_12 + TAILS_8 + TAILS_4)
EXTRA_GAP_UNITS = 200   # 16-byte units of padding between sections beyond the alignment

# Sections start exactly at these 64 KiB boundaries; the flash is split into zones there and each
# zone is filled exactly. The other boundaries (0x1D030000, 0x1D050000, 0x1D070000) fall inside a
# section and get an extended linear address record of their own.
ZONE_STARTS = [FLASH_START, 0x1D020000, 0x1D040000, 0x1D060000]
ZONE_SECTIONS = [22, 40, 40, 31]
CROSSED_BOUNDARIES = [0x1D030000, 0x1D050000, 0x1D070000]


class Random:
    """xorshift64*: small, fast and identical everywhere (unlike the standard library's
    generator, whose derived helpers have changed between versions)."""

    def __init__(self, seed):
        self.state = (seed * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= x >> 12
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 27
        self.state = x
        return (x * 0x2545F4914F6CDD1D) >> 32 & 0xFFFFFFFF

    def below(self, n):
        return self.next() % n

    def between(self, low, high):
        return low + self.below(high - low + 1)

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]


# ----------------------------------------------------------------------------------------------
# Section contents

def words_to_bytes(words):
    return b"".join((w & 0xFFFFFFFF).to_bytes(4, "little") for w in words)


def i_type(op, rs, rt, imm):
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF)


def r_type(rs, rt, rd, shamt, funct):
    return (rs << 21) | (rt << 16) | (rd << 11) | (shamt << 6) | funct


SP, RA, V0, A0, GP = 29, 31, 2, 4, 28


def code_bytes(rng, length, base):
    """Functions made of a prologue, a body of ordinary instructions and an epilogue."""
    words = []
    count = length // 4
    while len(words) < count:
        frame = 8 * rng.between(2, 12)
        saved = rng.between(0, 4)
        body = [i_type(0x09, SP, SP, -frame), i_type(0x2B, SP, RA, frame - 4)]
        body += [i_type(0x2B, SP, 16 + s, frame - 8 - 4 * s) for s in range(saved)]
        for _ in range(rng.between(4, 60)):
            kind = rng.below(16)
            rs, rt, rd = rng.between(2, 25), rng.between(2, 25), rng.between(2, 25)
            if kind < 3:
                body.append(i_type(0x23, rs, rt, 4 * rng.below(64)))
            elif kind < 5:
                body.append(i_type(0x2B, rs, rt, 4 * rng.below(64)))
            elif kind < 7:
                body.append(i_type(0x09, rs, rt, rng.between(-128, 255)))
            elif kind == 7:
                body.append(i_type(0x0F, 0, rt, 0xBF88 + rng.below(8)))
            elif kind == 8:
                body.append(i_type(0x0D, rs, rt, rng.below(0x10000)))
            elif kind == 9:
                body.append(r_type(rs, rt, rd, 0, 0x21))        # addu
            elif kind == 10:
                body.append(r_type(rs, rt, rd, 0, 0x24))        # and
            elif kind == 11:
                body.append(r_type(0, rt, rd, rng.between(1, 31), 0x00))   # sll
            elif kind == 12:
                target = (base + 4 * rng.below(0x60000)) >> 2
                body += [(0x03 << 26) | (target & 0x03FFFFFF), 0]          # jal, delay slot
            elif kind == 13:
                body += [i_type(0x04 + rng.below(2), rs, rt, rng.between(-40, 40)), 0]  # beq/bne
            elif kind == 14:
                body.append(i_type(0x23, GP, rt, -0x7FF0 + 4 * rng.below(2000)))
            else:
                body.append(0)                                  # nop
        body += [i_type(0x23, SP, 16 + s, frame - 8 - 4 * s) for s in range(saved)]
        body += [i_type(0x23, SP, RA, frame - 4), r_type(RA, 0, 0, 0, 0x08), i_type(0x09, SP, SP, frame)]
        words += body
    return words_to_bytes(words[:count])


def sine_table(rng, length):
    steps = length // 2
    amplitude = [32767, 2047, 255][rng.below(3)]
    values = [int(round(amplitude * math.sin(2 * math.pi * i / steps))) for i in range(steps)]
    return b"".join((v & 0xFFFF).to_bytes(2, "little") for v in values)


def crc_table(length):
    entries = []
    for i in range(256):
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
        entries.append(crc & 0xFFFF)
    table = b"".join(e.to_bytes(2, "little") for e in entries)
    return (table * (length // len(table) + 1))[:length]


def glyph_table(rng, length):
    """A 5 x 7 bitmap font laid out one byte per column, as a character display driver keeps it."""
    out = bytearray()
    while len(out) < length:
        columns = [rng.below(0x80) & rng.below(0x80) | (1 << rng.below(7)) for _ in range(5)]
        out += bytes(columns) + b"\x00"
    return bytes(out[:length])


STRINGS = [
    "Zentrova Needlecast", "firmware 0.54", "20/10/2026", "meter", "backlight", "calibration",
    "no communication", "scale", "needle", "zero", "full scale", "overload", "peak", "hold",
    "USB", "bootloader", "ready", "error", "retry", "ok", "channel A", "channel B", "dim",
    "bright", "auto", "manual", "serial", "version", "checksum", "idle",
]


def string_pool(rng, length):
    out = bytearray()
    while len(out) < length:
        text = STRINGS[rng.below(len(STRINGS))].encode("ascii") + b"\x00"
        out += text + b"\x00" * (-len(text) % 4)
    return bytes(out[:length])


def data_words(rng, length):
    """Initialised variables: small integers, addresses into RAM and flash, and zeroes."""
    words = []
    for _ in range(length // 4):
        kind = rng.below(6)
        if kind == 0:
            words.append(0)
        elif kind == 1:
            words.append(0xA0000000 + 4 * rng.below(0x8000))
        elif kind == 2:
            words.append(0x9D010000 + 4 * rng.below(0x1A000))
        elif kind == 3:
            words.append(rng.below(1000))
        else:
            words.append(rng.next())
    return words_to_bytes(words)


def erased_fill(rng, length):
    """Mostly erased flash, with a few programmed words among it."""
    out = bytearray(b"\xff" * length)
    for _ in range(length // 256):
        at = 4 * rng.below(length // 4)
        out[at:at + 4] = rng.next().to_bytes(4, "little")
    return bytes(out)


def section_bytes(rng, length, start):
    if length >= 2048:
        kind = "code" if rng.below(5) else "erased"
    else:
        kind = ["code", "code", "sine", "crc", "glyphs", "strings", "data", "data", "erased"][rng.below(9)]
    if kind == "code":
        content = code_bytes(rng, length, start)
    elif kind == "sine":
        content = sine_table(rng, length)
    elif kind == "crc":
        content = crc_table(length)
    elif kind == "glyphs":
        content = glyph_table(rng, length)
    elif kind == "strings":
        content = string_pool(rng, length)
    elif kind == "data":
        content = data_words(rng, length)
    else:
        content = erased_fill(rng, length)
    assert len(content) == length, (kind, len(content), length)
    return content


# ----------------------------------------------------------------------------------------------
# Layout

def plan_sections(rng):
    """Returns [(start, length)] for the program flash sections."""
    tails = [12] * TAILS_12 + [8] * TAILS_8 + [4] * (TAILS_4 - 1) + [0] * FULL_TAILS
    rng.shuffle(tails)
    tails.append(4)                      # the last section ends at ...683, in a record of 4 bytes

    # Padding after each section but the last: up to the next 16-byte boundary, plus extra units
    # spread over a few sections (alignment of the following section to a larger boundary).
    extra = [0] * (SECTION_COUNT - 1)
    remaining = EXTRA_GAP_UNITS
    while remaining:
        units = min(remaining, rng.between(1, 24))
        extra[rng.below(SECTION_COUNT - 1)] += units
        remaining -= units
    gaps = [(16 - t) % 16 + 16 * e for t, e in zip(tails, extra)] + [0]

    sections = []
    first = 0
    zone_ends = ZONE_STARTS[1:] + [FLASH_END]
    for zone_start, zone_end, count in zip(ZONE_STARTS, zone_ends, ZONE_SECTIONS):
        indices = range(first, first + count)
        fixed = sum(tails[i] + gaps[i] for i in indices)
        room = zone_end - zone_start - fixed
        assert room % 16 == 0 and room > 0
        units_free = room // 16
        minimum = [0 if tails[i] else 1 for i in indices]
        units_free -= sum(minimum)
        # Heavy-tailed sizes: a few large code sections and many small ones.
        weights = [rng.between(1, 100) ** 3 for _ in indices]
        total = sum(weights)
        units = [m + units_free * w // total for m, w in zip(minimum, weights)]
        units[weights.index(max(weights))] += room // 16 - sum(units)
        address = zone_start
        for i, u in zip(indices, units):
            length = 16 * u + tails[i]
            sections.append((address, length))
            address += length + gaps[i]
        assert address == zone_end, (hex(address), hex(zone_end))
        first += count
    return sections


def record(count, address, kind, payload):
    body = bytes([count, (address >> 8) & 0xFF, address & 0xFF, kind]) + payload
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex() + "\r\n"


def ela(upper):
    return record(2, 0, 4, upper.to_bytes(2, "big"))


def emit_section(lines, start, content, headers):
    """Data records of at most 16 bytes on 16-byte boundaries, with the section's address
    records first and one more wherever the data crosses into the next 64 KiB."""
    lines += headers
    upper = start >> 16
    offset = 0
    while offset < len(content):
        address = start + offset
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(ela(upper))
        size = min(16 - address % 16, len(content) - offset)
        lines.append(record(size, address & 0xFFFF, 0, content[offset:offset + size]))
        offset += size


# ----------------------------------------------------------------------------------------------
# Program frames

def frame_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
        crc &= 0xFFFF
    return crc


def program_frame_length(records):
    """Length of the program frame carrying these records (each given as its bytes)."""
    body = bytes([PROGRAM_COMMAND]) + b"".join(records)
    crc = frame_crc(body)
    body += bytes([crc & 0xFF, crc >> 8])
    return 3 + len(body) + sum(byte in ESCAPED_BYTES for byte in body)


def line_bytes(line):
    return bytearray.fromhex(line[1:-2])


def bytes_line(body):
    body[-1] = (-sum(body[:-1])) & 0xFF
    return ":" + body.hex() + "\r\n"


def fit_program_frames(lines):
    """Reworks data bytes, in place, wherever a pair of lines would make too long a frame.

    Escapable data bytes (0x01, 0x04, 0x10) in the pair's data records are raised by one (to 0x02,
    0x05, 0x11), first to last, until the frame fits; should the checksums or the CRC still need
    escapes, single data bytes are nudged to a nearby value that needs none, last byte first, until
    one choice fits. Only the offending frames change, and the same input gives the same output."""
    for first in range(0, len(lines), 2):
        pair = [line_bytes(line) for line in lines[first:first + 2]]

        def length():
            for body in pair:
                body[-1] = (-sum(body[:-1])) & 0xFF
            return program_frame_length(pair)

        if length() <= PROGRAM_FRAME_LIMIT:
            continue
        data_positions = [(r, i) for r, body in enumerate(pair) if body[3] == 0 for i in range(4, len(body) - 1)]
        for r, i in data_positions:
            if pair[r][i] in ESCAPED_BYTES:
                pair[r][i] += 1
                if length() <= PROGRAM_FRAME_LIMIT:
                    break
        else:
            for r, i in reversed(data_positions):
                original = pair[r][i]
                for delta in (1, -1, 2, -2, 3, -3):
                    value = (original + delta) & 0xFF
                    if value in ESCAPED_BYTES:
                        continue
                    pair[r][i] = value
                    if length() <= PROGRAM_FRAME_LIMIT:
                        break
                else:
                    pair[r][i] = original
                    continue
                break
            else:
                raise SystemExit("program frame at line %d cannot be fitted" % (first + 1))
        length()
        lines[first:first + 2] = [bytes_line(body) for body in pair]


def build():
    # Seeds are tried in order until the layout puts every crossed boundary inside a section.
    for seed in range(1, 1000):
        rng = Random(seed)
        sections = plan_sections(rng)
        if all(any(s < b < s + n for s, n in sections) for b in CROSSED_BOUNDARIES):
            break
    else:
        raise SystemExit("no layout found")

    lines = []
    config = words_to_bytes([0xFFFFF7FF, 0xFF60CE5B, 0x3F4F8BD9, 0x7FFFFFFB])
    emit_section(lines, BOOT_START, config, [ela(0x0000), ela(BOOT_START >> 16)])
    for index, (start, length) in enumerate(sections):
        headers = [ela(0x0000), ela(start >> 16)]
        if index == 0:
            # The start-up section's empty predecessor at the bottom of the 0x1D00 page.
            headers = [ela(0x0000), ela(0x1D00), ela(start >> 16)]
        emit_section(lines, start, section_bytes(rng, length, start), headers)
    lines.append(":00000001ff\r\n")
    fit_program_frames(lines)
    return "".join(lines), lines


def check(text, lines):
    data = text.encode("ascii")
    assert len(data) == FILE_SIZE, len(data)
    assert len(lines) == LINE_COUNT, len(lines)
    assert all(l.endswith("\r\n") and l.count("\n") == 1 and l.count("\r") == 1 for l in lines)
    assert lines[0] == ":020000040000fa\r\n" and lines[1] == ":020000041fc01b\r\n"
    assert lines[-1] == ":00000001ff\r\n"
    assert text == text.lower()

    data_records = full = ela_count = total = 0
    sizes = set()
    upper = 0
    uppers_with_data = set()
    previous_end = None
    first_data = None
    for i, line in enumerate(lines):
        body = bytes.fromhex(line[1:-2])
        assert line[0] == ":" and len(body) == body[0] + 5
        assert sum(body) & 0xFF == 0, i
        kind = body[3]
        if kind == 4:
            ela_count += 1
            upper = int.from_bytes(body[4:6], "big")
            if upper == 0:
                assert bytes.fromhex(lines[i + 1][1:-2])[3] == 4, i
        elif kind == 0:
            data_records += 1
            count = body[0]
            sizes.add(count)
            full += count == 16
            total += count
            address = (upper << 16) | int.from_bytes(body[1:3], "big")
            uppers_with_data.add(upper)
            if first_data is None:
                first_data = address
                assert address == BOOT_START
            elif previous_end != BOOT_END:
                assert address >= previous_end, hex(address)      # ascending, no overlaps
            if upper == BOOT_START >> 16:
                assert BOOT_START <= address and address + count <= BOOT_END
            else:
                assert FLASH_START <= address and address + count <= FLASH_END
            previous_end = address + count
        else:
            assert kind == 1 and i == len(lines) - 1
    assert data_records == DATA_RECORDS, data_records
    assert full == FULL_RECORDS, full
    assert sizes == {16, 12, 8, 4}, sizes
    assert ela_count == ELA_RECORDS, ela_count
    assert total == DATA_BYTES, total
    assert uppers_with_data == {0x1FC0} | set(range(0x1D01, 0x1D08)), uppers_with_data
    assert previous_end == FLASH_END

    for first in range(0, len(lines), 2):
        frame = program_frame_length([line_bytes(line) for line in lines[first:first + 2]])
        assert frame <= PROGRAM_FRAME_LIMIT, (first + 1, frame)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "zn_needlecast_firmware_054.hex")
    text, lines = build()
    check(text, lines)
    with open(out, "wb") as f:
        f.write(text.encode("ascii"))


if __name__ == "__main__":
    main()
