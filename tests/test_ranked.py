"""The rank-order encoding (velkari_tools._native.Encoder and Model.encode_ranked / encode_batch):
exact against a plain encoder written here, byte tokens that lose nothing, and a batch call that
gives what one call per text gives."""

import functools
import os
import pickle
import random
import struct
import subprocess
import sys

import pytest

import velkari
from conftest import pack_model, words_text, write_model
from velkari_tools import Model, ModelError
from velkari_tools._native import Encoder

OOV_MISSING = 'required value was absent: no entry for "oov" in unicode_lookup'


def plain_ranked(ids, merges):
    """The definition, rescanning after every pass: the smallest merged id among adjacent learned
    pairs, its leftmost pair, every occurrence of that pair left to right without overlap."""
    ids = list(ids)
    while True:
        learned = [(merges[pair], i) for i, pair in enumerate(zip(ids, ids[1:])) if pair in merges]
        if not learned:
            return ids
        merged, i = min(learned)
        pair, out, j = (ids[i], ids[i + 1]), [], 0
        while j < len(ids):
            if tuple(ids[j:j + 2]) == pair:
                out.append(merged)
                j += 2
            else:
                out.append(ids[j])
                j += 1
        ids = out


# Each letter is a cluster of its own and a key; "x" and "-" are unseen (the oov id, 0), so the
# cluster ids of a text are known without segmenting it.
LETTERS = "abcd"


def trained_like(rng):
    """Every merged id above its halves and its own: the shape of a trained model."""
    merges, next_id = {}, len(LETTERS) + 1
    for _ in range(rng.randint(1, 25)):
        pair = (rng.randrange(0, next_id), rng.randrange(0, next_id))
        if pair not in merges:
            merges[pair] = next_id
            next_id += 1
    return merges


def below_halves(rng):
    """Merged ids anywhere, also below or equal to a half (a merge can form its own pair again)."""
    return {(rng.randrange(0, 12), rng.randrange(0, 12)): rng.randrange(0, 12) for _ in range(rng.randint(1, 25))}


def shared_merged_ids(rng):
    """Above the halves, but several pairs share each merged id."""
    merges = {}
    for _ in range(rng.randint(1, 25)):
        left, right = rng.randrange(0, 9), rng.randrange(0, 9)
        merges[(left, right)] = max(left, right) + 1 + rng.randrange(0, 3)
    return merges


def runs(rng):
    """(x, x) merges at several levels, on texts of long runs."""
    merges = {(1, 1): 5, (5, 5): 6, (6, 1): 7, (2, 2): 8, (5, 1): 9, (8, 8): 10, (6, 6): 11}
    return dict(rng.sample(sorted(merges.items()), rng.randint(1, len(merges))))


def random_text(rng, kind):
    if kind == "runs":
        return "".join(rng.choice("aab") * rng.randint(1, 9) for _ in range(rng.randint(0, 12)))
    return "".join(rng.choice(LETTERS + "x-") for _ in range(rng.randint(0, 80)))


@pytest.mark.parametrize("kind", ["trained_like", "below_halves", "shared_merged_ids", "runs"])
def test_ranked_equals_the_plain_encoder(kind):
    make = {"trained_like": trained_like, "below_halves": below_halves,
            "shared_merged_ids": shared_merged_ids, "runs": runs}[kind]
    unicode_lookup = {"oov": 0, **{letter: i + 1 for i, letter in enumerate(LETTERS)}}
    for seed in range(300):
        rng = random.Random(seed)
        merges = make(rng)
        encoder = Encoder(pack_model({0: b""}, merges, unicode_lookup))
        texts = [random_text(rng, kind) for _ in range(6)] + [random_text(rng, kind) * 40]
        for text in texts:
            ids = [unicode_lookup.get(c, 0) for c in text]
            assert encoder.encode_ranked(text) == plain_ranked(ids, merges), (seed, merges, text)


# (text, merges, ids): a = 1, b = 2, unseen = 0.
CASES = [
    ("", {(1, 2): 3}, []),
    ("a", {(1, 2): 3}, [1]),
    ("x", {}, [0]),
    ("aaa", {(1, 1): 3}, [3, 1]),
    ("aaaaa", {(1, 1): 3, (3, 3): 4}, [4, 1]),
    ("aaaa", {(1, 1): 3, (3, 3): 4}, [4]),
    # The smallest merged id first, not the first pair met.
    ("bab", {(2, 1): 4, (1, 2): 3}, [2, 3]),
    # Two pairs share merged id 3: the leftmost decides, then every occurrence of it.
    ("baba", {(1, 2): 3, (2, 1): 3}, [3, 3]),
    ("abab", {(1, 2): 3, (2, 1): 3}, [3, 3]),
    ("bab ab", {(1, 2): 3, (2, 1): 3}, [3, 2, 0, 3]),
    # A merged id equal to a half: one pass rewrites what was there when it started.
    ("abb", {(1, 2): 1}, [1]),
]


