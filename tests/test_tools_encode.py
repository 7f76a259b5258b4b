"""`velkari encode` and velkari_tools.encode_corpus / read_shards: the same bytes from any number
of processes and from a Dask cluster, resumable after a kill, bad documents named by file and
line, every read and every process bounded, damaged or changed files found. Real processes, a
real LocalCluster and real files throughout."""

import gzip
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import velkari
from conftest import run_bounded
from velkari_tools import CorpusError, Model, SpecialTokenError, encode_corpus, read_shards
from velkari_tools.cli import encode_summary
from velkari_tools.modelfile import pack_model
from velkari_tools.vocab import write_empty_model

VELKARI = str(Path(sys.executable).parent / "velkari")

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Tokens are made of whole grapheme clusters: caf\u00e9, na\u00efve, e\u0301, a\u0308.",
    "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e, "
    "\u0915\u094d\u0937\u0924\u094d\u0930\u093f\u092f",
    "\u3053\u3093\u306b\u3061\u306f\u4e16\u754c",
    "\U0001F469\u200d\U0001F469\u200d\U0001F467 \U0001F1EB\U0001F1F7 \U0001F3F3\ufe0f\u200d\U0001F308",
    "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
    "tab\there, \"quotes\" and a backslash \\ too",
    "\ufffd",  # what bytes that are not UTF-8 become
]


def documents(seed, count, longest=1500):
    rng = random.Random(seed)
    docs = []
    for _ in range(count):
        text = ""
        while len(text) < rng.randint(0, longest):
            text += rng.choice(SENTENCES) + rng.choice([" ", "\n", "\r\n", ""])
        docs.append(text)
    return docs


def jsonl(docs, field="body"):
    return "".join(json.dumps({"id": i, field: text}) + "\n" for i, text in enumerate(docs))


