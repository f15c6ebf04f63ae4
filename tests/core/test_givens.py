import numpy as np
import pytest

import formara_transpiler.core as core
from formara_transpiler.core.givens import Givens
from formara_transpiler.exceptions import SubstituteError


def test_namespace_exposes_givens():
    assert core.Givens is Givens
    assert Givens.__module__ == "formara_transpiler.core.givens"
    assert Givens.__doc__


@pytest.fixture
def mixed():
    b = [[1, 2], [3]]
    givens = {"b": b, "a": 3, "c": [1, 2], 5: "x"}
    return Givens(givens, {}, ["a", "b"]), b


def test_split_into_dense_and_jagged(mixed):
    g, b = mixed
    assert list(g.tensor_data) == ["a", "c"]
    assert isinstance(g.tensor_data["a"], np.ndarray) and g.tensor_data["a"].shape == ()
    assert g.tensor_data["a"] == 3
    np.testing.assert_array_equal(g.tensor_data["c"], [1, 2])
    assert list(g.jagged_data) == ["b"] and g.jagged_data["b"] is b
    assert 5 not in g.tensor_data and 5 not in g.jagged_data


def test_placeholders_come_first_then_other_string_keys_in_givens_order():
    g = Givens({"z": 1, "y": [[1], [2, 3]], "p": 2, "q": [[1, 2], [3]]}, {}, ["q", "p"])
    assert list(g.jagged_data) == ["q", "y"]
    assert list(g.tensor_data) == ["p", "z"]


def test_non_string_key_named_by_ph_names_is_kept():
    g = Givens({5: 7, "a": 1}, {}, [5])
    assert list(g.tensor_data) == [5, "a"]


def test_string_subclass_keys_are_kept():
    class S(str):
        pass

    g = Givens({S("s"): 1}, {}, [])
    assert list(g.tensor_data) == ["s"]


@pytest.mark.parametrize(
    "givens, ph_names, missing",
    [
        ({"m": 1}, ["n", "m"], "n"),
        ({}, ["n", "m"], "n"),
        ({"n": 1}, ["n", "m"], "m"),
        ({"1": 1}, [1], "1"),
        ({"m": 1}, ["m", "m", "n", "m", "n"], "n"),
    ],
)
def test_missing_placeholder(givens, ph_names, missing):
    with pytest.raises(ValueError) as e:
        Givens(givens, {}, ph_names)
    assert str(e.value) == f"Placeholder `{missing}` is needed in givens."


class Counted:
    """An array-like value that counts how often it is converted."""

    def __init__(self, values):
        self.values, self.calls = values, 0

    def __array__(self, dtype=None, copy=None):
        self.calls += 1
        return np.array(self.values)


def test_a_repeated_name_is_converted_once_with_the_result_of_one_listing():
    ragged, dense, other = [[1, 2], [3]], Counted([1.0, 2.0]), Counted([[5]])
    givens = {"c": other, "b": ragged, "a": dense}
    g = Givens(givens, {}, ["b", "a", "b", "a", "a", "b"])
    assert (dense.calls, other.calls) == (1, 1)
    once = Givens(givens, {}, ["b", "a"])
    assert list(g.tensor_data) == list(once.tensor_data) == ["a", "c"]
    for name in g.tensor_data:
        np.testing.assert_array_equal(g.tensor_data[name], once.tensor_data[name])
    assert list(g.jagged_data) == ["b"] and g.jagged_data["b"] is ragged


