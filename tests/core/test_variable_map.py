import numpy as np
import pytest

import formara as fm
import formara_transpiler.core as core
from formara_transpiler.core.compile.fragment import fragment
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.variable_map import IntegerBound, VariableMap


def empty():
    return VariableMap({}, 0, {}, {})


def test_namespace_exposes_map_and_bound():
    assert core.VariableMap is VariableMap and core.IntegerBound is IntegerBound


def test_constructor_by_position_and_keyword():
    vm = {"x": {(0,): 0}}
    m = VariableMap(vm, 1, integer_bound={}, continuous_bound={})
    assert m.var_map is vm and m.var_num == 1
    assert m.integer_bound == {} and m.continuous_bound == {}


def test_ids_in_order_of_first_registration():
    m = empty()
    assert m.add_variable(label="x", subscripts=(0,)) == 0
    assert m.add_variable(label="y", subscripts=()) == 1
    assert m.add_variable(label="x", subscripts=(1,)) == 2
    assert m.var_map == {"x": {(0,): 0, (1,): 2}, "y": {(): 1}}
    assert list(m.var_map) == ["x", "y"] and list(m.var_map["x"]) == [(0,), (1,)]
    assert m.var_num == 3
    again = m.add_variable(label="x", subscripts=(0,))
    assert again == 0 and type(again) is int and m.var_num == 3


def test_ids_continue_from_var_num():
    m = VariableMap({}, 5, {}, {})
    assert m.add_variable(label="x", subscripts=()) == 5 and m.var_num == 6


@pytest.mark.parametrize("register", [
    lambda m: m.add_variable(label="x", subscripts=(1,)),
    lambda m: m.add_int_variable(label="n", subscripts=(), lower=0, upper=1),
])
def test_no_id_follows_the_largest(register):
    m = VariableMap({}, 2 ** 63 - 2, {}, {})
    assert m.add_variable(label="x", subscripts=(0,)) == 2 ** 63 - 2
    with pytest.raises(OverflowError, match="^the variable map's next free id 9223372036854775807 "
                                            "is the largest id: no id follows it$"):
        register(m)
    assert m.var_map == {"x": {(0,): 2 ** 63 - 2}} and m.integer_bound == {}
    assert m.var_num == 2 ** 63 - 1


def test_add_int_variable_stores_the_bounds_as_given():
    m = empty()
    assert m.add_int_variable(label="n", subscripts=(), lower=0.0, upper=5.0) == 0
    rec = m.integer_bound["n"][()]
    assert isinstance(rec, IntegerBound) and rec.lower == 0.0 and rec.upper == 5.0
    assert m.var_map == {"n": {(): 0}} and m.continuous_bound == {}
    # the scalar path repeats the call with the same values
    assert m.add_int_variable(label="n", subscripts=(), lower=0.0, upper=5.0) == 0
    assert m.var_num == 1


def test_bound_objects_are_kept_unconverted():
    lo, up = np.array(1), np.int64(9)
    m = empty()
    m.add_int_variable(label="k", subscripts=(2,), lower=lo, upper=up)
    rec = m.integer_bound["k"][(2,)]
    assert rec.lower is lo and rec.upper is up


def test_add_cont_variable():
    m = empty()
    m.add_variable(label="b", subscripts=())
    assert m.add_cont_variable(label="c", subscripts=(0, 1), lower=-1.5, upper=2.5) == 1
    rec = m.continuous_bound["c"][(0, 1)]
    assert (rec.lower, rec.upper) == (-1.5, 2.5)
    assert m.integer_bound == {} and m.var_map["c"] == {(0, 1): 1}


def test_bound_tables_hold_exactly_the_entries_of_their_names():
    m = empty()
    for i in range(3):
        m.add_int_variable(label="n", subscripts=(i,), lower=0, upper=i)
        m.add_variable(label="b", subscripts=(i,))
    assert list(m.integer_bound["n"]) == list(m.var_map["n"]) == [(0,), (1,), (2,)]
    assert "b" not in m.integer_bound
    ids = [i for inner in m.var_map.values() for i in inner.values()]
    assert sorted(ids) == list(range(m.var_num))


def test_maps_are_changed_in_place():
    vm, ib = {}, {}
    m = VariableMap(vm, 0, ib, {})
    m.add_int_variable(label="n", subscripts=(), lower=0, upper=1)
    assert vm == {"n": {(): 0}} and list(ib) == ["n"]