def run(*args, cwd, check=True):
    result = subprocess.run([VELKARI, *args], capture_output=True, text=True, cwd=cwd)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def files_of(directory):
    return {path.name: path.read_bytes() for path in sorted(Path(directory).iterdir())}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A model that knows every cluster of the corpus, and inputs of all four kinds."""
    root = tmp_path_factory.mktemp("corpus")
    (root / "train.txt").write_bytes(("\n".join(SENTENCES) + "\r\n").encode() * 40)
    run("train", "--chunked", "train.txt", "--dir", "trained", "--quiet", cwd=root)
    first, second = documents(1, 60), documents(2, 20)
    (root / "a.jsonl").write_text(jsonl(first[:30]) + "\n" + jsonl(first[30:]))  # a blank line
    (root / "b.txt").write_bytes(b"bad \xff byte, cut \xe2\x82 sequence " + first[0].encode())
    with gzip.open(root / "c.jsonl.gz", "wt") as file:
        file.write(jsonl(second))
    with gzip.open(root / "d.txt.gz", "wb") as file:
        file.write(second[0].encode())
    (root / "e.txt").write_bytes(b"")
    inputs = ["a.jsonl", "b.txt", "c.jsonl.gz", "d.txt.gz", "e.txt"]
    expected = [*first, "bad \ufffd byte, cut \ufffd sequence " + first[0], *second, second[0], ""]
    assert len(expected) == sum(DOCUMENTS_PER_INPUT)
    return root, inputs, expected


DOCUMENTS_PER_INPUT = [60, 1, 20, 1, 1]


@pytest.fixture(scope="module")
def reference(corpus):
    root, inputs, _ = corpus
    run("encode", "trained/tokenizer", *inputs, "--encoding", "module", "--out", "one",
        "--field", "body", "--shard-bytes", "4K", "--processes", "1", cwd=root)
    return root / "one"


@pytest.fixture(scope="module")
def byte_model(corpus):
    """bytes/tokenizer: a byte-fallback model trained on English alone, which the rank-order
    encoding turns every text into ids that decode back exactly."""
    root = corpus[0]
    (root / "bytes").mkdir()
    write_empty_model(root / "bytes" / "start", byte_fallback=True)
    (root / "bytes" / "english.txt").write_text((SENTENCES[0] + "\n") * 50)
    start = velkari.load_from_file(str(root / "bytes" / "start"))
    previous = os.getcwd()
    os.chdir(root / "bytes")  # training writes "tokenizer" here
    try:
        start.train("english.txt", False, "train.log")
    finally:
        os.chdir(previous)
    return "bytes/tokenizer"


@pytest.fixture(scope="module")
def ranked_reference(corpus, byte_model):
    root, inputs, _ = corpus
    run("encode", byte_model, *inputs, "--ranked", "--out", "one-ranked", "--field", "body",
        "--shard-bytes", "4K", "--processes", "1", cwd=root)
    return root / "one-ranked"


# encoding: (model, options, the fixture of its 1-process run)
ENCODINGS = {"encode": ("trained/tokenizer", ["--encoding", "module"], "reference"),
             "ranked": ("bytes/tokenizer", ["--ranked"], "ranked_reference")}


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_two_processes_write_the_bytes_of_one(corpus, encoding, request):
    root, inputs, _ = corpus
    model, options, one = ENCODINGS[encoding]
    reference = request.getfixturevalue(one)
    result = run("encode", model, *inputs, *options, "--out", f"two-{encoding}", "--field",
                 "body", "--shard-bytes", "4K", "--processes", "2", cwd=root)
    assert files_of(root / f"two-{encoding}") == files_of(reference)
    assert "encode: 100%" in result.stderr  # the progress bar reached the end
    assert result.stdout.startswith("83 documents: ")


def test_documents_decode_back_and_the_manifest_counts_them(corpus, reference):
    root, inputs, expected = corpus
    model = Model(root / "trained" / "tokenizer")
    arrays = list(read_shards(reference))
    assert [model.decode(ids) for ids in arrays] == expected
    assert [ids.tolist() for ids in arrays] == [model.encode(text, encoding="module") for text in expected]
    assert all(ids.dtype.name == "uint16" for ids in arrays)

    manifest = json.loads((reference / "manifest.json").read_bytes())
    shards = manifest.pop("shards")
    ends = [sum(DOCUMENTS_PER_INPUT[:i + 1]) for i in range(len(inputs))]
    per_input = [(expected[end - count:end], arrays[end - count:end])
                 for end, count in zip(ends, DOCUMENTS_PER_INPUT)]
    assert manifest == {
        "model": {"path": "trained/tokenizer", "sha256": model.sha256,
                  "size": len(model.file_bytes)},
        "vocab_size": max(model.vocab()) + 1,
        "unicode_version": "17.0.0",
        "encoding": "encode",
        "special_tokens": {},
        "bos": None,
        "eos": None,
        "field": "body",
        "split": "none",
        "shard_bytes": 4096,
        "inputs": [{"path": name, "size": (root / name).stat().st_size,
                    "documents": len(texts), "bad_documents": 0,
                    "text_bytes": sum(len(text.encode()) for text in texts),
                    "tokens": sum(len(ids) for ids in ids_of), "oov_tokens": 0}
                   for name, (texts, ids_of) in zip(inputs, per_input)],
        "documents": len(expected),
        "bad_documents": 0,
        "bytes": sum((root / name).stat().st_size for name in inputs),
        "text_bytes": sum(len(text.encode()) for text in expected),
        "tokens": sum(len(ids) for ids in arrays),
        "oov_tokens": 0,
        "invalid_utf8_bytes": 3,
    }
    assert len(shards) > 4 and sum(shard["documents"] for shard in shards) == len(expected)
    assert sorted(files_of(reference)) == sorted(
        [".encode.lock", "manifest.json"] + [f"{shard['name']}.{ext}" for shard in shards
                                             for ext in ("bin", "idx", "json")])
    for shard in shards:  # each shard's files as the manifest and the shard's .json record them
        record = json.loads((reference / f"{shard['name']}.json").read_bytes())
        assert {key: record[key] for key in shard} == shard
        for ext in ("bin", "idx"):
            digest = hashlib.sha256((reference / f"{shard['name']}.{ext}").read_bytes())
            assert shard[f"{ext}_sha256"] == digest.hexdigest()


def test_ranked_shards_are_the_ranked_ids_and_decode_back_exactly(corpus, byte_model,
                                                                 ranked_reference):
    root, _, expected = corpus
    model = Model(root / byte_model)
    arrays = list(read_shards(ranked_reference))
    assert [ids.tolist() for ids in arrays] == [model.encode_ranked(text) for text in expected]
    assert [model.decode(ids) for ids in arrays] == expected  # nothing lost, Hindi to emoji
    manifest = json.loads((ranked_reference / "manifest.json").read_bytes())
    assert (manifest["encoding"], manifest["oov_tokens"]) == ("ranked", 0)
    assert {json.loads((ranked_reference / f"{shard['name']}.json").read_bytes())["encoding"]
            for shard in manifest["shards"]} == {"ranked"}


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_dask_local_cluster_writes_the_same_bytes(corpus, encoding, request, monkeypatch):
    pytest.importorskip("distributed", reason="dask[distributed] (the velkari[dask] extra) "
                                              "is not installed")
    root, inputs, _ = corpus
    model, _, one = ENCODINGS[encoding]
    reference = request.getfixturevalue(one)
    monkeypatch.chdir(root)  # paths as the other runs named them, so the manifests agree
    encode_corpus(model, inputs, f"dask-{encoding}", processes=2, dask="local",
                  field="body", shard_bytes=4096, ranked=encoding == "ranked")
    assert files_of(root / f"dask-{encoding}") == files_of(reference)


def test_a_killed_run_resumes_to_the_same_bytes(tmp_path, corpus):
    root = corpus[0]
    (tmp_path / "big.jsonl").write_text(jsonl(documents(3, 3000, longest=4000)))
    model = str(root / "trained" / "tokenizer")
    args = ["encode", model, "big.jsonl", "--field", "body", "--shard-bytes", "16K"]
    run(*args, "--out", "whole", "--processes", "1", "--quiet", cwd=tmp_path)

    job = subprocess.Popen([VELKARI, *args, "--out", "part", "--processes", "2"], cwd=tmp_path,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    deadline = time.monotonic() + 60
    while len(list((tmp_path / "part").glob("shard-*.json"))) < 4:
        assert job.poll() is None and time.monotonic() < deadline
        time.sleep(0.005)
    os.killpg(job.pid, signal.SIGKILL)  # the command and its workers, as a kill of the job
    job.wait()
    finished = {path.name: path.stat() for path in (tmp_path / "part").glob("shard-*")
                if (tmp_path / "part" / (path.name.split(".")[0] + ".json")).exists()}
    assert not (tmp_path / "part" / "manifest.json").exists()
    shards = len(json.loads((tmp_path / "whole" / "manifest.json").read_bytes())["shards"])
    assert 0 < len(finished) < 3 * shards

    run(*args, "--out", "part", "--processes", "2", cwd=tmp_path)
    assert files_of(tmp_path / "part") == files_of(tmp_path / "whole")
    for name, before in finished.items():  # finished shards were kept, not written again
        after = (tmp_path / "part" / name).stat()
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_a_shard_cut_short_is_encoded_again(corpus, reference, tmp_path):
    root, inputs, _ = corpus
    out = tmp_path / "out"
    shutil.copytree(reference, out)
    expected = files_of(out)
    with open(out / "shard-00001.bin", "r+b") as file:  # as a crash of the machine may leave it
        file.truncate(3)
    run("encode", "trained/tokenizer", *inputs, "--encoding", "module", "--out", str(out), "--field", "body",
        "--shard-bytes", "4K", "--processes", "1", cwd=root)
    assert files_of(out) == expected


BAD_LINES = [
    ("malformed", b'{"body": "unfinished"', "malformed JSON: Expecting ',' delimiter (column 22)"),
    ("missing-field", b'{"text": "other field", "id": 7}',
     'no field "body" (the field --field names); the line has the fields "text", "id"'),
    ("missing-field-of-many", json.dumps({f"f{n}": n for n in range(10)}).encode(),
     'no field "body" (the field --field names); the line has the fields "f0", "f1", "f2", '
     '"f3", "f4", "f5", "f6", "f7" and 2 more'),
    ("missing-field-of-none", b'{}', 'no field "body" (the field --field names); the line has '
                                     "no fields"),
    ("not-a-string", b'{"body": ["a", "b"]}', 'the field "body" is an array, not a string'),
    ("not-an-object", b'"just a string"', "the line is a string, not an object"),
    ("not-utf8", b'{"body": "caf\xe9"}', "the line is not UTF-8 (byte 14)"),
    ("lone-surrogate", b'{"body": "\\ud800"}', "the text holds an unpaired surrogate (\\ud800)"),
]


@pytest.mark.parametrize(("line", "reason"), [case[1:] for case in BAD_LINES],
                         ids=[case[0] for case in BAD_LINES])
def test_bad_line_is_named_and_nothing_finished_is_lost(tmp_path, corpus, line, reason):
    root = corpus[0]
    model = str(root / "trained" / "tokenizer")
    good = jsonl(documents(4, 80)).encode().splitlines(keepends=True)
    (tmp_path / "first.jsonl").write_bytes(b"".join(good[:40]))
    (tmp_path / "second.jsonl").write_bytes(b"".join(good[40:76]) + line + b"\n"
                                           + b"".join(good[76:]))
    args = ["encode", model, "first.jsonl", "second.jsonl", "--out", "out", "--field", "body",
            "--shard-bytes", "2K", "--processes", "1", "--quiet"]
    failed = run(*args, cwd=tmp_path, check=False)
    assert failed.returncode == 1
    assert failed.stderr == f"velkari encode: second.jsonl:37: {reason}\n"
    # Shards are done one after the other here: every shard before the bad line's is kept. A
    # shard is a 2K part of the inputs laid end to end in which some line starts.
    starts = [0]
    for line_bytes in [*good[:76], line + b"\n"]:
        starts.append(starts[-1] + len(line_bytes))
    parts = sorted({start // 2048 for start in starts})
    bad_shard = parts.index(starts[-2] // 2048)
    kept = {path.name: path.stat().st_mtime_ns for path in (tmp_path / "out").glob("shard-*")}
    assert sorted(kept) == [f"shard-{index:05d}.{ext}" for index in range(bad_shard)
                            for ext in ("bin", "idx", "json")]

    run(*args, "--skip-bad", cwd=tmp_path)
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_bytes())
    assert (manifest["documents"], manifest["bad_documents"]) == (80, 1)
    for name, written in kept.items():
        assert (tmp_path / "out" / name).stat().st_mtime_ns == written


def test_any_name_is_text_and_compressed_data_is_refused_by_every_command(tmp_path, corpus):
    """One rule for the kind of an input, the same for training: a name that is not .jsonl is
    text, and compressed data in a file not named .gz is refused, naming what it looks like,
    with nothing written."""
    model = str(corpus[0] / "trained" / "tokenizer")
    (tmp_path / "data.csv").write_text("a,b\n")
    run("encode", model, "data.csv", "--out", "out", "--quiet", cwd=tmp_path)
    assert Model(model).decode(next(iter(read_shards(tmp_path / "out")))) == "a,b\n"
    (tmp_path / "packed.md").write_bytes(gzip.compress(b"some text\n"))
    for command in (["encode", model, "packed.md", "--out", "refused"],
                    ["train", "--chunked", "packed.md", "--dir", "refused"]):
        failed = run(*command, "--quiet", cwd=tmp_path, check=False)
        assert (failed.returncode, failed.stderr) == (1, (
            f"velkari {command[0]}: packed.md: not a text file: it looks like gzip-compressed "
            "data (name it .gz to use what it holds)\n"))
        assert not (tmp_path / "refused").exists()


# ---------------------------------------------------------------------------------------------
# Text files cut into paragraphs or lines


def split_plainly(data, split):
    """What --split makes of a file's bytes, written as plainly as it is said: lines end at
    "\n"; a blank line holds nothing but spaces, tabs, "\r", "\f" and "\v"; a paragraph is its
    lines as they stand without the line end of the last one; a line loses its line end."""
    if split == "none":
        return [data]
    lines = re.findall(rb"[^\n]*\n|[^\n]+$", data)
    if split == "lines":
        return [re.sub(rb"\r?\n$", b"", line) for line in lines if line.strip()]
    paragraphs, current = [], []
    for line in [*lines, b""]:
        if line.strip():
            current.append(line)
        elif current:
            paragraphs.append(re.sub(rb"\r?\n$", b"", b"".join(current)))
            current = []
    return paragraphs


# name: (the file's bytes, split, its documents)
SPLIT_CASES = {
    "paragraphs": (b"one\ntwo\n\nthree\n", "paragraphs", ["one\ntwo", "three"]),
    "blank-lines-with-spaces": (b"one\n \t \ntwo  \n\f\v\r\nthree", "paragraphs",
                                ["one", "two  ", "three"]),
    "crlf": (b"one\r\ntwo\r\n\r\nthree\r\n", "paragraphs", ["one\r\ntwo", "three"]),
    "no-trailing-newline": (b"one\n\ntwo", "paragraphs", ["one", "two"]),
    "consecutive-blank-lines": (b"one\n\n\n  \n\r\n\ntwo\n\n\n", "paragraphs", ["one", "two"]),
    "starts-with-blank-lines": (b"\n  \n\n caf\xc3\xa9\n\xf0\x9f\x98\x80\n", "paragraphs",
                                [" caf\u00e9\n\U0001F600"]),
    "only-blank-lines": (b" \n\n\t", "paragraphs", []),
    "lines": (b"one\n  \ntwo\r\n\nthree  ", "lines", ["one", "two", "three  "]),
    "lines-blank-start": (b"\r\n\n caf\xc3\xa9 \n", "lines", [" caf\u00e9 "]),
    "none": (b"one\n\ntwo\n", "none", ["one\n\ntwo\n"]),
}


@pytest.mark.parametrize("suffix", [".txt", ".txt.gz"])
@pytest.mark.parametrize(("data", "split", "expected"), SPLIT_CASES.values(),
                         ids=SPLIT_CASES.keys())
def test_split_cuts_a_text_file_into_documents(tmp_path, corpus, byte_model, suffix, data, split,
                                               expected):
    assert [text.encode() for text in expected] == split_plainly(data, split)
    name = "x" + suffix
    (tmp_path / name).write_bytes(gzip.compress(data) if suffix.endswith(".gz") else data)
    run("encode", str(corpus[0] / byte_model), name, "--ranked", "--split", split, "--out", "out",
        "--quiet", cwd=tmp_path)
    model = Model(corpus[0] / byte_model)
    assert [model.decode(ids) for ids in read_shards(tmp_path / "out")] == expected
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_bytes())
    assert (manifest["split"], manifest["inputs"][0]["documents"]) == (split, len(expected))


def random_text(seed):
    """Lines of words, blank lines of every kind, "\n" and "\r\n", now and then no final
    newline: paragraphs and lines of all lengths."""
    rng = random.Random(seed)
    lines = []
    for _ in range(rng.randint(0, 300)):
        if rng.random() < 0.3:
            line = rng.choice(["", " ", "\t \r", "\f", "   \v "])
        else:
            line = " ".join(rng.choice(["a", "bc", "caf\u00e9", "\u0928\u092e", "\U0001F600", " "])
                            for _ in range(rng.randint(1, 12 if rng.random() < 0.9 else 400)))
        lines.append(line + rng.choice(["\n", "\r\n"]))
    text = "".join(lines)
    return (text[:-1] if text and rng.random() < 0.3 else text).encode()


@pytest.mark.parametrize("split", ["paragraphs", "lines"])
@pytest.mark.parametrize("shard_bytes", [1, 7, 64, 4 << 20])
def test_split_documents_are_the_same_whatever_the_shard_size(tmp_path, corpus, byte_model, split,
                                                              shard_bytes):
    model = Model(corpus[0] / byte_model)
    names = []
    for seed in range(6):
        names.append(str(tmp_path / f"{seed}.txt"))
        Path(names[-1]).write_bytes(random_text(seed))
    manifest = encode_corpus(model, names, tmp_path / "out", processes=1, ranked=True,
                             split=split, shard_bytes=shard_bytes)
    expected = [text for name in names for text in split_plainly(Path(name).read_bytes(), split)]
    assert [model.decode(ids).encode() for ids in read_shards(tmp_path / "out")] == expected
    # Every byte of every file is counted once, in the shard where it starts.
    assert manifest["bytes"] == sum(os.path.getsize(name) for name in names)
    assert manifest["documents"] == len(expected)


# A paragraph, and a line, too long for a bound of 8 bytes; lines 5 and 6 (8 bytes with "\r\n").
OVER_THE_BOUND = b"\n  \none\r\n\r\ntwo two two\nthree\n\nfour \t\r\n"


@pytest.mark.parametrize("shard_bytes", [1, 4 << 20])
@pytest.mark.parametrize("suffix", [".txt", ".txt.gz"])
@pytest.mark.parametrize(("split", "reason", "documents"), [
    ("paragraphs", "x{suffix}:5: the paragraph is longer than 8 bytes, the bound on one document",
     ["one", "four \t"]),
    ("lines", "x{suffix}:5: the line is longer than 8 bytes, the bound on one document",
     ["one", "three", "four \t"]),
], ids=["paragraphs", "lines"])
def test_a_document_over_the_bound_is_named_by_its_first_line(tmp_path, corpus, byte_model,
                                                              monkeypatch, shard_bytes, suffix,
                                                              split, reason, documents):
    monkeypatch.chdir(tmp_path)  # the file named as given
    name = "x" + suffix
    (tmp_path / name).write_bytes(gzip.compress(OVER_THE_BOUND) if suffix.endswith(".gz")
                                  else OVER_THE_BOUND)
    model = Model(corpus[0] / byte_model)
    options = dict(processes=1, ranked=True, split=split, shard_bytes=shard_bytes,
                   max_document_bytes=8)
    with pytest.raises(CorpusError) as raised:
        encode_corpus(model, [name], "out", **options)
    assert str(raised.value) == reason.format(suffix=suffix)
    manifest = encode_corpus(model, [name], "out", skip_bad=True, **options)
    assert [model.decode(ids) for ids in read_shards("out")] == documents
    assert manifest["inputs"][0]["bad_documents"] == 1


def test_a_document_that_fails_in_a_batch_is_found_and_named(tmp_path):
    """Documents are encoded in batches; the one a batch fails on is still named by its line.
    A model without "oov" fails on the first cluster it does not know ("encode_corpus" refuses
    such a model before any document, so the shard is encoded here directly)."""
    from velkari_tools.corpus.plan import EncodeSettings, list_inputs, plan_shards
    from velkari_tools.corpus.shards import encode_shard

    model = Model.from_bytes(pack_model({0: b"", 1: "a"}, {}, {"a": 1}))
    (tmp_path / "x.txt").write_text("a\naa\n\na-a\naaa\n")
    for skip_bad in (False, True):
        [task] = plan_shards(list_inputs([str(tmp_path / "x.txt")], "lines"), 1 << 20)
        settings = EncodeSettings(out=str(tmp_path), field="text", skip_bad=skip_bad,
                                  shard_bytes=1 << 20, max_document_bytes=1 << 20,
                                  encoding="encode", split="lines", run_digest="run")
        if not skip_bad:
            with pytest.raises(CorpusError) as raised:
                encode_shard(model, settings, task)
            assert str(raised.value) == (f"{tmp_path}/x.txt:4: cannot encode it: required value "
                                         'was absent: no entry for "oov" in unicode_lookup')
            continue
        record = encode_shard(model, settings, task)
        assert (record["documents"], record["bad_documents"], record["tokens"]) == (3, 1, 6)


# ---------------------------------------------------------------------------------------------
# The summary


def summary_of(documents, text_bytes, tokens, oov_tokens, shards=1, bad_documents=0,
               invalid_utf8_bytes=0):
    manifest = dict(documents=documents, text_bytes=text_bytes, tokens=tokens,
                    oov_tokens=oov_tokens, shards=[{}] * shards, bad_documents=bad_documents,
                    invalid_utf8_bytes=invalid_utf8_bytes, inputs=[{"path": "a.txt",
                                                                    "oov_tokens": oov_tokens}])
    return encode_summary(manifest, "out")


@pytest.mark.parametrize(("counts", "line"), [
    ((12345, 61_234_567, 20_123_456, 60_370, 15), "12345 documents: 61.2 MB of text -> 20.1 M ids "
     "(3.04 bytes per id), 0.3 % out of vocabulary; 15 shards"),
    ((1, 812, 300, 0), "1 document: 812 bytes of text -> 300 ids (2.71 bytes per id), 0.0 % out "
     "of vocabulary; 1 shard"),
    ((7, 2_500_000_000, 999_999, 1, 2, 3, 4), "7 documents: 2.5 GB of text -> 1000.0 k ids "
     "(2500.00 bytes per id), < 0.1 % out of vocabulary; 2 shards, 3 bad documents skipped, 4 "
     "bytes that were not UTF-8 replaced"),
    ((0, 0, 0, 0), "0 documents: 0 bytes of text -> 0 ids; 1 shard"),
], ids=["large", "one", "bad-and-invalid", "empty"])
def test_the_summary_line_gives_text_bytes_ids_and_the_oov_share(counts, line):
    assert summary_of(*counts) == (f"{line}; manifest: out/manifest.json", None)


@pytest.mark.parametrize(("oov_tokens", "warned"), [(10, False), (11, True)])
def test_more_than_one_percent_of_oov_ids_is_warned_of(oov_tokens, warned):
    assert (summary_of(5, 4000, 1000, oov_tokens)[1] is not None) == warned


GREEK = "\u03b1\u03b2\u03b3 \u03b4\u03b5\u03b6 "  # letters the model never saw
# name: (the files, whether --ranked with the byte-fallback model, the input warned of)
OOV_RUNS = {
    "most-in-the-second": ({"a.txt": SENTENCES[0] * 20, "b.txt": GREEK * 30,
                            "c.txt": SENTENCES[0] + GREEK * 3}, False, "b.txt"),
    "below-one-percent": ({"a.txt": "".join(SENTENCES) * 4 + GREEK[0]}, False, None),
    "byte-fallback": ({"a.txt": SENTENCES[0] * 20, "b.txt": GREEK * 30}, True, None),
}


@pytest.mark.parametrize(("files", "ranked", "warned"), OOV_RUNS.values(), ids=OOV_RUNS.keys())
def test_the_summary_and_the_oov_warning_of_a_run(tmp_path, corpus, byte_model, files, ranked,
                                                  warned):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    model = str(corpus[0] / (byte_model if ranked else "trained/tokenizer"))
    result = run("encode", model, *files, *(["--ranked"] if ranked else ["--encoding", "module"]),
                 "--out", "out",
                 "--quiet", cwd=tmp_path)
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_bytes())
    text_bytes, tokens, oov = manifest["text_bytes"], manifest["tokens"], manifest["oov_tokens"]
    assert text_bytes == sum(len(text.encode()) for text in files.values())
    assert [entry["oov_tokens"] for entry in manifest["inputs"]] == [
        0 if ranked else sum(letter in GREEK and letter != " " for letter in text)
        for text in files.values()]  # one oov id for each letter the model does not know
    share = f"{100 * oov / tokens:.1f}"
    assert tokens < 1000 < text_bytes < 1_000_000, (tokens, text_bytes)
    assert result.stdout == (
        f"{len(files)} document{'s' if len(files) > 1 else ''}: {text_bytes / 1000:.1f} kB of "
        f"text -> {tokens} ids ({text_bytes / tokens:.2f} bytes per id), {share} % out of "
        "vocabulary; 1 shard; manifest: out/manifest.json\n")
    if warned is None:
        assert result.stderr == ""
    else:
        most = manifest["inputs"][list(files).index(warned)]["oov_tokens"]
        assert result.stderr == (
            f"velkari encode: warning: {share} % of the ids are the out-of-vocabulary id (text "
            f"that the model does not know, which decodes to nothing), most of them from "
            f"{warned} ({most} ids); the rank-order encoding with a byte-fallback model loses "
            "nothing: train with `velkari train --byte-fallback` and encode without "
            "--encoding module\n")


# ---------------------------------------------------------------------------------------------
# Bounds, damaged inputs, processes, damaged outputs

MiB = 1 << 20
BOUND = 256 * MiB  # the largest document, decompressed


def group_processes(group):
    """The live processes of a process group, from /proc."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[2]) == group and fields[0] != "Z":
                found.append(int(entry.name))
    return found


