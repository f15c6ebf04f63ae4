"""Terms of degree above two that add up to zero (products that cancel, a factor 0, the
lower powers that a power leaves behind) are no mistake for the constrained-quadratic
backend: they are summed by their product, a binary's repeats counted once, and a product
whose sum is zero is left out. A product whose sum is not zero is refused with the first
place that really holds one."""
import itertools
import re

import dimod
import formara as fm
import pytest

from formara_transpiler.core import compile_model
from formara_transpiler.core.dimod import cqmgen
from formara_transpiler.core.substitute import SubstitutedExpression

x = fm.BinaryVar("x", shape=(3,))
y = fm.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=2)
LABELS = [("x", (0,)), ("x", (1,)), ("x", (2,)), ("y", (0,)), ("y", (1,))]


def assignments():
    for bits in itertools.product((0, 1), repeat=3):
        for ints in itertools.product((0, 1, 2), repeat=2):
            yield dict(zip(LABELS, bits + ints))


def energy(qm, full):
    return qm.energy({v: full[v] for v in qm.variables})


# what the expression is, and what it means over x0 x1 x2 y0 y1
BUILDS = {
    "products that cancel": (
        lambda: x[0] * x[1] * x[2] - x[2] * x[1] * x[0] + x[0],
        lambda v: v[0]),
    "a binary's repeats that cancel": (
        lambda: x[0] * x[1] * x[2] - x[0] * x[0] * x[1] * x[2] + x[1],
        lambda v: v[1]),
    "keys of one product that cancel": (
        lambda: 2 * x[0] * x[1] * x[2] - x[0] * x[1] * x[2] * x[1] - x[2] * x[2] * x[0] * x[1] + x[2] * y[0],
        lambda v: v[2] * v[3]),
    "a factor 0": (
        lambda: (x[0] - x[0]) * x[1] * x[2] * y[0] + 3 * x[2] * y[0] - y[1],
        lambda v: 3 * v[2] * v[3] - v[4]),
    "integer powers that cancel": (
        lambda: y[0] * y[0] * y[1] - y[1] * y[0] * y[0] + y[0] * y[1] + 1,
        lambda v: v[3] * v[4] + 1),
}


@pytest.mark.parametrize("expression, meaning", BUILDS.values(), ids=BUILDS.keys())
def test_zero_products_build_what_the_expression_means(expression, meaning):
    problem = fm.Problem("p")
    problem += expression()
    problem += fm.CustomPenaltyTerm("q", expression())
    problem += fm.Constraint("c", expression() <= 1)
    builder = cqmgen.transpile_cqmgen_cqm(compile_model(problem, {}, {}))
    model = builder.get_model({"q": 2.5})
    for sample in assignments():
        v = [sample[label] for label in LABELS]
        assert energy(builder._objective, sample) == meaning(v)
        assert energy(model.objective, sample) == 3.5 * meaning(v)
        assert energy(model.constraints["c_()"].lhs, sample) == meaning(v) - 1


@pytest.mark.parametrize("zero, real, place", [
    ("constraint", "objective", "In objective"),
    ("penalty", "objective", "In objective"),
    ("objective", "constraint", "In constraint `c` forall=()"),
    ("objective", "penalty", "In penalty `q` forall=()"),
])
def test_the_place_named_is_the_first_that_holds_a_real_term(zero, real, place):
    parts = {zero: (x[0] - x[0]) * x[1] * x[2], real: x[0] * x[1] * x[2]}
    problem = fm.Problem("p")
    problem += parts.get("objective", x[0])
    if "penalty" in parts:
        problem += fm.CustomPenaltyTerm("q", parts["penalty"])
    if "constraint" in parts:
        problem += fm.Constraint("c", parts["constraint"] <= 1)
    message = (f"{place}: term (0, 1, 2) has degree 3; "
               "a constrained quadratic model takes terms of degree 2 at most")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        cqmgen.transpile_cqmgen_cqm(compile_model(problem, {}, {}))


