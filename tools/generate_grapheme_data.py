#!/usr/bin/env python3
"""Generates src/text/grapheme_data.hpp, the break-class table of the grapheme segmenter.

Usage: python tools/generate_grapheme_data.py [--unicode-dir DIR] [--output FILE]

DIR holds the Unicode data files GraphemeBreakProperty.txt, emoji-data.txt and
DerivedCoreProperties.txt of the version named below (default: the repository's own copy in
data/unicode/17.0.0). FILE defaults to src/text/grapheme_data.hpp; "-" writes to standard output.
Standard library only; the output depends on nothing but the data files.

Each code point gets one break class that folds the three properties the segmenter needs:
Grapheme_Cluster_Break, Extended_Pictographic and Indic_Conjunct_Break. The data must combine
them only in the ways listed in CLASSES; anything else stops the generator, because the
segmenter's rules would have to change with it. The classes are written twice: by code point
(a two-level table) and by the bytes of sequences of up to 3 bytes (for the segmenter's inner
loop, which then needs no decoding).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

UNICODE_VERSION = "17.0.0"
CODE_POINTS = 0x110000
BLOCK_SHIFT = 7  # 128 code points per block: the smallest table with block indices in one byte
VALUES_PER_LINE = 32

# (Grapheme_Cluster_Break, Extended_Pictographic, Indic_Conjunct_Break) -> class name and comment.
CLASSES = [
    (("Other", False, "None"), "other", "no property that joins it to a neighbour"),
    (("CR", False, "None"), "cr", ""),
    (("LF", False, "None"), "lf", ""),
    (("Control", False, "None"), "control", ""),
    (("Extend", False, "None"), "extend", "Extend outside conjuncts (U+200C)"),
    (("Extend", False, "Extend"), "conjunct_extend", "Extend, InCB=Extend"),
    (("Extend", False, "Linker"), "conjunct_linker", "Extend, InCB=Linker (viramas)"),
    (("ZWJ", False, "Extend"), "zwj", "ZWJ, also InCB=Extend"),
    (("Regional_Indicator", False, "None"), "regional_indicator", ""),
    (("Prepend", False, "None"), "prepend", ""),
    (("SpacingMark", False, "None"), "spacing_mark", ""),
    (("L", False, "None"), "hangul_l", ""),
    (("V", False, "None"), "hangul_v", ""),
    (("T", False, "None"), "hangul_t", ""),
    (("LV", False, "None"), "hangul_lv", ""),
    (("LVT", False, "None"), "hangul_lvt", ""),
    (("Other", True, "None"), "pictographic", "Extended_Pictographic"),
    (("Other", False, "Consonant"), "conjunct_consonant", "InCB=Consonant"),
]

HEADERS = {
    "GraphemeBreakProperty.txt": f"# GraphemeBreakProperty-{UNICODE_VERSION}.txt",
    "DerivedCoreProperties.txt": f"# DerivedCoreProperties-{UNICODE_VERSION}.txt",
    "emoji-data.txt": f"# Version: {UNICODE_VERSION.rsplit('.', 1)[0]}",
}


def default_unicode_dir() -> Path:
    return Path(__file__).resolve().parent.parent / "data" / "unicode" / UNICODE_VERSION


def read_data(path: Path) -> list[tuple[range, list[str]]]:
    """The data lines of a UCD file as (code point range, fields after the first)."""
    text = path.read_text(encoding="utf-8")
    if HEADERS[path.name] not in text.splitlines()[:10]:
        sys.exit(f"{path}: not the Unicode {UNICODE_VERSION} file (no line {HEADERS[path.name]!r})")
    rows = []
    for line in text.splitlines():
        data = line.split("#", 1)[0].strip()
        if not data:
            continue
        fields = [field.strip() for field in data.split(";")]
        first, _, last = fields[0].partition("..")
        rows.append((range(int(first, 16), int(last or first, 16) + 1), fields[1:]))
    return rows


Properties = tuple[list[str], list[bool], list[str]]


def read_properties(unicode_dir: Path) -> Properties:
    """Grapheme_Cluster_Break, Extended_Pictographic and Indic_Conjunct_Break of every code point."""
    grapheme_break = ["Other"] * CODE_POINTS
    for points, fields in read_data(unicode_dir / "GraphemeBreakProperty.txt"):
        for point in points:
            grapheme_break[point] = fields[0]
    pictographic = [False] * CODE_POINTS
    for points, fields in read_data(unicode_dir / "emoji-data.txt"):
        if fields[0] == "Extended_Pictographic":
            for point in points:
                pictographic[point] = True
    conjunct_break = ["None"] * CODE_POINTS
    for points, fields in read_data(unicode_dir / "DerivedCoreProperties.txt"):
        if fields[0] == "InCB":
            for point in points:
                conjunct_break[point] = fields[1]
    return grapheme_break, pictographic, conjunct_break


def break_classes(properties: Properties) -> bytes:
    class_of = {key: index for index, (key, _, _) in enumerate(CLASSES)}
    classes = bytearray(CODE_POINTS)
    for point, key in enumerate(zip(*properties)):
        if key not in class_of:
            sys.exit(f"U+{point:04X} combines {key}, which the segmenter has no class for")
        classes[point] = class_of[key]
    return bytes(classes)


def two_level(classes: bytes) -> tuple[list[int], list[bytes]]:
    size = 1 << BLOCK_SHIFT
    blocks: dict[bytes, int] = {}
    index = []
    for start in range(0, CODE_POINTS, size):
        block = classes[start:start + size]
        index.append(blocks.setdefault(block, len(blocks)))
    if len(blocks) > 256:
        sys.exit(f"{len(blocks)} distinct blocks do not fit one-byte block indices")
    return index, list(blocks)


def utf8_keyed(classes: bytes) -> tuple[list[int], list[bytes]]:
    """Classes keyed by UTF-8 bytes for sequences of 1 to 3 bytes: a block of 64 classes by the
    lead byte and the low 6 bits of the byte after it, then the class by the low 6 bits of the
    byte after that. For a 1- or 2-byte sequence the block is uniform, since the next bytes
    belong to the next character; 4-byte sequences are left to the code point table."""
    other = classes[0x41]  # LATIN CAPITAL LETTER A
    blocks: dict[bytes, int] = {}

    def uniform(value: int) -> int:
        return blocks.setdefault(bytes([value]) * 64, len(blocks))

    pair_blocks = []
    for lead in range(256):
        for low in range(64):
            if lead < 0x80:
                pair_blocks.append(uniform(classes[lead]))
            elif 0xC0 <= lead < 0xE0:
                pair_blocks.append(uniform(classes[(lead & 0x1F) << 6 | low]))
            elif 0xE0 <= lead < 0xF0:
                base = (lead & 0x0F) << 12 | low << 6
                pair_blocks.append(blocks.setdefault(classes[base:base + 64], len(blocks)))
            else:  # continuation bytes and 4-byte leads: never looked up here
                pair_blocks.append(uniform(other))
    if len(blocks) > 256:
        sys.exit(f"{len(blocks)} distinct blocks do not fit one-byte block indices")
    return pair_blocks, list(blocks)


def array_lines(values: list[int] | bytes) -> str:
    lines = []
    for start in range(0, len(values), VALUES_PER_LINE):
        lines.append("    " + ",".join(str(v) for v in values[start:start + VALUES_PER_LINE]) + ",")
    return "\n".join(lines)


def render(classes: bytes) -> str:
    index, blocks = two_level(classes)
    pair_blocks, third_byte_blocks = utf8_keyed(classes)
    enumerators = []
    for number, (_, name, comment) in enumerate(CLASSES):
        line = f"    {name} = {number},"
        enumerators.append(f"{line:<32}// {comment}" if comment else line)
    enum_body = "\n".join(enumerators)
    return f"""\