def assert_group_ends(group, seconds=15):
    deadline = time.monotonic() + seconds
    while group_processes(group) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert group_processes(group) == []


def wait_for_shards(job, out, count=1):
    deadline = time.monotonic() + 60
    while len(list(Path(out).glob("shard-*.json"))) < count:
        assert job.poll() is None and time.monotonic() < deadline
        time.sleep(0.005)


@pytest.fixture(scope="module")
def big(corpus):
    """A .jsonl file of a few seconds of work in 16K shards."""
    path = corpus[0] / "big.jsonl"
    path.write_text(jsonl(documents(3, 3000, longest=4000)))
    return path


def long_line_files(tmp_path, name, make):
    good = b'{"body": "fine"}\n'
    path = tmp_path / name
    make(path, good)
    (tmp_path / "after.jsonl").write_bytes(good)
    return [name, "after.jsonl"]


def sparse(path, size, before=b"", after=b""):
    with open(path, "wb") as file:  # a hole reads as zeros and takes no disk space
        file.write(before)
        file.truncate(len(before) + size)
        file.seek(len(before) + size)
        file.write(after)


def gzip_of_a(path, size, before=b"", after=b""):
    with gzip.open(path, "wb", compresslevel=1) as file:
        file.write(before)
        block = b"a" * MiB
        for _ in range(size // MiB):
            file.write(block)
        file.write(b"a" * (size % MiB) + after)


GZIP_MEMBER_OF_A_BAD_STREAM = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x07" + b"\x00" * 16
INFLATE_ERROR = "Error -3 while decompressing data: invalid block type"

# (name, writer of the file given a good line, message, good documents in the file)
BAD_FILES = [
    ("long.txt", lambda path, good: sparse(path, BOUND + 1),
     f"long.txt: larger than {BOUND} bytes, the bound on one document", 0),
    ("long.txt.gz", lambda path, good: gzip_of_a(path, BOUND + 1),
     f"long.txt.gz: larger than {BOUND} bytes once decompressed, the bound on one document", 0),
    ("long.jsonl", lambda path, good: sparse(path, BOUND + 1, good, b"\n" + good),
     f"long.jsonl:2: the line is longer than {BOUND} bytes, the bound on one document", 2),
    ("long.jsonl.gz", lambda path, good: gzip_of_a(path, BOUND + 1, good, b"\n" + good),
     f"long.jsonl.gz:2: the line is longer than {BOUND} bytes, the bound on one document", 2),
    ("deep.jsonl", lambda path, good: path.write_bytes(
        good + b'{"body": ' + b"[" * 2000 + b"]" * 2000 + b"}\n" + good),
     "deep.jsonl:2: the JSON is nested too deeply", 2),
    ("corrupt.txt.gz", lambda path, good: path.write_bytes(GZIP_MEMBER_OF_A_BAD_STREAM),
     f"corrupt.txt.gz: cannot decompress it: {INFLATE_ERROR}", 0),
    ("corrupt.jsonl.gz", lambda path, good: path.write_bytes(
        gzip.compress(good * 3) + GZIP_MEMBER_OF_A_BAD_STREAM),
     f"corrupt.jsonl.gz:4: cannot decompress it from this line on: {INFLATE_ERROR}", 3),
]


@pytest.mark.parametrize(("name", "make", "message", "good"), BAD_FILES,
                         ids=[case[0] for case in BAD_FILES])
def test_a_document_beyond_the_bounds_or_unreadable_is_named_and_skippable(
        tmp_path, corpus, name, make, message, good):
    inputs = long_line_files(tmp_path, name, make)
    model = str(corpus[0] / "trained" / "tokenizer")
    args = [VELKARI, "encode", model, *inputs, "--out", "out", "--field", "body",
            "--processes", "1", "--quiet"]
    for extra, status in (([], 1), (["--skip-bad"], 0)):
        result = run_bounded(args + extra, tmp_path, 1536 * MiB, timeout=120)
        assert result.status == status, result.stderr
        if status:
            assert result.stderr == f"velkari encode: {message}\n"
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_bytes())
    assert (manifest["documents"], manifest["bad_documents"]) == (good + 1, 1)


