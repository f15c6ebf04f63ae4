"""Editors and type checkers accept the documented code as a user writes it: pyright (what
VS Code runs) and mypy, each at its default settings and at the version pinned in the test
extra, find no error in the python blocks of the documents nor in examples/, and mypy
--strict finds no call into formara or formara_transpiler that lacks types.

The tools run as a user's would, against the packages this interpreter imports."""
import doctest
import json
import os
import pathlib
import re
import site
import subprocess
import sys

import pytest

import formara
import formara_transpiler
from test_documents import DOCUMENTS, ROOT, python_blocks

# Third-party libraries the documents call that ship no types; the strict run leaves their
# calls alone, since only calls into our packages are its concern.
UNTYPED_PEERS = ["dimod", "mip", "numpy"]


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    """A directory with one module per document (its blocks' code, in order) and the
    environment the tools run in; returns (directory, document modules, search paths)."""
    where = tmp_path_factory.mktemp("typed")
    modules = []
    for name in DOCUMENTS:
        source = "".join(example.source
                         for _, block in python_blocks(ROOT / name)
                         for example in doctest.DocTestParser().get_examples(block))
        module = where / (pathlib.Path(name).stem.lower() + "_blocks.py")
        module.write_text(source)
        modules.append(module)
    # examples/demo.py imports the package `examples` from the repository root; our own
    # packages come from the interpreter's site-packages unless imported from elsewhere
    installed = {pathlib.Path(p).resolve() for p in site.getsitepackages() + [site.getusersitepackages()]}
    paths = [ROOT]
    for pkg in (formara, formara_transpiler):
        root = pathlib.Path(pkg.__file__).resolve().parent.parent
        if root not in installed and root not in paths:
            paths.append(root)
    return where, modules, paths


def tool_env():
    """The host's environment without the sanitizer runtime of a sanitized test run, which
    is no part of the tools."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["PYRIGHT_PYTHON_IGNORE_WARNINGS"] = "1"  # no look-up of newer versions
    return env


def run(args, cwd, env=None):
    """Runs a tool of this interpreter's environment; a tool that is missing fails the test
    through the checks on its output."""
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env or tool_env(),
                          capture_output=True, text=True, timeout=900)


def checked_files(workspace):
    where, modules, _ = workspace
    return modules + sorted((ROOT / "examples").glob("*.py"))


def pyright_errors(where, files, paths):
    """pyright's errors in `files`, as "file:line: message (rule)"."""
    # the configuration says where the code lives, nothing about the checks
    (where / "pyrightconfig.json").write_text(json.dumps({"extraPaths": [str(p) for p in paths]}))
    done = run(["pyright", "--outputjson", "--pythonpath", sys.executable, "-p", str(where),
                *(str(f) for f in files)], where)
    assert done.stdout.strip().startswith("{"), done.stdout[-3000:] + done.stderr[-3000:]
    report = json.loads(done.stdout)
    assert report["summary"]["filesAnalyzed"] == len(files)
    return [f"{d['file']}:{d['range']['start']['line'] + 1}: {d['message']} ({d.get('rule', '')})"
            for d in report["generalDiagnostics"] if d["severity"] == "error"]


def test_pyright_at_default_settings_finds_no_error(workspace):
    where, _, paths = workspace
    assert pyright_errors(where, checked_files(workspace), paths) == []


def test_stubs_resolve_every_name_they_use(workspace):
    """A name a stub cannot resolve turns silently into Unknown for its users."""
    where, _, paths = workspace
    stubs = sorted(pathlib.Path(formara_transpiler.__file__).parent.rglob("*.pyi"))
    assert stubs
    # LogEncoder.encode is a class method over an abstract instance method, as at run time
    errors = [e for e in pyright_errors(where, stubs, paths)
              if "(reportIncompatibleMethodOverride)" not in e]
    assert errors == []


def mypy(workspace, *options):
    """mypy's error lines about the checked files: the modules it follows are judged by what
    a user sees of them (and from a source tree, mypy would report on our sources too)."""
    where, modules, paths = workspace
    env = dict(tool_env(), MYPYPATH=os.pathsep.join(str(p) for p in [where] + paths))
    targets = [a for m in modules for a in ("-m", m.stem)] + ["-p", "examples"]
    done = run(["mypy", "--python-executable", sys.executable, "--cache-dir", str(where / ".cache"),
                *options, *targets], where, env)
    assert done.returncode in (0, 1), done.stdout[-3000:] + done.stderr[-3000:]
    assert re.search(r"(Success: no issues found|Found \d+ errors?) in \d+ ", done.stdout), \
        done.stdout[-3000:] + done.stderr[-3000:]
    ours = tuple(str(f) for f in checked_files(workspace)) + tuple(m.name for m in modules) + ("examples/",)
    errors = []
    for line in done.stdout.splitlines():
        path = line.split(":", 1)[0]
        if ": error:" in line and (path.startswith(ours) or str(ROOT / path).startswith(ours)):
            errors.append(line)
    return errors, done.stdout


def test_mypy_at_default_settings_finds_no_error(workspace):
    errors, out = mypy(workspace)
    assert errors == [], out[-3000:]


def test_mypy_strict_finds_no_untyped_call_into_our_packages(workspace):
    # the documents' and examples' own helpers are annotated, so an untyped call that is
    # left goes into our packages
    excluded = [f"--untyped-calls-exclude={m}" for m in UNTYPED_PEERS]
    errors, out = mypy(workspace, "--strict", *excluded)
    untyped = [e for e in errors if "[no-untyped-call]" in e]
    assert untyped == [], out[-3000:]
