"""Training end to end: chunks, the symbol table, logs, console lines and checkpoints.

Every training test runs in a temporary working directory of its own, since training writes
"tokenizer" (and maybe "log.txt") into the current directory. Training prints to file
descriptor 1 itself, so its lines are read with capfd.
"""

import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import train_reference as reference
import velkari
from conftest import (BANNER, CHUNK, CONVERTED, SEPARATOR, START, START_OF_LOG, fatal_error_of, load_model,
                      write_model)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def model(workdir):
    (workdir / "empty.model").write_bytes(bytes(24))
    return velkari.load_from_file("empty.model")


def train_bytes(model, data, print_logs=False, logs_file="train.log", name="corpus.txt"):
    Path(name).write_bytes(data)
    model.train(name, print_logs, logs_file)


def clusters(model):
    """The text of every token but "oov", by id: the clusters in first-seen order when nothing
    was merged."""
    return [model.decode([i]) for i in sorted(model.vocab()) if i != 0]


def leftover_temporaries(directory="."):
    return sorted(p.name for p in Path(directory).iterdir() if p.name.startswith("tokenizer.tmp"))


# --- One small chunk: the exact output -------------------------------------------------------

def test_three_bytes_give_one_chunk_of_exactly_those_bytes(model, capfd):
    train_bytes(model, b"abc")
    out = capfd.readouterr().out
    assert out == START + CONVERTED + BANNER
    # Only the bytes that were read: no U+0000 padding from the rest of the buffer.
    assert clusters(model) == ["a", "b", "c"]
    assert model.encode("abc") == [1, 2, 3]
    assert model.encode("\0") == [0]
    assert Path("train.log").read_bytes() == SEPARATOR.encode()
    assert not Path("log.txt").exists()
    assert leftover_temporaries() == []


@pytest.mark.parametrize(("data", "expected"), [
    (b"<|im_start|>hi<|im_end|>", ["^", "h", "i"]),
    # The end marker is replaced only after every start marker; they never overlap.
    (b"<|im_end|><|im_start|><|im_", ["^", "<", "|", "i", "m", "_"]),
    (b"<|im_start|\xcc\x81>", ["<", "|", "i", "m", "_", "s", "t", "a", "r", "|\u0301", ">"]),
    (b"a\r\nb\nc", ["a", "\r\n", "b", "\n", "c"]),
    # An ASCII letter with a combining mark is one cluster, not the letter's own id.
    (b"ee\xcc\x81e", ["e", "e\u0301"]),
    (b"x\xffy\xe2\x82", ["x", "\ufffd", "y"]),
    (b"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!", ["\U0001F44D\U0001F3FD", "!"]),
    ("Ünïcödé ☃".encode(), ["Ü", "n", "ï", "c", "ö", "d", "é", " ", "☃"]),
], ids=["markers", "marker-order", "marker-broken", "crlf", "combining", "ill-formed", "emoji",
        "latin"])
def test_clusters_get_ids_in_first_seen_order(model, data, expected):
    train_bytes(model, data)
    assert clusters(model) == expected


def merge_line(new_id, left, right, count, loop):
    return f"Token {new_id} | Merge ({left}, {right}) | {count} Times | Loop {loop}\n"


@pytest.mark.parametrize(("data", "merge_lines"), [
    (b"ab" * 20, [merge_line(3, 1, 2, 20, 0), merge_line(4, 3, 3, 19, 1)]),
    # At least 10 occurrences are merged; 9 are not, and the chunk learns nothing more.
    (b"ab" * 10, [merge_line(3, 1, 2, 10, 0)]),
    (b"ab" * 9, []),
    (b"\0" * 40, [merge_line(2, 1, 1, 39, 0), merge_line(3, 2, 2, 19, 1)]),
], ids=["ab-20", "count-10", "count-9", "nul-run"])
@pytest.mark.parametrize("print_logs", [False, True], ids=["quiet", "print-logs"])
def test_merge_lines(model, capfd, data, merge_lines, print_logs):
    train_bytes(model, data, print_logs=print_logs)
    assert capfd.readouterr().out == START + CONVERTED + "".join(merge_lines) + BANNER
    if print_logs:
        assert Path("log.txt").read_text() == "".join(merge_lines) + SEPARATOR
    else:
        assert Path("train.log").read_text() == SEPARATOR


