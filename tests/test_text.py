"""The Unicode layer through the module: grapheme clusters as `encode` sees them, UTF-8 decoding
with replacement as `decode` sees it, and UTF-8 validation as the model reader sees it."""

import bisect
import functools
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest
import regex

import velkari
from conftest import UNICODE_VERSION, fatal_error_of, load_model, pack_model, unicode_data_dir

REPO = Path(__file__).resolve().parents[1]
UNICODE_DIR = unicode_data_dir()
BREAK_TEST = UNICODE_DIR / "GraphemeBreakTest.txt"

# A control character always stands alone (no rule joins anything to it), so appending it to a
# text leaves the text's clusters as they are and makes sure the encoder sees at least two.
SENTINEL = "\x01"


def clusters_through_encoder(tmp_path, cases, name="model"):
    """For each (text, expected clusters) case, the clusters that `encode` found, as a list of
    cluster texts, with None for a cluster the model did not know. The model knows every expected
    cluster and nothing else, and `merges` is empty, so `encode` gives one id per cluster."""
    ids = {"oov": 0, SENTINEL: 1}
    for _, clusters in cases:
        for cluster in clusters:
            ids.setdefault(cluster, len(ids))
    text_of = {token_id: text for text, token_id in ids.items()}
    text_of[0] = None
    model = load_model(tmp_path, unicode_lookup=ids, name=name)
    found = []
    for text, _ in cases:
        encoded = model.encode(text + SENTINEL)
        assert encoded[-1] == 1, "the sentinel must stand alone"
        found.append([text_of[token_id] for token_id in encoded[:-1]])
    return found


# ---------------------------------------------------------------------------------------------
# Segmentation: the conformance file, line by line


def break_test_cases():
    """(line number, text, expected clusters) for every test line of GraphemeBreakTest.txt. A
    missing file fails the collection loudly: the conformance cases must never quietly vanish."""
    cases = []
    for number, line in enumerate(BREAK_TEST.read_text(encoding="utf-8").splitlines(), start=1):
        data = line.split("#", 1)[0].strip()
        if not data:
            continue
        clusters, current = [], ""
        for field in data.split():
            if field == "÷":
                if current:
                    clusters.append(current)
                current = ""
            elif field != "×":
                current += chr(int(field, 16))
        cases.append(pytest.param(number, "".join(clusters), clusters, id=f"line-{number}"))
    return cases


@pytest.mark.parametrize(("number", "text", "clusters"), break_test_cases())
def test_grapheme_break_conformance(tmp_path, number, text, clusters):
    assert clusters_through_encoder(tmp_path, [(text, clusters)]) == [clusters]


