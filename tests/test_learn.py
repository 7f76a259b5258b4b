"""Merge learning at its edges: stage 1 running out of pairs, sequences too short to hold a pair,
and a model whose tokens lack their bytes."""

from pathlib import Path

import pytest

import velkari
from conftest import BANNER, CHUNK, CONVERTED, fatal_error_of, load_model


def found(left, right):
    return f"Found a match between the max occur with already learned | Pair is ({left}, {right})\n"


def failed(count):
    return f"Failed to find a match between the max occur with already learned | Failed Count {count}\n"


@pytest.fixture
def model(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("empty.model").write_bytes(bytes(24))
    return velkari.load_from_file("empty.model")


def train_bytes(model, data):
    Path("corpus.txt").write_bytes(data)
    model.train("corpus.txt", False, "train.log")


# The first chunk, a run of "a" (id 1), teaches (1, 1) -> 2, (2, 2) -> 3, (3, 3) -> 4, ...; the
# second chunk is what the case shows.
@pytest.mark.parametrize(("second_chunk", "stage_1"), [
    (b"a", []),
    (b"\r\n", []),
    (b"bc" * 5, [failed(1), failed(2)]),
    # (3, 3) and (3, b) tie once the run is down to 3 3 b: the learned pair goes first.
    (b"a" * 8 + b"b", [found(1, 1), found(2, 2), found(3, 3), failed(1)]),
    (b"b" + b"a" * 8, [found(1, 1), found(2, 2), found(3, 3), failed(1)]),
], ids=["one-id", "one-cluster-crlf", "two-pairs-both-missed", "hits-then-last-pair-missed",
        "hits-after-new-cluster"])
def test_stage_1_ends_when_no_untried_pair_is_left(model, capfd, second_chunk, stage_1):
    train_bytes(model, b"a" * CHUNK + second_chunk)
    out = capfd.readouterr().out
    first, second, rest = out.split(BANNER)
    assert rest == ""
    assert second == "".join(stage_1) + CONVERTED


@pytest.mark.parametrize("data", [b"a", b"\r\n", "\U0001F44D\U0001F3FD".encode()], ids=["letter", "crlf", "emoji"])
def test_a_chunk_of_one_cluster_learns_nothing(model, capfd, data):
    train_bytes(model, data)
    assert capfd.readouterr().out == "Just Started\n" + CONVERTED + BANNER
    assert sorted(model.vocab()) == [0, 1]


@pytest.mark.parametrize(("lookup", "unicode_lookup", "data", "encoded"), [
    ({0: b""}, {"oov": 0, "a": 5}, b"a" * 20, [5, 5, 5, 5]),
    ({0: b"", 1: "a"}, {"oov": 0, "a": 1, "b": 7}, b"ab" * 20, [1, 7, 1, 7]),
], ids=["left-missing", "right-missing"])
def test_a_pair_without_bytes_fails_before_it_is_learned(tmp_path, monkeypatch, lookup, unicode_lookup,
                                                         data, encoded):
    monkeypatch.chdir(tmp_path)
    model = load_model(tmp_path, lookup, {}, unicode_lookup)
    Path("corpus.txt").write_bytes(data)
    error = fatal_error_of(lambda: model.train("corpus.txt", False, "train.log"))
    assert str(error) == "This should not happen"
    # No merge was left behind: the pair stays unmerged, and no token was added.
    text = data.decode()[:4]
    assert model.encode(text) == encoded
    assert sorted(model.vocab()) == sorted(lookup)
    assert not Path("tokenizer").exists()


def test_a_merged_token_over_the_size_bound_fails_the_call(tmp_path, monkeypatch):
    """A model file that gives the cluster "a" 1 MiB of bytes: every merge of a run of "a" doubles
    the token, so the fifth merge would make 32 MiB, past the 16 MiB bound that text never meets."""
    monkeypatch.chdir(tmp_path)
    model = load_model(tmp_path, {0: b"", 1: b"x" * (1 << 20)}, {}, {"oov": 0, "a": 1})
    Path("corpus.txt").write_bytes(b"a" * 1000)
    error = fatal_error_of(lambda: model.train("corpus.txt", False, "train.log"))
    assert str(error) == ("Token too long: merging the pair (5, 5) would make a token of 33554432 bytes; "
                          "a token holds at most 16777216")
    # What was learned before the refused merge stays, up to the 16 MiB token.
    assert sorted(model.vocab()) == [0, 1, 2, 3, 4, 5]
    assert model.encode("a" * 16) == [5]
    assert not Path("tokenizer").exists()
