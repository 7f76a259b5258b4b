"""Encoding and decoding with small hand-written models."""

import pytest

from conftest import fatal_error_of, load_model

BASE_LOOKUP = {0: b"", 1: "a", 2: "b", 3: "c", 4: "ab", 5: "abab"}
BASE_KEYS = {"oov": 0, "a": 1, "b": 2, "c": 3}


@pytest.fixture
def ab_model(tmp_path):
    """Clusters a, b, c and the one learned pair (a, b) -> 4."""
    return load_model(tmp_path, BASE_LOOKUP, {(1, 2): 4}, BASE_KEYS)


@pytest.fixture
def abab_model(tmp_path):
    """As ab_model, plus (4, 4) -> 5."""
    return load_model(tmp_path, BASE_LOOKUP, {(1, 2): 4, (4, 4): 5}, BASE_KEYS)


@pytest.mark.parametrize(("text", "ids"), [
    ("", []),
    ("a", [1]),
    ("ab", [4]),
    ("abab", [4, 4]),
    # (c, c) is the most frequent pair and is not learned: merging stops before (a, b).
    ("cccab", [3, 3, 3, 1, 2]),
    # (a, b) and (b, c) tie; the learned pair wins the tie.
    ("abc", [4, 3]),
    ("xa", [0, 1]),
    ("xy", [0, 0]),
    # "oov" is three clusters, never the key "oov".
    ("oov", [0, 0, 0]),
    # Long enough for the incremental path.
    ("ab" * 50, [4] * 50),
    ("ab" * 50 + "c" * 49, [4] * 50 + [3] * 49),
    ("c" * 60 + "ab" * 50, [3] * 60 + [1, 2] * 50),
], ids=["empty", "one-cluster", "merged-to-one", "abab", "frequent-pair-unlearned", "tie", "unknown-first",
        "all-unknown", "oov-letters", "long-pairs", "long-pairs-before-run", "long-run-blocks"])
def test_encode_with_one_merge(ab_model, text, ids):
    assert ab_model.encode(text) == ids


@pytest.mark.parametrize(("text", "ids"), [
    ("abababc", [5, 4, 3]),
    ("abab", [5]),
    ("ababab", [5, 4]),
    ("abababab", [5, 5]),
    ("ab" * 41, [5] * 20 + [4]),
], ids=["odd-run-then-c", "merged-to-one", "three", "four", "long-odd"])
def test_encode_merges_merged_tokens(abab_model, text, ids):
    assert abab_model.encode(text) == ids


@pytest.mark.parametrize(("merges", "text", "ids"), [
    # Both learned and tied: the smaller merged id wins, wherever the pair stands.
    ({(1, 2): 4, (2, 3): 5}, "abc", [4, 3]),
    ({(1, 2): 6, (2, 3): 5}, "abc", [1, 5]),
    # A learned pair beats an unlearned one of the same count, so merging goes on.
    ({(2, 3): 5}, "abc", [1, 5]),
    # ... even when the learned pair is the larger pair.
    ({(3, 1): 6}, "cab", [6, 2]),
    # Equal merged ids in a broken model: the smaller pair wins.
    ({(1, 2): 5, (2, 3): 5}, "abc", [5, 3]),
    ({(1, 2): 5, (2, 3): 5}, "abc" * 5, [5, 3] * 5),
], ids=["smaller-merged-id-left", "smaller-merged-id-right", "learned-beats-unlearned", "learned-vs-pair",
        "same-merged-id", "same-merged-id-long"])
def test_ties_are_broken_by_one_rule(tmp_path, merges, text, ids):
    model = load_model(tmp_path, {0: b"", 1: "a", 2: "b", 3: "c", 5: "x", 6: "y"}, merges, BASE_KEYS)
    assert model.encode(text) == ids
    assert model.encode(text) == ids


def test_encode_without_merges_gives_one_id_per_cluster(tmp_path):
    model = load_model(tmp_path, BASE_LOOKUP, {}, BASE_KEYS)
    assert model.encode("abcab" * 10) == [1, 2, 3, 1, 2] * 10


