"""The whole-corpus learner and its pieces: the pre-tokenizer against a plain reading of the Unicode
data, the learner against a plain Python learner (merges, ids, the tie rule, both stages), the
rank-order encoding within pieces against encoding each piece alone, the model file's invariants,
and the same model bytes for any number of threads and for every way of giving the text."""

import gzip
import json
import random
import re
import signal
import subprocess
import sys
from collections import Counter
from functools import cache
from pathlib import Path

import pytest

import velkari
from velkari_tools import _native
from velkari_tools.errors import CorpusError, ModelError, TrainError
from velkari_tools.learn import DEFAULT_MIN_CLUSTER_COUNT, learn, settings_path
from velkari_tools.modelfile import parse_model

from conftest import unicode_data_dir

REPO = Path(__file__).resolve().parents[1]
UNICODE_DIR = unicode_data_dir()
RULES = ["words1", "words1_lead"]
PIECES_KEY = "\x00velkari:pieces="


# ---------------------------------------------------------------------------------------------
# A plain pre-tokenizer, from the data files themselves


def _ranges(path, keep):
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [field.strip() for field in line.split(";")]
        if keep(fields[1]):
            first, _, last = fields[0].partition("..")
            yield int(first, 16), int(last or first, 16), fields[1]


@cache
def _classes():
    """The piece class of every code point that is not 'other'."""
    classes = {}
    for first, last, _ in _ranges(UNICODE_DIR / "DerivedCoreProperties.txt", lambda p: p == "Alphabetic"):
        classes.update(dict.fromkeys(range(first, last + 1), "letter"))
    for first, last, category in _ranges(UNICODE_DIR / "GeneralCategory.txt", lambda c: True):
        for code_point in range(first, last + 1):
            if category in ("Zs", "Zl", "Zp") or code_point in (9, 10, 11, 12, 13, 0x85):
                classes[code_point] = "space"
            elif category.startswith("M"):
                classes[code_point] = "letter"
            elif category == "Nd" and code_point not in classes:
                classes[code_point] = "digit"
    return classes


def clusters_of(text):
    out, at = [], 0
    for length in _native.cluster_lengths(text):
        out.append(text[at:at + length])
        at += length
    return out


def reference_pieces(text, rule):
    """The rule as its definition says, over the clusters, without a state machine: first the
    runs (same class; whitespace runs too), then the spaces given to their neighbour."""
    kinds = [_classes().get(ord(cluster[0]), "other") for cluster in clusters_of(text)]
    clusters = clusters_of(text)
    runs = []
    for cluster, kind in zip(clusters, kinds):
        if runs and runs[-1][1] == kind:
            runs[-1][0].append(cluster)
        else:
            runs.append([[cluster], kind])
    pieces = []
    if rule == "words1":
        for cluster_list, kind in runs:
            if kind == "space" and pieces and pieces[-1][1] != "space" and not pieces[-1][2] and cluster_list[0] == " ":
                pieces[-1][0] += " "  # one following space joins the word before
                pieces[-1][2] = True
                cluster_list = cluster_list[1:]
            if cluster_list:
                pieces.append(["".join(cluster_list), kind, False])
        return [piece for piece, _, _ in pieces]
    for index, (cluster_list, kind) in enumerate(runs):
        text_of_run = "".join(cluster_list)
        following = runs[index + 1][1] if index + 1 < len(runs) else None
        if kind == "space" and following is not None and cluster_list[-1] == " ":
            text_of_run = text_of_run[:-1]  # the last space starts the next word
            if text_of_run:
                pieces.append(text_of_run)
            pieces.append(" ")
            continue
        if pieces and pieces[-1] == " " and kind != "space" and index > 0:
            pieces[-1] = " " + text_of_run
        else:
            pieces.append(text_of_run)
    return pieces


def break_test_texts():
    texts = []
    for number, line in enumerate((UNICODE_DIR / "GraphemeBreakTest.txt").read_text(encoding="utf-8").splitlines(), 1):
        data = line.split("#", 1)[0].strip()
        if data:
            texts.append(pytest.param("".join(chr(int(f, 16)) for f in data.split() if f not in "÷×"), id=f"line-{number}"))
    return texts


