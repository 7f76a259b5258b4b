"""The encoder against a plain Python encoder that recounts after every merge, on random and
adversarial texts and merge tables (seeded; the seed is in the test id)."""

import random
from collections import Counter

import pytest

from conftest import load_model
from train_reference import plain_encode

# Single ASCII letters: each is a cluster of its own, so the texts map one letter to one id.
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def random_case(seed):
    """A merge table and a text. The letters are ids 1 to k (id 0 is "oov"); merged ids are drawn
    above them, or, in a broken table, among the halves themselves."""
    rng = random.Random(seed)
    alphabet = rng.choice([1, 2, 3, 5, 12, 26])
    letters = LETTERS[:alphabet]
    kind = rng.choice(["random", "run", "alternating", "words", "random", "words"])
    length = rng.choice([0, 1, 2, 3, 5, 9, 17, 40, 200, 3000])
    if kind == "run":
        text = letters[0] * length
    elif kind == "alternating":
        text = (letters[0] + letters[-1]) * (length // 2)
    elif kind == "words":
        words = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 6))) for _ in range(8)]
        text = ""
        while len(text) < length:
            text += rng.choice(words)
    else:
        text = "".join(rng.choice(letters + "?") for _ in range(length))
    ids = [LETTERS.index(c) + 1 if c in letters else 0 for c in text]

    merges = {}
    broken = rng.random() < 0.15
    next_id = alphabet + 1
    for _ in range(rng.randint(0, 40)):
        # Prefer pairs that occur, including pairs of tokens merged earlier.
        known = list(range(1, next_id))
        left, right = rng.choice(known), rng.choice(known)
        if ids and rng.random() < 0.5:
            i = rng.randrange(len(ids))
            left, right = ids[i], ids[(i + 1) % len(ids)]
        if (left, right) in merges:
            continue
        merges[(left, right)] = rng.choice([left, right, rng.randrange(1, next_id + 1)]) if broken else next_id
        next_id += 1
    return text, ids, merges


@pytest.mark.parametrize("seed", range(300), ids=lambda seed: f"seed-{seed}")
def test_encode_matches_the_plain_encoder(tmp_path, seed):
    text, ids, merges = random_case(seed)
    keys = {"oov": 0} | {c: i + 1 for i, c in enumerate(LETTERS)}
    model = load_model(tmp_path, {0: b""}, merges, keys)
    assert model.encode(text) == plain_encode(ids, merges)


def short_texts_case(seed):
    """A merge table over a few letters whose merged ids are drawn at random, so that pairs of
    equal count are told apart by merged id, then by the pair itself; and 40 short texts, where
    most counts are 1 to 3 and such ties decide nearly every step."""
    rng = random.Random(seed)
    letters = LETTERS[:rng.choice([2, 3, 4, 6])]
    broken = rng.random() < 0.2
    tokens = list(range(1, len(letters) + 1))
    merges = {}
    for _ in range(rng.randint(1, 25)):
        pair = (rng.choice(tokens), rng.choice(tokens))
        if pair in merges:
            continue
        merged_id = rng.choice(pair) if broken and rng.random() < 0.5 else rng.randrange(len(letters) + 1, 200)
        merges[pair] = merged_id
        tokens.append(merged_id)
    texts = ["".join(rng.choice(letters + "?") for _ in range(rng.choice([0, 1, 2, 3, 4, 6, 9, 14, 30, 60])))
             for _ in range(40)]
    return merges, texts


@pytest.mark.parametrize("seed", range(200), ids=lambda seed: f"seed-{seed}")
def test_short_texts_with_low_count_ties_match_the_plain_encoder(tmp_path, seed):
    """Many calls on one model: each must start from a clean state, whatever the call before it
    left behind."""
    merges, texts = short_texts_case(seed)
    keys = {"oov": 0} | {c: i + 1 for i, c in enumerate(LETTERS)}
    model = load_model(tmp_path, {0: b""}, merges, keys)
    for text in texts:
        ids = [LETTERS.index(c) + 1 if c != "?" else 0 for c in text]
        assert model.encode(text) == plain_encode(ids, merges), text


@pytest.mark.parametrize("seed", range(2), ids=lambda seed: f"seed-{seed}")
def test_a_long_text_of_many_distinct_pairs_matches_the_plain_encoder(tmp_path, seed):
    """20,000 groups x y a b, x and y drawn from 20,000 symbols, with (a, b) learned: nearly every
    pair around x and y is new, and every merge forms two more. The encoder's tables, sized by
    the text, grow in the middle of the call."""
    rng = random.Random(seed)
    symbols = ["a", "b"] + [chr(0x4E00 + k) for k in range(20_000)]
    ids = []
    for _ in range(20_000):
        ids += [rng.randrange(3, 20_003), rng.randrange(3, 20_003), 1, 2]
    merges = {(1, 2): 20_003}
    keys = {"oov": 0} | {s: i + 1 for i, s in enumerate(symbols)}
    model = load_model(tmp_path, {0: b""}, merges, keys)
    expected = plain_encode(ids, merges)
    assert len(expected) == len(ids) - 20_000  # the premise: every group merges
    assert model.encode("".join(symbols[i - 1] for i in ids)) == expected


