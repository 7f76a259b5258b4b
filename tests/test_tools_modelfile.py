"""The tools' one reader of model files (the native module's, behind velkari_tools.modelfile and
Model) and the writer: it accepts and refuses exactly what the module's loader does, reads a file
only as far as the model goes, so that `Model(PATH)` and `velkari inspect PATH` stay small and
quick on /dev/zero, a huge sparse file or a pipe that is never closed, and says the same about a
file that is not a model whatever reads it."""

import json
import os
import struct
import sys
from pathlib import Path

import pytest

import velkari
from conftest import SMALL, run_bounded
from velkari_tools.modelfile import ModelFormatError, pack_model, parse_model, read_model

VELKARI = str(Path(sys.executable).parent / "velkari")
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

Q = struct.Struct("<Q").pack
SMALL_BYTES = pack_model(**SMALL)


def with_key(key):
    return pack_model({0: b"", 1: "a"}, {}, {"oov": 0, key: 1})


DAMAGED = {
    "empty": b"",
    "8-zero-bytes": bytes(8),
    "23-zero-bytes": bytes(23),
    "24-zero-bytes": bytes(24),
    "trailing-bytes": SMALL_BYTES + b"\xff" * 100,
    "lookup-count-without-entries": Q(1) + bytes(16),
    "lookup-count-2^64-1": Q(2**64 - 1) + bytes(16),
    "token-length-2^63": Q(1) + struct.pack("<HQ", 1, 2**63) + bytes(40),
    "token-length-2^64-1": Q(1) + struct.pack("<HQ", 1, 2**64 - 1) + bytes(40),
    "merges-count-2^64-1": Q(0) + Q(2**64 - 1) + bytes(30),
    "key-length-past-the-end": Q(0) + Q(0) + Q(1) + Q(5) + b"abcd",
    "key-without-its-id": Q(0) + Q(0) + Q(1) + Q(1) + b"a" + b"\x01",
    "empty-key": with_key(""),
    "key-of-4-byte-character": with_key("\U0001F600"),
    "key-0xff": with_key(b"\xff"),
    "key-lone-continuation-byte": with_key(b"a\x80"),
    "key-overlong-nul": with_key(b"\xc0\x80"),
    "key-surrogate": with_key(b"\xed\xa0\x80"),
    "key-beyond-U+10FFFF": with_key(b"\xf4\x90\x80\x80"),
    "key-cut-sequence": with_key(b"\xe2\x82"),
    "key-5-byte-lead": with_key(b"\xf8\x88\x80\x80\x80"),
    "token-bytes-not-utf8": pack_model({0: b"", 1: b"\xff\xfe"}, {}, {"oov": 0}),
}
# Later entries with the same key replace earlier ones, in every map.
DAMAGED["repeated-entries"] = (Q(3) + struct.pack("<HQ", 1, 1) + b"a" + struct.pack("<HQ", 1, 1)
                               + b"b" + struct.pack("<HQ", 2, 0) + Q(2) + struct.pack("<HHH", 1, 2, 3)
                               + struct.pack("<HHH", 1, 2, 4) + Q(2) + Q(1) + b"k" + b"\x01\x00"
                               + Q(1) + b"k" + b"\x02\x00")
# Every cut of a small model: each field ends the file once.
for cut in range(len(SMALL_BYTES)):
    DAMAGED[f"small-cut-at-{cut}"] = SMALL_BYTES[:cut]


def module_loads(path):
    try:
        return velkari.load_from_file(str(path))
    except BaseException as error:  # the module's FatalError
        assert type(error).__name__ == "FatalError"
        return None


@pytest.mark.parametrize("name", list(DAMAGED))
def test_accepts_and_refuses_what_the_module_does(tmp_path, name):
    data = DAMAGED[name]
    path = tmp_path / "model"
    path.write_bytes(data)
    loaded = module_loads(path)
    model, read, error = read_model(path)
    try:
        parsed = parse_model(data, str(path))
    except ModelFormatError as refused:
        parsed = None
        assert str(refused) == str(error)
    assert (model is None) == (parsed is None) == (loaded is None), error
    if loaded is None:
        return
    assert model == parsed
    assert data.startswith(read) and parse_model(read) == model  # the model's bytes, no more
    assert sorted(loaded.vocab()) == sorted(model.lookup)
    for token_id, raw in model.lookup.items():
        assert loaded.decode([token_id]) == raw.decode("utf-8", "replace")


def test_pack_and_parse_round_trip():
    model = parse_model(pack_model(**SMALL))
    assert model.lookup == {0: b"", 1: b"a", 2: b"b", 3: b"ab"}
    assert model.merges == SMALL["merges"] and model.unicode_lookup == SMALL["unicode_lookup"]
    assert parse_model(pack_model(model.lookup, model.merges, model.unicode_lookup)) == model


