"""The model file: the worked examples, every read error, the reservation caps, and round trips."""

import os
import random
import struct

import pytest

import velkari
from conftest import fatal_error_of, load_model, pack_model, write_model

EXAMPLE_87 = bytes.fromhex(
    "0300000000000000"
    "0000" "0000000000000000"
    "0100" "0100000000000000" "61"
    "0200" "0200000000000000" "6161"
    "0100000000000000"
    "010001000200"
    "0200000000000000"
    "0300000000000000" "6f6f76" "0000"
    "0100000000000000" "61" "0100"
)

END = "Should work: unexpected end of input"
KEY_END = 'Should work: unexpected end of input in a key text (detail: "")'


def read_error(tmp_path, data):
    path = tmp_path / "model"
    path.write_bytes(data)
    return str(fatal_error_of(lambda: velkari.load_from_file(str(path))))


def test_pack_model_matches_the_worked_example():
    packed = pack_model({0: b"", 1: "a", 2: "aa"}, {(1, 1): 2}, {"oov": 0, "a": 1})
    assert len(EXAMPLE_87) == 87
    assert packed == EXAMPLE_87


def test_worked_example_loads_and_round_trips_through_training(tmp_path, monkeypatch):
    path = tmp_path / "example"
    path.write_bytes(EXAMPLE_87)
    model = velkari.load_from_file(str(path))
    assert sorted(model.vocab()) == [0, 1, 2]
    assert model.decode([1, 2, 0]) == "aaa"
    assert model.encode("aa") == [2]
    # Training on one known character changes nothing, and the checkpoint writes the same model
    # back with its entries in the writer's fixed order (keys by their bytes: "a" before "oov").
    monkeypatch.chdir(tmp_path)
    (tmp_path / "train.txt").write_text("a")
    model.train("train.txt", False, "log")
    swapped = pack_model({0: b"", 1: "a", 2: "aa"}, {(1, 1): 2}, {"a": 1, "oov": 0})
    assert (tmp_path / "tokenizer").read_bytes() == swapped
    assert swapped != EXAMPLE_87 and len(swapped) == 87


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"", END),
        (bytes(1), END),
        (bytes(23), END),
        (struct.pack("<Q", 1) + b"\x01", END),  # inside an id
        (struct.pack("<QH", 1, 1) + bytes(7), END),  # inside a length
        (struct.pack("<QHQ", 1, 1, 9) + b"abcde", END),  # lookup value cut short
        (struct.pack("<QQ", 0, 1) + bytes(5), END),  # inside a merges entry
        (struct.pack("<QQQQ", 0, 0, 1, 9) + b"abcde", KEY_END),  # key longer than what is left
        (struct.pack("<QQQQ", 0, 0, 1, 2) + b"ab" + b"\x01", END),  # inside a key's id
        (struct.pack("<Q", 2**64 - 1), END),  # huge count, no entries
        (struct.pack("<QQ", 0, 2**64 - 1), END),
        (struct.pack("<QQQ", 0, 0, 2**64 - 1), END),
        (struct.pack("<QHQ", 1, 0, 2**64 - 1), END),  # huge value length
        (struct.pack("<QQQQ", 0, 0, 1, 2**64 - 1), KEY_END),  # huge key length
    ],
    ids=["empty", "1-byte", "23-bytes", "in-id", "in-length", "in-value", "in-merge", "key-length", "key-id",
         "huge-lookup-count", "huge-merges-count", "huge-keys-count", "huge-value-length", "huge-key-length"],
)
def test_truncated_files(tmp_path, data, message):
    assert read_error(tmp_path, data) == message


@pytest.mark.parametrize(
    ("key", "rendering"),
    [
        (b"\xff", "0 valid bytes, then an invalid sequence of 1 byte"),
        (b"ab\xc3", "2 valid bytes, then an incomplete sequence at its end"),
        (b"a\xe2\x82", "1 valid bytes, then an incomplete sequence at its end"),
        (b"a\xe2\x82A", "1 valid bytes, then an invalid sequence of 2 bytes"),
        (b"\xf0\x9f\x98A", "0 valid bytes, then an invalid sequence of 3 bytes"),
        (b"\xed\xa0\x80", "0 valid bytes, then an invalid sequence of 1 byte"),  # surrogate
        (b"\xc0\xaf", "0 valid bytes, then an invalid sequence of 1 byte"),  # overlong
        (b"\xf4\x90\x80\x80", "0 valid bytes, then an invalid sequence of 1 byte"),  # above U+10FFFF
        ("é".encode() + b"\x80", "2 valid bytes, then an invalid sequence of 1 byte"),
    ],
    ids=["ff", "cut-2", "cut-3", "bad-3", "bad-4", "surrogate", "overlong", "too-high", "lone-continuation"],
)
def test_invalid_utf8_keys(tmp_path, key, rendering):
    data = struct.pack("<QQQQ", 0, 0, 1, len(key)) + key + b"\x01\x00"
    assert read_error(tmp_path, data) == "Should work: invalid UTF-8 in a key text: " + rendering


