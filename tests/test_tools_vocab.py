"""Starting models and vocabulary sizes: the byte-fallback model trains as any other and decodes
its byte tokens back to text; a cut model is closed, loads, and keeps exactly the ids below N."""

import os
import subprocess
import sys

import pytest

import velkari
from conftest import pack_model, words_text
from velkari_tools.modelfile import parse_model
from velkari_tools.vocab import (cut, cut_model, has_byte_fallback, shared_token_bytes,
                                 write_empty_model)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """(plain model path, byte-fallback model path): each trained from its starting model on the
    same small corpus, in a child so that the checkpoint lands in its own directory."""
    base = tmp_path_factory.mktemp("vocab")
    corpus = base / "corpus.txt"
    corpus.write_text(words_text(3, 200_000) + "na\u00efve caf\u00e9 \u0915\u094d\u0937 \n" * 20)
    paths = []
    for byte_fallback in (False, True):
        where = base / f"fallback-{byte_fallback}"
        where.mkdir()
        write_empty_model(where / "start", byte_fallback=byte_fallback)
        subprocess.run([sys.executable, "-c", "import velkari, sys; velkari.load_from_file("
                        "'start').train(sys.argv[1], False, 'train.log')", str(corpus)],
                       cwd=where, check=True, stdout=subprocess.DEVNULL)
        paths.append(where / "tokenizer")
    return paths


def test_byte_fallback_model_trains_after_its_byte_tokens(trained):
    plain = parse_model(trained[0].read_bytes())
    fallback = parse_model(trained[1].read_bytes())
    assert has_byte_fallback(fallback) and not has_byte_fallback(plain)
    # The same training, its ids shifted past the 256 byte tokens.
    assert len(fallback.lookup) == len(plain.lookup) + 256
    assert min(fallback.unicode_lookup[key] for key in fallback.unicode_lookup if key != "oov") == 257
    assert sorted(fallback.lookup[i] for i in fallback.lookup if i > 256) == sorted(
        plain.lookup[i] for i in plain.lookup if i > 0)
    model = velkari.load_from_file(str(trained[1]))
    text = "na\u00efve \U0001f600\r\n"
    assert model.decode([byte + 1 for byte in text.encode()]) == text


@pytest.mark.parametrize("which", [0, 1])
def test_cut_model_is_closed_and_loads(tmp_path, trained, which):
    source = parse_model(trained[which].read_bytes())
    size = 300 if which else 40
    cut_model(trained[which], tmp_path / "cut", size)
    kept = parse_model((tmp_path / "cut").read_bytes())
    assert set(kept.lookup) == {i for i in source.lookup if i < size}
    assert all(kept.lookup[i] == source.lookup[i] for i in kept.lookup)
    for (left, right), merged in kept.merges.items():
        assert {left, right, merged} <= set(kept.lookup)
    assert kept.merges == {pair: m for pair, m in source.merges.items() if m < size}
    assert kept.unicode_lookup == {k: i for k, i in source.unicode_lookup.items() if i < size}
    assert has_byte_fallback(kept) == bool(which)
    model = velkari.load_from_file(str(tmp_path / "cut"))
    assert sorted(model.vocab()) == sorted(kept.lookup)


def test_cut_refusals_and_files(tmp_path, trained):
    with pytest.raises(ValueError, match="at least 257, not 256"):
        cut_model(trained[1], tmp_path / "cut", 256)
    with pytest.raises(ValueError, match="at least 1"):
        cut_model(trained[0], tmp_path / "cut", 0)
    assert not (tmp_path / "cut").exists()
    (tmp_path / "cut").write_bytes(b"keep me")
    with pytest.raises(FileExistsError):
        cut_model(trained[0], tmp_path / "cut", 50)
    assert (tmp_path / "cut").read_bytes() == b"keep me"
    assert os.listdir(tmp_path) == ["cut"]  # no temporary left behind
    (tmp_path / "cut").chmod(0o666)
    cut_model(trained[0], tmp_path / "cut", 50, overwrite=True)
    assert len(parse_model((tmp_path / "cut").read_bytes()).lookup) == 50
    assert (tmp_path / "cut").stat().st_mode & 0o777 == 0o666  # a replaced file keeps its mode


def test_cut_keeps_hand_made_models_closed():
    # Merged ids below their halves: a merge whose half is cut goes, though its result stays.
    model = parse_model(pack_model({0: b"", 1: "ab", 5: "a", 6: "b"}, {(5, 6): 1},
                                   {"oov": 0, "a": 5, "b": 6}))
    kept, result = cut(model, 6)
    assert kept.merges == {} and set(kept.lookup) == {0, 1, 5}
    assert (result.tokens, result.removed_tokens, result.byte_fallback) == (3, 1, False)


def test_write_empty_model_and_shared_bytes(tmp_path):
    write_empty_model(tmp_path / "empty")
    assert (tmp_path / "empty").read_bytes() == bytes(24)
    with pytest.raises(FileExistsError):
        write_empty_model(tmp_path / "empty", byte_fallback=True)
    write_empty_model(tmp_path / "bytes", byte_fallback=True)
    model = parse_model((tmp_path / "bytes").read_bytes())
    assert has_byte_fallback(model) and model.unicode_lookup == {"oov": 0}
    assert shared_token_bytes(model) == (0, 0)
    # "a" learned twice (two chunks) and once as a cluster beside its byte token.
    model.lookup.update({257: b"a", 258: b"ab", 300: b"ab"})
    model.unicode_lookup["a"] = 257
    assert shared_token_bytes(model) == (4, 2)
    model.merges[(257, 257)] = 65  # a merge onto a byte token: no longer byte fallback
    assert not has_byte_fallback(model)


@pytest.mark.parametrize(("vocab_size", "error", "message"), [
    (2.5, TypeError, "the vocabulary size must be an int, not float"),
    ("5", TypeError, "the vocabulary size must be an int, not str"),
    (True, TypeError, "the vocabulary size must be an int, not bool"),
    (0, ValueError, "the vocabulary size must be at least 1, not 0"),
], ids=["float", "str", "bool", "zero"])
def test_cut_model_checks_the_vocabulary_size_type(tmp_path, vocab_size, error, message):
    """A size that is no whole number is refused before anything is written, not rounded up."""
    source = tmp_path / "model"
    source.write_bytes(pack_model({0: b"", 1: "a", 2: "b", 3: "ab"}, {(1, 2): 3}, {"oov": 0, "a": 1, "b": 2}))
    with pytest.raises(error) as raised:
        cut_model(source, tmp_path / "cut", vocab_size)
    assert str(raised.value) == message
    assert not (tmp_path / "cut").exists()