def test_equal_counts_go_to_the_smaller_pair(workdir, capfd):
    model = load_model(workdir, lookup={0: "", 1: "x", 2: "y", 3: "a", 4: "b"},
                       unicode_lookup={"oov": 0, "x": 1, "y": 2, "a": 3, "b": 4})
    train_bytes(model, b"ab" * 10 + b"\n" + b"xy" * 10)
    assert capfd.readouterr().out == (START + CONVERTED + merge_line(6, 1, 2, 10, 0)
                                      + merge_line(7, 3, 4, 10, 1) + BANNER)


def test_known_merge_in_the_first_chunk(workdir, capfd):
    model = load_model(workdir, lookup={0: "", 1: "a", 2: "b", 3: "ab"}, merges={(1, 2): 3},
                       unicode_lookup={"oov": 0, "a": 1, "b": 2})
    train_bytes(model, b"ab" * 20 + b"c", print_logs=True)
    # The first chunk of a call goes straight to stage 2; the known pair leaves no log line.
    assert capfd.readouterr().out == (START + CONVERTED + "No News Loop count is 0\n"
                                      + merge_line(5, 3, 3, 19, 1) + BANNER)
    assert Path("log.txt").read_text() == merge_line(5, 3, 3, 19, 1) + SEPARATOR
    assert model.encode("abab") == [5]
    assert model.decode([4, 5]) == "cabab"


def test_print_logs_appends_to_log_txt_and_marks_logs_file(model, capfd):
    Path("log.txt").write_bytes(b"earlier run\n")
    Path("train.log").write_bytes(b"stale content")
    train_bytes(model, b"abc", print_logs=True)
    assert capfd.readouterr().out == START + CONVERTED + BANNER
    assert Path("train.log").read_bytes() == START_OF_LOG.encode()
    assert Path("log.txt").read_bytes() == b"earlier run\n" + SEPARATOR.encode()


def test_logs_file_named_log_txt(model):
    Path("log.txt").write_bytes(b"earlier run\n")
    train_bytes(model, b"abc", print_logs=True, logs_file="log.txt")
    assert Path("log.txt").read_bytes() == (START_OF_LOG + SEPARATOR).encode()
    train_bytes(model, b"abc", print_logs=False, logs_file="log.txt")
    assert Path("log.txt").read_bytes() == SEPARATOR.encode()


# --- Empty and failing calls ------------------------------------------------------------------

@pytest.mark.parametrize("print_logs", [False, True], ids=["quiet", "print-logs"])
def test_empty_training_file_writes_no_checkpoint(model, capfd, print_logs):
    Path("tokenizer").write_bytes(b"previous model")
    train_bytes(model, b"", print_logs=print_logs)
    assert capfd.readouterr().out == START
    assert Path("tokenizer").read_bytes() == b"previous model"
    assert Path("train.log").read_bytes() == (START_OF_LOG.encode() if print_logs else b"")
    assert Path("log.txt").exists() == print_logs
    assert model.vocab() == [0]


@pytest.mark.parametrize(("setup", "train_file", "logs_file", "message"), [
    (None, "missing.txt", "train.log",
     "Train File Not Existed: os error 2 (not found): No such file or directory"),
    (lambda: os.mkdir("folder"), "folder", "train.log",
     "Train File Not Existed: os error 21 (is a directory): Is a directory"),
    (None, "bad\0name", "train.log",
     "Train File Not Existed: invalid input: the file name contains a NUL character"),
    (lambda: Path("corpus.txt").write_text("abc"), "corpus.txt", "no/such/dir/train.log",
     "To Work: os error 2 (not found): No such file or directory"),
    (lambda: os.mkdir("logdir"), "missing.txt", "logdir",
     "To Work: os error 21 (is a directory): Is a directory"),
], ids=["missing", "directory", "nul", "log-dir-missing", "log-is-dir"])
def test_open_failures(model, capfd, setup, train_file, logs_file, message):
    if setup:
        setup()
    error = fatal_error_of(lambda: model.train(train_file, False, logs_file))
    assert str(error) == message
    assert capfd.readouterr().out == ""
    # The reserved entries were inserted before anything failed, and the object works again.
    assert model.vocab() == [0]
    assert model.encode("x") == [0]
    assert not Path("tokenizer").exists()
    if message.startswith("Train File"):
        assert Path(logs_file).read_bytes() == b""