# Cases for the walk's ASCII fast path, which the conformance lines (a few code points each)
# barely reach: it works on runs of ASCII, a word at a time, and hands the last byte of a run to
# the general walk when a non-ASCII character follows. Then a few sequences that the
# conformance file does not hold.
EXTRA_CASES = [
    # a combining mark after a long ASCII run joins the run's last letter only
    ("word-then-mark", "abcdefghijklmnop" + "e\u0301", list("abcdefghijklmnop") + ["e\u0301"]),
    # the mark falls at every offset within an 8-byte word
    *[(f"mark-at-{k}", "x" * k + "\u0308y", ["x"] * (k - 1) + ["x\u0308", "y"]) for k in range(1, 18)],
    # CR LF split across the fast path and the general walk, and inside a run
    ("crlf-before-mark", "ab\r\n\u0301", ["a", "b", "\r\n", "\u0301"]),
    ("crlf-in-run", "abcdefg\r\nhijklmn\r\n", list("abcdefg") + ["\r\n"] + list("hijklmn") + ["\r\n"]),
    ("cr-cr-lf", "\r\r\n\r", ["\r", "\r\n", "\r"]),
    ("cr-at-end-of-run", "abcdefg\r", list("abcdefg") + ["\r"]),
    # a prepended character joins the ASCII letter after it, so the general walk must read on
    ("prepend-then-ascii", "\u0600abc", ["\u0600a", "b", "c"]),
    ("prepend-then-control", "\u0600\nx", ["\u0600", "\n", "x"]),
    # a lone control before a mark: the mark starts its own cluster
    ("lf-then-mark", "a\n\u0308b", ["a", "\n", "\u0308", "b"]),
    # non-ASCII runs broken by single ASCII bytes
    ("cyrillic-words", "\u043c\u0438\u0440 \u0434\u0430", ["\u043c", "\u0438", "\u0440", " ", "\u0434", "\u0430"]),
    ("devanagari-conjunct", "\u0915\u094d\u0937 \u0915\u094d", ["\u0915\u094d\u0937", " ", "\u0915\u094d"]),
    ("hangul-jamo", "\u1100\u1161\u11a8\uac00\u11a8a", ["\u1100\u1161\u11a8", "\uac00\u11a8", "a"]),
    ("flags", "\U0001f1e9\U0001f1ea\U0001f1eb\U0001f1f7\U0001f1ec", ["\U0001f1e9\U0001f1ea", "\U0001f1eb\U0001f1f7", "\U0001f1ec"]),
    ("family", "\U0001f468\u200d\U0001f469\u200d\U0001f467!", ["\U0001f468\u200d\U0001f469\u200d\U0001f467", "!"]),
    ("zwj-after-letter", "a\u200d\U0001f600", ["a\u200d", "\U0001f600"]),
    # GB11 allows marks between the pictograph and its ZWJ, but only one ZWJ
    ("pict-mark-zwj-pict", "\U0001f600\u0308\u200d\U0001f600", ["\U0001f600\u0308\u200d\U0001f600"]),
    ("pict-zwj-zwj-pict", "\U0001f600\u200d\u200d\U0001f600", ["\U0001f600\u200d\u200d", "\U0001f600"]),
    ("pict-zwj-mark-pict", "\U0001f600\u200d\u0308\U0001f600", ["\U0001f600\u200d\u0308", "\U0001f600"]),
    ("nul-bytes", "a\0\0b", ["a", "\0", "\0", "b"]),
]


@pytest.mark.parametrize(("text", "clusters"), [pytest.param(t, c, id=i) for i, t, c in EXTRA_CASES])
def test_extra_cases(tmp_path, text, clusters):
    assert "".join(clusters) == text
    assert clusters_through_encoder(tmp_path, [(text, clusters)]) == [clusters]


# The first line that names the version in each data file (emoji-data.txt gives only major.minor).
DATA_FILE_HEADERS = {
    "GraphemeBreakProperty.txt": f"# GraphemeBreakProperty-{UNICODE_VERSION}.txt",
    "GraphemeBreakTest.txt": f"# GraphemeBreakTest-{UNICODE_VERSION}.txt",
    "DerivedCoreProperties.txt": f"# DerivedCoreProperties-{UNICODE_VERSION}.txt",
    "emoji-data.txt": f"# Version: {UNICODE_VERSION.rsplit('.', 1)[0]}",
}


@pytest.mark.parametrize("name", sorted(DATA_FILE_HEADERS))
def test_data_files_are_the_pinned_version(name):
    lines = (UNICODE_DIR / name).read_text(encoding="utf-8").splitlines()
    assert DATA_FILE_HEADERS[name] in lines[:10]
    assert (UNICODE_DIR / "license.txt").read_text(encoding="utf-8").startswith("UNICODE LICENSE V3")


def test_conformance_cases_are_all_there():
    # The file ends "# Lines: 766"; every one of them must have become a case.
    assert len(break_test_cases()) == 766


def test_generated_table_names_the_data_version():
    header = (REPO / "src" / "text" / "grapheme_data.hpp").read_text(encoding="utf-8")
    assert f'grapheme_unicode_version[] = "{UNICODE_VERSION}";' in header
    # Corpus manifests record the version their ids were made under.
    from velkari_tools.corpus import UNICODE_VERSION as manifest_version
    assert manifest_version == UNICODE_VERSION


