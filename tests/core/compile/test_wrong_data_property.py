"""Random small models with random, mostly wrong, instance data: compiling either refuses the
data with a SubstituteError, TypeError or ValueError, or gives polynomials whose coefficients
and constants are single numbers. Nothing else escapes."""
import math
from decimal import Decimal
import numbers

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.exceptions import SubstituteError

# ----- models -----------------------------------------------------------------------------------------------


def knapsack(off):
    v, w, cap = fm.Placeholder("v", ndim=1), fm.Placeholder("w", ndim=1), fm.Placeholder("cap")
    n = v.len_at(0)
    x = fm.BinaryVar("x", shape=(n,))
    i = fm.Element("i", belong_to=n)
    p = fm.Problem("knapsack", sense=fm.ProblemSense.MAXIMIZE)
    p += fm.sum(i, v[i] * x[i + off])
    p += fm.Constraint("cap", fm.sum(i, w[i] * x[i]) <= cap)
    return p


def assignment(off):
    d = fm.Placeholder("d", ndim=2)
    n = d.len_at(0)
    x = fm.BinaryVar("x", shape=(n, n))
    i, j = fm.Element("i", belong_to=n), fm.Element("j", belong_to=n)
    p = fm.Problem("assignment")
    p += fm.sum([i, j], d[i, j] * x[i, j])
    p += fm.Constraint("row", fm.sum(j, x[i, j + off]) == 1, forall=[i])
    return p


def colouring(off):
    adj = fm.Placeholder("adj", ndim=2)
    n = adj.len_at(0)
    x = fm.BinaryVar("x", shape=(n,))
    i = fm.Element("i", belong_to=n)
    u = fm.Element("u", belong_to=adj[i])
    p = fm.Problem("colouring")
    p += fm.sum(i, x[i])
    p += fm.Constraint("edge", fm.sum(u, x[u - off]) <= 1, forall=[i])
    return p


def integers(off):
    ub, c = fm.Placeholder("ub", ndim=1), fm.Placeholder("c")
    n = ub.len_at(0)
    y = fm.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=ub)
    i = fm.Element("i", belong_to=n)
    p = fm.Problem("integers")
    p += fm.sum(i, c * y[i - off])
    p += fm.CustomPenaltyTerm("spread", (y[i] - c) ** 2, forall=[i])
    return p


def counted(off):
    m, k = fm.Placeholder("m"), fm.Placeholder("k", ndim=1)
    z = fm.BinaryVar("z", shape=(m,))
    j = fm.Element("j", belong_to=m)
    p = fm.Problem("counted")
    p += fm.sum(j, z[k[j] + off])
    return p


MODELS = {
    knapsack: {"v": 1, "w": 1, "cap": 0},
    assignment: {"d": 2},
    colouring: {"adj": 2},
    integers: {"ub": 1, "c": 0},
    counted: {"m": 0, "k": 1},
}

# ----- data ------------------------------------------------------------------------------------------------

small_numbers = st.one_of(
    st.integers(-2, 4),
    st.sampled_from([0.0, 1.0, 2.0, 0.5, 2.5, -1.5, math.nan, math.inf]),
    st.integers(-2, 4).map(np.int64),
    st.booleans(),
)
junk = st.one_of(
    st.none(), st.text(max_size=2), st.binary(max_size=2), st.just({"a": 1}), st.just({1, 2}), st.just(1 + 1j),
    st.just(Decimal("1.5")),
)
leaves = st.one_of(small_numbers, small_numbers, small_numbers, junk)
values = st.recursive(
    leaves,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.lists(inner, max_size=3).map(tuple)),
    max_leaves=12,
)


def well_formed(ndim):
    """Data of the right dimensions, with numbers that may still be wrong (fractions, nan)."""
    if ndim == 0:
        return small_numbers
    row = st.lists(st.integers(0, 3) | small_numbers, min_size=0, max_size=4)
    if ndim == 1:
        return row | row.map(np.array)
    return st.lists(row, min_size=0, max_size=4)


@st.composite
def problems(draw):
    build = draw(st.sampled_from(list(MODELS)))
    off = draw(st.integers(-1, 1))
    data = {}
    for name, ndim in MODELS[build].items():
        choice = draw(st.sampled_from(["good", "good", "any", "missing"]))
        if choice == "good":
            data[name] = draw(well_formed(ndim))
        elif choice == "any":
            data[name] = draw(values)
    return build(off), data


def single_number(value):
    if isinstance(value, (bool, np.bool_)):
        return True
    return isinstance(value, numbers.Number) and not isinstance(value, complex) and np.ndim(value) == 0


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # nan and inf in the data
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(problems())
def test_wrong_data_is_refused_or_compiles_to_numbers(case):
    problem, data = case
    try:
        compiled = compile_model(problem, data)
    except (SubstituteError, TypeError, ValueError) as error:
        assert str(error)
        return
    polys = [compiled.objective]
    for table in (*compiled.constraint.values(), *compiled.penalty.values()):
        polys += list(table.values())
    for poly in polys:
        assert single_number(poly.constant), poly
        assert all(single_number(c) for c in poly.coeff.values()), poly