# A log that training would empty or append to, which is the very file it reads or saves.
LOG_CLASHES = [
    ("logs-file-is-the-training-file", None, "corpus.txt", False, "corpus.txt",
     'the log file "corpus.txt" is the training file "corpus.txt"'),
    ("log-txt-is-the-training-file", None, "log.txt", True, "train.log",
     'the log file "log.txt" is the training file "log.txt"'),
    ("logs-file-is-the-checkpoint", None, "corpus.txt", True, "tokenizer",
     'the log file "tokenizer" is the checkpoint "tokenizer"'),
    ("log-txt-links-to-the-checkpoint", lambda: os.symlink("tokenizer", "log.txt"), "corpus.txt", True, "train.log",
     'the log file "log.txt" is the checkpoint "tokenizer"'),
    ("hard-link-to-the-training-file", lambda: os.link("corpus.txt", "hard.log"), "corpus.txt", False, "hard.log",
     'the log file "hard.log" is the training file "corpus.txt"'),
    ("other-name-of-the-training-file", None, "./sub/../corpus.txt", False, "corpus.txt",
     'the log file "corpus.txt" is the training file "./sub/../corpus.txt"'),
]


@pytest.mark.parametrize(("setup", "train_file", "print_logs", "logs_file", "clash"), [c[1:] for c in LOG_CLASHES],
                         ids=[c[0] for c in LOG_CLASHES])
def test_log_that_is_the_training_file_or_the_checkpoint_is_refused(model, capfd, setup, train_file, print_logs,
                                                                     logs_file, clash):
    os.mkdir("sub")
    Path("corpus.txt").write_bytes(b"ab" * 100)
    Path("tokenizer").write_bytes(bytes(24))
    if train_file == "log.txt":
        Path("log.txt").write_bytes(b"ab" * 100)
    if setup:
        setup()
    before = {path.name: path.read_bytes() for path in Path().iterdir() if path.is_file()}
    error = fatal_error_of(lambda: model.train(train_file, print_logs, logs_file))
    assert str(error) == "To Work: " + clash
    # Nothing was emptied, appended to or created, and nothing was printed.
    assert {path.name: path.read_bytes() for path in Path().iterdir() if path.is_file()} == before
    assert capfd.readouterr().out == ""
    assert model.vocab() == [0]


def test_log_in_missing_directory_with_print_logs(model):
    Path("corpus.txt").write_text("abc")
    error = fatal_error_of(lambda: model.train("corpus.txt", True, "nowhere/train.log"))
    assert str(error) == "To Work: os error 2 (not found): No such file or directory"
    assert not Path("log.txt").exists()


def test_reserved_entries_replace_what_a_model_file_held(workdir):
    model = load_model(workdir, lookup={0: "zz", 1: "a"}, unicode_lookup={"oov": 1, "a": 1})
    fatal_error_of(lambda: model.train("missing.txt", False, "train.log"))
    assert model.decode([0]) == ""
    assert model.encode("q") == [0]
    assert model.encode("a") == [1]


# --- Ids for new clusters ---------------------------------------------------------------------

@pytest.mark.parametrize(("lookup", "unicode_lookup", "data", "expected"), [
    # n entries: the first new cluster gets id n; known clusters keep theirs.
    ({0: "", 1: "a", 2: "b", 3: "ab"}, {"oov": 0, "a": 1, "b": 2}, b"cab d",
     {"c": 4, "a": 1, "b": 2, " ": 5, "d": 6}),
    # Id 3 is the entry count but already taken: new clusters take the free ids, none is
    # overwritten.
    ({0: "", 1: "a", 3: "x"}, {"oov": 0, "a": 1, "x": 3}, b"bca",
     {"b": 2, "c": 4, "a": 1, "x": 3}),
    # Without "oov" and id 0 in the file: the reserved entries come first.
    ({1: "a"}, {"a": 1}, b"ba", {"b": 2, "a": 1}),
], ids=["dense", "collision", "no-reserved"])
def test_new_clusters_take_free_ids(workdir, lookup, unicode_lookup, data, expected):
    model = load_model(workdir, lookup=lookup, unicode_lookup=unicode_lookup)
    train_bytes(model, data)
    for text, token_id in expected.items():
        assert model.encode(text) == [token_id]
        assert model.decode([token_id]) == text
    assert model.decode([0]) == ""