def test_os_errors(tmp_path):
    missing = str(fatal_error_of(lambda: velkari.load_from_file(str(tmp_path / "missing"))))
    assert missing == "Should work: os error 2 (not found): No such file or directory"
    directory = str(fatal_error_of(lambda: velkari.load_from_file(str(tmp_path))))
    assert directory == "Should work: os error 21 (is a directory): Is a directory"
    nul = str(fatal_error_of(lambda: velkari.load_from_file("a\0b")))
    assert nul == "Should work: invalid input: the file name contains a NUL character"
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.write_bytes(bytes(24))
        locked.chmod(0)
        assert "(permission denied)" in str(fatal_error_of(lambda: velkari.load_from_file(str(locked))))


def test_relative_path_and_trailing_bytes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m").write_bytes(bytes(24) + b"anything at all")
    assert velkari.load_from_file("m").vocab() == []


def test_accepted_oddities(tmp_path):
    model = load_model(
        tmp_path,
        lookup={5: b"\xff\xfe", 7: b"", 9: "x", 5 + 0: b"\xc3"},  # repeated id: the later value wins
        merges={(1, 2): 3, (2, 1): 4},
        unicode_lookup={"": 9, "e\u0301": 7, "oov": 42},
    )
    assert sorted(model.vocab()) == [5, 7, 9]
    assert model.decode([5, 9]) == "\ufffdx"


def test_repeated_keys_keep_the_last_value(tmp_path):
    data = bytearray(struct.pack("<Q", 2))
    data += struct.pack("<HQ", 1, 1) + b"a" + struct.pack("<HQ", 1, 1) + b"b"
    data += struct.pack("<Q", 2) + struct.pack("<HHH", 1, 1, 2) + struct.pack("<HHH", 1, 1, 3)
    data += struct.pack("<Q", 2) + struct.pack("<Q", 1) + b"b" + b"\x01\x00" + struct.pack("<Q", 1) + b"b" + b"\x03\x00"
    (tmp_path / "m").write_bytes(data)
    model = velkari.load_from_file(str(tmp_path / "m"))
    assert model.vocab() == [1]
    assert model.decode([1]) == "b"


def test_a_repeated_merge_encodes_with_its_last_merged_id(tmp_path):
    """The merges are read into the map and into the flat table that encoding asks: a later
    entry for the same pair replaces the earlier one in both."""
    data = bytearray(struct.pack("<Q", 3))
    for token_id, text in ((1, b"a"), (2, b"aa"), (3, b"aa")):
        data += struct.pack("<HQ", token_id, len(text)) + text
    data += struct.pack("<Q", 2) + struct.pack("<HHH", 1, 1, 2) + struct.pack("<HHH", 1, 1, 3)
    data += struct.pack("<Q", 1) + struct.pack("<Q", 1) + b"a" + b"\x01\x00"
    (tmp_path / "m").write_bytes(data)
    model = velkari.load_from_file(str(tmp_path / "m"))
    assert model.encode("aaaaa") == [3, 3, 1]