def test_unhashable_placeholder_name_passes_host_error():
    with pytest.raises(TypeError):
        Givens({}, {}, [["a"]])


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "args, name, expected, got",
    [
        (({}, {}, ("a",)), "ph_names", "list", "tuple"),
        ((None, {}, []), "givens", "dict", "NoneType"),
        ((DictSub(), {}, []), "givens", "dict", "DictSub"),
        (({}, None, []), "fixed_vars", "dict", "NoneType"),
        (({}, [], []), "fixed_vars", "dict", "list"),
        (({}, {}, None), "ph_names", "list", "NoneType"),
        (({}, {}, [], []), "indices", "dict", "list"),
        (({}, {}, [], DictSub()), "indices", "dict", "DictSub"),
        # checks go in parameter order
        ((None, None, None, 1), "givens", "dict", "NoneType"),
        (({"a": 1}, {}, ("b",)), "ph_names", "list", "tuple"),
    ],
)
def test_constructor_type_checks(args, name, expected, got):
    with pytest.raises(TypeError) as e:
        Givens(*args)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_indices_default_and_given():
    assert Givens({}, {}, []).indices == {}
    assert Givens({}, {}, [], None).indices == {}
    a, b = Givens({}, {}, []), Givens({}, {}, [])
    assert a.indices is not b.indices
    idx = {"i": 2}
    assert Givens({}, {}, [], idx).indices is idx
    assert Givens(givens={}, fixed_vars={}, ph_names=[], indices=idx).indices is idx


def test_fixed_variables_is_the_callers_map():
    fixed = {"x": {(0,): 1.0}}
    g = Givens({}, fixed, [])
    assert g.fixed_variables is fixed
    fixed["y"] = {(): 2}
    assert g.fixed_variables["y"] == {(): 2}


@pytest.mark.parametrize(
    "fixed",
    [
        {"x": {(0,): "a"}},
        {"x": {0: 1.0}},
        {1: {(0,): 1.0}},
        {"x": {("a",): 1.0}},
        {"x": [1.0]},
    ],
)
def test_fixed_vars_with_wrong_content_is_refused(fixed):
    with pytest.raises(TypeError):
        Givens({}, fixed, [])


@pytest.mark.parametrize("fixed", [{}, {"x": {}}, {"x": {(): 1, (0, 1): 2.5}}, {"y": {(3,): np.float64(1.0)}}])
def test_fixed_vars_accepted(fixed):
    assert Givens({}, fixed, []).fixed_variables is fixed


def test_numpy_error_other_than_value_error_passes():
    class Bad:
        def __array__(self, *a, **k):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        Givens({"a": Bad()}, {}, ["a"])


def test_ragged_value_not_named_by_ph_names_is_jagged():
    v = [[1], [2, 3]]
    g = Givens({"v": v}, {}, [])
    assert g.jagged_data == {"v": v} and g.jagged_data["v"] is v and g.tensor_data == {}


# --- get_value and get_length ---------------------------------------------------------


@pytest.fixture
def data():
    x = np.arange(12).reshape(3, 4)
    b = [[1, 2], [3]]
    return Givens({"x": x, "b": b, "s": 2.5}, {}, ["x", "b", "s"])


def test_get_value_dense(data):
    v = data.get_value("x", (1, 2))
    assert v == 6 and isinstance(v, np.integer)
    np.testing.assert_array_equal(data.get_value("x", (1,)), [4, 5, 6, 7])
    np.testing.assert_array_equal(data.get_value("x", ()), np.arange(12).reshape(3, 4))
    s = data.get_value("s", ())
    assert s == 2.5 and isinstance(s, np.floating)
    assert data.get_value(uuid="x", subscripts=(2, 3)) == 11


def test_get_value_jagged(data):
    assert data.get_value("b", (1, 0)) == 3
    assert data.get_value("b", (0,)) == [1, 2]
    assert data.get_value("b", ()) is data.jagged_data["b"]


@pytest.mark.parametrize(
    "name, subscripts, prefix, cause",
    [
        ("x", (5,), "IndexError: ", IndexError),
        ("x", (1, 2, 3), "IndexError: ", IndexError),
        ("b", (1, 1), "IndexError: ", IndexError),
        ("b", (5,), "IndexError: ", IndexError),
        ("s", (0,), "IndexError: ", IndexError),
        ("zz", (), "KeyError: ", KeyError),
    ],
)
def test_get_value_lookup_errors(data, name, subscripts, prefix, cause):
    with pytest.raises(SubstituteError) as e:
        data.get_value(name, subscripts)
    assert isinstance(e.value.__cause__, cause)
    assert str(e.value) == prefix + str(e.value.__cause__)