@pytest.mark.parametrize(("text", "ids"), [
    ("a\u0301b", [0, 2]),
    ("\r\n\r\n", [7, 7]),
    ("\n\r", [8, 0]),
], ids=["combining-mark-joins-cluster", "crlf-one-cluster", "lf-cr-two-clusters"])
def test_encode_looks_up_whole_clusters(tmp_path, text, ids):
    keys = BASE_KEYS | {"\r\n": 7, "\n": 8}
    model = load_model(tmp_path, BASE_LOOKUP | {7: "\r\n", 8: "\n"}, {}, keys)
    assert model.encode(text) == ids


@pytest.mark.parametrize(("text", "ids"), [
    ("ab", [4]),
    ("", []),
    ("ab" * 20, [4] * 20),
], ids=["merged-to-one", "empty", "long"])
def test_encode_without_oov_needs_it_only_for_unknown_clusters(tmp_path, text, ids):
    keys = {"a": 1, "b": 2, "c": 3}
    model = load_model(tmp_path, BASE_LOOKUP, {(1, 2): 4}, keys)
    assert model.encode(text) == ids


@pytest.mark.parametrize("text", ["xa", "ab" * 20 + "x", "\u00e9"], ids=["short", "long", "non-ascii"])
def test_encode_without_oov_fails_at_an_unknown_cluster(tmp_path, text):
    model = load_model(tmp_path, BASE_LOOKUP, {(1, 2): 4}, {"a": 1, "b": 2, "c": 3})
    error = fatal_error_of(lambda: model.encode(text))
    assert str(error) == 'required value was absent: no entry for "oov" in unicode_lookup'
    assert model.encode("abab") == [4, 4]


def test_encode_with_a_merge_onto_its_own_half(tmp_path):
    """A broken model maps (a, a) to a: each merge makes new (a, a) pairs, merged only next time."""
    model = load_model(tmp_path, BASE_LOOKUP, {(1, 1): 1}, BASE_KEYS)
    assert model.encode("aaa") == [1]
    assert model.encode("a" * 40) == [1]
    assert model.encode("a" * 40 + "b" + "a" * 3) == [1, 2, 1]


# Decoding.

@pytest.fixture
def byte_model(tmp_path):
    """Tokens that hold pieces of UTF-8 sequences."""
    lookup = {0: b"", 1: "a", 2: "\u00e9", 5: b"\xc3", 6: b"\xa9", 7: b"\xe2\x82", 8: b"\xff", 9: "A"}
    return load_model(tmp_path, lookup, {}, {"oov": 0})


@pytest.mark.parametrize(("ids", "text"), [
    ([], ""),
    ([0, 0, 0], ""),
    ([1, 1], "aa"),
    ([5, 6], "\u00e9"),
    ([5], "\ufffd"),
    ([6, 5], "\ufffd\ufffd"),
    ([7, 9], "\ufffdA"),
    ([8, 9], "\ufffdA"),
    ([1, 5, 6, 2, 8], "a\u00e9\u00e9\ufffd"),
], ids=["empty", "oov-is-empty", "repeat", "split-sequence", "lead-alone", "reversed", "truncated",
        "invalid-byte", "mixed"])
def test_decode_joins_bytes_before_decoding(byte_model, ids, text):
    assert byte_model.decode(ids) == text


def test_decode_of_nothing_with_an_empty_lookup(empty_model):
    assert empty_model.decode([]) == ""


@pytest.mark.parametrize("ids", [[65535], [1, 5, 6, 3], [4] * 1000], ids=["alone", "after-good-ids", "long"])
def test_decode_fails_at_an_unknown_id_and_the_object_works_afterwards(byte_model, ids):
    error = fatal_error_of(lambda: byte_model.decode(ids))
    assert str(error) == "This should not happend"
    assert byte_model.decode([1, 5, 6]) == "a\u00e9"


def test_encode_can_return_ids_that_decode_refuses(tmp_path):
    """A model whose "oov" names an id that `lookup` lacks."""
    model = load_model(tmp_path, {1: "a"}, {}, {"oov": 42, "a": 1})
    assert model.encode("xa") == [42, 1]
    assert str(fatal_error_of(lambda: model.decode([42, 1]))) == "This should not happend"