# Each says why it is here.
PIECE_CASES = [
    pytest.param("Hello, world!  It's 2027.\n\nNext", id="prose"),             # punctuation, a double space, a paragraph
    pytest.param("naïve cafe\u0301 x", id="marks"),                          # a precomposed and a combining accent
    pytest.param("\u0301abc", id="leading-mark"),                            # a cluster that starts with a mark is a word
    pytest.param("abc123def 456 ", id="digits-in-words"),                   # digits split a word
    pytest.param("१२३ ٤٥ 12", id="other-digits"),                            # Devanagari and Arabic-Indic digits are Nd
    pytest.param("日本語のテキスト。次", id="cjk"),                             # ideographs are letters, 。 is other
    pytest.param("🙂🙂 👍🏽 🇫🇷🇩🇪 x", id="emoji"),                              # clusters of several code points are other
    pytest.param("a\r\nb \u00a0c\u3000d\u2028e", id="other-spaces"),        # CR LF, NBSP, ideographic space, line separator
    pytest.param("   lead and trail   ", id="edge-spaces"),
    pytest.param(" ", id="one-space"),
    pytest.param("", id="empty"),
    pytest.param("a \u0301b", id="space-then-mark"),                          # the mark joins the space's cluster
]


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("text", PIECE_CASES + break_test_texts())
def test_pieces_match_the_reference(rule, text):
    pieces = _native.split_pieces(text, rule)
    assert "".join(pieces) == text
    assert pieces == reference_pieces(text, rule)


POOL = list("abcxyz ABC  \n\t.,;!?0123456789") + ["é", "e\u0301", "ß", "ж", "日", "🙂", "👍🏽", "🇫🇷", "\u00a0", "\r\n", "٣"]


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("seed", range(30), ids=lambda seed: f"seed-{seed}")
def test_pieces_of_random_text_match_the_reference(rule, seed):
    rng = random.Random(seed)
    text = "".join(rng.choice(POOL) for _ in range(rng.randrange(1, 80)))
    assert _native.split_pieces(text, rule) == reference_pieces(text, rule)


def test_pieces_table_is_reproducible():
    """The committed table is exactly what the generator makes from the Unicode data."""
    generated = subprocess.run(
        [sys.executable, str(REPO / "tools" / "generate_pieces_data.py"), "--unicode-dir", str(UNICODE_DIR),
         "--output", "-"], check=True, capture_output=True).stdout
    assert generated == (REPO / "src" / "text" / "pieces_data.hpp").read_bytes()


def test_general_category_file_is_whole_and_pinned():
    text = (UNICODE_DIR / "GeneralCategory.txt").read_text(encoding="utf-8")
    assert text.startswith("# General_Category of every code point, Unicode 17.0.0")
    covered = 0
    for first, last, _ in _ranges(UNICODE_DIR / "GeneralCategory.txt", lambda c: True):
        assert first == covered
        covered = last + 1
    assert covered == 0x110000


# ---------------------------------------------------------------------------------------------
# A plain learner


def reference_learn(texts, vocab_size, min_cluster_count=2, rule="words1", transition=None):
    """(token bytes by id, merges in learning order, cluster ids): the learner as its definition
    says, recounting every pair before every merge."""
    pieces = Counter(piece for text in texts for piece in reference_pieces(text, rule))
    seen = Counter()
    for piece, count in pieces.items():
        for cluster in clusters_of(piece):
            if len(cluster.encode()) > 1:
                seen[cluster] += count
    frequent = sorted((c for c in seen if seen[c] >= min_cluster_count), key=lambda c: (-seen[c], c.encode()))
    frequent = frequent[:vocab_size - 257]
    tokens = [b""] + [bytes([b]) for b in range(256)] + [c.encode() for c in frequent]
    cluster_ids = {c: 257 + i for i, c in enumerate(frequent)}
    merges = []

    def base(text):
        return [i for c in clusters_of(text)
                for i in ([cluster_ids[c]] if c in cluster_ids else [b + 1 for b in c.encode()])]

    def merged(ids, pair, new):
        out, i = [], 0
        while i < len(ids):
            if i + 1 < len(ids) and (ids[i], ids[i + 1]) == pair:
                out.append(new)
                i += 2
            else:
                out.append(ids[i])
                i += 1
        return out

    across = transition is not None and transition < vocab_size
    units = {piece: [base(piece), count] for piece, count in pieces.items()}
    crossed = False
    while len(tokens) < vocab_size or (across and not crossed and len(tokens) >= transition):
        if across and not crossed and len(tokens) >= transition:
            crossed = True
            units = {}
            for text, count in Counter(t for t in texts if t).items():
                ids = base(text)
                for pair, new in merges:
                    ids = merged(ids, pair, new)
                units[text] = [ids, count]
            continue
        pairs = Counter()
        for ids, count in units.values():
            for pair in zip(ids, ids[1:]):
                pairs[pair] += count
        known = set(tokens)
        candidates = [(-count, pair) for pair, count in pairs.items() if tokens[pair[0]] + tokens[pair[1]] not in known]
        if not candidates:
            if across and not crossed:
                transition = len(tokens)
                continue
            break
        _, pair = min(candidates)  # the greater count; then the smaller left id, then right id
        new = len(tokens)
        tokens.append(tokens[pair[0]] + tokens[pair[1]])
        merges.append((pair, new))
        for unit in units.values():
            unit[0] = merged(unit[0], pair, new)
    return tokens, merges, cluster_ids, {text: ids for text, (ids, _) in units.items()}