@pytest.mark.parametrize("seed", range(300), ids=lambda s: f"seed-{s}")
def test_damaged_files_fail_cleanly(tmp_path, seed):
    """Truncated, bit-flipped and random files either load or fail with 'Should work: ...'."""
    rng = random.Random(seed)
    good = pack_model(
        {i: bytes(rng.randrange(256) for _ in range(rng.randrange(4))) for i in range(rng.randrange(1, 20))},
        {(rng.randrange(20), rng.randrange(20)): rng.randrange(20) for _ in range(rng.randrange(10))},
        {chr(0x61 + i) * rng.randrange(1, 3): i for i in range(rng.randrange(10))},
    )
    kind = seed % 3
    if kind == 0:
        data = good[: rng.randrange(len(good))]
    elif kind == 1:
        data = bytearray(good)
        for _ in range(rng.randrange(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data)
    else:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
    path = tmp_path / "model"
    path.write_bytes(data)
    try:
        model = velkari.load_from_file(str(path))
    except BaseException as error:
        assert type(error).__name__ == "FatalError"
        assert str(error).startswith("Should work: ")
    else:
        model.vocab()


def test_large_model_round_trip(tmp_path, monkeypatch):
    """A full 65,536-token model loads, and training writes it back in a fixed entry order."""
    lookup = {i: chr(0x4E00 + i % 20000) * (1 + i % 3) for i in range(65536)}
    lookup[0] = b""
    keys = {"oov": 0} | {chr(0x4E00 + i): i for i in range(1, 20000)}
    merges = {(i, i + 1): i + 2 for i in range(1, 60000, 7)}
    # Entries deliberately out of order: the writer sorts them.
    path = write_model(tmp_path / "big", dict(reversed(list(lookup.items()))), merges, keys)
    model = velkari.load_from_file(path)
    assert len(model.vocab()) == 65536
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t").write_text("\u4e01")
    model.train("t", False, "log")
    written = (tmp_path / "tokenizer").read_bytes()
    expected = pack_model(dict(sorted(lookup.items())), dict(sorted(merges.items())),
                          dict(sorted(keys.items(), key=lambda kv: kv[0].encode())))
    assert written == expected


# --- Reading only as far as the model goes ------------------------------------------------------

UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

# Loads a model in a child whose address space is limited to what it uses plus 512 MiB (except
# under the sanitizer, whose runtime reserves terabytes of address space), and prints what was
# loaded and how much the resident size grew.
LOAD_WITH_LIMITED_MEMORY = """
import resource, sys, velkari
if not sys.argv[2]:
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), size + (512 << 20)))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
model = velkari.load_from_file(sys.argv[1])
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(sorted(model.vocab()), [model.decode([i]) for i in sorted(model.vocab())], grown << 10)
"""


def load_in_child(path):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", LOAD_WITH_LIMITED_MEMORY, str(path), "1" if UNDER_SANITIZER else ""],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    vocab, grown = done.stdout.rsplit(" ", 1)
    return vocab, int(grown)


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="no /dev/zero")
def test_an_endless_file_of_zeros_is_the_empty_model():
    vocab, grown = load_in_child("/dev/zero")
    assert vocab == "[] []"
    assert grown < 64 << 20


def test_a_small_model_at_the_head_of_a_huge_sparse_file(tmp_path):
    path = tmp_path / "sparse.model"
    path.write_bytes(pack_model({0: b"", 1: "a"}, {(1, 1): 1}, {"oov": 0, "a": 1}))
    try:
        os.truncate(path, 20 << 30)  # 20 GiB, nearly all of it a hole
    except OSError as error:
        pytest.skip(f"this file system cannot hold a sparse file of 20 GiB: {error}")
    vocab, grown = load_in_child(path)
    assert vocab == "[0, 1] ['', 'a']"
    assert grown < 64 << 20


# A model of more than one read-ahead block, trailing bytes after it, and cuts at block edges:
# read in pieces from a pipe (no size known beforehand) and from a regular file, it loads (or
# fails) exactly as the same bytes do when read whole.
BIG_VALUE = bytes(range(256)) * (5 << 12)  # 5 MiB: more than the first block of either source
LONG_CLUSTER = "e" + "\u0301" * 50  # one cluster, the last key of the file


@pytest.mark.parametrize(("cut", "expected"), [
    (None, None), (64 << 10, "Should work: unexpected end of input"), (-3, 'Should work: unexpected end of input in a key text (detail: "")'),
], ids=["whole-plus-trailing", "cut-at-64-KiB", "cut-in-the-last-key"])
@pytest.mark.parametrize("source", ["file", "pipe"])
def test_models_read_in_blocks_load_as_before(tmp_path, source, cut, expected):
    import subprocess
    import sys

    data = pack_model({0: b"", 1: BIG_VALUE, 2: "b"}, {(1, 2): 3}, {"oov": 0, "b": 2, LONG_CLUSTER: 1})
    data = data + b"trailing bytes that are never read" if cut is None else data[:cut]
    path = tmp_path / "model"
    if source == "file":
        path.write_bytes(data)
    else:
        os.mkfifo(path)
        (tmp_path / "data").write_bytes(data)
        # The writer goes on writing after the reader has what it needs: a closed pipe ends it.
        writer = subprocess.Popen([sys.executable, "-c",
                                   "import shutil, sys\ntry:\n shutil.copyfileobj(open(sys.argv[1], 'rb'), "
                                   "open(sys.argv[2], 'wb'))\nexcept BrokenPipeError:\n pass",
                                   str(tmp_path / "data"), str(path)], stderr=subprocess.DEVNULL)
    try:
        if expected is None:
            model = velkari.load_from_file(str(path))
            assert sorted(model.vocab()) == [0, 1, 2]
            assert model.decode([1]) == BIG_VALUE.decode("utf-8", "replace")
            assert model.encode(LONG_CLUSTER) == [1]
        else:
            assert str(fatal_error_of(lambda: velkari.load_from_file(str(path)))) == expected
    finally:
        if source == "pipe":
            writer.wait(timeout=60)
