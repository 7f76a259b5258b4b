"""`velkari encode` and velkari_tools.encode_corpus / read_shards: the same bytes from any number
of processes and from a Dask cluster, resumable after a kill, bad documents named by file and
line. Real processes, a real LocalCluster and real files throughout."""

import gzip
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from velkari_tools import Model, encode_corpus, read_shards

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
    run("train", "train.txt", "--dir", "trained", "--quiet", cwd=root)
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
    return root, inputs, expected


@pytest.fixture(scope="module")
def reference(corpus):
    root, inputs, _ = corpus
    run("encode", "trained/tokenizer", *inputs, "--out", "one", "--field", "body",
        "--shard-bytes", "4K", "--processes", "1", cwd=root)
    return root / "one"


def test_two_processes_write_the_bytes_of_one(corpus, reference):
    root, inputs, _ = corpus
    result = run("encode", "trained/tokenizer", *inputs, "--out", "two", "--field", "body",
                 "--shard-bytes", "4K", "--processes", "2", cwd=root)
    assert files_of(root / "two") == files_of(reference)
    assert "encode: 100%" in result.stderr  # the progress bar reached the end
    assert result.stdout.startswith("83 documents, ")


def test_documents_decode_back_and_the_manifest_counts_them(corpus, reference):
    root, inputs, expected = corpus
    model = Model(root / "trained" / "tokenizer")
    arrays = list(read_shards(reference))
    assert [model.decode(ids) for ids in arrays] == expected
    assert all(ids.dtype.name == "uint16" for ids in arrays)

    manifest = json.loads((reference / "manifest.json").read_bytes())
    shards = manifest.pop("shards")
    assert manifest == {
        "model": {"path": "trained/tokenizer", "sha256": model.sha256,
                  "size": len(model.file_bytes)},
        "unicode_version": "17.0.0",
        "field": "body",
        "shard_bytes": 4096,
        "inputs": [{"path": name, "size": (root / name).stat().st_size} for name in inputs],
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


def test_dask_local_cluster_writes_the_same_bytes(corpus, reference, monkeypatch):
    pytest.importorskip("distributed", reason="dask[distributed] (the velkari[dask] extra) "
                                              "is not installed")
    root, inputs, _ = corpus
    monkeypatch.chdir(root)  # paths as the other runs named them, so the manifests agree
    encode_corpus("trained/tokenizer", inputs, "dask", processes=2, dask="local",
                  field="body", shard_bytes=4096)
    assert files_of(root / "dask") == files_of(reference)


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
    run("encode", "trained/tokenizer", *inputs, "--out", str(out), "--field", "body",
        "--shard-bytes", "4K", "--processes", "1", cwd=root)
    assert files_of(out) == expected


BAD_LINES = [
    ("malformed", b'{"body": "unfinished"', "malformed JSON: Expecting ',' delimiter (column 22)"),
    ("missing-field", b'{"text": "other field"}', 'no field "body"'),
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


def test_input_of_unknown_kind(tmp_path, corpus):
    (tmp_path / "data.csv").write_text("a,b\n")
    failed = run("encode", str(corpus[0] / "trained" / "tokenizer"), "data.csv", "--out", "out",
                 cwd=tmp_path, check=False)
    assert failed.returncode == 1
    assert failed.stderr == ("velkari encode: data.csv: unknown kind of input: the name must end "
                             "in .txt, .jsonl, .txt.gz or .jsonl.gz\n")
