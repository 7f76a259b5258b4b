"""Special tokens in the model file, and what a language-model user asks of a Model besides the
ids: the default encoding, counting, truncation to a number of tokens, and each id's span."""

import os
import random

import pytest
import velkari

from conftest import pack_model, words_text, write_model
from velkari_tools import Model, ModelError, SpecialTokenError, add_special_tokens
from velkari_tools._native import cluster_lengths
from velkari_tools.modelfile import parse_model

BYTE_TOKENS = {byte + 1: bytes([byte]) for byte in range(256)}
EOS, PAD, CHAT = "<|endoftext|>", "<pad>", "<|im_start|>"
# Mixed scripts, a combining mark, a ZWJ emoji sequence and a flag: clusters of several code
# points and several bytes, so that spans in characters differ from spans in bytes.
MIXED = "naïve café e\u0301 क्षत्रिय مرحبا 👩‍👩‍👧 🇫🇷 ok"


def trained(directory, lookup, text):
    """The model file that training writes from `lookup` and "oov", on `text`."""
    start = velkari.load_from_file(write_model(directory / "start", lookup, {}, {"oov": 0}))
    (directory / "train.txt").write_text(text)
    previous = os.getcwd()
    os.chdir(directory)  # training writes "tokenizer" here
    try:
        start.train("train.txt", False, "train.log")
    finally:
        os.chdir(previous)
    return directory / "tokenizer"


@pytest.fixture(scope="module")
def byte_model_path(tmp_path_factory):
    """Trained from byte tokens on words and a little mixed text: unseen clusters become bytes."""
    return trained(tmp_path_factory.mktemp("bytes"), {0: b"", **BYTE_TOKENS},
                   words_text(3, 60_000) + MIXED[:20])


@pytest.fixture(scope="module")
def oov_model_path(tmp_path_factory):
    """Trained from nothing on words: every other cluster is the oov id."""
    return trained(tmp_path_factory.mktemp("oov"), {0: b""}, words_text(5, 60_000))


@pytest.fixture(scope="module")
def special_model(byte_model_path, tmp_path_factory):
    target = tmp_path_factory.mktemp("special") / "model"
    return add_special_tokens(byte_model_path, target, [EOS, PAD, CHAT])


def random_text(rng, specials=(EOS, PAD, CHAT)):
    """Words, mixed-script pieces and special texts, glued without spaces now and then so that a
    special text touches its neighbours (a combining mark right after one, say)."""
    pieces = words_text(rng.randrange(1000), 300).split() + MIXED.split() + list(specials) + ["\u0301"]
    return "".join(rng.choice(pieces) + rng.choice(["", " ", "\n"]) for _ in range(rng.randint(0, 40)))


# --- Adding special tokens -------------------------------------------------------------------

def test_added_tokens_take_the_lowest_free_ids_and_keep_every_entry(tmp_path):
    source = write_model(tmp_path / "model", {0: b"", 1: "a", 2: "b", 4: "ab"}, {(1, 2): 4},
                         {"oov": 0, "a": 1, "b": 2})
    model = add_special_tokens(source, tmp_path / "special", [EOS, PAD, "<|x|>"])
    assert model.special_tokens == {EOS: 3, PAD: 5, "<|x|>": 6}  # 3 is the gap, 4 is taken
    before, after = parse_model(open(source, "rb").read()), parse_model((tmp_path / "special").read_bytes())
    assert after.lookup == {**before.lookup, 3: EOS.encode(), 5: PAD.encode(), 6: b"<|x|>"}
    assert after.merges == before.merges
    assert after.unicode_lookup == {**before.unicode_lookup, EOS: 3, PAD: 5, "<|x|>": 6}
    assert Model(tmp_path / "special").special_tokens == model.special_tokens


