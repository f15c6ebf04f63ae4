import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import CompiledInstance, Givens, compile_model
from formara_transpiler.core.compile import compile as compile_module
from formara_transpiler.core.compile import reify
from formara_transpiler.exceptions import SubstituteError

from examples import custom_penalty, graph_coloring, integer_bounds, knapsack, tsp


def poly_terms(poly):
    return {key: float(value) for key, value in poly.coeff.items() if float(value) != 0.0}


def var_id(compiled, name, index=()):
    return compiled.var_map.var_map[name][index]


def test_knapsack_polynomials_and_ids():
    compiled = compile_model(knapsack.build_problem(), knapsack.instance_data())
    assert isinstance(compiled, CompiledInstance)
    assert compiled.sense is reify.ProblemSense.MAXIMIZE is compiled.problem.sense
    assert compiled.var_map.var_map == {"x": {(k,): k for k in range(5)}}
    assert compiled.var_map.var_num == 5
    assert poly_terms(compiled.objective) == {(0,): 10, (1,): 13, (2,): 18, (3,): 31, (4,): 7}
    assert list(compiled.constraint) == ["capacity"]
    (key, capacity), = compiled.constraint["capacity"].items()
    assert key == ()
    assert poly_terms(capacity) == {(0,): 11, (1,): 15, (2,): 20, (3,): 35, (4,): 10}
    assert capacity.constant == -47
    assert compiled.penalty == {}
    assert compiled.deci_var_shape == {"x": (5,)}


def test_tsp_matches_hand_expansion():
    data = tsp.instance_data()
    d = data["d"]
    n = len(d)
    compiled = compile_model(tsp.build_problem(), data)
    ids = compiled.var_map.var_map["x"]
    assert len(ids) == n * n and compiled.var_map.var_num == n * n
    # Ids follow the objective's first meeting: i, then j, then t, x[i, t] before x[j, t+1].
    order = []
    for i in range(n):
        for j in range(n):
            for t in range(n):
                for entry in ((i, t), (j, (t + 1) % n)):
                    if entry not in order:
                        order.append(entry)
    assert list(ids) == order and list(ids.values()) == list(range(n * n))

    expected = {}
    for i in range(n):
        for j in range(n):
            for t in range(n):
                key = tuple(sorted((ids[(i, t)], ids[(j, (t + 1) % n)])))
                expected[key] = expected.get(key, 0.0) + d[i, j]
    assert poly_terms(compiled.objective) == pytest.approx({k: v for k, v in expected.items() if v})

    steps = compiled.constraint["one_city_per_step"]
    assert list(steps) == [(t,) for t in range(n)]
    for t, p in steps.items():
        assert poly_terms(p) == {(ids[(i, t[0])],): 1.0 for i in range(n)}
        assert p.constant == -1
    assert list(compiled.constraint["one_step_per_city"]) == [(i,) for i in range(n)]
    assert compiled.data.indices["i"] == n - 1
    assert compiled.deci_var_shape == {"x": (n, n)}


def test_graph_coloring_jagged_forall():
    data = graph_coloring.instance_data()
    compiled = compile_model(graph_coloring.build_problem(), data)
    ids = compiled.var_map.var_map["x"]
    expected = {}
    for v, row in enumerate(data["adj"]):
        for u in row:
            if u > v:
                for k in range(data["K"]):
                    key = tuple(sorted((ids[(v, k)], ids[(u, k)])))
                    expected[key] = expected.get(key, 0) + 1
    assert poly_terms(compiled.objective) == expected
    assert list(compiled.constraint["one_color"]) == [(v,) for v in range(5)]
    assert compiled.deci_var_shape == {"x": (5, 3)}