# --- Bounded reads ------------------------------------------------------------------------------

# Each child runs with its address space limited to 1 GiB and a time limit; its peak resident
# size is measured.
ADDRESS_LIMIT = 1 << 30
PEAK_LIMIT = 200 << 20
MODEL_VOCAB = """
import sys
from velkari_tools import Model
print(sorted(Model(sys.argv[1]).vocab()))
"""


@pytest.fixture(params=["dev-zero", "sparse-10GB", "fifo-held-open"])
def model_source(request, tmp_path):
    """A path whose model is small but whose file is endless, huge or never closed, and the vocab
    of that model."""
    if request.param == "dev-zero":
        yield "/dev/zero", []
        return
    data = pack_model(**SMALL)
    path = tmp_path / "model"
    if request.param == "sparse-10GB":
        path.write_bytes(data)
        try:
            os.truncate(path, 10 << 30)
        except OSError as error:
            pytest.skip(f"no sparse file of 10 GiB here: {error}")
        yield str(path), [0, 1, 2, 3]
        return
    os.mkfifo(path)
    # Opened for reading and writing, the pipe has a writer for as long as the test runs: a
    # reader that waits for its end never returns.
    holder = os.open(path, os.O_RDWR)
    try:
        os.write(holder, data)
        yield str(path), [0, 1, 2, 3]
    finally:
        os.close(holder)


def test_model_handle_reads_only_the_model(tmp_path, model_source):
    path, vocab = model_source
    run = run_bounded([sys.executable, "-c", MODEL_VOCAB, path], tmp_path, ADDRESS_LIMIT, timeout=30)
    assert run.status == 0, run.stderr[-2000:]
    assert run.stdout == f"{vocab}\n"
    assert run.peak < PEAK_LIMIT


def test_inspect_reads_only_the_model(tmp_path, model_source):
    path, vocab = model_source
    run = run_bounded([VELKARI, "inspect", path, "--json"], tmp_path, ADDRESS_LIMIT, timeout=30)
    assert run.status == 0, run.stderr[-2000:]
    report = json.loads(run.stdout)
    assert [token["id"] for token in report["tokens"]] == vocab
    assert report["size"] == (24 if path == "/dev/zero" else len(pack_model(**SMALL)))
    assert run.peak < PEAK_LIMIT


# --- One message per fault ----------------------------------------------------------------------

ONE_MESSAGE = """
import sys
from velkari_tools import Model, ModelError
try:
    Model(sys.argv[1])
except ModelError as error:
    print(error)
"""


@pytest.mark.parametrize(("source", "reason"), [
    ("cut", "not a model file: it ends at byte 11, inside lookup entry 0"),
    ("text", "not a model file: it ends at byte 30, inside the bytes of token 8289"),
    ("urandom", None),
    ("fifo-without-writer", "not a model file: it ends at byte 0, inside the lookup count"),
    ("directory", "not a model file: it is a directory"),
], ids=["cut", "text", "urandom", "fifo-without-writer", "directory"])
def test_every_reader_says_the_same_about_a_file_that_is_not_a_model(tmp_path, source, reason):
    """Model(PATH) and `velkari inspect PATH` say one thing, naming the file and where it ends,
    without a fault report, a wait for a writer or a read without bound."""
    path = str(tmp_path / "model")
    if source == "cut":
        Path(path).write_bytes(pack_model(**SMALL)[:11])
    elif source == "text":
        Path(path).write_text("This is a text, not a model.\n\n")
    elif source == "urandom":
        path = "/dev/urandom"
    elif source == "fifo-without-writer":
        os.mkfifo(path)
    else:
        os.mkdir(path)
    by_model = run_bounded([sys.executable, "-c", ONE_MESSAGE, path], tmp_path, ADDRESS_LIMIT, timeout=30)
    by_inspect = run_bounded([VELKARI, "inspect", path], tmp_path, ADDRESS_LIMIT, timeout=30)
    assert by_model.status == 0 and by_inspect.status == 1, by_model.stderr[-2000:] + by_inspect.stderr[-2000:]
    message = by_model.stdout.rstrip("\n")
    assert message.startswith(f"{path}: not a model file: ")
    if reason is None:  # random bytes: a different claim every time
        message = f"{path}: not a model file: "
    else:
        assert message == f"{path}: {reason}"
    assert by_inspect.stdout == "" and by_inspect.stderr.startswith(f"velkari inspect: {message}")
    assert by_inspect.stderr.count("\n") == 1
    assert by_model.peak < PEAK_LIMIT and by_inspect.peak < PEAK_LIMIT