def test_get_value_unknown_name_message(data):
    with pytest.raises(SubstituteError) as e:
        data.get_value("zz", ())
    assert str(e.value) == "KeyError: 'zz'"


def test_get_value_non_lookup_errors_pass_unchanged(data):
    for subscripts in [(0, 0, 0), ("a",)]:
        with pytest.raises(TypeError) as e:
            data.get_value("b", subscripts)
        assert not isinstance(e.value, SubstituteError)


@pytest.mark.parametrize(
    "name, subscripts, axis, length",
    [
        ("x", (), 0, 3),
        ("x", (), 1, 4),
        ("x", (), -1, 4),
        ("x", (0,), 0, 4),
        ("b", (), 0, 2),
        ("b", (0,), 0, 2),
        ("b", (1,), 0, 1),
    ],
)
def test_get_length(data, name, subscripts, axis, length):
    n = data.get_length(name, subscripts, axis)
    assert n == length and type(n) is int
    assert data.get_length(name, subscripts, axis=axis) == length


@pytest.mark.parametrize(
    "name, subscripts, axis",
    [("x", (), 2), ("x", (0,), 1), ("s", (), 0), ("b", (5,), 0), ("x", (7,), 0)],
)
def test_get_length_index_errors(data, name, subscripts, axis):
    with pytest.raises(SubstituteError) as e:
        data.get_length(name, subscripts, axis)
    assert str(e.value).startswith("IndexError: ")
    assert isinstance(e.value.__cause__, IndexError)
    assert str(e.value) == "IndexError: " + str(e.value.__cause__)


def test_get_length_axis_beyond_shape_message(data):
    with pytest.raises(SubstituteError) as e:
        data.get_length("x", (), 2)
    assert str(e.value) == "IndexError: tuple index out of range"


@pytest.mark.parametrize("name", ["b", "zz"])
@pytest.mark.parametrize("axis", [1, -1])
def test_get_length_of_jagged_axis_other_than_zero(data, name, axis):
    with pytest.raises(SubstituteError) as e:
        data.get_length(name, (), axis)
    assert str(e.value) == f"JaggedArray can not get length of axis {axis}"
    assert e.value.__cause__ is None


def test_get_length_unknown_name_axis_zero(data):
    with pytest.raises(SubstituteError) as e:
        data.get_length("zz", (), 0)
    assert str(e.value) == "KeyError: 'zz'" and isinstance(e.value.__cause__, KeyError)


def test_get_length_of_a_number_passes_type_error(data):
    with pytest.raises(TypeError) as e:
        data.get_length("b", (0, 0), 0)
    assert not isinstance(e.value, SubstituteError)


@pytest.mark.parametrize(
    "method, args, name, expected, got",
    [
        ("get_value", (1, ()), "uuid", "str", "int"),
        ("get_value", ("x", [0]), "subscripts", "tuple", "list"),
        ("get_value", ("x", None), "subscripts", "tuple", "NoneType"),
        ("get_length", (b"x", (), 0), "name", "str", "bytes"),
        ("get_length", ("x", [], 0), "subscripts", "tuple", "list"),
        ("get_length", ("x", (), True), "axis", "int", "bool"),
        ("get_length", ("x", (), np.int64(0)), "axis", "int", "int64"),
        ("get_length", ("x", (), 0.0), "axis", "int", "float"),
    ],
)
def test_lookup_argument_types(data, method, args, name, expected, got):
    with pytest.raises(TypeError) as e:
        getattr(data, method)(*args)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_attributes_are_shared_with_their_owners(data):
    data.indices["i"] = 3
    assert data.indices == {"i": 3}


def test_get_length_axis_beyond_machine_integers(data):
    with pytest.raises(SubstituteError) as e:
        data.get_length("x", (), 10**20)
    assert str(e.value).startswith("IndexError: ") and isinstance(e.value.__cause__, IndexError)
    with pytest.raises(SubstituteError) as e:
        data.get_length("b", (), 10**20)
    assert str(e.value) == "JaggedArray can not get length of axis 100000000000000000000"