def native_learn(texts, vocab_size, min_cluster_count=DEFAULT_MIN_CLUSTER_COUNT, rule="words1", transition=None,
                 threads=None):
    learner = _native.Learner(pieces=rule, keep_texts=transition is not None)
    learner.count(list(texts), threads=threads)
    learner.start(vocab_size, transition=transition, min_cluster_count=min_cluster_count)
    while learner.step(7):
        pass
    return learner


def check_same_as_reference(texts, vocab_size, min_cluster_count=2, rule="words1", transition=None):
    tokens, merges, cluster_ids, units = reference_learn(texts, vocab_size, min_cluster_count, rule, transition)
    learner = native_learn(texts, vocab_size, min_cluster_count, rule, transition)
    model = parse_model(learner.model_bytes())
    assert {i: model.lookup[i] for i in sorted(model.lookup)} == dict(enumerate(tokens))
    assert sorted(model.merges.items(), key=lambda item: item[1]) == merges
    clusters = {key: i for key, i in model.unicode_lookup.items() if len(key.encode()) > 1 and not key.startswith("\x00")
                and key != "oov"}
    assert clusters == cluster_ids
    assert {text: ids for text, ids, _ in learner.segmentation()} == units
    return learner


def random_corpus(rng, documents=12):
    words = ["".join(rng.choice("abcdé") for _ in range(rng.randrange(1, 6))) for _ in range(15)]
    symbols = [" ", ". ", ", ", "\n", "  ", "🙂", "7", "42 ", "ß"]
    return ["".join(rng.choice(words) + rng.choice(symbols) for _ in range(rng.randrange(1, 25)))
            for _ in range(documents)]


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("seed", range(12), ids=lambda seed: f"seed-{seed}")
def test_learner_matches_the_reference(rule, seed):
    rng = random.Random(seed)
    corpus = random_corpus(rng)
    check_same_as_reference(corpus, vocab_size=rng.randrange(257, 360), min_cluster_count=rng.choice([1, 2, 5]),
                            rule=rule)


@pytest.mark.parametrize("seed", range(12), ids=lambda seed: f"seed-{seed}")
def test_learner_across_pieces_matches_the_reference(seed):
    rng = random.Random(seed)
    corpus = random_corpus(rng)
    vocab_size = rng.randrange(280, 380)
    check_same_as_reference(corpus, vocab_size=vocab_size, transition=rng.randrange(257, vocab_size))


@pytest.mark.parametrize("seed", range(8), ids=lambda seed: f"seed-{seed}")
def test_learner_on_runs_matches_the_reference(seed):
    """Two letters only, so that occurrences follow one another ("ababab", "aaaaa"): a merge
    rewrites runs, and the counts around them must come out as a recount gives them."""
    rng = random.Random(seed)
    corpus = ["".join(rng.choice(["a", "b", "ab", "aa", " ", "bbb"]) for _ in range(rng.randrange(5, 60)))
              for _ in range(8)]
    check_same_as_reference(corpus, vocab_size=rng.randrange(262, 300), min_cluster_count=1)
    check_same_as_reference(corpus, vocab_size=300, min_cluster_count=1, transition=rng.randrange(258, 280))