def test_integer_bounds_and_filtered_forall():
    data = integer_bounds.instance_data()
    compiled = compile_model(integer_bounds.build_problem(), data)
    bounds = compiled.var_map.integer_bound
    assert [(int(b.lower), int(b.upper)) for b in bounds["y"].values()] == [(0, 4), (1, 3), (0, 5)]
    assert list(compiled.constraint["balance"]) == [(1,), (2,)]
    assert compiled.deci_var_shape == {"y": (3,), "s": ()}
    demand = compiled.constraint["demand"][()]
    assert poly_terms(demand) == {(var_id(compiled, "y", (k,)),): -1 for k in range(3)} | {
        (var_id(compiled, "s"),): -1}


def test_custom_penalty_is_squared_polynomial():
    data = custom_penalty.instance_data()
    compiled = compile_model(custom_penalty.build_problem(), data)
    (key, p), = compiled.penalty["choose_k"].items()
    assert key == ()
    assert p.order == 2 and p.constant == 4
    assert compiled.constraint == {}


def test_ids_in_order_objective_then_constraints_then_penalties():
    x, y, z = fm.BinaryVar("x"), fm.BinaryVar("y"), fm.BinaryVar("z")
    p = fm.Problem("p")
    p += 2 * y
    p += fm.Constraint("c", x + y <= 1)
    p += fm.CustomPenaltyTerm("q", z)
    compiled = compile_model(p, {})
    assert compiled.var_map.var_map == {"y": {(): 0}, "x": {(): 1}, "z": {(): 2}}


def test_fixed_variables_are_constants_and_shared(items):
    p = fm.Problem("p")
    p += fm.sum(items.i, items.c[items.i] * items.x[items.i])
    fixed = {"x": {(1,): 1}}
    compiled = compile_model(p, {"c": [1.0, 2.0, 3.0]}, fixed)
    assert compiled.data.fixed_variables is fixed
    assert compiled.var_map.var_map == {"x": {(0,): 0, (2,): 1}}
    assert poly_terms(compiled.objective) == {(0,): 1.0, (1,): 3.0}
    assert compiled.objective.constant == 2.0


@pytest.mark.parametrize("args, name", [
    ((fm.Problem("p"), type("D", (dict,), {})()), "instance"),
    ((None, None), "instance"),
    ((fm.Problem("p"), {}, []), "fixed_variables"),
])
def test_argument_types(args, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        compile_model(*args)


def test_missing_placeholder(items):
    p = fm.Problem("p")
    p += fm.sum(items.i, items.c[items.i] * items.x[items.i])
    with pytest.raises(ValueError, match="^Placeholder `c` is needed in givens.$"):
        compile_model(p, {})


def out_of_range(items, constraint=True):
    p = fm.Problem("p")
    expr = items.x[items.i] + items.c[items.i + 1]
    p += (fm.Constraint("c", expr <= 1, forall=[items.i]) if constraint
          else fm.CustomPenaltyTerm("q", expr, forall=[items.i]))
    return p


def test_objective_failure_prefix(items):
    p = fm.Problem("p")
    p += items.c[7] * items.x[0]
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"c": [1.0, 2.0]})
    assert str(info.value).startswith("In objective: ")
    assert info.value.__cause__ is None
    assert str(info.value) == "In objective: " + str(info.value.__context__)


def test_constraint_failure_has_outer_and_inner_prefix(items):
    with pytest.raises(SubstituteError) as info:
        compile_model(out_of_range(items), {"c": [1.0, 2.0, 3.0]})
    outer = info.value
    assert str(outer).startswith("In constraint `c`: In constraint `c` forall={'i': 2}: ")
    assert outer.__cause__ is None
    inner = outer.__context__
    assert str(outer) == "In constraint `c`: " + str(inner)
    assert str(inner) == "In constraint `c` forall={'i': 2}: " + str(inner.__cause__)
    assert isinstance(inner.__cause__, SubstituteError)


