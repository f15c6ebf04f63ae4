"""Mistakes in fixed values, declarations and bounds are refused while compiling, with a
message that names the entry, and the caller's maps are left as they were."""
import copy

import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.compile.fragment import fragment
from formara_transpiler.exceptions import SubstituteError


def model():
    """x binary (3,), y integer (2,) in [0, ub] with ub from the data, z continuous (2,)
    in [-1, 1.5], s binary scalar, t integer scalar in [1, 4], all in the objective."""
    n = fm.Placeholder("n")
    ub = fm.Placeholder("ub")
    x = fm.BinaryVar("x", shape=(n,))
    y = fm.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=ub)
    z = fm.ContinuousVar("z", shape=(2,), lower_bound=-1, upper_bound=1.5)
    s = fm.BinaryVar("s")
    t = fm.IntegerVar("t", lower_bound=1, upper_bound=4)
    i = fm.Element("i", belong_to=n)
    problem = fm.Problem("p")
    problem += fm.sum(i, x[i]) + y[0] + y[1] + z[0] + z[1] + s + t
    return problem, {"n": 3, "ub": 3}


@pytest.mark.parametrize("fixed, place", [
    ({"X": {(0,): 1}}, "`X`, which is no decision variable"),
    ({"x": {(): 1}}, "Fixed value of `x` at index (): `x` has 1 dimension(s)"),
    ({"x": {(0, 1): 1}}, "Fixed value of `x` at index (0, 1)"),
    ({"s": {(0,): 1}}, "Fixed value of `s` at index (0,): `s` has 0 dimension(s)"),
    ({"x": {(3,): 1}}, "x[3]: the index lies outside the shape (3,) of `x`"),
    ({"x": {(-1,): 1}}, "x[-1]: the index lies outside the shape (3,)"),
    ({"x": {(2 ** 70,): 1}}, "x[1180591620717411303424]: the index lies outside the shape (3,)"),
    ({"x": {(0,): 2}}, "x[0]: 2 lies outside the domain of the binary variable `x` (0 or 1)"),
    ({"x": {(0,): 0.5}}, "x[0]: 0.5 lies outside the domain of the binary variable"),
    ({"s": {(): -1}}, "Fixed value of s: -1 lies outside the domain of the binary variable `s`"),
    ({"x": {(1,): float("nan")}}, "x[1]: nan is not a finite number"),
    ({"z": {(0,): float("inf")}}, "z[0]: inf is not a finite number"),
    ({"y": {(0,): 2.5}}, "y[0]: 2.5 is not a whole number"),
    ({"y": {(1,): 4}}, "y[1]: 4 lies outside the bounds [0.0, 3.0] of the integer variable `y`"),
    ({"y": {(1,): -1}}, "y[1]: -1 lies outside the bounds [0.0, 3.0]"),
    ({"t": {(): 0}}, "Fixed value of t: 0 lies outside the bounds [1.0, 4.0]"),
    ({"z": {(1,): 1.75}}, "z[1]: 1.75 lies outside the bounds [-1.0, 1.5] of the continuous variable `z`"),
])
def test_fixed_values_that_belong_to_no_entry_are_refused(fixed, place):
    problem, data = model()
    before = copy.deepcopy(fixed)
    with pytest.raises(ValueError) as caught:
        compile_model(problem, data, fixed)
    assert place in str(caught.value)
    assert fixed == before


@pytest.mark.parametrize("fixed, constant", [
    ({"x": {(0,): 1, (2,): 0}}, 1),
    ({"x": {(0,): True}, "s": {(): 1.0}}, 2),   # whole floats and booleans are 0 or 1
    ({"y": {(0,): 3.0, (1,): 0}}, 3),
    ({"t": {(): 4}}, 4),
    ({"z": {(0,): -1, (1,): 1.5}}, 0.5),     # bounds are inclusive
    ({"y": {(np.int64(1),): np.int64(2)}}, 2),
])
def test_fixed_values_inside_their_domain_are_constants(fixed, constant):
    problem, data = model()
    compiled = compile_model(problem, data, fixed)
    assert compiled.objective.constant == constant
    assert compiled.data.fixed_variables is fixed


def test_fixed_value_checks_use_the_evaluated_shape():
    problem, data = model()
    data["n"] = 5
    compiled = compile_model(problem, data, {"x": {(4,): 1}})
    assert compiled.deci_var_shape["x"] == (5,)
    with pytest.raises(ValueError, match=r"outside the shape \(5,\)"):
        compile_model(problem, data, {"x": {(5,): 1}})