@pytest.mark.parametrize(("texts", "merges"), [
    # (a, b) and (c, d) both occur twice: the smaller left id wins
    (["cd ab", "ab cd"], [((98, 99), 257), ((100, 101), 258)]),
    # (b, a) and (b, c) tie with the same left id: the smaller right id wins
    (["bc ba"], [((99, 98), 257), ((99, 100), 258)]),
    # three times beats twice, whatever the ids
    (["zy", "zy", "zy", "ab", "ab"], [((123, 122), 257), ((98, 99), 258)]),
], ids=["smaller-left", "smaller-right", "count-first"])
def test_tie_rule(texts, merges):
    learner = native_learn(texts, vocab_size=259, min_cluster_count=1)
    model = parse_model(learner.model_bytes())
    assert sorted(model.merges.items(), key=lambda item: item[1]) == merges
    check_same_as_reference(texts, 259, 1)


def test_a_pair_whose_bytes_are_already_a_token_is_never_merged():
    # "é" is a frequent cluster (a token); in the rare "é\u0303" it falls back to bytes, whose
    # first two are "é" again: merging them would make a second token of the same bytes.
    texts = ["é é é é", "é\u0303é\u0303é\u0303"]
    learner = check_same_as_reference(texts, 300, min_cluster_count=4)
    model = parse_model(learner.model_bytes())
    assert len(set(model.lookup.values())) == len(model.lookup)


# ---------------------------------------------------------------------------------------------
# The model file and the encoders


@pytest.fixture(scope="module")
def corpus():
    rng = random.Random(7)
    return random_corpus(rng, documents=60) + ["Le café est fermé. Ça va? Наш дом. 日本語のテキスト。"] * 3


@pytest.mark.parametrize("rule", RULES)
def test_encoding_the_training_text_gives_the_learners_segmentation(tmp_path, corpus, rule):
    model = learn(None, tmp_path / "model", texts=corpus, vocab_size=420, pieces=rule, min_cluster_count=2,
                  progress=False, on_message=lambda line: None)
    learner = native_learn(corpus, 420, min_cluster_count=2, rule=rule)
    units = {text: ids for text, ids, _ in learner.segmentation()}
    encoder = _native.Encoder(model.file_bytes)
    for text in corpus:
        expected = [i for piece in _native.split_pieces(text, rule) for i in units[piece]]
        assert encoder.encode_ranked(text) == expected


def test_encoding_across_pieces_gives_the_learners_segmentation(tmp_path, corpus):
    model = learn(None, tmp_path / "model", texts=corpus, vocab_size=450, transition=350, min_cluster_count=2,
                  progress=False, on_message=lambda line: None)
    learner = native_learn(corpus, 450, min_cluster_count=2, transition=350)
    units = {text: ids for text, ids, _ in learner.segmentation()}
    encoder = _native.Encoder(model.file_bytes)
    assert PIECES_KEY + "none" in parse_model(model.file_bytes).unicode_lookup
    for text in corpus:
        assert encoder.encode_ranked(text) == units[text]


@pytest.mark.parametrize("seed", range(6), ids=lambda seed: f"seed-{seed}")
def test_encoding_within_pieces_is_encoding_each_piece_alone(tmp_path, corpus, seed):
    model = learn(None, tmp_path / "model", texts=corpus, vocab_size=400, progress=False,
                  on_message=lambda line: None)
    encoder = _native.Encoder(model.file_bytes)
    rng = random.Random(seed)
    texts = ["".join(rng.choice(POOL + ["café ", "abc", "日本語"]) for _ in range(rng.randrange(0, 300)))
             for _ in range(20)]
    texts.append("x" * 100 + " " + "abcd" * 30)  # pieces longer than the ones a thread keeps
    for text in texts + texts:  # the second time through, the pieces come from the thread's cache
        alone = [i for piece in _native.split_pieces(text, "words1") for i in encoder.encode_ranked(piece)]
        assert encoder.encode_ranked(text) == alone
        assert velkari.load_from_file(str(model.path)).decode(alone) == text


