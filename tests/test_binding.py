"""The Python surface: module, class, argument parsing and conversion, access rule, faults."""

import subprocess
import sys
import textwrap
import weakref

import pytest

import velkari
from conftest import CallingBack, fatal_error_of


@pytest.fixture
def model(small_model):
    return small_model


def test_module_contents():
    assert velkari.__all__ == ["Data", "load_from_file"]
    assert velkari.__doc__ == ""
    assert velkari.Data.__module__ == "builtins"
    assert velkari.Data.__name__ == velkari.Data.__qualname__ == "Data"
    assert velkari.Data.__doc__ is None
    assert velkari.load_from_file.__self__ is velkari
    assert velkari.load_from_file.__module__ == "velkari"
    assert velkari.Data.train.__text_signature__ == "($self, train_file, print_logs, logs_file)"
    assert velkari.Data.encode.__text_signature__ == "($self, st)"
    assert velkari.Data.decode.__text_signature__ == "($self, tokens)"
    assert velkari.Data.vocab.__text_signature__ == "($self)"
    assert velkari.load_from_file.__text_signature__ == "(filename)"


def test_class_has_no_constructor_no_subclass_no_attributes(model):
    for make in (lambda: velkari.Data(), lambda: velkari.Data.__new__(velkari.Data), lambda: velkari.Data(1, x=2)):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            make()
    with pytest.raises(TypeError):
        type("Sub", (velkari.Data,), {})
    with pytest.raises(AttributeError):
        model.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(model)
    assert repr(model).startswith("<builtins.Data object at ")


def test_reimport_gives_the_same_module():
    first = velkari
    del sys.modules["velkari"]
    import velkari as again

    assert again is first


