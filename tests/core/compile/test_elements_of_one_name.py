"""Elements that share a name but run over different sets: each constraint, penalty, forall and
sum iterates its own element's positions and reads its own array, whatever was compiled
before it; every use of one element object keeps one element."""
import pytest

import formara as fm
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.compile.fragment import fragment
from formara_transpiler.core.compile.reify import convert_problem_to_substutitable


def entries(compiled, poly):
    """The polynomial's linear terms by decision-variable entry: {("x", (2,)): 1.0}."""
    names = {i: (name, index) for name, ids in compiled.var_map.var_map.items() for index, i in ids.items()}
    assert all(len(key) == 1 for key in poly.coeff)
    return {names[i]: float(value) for (i,), value in poly.coeff.items() if float(value)}


def instances(compiled, label, family="constraint"):
    """{forall index tuple: the entries that instance touches}, in instance order."""
    polys = getattr(compiled, family)[label]
    return [(key, entries(compiled, poly)) for key, poly in polys.items()]


A, B = fm.Placeholder("A", ndim=1), fm.Placeholder("B", ndim=1)
x = fm.BinaryVar("x", shape=(5,))
ua, ub = fm.Element("u", belong_to=A), fm.Element("u", belong_to=B)


def x_(k, c=1.0):
    return {("x", (k,)): c}


@pytest.mark.parametrize("data", [
    {"A": [0, 1], "B": [2, 3, 4]},   # the first set shorter
    {"A": [4, 3, 2], "B": [0, 1]},   # the first set longer
])
@pytest.mark.parametrize("order", ["ab", "ba"])
def test_two_constraints_over_different_arrays(data, order):
    p = fm.Problem("p")
    made = {"a": fm.Constraint("a", x[ua] <= 0, forall=[ua]), "b": fm.Constraint("b", x[ub] <= 0, forall=[ub])}
    for label in order:
        p += made[label]
    c = compile_model(p, data, {})
    for label, values in (("a", data["A"]), ("b", data["B"])):
        assert instances(c, label) == [((k,), x_(v)) for k, v in enumerate(values)]
    assert sorted(c.var_map.var_map["x"]) == sorted((v,) for v in data["A"] + data["B"])


@pytest.mark.parametrize("nodes, edges", [
    ([4, 3, 2, 1, 0], [[0, 1], [2, 3]]),            # V longer than E
    ([1, 0], [[0, 1], [1, 2], [2, 3], [3, 4]]),     # V shorter than E
])
@pytest.mark.parametrize("nodes_first", [True, False], ids=["nodes-then-edges", "edges-then-nodes"])
def test_nodes_then_edges(nodes, edges, nodes_first):
    V, E = fm.Placeholder("V", ndim=1), fm.Placeholder("E", ndim=2)
    y = fm.BinaryVar("y", shape=(5,))
    iv, ie = fm.Element("i", belong_to=V), fm.Element("i", belong_to=E)
    node = fm.Constraint("node", 2 * y[iv] <= 1, forall=[iv])
    edge = fm.Constraint("edge", y[ie[0]] + y[ie[1]] <= 1, forall=[ie])
    p = fm.Problem("p")
    for constraint in ([node, edge] if nodes_first else [edge, node]):
        p += constraint
    c = compile_model(p, {"V": nodes, "E": edges}, {})
    assert instances(c, "node") == [((k,), {("y", (v,)): 2.0}) for k, v in enumerate(nodes)]
    assert instances(c, "edge") == [((k,), {("y", (a,)): 1.0, ("y", (b,)): 1.0}) for k, (a, b) in enumerate(edges)]


@pytest.mark.parametrize("data", [{"A": [0, 1], "B": [2, 3, 4]}, {"A": [2, 3, 4], "B": [0, 1]}])
def test_sibling_sums_in_one_objective_and_one_constraint(data):
    p = fm.Problem("p")
    p += fm.sum(ua, x[ua]) + 10 * fm.sum(ub, x[ub])
    p += fm.Constraint("c", fm.sum(ub, 3 * x[ub]) - fm.sum(ua, x[ua]) <= 1)
    c = compile_model(p, data, {})
    expected = {**{("x", (v,)): 1.0 for v in data["A"]}, **{("x", (v,)): 10.0 for v in data["B"]}}
    assert entries(c, c.objective) == expected
    expected = {**{("x", (v,)): -1.0 for v in data["A"]}, **{("x", (v,)): 3.0 for v in data["B"]}}
    assert instances(c, "c") == [((), expected)]


