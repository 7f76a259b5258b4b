"""`velkari train` and velkari_tools.train choose between the whole-corpus learner (the default:
the model and its settings put in place only once whole, nothing left by Ctrl-C) and the
module's training (--chunked); options of one are refused with the other; --special gives both
trainings' models special ids that the encoders use; texts= trains from documents in memory."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import velkari
import velkari_tools
from velkari_tools.learn import learn
from conftest import words_text
from test_tools_train import VELKARI, snapshot

DOCUMENTS = [words_text(seed, 4000) for seed in range(12)]


def command(*args, cwd, timeout=120):
    return subprocess.run([VELKARI, "train", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture
def corpus(tmp_path):
    with open(tmp_path / "docs.jsonl", "w") as file:
        for text in DOCUMENTS:
            file.write(json.dumps({"text": text}) + "\n")
    return tmp_path / "docs.jsonl"


def test_the_learner_is_the_default_and_chunked_the_modules_training(tmp_path, corpus):
    learned = command(corpus.name, "--dir", "whole", "--vocab-size", "400", "--quiet",
                      cwd=tmp_path)
    assert learned.returncode == 0, learned.stderr
    assert learned.stderr == ""
    assert learned.stdout.startswith("learned 400 tokens: ")
    assert learned.stdout.rstrip().endswith("model: whole/tokenizer; settings: "
                                            "whole/tokenizer.json")
    assert sorted(os.listdir(tmp_path / "whole")) == ["tokenizer", "tokenizer.json"]
    settings = json.loads((tmp_path / "whole" / "tokenizer.json").read_text())
    assert (settings["vocab_size"], settings["tokens"], settings["chunked"]) == (400, 400, False)
    # The command's model is the learner's on the same documents, byte for byte.
    learn(None, tmp_path / "direct", texts=DOCUMENTS, vocab_size=400,
                              progress=False)
    assert (tmp_path / "whole" / "tokenizer").read_bytes() == (tmp_path / "direct").read_bytes()
    model = velkari_tools.Model(str(tmp_path / "whole" / "tokenizer"))
    assert model.decode(model.encode(DOCUMENTS[0])) == DOCUMENTS[0]

    chunked = command(corpus.name, "--chunked", "--dir", "chunks", "--quiet", cwd=tmp_path)
    assert chunked.returncode == 0, chunked.stderr
    assert chunked.stdout.startswith("trained 1 of 1 chunks in ")
    assert sorted(os.listdir(tmp_path / "chunks")) == ["console.txt", "tokenizer", "train.log",
                                                       "training-text.txt"]

    again = command(corpus.name, "--dir", "whole", "--vocab-size", "300", "--quiet",
                    cwd=tmp_path)
    assert (again.returncode, again.stderr) == (1, (
        "velkari train: whole already holds a model (whole/tokenizer); give --overwrite to "
        "replace it\n"))
    replaced = command(corpus.name, "--dir", "whole", "--vocab-size", "300", "--overwrite",
                       "--quiet", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    assert json.loads((tmp_path / "whole" / "tokenizer.json").read_text())["tokens"] == 300
    assert velkari.load_from_file(str(tmp_path / "whole" / "tokenizer")).vocab()
    # The module's training over it: the settings of the replaced model go with it.
    chunked = command(corpus.name, "--chunked", "--dir", "whole", "--overwrite", "--quiet",
                      cwd=tmp_path)
    assert chunked.returncode == 0, chunked.stderr
    assert (tmp_path / "whole" / "tokenizer").read_bytes() == \
        (tmp_path / "chunks" / "tokenizer").read_bytes()
    assert not (tmp_path / "whole" / "tokenizer.json").exists()


def test_fewer_tokens_than_asked_are_said_in_the_summary(tmp_path):
    (tmp_path / "small.txt").write_text("the cat sat on the mat " * 200)
    result = command("small.txt", "--dir", "run", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    tokens = json.loads((tmp_path / "run" / "tokenizer.json").read_text())["tokens"]
    assert result.stdout.startswith(f"learned {tokens} tokens of the 32768 asked for (the text "
                                    "gives no more: no adjacent pair is left to merge): ")


# (case, arguments after the corpus, the one line on standard error)
REFUSALS = [
    ("model-without-chunked", ["--model", "start.model"],
     "--model belongs to the chunked training: give --chunked with it"),
    ("console-size-without-chunked", ["--console-size", "1M"],
     "--console-size belongs to the chunked training: give --chunked with it"),
    ("transition-with-chunked", ["--chunked", "--transition", "300"],
     "--transition belongs to the whole-corpus training, not to --chunked"),
    ("min-cluster-count-with-chunked", ["--chunked", "--min-cluster-count", "2"],
     "--min-cluster-count belongs to the whole-corpus training, not to --chunked"),
    ("vocab-size-below-the-bytes", ["--vocab-size", "100"],
     "--vocab-size must be between 257 (id 0 and the 256 byte tokens) and 65536, not 100"),
    ("transition-below-the-bytes", ["--transition", "5"],
     "--transition must be at least 257 (id 0 and the 256 byte tokens), not 5"),
    ("special-one-cluster", ["--special", "x"],
     "special token 'x' is a single grapheme cluster, which the encoders take as ordinary "
     "text: a special token needs at least two"),
    ("special-one-cluster-chunked", ["--chunked", "--special", "<s>", "\u00e9"],
     "special token '\u00e9' is a single grapheme cluster, which the encoders take as ordinary "
     "text: a special token needs at least two"),
    ("special-twice", ["--special", "<s>", "<s>"], "special token '<s>' is given twice"),
    ("special-without-room", ["--vocab-size", "65536", "--special", "<s>"],
     "--vocab-size 65536 leaves no room for 1 special tokens: ids are 16-bit, so the size is at "
     "most 65535"),
    ("corpus-is-the-model", ["--dir", "old"],
     "old/tokenizer: the corpus is old/tokenizer, which training writes; train in another "
     "directory (--dir) or move the corpus"),
    ("model-there", ["--dir", "old", "--vocab-size", "300"],
     "old already holds a model (old/tokenizer); give --overwrite to replace it"),
    ("settings-there", ["--dir", "settings"],
     "settings already holds a model (settings/tokenizer.json); give --overwrite to replace it"),
]


@pytest.mark.parametrize(("case", "args", "message"), REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_write_nothing(tmp_path, corpus, case, args, message):
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "tokenizer").write_bytes(b"mine")
    (tmp_path / "settings").mkdir()
    (tmp_path / "settings" / "tokenizer.json").write_text("{}")
    source = "old/tokenizer" if case == "corpus-is-the-model" else corpus.name
    if "--dir" not in args:
        args = [*args, "--dir", "run"]
    before = snapshot(tmp_path)
    result = command(source, *args, "--quiet", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"velkari train: {message}\n")
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("chunked", [False, True], ids=["whole", "chunked"])
def test_special_tokens_take_the_lowest_free_ids_and_encode(tmp_path, corpus, chunked):
    extra = ["--chunked", "--vocab-size", "300"] if chunked else ["--vocab-size", "300"]
    result = command(corpus.name, *extra, "--special", "<|endoftext|>", "<pad>", "--dir", "run",
                     "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("; special tokens: <|endoftext|> = 300, <pad> = 301")
    path = str(tmp_path / "run" / "tokenizer")
    model = velkari_tools.Model(path)
    assert model.special_tokens == {"<|endoftext|>": 300, "<pad>": 301}
    text = DOCUMENTS[0][:200] + "<|endoftext|>" + DOCUMENTS[1][:200]
    ids = model.encode(text, allowed_special="all")
    assert ids.count(300) == 1 and model.decode(ids) == text
    assert 300 not in model.encode(text)  # ordinary text where it is not allowed
    if not chunked:
        settings = json.loads((tmp_path / "run" / "tokenizer.json").read_text())
        assert settings["special_tokens"] == {"<|endoftext|>": 300, "<pad>": 301}
    # Shards of the model with special tokens: the same ids as the model gives.
    encoded = subprocess.run([VELKARI, "encode", path, corpus.name, "--out", "shards", "--quiet"],
                             cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert encoded.returncode == 0, encoded.stderr
    shards = [list(map(int, ids)) for ids in velkari_tools.read_shards(tmp_path / "shards")]
    assert [model.decode(ids) for ids in shards] == DOCUMENTS


def signal_while_counting(job, directory, number):
    """Sends `number` to a learning `job` once it works in `directory` (its scratch directory is
    there, so counting has begun): the job's (stdout, stderr)."""
    deadline = time.monotonic() + 60
    while not directory.exists() or not list(directory.glob(".learning-*")):
        assert job.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)
    time.sleep(0.2)
    job.send_signal(number)
    return job.communicate(timeout=60)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