@pytest.mark.parametrize(("text", "merges", "expected"), CASES,
                         ids=[f"{text or 'empty'}-{i}" for i, (text, _, _) in enumerate(CASES)])
def test_small_cases(text, merges, expected):
    encoder = Encoder(pack_model({0: b"", 1: "a", 2: "b"}, merges, {"oov": 0, "a": 1, "b": 2}))
    assert encoder.encode_ranked(text) == expected
    assert plain_ranked([{"a": 1, "b": 2}.get(c, 0) for c in text], merges) == expected


# --- Byte tokens ---------------------------------------------------------------------------------

BYTE_TOKENS = {1 + byte: bytes([byte]) for byte in range(256)}
MULTILINGUAL = [
    "naïve café", "Ελληνικά και русский", "日本語のテキスト", "👩‍👩‍👧 🇫🇷 ✨", "line\r\nnext\r\n", "a\u0301 e\u0308",
    "नमस्ते दुनिया", "مرحبا بالعالم", "\x00\x7f\t", "a" * 50 + "ab" * 20,
]


def byte_model(**changes):
    """Byte tokens, "a" 257, "b" 258 and their merge 259."""
    maps = dict(lookup={0: b"", **BYTE_TOKENS, 257: "a", 258: "b", 259: "ab"},
                merges={(257, 258): 259}, unicode_lookup={"oov": 0, "a": 257, "b": 258})
    for name, change in changes.items():
        maps[name] = change(maps[name])
    return maps


def trained_bytes(directory, lookup, text):
    """The model file that training writes, from a start of `lookup` and "oov", on `text`."""
    start = velkari.load_from_file(write_model(directory / "start", lookup, {}, {"oov": 0}))
    (directory / "train.txt").write_text(text)
    previous = os.getcwd()
    os.chdir(directory)  # training writes "tokenizer" here
    try:
        start.train("train.txt", False, "train.log")
    finally:
        os.chdir(previous)
    return (directory / "tokenizer").read_bytes()


@pytest.fixture(scope="module")
def trained_byte_model(tmp_path_factory):
    """Trained as the module trains, from a start of byte tokens only, on letters and spaces."""
    return trained_bytes(tmp_path_factory.mktemp("byte-model"), {0: b"", **BYTE_TOKENS}, words_text(7, 200_000))


def test_byte_tokens_give_every_text_back(trained_byte_model, tmp_path):
    encoder = Encoder(trained_byte_model)
    (tmp_path / "m").write_bytes(trained_byte_model)
    data = velkari.load_from_file(str(tmp_path / "m"))
    assert encoder.byte_fallback
    texts = MULTILINGUAL + [words_text(3, 2_000), words_text(3, 300) + " é 😀 \r\n"]
    for text in texts:
        ids = encoder.encode_ranked(text)
        assert data.decode(ids) == text
    trained_on = words_text(7, 20_000)
    assert len(encoder.encode_ranked(trained_on)) * 2 < len(trained_on)  # the merges apply


@pytest.mark.parametrize("changes", [
    {},
    {"lookup": lambda lookup: {**lookup, 300: "unused"}},
], ids=["hand-packed", "extra-token"])
def test_byte_tokens_stand_for_unseen_clusters(tmp_path, changes):
    maps = byte_model(**changes)
    encoder = Encoder(pack_model(**maps))
    data = velkari.load_from_file(write_model(tmp_path / "m", **maps))
    assert encoder.byte_fallback
    assert encoder.encode_ranked("abé") == [259, 1 + 0xC3, 1 + 0xA9]
    for text in MULTILINGUAL:
        assert data.decode(encoder.encode_ranked(text)) == text


@pytest.mark.parametrize("changes", [
    {"lookup": lambda lookup: {k: v for k, v in lookup.items() if k != 200}},
    {"lookup": lambda lookup: {**lookup, 66: b"B"}},
    {"lookup": lambda lookup: {**lookup, 66: b"AA"}},
    {"unicode_lookup": lambda keys: {**keys, "z": 5}},
    {"merges": lambda merges: {**merges, (257, 257): 9}},
], ids=["byte-missing", "byte-misplaced", "two-bytes", "byte-as-cluster-id", "byte-as-merged-id"])
def test_models_without_byte_tokens_use_oov(changes):
    encoder = Encoder(pack_model(**byte_model(**changes)))
    assert not encoder.byte_fallback
    assert encoder.encode_ranked("abé") == [259, 0]