def test_subinterpreter_import_is_refused():
    script = textwrap.dedent(
        """
        import velkari, _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import velkari")
        except interpreters.RunFailedError as error:
            print(error)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert "ImportError" in result.stdout
    assert "does not support sub-interpreters" in result.stdout


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda d: d.encode(), "Data.encode() missing 1 required positional argument: 'st'"),
        (lambda d: d.encode("a", "b"), "Data.encode() takes 1 positional arguments but 2 were given"),
        (lambda d: d.encode(text="a"), "Data.encode() got an unexpected keyword argument 'text'"),
        (lambda d: d.encode(St="a"), "Data.encode() got an unexpected keyword argument 'St'"),
        (lambda d: d.encode("a", st="b"), "Data.encode() got multiple values for argument 'st'"),
        (lambda d: d.decode([1], tokens=[2]), "Data.decode() got multiple values for argument 'tokens'"),
        (lambda d: d.train(), "Data.train() missing 3 required positional arguments: "
                              "'train_file', 'print_logs', and 'logs_file'"),
        (lambda d: d.train("t"), "Data.train() missing 2 required positional arguments: 'print_logs' and 'logs_file'"),
        (lambda d: d.train(logs_file="l"), "Data.train() missing 2 required positional arguments: "
                                           "'train_file' and 'print_logs'"),
        (lambda d: d.train(1, 2, 3, 4), "Data.train() takes 3 positional arguments but 4 were given"),
        (lambda d: d.train("t", False, "l", bad=1), "Data.train() got an unexpected keyword argument 'bad'"),
        (lambda d: velkari.load_from_file(), "load_from_file() missing 1 required positional argument: 'filename'"),
        (lambda d: velkari.load_from_file("a", "b"), "load_from_file() takes 1 positional arguments but 2 were given"),
        (lambda d: d.encode(**{"\udcff": 1}), "Data.encode() got an unexpected keyword argument '\udcff'"),
    ],
    ids=["missing", "too-many", "unknown-kw", "kw-case", "twice", "twice-decode", "missing-3", "missing-2",
         "missing-2-kw", "too-many-train", "unknown-kw-train", "load-missing", "load-too-many", "surrogate-kw"],
)
def test_wrong_calls_name_the_problem(model, call, message):
    with pytest.raises(TypeError) as raised:
        call(model)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda d: d.encode(None), TypeError, "argument 'st': 'NoneType' object cannot be converted to 'str'"),
        (lambda d: d.encode(b"a"), TypeError, "argument 'st': 'bytes' object cannot be converted to 'str'"),
        (lambda d: d.train("t", 1, "l"), TypeError, "argument 'print_logs': 'int' object cannot be converted to 'bool'"),
        (lambda d: d.train(None, True, "l"), TypeError,
         "argument 'train_file': 'NoneType' object cannot be converted to 'str'"),
        (lambda d: d.train("t", True, 5), TypeError, "argument 'logs_file': 'int' object cannot be converted to 'str'"),
        (lambda d: velkari.load_from_file(3.5), TypeError,
         "argument 'filename': 'float' object cannot be converted to 'str'"),
        (lambda d: d.decode("abc"), TypeError,
         "argument 'tokens': a str cannot be taken as a sequence of token ids"),
        (lambda d: d.decode({1: 2}), TypeError, "argument 'tokens': 'dict' object cannot be converted to 'Sequence'"),
        (lambda d: d.decode(i for i in [1]), TypeError,
         "argument 'tokens': 'generator' object cannot be converted to 'Sequence'"),
        (lambda d: d.decode(5), TypeError, "argument 'tokens': 'int' object cannot be converted to 'Sequence'"),
        (lambda d: d.decode([1.5]), TypeError, "argument 'tokens': 'float' object cannot be interpreted as an integer"),
        (lambda d: d.decode([65536]), OverflowError, "out of range integral type conversion attempted"),
        (lambda d: d.decode([-1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda d: d.decode([2**70]), OverflowError, "Python int too large to convert to C long"),
        (lambda d: d.encode("\udcff"), UnicodeEncodeError, None),
        (lambda d: velkari.load_from_file("\udcff"), UnicodeEncodeError, None),
    ],
    ids=["st-none", "st-bytes", "print-logs-int", "train-file", "logs-file", "filename", "tokens-str", "tokens-dict",
         "tokens-generator", "tokens-int", "item-float", "item-too-big", "item-negative", "item-huge",
         "st-surrogate", "filename-surrogate"],
)
def test_conversion_errors(model, call, error, message):
    with pytest.raises(error) as raised:
        call(model)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_type_name_of_a_nested_class_is_its_qualified_name(model):
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError, match=r"^argument 'st': 'test_type_name.*\.Outer\.Inner' object cannot"):
        model.encode(Outer.Inner())


def test_numpy_bool_by_type_name(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    truthy = type("numpy.bool_", (), {"__bool__": lambda self: True})()
    broken = type("numpy.bool_", (), {"__bool__": lambda self: 1 / 0})()
    bare = type("numpy.bool_", (), {"__module__": "builtins"})()
    # Accepted: the call goes on to training, which fails on the missing file.
    assert "Train File Not Existed" in str(fatal_error_of(lambda: model.train("missing", truthy, "l")))
    with pytest.raises(ZeroDivisionError):
        model.train("missing", broken, "l")
    with pytest.raises(TypeError) as raised:
        model.train("missing", bare, "l")
    assert str(raised.value) == (
        "argument 'print_logs': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion")


@pytest.mark.parametrize("value", ["True_", "False_", "array-item"])
def test_real_numpy_bools_choose_the_logs(model, tmp_path, monkeypatch, value):
    """numpy 1 names its boolean scalar type "numpy.bool_", numpy 2 "numpy.bool": both are taken."""
    numpy = pytest.importorskip("numpy", reason="the test extra's numpy is not installed")
    flag = {"True_": numpy.True_, "False_": numpy.False_, "array-item": numpy.array([1, 0]) > 0}[value]
    if value == "array-item":
        flag = flag[0]
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t").write_text("ab")
    assert model.train("t", flag, "l") is None
    printed = bool(flag)
    assert (tmp_path / "log.txt").exists() == printed
    assert (tmp_path / "l").read_text().startswith("Started \n ") == printed


OUT_OF_MEMORY = """
import resource, sys, velkari
model = velkari.load_from_file(sys.argv[1])
text = "ab" * (40 << 20)
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), size + (48 << 20)))
try:
    model.encode(text)
except BaseException as error:
    print(type(error).__name__, error, sep=": ")
