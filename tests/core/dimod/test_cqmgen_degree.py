"""What the constrained-quadratic backend takes: every term of degree 2 at most once a
binary's repeated ids count once (x*x = x), whatever their order in the key, in the
objective, the custom penalties and the constraints; an integer's self-product stays a
quadratic term. A term of higher degree is refused with its place."""
import itertools
import re

import formara as fm
import pytest

from formara_transpiler.core import compile_model
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm


def assignments(labels, values=(0, 1)):
    for combo in itertools.product(values, repeat=len(labels)):
        yield dict(zip(labels, combo))


def xs(n):
    return [("x", (k,)) for k in range(n)]


def test_squared_binary_products_build_with_their_energies():
    """Objective, weighted penalty and a constraint over `forall`, each written with squares
    and triple products of binaries in every order of the repeated ids."""
    x = fm.BinaryVar("x", shape=(3,))
    i = fm.Element("i", belong_to=2)
    problem = fm.Problem("p")
    problem += (x[0] * x[1] - 2) ** 2 + x[1] * x[2] * x[1] - 3 * x[2] * x[0] * x[2] + x[0] * x[0] * x[1]
    problem += fm.CustomPenaltyTerm("q", (x[i] * x[i + 1] - 1) ** 2 + x[i + 1] * x[i] * x[i + 1], forall=[i])
    problem += fm.Constraint("c", x[i + 1] * x[i] * x[i] + (x[i] - x[i + 1]) ** 2 <= 1, forall=[i])
    compiled = compile_model(problem, {}, {})
    # the compiled keys hold the repeats: this is what the backend meets
    assert (0, 0, 1, 1) in compiled.objective.coeff
    builder = transpile_cqmgen_cqm(compiled)

    def objective(v):
        return (v[0] * v[1] - 2) ** 2 + v[1] * v[2] * v[1] - 3 * v[2] * v[0] * v[2] + v[0] * v[0] * v[1]

    def penalty(v):
        return sum((v[k] * v[k + 1] - 1) ** 2 + v[k + 1] * v[k] * v[k + 1] for k in range(2))

    def lhs(v, k):
        return v[k + 1] * v[k] * v[k] + (v[k] - v[k + 1]) ** 2 - 1

    model = builder.get_model({"q": 2.5})
    assert set(model.objective.variables) == set(xs(3))
    assert model.objective.num_interactions > 0
    for sample in assignments(xs(3)):
        v = [sample[label] for label in xs(3)]
        assert builder._objective.energy(sample) == objective(v)
        assert builder.custome_penalties["q"].energy(sample) == penalty(v)
        assert model.objective.energy(sample) == objective(v) + 2.5 * penalty(v)
        for k in range(2):
            assert model.constraints[f"c_({k},)"].lhs.energy(sample) == lhs(v, k)


def test_integer_self_products_stay_quadratic():
    x = fm.BinaryVar("x", shape=(1,))
    y = fm.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=2)
    problem = fm.Problem("p")
    problem += y[0] * y[0] + (y[1] - x[0]) ** 2 + x[0] * y[1] * x[0]
    builder = transpile_cqmgen_cqm(compile_model(problem, {}, {}))
    qm = builder._objective
    y0, y1, x0 = ("y", (0,)), ("y", (1,)), ("x", (0,))
    assert qm.get_quadratic(y0, y0) == 1.0 and qm.get_quadratic(y1, y1) == 1.0
    assert qm.get_linear(y0) == 0.0
    for sample in assignments([x0, y0, y1], (0, 1, 2)):
        if sample[x0] > 1:
            continue
        a, b, c = sample[x0], sample[y0], sample[y1]
        assert qm.energy(sample) == b * b + (c - a) ** 2 + a * c * a


def _third_degree(where, expression):
    problem = fm.Problem("p")
    i = fm.Element("i", belong_to=2)
    if where == "objective":
        problem += expression(0)
    elif where == "penalty":
        problem += fm.CustomPenaltyTerm("q", expression(i), forall=[i])
    else:
        problem += fm.Constraint("c", expression(i) <= 1, forall=[i])
    return problem


x = fm.BinaryVar("x", shape=(3,))
y = fm.IntegerVar("y", shape=(3,), lower_bound=0, upper_bound=3)


@pytest.mark.parametrize("where, place", [
    ("objective", "In objective"),
    ("penalty", "In penalty `q` forall=(0,)"),
    ("constraint", "In constraint `c` forall=(0,)"),
])
@pytest.mark.parametrize("expression, term, deg", [
    (lambda i: x[i] * x[i + 1] * x[2], (0, 1, 2), 3),
    (lambda i: x[i + 1] * x[i] * x[2] * x[i], (0, 1, 1, 2), 3),
    (lambda i: (x[i] * x[i + 1] * x[2] - 1) ** 2, (0, 1, 2), 3),
    (lambda i: y[i] * y[i] * y[i + 1], (0, 0, 1), 3),
    (lambda i: y[i] * y[i] * y[i], (0, 0, 0), 3),
    (lambda i: y[i] * y[i + 1] * y[i] * y[i + 1], (0, 0, 1, 1), 4),
], ids=["x0*x1*x2", "repeats", "squared", "y0*y0*y1", "y0 cubed", "degree 4"])
def test_terms_of_higher_degree_are_refused_with_their_place(where, place, expression, term, deg):
    compiled = compile_model(_third_degree(where, expression), {}, {})
    message = (f"{place}: term {term!r} has degree {deg}; "
               "a constrained quadratic model takes terms of degree 2 at most")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        transpile_cqmgen_cqm(compiled)
