"""Training where standard output is a pipe that a thread of the same process drains, as notebook
kernels arrange it to capture output of native code: once the pipe is full, a console line must
wait without the interpreter lock, or the draining thread (which needs the lock) never runs and
training never returns.

Under the sanitizer run (scripts/sanitize.sh) the kernel inherits LD_PRELOAD and the sanitizer
options like any child, so the module runs instrumented inside the kernel as well.
"""

import os
import queue
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BANNER, CHUNK, START, words_text

# Far longer than the few seconds the training takes; a deadlock never ends, so any bound will do.
DEADLOCK_TIMEOUT = 300
END = b"the line after the training call\n"


@pytest.fixture(scope="module")
def three_chunks(tmp_path_factory):
    """A training file of three chunks, an empty model, and the exact console output of training
    it with standard output on a plain file."""
    base = tmp_path_factory.mktemp("three-chunks")
    (base / "corpus.txt").write_text(words_text(5, 2 * CHUNK + 1000))
    (base / "empty.model").write_bytes(bytes(24))
    run = base / "reference"
    run.mkdir()
    with open(run / "console.txt", "wb") as console:
        done = subprocess.run([sys.executable, "-c", TRAIN, str(base)], cwd=run, stdout=console,
                              stderr=subprocess.PIPE, text=True, timeout=DEADLOCK_TIMEOUT)
    assert done.returncode == 0, done.stderr[-2000:]
    output = (run / "console.txt").read_text()
    assert output.startswith(START) and output.count(BANNER) == 3
    # More than a pipe holds (64 KiB by default), so the writer must wait for the reader.
    assert len(output) > 65536
    return base, output


TRAIN = """
import sys, velkari
base = sys.argv[1]
velkari.load_from_file(base + "/empty.model").train(base + "/corpus.txt", False, "train.log")
"""

DRAINED_BY_A_THREAD = """
import os, sys, threading, velkari
base = sys.argv[1]
reader, writer = os.pipe()
saved = os.dup(1)
os.dup2(writer, 1)
os.close(writer)
received = []

def drain():
    while data := os.read(reader, 65536):
        received.append(data)

thread = threading.Thread(target=drain, daemon=True)
thread.start()
velkari.load_from_file(base + "/empty.model").train(base + "/corpus.txt", False, "train.log")
os.dup2(saved, 1)  # the pipe's last write end closes: the thread reads to its end
thread.join()
sys.stdout.buffer.write(b"".join(received))
"""


def test_console_drained_by_a_thread_of_the_same_process(three_chunks, tmp_path):
    base, expected = three_chunks
    done = subprocess.run([sys.executable, "-c", DRAINED_BY_A_THREAD, str(base)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=DEADLOCK_TIMEOUT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == expected
    assert (tmp_path / "tokenizer").read_bytes() == (base / "reference" / "tokenizer").read_bytes()


def test_training_inside_a_notebook_kernel(three_chunks, tmp_path):
    pytest.importorskip("ipykernel", reason="the test extra's ipykernel is not installed")
    manager_module = pytest.importorskip("jupyter_client.manager",
                                         reason="the test extra's jupyter_client is not installed")
    base, expected = three_chunks
    # ipykernel leaves descriptor 1 alone when it finds itself under pytest; a notebook's kernel
    # does not, so the kernel gets the environment without that mark.
    environment = {name: value for name, value in os.environ.items() if name != "PYTEST_CURRENT_TEST"}
    manager, client = manager_module.start_new_kernel(kernel_name="python3", cwd=str(tmp_path), env=environment)
    try:
        # The mark that the call returned goes to the other stream: the kernel may interleave
        # text printed through sys.stdout anywhere among the captured lines, even split from
        # its line end.
        # After the call, one more line through descriptor 1: the kernel forwards what its pipe
        # holds from a thread of its own, which may still be at it when the cell reports idle, so
        # the test reads on until that line has come.
        code = textwrap.dedent(f"""
            import os, sys, velkari
            velkari.load_from_file({str(base / "empty.model")!r}).train({str(base / "corpus.txt")!r}, False, "train.log")
            print("RETURNED", file=sys.stderr)
            os.write(1, {END!r})
        """)
        streamed = {"stdout": [], "stderr": []}

        def keep_streams(message):
            if message["msg_type"] == "stream":
                streamed[message["content"]["name"]].append(message["content"]["text"])

        # Returns once the kernel reports the cell done and idle, with every output delivered.
        reply = client.execute_interactive(code, timeout=DEADLOCK_TIMEOUT, output_hook=keep_streams)
        assert reply["content"]["status"] == "ok", reply["content"]
        assert "RETURNED" in "".join(streamed["stderr"])
        deadline = time.monotonic() + DEADLOCK_TIMEOUT
        while not "".join(streamed["stdout"]).endswith(END.decode()):
            assert time.monotonic() < deadline, "the kernel never delivered the line after the call"
            try:
                keep_streams(client.get_iopub_msg(timeout=1))
            except queue.Empty:
                pass
        assert "".join(streamed["stdout"]) == expected + END.decode()
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
    assert (tmp_path / "tokenizer").read_bytes() == (base / "reference" / "tokenizer").read_bytes()
