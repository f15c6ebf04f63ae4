import pytest

import formara as fm
from formara_transpiler.core import compile_model


@pytest.fixture
def model():
    class Model:
        c = fm.Placeholder("c", ndim=1)
        n = c.len_at(0)
        x = fm.BinaryVar("x", shape=(n,))
        y = fm.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=c)
        z = fm.BinaryVar("z")
        w = fm.ContinuousVar("w", shape=(n,), lower_bound=0, upper_bound=1)
        i = fm.Element("i", belong_to=n)

    return Model


def compile_with(model, *constraints, fixed=None):
    p = fm.Problem("p")
    p += fm.sum(model.i, model.x[model.i]) + model.z
    for label, comparison, forall in constraints:
        p += fm.Constraint(label, comparison, forall=forall)
    return compile_model(p, {"c": [1, 2, 3]}, fixed)


def test_pinned_entries_become_fixed(model):
    fixed = {}
    compiled = compile_with(
        model,
        ("pin", model.x[0] == 1, None),
        ("scalar", 0 == model.z, None),
        ("all_y", model.y[model.i] == model.c[model.i] - 1, [model.i]),
        ("keep", model.x[1] + model.x[2] <= 1, None),
        fixed=fixed)
    assert list(compiled.constraint) == ["keep"]
    assert list(compiled.problem.constraints) == ["pin", "scalar", "all_y", "keep"]
    assert fixed == {"x": {(0,): 1}, "z": {(): 0}, "y": {(0,): 0, (1,): 1, (2,): 2}}
    assert compiled.objective.constant == 1
    assert compiled.var_map.var_map == {"x": {(1,): 0, (2,): 1}}


@pytest.mark.parametrize("label, comparison, forall, fixed", [
    ("binary_domain", lambda m: m.x[0] == 2, None, None),
    ("integer_above_bound", lambda m: m.y[m.i] == m.c[m.i] + 1, "i", None),
    ("integer_fraction", lambda m: m.y[0] == 0.5, None, None),
    ("continuous_above_bound", lambda m: m.w[1] == 1.5, None, None),
    ("conflict_inside", lambda m: m.x[0] == m.i, "i", None),
    ("conflict_with_caller", lambda m: m.x[0] == 1, None, {"x": {(0,): 0}}),
    ("not_equality", lambda m: m.x[0] <= 0, None, None),
    ("scaled", lambda m: 2 * m.x[0] == 2, None, None),
    ("two_variables", lambda m: m.x[0] == m.x[1], None, None),
    ("no_instances", lambda m: m.x[m.i] == 1, ("i", "never"), None),
])
def test_not_trivial_when_fixing_could_hide_a_violation(model, label, comparison, forall, fixed):
    if forall == "i":
        forall = [model.i]
    elif forall:
        forall = [(model.i, model.i > 10)]
    compiled = compile_with(model, (label, comparison(model), forall), fixed=fixed)
    assert label in compiled.constraint


def test_caller_value_equal_to_pinned_value_is_fine(model):
    fixed = {"x": {(0,): 1}}
    compiled = compile_with(model, ("pin", model.x[0] == 1, None), fixed=fixed)
    assert compiled.constraint == {}
    assert fixed == {"x": {(0,): 1}}


def test_caller_values_of_other_entries_do_not_block_fixing(model):
    fixed = {"x": {(0,): 0}}
    caller_inner = fixed["x"]
    compiled = compile_with(model, ("pin", model.x[1] == 1, None), ("half", model.w[0] == 0.5, None),
                            fixed=fixed)
    assert compiled.constraint == {}
    assert fixed == {"x": {(1,): 1, (0,): 0}, "w": {(0,): 0.5}}
    assert caller_inner == {(0,): 0}
    assert compiled.var_map.var_map == {"x": {(2,): 0}, "z": {(): 1}}