@pytest.mark.parametrize(("name", "make", "split"), [
    ("long.txt", sparse, "paragraphs"),
    ("long.txt.gz", gzip_of_a, "lines"),
], ids=["paragraph", "line-compressed"])
def test_a_paragraph_or_line_beyond_the_bound_is_named_and_read_within_memory(tmp_path, corpus,
                                                                            byte_model, name,
                                                                            make, split):
    make(tmp_path / name, BOUND + 1, b"first\n \n", b"\n\nlast\n")
    args = [VELKARI, "encode", str(corpus[0] / byte_model), name, "--ranked", "--split", split,
            "--out", "out", "--processes", "1", "--quiet"]
    for extra, status in (([], 1), (["--skip-bad"], 0)):
        result = run_bounded(args + extra, tmp_path, 1536 * MiB, timeout=120)
        assert result.status == status, result.stderr
        if status:
            assert result.stderr == (f"velkari encode: {name}:3: the {split[:-1]} is longer than "
                                     f"{BOUND} bytes, the bound on one document\n")
    model = Model(corpus[0] / byte_model)
    assert [model.decode(ids) for ids in read_shards(tmp_path / "out")] == ["first", "last"]


def test_shards_are_made_only_where_documents_start(tmp_path, corpus):
    model = str(corpus[0] / "trained" / "tokenizer")
    lines = [json.dumps({"text": f"{n} " + "word " * 40_000}) + "\n" for n in range(3)]
    (tmp_path / "few.jsonl").write_text("".join(lines))
    (tmp_path / "one.txt").write_text("a document")
    run = run_bounded([VELKARI, "encode", model, "few.jsonl", "one.txt", "--out", "out",
                       "--shard-bytes", "1", "--processes", "1", "--quiet"], tmp_path, 1536 * MiB)
    assert run.status == 0, run.stderr
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_bytes())
    assert [shard["documents"] for shard in manifest["shards"]] == [1, 1, 1, 1]
    assert [shard["bytes"] for shard in manifest["shards"]] == [
        *(len(line) for line in lines), len("a document")]


