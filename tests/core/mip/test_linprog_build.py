"""Building mip models from compiled instances."""
import types

import mip
import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import substitutable_expr
from formara_transpiler.core.mip import MIPBuilder, transpile_linprog
from formara_transpiler.core.mip.linprog import _expr_linprog
from formara_transpiler.core.substitute import SubstitutedExpression


def columns(model):
    return [(v.name, v.var_type, v.lb, v.ub) for v in model.vars]


def rows(model):
    out = {}
    for c in model.constrs:
        e = c.expr
        out[c.name] = ({v.name: k for v, k in e.expr.items()}, e.sense, -e.const)
    return out


def objective(model):
    return {v.name: k for v, k in model.objective.expr.items()}


def test_knapsack_model(knapsack_artifact):
    builder = transpile_linprog(knapsack_artifact)
    model = builder.get_model()
    assert builder.get_model() is model
    assert builder.artifact is knapsack_artifact
    assert model.name == "knapsack" and model.sense == mip.MAXIMIZE
    assert columns(model) == [(f"x_{i}", mip.BINARY, 0.0, 1.0) for i in range(5)]
    # maximisation lives in the sense alone: coefficients as the user wrote them
    assert objective(model) == {"x_0": 10, "x_1": 13, "x_2": 18, "x_3": 32, "x_4": 7}
    assert rows(model) == {
        "capacity_": ({"x_0": 11, "x_1": 15, "x_2": 20, "x_3": 35, "x_4": 10}, "<", 47.0)}


def test_integer_bounds_model(bounds_artifact):
    model = transpile_linprog(bounds_artifact).get_model()
    assert model.name == "integer_bounds" and model.sense == mip.MINIMIZE
    assert columns(model) == [("y_0", mip.INTEGER, 0, 4), ("y_1", mip.INTEGER, 1, 3),
                              ("y_2", mip.INTEGER, 0, 5), ("s_", mip.INTEGER, 0, 3)]
    assert objective(model) == {"y_0": 3, "y_1": 2, "y_2": 4, "s_": 5}
    assert rows(model) == {
        "demand_": ({"y_0": -1, "y_1": -1, "y_2": -1, "s_": -1}, "<", -8.0),
        "balance_1": ({"y_1": 1, "y_0": -2}, "<", 1.0),
        "balance_2": ({"y_2": 1, "y_0": -2}, "<", 1.0),
    }


def test_continuous_equality_and_dropped_constant(mixed_artifact):
    model = transpile_linprog(mixed_artifact).get_model()
    assert columns(model) == [("z_0", mip.CONTINUOUS, -1.5, 2.5), ("z_1", mip.CONTINUOUS, -1.5, 2.5)]
    # the compiled objective's constant 5 does not reach the model
    assert objective(model) == {"z_0": 1, "z_1": 2}
    assert model.objective.const == 0
    assert rows(model) == {"cover_": ({"z_0": -1, "z_1": -1}, "<", -1.0),
                           "same_": ({"z_0": 1, "z_1": -1}, "=", 0.0)}


@pytest.mark.parametrize("relax, expected", [
    (None, [("x_0", "B", 0, 1), ("y_", "I", -2, 5)]),
    ([], [("x_0", "B", 0, 1), ("y_", "I", -2, 5)]),
    (["nothing", "c"], [("x_0", "B", 0, 1), ("y_", "I", -2, 5)]),
    (["x"], [("x_0", "C", 0, 1), ("y_", "I", -2, 5)]),
    (["y"], [("x_0", "B", 0, 1), ("y_", "C", -2, 5)]),
])
def test_relax_list(compile_problem, relax, expected):
    x = fm.BinaryVar("x", shape=(1,))
    y = fm.IntegerVar("y", lower_bound=-2, upper_bound=5)
    p = fm.Problem("relax")
    p += x[0] + y
    p += fm.Constraint("c", x[0] + y <= 4)
    artifact = compile_problem(p)
    assert columns(transpile_linprog(artifact, relax).get_model()) == expected


def test_mip_model_filled_in_place(knapsack_artifact):
    own = mip.Model(name="mine", sense=mip.MINIMIZE, solver_name="CBC")
    own.add_var("extra", lb=0, ub=3)
    builder = transpile_linprog(knapsack_artifact, None, "no such solver", own)
    assert builder.get_model() is own
    assert own.name == "mine" and own.sense == mip.MINIMIZE
    assert [v.name for v in own.vars] == ["extra"] + [f"x_{i}" for i in range(5)]
    assert list(rows(own)) == ["capacity_"]


