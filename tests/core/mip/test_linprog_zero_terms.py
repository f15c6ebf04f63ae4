"""Products and powers whose coefficient is zero (terms that cancel, a factor 0) are no
mistake for the mixed-integer backend: such a key enters as zero times its first variable,
and the row or objective means what the expression means. A product with a coefficient
other than zero is still refused."""
import itertools
from fractions import Fraction

import formara as fm
import mip
import numpy as np
import pytest

from formara_transpiler.core import compile_model
from formara_transpiler.core.mip.linprog import _expr_linprog, transpile_linprog
from formara_transpiler.core.substitute import SubstitutedExpression

x = fm.BinaryVar("x", shape=(3,))
y = fm.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=2)
i = fm.Element("i", belong_to=3)
NAMES = ["x_0", "x_1", "x_2", "y_0", "y_1"]


def assignments():
    for bits in itertools.product((0, 1), repeat=3):
        for ints in itertools.product((0, 1, 2), repeat=2):
            yield dict(zip(NAMES, bits + ints))


def value(linexpr, sample):
    return sum(k * sample[v.name] for v, k in linexpr.expr.items()) + linexpr.const


# (objective, constraint expression with its forall, what both mean over x0 x1 x2 y0 y1)
CASES = {
    "products that cancel": (
        x[0] * x[1] - x[1] * x[0] + x[2],
        lambda v: v[0] * v[1] - v[1] * v[0] + v[2]),
    "a factor 0": (
        (x[0] - x[0]) * x[1] * x[2] + 2 * x[1],
        lambda v: 2 * v[1]),
    "powers of an integer that cancel": (
        y[0] * y[0] - y[0] ** 2 + y[1] - 3 * x[0] * y[1] * 0,
        lambda v: v[4]),
    "a difference of one entry in a sum": (
        fm.sum(i, (x[i] - x[i]) * x[0] * y[1] + x[i]),
        lambda v: v[0] + v[1] + v[2]),
}


@pytest.mark.parametrize("expression, meaning", CASES.values(), ids=CASES.keys())
def test_zero_products_build_what_the_expression_means(expression, meaning):
    problem = fm.Problem("p")
    problem += expression
    problem += fm.Constraint("c", expression <= 1)
    model = transpile_linprog(compile_model(problem, {}, {})).get_model()
    (row,) = model.constrs
    for sample in assignments():
        v = [sample[n] for n in NAMES]
        assert value(model.objective, sample) == meaning(v)
        assert value(row.expr, sample) == meaning(v) - 1


@pytest.fixture(name="variables")
def variables_fixture():
    m = mip.Model(solver_name="CBC")
    return {0: m.add_var("b", var_type=mip.BINARY), 1: m.add_var("i", var_type=mip.INTEGER),
            2: m.add_var("c")}


@pytest.mark.parametrize("zero", [0, 0.0, -0.0, False, np.float64(0.0), np.int32(0), Fraction(0)],
                         ids=repr)
def test_a_zero_coefficient_enters_on_the_first_variable(variables, zero):
    coeff = {(0,): 1, (1, 2): zero, (1, 1): zero, (2, 2): zero}
    expr = _expr_linprog(SubstitutedExpression(coeff, 0, order=2), variables).expr
    assert expr == {variables[0]: 1, variables[1]: zero + zero, variables[2]: zero}
    assert type(expr[variables[2]]) is type(zero)


@pytest.mark.parametrize("key, why", [
    ((0, 1), "is a product of several variables"),
    ((1, 1), "is a power of a variable that is not binary"),
    ((2, 2), "is a power of a variable that is not binary"),
])
@pytest.mark.parametrize("coefficient", [1e-300, float("nan"), np.array([0.0, 0.0]), -3],
                         ids=["tiny", "nan", "array", "int"])
def test_a_coefficient_other_than_zero_is_refused(variables, key, why, coefficient):
    with pytest.raises(ValueError) as info:
        _expr_linprog(SubstitutedExpression({key: coefficient}, 0, order=2), variables)
    if isinstance(coefficient, float) and coefficient != coefficient:
        assert "has the coefficient nan" in str(info.value)
    else:
        assert str(info.value) == (f"term {key} {why}; a mixed-integer model takes linear "
                                   "objectives and constraints only")


def test_a_comparison_that_fails_propagates(variables):
    class Odd:
        def __eq__(self, other):
            raise ZeroDivisionError("no comparison")
        __hash__ = object.__hash__

    with pytest.raises(ZeroDivisionError, match="no comparison"):
        _expr_linprog(SubstitutedExpression({(0, 1): Odd()}, 0, order=2), variables)