def test_many_distinct_clusters_keep_their_ids(model):
    # More distinct clusters than any small table of recent ones can hold, seen again in
    # another order: every occurrence must map to the id its cluster got first.
    chars = [chr(0x4E00 + i) for i in range(20_000)] + ["\u00e9", "\r\n", "\U0001F600"]
    rng = random.Random(7)
    again = chars * 2
    rng.shuffle(again)
    train_bytes(model, "".join(chars + again).encode())
    saved = reference.parse_model(Path("tokenizer").read_bytes())
    assert saved.unicode_lookup == {"oov": 0} | {c: i + 1 for i, c in enumerate(chars)}
    assert saved.merges == {}
    assert model.encode("".join(again[:50])) == [chars.index(c) + 1 for c in again[:50]]


def test_full_id_space_encodes_new_clusters_as_oov(workdir, capfd):
    lookup = {i: f"<{i}>" for i in range(1, 65536)}
    lookup[0] = ""
    model = load_model(workdir, lookup=lookup, unicode_lookup={"oov": 0, "a": 1})
    # "b" is new, so the sequence is 1 0 1 0 ...; the pair (1, 0) occurs 20 times but there is
    # no id left for it either.
    train_bytes(model, b"ab" * 20)
    assert capfd.readouterr().out == START + CONVERTED + BANNER
    assert len(model.vocab()) == 65536
    assert model.encode("b") == [0]
    assert model.decode([1, 2]) == "<1><2>"
    saved = reference.parse_model(Path("tokenizer").read_bytes())
    assert saved == reference.Model(lookup, {}, {"oov": 0, "a": 1})


@pytest.mark.parametrize(("lookup", "merges", "unicode_lookup"), [
    ({0: "", 1: "a", 3: "x", 5: "xx"}, {(3, 3): 5}, {"oov": 0, "a": 1, "x": 3}),
    ({0: "", 2: "b", 4: "ab"}, {(7, 2): 4}, {"oov": 0, "b": 2}),
], ids=["gaps", "merge-of-unknown-id"])
def test_models_with_gaps_learn_into_free_ids(workdir, capfd, lookup, merges, unicode_lookup):
    model = load_model(workdir, lookup=lookup, merges=merges, unicode_lookup=unicode_lookup)
    data = b"ab" * 20 + b"xyxyxy" * 4
    expected = reference.Model(lookup, merges, unicode_lookup)
    expected_out, _ = reference.train(expected, data)
    train_bytes(model, data)
    assert capfd.readouterr().out == expected_out
    assert reference.parse_model(Path("tokenizer").read_bytes()) == expected


# --- Checkpoints ------------------------------------------------------------------------------

def test_checkpoint_loads_back_as_the_trained_model(model):
    data = "Ünïcödé text, with a few words. Words and words.\r\n".encode() * 50
    train_bytes(model, data)
    reloaded = velkari.load_from_file("tokenizer")
    assert sorted(reloaded.vocab()) == sorted(model.vocab())
    assert [reloaded.decode([i]) for i in sorted(model.vocab())] == \
        [model.decode([i]) for i in sorted(model.vocab())]
    assert reloaded.encode(data.decode()) == model.encode(data.decode())
    # Equal models write equal files: train both once more on the same text.
    first = Path("tokenizer").read_bytes()
    train_bytes(reloaded, b"more text")
    again = Path("tokenizer").read_bytes()
    train_bytes(model, b"more text")
    assert Path("tokenizer").read_bytes() == again
    assert first != again