"""


@pytest.mark.skipif("libasan" in __import__("os").environ.get("LD_PRELOAD", ""),
                    reason="a limit on the address space cannot hold the sanitizer's reserved shadow memory")
def test_out_of_memory_in_a_call_is_a_plain_fault(tmp_path):
    from conftest import SMALL, write_model

    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, write_model(tmp_path / "m", **SMALL)],
                          capture_output=True, text=True, timeout=120)
    assert done.stdout == "FatalError: out of memory: the call's data does not fit in memory\n", done.stderr
    report = done.stderr
    assert "out of memory: the call's data does not fit in memory" in report
    assert "bad_alloc" not in report and "boundary.hpp" not in report
    assert "data_object.cpp" in report and "data_encode" in report


def test_keywords_in_any_order(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t").write_text("")
    assert model.train(logs_file="l", print_logs=False, train_file="t") is None
    assert model.encode(st="ab") == model.encode("ab")
    assert model.decode(tokens=[1]) == "a"


@pytest.mark.parametrize(
    ("tokens", "text"),
    [([], ""), ((), ""), (b"\x01\x02", "ab"), (bytearray(b"\x02"), "b"), ([True], "a"), (range(1, 3), "ab"),
     ((1, 2, 1), "aba"), ([1, True, 2, 2], "aabb")],
    ids=["empty-list", "empty-tuple", "bytes", "bytearray", "bool", "range", "tuple", "ints-then-bool"],
)
def test_id_sequences_accepted(model, tokens, text):
    assert model.decode(tokens) == text


def test_item_index_and_iteration_errors(model):
    class Index:
        def __index__(self):
            return 2

    class Failing:
        def __len__(self):
            raise ValueError("no length")

        def __getitem__(self, i):
            if i == 0:
                return 1
            if i == 1:
                raise KeyError("iteration fails")
            raise IndexError

    class Length:
        def __len__(self):
            raise ValueError("no length")

        def __getitem__(self, i):
            if i < 2:
                return 1
            raise IndexError

    assert model.decode([Index()]) == "b"
    assert model.decode(Length()) == "aa"
    with pytest.raises(KeyError):
        model.decode(Failing())


def test_vocab(model, empty_model):
    assert empty_model.vocab() == []
    assert sorted(model.vocab()) == [0, 1, 2, 3]


def test_borrow_rules_through_a_calling_back_sequence(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t").write_text("ab")
    seen = []

    def calls_back(action):
        return CallingBack(lambda: seen.append(action()), ids=[1])

    # Shared access nests.
    assert model.decode(calls_back(lambda: model.encode("ab"))) == "a"
    assert seen == [model.encode("ab")]

    # Exclusive access inside shared access is refused, and the refusal escapes unchanged.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        model.decode(calls_back(lambda: model.train("t", False, "l")))

    # A caught refusal lets the outer call finish.
    def try_train():
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            model.train("t", False, "l")
        return None

    assert model.decode(calls_back(try_train)) == "a"
    # Access was given back every time: training is allowed now.
    assert model.train("t", False, "l") is None


def test_fault_is_fatal_error_and_object_stays_usable(model, capfd):
    error = fatal_error_of(lambda: model.decode([1, 99]))
    assert str(error) == "This should not happend"
    assert error.args == ("This should not happend",)
    assert not hasattr(velkari, "FatalError")
    assert type(error).__module__ == "velkari_runtime"
    assert type(error).__bases__ == (BaseException,)
    assert "BaseException" in type(error).__doc__
    report = capfd.readouterr().err
    assert "fault in thread" in report and "This should not happend" in report
    # The same class every time, and the object works afterwards.
    assert type(fatal_error_of(lambda: model.decode([99]))) is type(error)
    assert model.decode([1, 2]) == "ab"


def test_references_are_not_leaked(model):
    text = "ab" * 10
    tokens = [1, 2, 3]
    before = (sys.getrefcount(model), sys.getrefcount(text), sys.getrefcount(tokens))
    for _ in range(1000):
        model.encode(text)
        model.decode(tokens)
        model.vocab()
        with pytest.raises(TypeError):
            model.decode(text)
        try:
            model.decode([99])
        except BaseException:
            pass
    assert (sys.getrefcount(model), sys.getrefcount(text), sys.getrefcount(tokens)) == before