@pytest.mark.parametrize("counted", [
    fm.Element("u", belong_to=fm.Range(1, 4)),
    fm.Element("u", belong_to=fm.Placeholder("N")),
    fm.Element("u", belong_to=3),
], ids=["range", "count-placeholder", "count-literal"])
@pytest.mark.parametrize("counted_first", [True, False])
def test_range_or_count_element_and_array_element(counted, counted_first):
    lo = 1 if isinstance(counted.belong_to, fm.Range) else 0
    counted_sum = fm.Constraint("r", fm.sum(counted, x[counted]) <= 1)
    over_b = fm.Constraint("b", x[ub] <= 0, forall=[ub])
    p = fm.Problem("p")
    for constraint in ([counted_sum, over_b] if counted_first else [over_b, counted_sum]):
        p += constraint
    c = compile_model(p, {"B": [4, 0], "N": 3}, {})
    assert instances(c, "r") == [((), {("x", (k,)): 1.0 for k in range(lo, lo + 3)})]
    assert instances(c, "b") == [((0,), x_(4)), ((1,), x_(0))]


def test_one_element_object_in_many_places_keeps_one_element():
    """ub in a forall, its condition and the expression, in a sum of the objective and in a penalty:
    every instance reads B, and a constraint's uses of ub share one Element."""
    w = fm.Placeholder("w", ndim=1)
    p = fm.Problem("p")
    p += fm.sum(ub, w[ub] * x[ub])
    p += fm.Constraint("a", x[ua] <= 0, forall=[ua])
    p += fm.Constraint("b", x[ub] + x[ub] * w[ub] <= 1, forall=[(ub, ub >= 3)])
    p += fm.CustomPenaltyTerm("q", w[ub] * x[ub], forall=[ub])
    data = {"A": [0, 1], "B": [2, 3, 4], "w": [5, 6, 7, 8, 9]}
    c = compile_model(p, data, {})
    assert entries(c, c.objective) == {("x", (2,)): 7.0, ("x", (3,)): 8.0, ("x", (4,)): 9.0}
    assert instances(c, "a") == [((0,), x_(0)), ((1,), x_(1))]
    assert instances(c, "b") == [((1,), x_(3, 9.0)), ((2,), x_(4, 10.0))]
    assert instances(c, "q", "penalty") == [((k,), x_(v, v + 5.0)) for k, v in enumerate(data["B"])]

    sx = fm_sx()
    subs = convert_problem_to_substutitable(p)
    for label, family in (("b", subs.constraints), ("q", subs.penalties)):
        (element, condition), = family[label].forall
        assert element.end.array.name == "B"
        tree = family[label].condition.left if label == "b" else family[label].expression
        used = tree.extract(lambda n: isinstance(n, sx.Element))
        used += condition.extract_expr(lambda n: isinstance(n, sx.Element))
        assert len(used) >= 2 and all(e is element for e in used)


def fm_sx():
    from formara_transpiler.core.substitute import substitutable_expr
    return substitutable_expr


def test_fragment_sums_and_constraints_of_one_name():
    var_map = VariableMap({}, 0, {}, {})
    data = {"A": [0, 1], "B": [2, 3, 4]}
    objective = fragment(fm.sum(ua, x[ua]) + 10 * fm.sum(ub, x[ub]), data, {}, var_map)
    assert entries(objective, objective.objective) == {**{("x", (v,)): 1.0 for v in (0, 1)},
                                                       **{("x", (v,)): 10.0 for v in (2, 3, 4)}}
    over_b = fragment(fm.Constraint("b", 2 * x[ub] <= 1, forall=[ub]), data, {}, var_map)
    assert instances(over_b, "b") == [((k,), x_(v, 2.0)) for k, v in enumerate([2, 3, 4])]
    over_a = fragment(fm.CustomPenaltyTerm("q", 3 * x[ua], forall=[ua]), data, {}, var_map)
    assert instances(over_a, "q", "penalty") == [((0,), x_(0, 3.0)), ((1,), x_(1, 3.0))]
    assert var_map.var_map == {"x": {(k,): k for k in range(5)}}
