"""Shared by every test directory: pytest puts this directory on sys.path for this file,
so helpers kept here (reference_polyform) import by their plain module name."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


@pytest.fixture
def package_env():
    """The environment for a fresh interpreter that imports this very build of both
    packages, wherever it runs."""
    import formara
    import formara_transpiler

    roots = {str(Path(p.__file__).resolve().parent.parent) for p in (formara, formara_transpiler)}
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sorted(roots)))


@pytest.fixture
def fresh_python(package_env, tmp_path):
    """Runs a script in a fresh interpreter whose allocator has the host's debug hooks
    (freed memory is overwritten, so a use after release fails at once) and returns what it
    printed; a crash or an uncaught exception fails the calling test alone. Under the
    sanitizer run (PYTHONMALLOC=malloc) the hooks sit on malloc, so that AddressSanitizer
    still sees every object. Helpers of this directory (foreign.py) import by name."""
    def run(code, timeout=300):
        here = str(Path(__file__).resolve().parent)
        env = dict(package_env, PYTHONFAULTHANDLER="1",
                   PYTHONPATH=os.pathsep.join([package_env["PYTHONPATH"], here]))
        env["PYTHONMALLOC"] = "malloc_debug" if os.environ.get("PYTHONMALLOC") == "malloc" else "debug"
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=timeout)
        assert proc.returncode == 0, \
            f"exit {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}"
        return proc.stdout
    return run
