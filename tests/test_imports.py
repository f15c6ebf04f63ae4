"""Importing the package must survive any timing of the garbage collector: every object a
module makes while it loads stays referenced for the module's life."""
import subprocess
import sys

import pytest

# Imports one module, then every module of both packages, with a collection pass every few
# allocations. Where a pass falls depends on the threshold, so several thresholds are run.
IMPORT_ALL = """
import gc
gc.set_threshold({threshold})
import {first}
import importlib, pkgutil
for root in ("formara", "formara_transpiler"):
    pkg = importlib.import_module(root)
    for info in pkgutil.walk_packages(pkg.__path__, root + "."):
        importlib.import_module(info.name)
gc.collect()
print("imported")
"""

THRESHOLDS = [1, 2, 3, 4, 5, 6, 7, 8]


@pytest.mark.parametrize("first", [
    "formara_transpiler",
    "formara_transpiler.core.pubo",
    "formara_transpiler.core.dimod.cqmgen",
    "formara_transpiler.core.decode",
    "formara_transpiler.core.substitute.lowering",
])
def test_import_survives_collection_at_every_step(first, tmp_path, package_env):
    runs = {t: subprocess.Popen([sys.executable, "-c", IMPORT_ALL.format(threshold=t, first=first)],
                                cwd=tmp_path, env=package_env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
            for t in THRESHOLDS}
    results = {t: (run.communicate(timeout=600), run.returncode) for t, run in runs.items()}
    for t, ((out, err), code) in results.items():
        assert code == 0, f"threshold {t}: exit {code}\n{err[-3000:]}"
        assert out.strip() == "imported"
