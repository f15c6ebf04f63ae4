"""Instance data that hold inf or NaN: a zero constant (the absent one of a decision
variable, mostly) contributes no product term, so the non-finite numbers stand only on the
terms that the model has, and evaluation gives a sample the value its entries make."""
import math
import warnings

import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.decode import evaluate

x = fm.BinaryVar("x", shape=(3,))
c = fm.Placeholder("c")
d = fm.Placeholder("d", ndim=1)
w = fm.Placeholder("w", ndim=1)
i = fm.Element("i", belong_to=d.len_at(0))


def compiled(expression, data):
    problem = fm.Problem("data")
    problem += expression
    with warnings.catch_warnings(), np.errstate(divide="ignore"):
        # numpy's own warning for the user's division by zero is not what is tested here
        warnings.simplefilter("error")
        return compile_model(problem, data, {})


def bits(number):
    return type(number), np.asarray(number).tobytes()


# expression, data with a number that is not finite, the same data made finite
CASES = [
    (c * x[0], {"c": math.inf}, {"c": 7.0}),
    (x[0] * c, {"c": math.inf}, {"c": 7.0}),
    (-c * x[0], {"c": math.inf}, {"c": 7.0}),
    (c * x[0], {"c": -math.inf}, {"c": -7.0}),
    (c * x[0], {"c": math.nan}, {"c": 7.0}),
    (c * x[0] * x[1], {"c": math.inf}, {"c": 7.0}),
    ((c * x[0]) ** 2, {"c": math.inf}, {"c": 7.0}),
    (fm.sum(i, d[i] * x[i]), {"d": [1.0, math.inf, 3.0]}, {"d": [1.0, 2.0, 3.0]}),
    (fm.sum(i, d[i] / w[i] * x[i]), {"d": [1.0, 2.0, 3.0], "w": [1.0, 0.0, 2.0]},
     {"d": [1.0, 2.0, 3.0], "w": [1.0, 1.0, 2.0]}),
    (fm.prod(i, d[i] * x[i]), {"d": [math.inf, 2.0]}, {"d": [7.0, 2.0]}),
]


@pytest.mark.parametrize("expression, data, finite", CASES)
def test_non_finite_data_stand_only_on_the_models_terms(expression, data, finite):
    ours = compiled(expression, data).objective
    same_model = compiled(expression, finite).objective
    assert list(ours.coeff) == list(same_model.coeff)
    # the constant is the zero that finite data give, of the same type and sign
    assert bits(ours.constant) == bits(same_model.constant)
    data_nan = any(np.isnan(v).any() for v in data.values())
    for key, value in ours.coeff.items():
        if np.isfinite(same_model.coeff[key]) and not data_nan:
            assert not np.isnan(value), (key, value)


def test_a_constant_that_is_not_finite_stays():
    # c * (x[0] + 1) has the constant c itself
    objective = compiled(c * (x[0] + 1), {"c": math.inf}).objective
    assert dict(objective.coeff) == {(0,): math.inf} and objective.constant == math.inf


@pytest.mark.parametrize("sample, value", [
    ({0: 1}, math.inf),
    ({0: 0}, 0.0),
    ({}, 0.0),
    ({0: 0, 1: 1}, 0.0),
])
def test_evaluation_of_an_infinite_coefficient(sample, value):
    artifact = compiled(c * x[0], {"c": math.inf})
    assert list(evaluate([sample], artifact).objective) == [value]


def test_cost_matrix_with_one_infinite_entry():
    """An assignment whose cost forbids one pairing: only the samples that use it cost inf."""
    cost = fm.Placeholder("cost", ndim=2)
    n = cost.len_at(0)
    y = fm.BinaryVar("y", shape=(n, n))
    a = fm.Element("a", belong_to=n)
    b = fm.Element("b", belong_to=n)
    problem = fm.Problem("assignment")
    problem += fm.sum([a, b], cost[a, b] * y[a, b])
    problem += fm.Constraint("row", fm.sum(b, y[a, b]) == 1, forall=[a])
    data = np.array([[1.0, np.inf, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 10.0]])
    artifact = compile_model(problem, {"cost": data}, {})

    def sample(perm):
        ids = artifact.var_map.var_map["y"]
        return {ids[(r, col)]: 1 for r, col in enumerate(perm)}

    perms = [(0, 1, 2), (1, 0, 2), (2, 1, 0), (0, 2, 1)]
    evaluation = evaluate([sample(p) for p in perms], artifact)
    assert list(evaluation.objective) == [16.0, math.inf, 15.0, 15.0]
    assert list(evaluation.constraint_violations["row"]) == [0.0] * 4