def test_named_ids_and_the_module_loads_the_model_unchanged(byte_model_path, tmp_path):
    model = add_special_tokens(byte_model_path, tmp_path / "named", {EOS: 65535, PAD: 60000})
    assert model.special_tokens == {EOS: 65535, PAD: 60000}
    data = velkari.load_from_file(str(tmp_path / "named"))
    plain = velkari.load_from_file(str(byte_model_path))
    text = f"abc{EOS}def"
    assert data.encode(text) == plain.encode(text)  # a special text is ordinary text to the module
    assert data.decode([65535, 60000]) == EOS + PAD
    assert sorted(data.vocab()) == sorted(plain.vocab() + [60000, 65535])


@pytest.mark.parametrize(("tokens", "error", "message"), [
    ([""], SpecialTokenError, "a special token cannot be empty"),
    (["x"], SpecialTokenError, "special token 'x' is a single grapheme cluster, which the encoders "
                               "take as ordinary text: a special token needs at least two"),
    (["e\u0301"], SpecialTokenError, "special token 'e\u0301' is a single grapheme cluster"),
    (["🇫🇷"], SpecialTokenError, "special token '🇫🇷' is a single grapheme cluster"),
    (["\x00velkari:pieces=words1"], SpecialTokenError,
     "special token '\\x00velkari:pieces=words1' begins with '\\x00velkari:', which marks the model's settings"),
    (["oov"], SpecialTokenError, 'special token "oov" is the name of the out-of-vocabulary token'),
    ([EOS], SpecialTokenError, f"special token '{EOS}' is already in the model, with id 7"),
    ({PAD: 3}, SpecialTokenError, "the id 3 of special token '<pad>' is already taken in the model"),
    ({PAD: 9, CHAT: 9}, SpecialTokenError, "the id 9 of special token '<|im_start|>' is already taken"),
    ({PAD: 65536}, SpecialTokenError, "the id 65536 of special token '<pad>' is out of range: ids are "
                                      "16-bit, 0 to 65535"),
    ({PAD: -1}, SpecialTokenError, "the id -1 of special token '<pad>' is out of range"),
    ([PAD, PAD], SpecialTokenError, "special token '<pad>' is given twice"),
    ([], SpecialTokenError, "no special tokens given"),
    (PAD, TypeError, "tokens must be a list of texts or a mapping of text to id, not a str"),
    ([b"<pad>"], TypeError, "a special token is a str, not bytes (b'<pad>')"),
    ({PAD: "9"}, TypeError, "the id of special token '<pad>' must be an int, not str"),
    ({PAD: True}, TypeError, "the id of special token '<pad>' must be an int, not bool"),
], ids=["empty", "one-letter", "letter-and-mark", "flag", "settings-key", "oov", "present",
        "id-taken", "id-twice", "id-too-big", "id-negative", "text-twice", "none", "a-str",
        "bytes", "id-str", "id-bool"])
def test_refused_tokens_write_nothing(tmp_path, tokens, error, message):
    source = write_model(tmp_path / "model", {0: b"", 1: "a", 3: "b", 7: EOS}, {},
                         {"oov": 0, "a": 1, "b": 3, EOS: 7})
    with pytest.raises(error) as raised:
        add_special_tokens(source, tmp_path / "target", tokens)
    assert str(raised.value).startswith(message)
    assert sorted(os.listdir(tmp_path)) == ["model"]


def test_an_existing_target_is_never_written_over(byte_model_path, tmp_path):
    (tmp_path / "target").write_bytes(b"mine")
    with pytest.raises(FileExistsError):
        add_special_tokens(byte_model_path, tmp_path / "target", [EOS])
    assert (tmp_path / "target").read_bytes() == b"mine"
    copy = tmp_path / "model"
    copy.write_bytes(byte_model_path.read_bytes())
    with pytest.raises(FileExistsError):
        add_special_tokens(copy, copy, [EOS])  # in place would replace the source
    assert copy.read_bytes() == byte_model_path.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["model", "target"]


