"""Writing large dicts pauses the cyclic collector; the caller's setting is what it was after."""
import gc

import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.pubo import RelaxationMethod, transpile_binopt


def one_hot_problem():
    x = fm.BinaryVar("x", shape=(4,))
    i = fm.Element("i", belong_to=4)
    p = fm.Problem("p")
    p += fm.sum(i, (i + 1) * x[i])
    p += fm.Constraint("one", fm.sum(i, x[i]) == 1)
    return p


@pytest.fixture(params=[True, False], ids=["enabled", "disabled"])
def collector(request):
    was = gc.isenabled()
    (gc.enable if request.param else gc.disable)()
    yield request.param
    (gc.enable if was else gc.disable)()


def test_the_collector_setting_survives_the_writes(collector):
    compiled = compile_model(one_hot_problem(), {})
    assert compiled.objective.coeff == {(0,): 1.0, (1,): 2.0, (2,): 3.0, (3,): 4.0}
    assert gc.isenabled() is collector
    assembler = transpile_binopt(compiled, normalize=False,
                                 relax_method=RelaxationMethod.SquaredPenalty)
    qubo, _ = assembler.get_qubo_dict(multipliers={"one": 5.0})
    assert qubo[(0, 0)] == 1.0 - 5.0 and qubo[(0, 1)] == 10.0
    assert gc.isenabled() is collector
    with pytest.raises(TypeError):
        assembler.get_qubo_dict(multipliers={"one": "five"})
    assert gc.isenabled() is collector
