"""Writes the seed corpus of every fuzz target: python3 fuzz/make_seeds.py OUTPUT_DIR

One directory per target under OUTPUT_DIR, one small file per seed. Standard library only; the
Unicode conformance file comes from the repository's copy in data/unicode/17.0.0.
"""

import hashlib
import os
import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def unicode_dir():
    return REPO / "data" / "unicode" / "17.0.0"


def pack_model(lookup=(), merges=(), unicode_lookup=()):
    """A model file with the entries in the given order (lists of pairs, so repeats are possible)."""
    out = bytearray(struct.pack("<Q", len(lookup)))
    for token_id, value in lookup:
        value = value.encode() if isinstance(value, str) else value
        out += struct.pack("<HQ", token_id, len(value)) + value
    out += struct.pack("<Q", len(merges))
    for (left, right), merged in merges:
        out += struct.pack("<HHH", left, right, merged)
    out += struct.pack("<Q", len(unicode_lookup))
    for key, token_id in unicode_lookup:
        key = key.encode() if isinstance(key, str) else key
        out += struct.pack("<Q", len(key)) + key + struct.pack("<H", token_id)
    return bytes(out)


# The worked example: {0: "", 1: "a", 2: "aa"}, (1, 1) -> 2, {"oov": 0, "a": 1}.
WORKED_EXAMPLE = pack_model([(0, ""), (1, "a"), (2, "aa")], [((1, 1), 2)], [("oov", 0), ("a", 1)])

# The encoder's example model: "oov", a, b, c and the merges (1, 2) -> 4, (4, 4) -> 5.
ABC_MODEL = pack_model(
    [(0, ""), (1, "a"), (2, "b"), (3, "c"), (4, "ab"), (5, "abab")],
    [((1, 2), 4), ((4, 4), 5)],
    [("oov", 0), ("a", 1), ("b", 2), ("c", 3)],
)


def closed_model(text):
    """Clusters of `text` taken as code points, with merges of the most common adjacent pairs,
    built the way training builds them (ids in order of first occurrence)."""
    lookup, unicode_lookup, merges = [(0, "")], [("oov", 0)], []
    ids = {}
    sequence = []
    for ch in text:
        if ch not in ids:
            ids[ch] = len(lookup)
            lookup.append((ids[ch], ch))
            unicode_lookup.append((ch, ids[ch]))
        sequence.append(ids[ch])
    texts = dict(lookup)
    for _ in range(12):
        counts = {}
        for pair in zip(sequence, sequence[1:]):
            counts[pair] = counts.get(pair, 0) + 1
        if not counts:
            break
        pair = max(counts, key=lambda p: (counts[p], -p[0], -p[1]))
        new_id = len(lookup)
        texts[new_id] = texts[pair[0]] + texts[pair[1]]
        lookup.append((new_id, texts[new_id]))
        merges.append((pair, new_id))
        merged, i = [], 0
        while i < len(sequence):
            if i + 1 < len(sequence) and (sequence[i], sequence[i + 1]) == pair:
                merged.append(new_id)
                i += 2
            else:
                merged.append(sequence[i])
                i += 1
        sequence = merged
    return pack_model(lookup, merges, unicode_lookup)


TEXTS = [
    "",
    "a",
    "ab",
    "abab",
    "abababc",
    "cccab",
    "the quick brown fox jumps over the lazy dog. " * 4,
    "e\u0301 cafe\u0301 na\u00efve",
    "line one\r\nline two\nline three\r\n",
    "<|im_start|>user hi<|im_end|><|im_start|>assistant hello<|im_end|>",
    "\u0915\u094d\u0937 \u0915\u094d\u200d\u0937 \u0928\u094d\u0926\u093f",  # conjuncts
    "\U0001F469\u200d\U0001F469\u200d\U0001F467 \U0001F44D\U0001F3FD \u2764\ufe0f",
    "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EF",  # regional indicators, odd count
    "\u1100\u1161\u11a8 \uac00\u11a8 \u1100\uac00",  # Hangul jamo and syllables
    "\u0600\u0661 \u0e01\u0e33",  # prepend, spacing mark
    "\x00\x01\t\x7f\u0085",
    "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3002" * 3,
    "\U00010000\U0010FFFD\uFFFD\uFEFF",
]

INVALID_UTF8 = [
    b"\xff",
    b"\xc0\xaf",
    b"\xe0\x80\xaf",
    b"\xed\xa0\x80",
    b"\xf4\x90\x80\x80",
    b"\xf0\x90\x80",
    b"\xe2\x82A",
    b"\xffA",
    b"\xc3",
    b"\xf1\x80\x80\xe1\x80\xc2\x61\x80\x80",
    # The maximal-subpart example of the Unicode Standard (Table 3-8).
    b"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
]