def test_generated_table_is_reproducible():
    """The committed table is exactly what the generator makes from the Unicode data."""
    generated = subprocess.run(
        [sys.executable, str(REPO / "tools" / "generate_grapheme_data.py"),
         "--unicode-dir", str(UNICODE_DIR), "--output", "-"],
        check=True, capture_output=True,
    ).stdout
    assert generated == (REPO / "src" / "text" / "grapheme_data.hpp").read_bytes()


# ---------------------------------------------------------------------------------------------
# Segmentation: differential test against the regex module's \X
#
# The regex module carries its own Unicode data, which need not be 17.0.0 (the version installed
# when this was written, 2026.12.10, has 18.0.0). Random texts are therefore drawn only from code
# points whose three properties that grapheme breaking reads are the same in both versions.
#
# Its GB9c also differs: it joins an InCB=Consonant to a run of InCB Extend and Linker code
# points that holds a Linker whatever stands before the run, where 17.0 requires an
# InCB=Consonant there (GraphemeBreakTest-17.0.0 line 781: ÷ 0061 × 094D ÷ 0924 ÷). The test
# splits regex's clusters at exactly those places, with `clusters_17`.


def read_ranges(path, pick):
    """Sorted (first, last, value) ranges of a UCD file; `pick(fields)` gives a value or None."""
    ranges = []
    for line in path.read_text(encoding="utf-8").splitlines():
        data = line.split("#", 1)[0].strip()
        if not data:
            continue
        fields = [field.strip() for field in data.split(";")]
        value = pick(fields[1:])
        if value is not None:
            first, _, last = fields[0].partition("..")
            ranges.append((int(first, 16), int(last or first, 16), value))
    return sorted(ranges)


def lookup(ranges, code_point, default):
    index = bisect.bisect_right(ranges, (code_point, float("inf"))) - 1
    if index >= 0 and ranges[index][0] <= code_point <= ranges[index][1]:
        return ranges[index][2]
    return default


@functools.cache
def properties_17():
    """Code point -> (Grapheme_Cluster_Break, Extended_Pictographic, Indic_Conjunct_Break)."""
    gcb = read_ranges(UNICODE_DIR / "GraphemeBreakProperty.txt", lambda f: f[0])
    pictographic = read_ranges(UNICODE_DIR / "emoji-data.txt",
                               lambda f: True if f[0] == "Extended_Pictographic" else None)
    incb = read_ranges(UNICODE_DIR / "DerivedCoreProperties.txt",
                       lambda f: f[1] if f[0] == "InCB" else None)
    return lambda c: (lookup(gcb, c, "Other"), lookup(pictographic, c, False), lookup(incb, c, "None"))


GCB_VALUES = ["CR", "LF", "Control", "Extend", "ZWJ", "Regional_Indicator", "Prepend",
              "SpacingMark", "L", "V", "T", "LV", "LVT"]
REGEX_GCB = {value: regex.compile(rf"\p{{Grapheme_Cluster_Break={value}}}") for value in GCB_VALUES}
REGEX_PICTOGRAPHIC = regex.compile(r"\p{Extended_Pictographic}")
REGEX_INCB = {value: regex.compile(rf"\p{{Indic_Conjunct_Break={value}}}")
              for value in ("Consonant", "Extend", "Linker")}


def regex_properties(code_point):
    char = chr(code_point)
    gcb = next((value for value, pattern in REGEX_GCB.items() if pattern.match(char)), "Other")
    incb = next((value for value, pattern in REGEX_INCB.items() if pattern.match(char)), "None")
    return gcb, bool(REGEX_PICTOGRAPHIC.match(char)), incb