COUNTING_READS = """\
import sys
from velkari_tools.cli import main
status = main(sys.argv[2:])
with open("/proc/self/io") as io, open(sys.argv[1], "w") as out:
    out.write(io.read())
sys.exit(status)
"""


# name: (the file's bytes given its size, options, shards, documents, bad documents)
LONG_DOCUMENTS = {
    "jsonl-line": (lambda size: b'{"body": "' + b"a" * size + b"\n",  # unterminated
                   ["--field", "body", "--skip-bad"], 1, 0, 1),
    "txt-line": (lambda size: b"a" * size + b"\n\nend\n", ["--split", "lines"], 2, 2, 0),
    "txt-paragraph": (lambda size: b"a a a a\n" * (size // 8) + b" \t\r\nend\n",
                      ["--split", "paragraphs"], 2, 2, 0),
}


@pytest.mark.skipif(not Path("/proc/self/io").exists(), reason="needs /proc/self/io")
@pytest.mark.parametrize(("make", "options", "shards", "good", "bad"), LONG_DOCUMENTS.values(),
                         ids=LONG_DOCUMENTS.keys())
def test_a_long_document_is_read_once_whatever_the_shard_size(tmp_path, corpus, byte_model, make,
                                                              options, shards, good, bad):
    size = 16 * MiB
    name = "long.jsonl" if "--field" in options else "long.txt"
    (tmp_path / name).write_bytes(make(size))
    subprocess.run([sys.executable, "-c", COUNTING_READS, "io.txt", "encode",
                    str(corpus[0] / byte_model), name, "--ranked", *options, "--out", "out",
                    "--shard-bytes", "16K", "--processes", "1", "--quiet"],
                   cwd=tmp_path, check=True, timeout=120)
    read = int(re.search(r"^rchar: (\d+)$", (tmp_path / "io.txt").read_text(), re.M).group(1))
    assert read < 3 * size  # the plan finds where documents start, the worker reads them
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_bytes())
    assert (len(manifest["shards"]), manifest["documents"], manifest["bad_documents"]) == (
        shards, good, bad)
    assert manifest["bytes"] == (tmp_path / name).stat().st_size


@pytest.mark.parametrize("engine", [[], ["--dask", "local"]], ids=["pool", "dask-local"])
@pytest.mark.parametrize("sent", [signal.SIGKILL, signal.SIGTERM], ids=["kill-9", "kill"])
def test_no_process_outlives_the_command(tmp_path, corpus, big, sent, engine):
    if engine:
        pytest.importorskip("distributed", reason="dask[distributed] is not installed")
    model = str(corpus[0] / "trained" / "tokenizer")
    errors = open(tmp_path / "stderr", "w+")  # not a pipe: a process left over would hold it
    job = subprocess.Popen([VELKARI, "encode", model, str(big), "--field", "body", "--out", "out",
                            "--shard-bytes", "16K", "--processes", "2", "--quiet", *engine],
                           cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=errors,
                           start_new_session=True)
    try:
        wait_for_shards(job, tmp_path / "out")
        assert len(group_processes(job.pid)) >= 3  # the command and its two workers
        os.kill(job.pid, sent)  # the command alone, as `kill` does
        status = job.wait(timeout=60)
        assert_group_ends(job.pid)
        errors.seek(0)
        if sent == signal.SIGTERM:  # as a Ctrl-C: the shards in progress finish
            assert (status, errors.read()) == (130, "velkari encode: interrupted: finished "
                                                    "shards are kept; run the same command "
                                                    "again to go on\n")
            assert not list((tmp_path / "out").glob(".shard-*.tmp"))
    finally:
        if group_processes(job.pid):
            os.killpg(job.pid, signal.SIGKILL)
        errors.close()


def test_a_rerun_after_an_input_changed_is_refused(tmp_path, corpus):
    model = str(corpus[0] / "trained" / "tokenizer")
    (tmp_path / "a.jsonl").write_text(jsonl(["first text"] * 3))
    args = ["encode", model, "a.jsonl", "--out", "out", "--field", "body", "--quiet"]
    run(*args, cwd=tmp_path)
    (tmp_path / "a.jsonl").write_text(jsonl(["other text"] * 3))  # the same size
    failed = run(*args, cwd=tmp_path, check=False)
    assert (failed.returncode, failed.stderr) == (1, (
        f"velkari encode: {tmp_path}/out: shard-00000 belongs to another encode run (another "
        "model, other or changed inputs, another shard size, field or split): use an empty "
        "output directory\n"))
    decoded = [Model(model).decode(ids) for ids in read_shards(tmp_path / "out")]
    assert decoded == ["first text"] * 3


MODULE_THEN_RANKED = ('holds ids of the module\'s encoding ("encode"), not of the rank-order '
                      'encoding ("ranked") asked for: use another output directory, or ask for '
                      "the module encoding (--encoding module) to go on with this one")
RANKED_THEN_MODULE = ('holds ids of the rank-order encoding ("ranked"), not of the module\'s '
                      'encoding ("encode") asked for: use another output directory, or ask for '
                      "the ranked encoding (--encoding ranked) to go on with this one")
OTHER_RUN = ("belongs to another encode run (another model, other or changed inputs, another "
             "shard size, field or split): use an empty output directory")
# (options of the first run, of the second, what the second is told)
OTHER_OPTIONS = {
    "module-then-default": (["--encoding", "module"], [], MODULE_THEN_RANKED),
    "module-then-ranked": (["--encoding", "module"], ["--ranked"], MODULE_THEN_RANKED),
    "default-then-module": ([], ["--encoding", "module"], RANKED_THEN_MODULE),
    "ranked-then-module": (["--encoding", "ranked"], ["--encoding", "module"], RANKED_THEN_MODULE),
    "lines-then-paragraphs": (["--split", "lines"], ["--split", "paragraphs"], OTHER_RUN),
}


@pytest.mark.parametrize(("first", "second", "message"), OTHER_OPTIONS.values(),
                         ids=OTHER_OPTIONS.keys())
def test_a_rerun_with_another_encoding_or_split_is_refused(tmp_path, corpus, byte_model, first,
                                                           second, message):
    (tmp_path / "a.txt").write_text("one\n\ntwo\n")
    args = ["encode", str(corpus[0] / byte_model), "a.txt", "--out", "out", "--quiet"]
    run(*args, *first, cwd=tmp_path)
    before = files_of(tmp_path / "out")
    failed = run(*args, *second, cwd=tmp_path, check=False)
    assert (failed.returncode, failed.stderr) == (
        1, f"velkari encode: {tmp_path}/out: shard-00000 {message}\n")
    assert files_of(tmp_path / "out") == before
    run(*args, *first, cwd=tmp_path)  # the same run again goes on