def test_a_model_with_every_id_taken_has_no_room(tmp_path):
    source = write_model(tmp_path / "full", {i: b"" for i in range(65536)}, {}, {"oov": 0})
    with pytest.raises(SpecialTokenError, match="no free id left for special token '<pad>'"):
        add_special_tokens(source, tmp_path / "target", [PAD])
    assert not (tmp_path / "target").exists()


def test_special_tokens_are_the_keys_that_are_not_clusters(tmp_path):
    path = write_model(tmp_path / "model", {0: b"", 1: "e\u0301", 2: "ab", 3: ""},
                       {}, {"oov": 0, "e\u0301": 1, "ab": 2, "": 3, "\x00velkari:pieces=words1": 0})
    assert Model(path).special_tokens == {"ab": 2}
    # counted as the model's settings say it encodes
    assert Model(path).count("abéx") == len(Model(path).encode("abéx")) == 4


# --- Encoding and decoding with special tokens ------------------------------------------------

def reference_encode(model, text, allowed):
    """Cuts at the leftmost allowed text (the longest there) with str.find and encodes the parts:
    (the ids, the text without the special texts)."""
    ids, parts, position = [], [], 0
    while True:
        found = [(text.find(t, position), -len(t), t) for t in allowed if text.find(t, position) >= 0]
        if not found:
            return ids + model.encode_ranked(text[position:]), "".join(parts) + text[position:]
        start, _, special = min(found)
        ids += model.encode_ranked(text[position:start]) + [model.special_tokens[special]]
        parts.append(text[position:start])
        position = start + len(special)


@pytest.mark.parametrize("seed", range(6), ids=lambda seed: f"seed{seed}")
def test_allowed_special_texts_become_their_ids(special_model, seed):
    rng = random.Random(seed)
    texts = [random_text(rng) for _ in range(20)]
    for allowed in ("all", {EOS}, {PAD, CHAT}):
        names = special_model.special_tokens if allowed == "all" else allowed
        expected, stripped = zip(*(reference_encode(special_model, text, names) for text in texts))
        expected = list(expected)
        assert [special_model.encode_ranked(t, allowed_special=allowed) for t in texts] == expected
        assert [special_model.encode(t, allowed_special=allowed) for t in texts] == expected
        assert special_model.encode_batch(texts, threads=3, allowed_special=allowed) == expected
        assert [special_model.count(t, allowed_special=allowed) for t in texts] == list(map(len, expected))
        for text, ids, without in zip(texts, expected, stripped):
            assert special_model.decode(ids) == text
            assert special_model.decode(ids, skip_special=True) == without


def test_special_texts_are_ordinary_text_unless_allowed(special_model):
    text = f"{EOS}hello{PAD}"
    ids = special_model.encode(text)
    assert ids == special_model.encode_ranked(text) == special_model.encode_ranked(text, allowed_special=set())
    assert not set(ids) & set(special_model.special_tokens.values())
    assert special_model.decode(ids) == text
    assert special_model.encode(text, allowed_special={EOS}) == [
        special_model.special_tokens[EOS]] + special_model.encode("hello" + PAD)


@pytest.mark.parametrize(("allowed", "error", "message"), [
    ({"<|unknown|>"}, SpecialTokenError, "the model has no special token '<|unknown|>' (it has "
                                         "'<|endoftext|>', '<pad>', '<|im_start|>')"),
    ({"a"}, SpecialTokenError, "the model has no special token 'a'"),
    (EOS, TypeError, 'allowed_special must be None, "all" or a collection of texts, not the str '
                     "'<|endoftext|>'"),
], ids=["unknown", "a-cluster", "a-str"])
def test_allowing_what_is_not_a_special_token_is_refused(special_model, allowed, error, message):
    for call in (lambda: special_model.encode_ranked("x", allowed_special=allowed),
                 lambda: special_model.count("x", allowed_special=allowed),
                 lambda: special_model.encode_batch(["x"], allowed_special=allowed)):
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message or str(raised.value).startswith(message)
    assert special_model.encode_ranked("x") == special_model.encode_ranked("x")  # still usable


