"""Compiled polynomials keep their terms native until Python reads `coeff`: the map is made
once, is the truth from then on, and nothing a caller can see depends on when it was made."""
import copy
import pickle

import numpy as np
import pytest

from formara_transpiler.core import compile_model
from formara_transpiler.core.decode import evaluate
from formara_transpiler.core.substitute import SubstitutedExpression

from examples import tsp


def tsp_instance(n=5):
    points = np.random.default_rng(3).random((n, 2))
    return {"d": np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)}


def compiled_tsp():
    return compile_model(tsp.build_problem(), tsp_instance())


def polynomials(compiled):
    yield compiled.objective
    for instances in list(compiled.constraint.values()) + list(compiled.penalty.values()):
        yield from instances.values()


def read_all(compiled):
    for poly in polynomials(compiled):
        poly.coeff  # noqa: B018 - the read makes the dict
    return compiled


def terms(poly):
    """Keys, values and value types in map order, and the constant with its type."""
    return ([(k, v, type(v)) for k, v in poly.coeff.items()],
            poly.constant, type(poly.constant), poly.order)


def test_coeff_is_one_dict_made_on_first_read():
    poly = compiled_tsp().objective
    first = poly.coeff
    assert type(first) is dict
    assert poly.coeff is first
    assert all(type(k) is tuple for k in first)


def test_a_read_dict_is_the_truth():
    compiled = compiled_tsp()
    sample = [{i: 1 for i in range(compiled.var_map.var_num)}]
    before = evaluate(sample, compiled).objective[0]
    objective = compiled.objective.coeff
    key = next(iter(objective))
    objective[key] = objective[key] + 100.0
    assert evaluate(sample, compiled).objective[0] == pytest.approx(before + 100.0)
    replaced = {(0,): 2.5}
    compiled.objective.coeff = replaced
    assert compiled.objective.coeff is replaced


@pytest.mark.parametrize("operation", ["add", "add_self", "mul", "mul_self", "power"])
@pytest.mark.parametrize("read_first", [False, True])
def test_arithmetic_is_the_same_whenever_the_dict_is_made(operation, read_first):
    expected, got = read_all(compiled_tsp()), compiled_tsp()
    if read_first:
        read_all(got)
    for compiled in (expected, got):
        receiver = compiled.constraint["one_city_per_step"][(0,)]
        operand = compiled.constraint["one_step_per_city"][(1,)]
        held = receiver.coeff if compiled is expected else None
        if operation == "add":
            receiver.add(operand)
        elif operation == "add_self":
            receiver.add(receiver)
        elif operation == "mul":
            receiver.mul(operand)
        elif operation == "mul_self":
            receiver.mul(receiver)
        else:
            receiver.power(2)
        if held is not None:
            # same map after add; a new one after mul and power
            assert (receiver.coeff is held) == operation.startswith("add")
    assert terms(got.constraint["one_city_per_step"][(0,)]) == \
        terms(expected.constraint["one_city_per_step"][(0,)])


def test_evaluation_is_the_same_on_native_and_read_polynomials():
    native, read = compiled_tsp(), read_all(compiled_tsp())
    rng = np.random.default_rng(5)
    samples = [{i: int(rng.integers(0, 2)) for i in range(native.var_map.var_num)} for _ in range(4)]
    a, b = evaluate(samples, native), evaluate(samples, read)
    assert np.array_equal(a.objective, b.objective)
    assert a.constraint_violations.keys() == b.constraint_violations.keys()
    for label in a.constraint_violations:
        assert np.array_equal(a.constraint_violations[label], b.constraint_violations[label])


@pytest.mark.parametrize("make", [copy.copy, copy.deepcopy, lambda p: pickle.loads(pickle.dumps(p))])
def test_polynomials_copy_and_pickle(make):
    poly = compiled_tsp().objective
    twin = make(poly)
    assert type(twin) is SubstitutedExpression
    assert twin == poly
    assert twin is not poly


def knapsack_compiled():
    from examples import knapsack

    rng = np.random.default_rng(11)
    data = {"v": rng.integers(1, 50, 12).tolist(), "w": rng.integers(1, 50, 12).tolist(), "capacity": 120}
    return compile_model(knapsack.build_problem(), data, {})


def mip_dump(model):
    rows = [(c.name, [(v.name, k, type(k)) for v, k in c.expr.expr.items()], c.expr.sense, c.expr.const)
            for c in model.constrs]
    objective = [(v.name, k, type(k)) for v, k in model.objective.expr.items()]
    return rows, [(v.name, v.var_type, v.lb, v.ub) for v in model.vars], objective, model.sense


@pytest.mark.parametrize("build", ["mip", "cqm", "tally"])
def test_backends_and_tally_are_the_same_on_native_and_read_polynomials(build):
    from formara_transpiler.core.decode.tally import tally
    from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
    from formara_transpiler.core.mip.linprog import transpile_linprog

    make = knapsack_compiled if build == "mip" else compiled_tsp
    native, read = make(), read_all(make())
    if build == "mip":
        assert mip_dump(transpile_linprog(native).get_model()) == \
            mip_dump(transpile_linprog(read).get_model())
    elif build == "cqm":
        a, b = transpile_cqmgen_cqm(native).get_model(), transpile_cqmgen_cqm(read).get_model()
        assert list(a.variables) == list(b.variables)
        assert list(a.constraints) == list(b.constraints)
        assert a.is_equal(b)
    else:
        sample = {i: (i % 3) * 0.5 for i in range(native.var_map.var_num)}
        got = [tally(sample, p) for p in polynomials(native)]
        want = [tally(sample, p) for p in polynomials(read)]
        assert [(v, type(v)) for v in got] == [(v, type(v)) for v in want]


def test_mip_refuses_a_product_of_a_native_polynomial_naming_the_term():
    from formara_transpiler.core.mip.linprog import transpile_linprog

    messages = []
    for compiled in (compiled_tsp(), read_all(compiled_tsp())):
        with pytest.raises(ValueError) as info:
            transpile_linprog(compiled)
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert "product of several variables" in messages[0]
