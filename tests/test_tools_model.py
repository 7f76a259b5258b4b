"""velkari_tools.Model: a handle that travels to other processes as the model file's bytes, loads the
model once per process, and turns the module's FatalError into an ordinary exception."""

import multiprocessing
import pickle
import tempfile

import pytest

from conftest import pack_model
from velkari_tools import Model, ModelError

MAPS = dict(
    lookup={0: b"", 1: "a", 2: "b", 3: "ab", 4: "\u0915\u094d\u0937"},
    merges={(1, 2): 3},
    unicode_lookup={"oov": 0, "a": 1, "b": 2, "\u0915\u094d\u0937": 4},
)
TEXT = "abab \u0915\u094d\u0937a"


def encode_in_worker(model):
    return model.encode(TEXT), model.decode(model.encode(TEXT)), sorted(model.vocab())


def failure_seen_by_except_exception(model):
    try:
        model.encode("abc")
    except Exception as error:  # what a worker written for ordinary exceptions catches
        return type(error).__name__, str(error)
    return None


@pytest.fixture
def model_path(tmp_path):
    path = tmp_path / "model"
    path.write_bytes(pack_model(**MAPS))
    return path


def test_handle_travels_as_bytes_to_a_fresh_process(model_path):
    model = Model(model_path)
    expected = encode_in_worker(model)
    assert expected[0] == [3, 3, 0, 4, 1] and expected[1] == TEXT.replace(" ", "")
    model_path.unlink()  # the worker must not need the file
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(encode_in_worker, (model,)) == expected


def test_module_failure_is_an_exception_in_a_worker(tmp_path):
    (tmp_path / "empty").write_bytes(bytes(24))  # no "oov" key: encoding anything fails
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        name, message = pool.apply(failure_seen_by_except_exception, (Model(tmp_path / "empty"),))
    assert name == "ModelError"
    assert message == 'required value was absent: no entry for "oov" in unicode_lookup'


def test_unloadable_bytes_fail_on_first_use_as_model_error():
    model = Model.from_bytes(bytes(23))
    with pytest.raises(ModelError, match="^cannot load the model: Should work: "):
        model.vocab()


def test_copies_in_one_process_share_one_loaded_model(model_path, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "scratch"))
    (tmp_path / "scratch").mkdir()
    # Bytes after the last entry are ignored by the loader; they make a model that this process
    # has not loaded yet.
    model_path.write_bytes(model_path.read_bytes() + b"not loaded before")
    first = pickle.loads(pickle.dumps(Model(model_path)))
    second = pickle.loads(pickle.dumps(first))
    assert first.data is second.data
    assert list((tmp_path / "scratch").iterdir()) == []  # the loading file is gone again


def test_token_names_size_and_save(tmp_path, model_path):
    model = Model(model_path)
    assert model.vocab_size == 5
    assert [model.id_to_token(i) for i in (0, 3, 4)] == [b"", b"ab", "\u0915\u094d\u0937".encode()]
    assert (model.token_to_id("ab"), model.token_to_id("\u0915\u094d\u0937"),
            model.token_to_id("ba")) == (3, 4, None)
    with pytest.raises(KeyError, match="no token 9"):
        model.id_to_token(9)
    model.save(tmp_path / "copy")
    assert (tmp_path / "copy").read_bytes() == model_path.read_bytes()
    with pytest.raises(FileExistsError):
        model.save(model_path)
    # A string learned twice (in two chunks) names its first id.
    twice = Model.from_bytes(pack_model({0: b"", 7: "ab", 9: "ab"}, {}, {"oov": 0}))
    assert twice.token_to_id("ab") == 7 and twice.vocab_size == 3
    with pytest.raises(ModelError, match="^cannot load the model: "):
        Model.from_bytes(bytes(7)).vocab_size
