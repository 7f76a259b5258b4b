"""`velkari train` on the inputs `velkari encode` reads (.txt, .jsonl, .gz, several of them): their
documents are written into DIR/training-text.txt, each followed by a blank line, and training on
them gives the model that training on a .txt file written the same way gives, byte for byte.
Inputs that are not text, bad documents, a directory that holds a model, byte fallback, a
vocabulary size that ends the training early, the commands printed on Ctrl-C, and
velkari_tools.train, which trains as the command does."""

import gzip
import os
import json
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import velkari
import velkari_tools
from conftest import SMALL, pack_model, words_text
from test_tools_train import (VELKARI, children_of, interrupt_after_first_chunk, snapshot, three_chunks,  # noqa: F401
                              velkari_train)
from velkari_tools.modelfile import read_model_file
from velkari_tools.vocab import cut_model, empty_model_bytes, has_byte_fallback


def jsonl(texts, field="text"):
    return "".join(json.dumps({field: text}) + "\n" for text in texts).encode()


def gz(data):
    return gzip.compress(data if isinstance(data, bytes) else data.encode(), mtime=0)


def documents(*texts):
    return "".join(text + "\n\n" for text in texts).encode()


def write_files(root, files):
    """Each name's bytes, or a function that makes the file at its path."""
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if callable(content):
            content(path)
        else:
            path.write_bytes(content)


A, B, C = words_text(1, 20_000), words_text(2, 8_000), "na\u00efve caf\u00e9 \U0001F600 a\r\nb " * 300

# (case, files, inputs, the texts of the documents)
INPUTS = [
    ("jsonl", {"d.jsonl": jsonl([A, "", C]) + b"\n" + jsonl([B])}, ["d.jsonl"],
     [A, "", C, B]),  # a blank line holds no document; an empty text is one
    ("jsonl.gz", {"d.jsonl.gz": gz(jsonl([A, B]))}, ["d.jsonl.gz"], [A, B]),
    ("txt.gz", {"t.txt.gz": gz(A)}, ["t.txt.gz"], [A]),
    ("several", {"a.txt": C.encode() + b"\xff", "c.txt.gz": gz(B),
                 "b.jsonl.gz": gz(jsonl([A, "a\ud800b"], field="body")),
                 "d.jsonl": jsonl([C], field="body")},
     ["a.txt", "b.jsonl.gz", "c.txt.gz", "d.jsonl", "--field", "body"],
     # bytes that are not UTF-8, and a lone surrogate from a JSON escape, become U+FFFD
     [C + "\ufffd", A, "a\ufffdb", B, C]),
]


@pytest.mark.parametrize(("case", "files", "inputs", "texts"), INPUTS,
                         ids=[case[0] for case in INPUTS])