def test_model_file_invariants(tmp_path, corpus):
    model = learn(None, tmp_path / "model", texts=corpus, vocab_size=400, min_cluster_count=2, progress=False)
    data = parse_model(model.file_bytes)
    assert any(len(key.encode()) > 1 and key != "oov" and key[0] != "\x00" for key in data.unicode_lookup)
    assert sorted(data.lookup) == list(range(400))
    assert data.lookup[0] == b""
    assert all(data.lookup[b + 1] == bytes([b]) for b in range(256))
    assert len(set(data.lookup.values())) == 400
    for (left, right), merged in data.merges.items():
        assert merged > left and merged > right
        assert data.lookup[merged] == data.lookup[left] + data.lookup[right]
    assert sorted(data.merges.values()) == list(range(400 - len(data.merges), 400))  # merges after the base
    assert data.unicode_lookup["oov"] == 0
    assert data.unicode_lookup[PIECES_KEY + "words1"] == 0
    module = velkari.load_from_file(str(model.path))
    for key, token in data.unicode_lookup.items():
        if key != "oov" and not key.startswith("\x00"):
            assert data.lookup[token] == key.encode()
            assert module.encode(key) == [token]  # the module knows every cluster with an entry
    assert _native.Encoder(model.file_bytes).byte_fallback
    settings = json.loads(Path(settings_path(model.path)).read_text())
    assert settings["tokens"] == 400 and settings["vocab_size"] == 400 and settings["pieces"] == "words1"


def test_a_text_that_cannot_give_the_size_gives_fewer_with_a_message(tmp_path):
    messages = []
    model = learn(None, tmp_path / "model", texts=["ab ab"], vocab_size=1000, progress=False,
                  on_message=messages.append)
    assert model.vocab_size == 259  # (a, b), then (ab, space)
    assert messages == ["the text gives only 259 tokens: no adjacent pair is left to merge (1000 were asked for)"]


@pytest.fixture(scope="module")
def big_corpus():
    """About 2 MB of text, so that a .txt file is read in several blocks, mostly of two-byte
    letters, so that a block ends inside a word whose bytes and characters differ in number."""
    rng = random.Random(3)
    words = ["".join(rng.choice("abcdeабвгдежзийклмнопрстуфхцчшщыэюяéü") for _ in range(rng.randrange(1, 9)))
             for _ in range(3000)]
    return ["".join(rng.choice(words) + rng.choice([" ", " ", ", ", ". ", "\n"]) for _ in range(200))
            for _ in range(1000)]


def test_same_model_bytes_for_any_threads_and_any_way_of_giving_the_text(tmp_path, big_corpus):
    whole = "".join(big_corpus)
    (tmp_path / "corpus.txt").write_text(whole, encoding="utf-8")
    with gzip.open(tmp_path / "corpus.txt.gz", "wt", encoding="utf-8") as file:
        file.write(whole)
    made = {}
    for name, inputs, texts, threads in [
        ("texts-1", None, [whole], 1), ("texts-4", None, [whole], 4), ("txt-2", [tmp_path / "corpus.txt"], None, 2),
        ("gz-3", [tmp_path / "corpus.txt.gz"], None, 3), ("one-path", str(tmp_path / "corpus.txt"), None, None),
    ]:
        made[name] = learn(inputs, tmp_path / name, texts=texts, vocab_size=700, threads=threads,
                           progress=False).file_bytes
    assert len(set(made.values())) == 1
    # Documents as separate texts, on several threads: the same as on one.
    made_apart = {threads: native_learn(big_corpus, 700, threads=threads).model_bytes() for threads in (1, 2, 5)}
    assert len(set(made_apart.values())) == 1


def test_jsonl_documents(tmp_path):
    documents = ["one two three", "two three four", "three four five"]
    (tmp_path / "docs.jsonl").write_text("".join(json.dumps({"body": d}) + "\n" for d in documents))
    from_file = learn([tmp_path / "docs.jsonl"], tmp_path / "a", vocab_size=280, field="body", progress=False,
                      on_message=lambda line: None)
    from_texts = learn(None, tmp_path / "b", texts=documents, vocab_size=280, progress=False,
                       on_message=lambda line: None)
    assert from_file.file_bytes == from_texts.file_bytes


