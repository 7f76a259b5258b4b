"""velkari_tools.Model: a handle that travels to other processes as the model file's bytes, loads the
model once per process while handles need it, and turns the module's FatalError into an ordinary
exception."""

import multiprocessing
import os
import pickle
import subprocess
import sys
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
    model = Model.from_bytes(bytes(23), "cut.model")
    with pytest.raises(ModelError, match="^cut.model: not a model file: it ends at byte 23, inside the unicode_lookup count$"):
        model.vocab()


def test_copies_in_one_process_share_one_loaded_model(model_path, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "scratch"))
    (tmp_path / "scratch").mkdir()
    # A token that no other test's model has: a model that this process has not loaded yet.
    model_path.write_bytes(pack_model(MAPS["lookup"] | {9: "not loaded before"}, MAPS["merges"],
                                      MAPS["unicode_lookup"]))
    first = pickle.loads(pickle.dumps(Model(model_path)))
    second = pickle.loads(pickle.dumps(first))
    assert first.data is second.data
    assert list((tmp_path / "scratch").iterdir()) == []  # the loading file is gone again
    assert Model(model_path).data is first.data


def test_handle_keeps_only_the_model_not_the_bytes_after_it(model_path):
    model_path.write_bytes(model_path.read_bytes() + b"bytes after the model")
    assert Model(model_path).file_bytes == pack_model(**MAPS)


# Loads 2,000 distinct models of 174 KB, each through a handle that is then dropped, and prints
# the resident size after the first 100 and after all of them.
LOAD_AND_DROP = """
from velkari_tools import Model
from velkari_tools.modelfile import pack_model

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096

tokens = {i: f"token-{i:05d}-" * 4 for i in range(1, 3000)}
for n in range(2000):
    model = Model.from_bytes(pack_model(tokens | {0: f"model {n}"}, {}, {"oov": 0}))
    model.vocab()
    model.encode_ranked("token-00001-")  # the native encoder is held the same way
    del model
    if n == 99:
        after_100 = rss()
print(after_100, rss())
"""


def test_models_whose_handles_are_gone_are_freed():
    env = dict(os.environ)
    # Under the sanitizer, freed memory waits in a quarantine of its own size before reuse.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
    done = subprocess.run([sys.executable, "-c", LOAD_AND_DROP], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    after_100, after_2000 = map(int, done.stdout.split())
    # Each model loaded takes some 350 KB: kept, the 1,900 would add 650 MB.
    assert after_2000 - after_100 < 64 << 20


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
    with pytest.raises(ModelError, match="^<bytes>: not a model file: it ends at byte 7, inside the lookup count$"):
        Model.from_bytes(bytes(7)).vocab_size


@pytest.mark.parametrize("target", ["symlink", "fifo", "directory"])
@pytest.mark.parametrize("overwrite", [False, True], ids=["kept", "overwrite"])
def test_save_never_replaces_what_is_not_a_regular_file(model_path, tmp_path, target, overwrite):
    """A symlink, a FIFO or a directory at the target stays as it was, with or without
    `overwrite`, and the refusal is no FileExistsError (which --force would answer)."""
    path = tmp_path / "target"
    if target == "symlink":
        (tmp_path / "elsewhere").write_bytes(b"kept")
        path.symlink_to(tmp_path / "elsewhere")
    elif target == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    before = os.lstat(path)
    with pytest.raises(OSError) as raised:
        Model(model_path).save(path, overwrite=overwrite)
    assert not isinstance(raised.value, FileExistsError)
    assert raised.value.strerror == "not a regular file: never replaced"
    after = os.lstat(path)
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".target.")] == []
    if target == "symlink":
        assert (tmp_path / "elsewhere").read_bytes() == b"kept"


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda m: m.decode([1, 7]), ModelError, "small: the model holds no token 7"),
    (lambda m: m.decode([70_000]), ModelError, "small: the model holds no token 70000"),
    (lambda m: m.decode([-1]), ModelError, "small: the model holds no token -1"),
    (lambda m: m.decode(["a"]), TypeError, "decode() argument must be an int, not str"),
    (lambda m: m.token_to_id(1), TypeError, "token_to_id() argument must be str or bytes, not int"),
    (lambda m: m.id_to_token("1"), TypeError, "id_to_token() argument must be an int, not str"),
    (lambda m: m.id_to_token(9), KeyError, "'the model holds no token 9'"),
], ids=["decode-absent", "decode-past-ids", "decode-negative", "decode-str-item", "token-int",
        "id-str", "id-absent"])
def test_lookups_refuse_what_the_model_lacks_by_name(tmp_path, capfd, call, error, message):
    """An id the model lacks is named, as the tools' own error; no fault report on standard error."""
    path = tmp_path / "small"
    path.write_bytes(pack_model({0: b"", 1: "a"}, {}, {"oov": 0, "a": 1}))
    model = Model.from_bytes(path.read_bytes(), "small")
    with pytest.raises(error) as raised:
        call(model)
    assert type(raised.value) is error and str(raised.value) == message
    assert capfd.readouterr().err == ""
    assert model.decode([1, 1]) == "aa" and model.token_to_id(b"a") == 1  # and it works on
