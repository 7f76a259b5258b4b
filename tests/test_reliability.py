"""One object used from several places at once: Python code that runs inside a call (a `tokens`
sequence, a `print_logs` value with a truth slot) and other threads that get the interpreter
while that code runs. The access rule must refuse what overlaps, never crash, and always be
given back; an object whose last reference goes while one of its calls runs stays alive until
the call ends.
"""

import collections
import sys
import threading
import time

import pytest

import velkari
from conftest import SMALL, CallingBack, load_model

TRAINING_TEXT = "abab aab bba\n" * 40


@pytest.fixture
def model(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # training writes "tokenizer" here
    (tmp_path / "train.txt").write_text(TRAINING_TEXT)
    return load_model(tmp_path, **SMALL)


def truth_value(action):
    """A `print_logs` value that runs `action` while `train` holds the object exclusively: the
    binding asks a type named "numpy.bool_" for its truth value after taking access."""
    return type("numpy.bool_", (), {"__bool__": lambda self: action() or False})()


INSIDE_TRAIN = [
    ("encode", lambda m: m.encode("abab"), "Already mutably borrowed"),
    ("decode", lambda m: m.decode([1, 2]), "Already mutably borrowed"),
    ("vocab", lambda m: m.vocab(), "Already mutably borrowed"),
    ("train", lambda m: m.train("train.txt", False, "l2"), "Already borrowed"),
]


@pytest.mark.parametrize(("inner", "message"), [c[1:] for c in INSIDE_TRAIN], ids=[c[0] for c in INSIDE_TRAIN])
def test_calls_inside_a_training_call_are_refused(model, inner, message):
    refusals = []

    def try_inner():
        with pytest.raises(RuntimeError) as raised:
            inner(model)
        refusals.append(str(raised.value))

    assert model.train("train.txt", truth_value(try_inner), "l") is None
    assert refusals == [message]
    # The training went on after the refusal, and access was given back.
    assert velkari.load_from_file("tokenizer").vocab()
    assert model.decode(model.encode("abab")) == "abab"
    assert model.train("train.txt", False, "l") is None


def test_an_escaping_refusal_ends_the_training_call_and_gives_access_back(model):
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        model.train("train.txt", truth_value(lambda: model.vocab()), "l")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        model.decode(CallingBack(lambda: model.train("train.txt", False, "l")))
    assert sorted(model.vocab()) == [0, 1, 2, 3]
    assert model.train("train.txt", False, "l") is None


def test_threads_meet_the_access_rule_and_nothing_else(model):
    """Readers call `encode`, `decode` and `vocab` while a trainer calls `train`; the Python code
    inside the calls sleeps, which hands the interpreter to the other threads mid-call."""
    nap = lambda: time.sleep(0.0002)  # noqa: E731
    refusals = collections.Counter()
    unexpected = []
    successes = collections.Counter()
    stop = threading.Event()

    def attempt(kind, call, allowed):
        try:
            call()
            successes[kind] += 1
        except RuntimeError as error:
            if str(error) != allowed:
                unexpected.append((kind, repr(error)))
            refusals[(kind, str(error))] += 1
        except BaseException as error:  # noqa: BLE001 - anything else is a finding
            unexpected.append((kind, repr(error)))

    def reader(kind):
        text = "ababaabbba"
        calls = {
            "encode": lambda: model.decode(model.encode(text)) == text or unexpected.append(("round trip", text)),
            "decode": lambda: model.decode(CallingBack(nap)) == "ab" or unexpected.append(("decode", "")),
            "vocab": lambda: set(model.vocab()) >= {0, 1, 2, 3} or unexpected.append(("vocab", "")),
        }
        while not stop.is_set():
            attempt(kind, calls[kind], "Already mutably borrowed")
            time.sleep(0.001)  # leaves the object free now and then, or train would starve

    def trainer():
        slow = truth_value(nap)
        while not stop.is_set():
            attempt("train", lambda: model.train("train.txt", slow, "l"), "Already borrowed")

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    threads = [threading.Thread(target=reader, args=(kind,)) for kind in ("encode", "decode", "vocab")]
    threads.append(threading.Thread(target=trainer))
    try:
        for thread in threads:
            thread.start()
        # At least a second of overlapping calls, then until every kind has been refused and
        # has succeeded a few times.
        start = time.monotonic()
        while time.monotonic() < start + 20 and not unexpected:
            time.sleep(0.05)
            seen = {kind for kind, _ in refusals}
            if time.monotonic() > start + 1 and seen == set(successes) == {"encode", "decode", "vocab", "train"} \
                    and min(successes.values()) >= 5:
                break
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        sys.setswitchinterval(interval)

    assert unexpected == []
    assert {kind for kind, _ in refusals} == {"encode", "decode", "vocab", "train"}, (refusals, successes)
    assert set(successes) == {"encode", "decode", "vocab", "train"}, (refusals, successes)
    # Every access was given back.
    assert model.train("train.txt", False, "l") is None
    assert model.decode(model.encode("abab")) == "abab"


def test_object_outlives_its_last_reference_while_a_call_runs(tmp_path, monkeypatch):
    """Dropping the last reference from inside a call must not free the record under it."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "train.txt").write_text(TRAINING_TEXT)
    holder = [load_model(tmp_path, **SMALL)]
    assert holder[0].decode(CallingBack(holder.clear)) == "ab"
    assert holder == []

    holder = [load_model(tmp_path, **SMALL)]
    holder[0].train("train.txt", truth_value(holder.clear), "l")
    assert holder == []
    assert velkari.load_from_file("tokenizer").vocab()


class ClaimsLength:
    """A `tokens` sequence whose __len__ claims `claimed` items while it yields the ids 1 and 2."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return i + 1


@pytest.mark.parametrize("claimed", [2**31, 2**40, sys.maxsize], ids=["2**31", "2**40", "maxsize"])
def test_a_false_length_does_not_fail_decoding(model, claimed):
    """The reported length only sizes an advance reservation; a huge claim once made decoding
    fail with a FatalError "std::bad_alloc" (and reserve gigabytes on the way)."""
    assert model.decode(ClaimsLength(claimed)) == "ab"


def test_a_huge_range_fails_at_its_first_out_of_range_id(model):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        model.decode(range(1, 2**40))


class Index:
    """An item with an integer meaning, or one whose __index__ raises."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Shrinking(list):
    """A list that loses its items while it is being read."""

    def __iter__(self):
        for item in list.__iter__(self.copy()):
            self.clear()
            yield item


def argument_pool(tmp_path):
    (tmp_path / "train.txt").write_text(TRAINING_TEXT)
    (tmp_path / "bad-model").write_bytes(b"\x01" + bytes(7))
    numpy_bool = type("numpy.bool_", (), {"__bool__": lambda self: True})
    raising_bool = type("numpy.bool_", (), {"__bool__": lambda self: 1 / 0})
    texts = ["", "a", "ab" * 50, "a\u0301b\r\n\U0001F1EB\U0001F1F7", "a\udc80", "train.txt", "bad-model", "model",
             str(tmp_path), "no/such/dir/l", "\x00", type("Text", (str,), {})("abab")]
    sequences = [[], [1, 2], (0, 3), b"\x01\x02", bytearray(b"\x03"), range(4), [True, False], [2**16], [-1],
                 [2**70], [1.5], [Index(2)], [Index(KeyError("k"))], [Index(2**20)], Shrinking([1, 2, 3]),
                 ClaimsLength(-1 + 2**40), {1: 2}, {1}, (i for i in [1]), 5, None]
    return texts, sequences, [True, False, numpy_bool(), raising_bool(), 1, None]


def test_random_arguments_end_in_a_result_or_a_proper_exception(model, tmp_path):
    """Thousands of calls with arguments of every kind, seeded: each ends with a result or one of
    the exceptions a caller can meet, the object keeps working, and no argument gains a
    reference. Run under scripts/sanitize.sh this also fuzzes the binding for memory errors."""
    texts, sequences, flags = argument_pool(tmp_path)
    pool = texts + sequences + flags
    expected = (TypeError, OverflowError, RuntimeError, UnicodeEncodeError, KeyError, ZeroDivisionError)
    references = [sys.getrefcount(o) for o in pool]
    rng = __import__("random").Random(7)
    any_of = lambda: rng.choice(pool)  # noqa: E731
    calls = [
        lambda: model.encode(rng.choice(texts) if rng.random() < 0.8 else any_of()),
        lambda: model.decode(rng.choice(sequences) if rng.random() < 0.8 else any_of()),
        lambda: model.vocab(),
        lambda: velkari.load_from_file(rng.choice(texts) if rng.random() < 0.8 else any_of()),
        lambda: model.train(rng.choice(texts), rng.choice(flags), rng.choice(texts) if rng.random() < 0.9 else "l"),
        lambda: model.encode(*[any_of() for _ in range(rng.randint(0, 2))]),
        lambda: model.decode(tokens=any_of(), **({"st": any_of()} if rng.random() < 0.5 else {})),
    ]
    outcomes = collections.Counter()
    for _ in range(3000):
        try:
            rng.choice(calls)()
            outcomes["result"] += 1
        except expected as error:
            outcomes[type(error).__name__] += 1
        except BaseException as error:  # noqa: BLE001
            assert type(error).__name__ == "FatalError", repr(error)
            outcomes["FatalError"] += 1
    assert outcomes["result"] > 100 and outcomes["FatalError"] > 10 and outcomes["TypeError"] > 100, outcomes
    assert [sys.getrefcount(o) for o in pool] == references
    assert model.decode(model.encode("abab")) == "abab"
