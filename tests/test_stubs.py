"""The shipped type stubs describe the module as it is, and a type checker finds them."""

import ast
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import velkari

USAGE = textwrap.dedent(
    """
    import velkari

    model: velkari.Data = velkari.load_from_file("model")
    ids: list[int] = model.encode("text")
    text: str = model.decode(ids)
    text = model.decode(b"\\x01")
    vocab: list[int] = model.vocab()
    model.train("corpus.txt", False, "log")
    """
)

MISUSE = textwrap.dedent(
    """
    import velkari

    velkari.load_from_file("m").encode(5)
    """
)


def run_mypy(tmp_path, source):
    path = tmp_path / "usage.py"
    path.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(path)],
        capture_output=True, text=True, cwd=tmp_path,
    )


def test_mypy_accepts_usage_and_rejects_misuse(tmp_path):
    good = run_mypy(tmp_path, USAGE)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run_mypy(tmp_path, MISUSE)
    assert bad.returncode == 1
    assert 'incompatible type "int"; expected "str"' in bad.stdout


def stub_parameters():
    """Parameter names of every function in the installed stub file."""
    stub = Path(velkari.__file__).parent / "velkari-stubs" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    found = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = [a.arg for a in item.args.args]
        elif isinstance(node, ast.FunctionDef) and node.col_offset == 0:
            found[node.name] = [a.arg for a in node.args.args]
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            found["__all__"] = ast.literal_eval(node.value)
    return found


def test_stub_signatures_match_the_module():
    runtime = {f"Data.{name}": list(inspect.signature(getattr(velkari.Data, name)).parameters)
               for name in ("train", "encode", "decode", "vocab")}
    runtime["load_from_file"] = list(inspect.signature(velkari.load_from_file).parameters)
    runtime["__all__"] = velkari.__all__
    assert stub_parameters() == runtime
