"""The training process: started in a session of its own with its console lines on a pipe, its
signals (Ctrl-C and SIGTERM kill it at once), its standard error kept, and what its end means.

The module writes its console lines to file descriptor 1 and holds the interpreter lock for the
whole training call, so a keyboard interrupt inside the training process would wait for the end
of the call. The training therefore runs in a child process of its own session, whose fd 1 is a
pipe: the parent reads the lines as they come and, on Ctrl-C (or SIGTERM), kills the child.
"""

from __future__ import annotations

import collections
import contextlib
import json
import signal
import subprocess
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

from .._train_child import FATAL_MARK, FATAL_STATUS, MODEL_MARK
from ..constants import CONSOLE
from .directory import remove_checkpoint_temporaries

__all__ = ["ChildOutcome", "Interrupted", "failure_message", "run_child", "signals_interrupt"]

# The child's standard error kept for a failure's message: its last lines.
STDERR_LINES = 200


@dataclass
class ChildOutcome:
    status: int | None  # the child's exit status (negative: the signal that ended it)
    interrupted: bool  # stopped by Ctrl-C or SIGTERM
    stderr: str  # its last lines of standard error
    failure: str | None = None  # the parent's own, which ended the child (console.txt)
    stopped: bool = False  # ended by the parent once the rest could change nothing
    signal: int | None = None  # SIGINT or SIGTERM, when interrupted


class Interrupted(KeyboardInterrupt):
    def __init__(self, number: int = signal.SIGINT) -> None:
        super().__init__()
        self.signal = number


@contextlib.contextmanager
def signals_interrupt() -> Iterator[dict[str, bool]]:
    """Within: Ctrl-C and SIGTERM raise Interrupted, once (a second one must not break off the
    cleaning up), until the returned state's "ended" is set. Outside the main thread, where
    no handler can be set and no KeyboardInterrupt arrives, nothing changes."""
    state = {"interrupted": False, "ended": False}

    def on_signal(number: int, frame: Any) -> None:
        if not state["interrupted"] and not state["ended"]:
            state["interrupted"] = True
            raise Interrupted(number)

    if threading.current_thread() is not threading.main_thread():
        yield state
        return
    previous = {number: signal.signal(number, on_signal)
                for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield state
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _read_stderr(stream: IO[bytes], sink: collections.deque[bytes]) -> None:
    for line in stream:
        sink.append(line[:4096])


def run_child(command: list[str], workdir: Path,
               on_line: Callable[[bytes], bool]) -> ChildOutcome:
    """Runs `command` in `workdir` in a session of its own, giving each line of its standard
    output to `on_line`, which returns True when the rest of the training can change nothing.
    Ctrl-C or SIGTERM kill it at once, and so do an OSError of `on_line` (console.txt cannot be
    written) and its True; the child is reaped whatever happens."""
    stderr_lines: collections.deque[bytes] = collections.deque(maxlen=STDERR_LINES)
    failure = None
    stopped = False
    stopped_by = None
    child = None
    reader = None
    main_thread = threading.current_thread() is threading.main_thread()
    signals = {signal.SIGINT, signal.SIGTERM}
    with signals_interrupt() as state:
        try:
            try:
                # In a session of its own, so that the terminal's Ctrl-C reaches only this
                # process, which then ends the child without waiting for the training call. The
                # signals wait until the child is known, so that none can leave it running.
                if main_thread:
                    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
                try:
                    child = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             start_new_session=True)
                except OSError as error:
                    return ChildOutcome(None, False, "", f"cannot start the training process: "
                                                          f"{error.strerror}")
                finally:
                    if main_thread:
                        signal.pthread_sigmask(signal.SIG_UNBLOCK, signals)
                reader = threading.Thread(target=_read_stderr, args=(child.stderr, stderr_lines),
                                          daemon=True)
                reader.start()
                assert child.stdout is not None
                try:
                    for line in child.stdout:
                        if on_line(line) and not stopped:
                            stopped = True
                            child.kill()
                except OSError as error:
                    failure = f"cannot write {workdir / CONSOLE}: {error.strerror}"
                    child.kill()
                child.wait()
                state["ended"] = True
            except Interrupted as interrupted:
                stopped_by = interrupted.signal
                if child is not None:
                    child.kill()
                    child.wait()
                    assert child.stdout is not None
                    try:
                        for line in child.stdout:  # what the child wrote before it died
                            on_line(line)
                    except OSError:
                        pass
            if reader is not None:
                reader.join(timeout=5)
        finally:
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
            if child is not None:
                remove_checkpoint_temporaries(workdir, child.pid)
    stderr = b"".join(stderr_lines).decode("utf-8", "replace")
    status = child.returncode if child is not None else None
    return ChildOutcome(status, state["interrupted"], stderr, failure, stopped and
                         not state["interrupted"], stopped_by)


def failure_message(status: int | None, stderr: str, start_model: str | None) -> str:
    if status == FATAL_STATUS:
        for line in reversed(stderr.splitlines()):
            if line.startswith(FATAL_MARK):
                return json.loads(line[len(FATAL_MARK):])
            if line.startswith(MODEL_MARK):
                return f"{start_model}: cannot load the model: {json.loads(line[len(MODEL_MARK):])}"
    if status is None:
        return "the training process could not be started"
    if status < 0:
        return f"the training process died of signal {signal.Signals(-status).name}"
    return f"the training process failed (status {status}):\n{stderr.rstrip()}"
