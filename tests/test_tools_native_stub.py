"""The stub of velkari_tools._native names every function, class, method and property of the
native module with its parameters, and nothing the module lacks."""

import ast
import inspect
import subprocess
import sys
from pathlib import Path

import velkari_tools
from velkari_tools import _native

STUB = Path(velkari_tools.__file__).parent / "_native.pyi"


def parameters(node):
    return [a.arg for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs]


def stubbed():
    found = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = parameters(node)
        elif isinstance(node, ast.ClassDef):
            found[node.name] = None
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = parameters(item)
        elif isinstance(node, ast.ImportFrom) and node.module == "errors":
            found.update({alias.asname or alias.name: None for alias in node.names})
        elif isinstance(node, ast.Assign):
            found[node.targets[0].id] = None
    return found


def at_runtime():
    found = {}
    for name in (n for n in dir(_native) if not n.startswith("_")):
        value = getattr(_native, name)
        if isinstance(value, type) and issubclass(value, BaseException):
            found[name] = None
        elif isinstance(value, type):
            found[name] = None
            found[f"{name}.__new__"] = ["cls", *inspect.signature(value).parameters]
            for attribute, member in vars(value).items():
                if attribute.startswith("_"):
                    continue
                if inspect.isgetsetdescriptor(member):
                    found[f"{name}.{attribute}"] = ["self"]
                else:
                    found[f"{name}.{attribute}"] = list(inspect.signature(getattr(value, attribute)).parameters)
        else:
            found[name] = list(inspect.signature(value).parameters)
    return found


def test_the_stub_is_true_to_the_native_module():
    assert stubbed() == at_runtime()
    assert _native.EncodeError is _native.ModelError is velkari_tools.ModelError


def test_the_stub_passes_the_type_checker(tmp_path):
    # A copy of the stub beside the errors module it names, outside the installed packages.
    package = tmp_path / "tools"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "errors.py").write_text((STUB.parent / "errors.py").read_text())
    (package / "_native.pyi").write_text(STUB.read_text())
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                              str(tmp_path / "cache"), "-p", "tools"], capture_output=True, text=True, cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