def test_a_model_without_special_tokens_says_so(byte_model_path):
    with pytest.raises(SpecialTokenError) as raised:
        Model(byte_model_path).encode_ranked(EOS, allowed_special={EOS})
    assert str(raised.value) == f"the model has no special token '{EOS}' (it has none)"
    assert Model(byte_model_path).encode_ranked(EOS, allowed_special="all") == Model(byte_model_path).encode_ranked(EOS)


def test_skip_special_still_refuses_an_id_the_model_lacks(special_model, capfd):
    with pytest.raises(ModelError) as raised:
        special_model.decode([special_model.special_tokens[EOS], 65000], skip_special=True)
    assert str(raised.value) == f"{special_model.path}: the model holds no token 65000"
    assert capfd.readouterr().err == ""  # no fault report


# --- The default encoding ----------------------------------------------------------------------

def test_the_default_encoding_is_rank_order_and_the_module_one_is_a_word_away(oov_model_path):
    model, data = Model(oov_model_path), velkari.load_from_file(str(oov_model_path))
    texts = words_text(11, 3000).split("\n")
    ranked = [model.encode_ranked(text) for text in texts]
    module = [data.encode(text) for text in texts]
    assert ranked != module  # the model is one where the two differ
    assert [model.encode(text) for text in texts] == ranked
    assert [model.encode(text, encoding="module") for text in texts] == module
    assert model.encode_batch(texts) == model.encode_batch(texts, encoding="ranked") == ranked
    assert model.encode_batch(texts, encoding="module") == model.encode_batch(texts, False) == module
    assert model.encode_batch(texts, ranked=True, encoding="ranked") == ranked


@pytest.mark.parametrize(("call", "message"), [
    (lambda m: m.encode("a", encoding="bpe"), "encoding must be \"ranked\" or \"module\", not 'bpe'"),
    (lambda m: m.encode_batch(["a"], encoding="Ranked"), "encoding must be \"ranked\" or \"module\", not 'Ranked'"),
    (lambda m: m.encode_batch(["a"], ranked=False, encoding="ranked"),
     "ranked=False contradicts encoding='ranked'"),
], ids=["encode", "batch", "contradiction"])
def test_an_unknown_encoding_is_refused(oov_model_path, call, message):
    with pytest.raises(ValueError) as raised:
        call(Model(oov_model_path))
    assert str(raised.value) == message


# --- Counting, truncation and offsets ------------------------------------------------------------

@pytest.mark.parametrize("seed", range(4), ids=lambda seed: f"seed{seed}")
def test_count_is_the_length_of_the_encoding(byte_model_path, oov_model_path, seed):
    rng = random.Random(seed)
    for path in (byte_model_path, oov_model_path):
        model = Model(path)
        for text in [random_text(rng, ()) for _ in range(30)] + ["", "a" * 70_000 + MIXED]:
            assert model.count(text) == len(model.encode(text))


def reference_truncate(model, text, max_tokens):
    """The longest prefix ending at a cluster boundary whose UTF-8 bytes the first max_tokens ids
    hold (a model that gives no oov id: every id stands for its bytes)."""
    ids = model.encode(text)
    if len(ids) <= max_tokens:
        return text
    covered = sum(len(model.id_to_token(i)) for i in ids[:max_tokens])
    best, chars, size = "", 0, 0
    for length in cluster_lengths(text):
        size += len(text[chars:chars + length].encode())
        chars += length
        if size > covered:
            break
        best = text[:chars]
    return best