def test_the_key_named_is_the_first_whose_coefficient_is_not_zero():
    problem = fm.Problem("p")
    problem += (x[0] - x[0]) * x[1] * x[2] + 5 * x[0] * x[0] * x[1] * x[2]
    compiled = compile_model(problem, {}, {})
    assert list(compiled.objective.coeff.items())[0] == ((0, 1, 2), 0)
    message = ("In objective: term (0, 0, 1, 2) has degree 3; "
               "a constrained quadratic model takes terms of degree 2 at most")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        cqmgen.transpile_cqmgen_cqm(compiled)


def test_a_power_is_refused_with_its_own_degree():
    """y ** 4 over an integer leaves the lower keys with coefficient 0 behind: the term named
    is the power itself."""
    y0 = fm.IntegerVar("y0", lower_bound=0, upper_bound=3)
    problem = fm.Problem("p")
    problem += y0 ** 4
    compiled = compile_model(problem, {}, {})
    assert compiled.objective.coeff[(0, 0, 0)] == 0
    message = ("In objective: term (0, 0, 0, 0) has degree 4; "
               "a constrained quadratic model takes terms of degree 2 at most")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        cqmgen.transpile_cqmgen_cqm(compiled)


TABLE = {0: dimod.Binary("a"), 1: dimod.Binary("b"),
         2: dimod.Integer("i", lower_bound=-1, upper_bound=3)}


@pytest.mark.parametrize("coeff, refused", [
    ({(0, 1, 2): 1.5, (2, 1, 0, 1): -1.5}, None),
    ({(0, 1, 2): 0, (1,): 2}, None),
    ({(2, 2, 2): -0.0, (2, 2): 1}, None),
    ({(0, 1, 2): 10 ** 17 + 1, (0, 0, 1, 2): -10 ** 17}, ((0, 1, 2), 3)),
    ({(0, 1, 2): float("inf"), (2, 1, 0): float("-inf")}, ((0, 1, 2), 3)),
    ({(0, 1, 2): 0.1, (1, 0, 2): 0.2, (2, 0, 1): -0.3}, ((0, 1, 2), 3)),
    ({(0, 1, 2): 1.0, (0, 1, 2, 2): -1.0}, ((0, 1, 2), 3)),
    ({(0, 1, 2): float("nan")}, ((0, 1, 2), 3)),
    ({(0, 1, 2): 0, (2, 1, 0): -0.0, (0, 1, 0, 2): 2, (1, 2, 0): 3}, ((0, 1, 0, 2), 3)),
], ids=["cancel", "zero", "minus zero", "exact integers", "inf - inf", "no tolerance",
        "another product", "nan", "zero keys first"])
def test_sums_by_product_in_a_conversion(coeff, refused):
    p = SubstitutedExpression({**coeff, (1,): 0.5}, 0.25, order=4)
    if refused:
        key, degree = refused
        message = (f"term {key!r} has degree {degree}; "
                   "a constrained quadratic model takes terms of degree 2 at most")
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            cqmgen._expr_conversion(p, TABLE)
        return
    low = {k: c for k, c in p.coeff.items() if len({*k} - {2}) + k.count(2) <= 2}
    got = cqmgen._expr_conversion(p, TABLE)
    want = cqmgen._expr_conversion(SubstitutedExpression(low, 0.25, order=2), TABLE)
    assert list(got.variables) == list(want.variables)
    assert got.linear == want.linear and got.quadratic == want.quadratic
    assert got.offset == want.offset


def test_a_sum_that_fails_propagates():
    class Odd(float):
        def __add__(self, other):
            raise ZeroDivisionError("no sum")

    p = SubstitutedExpression({(0, 1, 2): Odd(1.0), (0, 0, 1, 2): -1.0}, 0.0, order=4)
    with pytest.raises(ZeroDivisionError, match="no sum"):
        cqmgen._expr_conversion(p, TABLE)