def test_checkpoint_cannot_replace_a_directory(model, capfd):
    os.mkdir("tokenizer")
    (Path("tokenizer") / "inside").write_bytes(b"kept")
    error = fatal_error_of(lambda: train_bytes(model, b"abc"))
    assert str(error) == "Should work: os error 21 (is a directory): Is a directory"
    assert capfd.readouterr().out == START + CONVERTED
    assert (Path("tokenizer") / "inside").read_bytes() == b"kept"
    assert leftover_temporaries() == []
    # The chunk's clusters stay in the model.
    assert clusters(model) == ["a", "b", "c"]


def test_leftovers_of_dead_runs_are_removed_and_live_ones_kept(model):
    import fcntl

    dead = int(subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                              text=True, check=True).stdout)
    live = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    try:
        Path(f"tokenizer.tmp.{dead}.0").write_bytes(b"left by a killed run")
        Path(f"tokenizer.tmp.{dead}.7").write_bytes(b"left by a killed run, still locked by another process")
        Path(f"tokenizer.tmp.{live.pid}.3").write_bytes(b"being written by a live run")
        for name in (f"tokenizer.tmp.{dead}", f"tokenizer.tmp.{dead}.x", "tokenizer.tmp..1", "tokenizer.old"):
            Path(name).write_bytes(b"not a temporary checkpoint name")
        with open(f"tokenizer.tmp.{dead}.7", "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            before = sorted(p.name for p in Path().iterdir())
            train_bytes(model, b"abc")
        after = sorted(p.name for p in Path().iterdir())
    finally:
        live.communicate(b"")
    assert set(before) - set(after) == {f"tokenizer.tmp.{dead}.0"}
    assert set(after) - set(before) == {"tokenizer"} | ({"train.log", "corpus.txt"} - set(before))


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755], ids=oct)
def test_replacing_the_checkpoint_keeps_its_mode(model, mode):
    train_bytes(model, b"abc")
    fresh = Path("tokenizer").stat().st_mode & 0o7777
    umask = os.umask(0)
    os.umask(umask)
    assert fresh == 0o666 & ~umask
    os.chmod("tokenizer", mode)
    train_bytes(model, b"abcd")
    assert Path("tokenizer").stat().st_mode & 0o7777 == mode
    assert velkari.load_from_file("tokenizer").vocab() == model.vocab()


# --- Standard output ------------------------------------------------------------------------

@pytest.mark.parametrize(("stdout", "message"), [
    ("/dev/full", "Printing to standard output failed: No space left on device"),
    (None, "Printing to standard output failed: Bad file descriptor"),
    (None, "Printing to standard output failed: Bad file descriptor"),
], ids=["full", "read-only", "closed"])
def test_failed_print_is_a_fault(workdir, request, stdout, message):
    """A closed standard output stays closed: the log file opened meanwhile must not take its
    descriptor (and receive the console lines), so the first line fails instead."""
    case = request.node.callspec.id
    Path("corpus.txt").write_text("abc")
    Path("empty.model").write_bytes(bytes(24))
    script = textwrap.dedent("""
        import os, sys, velkari
        model = velkari.load_from_file("empty.model")
        if sys.argv[1] == "read-only":
            os.dup2(os.open(os.devnull, os.O_RDONLY), 1)
        elif sys.argv[1] == "closed":
            os.close(1)
        try:
            model.train("corpus.txt", False, "train.log")
        except BaseException as error:
            sys.stderr.write("raised: " + str(error) + "\\n")
    """)
    with open(stdout or os.devnull, "w") as sink:
        result = subprocess.run([sys.executable, "-c", script, case],
                                cwd=workdir, stdout=sink, stderr=subprocess.PIPE, text=True,
                                timeout=60)
    assert result.stderr.endswith("raised: " + message + "\n")
    assert not Path("tokenizer").exists()
    assert Path("train.log").read_bytes() == b""


def test_lines_bypass_python_stdout(model, capfd, monkeypatch):
    import io
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    train_bytes(model, b"abc")
    assert sys.stdout.getvalue() == ""
    assert capfd.readouterr().out == START + CONVERTED + BANNER


# --- Chunk boundaries -----------------------------------------------------------------------

