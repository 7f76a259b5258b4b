"""`velkari inspect`: reads a model file itself; --json gives back the model's three maps exactly."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import velkari
from conftest import pack_model
from velkari_tools.vocab import empty_model_bytes

VELKARI = str(Path(sys.executable).parent / "velkari")

# Gaps at 3-4 and 7, token bytes that are not UTF-8, a newline, a quote and a backslash, an empty
# key, a key of one cluster of two code points, a merge of a merged token.
HAND = dict(
    lookup={0: b"", 1: "a", 2: "b", 5: "ab", 6: "aab", 8: b"\xff\n", 9: 'q"\\', 10: "e\u0301"},
    merges={(1, 2): 5, (1, 5): 6},
    unicode_lookup={"oov": 0, "a": 1, "b": 2, "": 8, "e\u0301": 10},
)


def inspect(*args, cwd=None):
    return subprocess.run([VELKARI, "inspect", *args], capture_output=True, text=True, cwd=cwd)


def maps_of_json(report):
    return dict(
        lookup={token["id"]: bytes.fromhex(token["bytes"]) for token in report["tokens"]},
        merges={(left, right): merged for left, right, merged in report["merges"]},
        unicode_lookup={key: token_id for key, token_id in report["unicode_lookup"]},
    )


def as_bytes(maps):
    lookup = {k: v.encode() if isinstance(v, str) else v for k, v in maps["lookup"].items()}
    return dict(maps, lookup=lookup)


def test_json_round_trips_a_hand_made_model(tmp_path):
    (tmp_path / "model").write_bytes(pack_model(**HAND))
    result = inspect(str(tmp_path / "model"), "--json", "--top", "2")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert maps_of_json(report) == as_bytes(HAND)
    assert report["counts"] == {"tokens": 8, "merges": 2, "keys": 5}
    assert report["oov_id"] == 0
    assert report["id_gaps"] == [[3, 4], [7, 7]]
    assert [entry["id"] for entry in report["longest"]] == [6, 9]
    assert report["recent"] == [{"id": 6, "length": 3, "text": "aab", "pair": [1, 5]},
                                {"id": 5, "length": 2, "text": "ab", "pair": [1, 2]}]
    assert (report["byte_fallback"], report["shared_bytes"]) == (False, {"tokens": 0,
                                                                         "strings": 0})
    token = {entry["id"]: entry for entry in report["tokens"]}
    assert token[8]["text"] == "\\xff\\n" and token[9]["text"] == 'q\\"\\\\'
    assert token[6]["merged_from"] == [{"pair": [1, 5], "pieces": ["a", "ab"]}]


def test_json_of_a_trained_model_rebuilds_it(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    text = "the cat sat on the mat; na\u00efve caf\u00e9 \U0001F1EB\U0001F1F7 \u0915\u094d\u0937\n"
    Path("corpus.txt").write_text(text * 200)
    Path("empty").write_bytes(bytes(24))
    trained = velkari.load_from_file("empty")
    trained.train("corpus.txt", False, "train.log")
    capfd.readouterr()
    result = inspect("tokenizer", "--json")
    assert result.returncode == 0, result.stderr
    Path("rebuilt").write_bytes(pack_model(**maps_of_json(json.loads(result.stdout))))
    rebuilt = velkari.load_from_file("rebuilt")
    assert sorted(rebuilt.vocab()) == sorted(trained.vocab())
    assert rebuilt.encode(text * 3) == trained.encode(text * 3)
    assert rebuilt.decode(trained.vocab()) == trained.decode(trained.vocab())


SUMMARY_OF_HAND = [
    "tokens: 8, merges: 2, keys: 5",
    "out-of-vocabulary id: 0",
    "highest id: 10",
    "id gaps: 3 ids missing: 3-4, 7",
    "byte fallback: no",
    "0 tokens share their bytes with another token (0 strings)",
    "encoded within pieces: not named (rank order over the whole text)",
    "shape: 0 byte tokens, 3 base clusters, 2 merges, 0 special tokens",
    "longest tokens (1):",
    '   6     3 bytes  "aab"',
    "learned last (1, the highest merged ids):",
    '   6  "aab"  = "a" + "ab" (1, 5)',
]


def test_text_report(tmp_path):
    (tmp_path / "model").write_bytes(pack_model(**HAND))
    result = inspect("model", "--top", "1", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("model: model (")
    assert lines[1:] == [*SUMMARY_OF_HAND, "(--all lists every token)"]

    every = inspect("model", "--top", "1", "--all", cwd=tmp_path)
    assert every.returncode == 0, every.stderr
    lines = every.stdout.splitlines()
    assert lines[1:] == [
        *SUMMARY_OF_HAND,
        "tokens (id, text, and for merged tokens the pair they came from):",
        '   0  ""', '   1  "a"', '   2  "b"', '   5  "ab"  = "a" + "b" (1, 2)',
        '   6  "aab"  = "a" + "ab" (1, 5)', '   8  "\\xff\\n"', '   9  "q\\"\\\\"',
        '  10  "e\u0301"',
    ]


# (case, model, the report's lines after the first one, up to the longest tokens)
SUMMARIES = [
    ("empty", bytes(24), ["empty model: no tokens"]),
    ("byte-fallback", empty_model_bytes(byte_fallback=True), [
        "tokens: 257, merges: 0, keys: 1", "out-of-vocabulary id: 0", "highest id: 256",
        "id gaps: none", "byte fallback: yes",
        "0 tokens share their bytes with another token (0 strings)"]),
    # "abc" learned twice, as "ab" + "c" and as "a" + "bc"; no oov key
    ("shared-bytes", pack_model(
        lookup={0: b"", 1: "a", 2: "b", 3: "c", 4: "ab", 5: "bc", 6: "abc", 7: "abc"},
        merges={(1, 2): 4, (2, 3): 5, (4, 3): 6, (1, 5): 7},
        unicode_lookup={"a": 1, "b": 2, "c": 3}), [
        "tokens: 8, merges: 4, keys: 3", "out-of-vocabulary id: none (no \"oov\" key)",
        "highest id: 7", "id gaps: none", "byte fallback: no",
        "2 tokens share their bytes with another token (1 string)"]),
]


@pytest.mark.parametrize(("case", "content", "lines"), SUMMARIES, ids=[s[0] for s in SUMMARIES])
def test_summary(tmp_path, case, content, lines):
    (tmp_path / "model").write_bytes(content)
    result = inspect("model", "--top", "2", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    shown = result.stdout.splitlines()
    assert shown[1:1 + len(lines)] == lines
    if case == "empty":
        assert len(shown) == 2
    elif case == "byte-fallback":
        assert shown[-2:] == ["learned last: none (no merges)", "(--all lists every token)"]
    else:
        assert shown[-4:] == ["learned last (2, the highest merged ids):",
                              '  7  "abc"  = "a" + "bc" (1, 5)',
                              '  6  "abc"  = "ab" + "c" (4, 3)', "(--all lists every token)"]
    report = json.loads(inspect("model", "--json", cwd=tmp_path).stdout)
    assert report["byte_fallback"] == (case == "byte-fallback")
    assert report["shared_bytes"] == {"tokens": 2 if case == "shared-bytes" else 0,
                                      "strings": 1 if case == "shared-bytes" else 0}


@pytest.mark.parametrize(("content", "message"), [
    (b"", "not a model file: it ends at byte 0, inside the lookup count\n"),
    (bytes(16), "not a model file: it ends at byte 16, inside the unicode_lookup count\n"),
    (pack_model(unicode_lookup={b"\xff": 1}), "not a model file: the key of unicode_lookup "
                                              "entry 0 is not UTF-8 (at byte 32)\n"),
], ids=["empty", "short", "key-not-utf8"])
def test_file_that_is_not_a_model(tmp_path, content, message):
    (tmp_path / "model").write_bytes(content)
    result = inspect("model", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == f"velkari inspect: model: {message}"


def test_summary_lists_cut_long_tokens_and_all_shows_them_whole(tmp_path):
    long = "word " * 20
    (tmp_path / "model").write_bytes(pack_model({0: b"", 1: long}, {}, {"oov": 0, long: 1}))
    summary = inspect("model", "--top", "1", cwd=tmp_path).stdout.splitlines()
    assert f'  1   100 bytes  "{long[:60]}"… (100 characters)' in summary
    assert f'  1  "{long}"' in inspect("model", "--all", cwd=tmp_path).stdout.splitlines()


@pytest.mark.parametrize(("case", "pieces_line"), [
    ("within-pieces", "encoded within pieces: words1_lead"),
    ("superwords", "encoded within pieces: none (rank order over the whole text: tokens may cross pieces)"),
    ("special-token", "encoded within pieces: words1_lead"),
], ids=["within-pieces", "superwords", "special-token"])
def test_shape_of_a_learned_model(tmp_path, case, pieces_line):
    from velkari_tools.learn import learn, settings_path
    from velkari_tools.special import add_special_tokens

    texts = ["Le café est fermé. Ça va? Наш дом. 日本語のテキスト。", "the cat sat on the mat; the end"] * 5
    model = learn(None, tmp_path / "model", texts=texts, vocab_size=330, pieces="words1_lead", min_cluster_count=3,
                  transition=300 if case == "superwords" else None, progress=False, on_message=lambda line: None)
    settings = json.loads(Path(settings_path(model.path)).read_text())
    path = model.path
    if case == "special-token":
        path = tmp_path / "special"
        add_special_tokens(model.path, path, ["<|end|>", "<|pad|>"])
    result = inspect(str(path), "--json")
    assert result.returncode == 0, result.stderr
    shape = json.loads(result.stdout)["shape"]
    assert shape == {"pieces": "none" if case == "superwords" else "words1_lead", "byte_tokens": 256,
                     "base_clusters": settings["clusters"], "merges": settings["merges"],
                     "special_tokens": 2 if case == "special-token" else 0}
    assert settings["clusters"] > 0
    lines = inspect(str(path)).stdout.splitlines()
    assert pieces_line in lines
    assert (f"shape: 256 byte tokens, {settings['clusters']} base clusters, {settings['merges']} merges, "
            f"{shape['special_tokens']} special tokens") in lines
