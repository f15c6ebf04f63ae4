"""Editors and type checkers accept the documented code as a user writes it: pyright (what
VS Code runs) and mypy, each at its default settings and at the version pinned in the test
extra, find no error in the python blocks of the documents nor in examples/, and mypy
--strict finds no call into formara or formara_transpiler that lacks types.

The stubs say what the runtime takes: both checkers accept the calls of type_cases.py that
run and refuse those that the runtime refuses; mypy's stubtest finds the stubs in agreement
with the modules; formara's own sources pass both checkers.

The tools run as a user's would, against the packages this interpreter imports."""
import doctest
import json
import os
import pathlib
import re
import shutil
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


# --- the stubs against the runtime -------------------------------------------------------

CASES = pathlib.Path(__file__).with_name("type_cases.py")
REFUSED = "# refused"


def refused_lines():
    """The line numbers of the wrong calls in type_cases.py."""
    return {n for n, line in enumerate(CASES.read_text().splitlines(), 1) if line.endswith(REFUSED)}


def test_type_cases_run_and_the_refused_calls_raise():
    """The accepted calls run; each refused one raises TypeError: a checker that refuses it
    catches a real mistake."""
    lines = CASES.read_text().splitlines()
    body = "\n".join("pass" if line.endswith(REFUSED) else line for line in lines)
    namespace = {"__name__": "type_cases"}
    exec(compile(body, str(CASES), "exec"), namespace)
    for line in lines:
        if line.endswith(REFUSED):
            with pytest.raises(TypeError):
                exec(compile(line, str(CASES), "exec"), namespace)


def error_lines(errors, path):
    """The line numbers of the errors that a checker reports in `path`."""
    found = set()
    for error in errors:
        where, line = error.split(":")[:2]
        if pathlib.Path(where).resolve() == path.resolve():
            found.add(int(line))
    return found


def test_pyright_refuses_exactly_the_wrong_calls(workspace):
    where, _, paths = workspace
    errors = pyright_errors(where, [CASES], paths)
    assert error_lines(errors, CASES) == refused_lines(), "\n".join(errors)


def test_mypy_refuses_exactly_the_wrong_calls(workspace):
    where, _, paths = workspace
    env = dict(tool_env(), MYPYPATH=os.pathsep.join(str(p) for p in paths))
    done = run(["mypy", "--python-executable", sys.executable, "--cache-dir", str(where / ".cache-cases"),
                str(CASES)], where, env)
    assert done.returncode in (0, 1), done.stdout[-3000:] + done.stderr[-3000:]
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert error_lines(errors, CASES) == refused_lines(), done.stdout[-5000:]


def installed_roots(paths):
    """The search paths that hold our packages when they are imported from a source tree."""
    return [p for p in paths if p != ROOT]


def test_stubtest_finds_the_stubs_in_agreement_with_the_modules(workspace):
    where, _, paths = workspace
    # mip and dimod ship no types; the stubs' annotations that name their classes stay Any
    config = where / "stubtest.ini"
    config.write_text("[mypy]\n[mypy-mip.*]\nignore_missing_imports = True\n"
                      "[mypy-dimod.*]\nignore_missing_imports = True\n")
    # stubtest imports our modules: a sanitized build needs its runtime preloaded there too,
    # and a source tree named by a relative PYTHONPATH its absolute path (stubtest runs
    # elsewhere; it would import an installed copy, or nothing)
    roots = [str(p) for p in installed_roots(paths)]
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1", MYPYPATH=os.pathsep.join(roots),
               PYTHONPATH=os.pathsep.join(roots + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    allowlist = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")
    done = run(["mypy.stubtest", "--mypy-config-file", str(config), "--allowlist", str(allowlist),
                "formara_transpiler", "formara"], where, env)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-3000:]
    assert "Success: no issues found" in done.stdout, done.stdout[-3000:]


@pytest.fixture(scope="module")
def formara_sources(tmp_path_factory):
    """A copy of formara's sources, the only package in its directory: a checker reports on
    the files it is given, not on an installed package's."""
    where = tmp_path_factory.mktemp("formara_sources")
    shutil.copytree(pathlib.Path(formara.__file__).parent, where / "formara",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return where


def test_formara_sources_pass_pyright(formara_sources):
    done = run(["pyright", "--outputjson", "--pythonpath", sys.executable, str(formara_sources / "formara")],
               formara_sources)
    report = json.loads(done.stdout)
    errors = [f"{d['file']}:{d['range']['start']['line'] + 1}: {d['message']}"
              for d in report["generalDiagnostics"] if d["severity"] == "error"]
    assert errors == []


def test_formara_sources_pass_mypy(formara_sources):
    done = run(["mypy", "--python-executable", sys.executable, "--cache-dir", str(formara_sources / ".cache"),
                "-p", "formara"], formara_sources)
    assert done.returncode == 0 and "Success: no issues found" in done.stdout, done.stdout[-5000:]