def write_seeds(directory, seeds):
    directory.mkdir(parents=True, exist_ok=True)
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()[:16]
        (directory / name).write_bytes(seed)


def model_reader_seeds():
    seeds = [bytes(24), bytes(30), WORKED_EXAMPLE, ABC_MODEL]
    seeds += [WORKED_EXAMPLE[:n] for n in (0, 7, 8, 9, 19, 28, 40, 49, 54, 70, 75)]
    seeds += [closed_model(text) for text in TEXTS[6:12]]
    seeds.append(pack_model([], [], [(b"\xff", 1)]))
    seeds.append(pack_model([], [], [(b"ok\xe2\x82", 1)]))
    seeds.append(pack_model([(7, b"\xff\xfe")], [((1, 1), 2), ((1, 1), 3)], [("x", 1), ("x", 2)]))
    seeds.append(struct.pack("<Q", 2**64 - 1))
    seeds.append(bytes(16) + struct.pack("<QQ", 1, 9) + b"abcde")
    return seeds


def utf8_seeds():
    seeds = [text.encode() for text in TEXTS]
    seeds += INVALID_UTF8
    # Errors at and around the 16-, 32- and 64-byte steps of a wide scanner, after a cut byte.
    for offset in (15, 16, 31, 32, 33, 63, 64, 65, 95):
        for error in (b"\xff", b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80", b"\xc3\xa9"):
            seeds.append(b"\x00" + b"x" * offset + error + b"y" * 40)
    seeds.append(b"\x00" + "\u00e9\u4e2d\U0001F600".encode() * 40)
    return seeds


def grapheme_seeds():
    seeds = [b"\x00" + text.encode() for text in TEXTS]
    conformance = unicode_dir() / "GraphemeBreakTest.txt"
    if conformance.exists():
        for line in conformance.read_text(encoding="utf-8").splitlines():
            line = line.split("#")[0].strip()
            if not line:
                continue
            points = [int(word, 16) for word in line.split() if word not in ("\u00f7", "\u00d7")]
            text = "".join(chr(p) for p in points if not 0xD800 <= p <= 0xDFFF)
            seeds.append(b"\x00" + text.encode())
            seeds.append(b"\x02" + b"".join(struct.pack("<I", p)[:3] for p in points))
    for length in (4, 16, 64):
        seeds.append(b"\x01" + bytes(range(length)))
    return seeds


def encode_decode_seeds():
    seeds = []
    for text in TEXTS:
        body = text.encode()
        for model in (ABC_MODEL, WORKED_EXAMPLE, closed_model(text)):
            seeds.append(b"\x00" + struct.pack("<H", len(model)) + model + body)
        recipe = bytes(range(0, 24))
        seeds.append(b"\x01" + struct.pack("<H", len(recipe)) + recipe + body)
    for extra in INVALID_UTF8:
        seeds.append(b"\x00" + struct.pack("<H", len(ABC_MODEL)) + ABC_MODEL + b"ab" + extra + b"ab")
    return seeds


def train_seeds():
    seeds = []
    for text in TEXTS:
        body = (text * 12).encode()
        seeds.append(b"\x00" + body)
        seeds.append(b"\x01" + body)
    seeds.append(b"\x21" + ("hello world " * 20).encode())  # logs file "log.txt" itself
    seeds.append(b"\x1c" + ("abcabcabd " * 10).encode())  # two chunks
    for model in (WORKED_EXAMPLE, ABC_MODEL, closed_model(TEXTS[6])):
        seeds.append(b"\x02" + struct.pack("<H", len(model)) + model + ("ab" * 30 + TEXTS[6]).encode())
    seeds.append(b"\x00" + b"ab" * 20 + b"\xff\xe2\x82" * 12 + b"\xe2\x82")
    return seeds


def ranked_seeds():
    seeds = []
    for text in TEXTS:
        body = text.encode()
        for flags in range(4):
            seeds.append(bytes([flags, 8]) + bytes(range(1, 25)) + body)
    seeds.append(b"\x01\x03" + bytes([1, 1, 0, 2, 2, 0, 2, 1, 1]) + bytes([1] * 9 + [2] * 7 + [1, 2] * 5))
    seeds.append(b"\x00\x04" + bytes([1, 2, 1, 2, 1, 1, 1, 1, 3, 3, 3, 3]) + bytes([1, 2, 2, 1] * 8))
    return seeds


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "build" / "fuzz" / "seeds"
    for name, seeds in (
        ("model_reader", model_reader_seeds()),
        ("utf8", utf8_seeds()),
        ("grapheme", grapheme_seeds()),
        ("encode_decode", encode_decode_seeds()),
        ("train", train_seeds()),
        ("ranked", ranked_seeds()),
    ):
        write_seeds(out / name, seeds)
        print(f"{name}: {len(seeds)} seeds in {out / name}")


if __name__ == "__main__":
    main()