def chunk_outputs(out):
    """Standard output cut after each save banner: one piece per chunk, the start line first."""
    assert out.startswith(START)
    pieces = out[len(START):].split(BANNER)
    assert pieces[-1] == ""
    return pieces[:-1]


@pytest.mark.parametrize(("char", "cut"), [
    (char, cut) for char in ["é", "€", "\U0001F600"] for cut in range(1, len(char.encode()))
], ids=lambda value: f"{len(value.encode())}-byte" if isinstance(value, str) else f"cut-{value}")
def test_character_across_the_chunk_boundary_stays_whole(model, capfd, char, cut):
    encoded = char.encode()
    head = b"ab" * CHUNK
    data = head[:CHUNK - cut] + encoded + b"the rest of the text"
    train_bytes(model, data)
    [token] = model.encode(char)
    assert model.decode([token]) == char
    assert model.encode("\ufffd") == [0]
    assert len(chunk_outputs(capfd.readouterr().out)) == 2
    assert Path("train.log").read_bytes() == SEPARATOR.encode() * 2


def test_incomplete_sequence_at_the_end_is_a_chunk_of_its_own(model, capfd):
    train_bytes(model, b"abc\xe2\x82")
    assert clusters(model) == ["a", "b", "c", "\ufffd"]
    # The second chunk is one id: stage 1 finds no pair to try, stage 2 nothing to merge.
    assert capfd.readouterr().out == START + (CONVERTED + BANNER) * 2
    assert Path("train.log").read_bytes() == SEPARATOR.encode() * 2


@pytest.mark.parametrize(("size", "chunks"), [
    (CHUNK, 1), (CHUNK + 5, 2), (2 * CHUNK + 1, 3),
], ids=["exact", "plus-5", "two-plus-1"])
def test_chunk_count(model, capfd, size, chunks):
    data = b"abcdefghij" * (size // 10 + 1)
    train_bytes(model, data[:size])
    pieces = chunk_outputs(capfd.readouterr().out)
    assert len(pieces) == chunks
    assert all(piece.count(CONVERTED) == 1 for piece in pieces)
    assert pieces[0].startswith(CONVERTED)
    assert Path("train.log").read_bytes() == SEPARATOR.encode() * chunks
    assert velkari.load_from_file("tokenizer").decode(model.vocab()) == model.decode(model.vocab())


def test_short_last_chunk_is_only_the_bytes_read(model, capfd):
    # The second read returns "defgh": stage 1 merges its learned pairs (ties go to the smaller
    # merged id) and stops when no untried pair is left. Bytes of the first chunk left in the
    # buffer would have given a chunk of some three million ids.
    data = (b"abcdefghij" * (CHUNK // 10 + 1))[:CHUNK + 5]
    train_bytes(model, data)
    pieces = chunk_outputs(capfd.readouterr().out)
    found = "Found a match between the max occur with already learned | Pair is "
    assert pieces[1] == (
        found + "(4, 5)\n" + found + "(6, 7)\n" + found + "(13, 14)\n"
        + "Failed to find a match between the max occur with already learned | Failed Count 1\n"
        + CONVERTED)


def test_second_chunk_holds_only_its_own_bytes(model):
    # Stale bytes of the first chunk would bring "a" back into the last chunk; a marker cut by
    # the boundary stays two pieces.
    data = b"a" * (CHUNK - 5) + b"<|im_start|>" + b"z" * 10
    train_bytes(model, data)
    assert clusters(model)[:2] == ["a", "<"]
    assert model.encode("^") == [0]


def test_pipe_delivering_a_character_in_pieces(model, workdir):
    os.mkfifo("pipe")
    writer = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import os, time
            with open("pipe", "wb", buffering=0) as pipe:
                pipe.write(b"x\\xe2")
                time.sleep(0.2)
                pipe.write(b"\\x82")
                time.sleep(0.2)
                pipe.write(b"\\xacy")
        """)], cwd=workdir)
    try:
        model.train("pipe", False, "train.log")
    finally:
        writer.wait(timeout=30)
    assert "€" in clusters(model)
    assert model.encode("\ufffd") == [0]