@pytest.mark.parametrize("seed", range(6), ids=lambda seed: f"seed{seed}")
def test_truncate_keeps_the_prefix_the_first_ids_cover(byte_model_path, seed):
    rng = random.Random(seed)
    model = Model(byte_model_path)
    for _ in range(15):
        text = random_text(rng, ())
        ids = model.encode(text)
        for max_tokens in sorted({0, 1, rng.randint(0, len(ids) + 2), len(ids), len(ids) + 1}):
            prefix = model.truncate(text, max_tokens)
            assert prefix == reference_truncate(model, text, max_tokens)
            kept = model.encode(prefix)
            assert len(kept) <= max_tokens and kept == ids[:len(kept)]


def test_truncate_with_special_tokens_and_bad_limits(special_model):
    text = f"ab{EOS}cd"
    eos = special_model.special_tokens[EOS]
    ids = special_model.encode(text, allowed_special="all")
    at = ids.index(eos)
    assert special_model.truncate(text, at, allowed_special="all") == "ab"
    assert special_model.truncate(text, at + 1, allowed_special="all") == "ab" + EOS
    assert len(special_model.truncate(text, at + 1)) < len("ab" + EOS)  # ordinary text there
    with pytest.raises(ValueError, match="max_tokens must be at least 0, not -1"):
        special_model.truncate(text, -1)
    with pytest.raises(TypeError, match="max_tokens must be an int, not float"):
        special_model.truncate(text, 2.0)
    with pytest.raises(TypeError, match="truncate\\(\\) argument must be str, not bytes"):
        special_model.truncate(b"ab", 100)


def reference_spans(model, text, ids):
    """Each id's (start, end, cut), from a table of the cluster that holds every byte."""
    owner, starts, ends, position = [], [], [], 0
    for index, length in enumerate(cluster_lengths(text)):
        starts.append(position)
        ends.append(position + length)
        owner += [index] * len(text[position:position + length].encode())
        position += length
    spans, byte = [], 0
    for token_id in ids:
        cluster = owner[byte]
        size = (len(text[starts[cluster]:ends[cluster]].encode()) if token_id == model.oov_id
                else len(model.id_to_token(token_id)))
        first, last = owner[byte], owner[byte + size - 1]
        byte += size
        cut = len(text) if byte == len(owner) else starts[owner[byte]]
        spans.append((starts[first], ends[last], cut))
    return spans


@pytest.mark.parametrize("seed", range(4), ids=lambda seed: f"seed{seed}")
def test_spans_match_a_plain_reference(byte_model_path, oov_model_path, seed):
    rng = random.Random(seed)
    for path in (byte_model_path, oov_model_path):
        model = Model(path)
        for _ in range(20):
            text = random_text(rng, ())
            ids = model.encode_ranked(text)
            assert model._native.token_spans(text, ids, True) == reference_spans(model, text, ids)
            assert model.encode_ranked(text, offsets=True) == (
                ids, [(start, end) for start, end, _ in reference_spans(model, text, ids)])


@pytest.mark.parametrize(("ids", "error", "message"), [
    ([1, 70000], ValueError, "ids[1] is not a token id: 70000"),
    ([-1], ValueError, "ids[0] is not a token id: -1"),
    (["a"], ValueError, "ids[0] is not a token id: 'a'"),
    (5, TypeError, "ids must be a sequence of ints"),
], ids=["too-big", "negative", "str", "not-a-sequence"])
def test_spans_of_bad_ids_are_refused(byte_model_path, ids, error, message):
    encoder = Model(byte_model_path)._native
    with pytest.raises(error) as raised:
        encoder.token_spans("abc", ids)
    assert str(raised.value) == message
    assert encoder.token_spans("abc", [98, 99, 100], True) == [(0, 1, 1), (1, 2, 2), (2, 3, 3)]