@pytest.mark.parametrize(("call", "message"), [
    (lambda p: learn(None, p, texts=["a"], vocab_size=256), "vocab_size must be between 257 and 65536, not 256"),
    (lambda p: learn(None, p, texts=["a"], vocab_size=70000), "vocab_size must be between 257 and 65536, not 70000"),
    (lambda p: learn(None, p, vocab_size=300), "nothing to learn from: give input files or texts"),
    (lambda p: learn(None, p, texts=["a"], vocab_size=300, pieces="bytes"),
     "pieces must be one of words1, words1_lead, not 'bytes'"),
    (lambda p: learn(None, p, texts=["a"], vocab_size=300, transition=10),
     "transition must be None or an int of at least 257, not 10"),
    (lambda p: learn(None, p, texts=["a"], vocab_size=300, min_cluster_count=0),
     "min_cluster_count must be an int of at least 1, not 0"),
    (lambda p: learn(None, p, texts="abc", vocab_size=300), "texts must be an iterable of str, not a str"),
    (lambda p: learn(None, p, texts=["a", 3], vocab_size=300), "texts[1] must be str, not int"),
    (lambda p: learn(None, p, texts=["a"], vocab_size=300, dask=""),
     'dask must be a scheduler address, "local" or a distributed.Client, not \'\''),
    (lambda p: learn(None, p, texts=["a"], vocab_size=300, dask=8786),
     'dask must be a scheduler address, "local" or a distributed.Client, not 8786'),
], ids=["too-small", "too-large", "no-input", "pieces", "transition", "min-count", "str-texts", "bad-item",
        "dask-empty", "dask-int"])
def test_refusals_write_nothing(tmp_path, call, message):
    with pytest.raises(TrainError) as raised:
        call(tmp_path / "model")
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("existing", ["model", "model.json"])
def test_no_file_is_written_over(tmp_path, existing):
    (tmp_path / existing).write_bytes(b"keep")
    with pytest.raises(TrainError, match="exists; the learner writes no file over another"):
        learn(None, tmp_path / "model", texts=["abc abc"], vocab_size=300, progress=False)
    assert (tmp_path / existing).read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == [existing]


