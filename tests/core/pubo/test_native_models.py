"""Binary models that the transpilation builds stay native until Python reads them; the
HUBO and QUBO maps, their order and number types do not depend on when (or whether) a
map was read, and a map once read is the truth."""
import copy
import pickle

import numpy as np
import pytest

from examples import custom_penalty, graph_coloring, integer_bounds, knapsack, tsp
from formara_transpiler.core import compile_model
from formara_transpiler.core.pubo import Assembler, BinaryModel, RelaxationMethod, transpile_binopt

SP, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


def tsp_instance(n=5):
    points = np.random.default_rng(3).random((n, 2))
    return {"d": np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)}


def knapsack_instance(n=12):
    rng = np.random.default_rng(4)
    return {"v": rng.integers(1, 50, n), "w": rng.integers(1, 50, n), "capacity": 60}


def knapsack_float_weights():
    # float64 weights with zeros of both signs: the squared
    # capacity penalty of these terms is reduced in one pass
    return {"v": np.array([3.0, 1.0, 2.0, 4.0, 5.0]), "w": np.array([1.5, 0.0, -0.0, 2.25, 7.0]),
            "capacity": 2.5}


MODELS = {
    "tsp": (tsp.build_problem, tsp_instance),
    "knapsack": (knapsack.build_problem, knapsack_instance),
    "knapsack, float weights": (knapsack.build_problem, knapsack_float_weights),
    "integers": (integer_bounds.build_problem, integer_bounds.instance_data),
    "custom penalty": (custom_penalty.build_problem, custom_penalty.instance_data),
    "colouring": (graph_coloring.build_problem, graph_coloring.instance_data),
}


def models_of(assembler):
    yield assembler.objective
    for field in (assembler.penalty, assembler.linear_penalty, assembler.custom_penalty):
        for instances in field.values():
            yield from instances.values()


def listed(pair):
    mapping, constant = pair
    return [(k, v, type(v)) for k, v in mapping.items()], constant, type(constant)


def assembled(name, options, read_compiled=False, read_models=False):
    build, instance = MODELS[name]
    compiled = compile_model(build(), instance())
    if read_compiled:
        compiled.objective.coeff  # noqa: B018
        for instances in list(compiled.constraint.values()) + list(compiled.penalty.values()):
            for poly in instances.values():
                poly.coeff  # noqa: B018
    assembler = transpile_binopt(compiled, **options)
    if read_models:
        for model in models_of(assembler):
            model.coeff  # noqa: B018
    weights = {"multipliers": {"capacity": 2.0}, "detail_parameters": {}}
    return listed(assembler.get_qubo_dict(**weights)), listed(assembler.get_hubo_dict(**weights))


@pytest.mark.parametrize("name", list(MODELS))
@pytest.mark.parametrize("options", [{"relax_method": SP}, {"relax_method": AL},
                                     {"relax_method": SP, "normalize": False},
                                     {"relax_method": AL, "normalize": False}])
def test_dictionaries_do_not_depend_on_reads(name, options):
    untouched = assembled(name, options)
    assert assembled(name, options, read_models=True) == untouched
    assert assembled(name, options, read_compiled=True, read_models=True) == untouched


def test_a_read_model_map_is_the_truth():
    compiled = compile_model(tsp.build_problem(), tsp_instance())
    assembler = transpile_binopt(compiled, relax_method=SP, normalize=False)
    objective = assembler.objective.coeff
    assert assembler.objective.coeff is objective
    key = next(iter(objective))
    objective[key] = 1000.0
    qubo, _ = assembler.get_qubo_dict()
    assert qubo[key] == 1000.0
    assert assembler.get_hubo_dict()[0][key] == 1000.0


def test_get_qubo_dict_asks_an_overriding_get_hubo_dict():
    calls = []

    class Logged(Assembler):
        def get_hubo_dict(self, *, multipliers=None, detail_parameters=None):
            calls.append((multipliers, detail_parameters))
            return {(3,): 1.5, (1, 2): 2.0}, 0.25

    compiled = compile_model(knapsack.build_problem(), knapsack.instance_data())
    base = transpile_binopt(compiled)
    logged = Logged(**{f: getattr(base, f) for f in (
        "objective", "linear_penalty", "penalty", "custom_penalty", "bitwriter",
        "constraint_expr", "obj_norm", "const_norm", "pena_norm")})
    assert logged.get_qubo_dict(multipliers={"capacity": 3}) == ({(3, 3): 1.5, (1, 2): 2.0}, 0.25)
    assert calls == [({"capacity": 3}, None)]
    # an instance attribute is asked as well
    base.get_hubo_dict = lambda **kw: ({(0,): 1.0}, 0.0)
    assert base.get_qubo_dict() == ({(0, 0): 1.0}, 0.0)


@pytest.mark.parametrize("make", [copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m))])
def test_binary_models_copy_and_pickle(make):
    compiled = compile_model(knapsack.build_problem(), knapsack.instance_data())
    model = transpile_binopt(compiled).objective
    twin = make(model)
    assert type(twin) is BinaryModel
    assert twin == model
    assert twin is not model


def test_binary_model_is_independent_of_its_compiled_polynomial():
    compiled = compile_model(tsp.build_problem(), tsp_instance())
    assembler = transpile_binopt(compiled, relax_method=SP, normalize=False)
    before = listed(assembler.get_qubo_dict())
    # changing the compiled polynomial, natively or through its dict, leaves the model
    compiled.objective.add(compiled.objective)
    assert listed(assembler.get_qubo_dict()) == before
    compiled.objective.coeff[next(iter(compiled.objective.coeff))] = 99.0
    assert listed(assembler.get_qubo_dict()) == before
    assert assembler.objective.coeff is not compiled.objective.coeff
    assert 99.0 not in assembler.objective.coeff.values()