def test_failure_chain_ignores_what_the_caller_is_handling(items):
    # compiled inside the caller's own except block, the chain still leads to the failure
    try:
        raise KeyError("callers own")
    except KeyError:
        with pytest.raises(SubstituteError) as info:
            compile_model(out_of_range(items), {"c": [1.0, 2.0, 3.0]})
    inner = info.value.__context__
    assert isinstance(inner, SubstituteError)
    assert inner.__context__ is inner.__cause__
    assert isinstance(inner.__cause__, SubstituteError)


def test_unquantified_constraint_failure_has_blank_forall_text(items):
    p = fm.Problem("p")
    p += fm.Constraint("c", items.c[9] + items.x[0] <= 1)
    with pytest.raises(SubstituteError, match=r"^In constraint `c`: In constraint `c` : "):
        compile_model(p, {"c": [1.0]})


def test_penalty_failure_has_one_prefix(items):
    with pytest.raises(SubstituteError) as info:
        compile_model(out_of_range(items, constraint=False), {"c": [1.0, 2.0, 3.0]})
    assert str(info.value).startswith("In penalty `q` forall={'i': 2}: ")
    assert isinstance(info.value.__cause__, SubstituteError)


@pytest.mark.parametrize("constraint, prefix", [
    (True, "In constraint `c`: in forall: "),
    (False, "in forall: "),
])
def test_forall_failure_prefixes(items, constraint, prefix):
    k = fm.Element("k", belong_to=fm.Placeholder("M"))
    p = fm.Problem("p")
    p += (fm.Constraint("c", items.x[0] <= 1, forall=[k]) if constraint
          else fm.CustomPenaltyTerm("c", items.x[0], forall=[k]))
    with pytest.raises(SubstituteError, match="^" + prefix.replace("(", r"\(")):
        compile_model(p, {"c": [1.0]})


def test_forall_rejecting_everything_gives_empty_map(items):
    p = fm.Problem("p")
    p += fm.Constraint("c", items.x[items.i] <= 1, forall=[(items.i, items.i > 10)])
    compiled = compile_model(p, {"c": [1.0, 2.0]})
    assert compiled.constraint == {"c": {}}
    assert compiled.var_map.var_num == 0
    assert compiled.deci_var_shape == {"x": (2,)}


def test_merge_rule_of_trivial_values(monkeypatch, items):
    """The merge of trivial values: what is already fixed wins, inner maps are taken over."""
    p = fm.Problem("p")
    p += fm.Constraint("a", items.x[0] == 1)
    p += fm.Constraint("b", items.x[1] == 1)
    p += fm.Constraint("keep", items.x[2] <= 1)
    values = {"a": {"x": {(0,): 1, (1,): 1}}, "b": {"x": {(1,): 0, (3,): 1}}}
    pinned = {label: dict(v["x"]) for label, v in values.items()}
    maps = {label: {"x": pinned[label]} for label in values}
    monkeypatch.setattr(compile_module, "convert_to_fixed_vars",
                        lambda c, g: maps.get(c.name))
    fixed = {"x": {(0,): 0}}
    compiled = compile_model(p, {"c": [1.0] * 4}, fixed)
    assert fixed["x"] is pinned["b"]
    assert fixed["x"] == {(0,): 0, (1,): 1, (3,): 1}
    assert list(compiled.constraint) == ["keep"]
    assert list(compiled.problem.constraints) == ["a", "b", "keep"]
    assert compiled.deci_var_shape == {"x": (4,)}


def test_eval_deci_var_shape_truncates_and_keeps_none(items):
    p = fm.Problem("p")
    p += fm.sum(items.i, items.x[items.i])
    sp = reify.convert_problem_to_substutitable(p)
    compiled = compile_model(p, {"c": np.array([1.0, 2.0, 3.0])})
    assert compiled.deci_var_shape == {"x": (3,)}
    assert type(compiled.deci_var_shape["x"][0]) is int
    assert compile_module.eval_deci_var_shape(sp, compiled.data) == {"x": (3,)}


