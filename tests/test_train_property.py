"""Training against a plain model of it (train_reference.py) on seeded random corpora: the same
console lines, the same training log and the same checkpoint, map for map.

The corpora are made of few distinct clusters so that pairs pass the minimum count and ties
between equal counts are common; some carry chat markers, ill-formed bytes, clusters of several
code points and CR LF. Multi-chunk cases pad the first chunk with a run of one character (cheap
for the plain model: each merge halves it) and put a multi-byte character or a marker across the
chunk boundary.
"""

import random
from pathlib import Path

import pytest

import velkari
import train_reference as reference

PIECES = [
    "a", "b", "c", "d", "e", " ", "\n", "\r\n", "é", "e\u0301", "中", "\U0001F44D\U0001F3FD",
    "^", "<|im_start|>", "<|im_end|>", "<|im_", "\xff", "\xe2\x82",
]


def random_words(rng):
    """A few words over a small random alphabet."""
    alphabet = rng.sample(PIECES, rng.randint(2, 8))
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 4)))
            for _ in range(rng.randint(3, 30))]


def random_corpus(rng, size, words=None):
    """Words drawn Zipf-like, as bytes (some of them ill-formed)."""
    words = words or random_words(rng)
    weights = [1 / (rank + 1) for rank in range(len(words))]
    text = []
    length = 0
    while length < size:
        word = rng.choices(words, weights)[0]
        text.append(word)
        length += len(word)
    return to_bytes("".join(text))


def to_bytes(text):
    """UTF-8, except that the pieces "\\xff" and "\\xe2\\x82" stand for those raw bytes."""
    out = bytearray()
    for char in text:
        if char in "\xff\xe2\x82":
            out.append(ord(char))
        else:
            out += char.encode()
    return bytes(out)


def run_both(tmp_path, monkeypatch, capfd, data_list, print_logs):
    """Trains one Data object and one plain model on each corpus in turn; compares all output."""
    monkeypatch.chdir(tmp_path)
    Path("empty.model").write_bytes(bytes(24))
    model = velkari.load_from_file("empty.model")
    expected_model = reference.Model()
    Path("log.txt").write_bytes(b"earlier\n")
    expected_log = "earlier\n"
    for call, data in enumerate(data_list):
        Path("corpus.txt").write_bytes(data)
        capfd.readouterr()
        model.train("corpus.txt", print_logs, "train.log")
        out = capfd.readouterr().out
        expected_out, log = reference.train(expected_model, data, print_logs)
        assert out == expected_out, f"call {call}"
        if print_logs:
            expected_log += log
            assert Path("log.txt").read_text() == expected_log
            assert Path("train.log").read_text() == "Started \n "
        else:
            assert Path("train.log").read_text() == log
        if data:
            assert reference.parse_model(Path("tokenizer").read_bytes()) == expected_model
    # The object itself holds what its checkpoint holds.
    assert sorted(model.vocab()) == sorted(expected_model.lookup)
    assert [model.decode([i]) for i in sorted(expected_model.lookup)] == \
        [expected_model.lookup[i].decode("utf-8", "replace") for i in sorted(expected_model.lookup)]


@pytest.mark.parametrize("seed", range(40), ids=lambda seed: f"seed-{seed}")
def test_random_single_chunk_corpora(tmp_path, monkeypatch, capfd, seed):
    rng = random.Random(seed)
    # Two calls on one object: the second starts from the first's merges (known-merge lines).
    data_list = [random_corpus(rng, rng.randint(0, 20_000)) for _ in range(rng.randint(1, 2))]
    run_both(tmp_path, monkeypatch, capfd, data_list, print_logs=rng.random() < 0.5)


@pytest.mark.parametrize(("seed", "across"), [
    (1, "€"), (2, "\U0001F44D"), (3, "<|im_start|>"),
], ids=["3-byte", "4-byte", "marker"])
def test_random_multi_chunk_corpora(tmp_path, monkeypatch, capfd, seed, across):
    rng = random.Random(seed)
    # The same words on both sides of the boundary, so that stage 1 finds learned pairs.
    words = random_words(rng)
    head = random_corpus(rng, 30_000, words)
    tail = random_corpus(rng, 30_000, words)
    cut = rng.randint(1, len(across.encode()) - 1)
    filler = b"~" * (reference.CHUNK - len(head) - cut)
    data = head + filler + across.encode() + tail
    run_both(tmp_path, monkeypatch, capfd, [data], print_logs=True)
