"""`velkari inspect`: reads a model file itself; --json gives back the model's three maps exactly."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import velkari
from conftest import pack_model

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


def test_text_report(tmp_path):
    (tmp_path / "model").write_bytes(pack_model(**HAND))
    result = inspect("model", "--top", "1", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[1:6] == [
        "tokens: 8, merges: 2, keys: 5",
        "out-of-vocabulary id: 0",
        "highest id: 10",
        "id gaps: 3 ids missing: 3-4, 7",
        "longest tokens (1):",
    ]
    assert '   6     3 bytes  "aab"' in lines
    assert '   6  "aab"  = "a" + "ab" (1, 5)' in lines
    assert '   8  "\\xff\\n"' in lines
    assert '  10  "e\u0301"' in lines


@pytest.mark.parametrize(("content", "message"), [
    (b"", "not a model file: the file ends at byte 0 inside the lookup count"),
    (bytes(16), "not a model file: the file ends at byte 16 inside the unicode_lookup count"),
    (pack_model(unicode_lookup={b"\xff": 1}), "not a model file: the key of unicode_lookup "
                                              "entry 0 is not UTF-8"),
], ids=["empty", "short", "key-not-utf8"])
def test_file_that_is_not_a_model(tmp_path, content, message):
    (tmp_path / "model").write_bytes(content)
    result = inspect("model", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(f"velkari inspect: model: {message}")