def test_ctrl_c_leaves_no_file(tmp_path):
    """A real SIGINT to a process that is learning: it stops with KeyboardInterrupt, and no model,
    settings or temporary file is left."""
    script = (
        "import sys, os, signal\n"
        "from velkari_tools.learn import learn\n"
        "def texts():\n"
        "    for i in range(10**9):\n"
        "        if i == 2000: os.kill(os.getpid(), signal.SIGINT)\n"
        "        yield f'text {i} of a corpus that never ends '\n"
        "try:\n"
        f"    learn(None, {str(tmp_path / 'model')!r}, texts=texts(), vocab_size=300, progress=False)\n"
        "except KeyboardInterrupt:\n"
        "    sys.exit(130)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 130, done.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_model_naming_unknown_pieces_does_not_encode(tmp_path):
    from velkari_tools.modelfile import pack_model
    lookup = {0: b""} | {b + 1: bytes([b]) for b in range(256)}
    data = pack_model(lookup, {}, {"oov": 0, PIECES_KEY + "words9": 0})
    encoder = _native.Encoder(data)
    for encode in (encoder.encode_ranked, lambda text: encoder.encode_batch([text])):
        with pytest.raises(_native.EncodeError, match='encoded within pieces "words9", which this version does not know'):
            encode("abc")
    assert encoder.encode("abc") == [0, 0, 0]  # the module's encoding knows no pieces (nor these clusters)


@pytest.mark.parametrize(("texts", "held"), [
    (["abc жжж"], 3),            # two-byte letters: characters, not bytes
    (["x", "one two "], 4),      # only the last text's last piece: "two "
    (["日本語"], 3),              # the whole text is one piece
    (["🙂🙂"], 2),                # one piece of two clusters
    ([""], 0),
], ids=["two-byte", "last-text", "whole", "emoji", "empty"])
def test_count_holds_back_the_last_piece(texts, held):
    learner = _native.Learner()
    assert learner.count(texts, hold_last=True) == held
    assert learner.counted[0] == sum(len(t.encode()) for t in texts) - len(texts[-1][len(texts[-1]) - held:].encode())


# ---------------------------------------------------------------------------------------------
# Counts that travel: packed in one process, added up in another, and counting on a Dask cluster


def test_packed_counts_add_up_to_the_counts_of_the_whole(big_corpus):
    corpus = big_corpus[:100] * 2  # texts seen twice too
    whole = _native.Learner(keep_texts=True)
    whole.count(corpus, threads=2)
    added = _native.Learner(keep_texts=True)
    for share in (corpus[:10], corpus[10:150], [], corpus[150:]):
        part = _native.Learner(keep_texts=True)
        part.count(share, threads=1)
        added.add_counts(part.pack_counts())
    assert added.counted == whole.counted
    assert added.pack_counts() == whole.pack_counts()  # sorted: the same counts, the same bytes
    for learner in (whole, added):
        learner.start(700, transition=500)
        while learner.step(100):
            pass
    assert added.model_bytes() == whole.model_bytes()


def _packed(texts):
    learner = _native.Learner()
    learner.count(texts)
    return learner.pack_counts()


@pytest.mark.parametrize(("packed", "message"), [
    (b"", "not packed counts"),
    (b"VKCOUNT2" + _packed(["ab"])[8:], "not packed counts"),
    (_packed(["ab cd"])[:-1], "cut short"),
    (_packed(["ab cd"])[:20], "cut short"),
    (_packed(["ab cd"]) + b"\0", "bytes after the end"),
    (_packed(["abc"]).replace(b"abc", b"a\xffc"), "not well-formed UTF-8"),
    # a length far past the end: refused, never allocated
    (_packed(["abc"]).replace(b"\x03\x00\x00\x00", b"\xff\xff\xff\x7f"), "cut short"),
    (_packed(["abc"]).replace(b"\x01" + b"\0" * 7 + b"abc", b"\0" * 8 + b"abc"), "a count of 0"),
    (_packed(["abc"]).replace(b"\x01" + b"\0" * 7 + b"abc", b"\xff" * 8 + b"abc"), "a count passes 2^64"),
], ids=["empty", "other-magic", "last-byte-cut", "cut-in-entry", "trailing", "bad-utf8", "huge-length",
        "zero-count", "overflow"])
def test_bad_packed_counts_are_refused_and_add_nothing(packed, message):
    learner = _native.Learner()
    learner.count(["abc abc"])
    before = learner.pack_counts()
    with pytest.raises(ModelError, match=re.escape(message)):
        learner.add_counts(packed)
    assert learner.pack_counts() == before


def test_counts_are_neither_packed_nor_added_once_learning_has_started():
    learner = _native.Learner()
    learner.count(["abc abc"])
    packed = learner.pack_counts()
    learner.start(300)
    for call in (learner.pack_counts, lambda: learner.add_counts(packed)):
        with pytest.raises(RuntimeError, match="it counts no more texts"):
            call()
    with pytest.raises(TypeError, match="packed counts must be bytes, not str"):
        _native.Learner().add_counts("VKCOUNT1")


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed", reason="dask[distributed] (the velkari[dask] extra) "
                                                           "is not installed")
    import logging
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def dask_inputs(tmp_path_factory, big_corpus):
    root = tmp_path_factory.mktemp("dask-inputs")
    (root / "a.txt").write_text("".join(big_corpus[:30]), encoding="utf-8")
    (root / "b.jsonl").write_text("".join(json.dumps({"text": t}) + "\n" for t in big_corpus[30:200]))
    with gzip.open(root / "c.txt.gz", "wt", encoding="utf-8") as file:
        file.write("".join(big_corpus[200:230]))
    return [root / "a.txt", root / "b.jsonl", root / "c.txt.gz"], big_corpus[230:400]


@pytest.mark.parametrize("transition", [None, 500], ids=["within-pieces", "superwords"])
def test_counting_on_a_dask_cluster_gives_the_same_model_bytes(tmp_path, dask_client, dask_inputs, transition):
    inputs, texts = dask_inputs
    made = {}
    for name, dask, threads in [("here", None, 1), ("cluster", dask_client, None)]:
        made[name] = learn(inputs, tmp_path / name, texts=texts, vocab_size=700, transition=transition,
                           threads=threads, dask=dask, progress=False).file_bytes
    assert made["cluster"] == made["here"]
    assert json.loads(Path(settings_path(tmp_path / "cluster")).read_text())["dask"] == "client"