def test_fixed_value_bounds_per_entry():
    ub = fm.Placeholder("ub", ndim=1)
    y = fm.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=ub)
    problem = fm.Problem("p")
    problem += y[0] + y[1]
    assert compile_model(problem, {"ub": [1, 5]}, {"y": {(1,): 5}}).objective.constant == 5
    with pytest.raises(ValueError, match=r"y\[0\]: 5 lies outside the bounds \[0.0, 1.0\]"):
        compile_model(problem, {"ub": [1, 5]}, {"y": {(0,): 5}})


@pytest.mark.parametrize("lower, upper, value, refused", [
    (-10 ** 400, 10 ** 400, -7, None),
    (-10 ** 400, -10 ** 399, 7, "y[0]: 7 lies outside the bounds [-inf, -inf]"),
    (10 ** 399, 10 ** 400, 7, "y[0]: 7 lies outside the bounds [inf, inf]"),
    (-(2 ** 64), 2 ** 64, 2 ** 63, None),
])
def test_fixed_value_bounds_beyond_a_double_keep_their_sign(lower, upper, value, refused):
    lb, ub = fm.Placeholder("lb"), fm.Placeholder("ub")
    y = fm.IntegerVar("y", shape=(1,), lower_bound=lb, upper_bound=ub)
    problem = fm.Problem("p")
    problem += y[0]
    data, fixed = {"lb": lower, "ub": upper}, {"y": {(0,): value}}
    if refused is None:
        assert compile_model(problem, data, fixed).objective.constant == value
    else:
        with pytest.raises(ValueError) as caught:
            compile_model(problem, data, fixed)
        assert refused in str(caught.value)


def test_fragment_allows_fixed_values_of_other_pieces():
    x = fm.BinaryVar("x", shape=(2,))
    var_map = VariableMap({}, 0, {}, {})
    fixed = {"elsewhere": {(7,): 3}, "x": {(1,): 1}}
    compiled = fragment(x[0] + x[1], {}, fixed, var_map)
    assert compiled.objective.constant == 1 and var_map.var_map == {"x": {(0,): 0}}
    for bad, place in [({"x": {(2,): 1}}, "outside the shape (2,)"),
                       ({"x": {(0,): 3}}, "x[0]: 3 lies outside the domain"),
                       ({"x": {(): 1}}, "`x` at index ()")]:
        var_map = VariableMap({}, 0, {}, {})
        with pytest.raises(ValueError) as caught:
            fragment(x[0] + x[1], {}, bad, var_map)
        assert place in str(caught.value) and var_map.var_num == 0


@pytest.mark.parametrize("second, words", [
    (lambda: fm.IntegerVar("x", shape=(3,), lower_bound=0, upper_bound=2), "binary, shape (2,) and integer, shape (3,)"),
    (lambda: fm.BinaryVar("x", shape=(3,)), "binary, shape (2,) and binary, shape (3,)"),
    (lambda: fm.BinaryVar("x", shape=(2, 1)), "binary, shape (2,) and binary, shape (2, 1)"),
    (lambda: fm.BinaryVar("x"), "binary, shape (2,) and binary, shape ()"),
])
@pytest.mark.parametrize("piece", [False, True])  # a whole problem, or one piece given to fragment
def test_one_name_for_two_variables_is_refused(second, words, piece):
    first = fm.BinaryVar("x", shape=(2,))
    other = second()
    problem = fm.Problem("p")
    problem += first[0]
    entry = other[1] if other.ndim == 1 else other[1, 0] if other.ndim == 2 else other
    problem += fm.Constraint("c", entry <= 1)
    var_map = VariableMap({}, 0, {}, {})
    with pytest.raises(ValueError) as caught:
        if piece:
            fragment(first[0] + entry, {}, {}, var_map)
        else:
            compile_model(problem, {})
    assert var_map.var_num == 0
    assert "`x` is given to two different decision variables (" + words + ")" in str(caught.value)


def test_one_name_with_different_bounds_is_refused():
    problem = fm.Problem("p")
    problem += fm.IntegerVar("y", lower_bound=0, upper_bound=3)
    problem += fm.Constraint("c", fm.IntegerVar("y", lower_bound=0, upper_bound=5) <= 2)
    with pytest.raises(ValueError, match="`y` is given to two different decision variables "
                                         r"\(integer, shape \(\), with different bounds\)"):
        compile_model(problem, {})