# Where each kind of tricky character is found; each pool takes the code points of its kind from
# these ranges, as the 17.0.0 data classifies them.
POOLS = {
    "ascii": [(0x20, 0x7E)],
    "controls": [(0x00, 0x1F), (0x7F, 0x9F), (0x200B, 0x200B), (0x2028, 0x2029), (0xFEFF, 0xFEFF)],
    "cr-lf": [(0x0A, 0x0A), (0x0D, 0x0D)],
    "hangul-l": [(0x1100, 0x115F), (0xA960, 0xA97C)],
    "hangul-v": [(0x1160, 0x11A7), (0xD7B0, 0xD7C6)],
    "hangul-t": [(0x11A8, 0x11FF), (0xD7CB, 0xD7FB)],
    "hangul-syllables": [(0xAC00, 0xD7A3)],
    "combining-marks": [(0x0300, 0x036F), (0x1AB0, 0x1AFF), (0x20D0, 0x20FF), (0xFE20, 0xFE2F)],
    "zwj-zwnj": [(0x200C, 0x200D)],
    "emoji": [(0x00A9, 0x00AE), (0x2600, 0x27BF), (0x1F300, 0x1FAFF)],
    "emoji-modifiers": [(0x1F3FB, 0x1F3FF), (0xFE0F, 0xFE0F), (0xE0020, 0xE007F)],
    "regional-indicators": [(0x1F1E6, 0x1F1FF)],
    "indic": [(0x0900, 0x0DFF), (0x1000, 0x109F), (0x1780, 0x17FF), (0xA8E0, 0xA8FF), (0x11000, 0x111FF)],
    "prepend": [(0x0600, 0x0605), (0x06DD, 0x06DD), (0x110BD, 0x110BD), (0x111C2, 0x111C3), (0x0D4E, 0x0D4E)],
    "thai-lao": [(0x0E00, 0x0EFF)],
    "arabic": [(0x0620, 0x065F)],
    "cjk": [(0x3040, 0x30FF), (0x4E00, 0x4E3F)],
}


@functools.cache
def stable_pools():
    """Each pool's code points whose properties the installed regex module shares with 17.0.0."""
    ours = properties_17()
    pools, changed = {}, []
    for name, ranges in POOLS.items():
        members = []
        for first, last in ranges:
            for code_point in range(first, last + 1):
                if 0xD800 <= code_point <= 0xDFFF:
                    continue
                if ours(code_point) == regex_properties(code_point):
                    members.append(code_point)
                else:
                    changed.append(code_point)
        pools[name] = members
    return pools, changed


def test_regex_alphabet_is_mostly_stable():
    """The restriction must leave every pool usable, or the differential test proves little."""
    pools, changed = stable_pools()
    assert all(len(members) >= 2 for members in pools.values()), {k: len(v) for k, v in pools.items()}
    assert len(changed) < 200, [f"U+{c:04X}" for c in changed[:20]]


def clusters_17(text):
    """regex's clusters of `text`, split where Unicode 17.0's GB9c, unlike regex's, wants a
    consonant before the Linker run and finds none."""
    incb = lambda char: properties_17()(ord(char))[2]
    clusters = []
    for cluster in regex.findall(r"\X", text):
        start = 0
        for at in range(1, len(cluster)):
            if incb(cluster[at]) != "Consonant":
                continue
            before = at - 1
            while before >= start and incb(cluster[before]) in ("Extend", "Linker"):
                before -= 1
            run = cluster[before + 1:at]
            if "Linker" in map(incb, run) and (before < start or incb(cluster[before]) != "Consonant"):
                clusters.append(cluster[start:at])
                start = at
        clusters.append(cluster[start:])
    return clusters


def test_clusters_17_splits_only_where_gb9c_differs():
    assert clusters_17("a\u094d\u0924") == ["a\u094d", "\u0924"]
    assert clusters_17("\u0915\u0903\u094d\u0924") == ["\u0915\u0903\u094d", "\u0924"]
    assert clusters_17("\u0915\u093c\u094d\u200d\u0924\u094d\u092f") == ["\u0915\u093c\u094d\u200d\u0924\u094d\u092f"]


def random_text(rng, pools, names, length):
    return "".join(chr(rng.choice(pools[rng.choice(names)])) for _ in range(length))