def check_spans(model, text, ids, spans, oov_id=None):
    """Each span is whole clusters, they run left to right without gaps, and a token that stands
    for whole clusters holds exactly their bytes."""
    bounds, position = {0}, 0
    for length in cluster_lengths(text):
        position += length
        bounds.add(position)
    assert len(spans) == len(ids)
    end = 0
    for token_id, (start, stop) in zip(ids, spans):
        assert start in bounds and stop in bounds and start <= stop
        assert start == end or (start < end and spans.count((start, stop)) > 1)  # bytes of one cluster
        end = stop
        raw = model.id_to_token(token_id)
        if token_id == oov_id:
            assert raw == b"" and stop > start
        elif spans.count((start, stop)) == 1:
            assert text[start:stop].encode() == raw
    assert end == len(text)


@pytest.mark.parametrize("seed", range(6), ids=lambda seed: f"seed{seed}")
def test_offsets_span_the_text_id_by_id(special_model, oov_model_path, seed):
    rng = random.Random(seed)
    oov_model = Model(oov_model_path)
    for _ in range(15):
        text = random_text(rng)
        ids, spans = special_model.encode_ranked(text, offsets=True)
        assert ids == special_model.encode_ranked(text)
        check_spans(special_model, text, ids, spans)
        ids, spans = special_model.encode_ranked(text, allowed_special="all", offsets=True)
        assert ids == special_model.encode_ranked(text, allowed_special="all")
        for token_id, (start, stop) in zip(ids, spans):
            if token_id in special_model.special_tokens.values():
                assert special_model.special_tokens[text[start:stop]] == token_id
        ids, spans = oov_model.encode_ranked(text, offsets=True)
        check_spans(oov_model, text, ids, spans, oov_id=oov_model.oov_id)


def test_a_byte_token_spans_its_cluster(tmp_path):
    path = write_model(tmp_path / "model", {0: b"", **BYTE_TOKENS, 257: "a"}, {}, {"oov": 0, "a": 257})
    ids, spans = Model(path).encode_ranked("ae\u0301a", offsets=True)
    assert ids == [257, 1 + ord("e"), 1 + 0xCC, 1 + 0x81, 257]
    assert spans == [(0, 1), (1, 3), (1, 3), (1, 3), (3, 4)]
    assert Model(path).truncate("ae\u0301a", 2) == "a"  # never half a cluster
    assert Model(path).truncate("ae\u0301a", 4) == "ae\u0301"


def test_a_long_unseen_cluster_spans_whole(tmp_path):
    # The oov id says nothing of its cluster's length: 41 code points here, more than the text
    # looked at first for one oov id.
    path = write_model(tmp_path / "model", {0: b"", 1: "a"}, {}, {"oov": 0, "a": 1})
    text = "a" + "e" + "\u0301" * 40 + "aa"
    model = Model(path)
    assert model.encode_ranked(text, offsets=True) == ([1, 0, 1, 1], [(0, 1), (1, 42), (42, 43), (43, 44)])
    assert [model.truncate(text, n) for n in range(5)] == ["", "a", text[:42], text[:43], text]


def test_counting_leaks_nothing_on_either_path(byte_model_path):
    import gc
    import sys

    model = Model(byte_model_path)
    text = MIXED * 3

    def calls():
        for _ in range(5_000):
            model.count(text)
            with pytest.raises(TypeError, match="count_ranked\\(\\) argument must be str, not int"):
                model.count(5)

    calls()  # warm-up: caches, interned ints
    gc.collect()
    blocks, references = sys.getallocatedblocks(), sys.getrefcount(text)
    calls()
    gc.collect()
    assert sys.getrefcount(text) == references
    assert sys.getallocatedblocks() - blocks < 100


def test_spans_name_an_id_the_model_lacks(tmp_path, capfd):
    # A hand-made model whose cluster maps to an id without bytes: the encoder gives the id, the
    # spans cannot say what it covers.
    path = write_model(tmp_path / "model", {0: b""}, {}, {"oov": 0, "a": 5})
    with pytest.raises(ModelError) as raised:
        Model(path).encode_ranked("ba", offsets=True)
    assert str(raised.value) == "the model holds no token 5"
    assert capfd.readouterr().err == ""