def test_an_input_changed_during_the_run_fails_it(tmp_path, corpus, big):
    model = str(corpus[0] / "trained" / "tokenizer")
    shutil.copy(big, tmp_path / "big.jsonl")
    job = subprocess.Popen([VELKARI, "encode", model, "big.jsonl", "--field", "body", "--out",
                            "out", "--shard-bytes", "16K", "--processes", "1", "--quiet"],
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_shards(job, tmp_path / "out")
    with open(tmp_path / "big.jsonl", "r+b") as file:  # one letter, in place
        file.seek(10)
        letter = file.read(1)
        file.seek(10)
        file.write(b"X" if letter != b"X" else b"Y")
    out, err = job.communicate(timeout=120)
    assert (job.returncode, err) == (1, (
        "velkari encode: big.jsonl: changed while it was being encoded, so the shards may hold "
        "old and new text: no manifest written; encode it again into an empty output "
        "directory\n"))
    assert not (tmp_path / "out" / "manifest.json").exists()


def flip_bit(path, at=-1):
    data = bytearray(path.read_bytes())
    data[at] ^= 0x10
    path.write_bytes(bytes(data))


def edit_json(path, **changes):
    record = json.loads(path.read_bytes())
    record.update(changes)
    path.write_text(json.dumps(record))


# How a shard may be found damaged by a rerun, as a crash or a hand can leave it.
DAMAGED_SHARDS = {
    "bin-cut-short": lambda out: os.truncate(out / "shard-00001.bin", 3),
    "bin-bit-flipped": lambda out: flip_bit(out / "shard-00001.bin"),
    "idx-bit-flipped": lambda out: flip_bit(out / "shard-00001.idx", 9),
    "counts-edited": lambda out: edit_json(out / "shard-00001.json", oov_tokens=7),
    "json-not-json": lambda out: (out / "shard-00001.json").write_bytes(b'{"run": '),
    "json-a-list": lambda out: (out / "shard-00001.json").write_bytes(b"[1]"),
}


@pytest.mark.parametrize("damage", DAMAGED_SHARDS.values(), ids=DAMAGED_SHARDS.keys())
def test_a_damaged_shard_is_encoded_again(corpus, reference, tmp_path, damage):
    root, inputs, _ = corpus
    out = tmp_path / "out"
    shutil.copytree(reference, out)
    expected = files_of(out)
    damage(out)
    run("encode", "trained/tokenizer", *inputs, "--encoding", "module", "--out", str(out), "--field", "body",
        "--shard-bytes", "4K", "--processes", "1", cwd=root)
    assert files_of(out) == expected


def rewrite_idx(out, change):
    """Changes the offsets of shard-00001.idx, and the manifest's sha256 of it to match."""
    path = out / "shard-00001.idx"
    offsets = [int.from_bytes(path.read_bytes()[i:i + 8], "little")
               for i in range(0, path.stat().st_size, 8)]
    change(offsets)
    path.write_bytes(b"".join(value.to_bytes(8, "little") for value in offsets))
    manifest = json.loads((out / "manifest.json").read_bytes())
    manifest["shards"][1]["idx_sha256"] = hashlib.sha256(path.read_bytes()).hexdigest()
    (out / "manifest.json").write_text(json.dumps(manifest))


def swap_second_and_third(offsets):
    offsets[1], offsets[2] = offsets[2], offsets[1]


def edit_manifest(out, change):
    manifest = json.loads((out / "manifest.json").read_bytes())
    change(manifest)
    (out / "manifest.json").write_text(json.dumps(manifest, indent=1))


OFFSETS = ("shard-00001.idx: damaged: its offsets do not start at 0, go back or do not end at "
           "the length of the .bin")
# (damage, the file named, the reason)
DAMAGED_RUNS = {
    "offsets-go-back": (lambda out: rewrite_idx(out, swap_second_and_third), OFFSETS),
    "offsets-start-late": (lambda out: rewrite_idx(out, lambda o: o.__setitem__(0, 1)), OFFSETS),
    "offsets-end-early": (lambda out: rewrite_idx(out, lambda o: o.__setitem__(-1, o[-1] - 1)),
                          OFFSETS),
    "bin-bit-flipped": (lambda out: flip_bit(out / "shard-00001.bin"),
                        "shard-00001.bin: damaged: its sha256 is not the manifest's"),
    "bin-missing": (lambda out: (out / "shard-00001.bin").unlink(), "shard-00001.bin: missing"),
    "bin-cut-short": (lambda out: os.truncate(out / "shard-00001.bin", 3),
                      "shard-00001.bin: damaged: 3 bytes where the manifest says {bin_size}"),
    "manifest-missing": (lambda out: (out / "manifest.json").unlink(),
                         "manifest.json: no manifest: the encode run into {out} has not finished"),
    "manifest-not-json": (lambda out: (out / "manifest.json").write_bytes(b"{\n  shards"),
                          "manifest.json:2: not a usable manifest: Expecting property name "
                          "enclosed in double quotes (column 3)"),
    "manifest-a-list": (lambda out: (out / "manifest.json").write_bytes(b"[]"),
                        'manifest.json: not a usable manifest: no list of "shards"'),
    "shard-without-name": (lambda out: edit_manifest(out, lambda m: m["shards"][0].pop("name")),
                           "manifest.json: not a usable manifest: shard 0 has no valid name"),
    "shard-name-a-path": (lambda out: edit_manifest(
        out, lambda m: m["shards"][0].update(name="../shard-00000")),
        "manifest.json: not a usable manifest: shard 0 has no valid name"),
    "documents-a-string": (lambda out: edit_manifest(
        out, lambda m: m["shards"][2].update(documents="5")),
        'manifest.json: not a usable manifest: shard-00002 has no valid "documents"'),
    "shards-not-objects": (lambda out: edit_manifest(out, lambda m: m.update(shards=[1])),
                           "manifest.json: not a usable manifest: shard 0 is not an object"),
    "shard-listed-twice": (lambda out: edit_manifest(
        out, lambda m: m["shards"].insert(2, m["shards"][1])),
        "manifest.json: not a usable manifest: shard-00001 is listed more than once"),
    "manifest-a-fifo": (lambda out: ((out / "manifest.json").unlink(),
                                     os.mkfifo(out / "manifest.json")),
                        "manifest.json: not a regular file"),
    "bin-a-fifo": (lambda out: ((out / "shard-00001.bin").unlink(),
                                os.mkfifo(out / "shard-00001.bin")),
                   "shard-00001.bin: not a regular file"),
}


@pytest.mark.parametrize(("damage", "message"), DAMAGED_RUNS.values(), ids=DAMAGED_RUNS.keys())
def test_read_shards_names_a_damaged_file(reference, tmp_path, damage, message):
    out = tmp_path / "out"
    shutil.copytree(reference, out)
    bin_size = (out / "shard-00001.bin").stat().st_size
    damage(out)
    with pytest.raises(CorpusError) as raised:
        for _ in read_shards(out):
            pass
    assert str(raised.value) == f"{out}/" + message.format(out=out, bin_size=bin_size)


def test_a_directory_in_use_is_refused_and_left_alone(tmp_path, corpus, big):
    model = str(corpus[0] / "trained" / "tokenizer")
    args = [VELKARI, "encode", model, str(big), "--field", "body", "--out", "out", "--quiet"]
    first = subprocess.Popen(args + ["--shard-bytes", "16K", "--processes", "1"], cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_shards(first, tmp_path / "out")
    second = subprocess.run(args + ["--shard-bytes", "8K", "--processes", "2"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert (second.returncode, second.stderr) == (1, (
        "velkari encode: out: in use by another encode run: wait for it to end, or use another "
        "output directory\n"))
    out, err = first.communicate(timeout=120)
    assert (first.returncode, err) == (0, "")
    assert sum(1 for _ in read_shards(tmp_path / "out")) == 3000


HOLD_A_LOCK = """\
import fcntl, sys, time
file = open(sys.argv[1], "wb")
fcntl.flock(file, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(120)
"""


def test_only_temporaries_of_dead_writers_are_removed(corpus, reference, tmp_path):
    root, inputs, _ = corpus
    out = tmp_path / "out"
    shutil.copytree(reference, out)
    dead = out / ".shard-00001.bin.1-0123456789ab.tmp"
    dead.write_bytes(b"left by a writer that was killed")
    live = out / ".shard-00002.bin.2-0123456789ab.tmp"
    writer = subprocess.Popen([sys.executable, "-c", HOLD_A_LOCK, str(live)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "locked\n"
        run("encode", "trained/tokenizer", *inputs, "--encoding", "module", "--out", str(out), "--field", "body",
            "--shard-bytes", "4K", "--processes", "1", cwd=root)
        assert (dead.exists(), live.exists()) == (False, True)
    finally:
        writer.kill()
        writer.wait()


@pytest.mark.parametrize("model_name", [b"tokenizer", b"mod\xe8le"], ids=["utf8", "latin1"])
def test_file_names_that_are_not_utf8_are_kept(tmp_path, corpus, model_name):
    root = corpus[0]
    shutil.copy(root / "trained" / "tokenizer", os.fsdecode(bytes(tmp_path) + b"/" + model_name))
    name = b"\xff\xfe.jsonl"
    Path(os.fsdecode(bytes(tmp_path) + b"/" + name)).write_text(jsonl(["caf\u00e9", "na\u00efve"]))
    args = [VELKARI.encode(), b"encode", model_name, name, b"--out", b"out", b"--field", b"body",
            b"--quiet"]
    for _ in range(2):  # and a rerun
        result = subprocess.run(args, cwd=tmp_path, capture_output=True, timeout=60)
        assert result.returncode == 0, result.stderr
    raw = (tmp_path / "out" / "manifest.json").read_bytes()
    assert b'"path": "\\udcff\\udcfe.jsonl"' in raw
    manifest = json.loads(raw)
    assert os.fsencode(manifest["inputs"][0]["path"]) == name
    assert os.fsencode(manifest["model"]["path"]) == model_name
    model = Model(root / "trained" / "tokenizer")
    assert [model.decode(ids) for ids in read_shards(tmp_path / "out")] == ["caf\u00e9", "na\u00efve"]


# Three empty maps: a model file, but one that cannot encode a text it does not know.
EMPTY_MODEL = b"\0" * 24


@pytest.mark.parametrize("model", ["/dev/zero", "missing", ".", "empty"],
                         ids=["dev-zero", "missing", "dir", "no-oov"])
def test_a_model_that_cannot_be_read_is_a_message(tmp_path, model):
    (tmp_path / "docs.jsonl").write_text(jsonl(["text"], field="text"))
    (tmp_path / "empty").write_bytes(EMPTY_MODEL)
    run = run_bounded([VELKARI, "encode", model, "docs.jsonl", "--out", "out"], tmp_path, 1024 * MiB)
    assert run.status == 1
    assert run.stderr.startswith(f"velkari encode: {model}: ") and run.stderr.count("\n") == 1, run.stderr
    assert run.peak < 128 * MiB  # the model file is read only as far as its structure goes
    assert not (tmp_path / "out").exists()


def readme_example():
    """The Python block after "From Python:" in the corpus documentation."""
    readme = (Path(__file__).parent.parent / "docs" / "corpus.md").read_text()
    return readme.split("From Python:", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]


def test_the_readme_example_runs_as_a_script(tmp_path, corpus):
    shutil.copy(corpus[0] / "trained" / "tokenizer", tmp_path / "tokenizer")
    (tmp_path / "a.jsonl").write_text(jsonl(documents(5, 4000, longest=4000), field="text"))
    assert (tmp_path / "a.jsonl").stat().st_size > 4 << 20  # more than one shard
    with gzip.open(tmp_path / "b.txt.gz", "wt") as file:
        file.write(SENTENCES[0])
    (tmp_path / "example.py").write_text(readme_example())
    subprocess.run([sys.executable, "example.py"], cwd=tmp_path, check=True, timeout=120)
    assert (tmp_path / "shards" / "manifest.json").exists()


WITHOUT_THE_GUARD = """\
from velkari_tools import encode_corpus
encode_corpus(MODEL, ["a.jsonl"], "shards", processes=2, field="body", shard_bytes=4096)
"""


def _large_model(path):
    """A model file of some 200 KB: more than a pipe takes at once."""
    characters = [chr(0x4E00 + number) for number in range(20000)]
    lookup = {0: b"", **{number: char for number, char in enumerate(characters, 1)}}
    path.write_bytes(pack_model(lookup, {}, {"oov": 0, **{char: number for number, char
                                                          in enumerate(characters, 1)}}))
    assert path.stat().st_size > 180_000
    return path


@pytest.mark.parametrize("size", ["trained", "large"])
def test_a_script_without_the_main_guard_is_told_so(tmp_path, corpus, size):
    """A worker starts by importing the script again; it says why in one line, and the script
    fails at once, whatever the model's size (the model does not go through the workers' start
    arguments, which a large one would block)."""
    model = (corpus[0] / "trained" / "tokenizer" if size == "trained"
             else _large_model(tmp_path / "large.model"))
    (tmp_path / "a.jsonl").write_text(jsonl(documents(6, 40)))
    (tmp_path / "script.py").write_text(WITHOUT_THE_GUARD.replace("MODEL", repr(str(model))))
    job = subprocess.Popen([sys.executable, "script.py"], cwd=tmp_path, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    _, err = job.communicate(timeout=120)
    assert_group_ends(job.pid)
    assert job.returncode == 1
    worker_lines = [line for line in err.splitlines()
                    if line.startswith("velkari_tools.encode_corpus: ")]
    assert worker_lines and set(worker_lines) == {
        "velkari_tools.encode_corpus: encode_corpus was called while a worker process was "
        "starting: worker processes import the main script again, so a script must call "
        'encode_corpus under `if __name__ == "__main__":`'}
    assert err.count("Traceback") == 1  # the script's own, of the error it did not catch
    assert err.endswith(
        f'velkari_tools.errors.CorpusError: {tmp_path}/shards: a worker process ended before its shard was '
        'done (killed, out of memory, or started from a script that calls encode_corpus outside '
        '`if __name__ == "__main__":`); finished shards are kept\n')
    assert not [name for name in os.listdir(tmp_path / "shards") if name.startswith(".model")]


# ---------------------------------------------------------------------------------------------
# The output directory, and stopping


@pytest.mark.parametrize("case", ["user-files", "a-file"])
def test_out_must_be_new_empty_or_an_earlier_run(tmp_path, corpus, case):
    root, inputs, _ = corpus
    model = str(root / "trained" / "tokenizer")
    out = tmp_path / "out"
    if case == "user-files":
        out.mkdir()
        (out / "notes.txt").write_text("mine")
        (out / "photo.jpg").write_bytes(b"\xff\xd8")
        reason = ("holds files that no encode run wrote ('notes.txt' and 1 more): the output "
                  "directory must be new, empty, or one that an earlier encode run wrote")
    else:
        out.write_text("mine")
        reason = "not a directory"
    before = snapshot_of(tmp_path)
    failed = run("encode", model, *[str(root / name) for name in inputs], "--out", str(out),
                 "--field", "body", cwd=tmp_path, check=False)
    assert (failed.returncode, failed.stderr) == (1, f"velkari encode: {out}: {reason}\n")
    assert snapshot_of(tmp_path) == before


def snapshot_of(root):
    return {str(path): path.read_bytes() if path.is_file() else None
            for path in sorted(Path(root).rglob("*"))}


STOPPED_AT_RANDOM = """\
import os, random, signal, sys, threading, time
from velkari_tools.cli import main


def burst(sent, count):
    for _ in range(count):
        os.kill(os.getpid(), sent)
        time.sleep(0.005)


def runs(model, corpus, count):
    rng = random.Random(5)
    # A signal that comes after a run ended is let go: only those during a run are under test.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda number, frame: None)
    for number in range(count):
        sent = (signal.SIGINT, signal.SIGTERM)[number % 2]
        # A burst, as an impatient user or a supervisor sends them: the later ones arrive while
        # the run is stopping (the pool's shutdown among it).
        timer = threading.Timer(rng.uniform(0.0, 1.2), burst, (sent, rng.randint(1, 40)))
        timer.start()
        status = main(["encode", model, corpus, "--out", f"out{number}", "--field", "body",
                       "--shard-bytes", "4K", "--processes", "4", "--quiet"])
        timer.join()
        print(number, status, flush=True)


if __name__ == "__main__":
    runs(sys.argv[1], sys.argv[2], int(sys.argv[3]))
"""


def test_a_stop_at_any_moment_of_a_four_process_run_ends_it(tmp_path, corpus, big):
    """Ctrl-C or SIGTERM at random moments of `velkari encode --processes 4` (the start of the
    pool, shards in flight, its shutdown): every run ends, with 130 when the signal came while
    it ran, and leaves no temporaries and no process."""
    (tmp_path / "stop.py").write_text(STOPPED_AT_RANDOM)
    runs = 10
    job = subprocess.Popen([sys.executable, "stop.py", str(corpus[0] / "trained" / "tokenizer"),
                            str(big), str(runs)], cwd=tmp_path, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = job.communicate(timeout=180)
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
    assert_group_ends(job.pid)
    assert job.returncode == 0, err
    statuses = [int(line.split()[1]) for line in out.splitlines()
                if re.fullmatch(r"[0-9]+ [0-9]+", line)]
    assert len(statuses) == runs and set(statuses) <= {0, 130}
    assert "Traceback" not in err
    assert 130 in statuses
    for number in range(runs):
        assert not list((tmp_path / f"out{number}").glob(".*.tmp"))


# ---------------------------------------------------------------------------------------------
# Special tokens around every document

EOS, BOS = "<|endoftext|>", "<s>"
# name: (options, the encoding, the special texts before and after every document)
SPECIAL_RUNS = {
    "eos": (["--eos", EOS], "ranked", None, EOS),
    "bos": (["--bos", BOS], "ranked", BOS, None),
    "bos-and-eos": (["--bos", BOS, "--eos", EOS], "ranked", BOS, EOS),
    "module-eos": (["--encoding", "module", "--eos", EOS], "module", None, EOS),
}


@pytest.fixture(scope="module")
def special_model(corpus, byte_model):
    from velkari_tools import add_special_tokens

    target = corpus[0] / "bytes" / "special"
    add_special_tokens(corpus[0] / byte_model, target, {EOS: 60000, BOS: None})
    return target


@pytest.mark.parametrize(("options", "encoding", "bos", "eos"), SPECIAL_RUNS.values(),
                         ids=SPECIAL_RUNS.keys())
def test_special_ids_around_every_document_read_back(tmp_path, special_model, options, encoding,
                                                     bos, eos):
    # The special texts inside a document are ordinary text there: only the ids put around it
    # are special.
    docs = ["plain words", f"a document that names {EOS} and {BOS} in its text", "",
            "caf\u00e9 \U0001F642"]
    (tmp_path / "docs.jsonl").write_text(jsonl(docs))
    result = run("encode", str(special_model), "docs.jsonl", "--field", "body", *options,
                 "--shard-bytes", "64", "--out", "out", "--quiet", cwd=tmp_path)
    model = Model(special_model)
    specials = model.special_tokens
    arrays = list(read_shards(tmp_path / "out"))
    assert [ids.tolist() for ids in arrays] == [
        ([] if bos is None else [specials[bos]]) + model.encode(text, encoding=encoding)
        + ([] if eos is None else [specials[eos]]) for text in docs]
    # The rank-order encoding of a byte-fallback model loses nothing; the module's encoding
    # drops the clusters the model never saw ("<", "|").
    assert [model.decode(ids, skip_special=True) for ids in arrays] == (
        docs if encoding == "ranked" else [model.decode(model.encode(text, encoding="module"))
                                           for text in docs])
    inner = [ids[bos is not None:len(ids) - (eos is not None)].tolist() for ids in arrays]
    assert not set(specials.values()) & {token for ids in inner for token in ids}
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_bytes())
    assert {key: manifest[key] for key in ("special_tokens", "bos", "eos", "vocab_size",
                                           "documents", "tokens")} == {
        "special_tokens": specials, "bos": bos, "eos": eos, "vocab_size": 60001,
        "documents": len(docs), "tokens": sum(map(len, arrays))}
    assert max(int(ids.max()) for ids in arrays if len(ids)) < manifest["vocab_size"]
    assert len(manifest["shards"]) > 1
    assert ("out-of-vocabulary" in result.stderr) == (encoding == "module")  # the lost "<", "|"
    # The same run again keeps its shards; another special token is another run.
    before = {path.name: path.stat().st_mtime_ns for path in (tmp_path / "out").iterdir()}
    run("encode", str(special_model), "docs.jsonl", "--field", "body", *options,
        "--shard-bytes", "64", "--out", "out", "--quiet", cwd=tmp_path)
    after = {path.name: path.stat().st_mtime_ns for path in (tmp_path / "out").iterdir()}
    assert {name: at for name, at in after.items() if name.startswith("shard-")} == {
        name: at for name, at in before.items() if name.startswith("shard-")}
    swapped = [{EOS: BOS, BOS: EOS}.get(option, option) for option in options]
    other = run("encode", str(special_model), "docs.jsonl", "--field", "body", *swapped,
                "--shard-bytes", "64", "--out", "out", "--quiet",
                cwd=tmp_path, check=False)
    assert other.returncode == 1 and "belongs to another encode run" in other.stderr


SPECIAL_REFUSALS = {
    "unknown-eos": ("special", ["--eos", "<|end|>"], "the model has no special token '<|end|>' "
                    f"(it has '{BOS}', '{EOS}')"),
    "unknown-bos": ("special", ["--bos", "<pad>"], "the model has no special token '<pad>' "
                    f"(it has '{BOS}', '{EOS}')"),
    "model-without": ("plain", ["--eos", EOS], f"the model has no special token '{EOS}' "
                      "(it has none)"),
}


@pytest.mark.parametrize(("which", "options", "message"), SPECIAL_REFUSALS.values(),
                         ids=SPECIAL_REFUSALS.keys())
def test_a_special_token_the_model_does_not_have_is_refused_and_nothing_written(
        tmp_path, corpus, byte_model, special_model, which, options, message):
    (tmp_path / "a.txt").write_text("some text")
    model = special_model if which == "special" else corpus[0] / byte_model
    failed = run("encode", str(model), "a.txt", *options, "--out", "out", cwd=tmp_path,
                 check=False)
    assert (failed.returncode, failed.stdout, failed.stderr) == (
        1, "", f"velkari encode: {message}\n")
    assert not (tmp_path / "out").exists()


def test_a_directory_of_the_module_encoding_without_special_tokens_recorded_goes_on(
        tmp_path, corpus, byte_model):
    # As earlier runs wrote it: the module's encoding, their default then, and a manifest
    # without the special tokens. Asked for by name, it is resumed shard for shard.
    (tmp_path / "a.jsonl").write_text(jsonl(documents(7, 40)))
    args = ["encode", str(corpus[0] / byte_model), "a.jsonl", "--field", "body",
            "--shard-bytes", "4K", "--out", "out", "--quiet"]
    run(*args, "--encoding", "module", cwd=tmp_path)
    manifest_path = tmp_path / "out" / "manifest.json"
    manifest = json.loads(manifest_path.read_bytes())
    for key in ("special_tokens", "bos", "eos"):
        del manifest[key]
    manifest_path.write_text(json.dumps(manifest))
    shards = {path.name: (path.stat().st_ino, path.stat().st_mtime_ns)
              for path in (tmp_path / "out").glob("shard-*")}
    assert len(shards) > 3
    run(*args, "--encoding", "module", cwd=tmp_path)
    assert {path.name: (path.stat().st_ino, path.stat().st_mtime_ns)
            for path in (tmp_path / "out").glob("shard-*")} == shards
    assert json.loads(manifest_path.read_bytes())["encoding"] == "encode"
    refused = run(*args, cwd=tmp_path, check=False)
    assert (refused.returncode, refused.stderr) == (
        1, f"velkari encode: {tmp_path}/out: shard-00000 {MODULE_THEN_RANKED}\n")


# (keyword options of encode_corpus, the error, its message)
API_REFUSALS = {
    "unknown-encoding": (dict(encoding="bpe"), ValueError,
                         "encoding must be \"ranked\" or \"module\", not 'bpe'"),
    "contradiction": (dict(encoding="ranked", ranked=False), ValueError,
                      "ranked=False contradicts encoding='ranked'"),
    "unknown-eos": (dict(eos="<|end|>"), SpecialTokenError,
                    f"the model has no special token '<|end|>' (it has '{BOS}', '{EOS}')"),
}


@pytest.mark.parametrize(("options", "error", "message"), API_REFUSALS.values(),
                         ids=API_REFUSALS.keys())
def test_encode_corpus_refuses_before_writing(tmp_path, special_model, options, error, message):
    (tmp_path / "a.txt").write_text("some text")
    with pytest.raises(error) as raised:
        encode_corpus(special_model, [tmp_path / "a.txt"], tmp_path / "out", processes=1,
                      **options)
    assert str(raised.value) == message
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("options", [{}, dict(encoding="ranked"), dict(ranked=True),
                                     dict(encoding="module"), dict(ranked=False)],
                         ids=["default", "ranked", "ranked-flag", "module", "module-flag"])
def test_encode_corpus_gives_the_encoding_asked_for(tmp_path, special_model, options):
    docs = documents(3, 6)
    (tmp_path / "a.jsonl").write_text(jsonl(docs))
    manifest = encode_corpus(special_model, [tmp_path / "a.jsonl"], tmp_path / "out",
                             processes=1, field="body", eos=EOS, **options)
    module = options.get("encoding") == "module" or options.get("ranked") is False
    model = Model(special_model)
    assert [ids.tolist() for ids in read_shards(tmp_path / "out")] == [
        model.encode(text, encoding="module" if module else "ranked") + [60000] for text in docs]
    assert (manifest["encoding"], manifest["eos"]) == ("encode" if module else "ranked", EOS)