def long_random_text(rng, pools, names):
    """Hundreds of characters with ASCII runs of every length in between, so that the walk goes
    through whole 64-byte blocks and hands over to its ASCII path and back at every offset."""
    pieces = []
    while sum(map(len, pieces)) < 600:
        if rng.random() < 0.3:
            pieces.append("".join(chr(rng.choice(pools["ascii"])) for _ in range(rng.randint(1, 150))))
        else:
            pieces.append(random_text(rng, pools, names, rng.randint(1, 60)))
    return "".join(pieces)


@pytest.mark.parametrize("seed", range(12), ids=lambda seed: f"seed-{seed}")
def test_segmentation_matches_regex(tmp_path, seed):
    pools, _ = stable_pools()
    rng = random.Random(seed)
    names = sorted(pools)
    # Texts that draw from a few classes only make rare sequences (ZWJ between pictographs,
    # virama between consonants, runs of regional indicators) frequent.
    texts = []
    for index in range(300):
        chosen = names if index % 2 else rng.sample(names, 3)
        texts.append(random_text(rng, pools, chosen, rng.randint(1, 24)))
    for index in range(40):
        chosen = names if index % 2 else rng.sample(names, 3)
        texts.append(long_random_text(rng, pools, chosen))
    cases = [(text, clusters_17(text)) for text in texts]
    assert clusters_through_encoder(tmp_path, cases) == [clusters for _, clusters in cases]


# ---------------------------------------------------------------------------------------------
# Decoding with replacement, against Python's own UTF-8 decoder (which replaces maximal
# subparts, as the Unicode Standard recommends)

ADVERSARIAL = [
    ("empty", b""),
    ("cut-2", b"a\xc3"),
    ("cut-3", b"\xe2\x82"),
    ("cut-3-then-ascii", b"\xe2\x82A"),
    ("cut-4", b"\xf0\x9f\x98"),
    ("cut-4-then-lead", b"\xf0\x9f\x98\xf0\x9f\x98\x80"),
    ("overlong-2", b"\xc0\xaf\xc1\xbf"),
    ("overlong-3", b"\xe0\x80\xaf\xe0\x9f\xbf"),
    ("overlong-4", b"\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf"),
    ("surrogates", b"\xed\xa0\x80\xed\xbf\xbf\xed\x9f\xbf"),
    ("above-10ffff", b"\xf4\x90\x80\x80\xf4\x8f\xbf\xbf"),
    ("f5-to-ff", bytes(range(0xF5, 0x100))),
    ("lone-continuations", b"\x80\xbfa\x80\x80\x80\x80"),
    ("every-byte", bytes(range(256))),
    ("mixed", "é€😀".encode() + b"\xff" + "ü".encode()[:1] + b"z"),
    # errors at and around the 32- and 64-byte steps of the vector scan
    *[(f"error-at-{k}", b"a" * k + b"\x80" + b"b" * 70) for k in (31, 32, 33, 63, 64, 65, 127, 128)],
    *[(f"cut-lead-at-{k}", b"a" * k + b"\xe2\x82" + b"b" * 70) for k in (30, 31, 62, 63, 64)],
    *[(f"bad-lead-at-{k}", b"a" * k + b"\xff" + b"b" * 70) for k in (61, 62, 63)],
    *[(f"valid-across-{k}", b"a" * k + "😀".encode() + b"b" * 70) for k in (61, 62, 63, 64)],
    ("cut-at-end-of-step", b"a" * 63 + b"\xc3"),
    ("cut-at-end-of-step-then-ascii", b"a" * 63 + b"\xf0" + b"b" * 64),
    # a character across the 64 KiB copy window, whole and broken
    *[(f"window-{k}", b"a" * (65536 - k) + "😀".encode() + b"b" * 10) for k in (1, 2, 3)],
    *[(f"window-broken-{k}", b"a" * (65536 - k) + "😀".encode()[:3] + b"b" * 10) for k in (1, 2, 3)],
]


