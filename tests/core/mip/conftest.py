"""Small problems written with formara, compiled, for the mixed-integer backend."""
import sys
import types
from pathlib import Path

import pytest

import formara as fm
from formara_transpiler.core import compile_model

ROOT = Path(__file__).resolve().parents[3]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from examples import integer_bounds, knapsack  # noqa: E402


def _compile(problem, data=None, fixed=None):
    return compile_model(problem, data or {}, fixed if fixed is not None else {})


@pytest.fixture(name="compile_problem")
def compile_problem_fixture():
    return _compile


@pytest.fixture(name="knapsack_artifact")
def knapsack_artifact_fixture():
    """Item 4's value raised to 32 so that the optimum {0, 3} (value 42, weight 46) is unique."""
    data = knapsack.instance_data()
    data["v"] = [10, 13, 18, 32, 7]
    return _compile(knapsack.build_problem(), data)


@pytest.fixture(name="bounds_artifact")
def bounds_artifact_fixture():
    return _compile(integer_bounds.build_problem(), integer_bounds.instance_data())


@pytest.fixture(name="mixed_artifact")
def mixed_artifact_fixture():
    """min z0 + 2 z1 + 5 with z0 + z1 >= 1, z0 == z1 on continuous z in [-1.5, 2.5]."""
    z = fm.ContinuousVar("z", shape=(2,), lower_bound=-1.5, upper_bound=2.5)
    p = fm.Problem("mixed")
    p += z[0] + 2 * z[1] + 5
    p += fm.Constraint("cover", z[0] + z[1] >= 1)
    p += fm.Constraint("same", z[0] == z[1])
    return _compile(p)