@pytest.mark.parametrize("seed", range(2), ids=lambda seed: f"seed-{seed}")
def test_a_long_text_with_a_large_model_matches_the_plain_encoder(tmp_path, seed):
    """70,000 clusters and some 61,500 merges: past the length times merges up to which the
    encoder scans the text once per merge, so the index built for training chunks does the work.
    All but a few merges are of ids that never occur; the few are learned as training would."""
    rng = random.Random(seed)
    letters = LETTERS[:6]
    ids = [rng.randrange(1, 7) for _ in range(70_000)]
    merges = {}
    sample = ids
    for next_id in range(27, 47):
        counts = Counter(zip(sample, sample[1:]))
        best = max(counts.items(), key=lambda item: (item[1], -item[0][0], -item[0][1]))[0]
        merges[best] = next_id
        sample = plain_encode(sample, {best: next_id})
    for k in range(61_500):  # never seen: ids from 1,000 up are no cluster's and never formed
        merges[(1_000 + k // 250, 1_000 + k % 250)] = 2_000 + k
    keys = {"oov": 0} | {c: i + 1 for i, c in enumerate(LETTERS)}
    model = load_model(tmp_path, {0: b""}, merges, keys)
    expected = plain_encode(ids, merges)
    assert len(expected) < len(ids) - 10_000  # the premise: the text merges
    assert model.encode("".join(letters[i - 1] for i in ids)) == expected


@pytest.mark.parametrize(("length", "depth"), [(3000, 12), (2**12, 12), (2**12 - 1, 5), (777, 3)],
                         ids=["3000-deep", "power-of-two", "odd", "shallow"])
def test_a_run_of_one_letter_halves_once_per_merge(tmp_path, length, depth):
    """a a a ... with (1, 1) -> 2, (2, 2) -> 3, ...: each merge pairs left to right."""
    merges = {(i, i): i + 1 for i in range(1, depth + 1)}
    model = load_model(tmp_path, {0: b""}, merges, {"oov": 0, "a": 1})
    assert model.encode("a" * length) == plain_encode([1] * length, merges)


# Clusters of one code point each under any segmentation, of 1 to 4 UTF-8 bytes.
SYMBOLS = ["a", "b", "c", " ", "\u00e9", "\u20ac", "\u4e2d", "\U0001f642"]
UNKNOWN = ["\u03a9", "?", "\U0001f600"]


def trained_model(rng):
    """A model that keeps the invariants: dense ids, and every merged token holds the bytes of its
    two halves. Merges are learned as training would: most frequent pair of a sample text first."""
    lookup = {0: b""} | {i + 1: s.encode() for i, s in enumerate(SYMBOLS)}
    keys = {"oov": 0} | {s: i + 1 for i, s in enumerate(SYMBOLS)}
    sample = [rng.randrange(1, len(SYMBOLS) + 1) for _ in range(2000)]
    merges = {}
    for _ in range(30):
        counts = Counter(zip(sample, sample[1:]))
        best = max(counts.items(), key=lambda item: (item[1], -item[0][0], -item[0][1]))[0]
        new_id = len(lookup)
        merges[best] = new_id
        lookup[new_id] = lookup[best[0]] + lookup[best[1]]
        sample = plain_encode(sample, {best: new_id})
    return lookup, merges, keys


@pytest.mark.parametrize("seed", range(20), ids=lambda seed: f"seed-{seed}")
def test_decode_gives_back_the_encoded_text_without_unknown_clusters(tmp_path, seed):
    rng = random.Random(seed)
    model = load_model(tmp_path, *trained_model(rng))
    clusters = [rng.choice(SYMBOLS if rng.random() < 0.9 else UNKNOWN) for _ in range(rng.choice([1, 5, 50, 2000]))]
    text = "".join(clusters)
    assert model.decode(model.encode(text)) == "".join(c for c in clusters if c not in UNKNOWN)


@pytest.mark.parametrize("seed", range(12), ids=lambda seed: f"seed-{seed}")
def test_decode_matches_joining_the_bytes_then_decoding(tmp_path, seed):
    """Tokens of 0 to 20 bytes, pieces of characters and broken bytes among them, in id lists of
    every size the decoder treats differently (a few ids, and more than 4,096)."""
    rng = random.Random(seed)
    pieces = [b"a", b"\xc3", b"\xa9", b"\xe2\x82", b"\xac", b"\xf0\x9f\x99\x82", b"\xff", b" "]
    lookup = {0: b""}
    for token_id in range(1, 40):
        lookup[token_id] = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 8)))[:20]
    model = load_model(tmp_path, lookup, {}, {"oov": 0})
    for length in [0, 1, 2, 7, 60, 300, 5000]:
        ids = [rng.randrange(40) for _ in range(length)]
        assert model.decode(ids) == b"".join(lookup[i] for i in ids).decode("utf-8", "replace")
