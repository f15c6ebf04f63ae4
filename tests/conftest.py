"""Shared by every test directory: pytest puts this directory on sys.path for this file,
so helpers kept here (reference_polyform) import by their plain module name."""

import os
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
