"""Checks the licence files that go into the packages against what the programs are made of:

- the embedded font's copyright notice, as the font's own name table gives it, stands word for word
  in every licence file that names the font (the OFL asks for that notice in every copy), and no
  other notice for it does;
- every framework module that the build compiles into the programs is named in the Debian
  copyright file and in the Windows one.

Usage: check_licence_files.py SOURCE_DIR MODULE...
"""

import re
import struct
import sys
from pathlib import Path


def font_copyright(path: Path) -> str:
    """The copyright string (name id 0) of a TrueType font, in English, from its name table."""
    data = path.read_bytes()
    (table_count,) = struct.unpack_from(">H", data, 4)
    for index in range(table_count):
        tag, _, offset, _ = struct.unpack_from(">4sIII", data, 12 + 16 * index)
        if tag != b"name":
            continue
        _, count, strings = struct.unpack_from(">HHH", data, offset)
        for record in range(count):
            platform, encoding, language, name_id, length, start = struct.unpack_from(
                ">HHHHHH", data, offset + 6 + 12 * record)
            raw = data[offset + strings + start:offset + strings + start + length]
            if name_id == 0 and platform == 3 and encoding in (0, 1) and language == 0x409:
                return raw.decode("utf-16-be")
            if name_id == 0 and platform == 1 and encoding == 0 and language == 0:
                return raw.decode("mac_roman")
    raise SystemExit(f"FAIL: {path} has no English copyright string in its name table")


def words(text: str) -> str:
    return " ".join(text.split())


def main() -> int:
    source = Path(sys.argv[1])
    modules = sys.argv[2:]
    failures = []

    notice = font_copyright(source / "resources/LatoRegular.ttf")
    # The notice ends where the licence's name begins; the licence files carry the licence in full.
    notice = words(re.split(r"\s+Licensed under", notice, maxsplit=1)[0])
    holder = "Dziedzic"
    print(f"font's notice: {notice}")
    font_files = ["resources/LICENSE-Lato.txt", "packaging/copyright.in", "packaging/windows/COPYRIGHT.txt.in"]
    for name in font_files:
        text = words((source / name).read_text(encoding="utf-8"))
        if notice not in text:
            failures.append(f"{name} does not carry the font's notice word for word")
        elif text.count(holder) != text.count(notice):
            failures.append(f"{name} names {holder} outside the font's notice (a second, different notice?)")

    for name in ["packaging/copyright.in", "packaging/windows/COPYRIGHT.txt.in"]:
        text = (source / name).read_text(encoding="utf-8")
        for module in modules:
            if not re.search(rf"\b{re.escape(module)}\b", text):
                failures.append(f"{name} does not name the module {module}, which the programs contain")

    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