// Break classes of every code point for the grapheme segmenter, Unicode {UNICODE_VERSION}.
// Generated by tools/generate_grapheme_data.py from GraphemeBreakProperty.txt, emoji-data.txt
// and DerivedCoreProperties.txt (data/unicode/{UNICODE_VERSION}: Unicode data, (c) Unicode, Inc.,
// under the Unicode License v3, see license.txt there). Do not edit.
#pragma once

#include <cstdint>

namespace velkari::text {{

inline constexpr char grapheme_unicode_version[] = "{UNICODE_VERSION}";

// Grapheme_Cluster_Break, Extended_Pictographic and Indic_Conjunct_Break folded into one value.
enum class BreakClass : std::uint8_t {{
{enum_body}
}};
inline constexpr int break_class_count = {len(CLASSES)};

// Class of code point c: break_class_values[break_class_blocks[c >> {BLOCK_SHIFT}] << {BLOCK_SHIFT} | (c & {(1 << BLOCK_SHIFT) - 1})].
inline constexpr int break_class_block_shift = {BLOCK_SHIFT};

inline constexpr std::uint8_t break_class_blocks[{len(index)}] = {{
{array_lines(index)}
}};

inline constexpr std::uint8_t break_class_values[{len(blocks)} << {BLOCK_SHIFT}] = {{
{array_lines(b"".join(blocks))}
}};

// The same classes keyed by UTF-8 bytes, for sequences of 1 to 3 bytes starting at q:
// utf8_third_byte_classes[utf8_pair_blocks[q[0] << 6 | (q[1] & 63)] << 6 | (q[2] & 63)].
// For 1- and 2-byte sequences the bytes after the sequence do not change the result.
inline constexpr std::uint8_t utf8_pair_blocks[256 << 6] = {{
{array_lines(pair_blocks)}
}};

inline constexpr std::uint8_t utf8_third_byte_classes[{len(third_byte_blocks)} << 6] = {{
{array_lines(b"".join(third_byte_blocks))}
}};

}}  // namespace velkari::text
"""


def check_tables(properties: Properties, classes: bytes) -> None:
    """Looks every code point up in the compressed tables exactly as the segmenter does and
    compares the class found with the raw properties; a fault in the compression stops the
    generator before anything is written."""
    index, blocks = two_level(classes)
    values = b"".join(blocks)
    pair_blocks, third_byte_blocks = utf8_keyed(classes)
    third = b"".join(third_byte_blocks)
    for point, raw in enumerate(zip(*properties)):
        found = values[index[point >> BLOCK_SHIFT] << BLOCK_SHIFT | (point & ((1 << BLOCK_SHIFT) - 1))]
        if CLASSES[found][0] != raw:
            sys.exit(f"code point table: U+{point:04X} has {raw}, the table says {CLASSES[found][0]}")
        if point >= 0x10000 or 0xD800 <= point < 0xE000:
            continue  # 4-byte sequences and surrogates never reach the byte-keyed table
        encoded = chr(point).encode("utf-8")
        # For 1- and 2-byte sequences the bytes that follow belong to the next character, so
        # every value they can take must give the same class.
        followers = [bytes([0x80 | low]) for low in range(64)] if len(encoded) < 3 else [b""]
        for follower in followers:
            q = (encoded + follower + follower)[:3]
            found = third[pair_blocks[q[0] << 6 | (q[1] & 63)] << 6 | (q[2] & 63)]
            if CLASSES[found][0] != raw:
                sys.exit(f"UTF-8 table: U+{point:04X} followed by {follower.hex()} has {raw}, "
                         f"the table says {CLASSES[found][0]}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unicode-dir", type=Path, default=default_unicode_dir())
    parser.add_argument("--output", default=str(Path(__file__).resolve().parent.parent
                                                 / "src" / "text" / "grapheme_data.hpp"))
    args = parser.parse_args()
    properties = read_properties(args.unicode_dir)
    classes = break_classes(properties)
    check_tables(properties, classes)
    text = render(classes)
    if args.output == "-":
        sys.stdout.write(text)
    else:
        Path(args.output).write_text(text, encoding="utf-8", newline="\n")


if __name__ == "__main__":
    main()