def test_merges_on_byte_tokens_apply_to_the_ids_as_they_are():
    """A model file may make byte tokens halves of a merge: they merge like any other id."""
    encoder = Encoder(pack_model(**byte_model(merges=lambda merges: {**merges, (1 + 0xC3, 1 + 0xA9): 260})))
    assert encoder.byte_fallback
    assert encoder.encode_ranked("éé") == [260, 260]


# --- Long texts, merged in pieces ----------------------------------------------------------------

PIECE_LETTERS = "abcdefghij"


def piece_model(rng, byte_tokens):
    """Letters (and, with byte tokens, the bytes of "é" and of unseen "y") and merges shaped as
    a trained model's: every merged id above its halves and its own."""
    base = 257 if byte_tokens else 1
    unicode_lookup = {"oov": 0, **{letter: base + i for i, letter in enumerate(PIECE_LETTERS)}}
    lookup = {0: b"", **(BYTE_TOKENS if byte_tokens else {}), **{i: letter for letter, i in unicode_lookup.items()}}
    halves = list(unicode_lookup.values()) + ([1 + 0xC3, 1 + 0xA9, 1 + ord("y")] if byte_tokens else [])
    merges, next_id = {}, base + len(PIECE_LETTERS)
    for _ in range(rng.randint(1, 80)):
        pair = (rng.choice(halves), rng.choice(halves))
        if pair not in merges:
            merges[pair] = next_id
            halves.append(next_id)
            next_id += 1
    return lookup, merges, unicode_lookup


def long_text(rng, kind):
    letters = PIECE_LETTERS[:rng.randint(2, len(PIECE_LETTERS))] + "éxy"
    if kind == "runs":  # few places to cut, and long stretches without any
        return "".join(rng.choice(letters) * rng.randint(1, 30_000) for _ in range(rng.randint(3, 30)))
    if kind == "words":
        return words_text(rng.randrange(1000), rng.randint(70_000, 300_000), alphabet=letters)
    return "".join(rng.choices(letters, k=rng.randint(70_000, 300_000)))


@pytest.mark.parametrize("byte_tokens", [False, True], ids=["oov", "byte-tokens"])
@pytest.mark.parametrize("kind", ["random", "words", "runs"])
@pytest.mark.parametrize("seed", range(6))
def test_long_texts_cut_into_pieces_are_the_uncut_encoding(seed, kind, byte_tokens):
    """A text of more than a piece is cut where no merge can join the sides; the same model with
    one more cluster (never in the texts) whose id is a merged id cannot tell where that is, so
    it merges the whole text at once."""
    rng = random.Random(seed)
    lookup, merges, unicode_lookup = piece_model(rng, byte_tokens)
    cut = Encoder(pack_model(lookup, merges, unicode_lookup))
    whole = Encoder(pack_model(lookup, merges, {**unicode_lookup, "z": max(merges.values())}))
    for _ in range(2):
        text = long_text(rng, kind)
        assert cut.encode_ranked(text) == whole.encode_ranked(text), (seed, merges)


# --- The module's own encoding, and the batch ---------------------------------------------------