def test_scan_functions(items):
    p = fm.Problem("p")
    p += items.c[0] * items.x[0]
    p += fm.Constraint("c", items.c[1] * items.x[1] <= fm.Placeholder("b"))
    p += fm.CustomPenaltyTerm("q", items.c[2] * fm.BinaryVar("y"))
    sp = reify.convert_problem_to_substutitable(p)
    assert [ph.name for ph in compile_module._get_ph_vars(sp)] == ["c", "c", "b", "c"]
    assert list(compile_module._decision_variables(problem=sp)) == ["x", "y"]


def test_placeholder_data_are_converted_once_however_often_the_model_uses_them(items):
    class Counted:
        calls = 0

        def __array__(self, dtype=None, copy=None):
            Counted.calls += 1
            return np.array([1.0, 2.0, 3.0])

    # built in a loop, as a model often is: one use of c per term and per constraint
    p = fm.Problem("p")
    for k in range(3):
        p += items.c[k] * items.x[k]
        p += fm.Constraint(f"cap{k}", items.x[k] + items.x[(k + 1) % 3] <= items.c[k])
    assert len(compile_module._get_ph_vars(reify.convert_problem_to_substutitable(p))) == 6
    counted = compile_model(p, {"c": Counted()})
    assert Counted.calls == 1
    plain = compile_model(p, {"c": [1.0, 2.0, 3.0]})
    assert poly_terms(counted.objective) == poly_terms(plain.objective)
    assert list(counted.constraint) == list(plain.constraint) == ["cap0", "cap1", "cap2"]
    for label, instances in plain.constraint.items():
        assert {k: poly_terms(v) for k, v in counted.constraint[label].items()} == {
            k: poly_terms(v) for k, v in instances.items()}
        assert {k: v.constant for k, v in counted.constraint[label].items()} == {
            k: v.constant for k, v in instances.items()}


def test_shape_only_placeholder_is_not_demanded_until_shapes_are_evaluated(items):
    size = fm.Placeholder("S")
    y = fm.BinaryVar("y", shape=(size,))
    p = fm.Problem("p")
    p += fm.sum(items.i, items.c[items.i] * items.x[items.i])
    p += fm.Constraint("keep", y[0] <= 1)
    compiled = compile_model(p, {"c": [1.0, 2.0], "S": 3.0})
    assert compiled.deci_var_shape == {"x": (2,), "y": (3,)}
    with pytest.raises(SubstituteError, match="^S -> KeyError: 'S'$") as info:
        compile_model(p, {"c": [1.0, 2.0]})
    assert info.value.__cause__ is None


def test_variable_only_in_trivial_constraint_has_shape_but_no_id(items):
    y = fm.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=5)
    p = fm.Problem("p")
    p += fm.sum(items.i, items.c[items.i] * items.x[items.i])
    p += fm.Constraint("pin", y[1] == 3)
    compiled = compile_model(p, {"c": [1.0, 2.0]})
    assert compiled.constraint == {}
    assert compiled.deci_var_shape == {"x": (2,), "y": (2,)}
    assert "y" not in compiled.var_map.var_map
    assert compiled.data.fixed_variables == {"y": {(1,): 3}}


def test_decision_variable_scan_keeps_first_place_and_last_node():
    x_first, other, x_last = fm.BinaryVar("x", shape=(2,)), fm.BinaryVar("z"), fm.BinaryVar("x", shape=(4,))
    p = fm.Problem("p")
    p += x_first[0] + other
    p += fm.Constraint("c", x_last[1] <= 1)
    sp = reify.convert_problem_to_substutitable(p)
    found = compile_module._decision_variables(sp)
    assert list(found) == ["x", "z"]
    data = Givens({}, {}, [], indices={})
    assert compile_module.eval_deci_var_shape(sp, data) == {"x": (4,), "z": ()}
    # compile_model itself refuses the two declarations of `x`
    with pytest.raises(ValueError, match="`x` is given to two different decision variables"):
        compile_model(p, {})