def test_unhashable_subscripts_leave_no_empty_inner_map():
    m = empty()
    with pytest.raises(TypeError):
        m.add_int_variable(label="n", subscripts=[0], lower=0, upper=1)
    assert m.var_map == {} and m.integer_bound == {} and m.var_num == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.add_variable(label="x"), "add_variable() takes exactly 2 positional arguments (1 given)"),
        (lambda m: m.add_variable(label="x", subscripts=(), lower=0),
         "add_variable() got an unexpected keyword argument 'lower'"),
        (lambda m: m.add_int_variable("x", (), 0, upper=1, lower=0),
         "add_int_variable() got multiple values for keyword argument 'lower'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call(empty())
    assert str(e.value) == message


def test_integer_bound_record():
    a = IntegerBound(0, 5)
    assert (a.lower, a.upper) == (0, 5)
    assert a == IntegerBound(lower=0, upper=5) and a != IntegerBound(0, 6)
    assert repr(a) == "IntegerBound(lower=0, upper=5)"


def test_bound_fields_are_writable():
    a = IntegerBound(0, 5)
    a.lower, a.upper = None, np.float64(2.0)
    assert a.lower is None and a.upper == 2.0


# --- ids held in the maps: ints, or what converts to one exactly ------------------------

REGISTER = [
    lambda m, label, index: m.add_variable(label=label, subscripts=index),
    lambda m, label, index: m.add_int_variable(label=label, subscripts=index, lower=0, upper=3),
    lambda m, label, index: m.add_cont_variable(label=label, subscripts=index, lower=0, upper=3),
]


@pytest.mark.parametrize("register", REGISTER, ids=["binary", "integer", "continuous"])
@pytest.mark.parametrize("held", [np.int64(3), np.int32(3), np.uint8(3), np.array(3)], ids=repr)
def test_an_id_that_converts_exactly_is_read_as_an_int(register, held):
    m = VariableMap({"x": {(0,): held}}, 4, {}, {})
    got = register(m, "x", (0,))
    assert got == 3 and type(got) is int and m.var_num == 4


@pytest.mark.parametrize("register", REGISTER, ids=["binary", "integer", "continuous"])
@pytest.mark.parametrize("held, label, index, entry", [
    (3.0, "x", (0, 1), "x[0, 1]"),
    (np.float64(3.0), "x", (2,), "x[2]"),
    ("3", "y", (), "y"),
    (None, "y", (), "y"),
])
def test_an_id_of_another_type_is_refused_naming_the_entry(register, held, label, index, entry):
    given = f"{type(held).__name__} {held!r}"
    m = VariableMap({label: {index: held}}, 4, {}, {})
    with pytest.raises(TypeError) as caught:
        register(m, label, index)
    assert str(caught.value) == f"The id of {entry} in the variable map must be an integer, got {given}."
    assert m.var_num == 4 and m.var_map == {label: {index: held}}


@pytest.mark.parametrize("var_num, expected", [(np.int64(2), 2), (True, 1)])
def test_var_num_takes_what_converts_to_an_int(var_num, expected):
    m = VariableMap({}, var_num, {}, {})
    assert m.var_num == expected and type(m.var_num) is int
    assert m.add_variable(label="x", subscripts=()) == expected


@pytest.mark.parametrize("var_num, name", [(2.0, "float"), ("2", "str"), (None, "NoneType")])
def test_var_num_of_another_type_is_refused(var_num, name):
    with pytest.raises(TypeError) as caught:
        VariableMap({}, var_num, {}, {})
    assert str(caught.value) == f"Argument 'var_num' has incorrect type (expected int, got {name})"


def test_ids_of_a_callers_map_are_read_alike_by_the_compiler_and_the_backends():
    """A caller's map whose ids are numpy integers: the compiler reuses them (binary and integer entries),
    the constrained-quadratic backend reads them; a float id is refused naming the entry."""
    x = fm.BinaryVar("x", shape=(2,))
    n = fm.IntegerVar("n", shape=(1,), lower_bound=0, upper_bound=3)
    var_map = VariableMap({"x": {(1,): np.int64(0)}, "n": {(0,): np.int64(1)}}, 2,
                          {"n": {(0,): IntegerBound(0, 3)}}, {})
    compiled = fragment(x[1] + 2 * x[0] + 3 * n[0], {}, {}, var_map)
    assert {k: float(v) for k, v in compiled.objective.coeff.items()} == {(0,): 1.0, (2,): 2.0, (1,): 3.0}
    assert all(type(k) is int for key in compiled.objective.coeff for k in key)
    cqm = transpile_cqmgen_cqm(compiled).get_model()
    assert dict(cqm.objective.linear) == {("x", (1,)): 1.0, ("x", (0,)): 2.0, ("n", (0,)): 3.0}

    var_map.var_map["x"][(1,)] = 0.0
    with pytest.raises(TypeError) as caught:
        transpile_cqmgen_cqm(compiled)
    assert str(caught.value) == "The id of x[1] in the variable map must be an integer, got float 0.0."
    with pytest.raises(TypeError) as caught:
        fragment(x[1], {}, {}, var_map)
    assert str(caught.value) == "The id of x[1] in the variable map must be an integer, got float 0.0."