@pytest.mark.parametrize("where", ["new-directory", "existing-directory"])
def test_a_signal_while_counting_leaves_no_model(tmp_path, number, where):
    with open(tmp_path / "big.jsonl", "w") as file:
        line = json.dumps({"text": "some words to count, again and again"}) + "\n"
        file.write(line * 600_000)  # about 30 MB of short documents: seconds of counting
    if where == "existing-directory":
        (tmp_path / "run").mkdir()
        (tmp_path / "run" / "notes.txt").write_text("mine")
    before = snapshot(tmp_path / "run") if where == "existing-directory" else {}
    job = subprocess.Popen([VELKARI, "train", "big.jsonl", "--dir", "run"], cwd=tmp_path,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stdout, stderr = signal_while_counting(job, tmp_path / "run", number)
    assert (job.returncode, stdout) == (130, "")
    assert "counting" in stderr and "merges" not in stderr  # stopped while it counted
    assert stderr.splitlines()[-1].split("\r")[-1].strip() == (
        "velkari train: interrupted: nothing learned, no model written in run")
    if where == "new-directory":
        assert sorted(os.listdir(tmp_path)) == ["big.jsonl"]
    else:
        assert snapshot(tmp_path / "run") == before


def test_python_texts_train_as_the_documents_of_a_file(tmp_path, corpus, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = velkari_tools.train(texts=iter(DOCUMENTS), vocab_size=350, progress=False)
    assert model.path == str(Path("texts-train") / "tokenizer")
    from_file = velkari_tools.train(corpus.name, "file", vocab_size=350, progress=False)
    assert model.file_bytes == from_file.file_bytes
    # Inputs and texts together: the inputs' documents, then the texts.
    both = velkari_tools.train(corpus.name, "both", texts=DOCUMENTS[:2], vocab_size=350,
                               progress=False, special=["<|endoftext|>"])
    assert both.special_tokens == {"<|endoftext|>": 350}
    assert json.loads(Path("both/tokenizer.json").read_text())["counted_bytes"] == \
        sum(len(text.encode()) for text in DOCUMENTS + DOCUMENTS[:2])

    chunked = velkari_tools.train(texts=DOCUMENTS, directory="chunked", chunked=True,
                                  progress=False)
    chunked_file = velkari_tools.train(corpus.name, "chunked-file", chunked=True, progress=False)
    assert chunked.file_bytes == chunked_file.file_bytes
    assert Path("chunked/training-text.txt").read_bytes() == \
        Path("chunked-file/training-text.txt").read_bytes()


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: velkari_tools.train(texts="one text", directory="run"), velkari_tools.TrainError,
     "texts must be an iterable of str, not a str"),
    (lambda: velkari_tools.train(texts=["a", b"b"], directory="run", chunked=True),
     velkari_tools.TrainError, "texts[1] must be str, not bytes"),
    (lambda: velkari_tools.train(directory="run"), velkari_tools.TrainError,
     "no input to train on"),
    (lambda: velkari_tools.train(texts=["a b"], directory="run", model="start.model"),
     velkari_tools.TrainError, "--model belongs to the chunked training: give --chunked with it"),
    (lambda: velkari_tools.train(texts=[""], directory="run"), velkari_tools.TrainError,
     "the text is empty: nothing learned, no model written in run"),
], ids=["texts-a-str", "texts-not-str-chunked", "nothing", "model-without-chunked", "empty"])
def test_python_refusals(tmp_path, monkeypatch, call, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    assert os.listdir(tmp_path) == []


def test_names_that_are_not_utf8_learn(tmp_path):
    root = os.fsencode(tmp_path)
    with open(root + b"/caf\xe9.txt", "w") as file:
        file.write(words_text(3, 20_000))
    result = subprocess.run([VELKARI.encode(), b"train", b"caf\xe9.txt", b"--dir", b"r\xe9",
                             b"--vocab-size", b"300", b"--quiet"], cwd=tmp_path,
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    model = velkari_tools.Model(os.fsdecode(root + b"/r\xe9/tokenizer"))
    assert model.vocab_size == 300


def test_a_killed_learners_scratch_is_removed_by_the_next_training(tmp_path, corpus):
    (tmp_path / "run").mkdir()
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    for pid in (dead.pid, os.getpid()):  # a learner that was killed, and one still running
        scratch = tmp_path / "run" / f".learning-{pid}-abc"
        scratch.mkdir()
        (scratch / "tokenizer").write_bytes(b"half")
    result = command(corpus.name, "--dir", "run", "--vocab-size", "300", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path / "run")) == [f".learning-{os.getpid()}-abc", "tokenizer",
                                                    "tokenizer.json"]


PYTHON_LEARNER = """
import sys
import time
import velkari_tools

def slowly(lines):  # texts from a slow source: the signal comes while they are counted
    for line in lines:
        time.sleep(0.0005)
        yield line

try:
    velkari_tools.train(texts=slowly(open(sys.argv[1])), directory="run")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


@pytest.mark.parametrize(("number", "status", "printed"), [
    (signal.SIGINT, 0, "KeyboardInterrupt\n"), (signal.SIGTERM, -signal.SIGTERM, "")],
    ids=["ctrl-c", "sigterm"])
def test_python_learner_stops_on_a_signal_and_leaves_no_model(tmp_path, number, status, printed):
    with open(tmp_path / "big.txt", "w") as file:
        file.write("some words to count, again and again\n" * 20_000)
    job = subprocess.Popen([sys.executable, "-c", PYTHON_LEARNER, "big.txt"], cwd=tmp_path,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stdout, stderr = signal_while_counting(job, tmp_path / "run", number)
    assert (job.returncode, stdout) == (status, printed)
    assert "merges" not in stderr
    assert sorted(os.listdir(tmp_path)) == ["big.txt"]
