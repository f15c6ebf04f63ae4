import pytest

import formara as fm
from formara_transpiler.core import CompiledInstance, VariableMap
from formara_transpiler.core.compile.fragment import fragment
from formara_transpiler.exceptions import SubstituteError


def test_items_share_one_caller_map(items):
    var_map = VariableMap({}, 0, {}, {})
    data = {"c": [1.0, 2.0, 3.0]}
    first = fragment(fm.sum(items.i, items.c[items.i] * items.x[items.i]), data, {}, var_map)
    assert isinstance(first, CompiledInstance)
    assert first.var_map is var_map
    assert first.constraint == {} and first.penalty == {} and first.deci_var_shape == {}
    assert var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}

    y = fm.BinaryVar("y")
    second = fragment(fm.Constraint("pin", items.x[1] + y == 1), data, {}, var_map)
    assert var_map.var_map["y"] == {(): 3}
    (key, poly), = second.constraint["pin"].items()
    assert key == ()
    assert {k: float(v) for k, v in poly.coeff.items()} == {(1,): 1.0, (3,): 1.0}
    assert poly.constant == -1

    third = fragment(fm.CustomPenaltyTerm("q", items.x[items.i], forall=[items.i]), data, {}, var_map)
    assert list(third.penalty["q"]) == [(0,), (1,), (2,)]
    assert var_map.var_num == 4

    # Merging instances built on one map adds up the same variables.
    first.add(second)
    assert "pin" in first.constraint and first.problem.constraints["pin"] is second.problem.constraints["pin"]


@pytest.mark.parametrize("make, constant", [
    (lambda x: x[0] + x[1] == 1, 0),
    (lambda x: x[0] == 1, -1),  # pins one entry only: still an ordinary constraint here
])
def test_trivial_looking_constraint_is_compiled_and_fixed_entries_are_constants(items, make, constant):
    var_map = VariableMap({}, 0, {}, {})
    fixed = {"x": {(1,): 1}}
    compiled = fragment(fm.Constraint("pin", make(items.x)), {"c": [0, 0]}, fixed, var_map)
    poly = compiled.constraint["pin"][()]
    assert var_map.var_map == {"x": {(0,): 0}}
    assert {k: float(v) for k, v in poly.coeff.items()} == {(0,): 1.0}
    assert poly.constant == constant and fixed == {"x": {(1,): 1}}
    assert compiled.data.fixed_variables is fixed


@pytest.mark.parametrize("givens, fixed, name", [
    ([], {}, "givens"),
    ({}, None, "fixed_variables"),
])
def test_argument_types(items, givens, fixed, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        fragment(items.x[0], givens, fixed, VariableMap({}, 0, {}, {}))


def test_objective_failure_has_no_prefix(items):
    with pytest.raises(SubstituteError) as info:
        fragment(items.c[5] * items.x[0], {"c": [1.0]}, {}, VariableMap({}, 0, {}, {}))
    assert not str(info.value).startswith("In objective")