def test_documents_train_as_the_text_file_written_the_same_way(tmp_path, case, files, inputs,
                                                                texts):
    write_files(tmp_path, files)
    expected = documents(*texts)
    (tmp_path / "expected.txt").write_bytes(expected)
    result = velkari_train(*inputs, "--dir", "run", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    noun = "1 document" if len(texts) == 1 else f"{len(texts)} documents"
    assert result.stdout.endswith(f"; training text: run/training-text.txt ({noun}, "
                                  f"{len(expected)} bytes)\n")
    assert (tmp_path / "run" / "training-text.txt").read_bytes() == expected

    reference = velkari_train("expected.txt", "--dir", "ref", "--quiet", cwd=tmp_path)
    assert reference.returncode == 0, reference.stderr
    for name in ("tokenizer", "train.log", "console.txt"):
        assert (tmp_path / "run" / name).read_bytes() == (tmp_path / "ref" / name).read_bytes()


GOOD = jsonl(["a b c " * 50])


# (case, files, arguments, exit status, the last line of standard error): nothing is written.
REFUSED = [
    ("gzip-named-txt", {"c.txt": gz("text " * 100)}, ["c.txt"], 1,
     "c.txt: not a text file: it looks like gzip-compressed data (name it .gz to use what it "
     "holds)"),
    ("nul-in-second-txt", {"a.txt": b"good text", "b.txt": b"abc\x00def"}, ["a.txt", "b.txt"], 1,
     "b.txt: not a text file: it looks like binary data (a NUL byte at byte 3)"),
    ("not-utf8", {"l.txt": bytes(0x80 + i % 64 for i in range(1000))}, ["l.txt"], 1,
     "l.txt: not a text file: it looks like mostly not UTF-8 text (100 % of the first 1000 bytes "
     "invalid)"),
    ("binary-in-txt-gz", {"b.txt.gz": gz(b"\x7fELF\x00\x01")}, ["b.txt.gz"], 1,
     "b.txt.gz: not a text file: once decompressed, it looks like binary data (a NUL byte at "
     "byte 4)"),
    ("jsonl-gz-not-gzip", {"n.jsonl.gz": GOOD}, ["n.jsonl.gz"], 1,
     "n.jsonl.gz: cannot decompress it: Not a gzipped file (b'{\"')"),
    ("unknown-field", {"d.jsonl": GOOD}, ["d.jsonl", "--field", "body"], 1,
     'd.jsonl:1: no field "body" (the field --field names); the line has the field "text"'),
    ("bad-line", {"d.jsonl": GOOD + b"\n" + b'{"text": 3}\n'}, ["d.jsonl"], 1,
     'd.jsonl:3: the field "text" is a number, not a string'),
    ("malformed-gz-line", {"a.txt": b"first", "d.jsonl.gz": gz(GOOD * 2 + b'{"text": "a"\n')},
     ["a.txt", "d.jsonl.gz"], 1,
     "d.jsonl.gz:3: malformed JSON: Expecting ',' delimiter (column 13)"),
    ("missing", {"a.txt": b"text"}, ["a.txt", "missing.jsonl"], 1,
     "missing.jsonl: cannot read it: No such file or directory"),
    ("directory", {"adir.txt": Path.mkdir}, ["adir.txt"], 1, "adir.txt: not a regular file"),
    ("symbolic-link-loop", {"loop.txt": lambda path: path.symlink_to(path.name)}, ["loop.txt"], 1,
     "loop.txt: cannot read it: Too many levels of symbolic links"),
    ("console-of-dir", {"d.jsonl": GOOD, "run/console.txt": b"old"},
     ["d.jsonl", "run/console.txt", "--dir", "run"], 1,
     "run/console.txt: the corpus is run/console.txt, which training writes; train in another "
     "directory (--dir) or move the corpus"),
    ("training-text-of-dir", {"d.jsonl": GOOD, "run/training-text.txt": b"old"},
     ["run/training-text.txt", "d.jsonl", "--dir", "run"], 1,
     "run/training-text.txt: the corpus is run/training-text.txt, which training writes; train "
     "in another directory (--dir) or move the corpus"),
    ("vocab-size-1", {"a.txt": b"text"}, ["a.txt", "--vocab-size", "1"], 1,
     "--vocab-size must be at least 2 (id 0 and one token), not 1"),
    ("byte-fallback-vocab-256", {"a.txt": b"text"},
     ["a.txt", "--byte-fallback", "--vocab-size", "256"], 1,
     "--vocab-size 256 with --byte-fallback: a byte-fallback model needs its first 257 ids (id 0 "
     "and the 256 byte tokens), so the size must be at least 257"),
    ("byte-fallback-start-vocab-100", {"a.txt": b"text", "bf.model": empty_model_bytes(True)},
     ["a.txt", "--model", "bf.model", "--vocab-size", "100"], 1,
     "--vocab-size 100 with bf.model (byte fallback): a byte-fallback model needs its first 257 "
     "ids (id 0 and the 256 byte tokens), so the size must be at least 257"),
    ("byte-fallback-with-model", {"a.txt": b"text", "bf.model": empty_model_bytes(True)},
     ["a.txt", "--model", "bf.model", "--byte-fallback"], 2,
     "argument --byte-fallback: not allowed with argument --model"),
]


@pytest.mark.parametrize(("case", "files", "args", "status", "message"), REFUSED,
                         ids=[case[0] for case in REFUSED])
def test_refused_inputs_are_named_and_nothing_is_written(tmp_path, case, files, args, status,
                                                         message):
    write_files(tmp_path, files)
    before = snapshot(tmp_path)
    directory = [] if "--dir" in args else ["--dir", "run"]
    result = velkari_train(*args, *directory, "--quiet", cwd=tmp_path, timeout=60)
    assert result.returncode == status
    assert result.stderr.splitlines()[-1] == (f"velkari train: {message}" if status == 1
                                              else f"velkari train: error: {message}")
    assert result.stdout == ""
    assert snapshot(tmp_path) == before


def test_skip_bad_leaves_bad_lines_out(tmp_path):
    (tmp_path / "d.jsonl").write_bytes(jsonl([A]) + b"{broken\n" + jsonl([B], field="body")
                                       + jsonl([C]))
    result = velkari_train("d.jsonl", "--skip-bad", "--dir", "run", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"(2 documents, {len(documents(A, C))} bytes, "
                                  f"2 bad documents skipped)\n")
    assert (tmp_path / "run" / "training-text.txt").read_bytes() == documents(A, C)


# --- A directory that holds a model ------------------------------------------------------------

# (case, arguments, the start of the reference training, or None: refused)
HOLDS_A_MODEL = [
    ("refused", [], None),
    ("model-from-another-directory", ["--model", "other/tokenizer"], None),
    ("overwrite", ["--overwrite"], []),
    ("in-place", ["--model", "run/tokenizer"], ["--model", "start.model"]),
    ("in-place-from-another-file", ["--model", "run/start.model"], ["--model", "start.model"]),
]


@pytest.mark.parametrize(("case", "args", "reference"), HOLDS_A_MODEL,
                         ids=[case[0] for case in HOLDS_A_MODEL])
def test_directory_that_holds_a_model(tmp_path, case, args, reference):
    (tmp_path / "corpus.txt").write_text(words_text(4, 50_000))
    start = pack_model(**SMALL)
    write_files(tmp_path, {"run/tokenizer": start, "run/start.model": start,
                           "other/tokenizer": start, "start.model": start})
    before = snapshot(tmp_path)
    result = velkari_train("corpus.txt", *args, "--dir", "run", "--quiet", cwd=tmp_path)
    if reference is None:
        assert result.returncode == 1
        assert result.stderr == (
            "velkari train: run already holds a model (run/tokenizer); give --overwrite to "
            "replace it, or --model run/tokenizer to go on training it in place\n")
        assert snapshot(tmp_path) == before
        return
    assert result.returncode == 0, result.stderr
    expected = velkari_train("corpus.txt", *reference, "--dir", "ref", "--quiet", cwd=tmp_path)
    assert expected.returncode == 0, expected.stderr
    assert (tmp_path / "run" / "tokenizer").read_bytes() == \
        (tmp_path / "ref" / "tokenizer").read_bytes()


# --- Byte fallback and vocabulary size ---------------------------------------------------------

def test_byte_fallback_starts_from_the_byte_fallback_model(tmp_path):
    (tmp_path / "corpus.txt").write_text(words_text(5, 50_000) + "\u00e9\U0001F600")
    velkari_tools.write_empty_model(tmp_path / "bf.model", byte_fallback=True)
    for args, directory in ((["--byte-fallback"], "flag"), (["--model", "bf.model"], "file")):
        result = velkari_train("corpus.txt", *args, "--dir", directory, "--quiet", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    trained = (tmp_path / "flag" / "tokenizer").read_bytes()
    assert trained == (tmp_path / "file" / "tokenizer").read_bytes()
    model = read_model_file(tmp_path / "flag" / "tokenizer")
    assert has_byte_fallback(model)
    assert min(token for key, token in model.unicode_lookup.items() if key != "oov") == 257


@pytest.mark.parametrize(("start", "vocab_size"), [([], 500), (["--byte-fallback"], 800)],
                         ids=["empty-start", "byte-fallback"])
def test_vocab_size_stops_once_full_and_equals_the_cut_of_a_full_training(
        tmp_path, three_chunks, start, vocab_size):
    full = velkari_train(three_chunks, *start, "--dir", "full", "--quiet", cwd=tmp_path)
    assert full.returncode == 0, full.stderr
    cut_model(tmp_path / "full" / "tokenizer", tmp_path / "cut", vocab_size)

    result = velkari_train(three_chunks, *start, "--vocab-size", vocab_size, "--dir", "run",
                           "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        f"trained 1 of 3 chunks (vocabulary full after chunk 1 of 3: the later chunks could only "
        f"add ids at or above {vocab_size}) in ")
    assert f" tokens cut to {vocab_size} (the ids below {vocab_size})" in result.stdout
    assert (tmp_path / "run" / "console.txt").read_bytes().count(b" Saved Successfully ") == 1
    assert (tmp_path / "run" / "tokenizer").read_bytes() == (tmp_path / "cut").read_bytes()
    assert sorted(velkari.load_from_file(str(tmp_path / "run" / "tokenizer")).vocab()) == \
        list(range(vocab_size))


# --- Ctrl-C: the commands that go on -----------------------------------------------------------

def run_printed(command, cwd):
    words = shlex.split(command)
    assert words[:2] == ["velkari", "train"]
    return subprocess.run([VELKARI, *words[1:], "--quiet"], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def test_ctrl_c_prints_commands_that_go_on_and_start_again(tmp_path, three_chunks):
    (tmp_path / "d.jsonl").write_bytes(jsonl([A, B]))
    inputs = [str(three_chunks), "d.jsonl"]
    status, _, stderr, child = interrupt_after_first_chunk(
        [VELKARI, "train", "--chunked", *inputs, "--dir", "run", "--quiet"], tmp_path,
        tmp_path / "run" / "console.txt")
    assert status == 130
    assert not Path(f"/proc/{child}").exists()
    lines = stderr.splitlines()
    assert lines[0] in [f"velkari train: interrupted: run/tokenizer holds the model after chunk "
                        f"{chunk} of 3" for chunk in (1, 2)]
    assert lines[1:] == [
        "velkari train: to go on from this checkpoint (a new pass over the whole text, starting "
        "from its model; not the model an uninterrupted run gives):",
        "  velkari train --chunked run/training-text.txt --model run/tokenizer --dir run-continued",
        "velkari train: to start again (the model an uninterrupted run gives):",
        f"  velkari train --chunked {shlex.quote(str(three_chunks))} d.jsonl --dir run --overwrite",
    ]
    checkpoint = read_model_file(tmp_path / "run" / "tokenizer")

    going_on = run_printed(lines[2], tmp_path)
    assert going_on.returncode == 0, going_on.stderr
    continued = read_model_file(tmp_path / "run-continued" / "tokenizer")
    assert checkpoint.lookup.items() <= continued.lookup.items()
    assert len(continued.lookup) > len(checkpoint.lookup)

    again = run_printed(lines[4], tmp_path)
    assert again.returncode == 0, again.stderr
    uninterrupted = velkari_train(*inputs, "--dir", "full", "--quiet", cwd=tmp_path)
    assert uninterrupted.returncode == 0, uninterrupted.stderr
    assert (tmp_path / "run" / "tokenizer").read_bytes() == \
        (tmp_path / "full" / "tokenizer").read_bytes()


def test_ctrl_c_while_the_training_text_is_written_leaves_nothing(tmp_path):
    line = json.dumps({"text": "word " * 2000}).encode() + b"\n"
    (tmp_path / "big.jsonl.gz").write_bytes(gzip.compress(line * 8000, compresslevel=1))
    job = subprocess.Popen([VELKARI, "train", "--chunked", "big.jsonl.gz", "--dir", "run", "--quiet"],
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not list((tmp_path / "run").glob(".training-text.txt.*")):
        assert job.poll() is None and time.monotonic() < deadline, job.communicate()
        time.sleep(0.001)
    # Held, so that the text cannot be finished before the signal arrives.
    job.send_signal(signal.SIGSTOP)
    job.send_signal(signal.SIGINT)
    job.send_signal(signal.SIGCONT)
    _, stderr = job.communicate(timeout=30)
    assert job.returncode == 130, stderr
    assert stderr.splitlines() == [
        "velkari train: interrupted while writing run/training-text.txt: nothing trained; no "
        "checkpoint in run",
        "velkari train: to start again (the model an uninterrupted run gives):",
        "  velkari train --chunked big.jsonl.gz --dir run"]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["big.jsonl.gz"]


# --- From Python -------------------------------------------------------------------------------

def test_python_train_returns_the_model_the_command_writes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("a.txt").write_text(A)
    Path("d.jsonl").write_bytes(jsonl([B, C]))
    inputs = [Path("a.txt"), "d.jsonl"]
    model = velkari_tools.train(inputs, "py", chunked=True, progress=False)
    assert isinstance(model, velkari_tools.Model)
    command = velkari_train(*inputs, "--dir", "cmd", "--quiet", cwd=tmp_path)
    assert command.returncode == 0, command.stderr
    assert model.file_bytes == Path("cmd/tokenizer").read_bytes()
    assert model.encode(C) == velkari.load_from_file("cmd/tokenizer").encode(C)

    # One path, and a vocabulary size.
    small = velkari_tools.train("a.txt", "small", chunked=True, progress=False, vocab_size=20)
    assert small.vocab_size == 20
    with pytest.raises(velkari_tools.TrainError, match='^d.jsonl:1: no field "body" '):
        velkari_tools.train("d.jsonl", "bad", chunked=True, field="body", progress=False)
    assert not Path("bad").exists()
    with pytest.raises(velkari_tools.TrainError, match=r"^py already holds a model \(py/"):
        velkari_tools.train(inputs, "py", chunked=True, progress=False)


PYTHON_CTRL_C = """
import sys
import velkari_tools
try:
    velkari_tools.train(sys.argv[1], "run", chunked=True, progress=False)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


def test_python_train_stops_its_process_on_ctrl_c_and_raises_keyboard_interrupt(
        tmp_path, three_chunks):
    status, stdout, stderr, child = interrupt_after_first_chunk(
        [sys.executable, "-c", PYTHON_CTRL_C, str(three_chunks)], tmp_path,
        tmp_path / "run" / "console.txt")
    assert (status, stdout, stderr) == (0, "KeyboardInterrupt\n", "")
    assert not Path(f"/proc/{child}").exists()
    assert velkari.load_from_file(str(tmp_path / "run" / "tokenizer")).vocab()


# --- Faults of the house: holes in a start model's ids, dead writers, names that are not UTF-8 ---

def test_vocab_size_waits_until_every_id_below_it_is_taken(tmp_path):
    """A start model with a hole in its ids: a new token takes the id that equals the number of
    tokens, or, where that is taken, the lowest free one, so the hole (id 1) is filled only once
    the model reaches its high id. A checkpoint may hold N tokens with that id below N still
    free; training stops only once every id below N is taken, so the result is the cut of the
    full training."""
    from velkari_tools.constants import CHUNK_BYTES

    first = words_text(3, CHUNK_BYTES + 1000)
    later = words_text(4, 300_000, alphabet="\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8")
    (tmp_path / "corpus.txt").write_text(first + " " + later)

    def train(high, *args, directory):
        (tmp_path / f"start-{high}").write_bytes(pack_model({0: b"", high: b"\x01\x02"}, {},
                                                            {"oov": 0}))
        result = velkari_train("corpus.txt", "--model", f"start-{high}", *args, "--dir",
                               directory, "--quiet", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        return tmp_path / directory

    # Where the high id must be: above the tokens after the first chunk, below those after both.
    probe = train(60000, directory="probe")
    console = (probe / "console.txt").read_text().split(" Saved Successfully ")
    after_first = max(int(line.split()[1]) for line in console[0].splitlines()
                      if line.startswith("Token ")) + 1
    after_both = len(read_model_file(probe / "tokenizer").lookup) - 1
    assert 100 < after_first < after_both - 10
    high = (after_first + after_both) // 2

    full = train(high, directory="full")
    cut_model(full / "tokenizer", tmp_path / "cut", 100)
    assert len(read_model_file(tmp_path / "cut").lookup) == 100  # id 1 taken in chunk 2
    run = train(high, "--vocab-size", "100", directory="run")
    assert (run / "tokenizer").read_bytes() == (tmp_path / "cut").read_bytes()


def test_a_killed_writer_of_the_training_text_leaves_a_temporary_the_next_run_removes(tmp_path):
    line = json.dumps({"text": "word " * 2000}).encode() + b"\n"
    (tmp_path / "big.jsonl.gz").write_bytes(gzip.compress(line * 8000, compresslevel=1))
    job = subprocess.Popen([VELKARI, "train", "--chunked", "big.jsonl.gz", "--dir", "run", "--quiet"],
                           cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not list((tmp_path / "run").glob(".training-text.txt.*")):
        assert job.poll() is None and time.monotonic() < deadline
        time.sleep(0.001)
    job.kill()
    job.wait(timeout=30)
    assert list((tmp_path / "run").glob(".training-text.txt.*"))
    (tmp_path / "a.txt").write_text("abc " * 100)
    (tmp_path / "b.jsonl").write_bytes(jsonl(["one document"]))
    again = velkari_train("a.txt", "b.jsonl", "--dir", "run", "--quiet", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert sorted(path.name for path in (tmp_path / "run").iterdir()) == [
        "console.txt", "tokenizer", "train.log", "training-text.txt"]


@pytest.mark.parametrize("case", ["one-text", "several", "start-model"])
def test_names_that_are_not_utf8_train(tmp_path, case):
    name = b"caf\xe9"  # Latin-1, not UTF-8
    root = bytes(tmp_path)
    text = ("abc def " * 200).encode()
    if case == "one-text":
        files, args = {name + b".txt": text}, [name + b".txt"]
    elif case == "several":
        files, args = {name + b".txt": text, b"d.jsonl": jsonl(["one document"])}, \
            [name + b".txt", b"d.jsonl"]
    else:
        files, args = {b"a.txt": text, name + b".model": pack_model(**SMALL)}, \
            [b"a.txt", b"--model", name + b".model"]
    for file_name, data in files.items():
        with open(root + b"/" + file_name, "wb") as file:
            file.write(data)
    result = subprocess.run([VELKARI.encode(), b"train", b"--chunked", *args, b"--quiet"], cwd=tmp_path,
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert b"Traceback" not in result.stderr
    [directory] = [entry for entry in os.listdir(root) if entry.endswith(b"-train")]
    trained = velkari_tools.Model(os.fsdecode(root + b"/" + directory + b"/tokenizer"))
    assert trained.vocab_size > 1
    assert not [entry for entry in os.listdir(root + b"/" + directory) if entry.startswith(b".")]


@pytest.mark.parametrize(("call", "message"), [
    (lambda: velkari_tools.train("a.txt", "run", chunked=True, progress=False, vocab_size=2.5),
     "vocab_size must be a whole number (int), not float"),
    (lambda: velkari_tools.train("a.txt", "run", chunked=True, progress=False, vocab_size=True),
     "vocab_size must be a whole number (int), not bool"),
    (lambda: velkari_tools.encode_corpus("m", ["a.txt"], "out", processes=1.5),
     "processes must be a whole number (int), not float"),
    (lambda: velkari_tools.encode_corpus("m", ["a.txt"], "out", shard_bytes="4K"),
     "shard_bytes must be a whole number (int), not str"),
], ids=["vocab-size-float", "vocab-size-bool", "processes-float", "shard-bytes-str"])
def test_numbers_of_the_wrong_type_are_refused_before_anything_is_written(
        tmp_path, monkeypatch, call, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.txt").write_text("abc " * 10)
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a.txt"]