def test_dask_local_starts_a_cluster_of_its_own(tmp_path, dask_inputs):
    pytest.importorskip("distributed", reason="dask[distributed] is not installed")
    inputs, _ = dask_inputs
    here = learn(inputs[:1], tmp_path / "here", vocab_size=600, progress=False).file_bytes
    assert learn(inputs[:1], tmp_path / "local", vocab_size=600, threads=2, dask="local",
                 progress=False).file_bytes == here


@pytest.mark.parametrize("seed", range(3), ids=lambda seed: f"seed-{seed}")
def test_a_large_text_file_is_counted_in_ranges_on_the_cluster(tmp_path, dask_client, monkeypatch, seed):
    """A plain text file past the range size goes out in ranges, each moved on to a place where
    the pieces allow a cut (lines that start with a space, a mark or a non-ASCII letter move it;
    bytes that are not UTF-8 may stand anywhere): the counts are those of the whole file."""
    import velkari_tools.learn as learn_module
    rng = random.Random(seed)
    lines = [rng.choice(["", " ", "é", "\u0301", "ж", "A", "7"]) + "".join(rng.choice(POOL) for _ in range(rng.randrange(0, 120)))
             for _ in range(400)]
    data = "\n".join(lines).encode()
    data = data.replace(b"\xc3\xa9", b"\xc3", rng.randrange(1, 20))  # some é cut to a lone lead byte
    (tmp_path / "big.txt").write_bytes(data)
    (tmp_path / "one-line.txt").write_bytes(b"x" * 5000)  # no place to cut at all
    inputs = [tmp_path / "big.txt", tmp_path / "one-line.txt"]
    here = learn(inputs, tmp_path / "here", vocab_size=500, min_cluster_count=2, threads=1, progress=False,
                 on_message=lambda line: None).file_bytes
    monkeypatch.setattr(learn_module, "_RANGE_BYTES", rng.randrange(200, 2000))
    assert learn(inputs, tmp_path / "cluster", vocab_size=500, min_cluster_count=2, dask=dask_client,
                 progress=False, on_message=lambda line: None).file_bytes == here


def test_a_bad_document_met_on_a_worker_is_named(tmp_path, dask_client):
    (tmp_path / "bad.jsonl").write_text('{"text": "fine"}\n{"text": 3}\n')
    with pytest.raises(CorpusError) as raised:
        learn([tmp_path / "bad.jsonl"], tmp_path / "model", vocab_size=300, dask=dask_client, progress=False)
    assert str(raised.value).startswith(f"{tmp_path / 'bad.jsonl'}:2: ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.jsonl"]


@pytest.mark.parametrize("seed", range(6), ids=lambda seed: f"seed-{seed}")
def test_bytes_in_blocks_count_as_the_whole_text_decoded_with_replacement(seed):
    """A file's bytes cut into blocks anywhere (inside a character, a piece, an ill-formed
    sequence) count as the whole text that decoding with replacement gives."""
    rng = random.Random(seed)
    parts = [p.encode() for p in POOL] + [b"\xff", b"\xe2\x82", b"\xf0\x9f\x99", b"\xc0\xaf", b"\xed\xa0\x80"]
    data = b"".join(rng.choice(parts) for _ in range(rng.randrange(50, 400)))
    whole = _native.Learner()
    whole.count([data.decode("utf-8", "replace")])
    blocks, at = [], 0
    while at < len(data):
        size = rng.randrange(1, 12)
        blocks.append(data[at:at + size])
        at += size
    learner = _native.Learner()
    for block in blocks:
        learner.count_bytes(block, threads=rng.choice([1, 3]))
    learner.count_bytes(b"", final=True)
    assert learner.pack_counts() == whole.pack_counts()  # every piece and count, the bytes, one text


def test_start_ends_a_text_given_in_blocks():
    learner = _native.Learner()
    learner.count_bytes("ab ab ж".encode()[:-1])  # the last piece, and half of its character, held
    learner.start(300, min_cluster_count=1)
    assert sorted((text, count) for text, _, count in learner.segmentation()) == [("ab ", 2), ("\ufffd", 1)]