def test_custom_penalty_leaves_model_unchanged(compile_problem):
    x = fm.BinaryVar("x", shape=(2,))
    p = fm.Problem("pen")
    p += 2 * x[0] + x[1]
    p += fm.CustomPenaltyTerm("one", (x[0] + x[1] - 1) ** 2)
    model = transpile_linprog(compile_problem(p)).get_model()
    assert objective(model) == {"x_0": 2, "x_1": 1} and rows(model) == {}


def test_greater_than_equal_kind_gives_greater_row(compile_problem):
    # A condition built with GREATERTHANEQUAL directly: left - right >= 0.
    x = fm.BinaryVar("x", shape=(2,))
    p = fm.Problem("ge")
    p += x[0]
    p += fm.Constraint("c", x[0] + x[1] - 1 <= 0)
    artifact = compile_problem(p)
    kind = substitutable_expr.ConstraintKind.GREATERTHANEQUAL
    artifact.problem.constraints["c"] = types.SimpleNamespace(
        condition=types.SimpleNamespace(kind=kind))
    assert rows(transpile_linprog(artifact).get_model()) == {
        "c_": ({"x_0": 1, "x_1": 1}, ">", 1.0)}


@pytest.fixture(name="vars4")
def vars4_fixture():
    m = mip.Model(solver_name="CBC")
    return m, {0: m.add_var("b", var_type=mip.BINARY), 1: m.add_var("i", var_type=mip.INTEGER),
               2: m.add_var("c")}


def test_expr_linprog_terms_and_number_types(vars4):
    _, var = vars4
    coeff = {(0,): np.int64(2), (1,): 1.5, (0, 0): 3, (2,): 0.0}
    expr = _expr_linprog(SubstitutedExpression(coeff, 7.0, order=2), var)
    # the power of a binary is the binary itself; coefficients keep their types
    assert expr.expr == {var[0]: 5, var[1]: 1.5, var[2]: 0.0}
    assert type(expr.expr[var[1]]) is float and isinstance(expr.expr[var[0]], np.integer)
    assert expr.const == 0.0 and expr.sense == ""


@pytest.mark.parametrize("key, why", [
    ((0, 1), "is a product of several variables"),
    ((1, 1), "is a power of a variable that is not binary"),
    ((2, 2), "is a power of a variable that is not binary"),
])
def test_expr_linprog_refuses_nonlinear_terms(vars4, key, why):
    _, var = vars4
    with pytest.raises(ValueError) as info:
        _expr_linprog(SubstitutedExpression({(0,): 1, key: 3}, 0, order=2), var)
    assert str(info.value) == (f"term {key} {why}; a mixed-integer model takes linear "
                               "objectives and constraints only")


def test_nonlinear_objective_refused_with_place(compile_problem):
    x = fm.BinaryVar("x", shape=(2,))
    p = fm.Problem("q")
    p += 3 * x[0] * x[1]
    with pytest.raises(ValueError, match=r"^In objective: term \(0, 1\) is a product"):
        transpile_linprog(compile_problem(p))
    p = fm.Problem("q")
    p += x[0]
    p += fm.Constraint("c", x[0] * x[1] <= 0, forall=[])
    with pytest.raises(ValueError, match=r"^In constraint `c` forall=\(\): term"):
        transpile_linprog(compile_problem(p))


@pytest.mark.parametrize("call, message", [
    (lambda a: transpile_linprog(a, ("x",)),
     "Argument 'relax_list' has incorrect type (expected list, got tuple)"),
    (lambda a: _expr_linprog(a.objective, None),
     "Argument 'variable' has incorrect type (expected dict, got NoneType)"),
    (lambda a: transpile_linprog(),
     "transpile_linprog() takes at least 1 positional argument (0 given)"),
    (lambda a: _expr_linprog(a.objective),
     "_expr_linprog() takes exactly 2 positional arguments (1 given)"),
    (lambda a: transpile_linprog(a).get_model(1),
     "get_model() takes exactly 1 positional argument (2 given)"),
])
def test_errors(knapsack_artifact, call, message):
    with pytest.raises(TypeError) as info:
        call(knapsack_artifact)
    assert str(info.value) == message


def test_builder_is_a_record(knapsack_artifact):
    builder = transpile_linprog(knapsack_artifact)
    same = MIPBuilder(artifact=knapsack_artifact, model=builder.model)
    assert same == builder and same.get_model() is builder.model
    assert repr(builder).startswith("MIPBuilder(artifact=CompiledInstance(")
    with pytest.raises(TypeError):
        hash(builder)