def test_the_same_declaration_twice_is_one_variable():
    # declared twice alike, or with shapes that print apart but agree on this data
    n = fm.Placeholder("n")
    v = fm.Placeholder("v", ndim=1)
    problem = fm.Problem("p")
    problem += fm.BinaryVar("x", shape=(n,))[0] + fm.BinaryVar("x", shape=(v.len_at(0),))[1]
    problem += fm.Constraint("c", fm.BinaryVar("x", shape=(3,))[2] <= 1)
    compiled = compile_model(problem, {"n": 3, "v": [1, 2, 3]})
    assert compiled.var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}
    assert compiled.deci_var_shape == {"x": (3,)}


@pytest.mark.parametrize("bound, error, given", [
    (None, TypeError, "None"),
    ({}, TypeError, "a dict"),
    ("3", TypeError, "a str"),
    ([1, 2], ValueError, "an array of shape (2,)"),
])
@pytest.mark.parametrize("shape", [(), (1,)])
def test_bounds_that_are_no_number_are_refused_at_compile_time(bound, error, given, shape):
    # a bound read from the data: the data check names the placeholder before anything is
    # substituted
    ub = fm.Placeholder("ub")
    y = fm.IntegerVar("y", shape=shape, lower_bound=0, upper_bound=ub)
    problem = fm.Problem("p")
    problem += y[0] if shape else y
    with pytest.raises(error) as caught:
        compile_model(problem, {"ub": bound})
    assert f"Placeholder `ub` is used with 0 dimensions but was given {given}" in str(caught.value)


@pytest.mark.parametrize("shape, ndim, ub, words", [
    ((), 0, float("nan"), "The upper bound of y must be a number, got nan"),
    ((1,), 0, float("nan"), "The upper bound of y[0] must be a number, got nan"),
    ((2,), 1, np.array([1, np.nan]), "The upper bound of y[1] must be a number, got nan"),
    ((2,), 1, [1], "IndexError: the upper bound of y[1] is an array of shape (1,), which holds no entry at (1,)"),
])
def test_bound_without_a_number_for_an_entry_is_refused_at_compile_time(shape, ndim, ub, words):
    y = fm.IntegerVar("y", shape=shape, lower_bound=0, upper_bound=fm.Placeholder("ub", ndim=ndim))
    problem = fm.Problem("p")
    problem += y[0] + y[1] if len(shape) and shape[0] == 2 else y[0] if shape else y
    with pytest.raises(SubstituteError) as caught:
        compile_model(problem, {"ub": ub})
    assert str(caught.value).startswith("In objective: ")
    assert words in str(caught.value)


@pytest.mark.parametrize("lower, upper", [(0.5, 4.5), (np.float64(2), 2), (-3, np.int64(7)), (0, float("inf")),
                                          (2 ** 70, 2 ** 70 + 1)])
def test_numeric_bounds_compile_as_given(lower, upper):
    y = fm.IntegerVar("y", shape=(1,), lower_bound=fm.Placeholder("lo"), upper_bound=fm.Placeholder("hi"))
    problem = fm.Problem("p")
    problem += y[0]
    record = compile_model(problem, {"lo": lower, "hi": upper}).var_map.integer_bound["y"][(0,)]
    assert float(record.lower) == float(lower) and float(record.upper) == float(upper)


def _in_domain(name, index, value):
    shapes = {"x": (3,), "y": (2,), "z": (2,), "s": (), "t": ()}
    if name not in shapes or len(index) != len(shapes[name]):
        return False
    if any(not 0 <= k < d for k, d in zip(index, shapes[name])):
        return False
    if not np.isfinite(value):
        return False
    if name in ("x", "s"):
        return value in (0, 1)
    if name in ("y", "t"):
        low, high = (0, 3) if name == "y" else (1, 4)
        return value == int(value) and low <= value <= high
    return -1 <= value <= 1.5


hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies


@hypothesis.settings(max_examples=200, deadline=None)
@hypothesis.given(st.dictionaries(
    st.sampled_from(["x", "y", "z", "s", "t", "X"]),
    st.dictionaries(st.lists(st.integers(-1, 3), max_size=2).map(tuple),
                    st.one_of(st.integers(-2, 5), st.sampled_from([0.5, 1.0, 1.5, 2.0, float("nan"), float("inf"), True])),
                    min_size=1, max_size=3),
    max_size=3))
def test_random_fixed_values_compile_exactly_when_every_entry_is_in_its_domain(fixed):
    problem, data = model()
    sound = all(_in_domain(name, index, value) for name, entries in fixed.items()
                for index, value in entries.items())
    try:
        compiled = compile_model(problem, data, fixed)
    except ValueError as e:
        assert not sound, str(e)
        return
    assert sound
    constant = compiled.objective.constant
    assert np.ndim(constant) == 0 and np.isfinite(float(constant))