def random_bytes(rng):
    pieces = []
    for _ in range(rng.randint(0, 80)):
        kind = rng.random()
        if kind < 0.4:
            pieces.append(bytes(rng.choice(b"abc xyz") for _ in range(rng.randint(1, 20))))
        elif kind < 0.7:
            pieces.append(chr(rng.choice([rng.randint(0x80, 0x7FF), rng.randint(0x800, 0xD7FF),
                                          rng.randint(0xE000, 0xFFFF), rng.randint(0x10000, 0x10FFFF)])).encode())
        elif kind < 0.85:
            whole = chr(rng.randint(0x80, 0x10FFFF) if rng.random() < 0.9 else 0x10000).encode("utf-8", "surrogatepass")
            pieces.append(whole[:rng.randint(1, max(1, len(whole) - 1))])
        else:
            pieces.append(bytes([rng.randint(0x80, 0xFF)]))
    return b"".join(pieces)


def lookup_model(tmp_path, values, name="model"):
    return load_model(tmp_path, lookup=dict(enumerate(values, start=1)), name=name)


@pytest.mark.parametrize("data", [pytest.param(data, id=name) for name, data in ADVERSARIAL])
def test_decode_adversarial(tmp_path, data):
    model = lookup_model(tmp_path, [data])
    assert model.decode([1]) == data.decode("utf-8", "replace")


@pytest.mark.parametrize("seed", range(6), ids=lambda seed: f"seed-{seed}")
def test_decode_matches_python(tmp_path, seed):
    rng = random.Random(seed)
    samples = [random_bytes(rng) for _ in range(300)]
    model = lookup_model(tmp_path, samples)
    for token_id, data in enumerate(samples, start=1):
        assert model.decode([token_id]) == data.decode("utf-8", "replace"), data


@pytest.mark.parametrize("seed", range(4), ids=lambda seed: f"seed-{seed}")
def test_decode_joins_before_replacing(tmp_path, seed):
    """A sequence split between two ids comes out whole; what stays broken is replaced once."""
    rng = random.Random(seed)
    for index in range(60):
        data = random_bytes(rng) or b"\xe2\x82\xac"
        cut = rng.randint(0, len(data))
        model = lookup_model(tmp_path, [data[:cut], data[cut:]], name=f"model-{index}")
        assert model.decode([1, 2]) == data.decode("utf-8", "replace")
        assert model.decode([2, 1]) == (data[cut:] + data[:cut]).decode("utf-8", "replace")


def test_decode_large_text(tmp_path):
    """Several megabytes with a few damaged bytes, across many copy windows."""
    rng = random.Random(5)
    text = bytearray("ab cd é € 😀 ĳ\n".encode() * 200_000)
    for _ in range(20):
        text[rng.randrange(len(text))] = rng.choice([0x80, 0xC3, 0xE2, 0xF0, 0xFF])
    data = bytes(text)
    model = lookup_model(tmp_path, [data[: len(data) // 3], data[len(data) // 3:]])
    assert model.decode([1, 2]) == data.decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------------
# Validation, as the model reader reports an invalid unicode_lookup key

RENDERING = re.compile(r"invalid UTF-8 in a key text: (\d+) valid bytes, then "
                       r"(?:an invalid sequence of (\d) bytes?|(an incomplete sequence) at its end)")


def expected_utf8_error(data):
    """(valid prefix, invalid length or 0 for incomplete), or None for valid UTF-8."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as error:
        if error.reason == "unexpected end of data":
            return error.start, 0
        return error.start, error.end - error.start
    return None


@pytest.mark.parametrize("seed", range(4), ids=lambda seed: f"seed-{seed}")
def test_key_validation_matches_python(tmp_path, seed):
    rng = random.Random(100 + seed)
    keys = [data for _, data in ADVERSARIAL if len(data) < 1000] + [random_bytes(rng) for _ in range(200)]
    for index, key in enumerate(keys):
        path = tmp_path / f"key-{index}"
        path.write_bytes(pack_model(unicode_lookup={key: 1}))
        expected = expected_utf8_error(key)
        if expected is None:
            velkari.load_from_file(str(path))
            continue
        message = str(fatal_error_of(lambda: velkari.load_from_file(str(path))))
        found = RENDERING.search(message)
        assert found, message
        valid, invalid, incomplete = found.groups()
        assert (int(valid), 0 if incomplete else int(invalid)) == expected, key
