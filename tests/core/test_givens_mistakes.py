"""Instance data that the model cannot read: refused when the model is compiled, with an error
naming the placeholder, the dimensions it is used with and what it was given."""
import copy
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.compile.fragment import fragment


def model():
    """cap (a number), w (one value per item), adj (a jagged list of neighbours) and the
    integer bounds ub (one per item)."""
    cap, w = fm.Placeholder("cap"), fm.Placeholder("w", ndim=1)
    adj, ub = fm.Placeholder("adj", ndim=2), fm.Placeholder("ub", ndim=1)
    n = w.len_at(0)
    x = fm.BinaryVar("x", shape=(n,))
    y = fm.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=ub)
    i = fm.Element("i", belong_to=n)
    u = fm.Element("u", belong_to=adj[i])
    p = fm.Problem("p")
    p += fm.sum(i, w[i] * x[i] + y[i])
    p += fm.Constraint("cap", fm.sum(i, w[i] * x[i]) <= cap)
    p += fm.Constraint("edge", fm.sum(u, x[u]) <= 1, forall=[i])
    return p


GOOD = {"cap": 4, "w": [1, 2, 3], "adj": [[1], [0, 2], [1]], "ub": [1, 2, 3]}

# (id, placeholder, value given, error class, what the message says was given)
REFUSED = [
    ("list_for_number", "cap", [2], ValueError, "an array of shape (1,)"),
    ("matrix_for_number", "cap", [[2, 3]], ValueError, "an array of shape (1, 2)"),
    ("dict", "cap", {"a": 1}, TypeError, "a dict"),
    ("set", "cap", {1}, TypeError, "a set"),
    ("str", "cap", "3", TypeError, "a str"),
    ("bytes", "cap", b"3", TypeError, "a bytes"),
    ("none", "cap", None, TypeError, "None"),
    ("complex", "cap", 1 + 2j, TypeError, "a complex"),
    ("decimal", "cap", Decimal("4.5"), TypeError, "a Decimal"),  # does not mix with floats
    ("decimal_in_array", "w", [Decimal(1), 2, 3], TypeError, "an array of shape (3,) holding a Decimal"),
    ("number_for_array", "w", 3, ValueError, "a single number"),
    ("matrix_for_array", "w", [[1, 2, 3]], ValueError, "an array of shape (1, 3)"),
    ("strings_in_array", "w", ["1", "2", "3"], TypeError, "an array of shape (3,) of str"),
    ("none_in_array", "w", [1, None, 3], TypeError, "an array of shape (3,) holding None"),
    ("dict_for_array", "w", {0: 1}, TypeError, "a dict"),
    ("jagged_for_array", "w", [1, [2, 3], 4], ValueError, "a nested list whose entry [1] is a list"),
    ("number_in_jagged", "adj", [[1], 0, [1]], ValueError, "a nested list whose entry [1] is a number where a list is needed"),
    ("too_deep_jagged", "adj", [[1], [0, [2]], [1]], ValueError, "a nested list whose entry [1, 1] is a list"),
    ("str_in_jagged", "adj", [[1], [0, "2"], [1]], TypeError, "a nested list whose entry [1, 1] is a str"),
    ("number_for_jagged", "adj", 1, ValueError, "a single number"),
    ("flat_for_jagged", "adj", [1, 0, 1], ValueError, "an array of shape (3,)"),
    ("bound_as_number_list", "ub", [[1], [2], [3]], ValueError, "an array of shape (3, 1)"),
]


@pytest.mark.parametrize("name, value, error, given", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused(name, value, error, given):
    data = dict(GOOD, **{name: value})
    kept = copy.deepcopy(data)
    fixed = {}
    with pytest.raises(error) as info:
        compile_model(model(), data, fixed)
    message = str(info.value)
    ndim = {"cap": 0, "w": 1, "adj": 2, "ub": 1}[name]
    assert f"Placeholder `{name}` is used with {ndim} dimension" in message
    assert f"but was given {given}" in message
    # the caller's data are read, never changed
    assert data == kept and fixed == {}


def test_fragment_checks_the_data_too():
    with pytest.raises(ValueError, match="Placeholder `cap` is used with 0 dimensions but was given an array"):
        fragment(fm.Placeholder("cap") * fm.BinaryVar("z"), {"cap": [1]}, {}, VariableMap({}, 0, {}, {}))


# (id, placeholder, value given): numbers of every kind, arrays, tuples and jagged lists of them
ACCEPTED = [
    ("float", "cap", 4.0),
    ("numpy_scalar", "cap", np.int32(4)),
    ("zero_dim_array", "cap", np.array(4.5)),
    ("fraction", "cap", Fraction(9, 2)),
    ("bool", "cap", True),
    ("big_int", "cap", 2 ** 70),
    ("numpy_array", "w", np.array([1.5, 2, 3])),
    ("tuple", "w", (1, 2, 3)),
    ("big_ints", "w", [2 ** 70, 1, 2]),
    ("rectangular_adj", "adj", [[1, 2], [0, 2], [0, 1]]),
    ("jagged_of_tuples", "adj", ((1,), (0, 2), (1,))),
    ("jagged_of_arrays", "adj", [np.array([1]), np.array([0, 2]), np.array([1])]),
    ("empty_row", "adj", [[1], [], [1]]),
]


@pytest.mark.parametrize("name, value", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted(name, value):
    compiled = compile_model(model(), dict(GOOD, **{name: value}))
    for poly in [compiled.objective, *(p for c in compiled.constraint.values() for p in c.values())]:
        assert np.ndim(poly.constant) == 0
        assert all(np.ndim(v) == 0 for v in poly.coeff.values())


def test_unused_entries_of_the_data_are_not_checked():
    compile_model(model(), dict(GOOD, note="not a placeholder", meta={"run": 1}))