@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A model trained on words, as bytes, with the velkari.Data of the same file."""
    directory = tmp_path_factory.mktemp("trained")
    model_bytes = trained_bytes(directory, {0: b""}, words_text(11, 300_000))
    return model_bytes, velkari.load_from_file(str(directory / "tokenizer"))


@functools.cache
def batch_texts():
    """About 300 kB in 170 texts: enough for four threads to start."""
    rng, words = random.Random(5), words_text(11, 600_000)
    starts = [rng.randrange(0, 590_000) for _ in range(150)]
    texts = [words[start:start + rng.randint(0, 3_000)] for start in starts]
    return texts + ["", "a", "é", "\r\n", "x" * 70_000] + MULTILINGUAL


def test_encode_is_the_modules_encode(trained):
    model_bytes, data = trained
    encoder = Encoder(model_bytes)
    texts = batch_texts()
    expected = [data.encode(text) for text in texts]
    assert [encoder.encode(text) for text in texts] == expected
    assert encoder.encode_batch(texts, ranked=False, threads=2) == expected


@pytest.mark.parametrize("threads", [1, 2, 4, None])
@pytest.mark.parametrize("ranked", [True, False])
def test_batch_is_one_call_per_text(trained, threads, ranked):
    encoder = Encoder(trained[0])
    texts = batch_texts()
    one = encoder.encode_ranked if ranked else encoder.encode
    assert encoder.encode_batch(texts, ranked=ranked, threads=threads) == [one(text) for text in texts]
    assert encoder.encode_batch(iter(texts[:3]), ranked, threads) == [one(text) for text in texts[:3]]
    assert encoder.encode_batch([], ranked, threads) == []


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_batch_threads_are_kept_and_a_forked_child_has_its_own(trained):
    """The batch's threads outlive the call: a forked child, which has none of them, must still
    get its batch done (it would wait for its parent's threads for ever), and the lists handed
    out are tracked by the collector again."""
    import gc

    encoder = Encoder(trained[0])
    texts = batch_texts()
    expected = encoder.encode_batch(texts, threads=2)
    assert all(gc.is_tracked(ids) for ids in expected)
    child = os.fork()
    if child == 0:  # pragma: no cover - the child reports by its exit status only
        try:
            os._exit(0 if encoder.encode_batch(texts, threads=2) == expected else 1)
        finally:
            os._exit(2)
    for _ in range(600):
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid:
            break
        __import__("time").sleep(0.05)
    else:
        os.kill(child, 9)
        os.waitpid(child, 0)
        pytest.fail("the forked child's batch never ended")
    assert os.waitstatus_to_exitcode(status) == 0
    assert encoder.encode_batch(texts, threads=2) == expected  # and the parent's threads serve on


@pytest.mark.parametrize("ranked", [True, False])
def test_packed_batch_is_the_batch_as_little_endian_uint16(trained, ranked):
    encoder = Encoder(trained[0])
    texts = batch_texts()
    lists = encoder.encode_batch(texts, ranked=ranked, threads=2)
    ids = [token for each in lists for token in each]
    assert encoder.encode_packed(texts, ranked=ranked, threads=2) == (
        struct.pack(f"<{len(ids)}H", *ids), [len(each) for each in lists])
    assert encoder.encode_packed([], ranked) == (b"", [])


def test_faults_of_every_thread_reach_the_caller():
    """No "oov": the first unseen cluster faults, whichever thread meets it."""
    encoder = Encoder(pack_model({0: b"", 1: "a"}, {}, {"a": 1}))
    texts = ["a" * 40_000] * 8 + ["a-"] + ["a" * 40_000] * 8
    for threads in (1, 4):
        with pytest.raises(ModelError, match=f"^{OOV_MISSING}$"):
            encoder.encode_batch(texts, threads=threads)
    with pytest.raises(ModelError, match=f"^{OOV_MISSING}$"):
        encoder.encode_ranked("a-")
    assert encoder.encode_ranked("a" * 3) == [1, 1, 1]  # fine while every cluster is known


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda e: Encoder(b"\x01"), ModelError, "<bytes>: not a model file: it ends at byte 1, inside the lookup count"),
    (lambda e: Encoder("model"), TypeError, "a bytes-like object is required, not 'str'"),
    (lambda e: e.encode_ranked(b"ab"), TypeError, "encode_ranked() argument must be str, not bytes"),
    (lambda e: e.encode(None), TypeError, "encode() argument must be str, not NoneType"),
    (lambda e: e.encode_batch("ab"), TypeError, "texts must be an iterable of str, not a str"),
    (lambda e: e.encode_packed(["a", 2]), TypeError, "texts[1] must be str, not int"),
    (lambda e: e.encode_batch(["a", 2]), TypeError, "texts[1] must be str, not int"),
    (lambda e: e.encode_batch(5), TypeError, "texts must be an iterable of str"),
    (lambda e: e.encode_batch(["a"], threads=0), ValueError, "threads must be at least 1"),
    (lambda e: e.encode_batch(["a"], threads=1.5), TypeError, "threads must be None or an int, not float"),
    (lambda e: e.encode_ranked("\ud800"), UnicodeEncodeError, None),
], ids=["bad-model", "model-not-bytes", "text-bytes", "text-none", "texts-str", "packed-item",
        "texts-item", "texts-int", "threads-zero", "threads-float", "lone-surrogate"])
def test_wrong_calls_name_the_problem(call, error, message):
    encoder = Encoder(pack_model(**byte_model()))
    with pytest.raises(error) as raised:
        call(encoder)
    if message is not None:
        assert str(raised.value) == message


# A child process, so that a batch reading freed texts shows as a failure of this test (a crash,
# a spurious "oov" fault, wrong ids) and, under the sanitizers, as their report.
MUTATING_CHILD = r"""
import sys, threading, time
from velkari_tools import Model
from velkari_tools._native import Encoder

path, mutation, call, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
base = ("the quick brown fox jumps over the lazy dog; " * 100_000)[:4 << 20]
encoder = Encoder(open(path, "rb").read())
expected = encoder.encode_ranked(base)
# Eight strs of their own, held by nothing but the list.
texts = [(base + str(i))[:-1] for i in range(8)]
mutations = {
    "clear": lambda: texts.clear(),
    "replace": lambda: texts.__setitem__(slice(None), ["x" * 10 for _ in range(8)]),
    "shrink": lambda: texts.__delitem__(slice(1, None)),
    "grow": lambda: texts.extend("y" * 100 for _ in range(100_000)),
}

def mutate():
    time.sleep(0.02)
    mutations[mutation]()

mutator = threading.Thread(target=mutate)
mutator.start()
if call == "batch":
    result = encoder.encode_batch(texts, threads=threads)
    assert result == [expected] * 8, "wrong ids"
elif call == "packed":
    packed, lengths = encoder.encode_packed(texts, threads=threads)
    assert lengths == [len(expected)] * 8 and len(packed) == 16 * len(expected), "wrong ids"
else:
    assert Model(path).encode_batch(texts, threads=threads) == [expected] * 8, "wrong ids"
mutator.join()
print("ok")
"""


@pytest.mark.parametrize("mutation", ["clear", "replace", "shrink", "grow"])
@pytest.mark.parametrize(("call", "threads"), [("batch", 1), ("batch", 2), ("packed", 1), ("model", 2)])
def test_batch_owns_its_texts_while_another_thread_changes_the_list(tmp_path, mutation, call, threads):
    """The batch lets other threads run while it encodes; one that clears or refills the list it
    was given must not free the texts under it."""
    path = write_model(tmp_path / "model", {0: b"", **{i + 1: c for i, c in enumerate("the ")}, 9: "th", 10: "e "},
                       {(1, 2): 9, (3, 4): 10}, {"oov": 0, **{c: i + 1 for i, c in enumerate("the ")}})
    child = subprocess.run([sys.executable, "-c", MUTATING_CHILD, path, mutation, call, str(threads)],
                           capture_output=True, text=True, timeout=300)
    assert (child.returncode, child.stdout.strip()) == (0, "ok"), child.stderr[-3000:]


def test_huge_thread_counts_are_capped():
    encoder = Encoder(pack_model(**byte_model()))
    assert encoder.encode_batch(["ab", "ba"], threads=2**80) == [[259], [258, 257]]


# --- velkari_tools.Model ------------------------------------------------------------------------

def test_model_encodes_ranked_and_still_pickles(tmp_path):
    path = tmp_path / "model"
    path.write_bytes(pack_model(**byte_model()))
    model = Model(path)
    assert model.encode_ranked("abé") == [259, 1 + 0xC3, 1 + 0xA9]
    assert model.encode_batch(["ab", "é"], threads=2) == [[259], [1 + 0xC3, 1 + 0xA9]]
    assert model.encode_batch(["ab"], ranked=False) == [model.encode("ab", encoding="module")]
    copy = pickle.loads(pickle.dumps(model))
    assert copy.encode_ranked("abé") == model.encode_ranked("abé")
    assert model.decode(model.encode_ranked("naïve 😀")) == "naïve 😀"


@pytest.mark.parametrize(("data", "message"), [
    (b"\x01", "<bytes>: not a model file: it ends at byte 1, inside the lookup count"),
    (pack_model({0: b""}, {}, {}), OOV_MISSING),
], ids=["bad-bytes", "no-oov"])
def test_model_failures_are_model_errors(data, message):
    model = Model.from_bytes(data)
    with pytest.raises(ModelError) as raised:
        model.encode_batch(["x"])
    assert str(raised.value) == message


def test_a_text_past_the_modules_bound_is_refused_as_the_module_refuses_it():
    """The merger numbers positions in 32 bits: more than 2^28 ids before merging is "text too
    long", the module's own rule and words, in one call and in the batch."""
    encoder = Encoder(pack_model({0: b"", 1: "x"}, {}, {"oov": 0, "x": 1}))
    text = "x" * (2**28 + 1)
    for call in (encoder.encode_ranked, lambda t: encoder.encode_batch([t])):
        with pytest.raises(ModelError) as raised:
            call(text)
        assert str(raised.value) == "text too long: more than 268435456 grapheme clusters in one sequence"
    assert encoder.encode_ranked("x" * 3) == [1, 1, 1]
