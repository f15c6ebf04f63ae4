from types import SimpleNamespace

import dimod
import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.compile.reify import ProblemSense
from formara_transpiler.core.dimod import cqmgen
from formara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr

from cqmhelp import compile_demo, knapsack, integer_bounds
from foreign import rotating_sample_set

Kind = substitutable_expr.ConstraintKind


def solve(name, weights=None):
    compiled = compile_demo(name)
    builder = cqmgen.transpile_cqmgen_cqm(compiled)
    sampleset = dimod.ExactCQMSolver().sample_cqm(builder.get_model(weights))
    return compiled, sampleset, builder.decode_from_cqm_result(sampleset)


def dense(triple, length):
    (idx,), values, shape = triple
    out = [0] * length
    for i, v in zip(idx, values):
        out[i] = v
    return out


def test_knapsack_rows_stay_aligned():
    """Every row of the result describes one solution: the objective recomputed from the
    record row equals the reported one, and so do feasibility and violation."""
    _, sampleset, result = solve("knapsack")
    data = knapsack.instance_data()
    assert isinstance(result, fm.SampleSet) and isinstance(result.measuring_time, fm.MeasuringTime)
    rows = result.record.solution["x"]
    assert len(rows) == 32 and result.record.num_occurrences == [1] * 32
    ev = result.evaluation
    assert ev.constraint_forall is None and ev.penalty is None
    seen = set()
    for r, triple in enumerate(rows):
        assert triple[2] == (5,)
        x = dense(triple, 5)
        seen.add(tuple(x))
        value = sum(v * xi for v, xi in zip(data["v"], x))
        weight = sum(w * xi for w, xi in zip(data["w"], x))
        assert ev.objective[r] == value and ev.energy[r] == -value
        assert ev.constraint_violations["capacity"][r] == max(0.0, weight - 47.0)
    assert len(seen) == 32
    # the values keep the solver's number type
    assert all(type(v) is np.int64 for t in rows for v in t[1])
    assert type(ev.constraint_violations["capacity"][0]) is float


def test_integer_bounds_violations_of_infeasible_rows():
    _, sampleset, result = solve("integer_bounds")
    sol, ev = result.record.solution, result.evaluation
    assert list(sol) == ["y", "s"] and list(ev.constraint_violations) == ["demand", "balance"]
    assert len(sol["y"]) == 5 * 3 * 6 * 4
    cost = integer_bounds.instance_data()["cost"]
    infeasible = 0
    for r in range(len(sol["y"])):
        y = dense(sol["y"][r], 3)
        s = sol["s"][r][1][0] if sol["s"][r][1] else 0
        assert sol["s"][r][0] == () and sol["s"][r][2] == ()
        assert ev.objective[r] == pytest.approx(float(np.dot(cost, y) + 5 * s))
        demand = max(0.0, 8 - sum(y) - s)
        balance = sum(max(0.0, y[i] - 2 * y[0] - 1) for i in (1, 2))
        assert ev.constraint_violations["demand"][r] == demand
        assert ev.constraint_violations["balance"][r] == balance
        infeasible += bool(demand or balance)
    assert infeasible == len(sol["y"]) - int(sampleset.record.is_feasible.sum())


def test_custom_penalty_weighted_objective():
    compiled, _, result = solve("custom_penalty", {"choose_k": 3.0})
    c = [4.0, 1.0, 3.0, 2.0, 5.0, 1.5]
    ev = result.evaluation
    assert ev.constraint_violations == {}
    for r, triple in enumerate(result.record.solution["x"]):
        x = dense(triple, 6)
        expected = sum(ci * xi for ci, xi in zip(c, x)) + 3.0 * (sum(x) - 2) ** 2
        assert ev.energy[r] == ev.objective[r] == pytest.approx(expected)
    assert min(ev.objective) == 2.5


def test_graph_coloring_equality_violations():
    _, sampleset, result = solve("graph_coloring")
    viol = result.evaluation.constraint_violations
    for r in range(0, len(sampleset), 97):
        (vs, ks), values, shape = result.record.solution["x"][r]
        assert shape == (5, 3)
        count = [0] * 5
        for v, val in zip(vs, values):
            count[v] += val
        for v in range(5):
            assert viol["one_color"][r] == sum(abs(n - 1) for n in count)


# --- a sample set read through samples() and record alone ---------------------------

class Rows:
    """A sample set seen only through samples() and its record columns."""

    def __init__(self, rows, feasible, energy=None):
        self.rows = rows
        n = len(rows)
        self.record = {
            "num_occurrences": np.arange(1, n + 1),
            "is_feasible": np.array(feasible, dtype=bool),
            "energy": np.array(energy if energy is not None else [0.0] * n, dtype=float),
        }

    def samples(self):
        return iter(self.rows)


def builder_for(shapes, var_map, kinds=None, sense=ProblemSense.MINIMIZE, constraint=None):
    vm = VariableMap(var_map, sum(len(v) for v in var_map.values()), {}, {})
    kinds = kinds or {}
    problem = SimpleNamespace(sense=sense, constraints={
        label: SimpleNamespace(condition=SimpleNamespace(kind=k)) for label, k in kinds.items()})
    artifact = SimpleNamespace(deci_var_shape=shapes, var_map=vm, problem=problem,
                               constraint=constraint if constraint is not None
                               else {label: {} for label in kinds})
    return cqmgen.DimodBuilder(artifact, None, None, {})


def test_record_layout_of_feasible_rows():
    b = builder_for({"x": (3,), "y": ()}, {"x": {(0,): 0, (2,): 1}, "y": {(): 2}},
                    {"c": Kind.EQUAL})
    rows = [{("x", (0,)): 1, ("x", (2,)): 0, ("y", ()): 4, ("w", (9,)): 7},
            {("x", (0,)): 0.0, ("x", (2,)): 1, ("y", ()): -0.0}]
    result = b.decode_from_cqm_result(Rows(rows, [True, True]))
    assert result.record.solution == {"x": [(([0],), [1], (3,)), (([2],), [1], (3,))],
                                      "y": [((), [4], ()), ((), [], ())]}
    assert result.record.num_occurrences == [1, 2]
    assert result.evaluation.constraint_violations == {"c": [0.0, 0.0]}
    shape = b.artifact.deci_var_shape["x"]
    assert all(t[2] is shape for t in result.record.solution["x"])


def test_infeasible_row_sparse_sample_and_sums(monkeypatch):
    b = builder_for({"z": (None, 2), "y": ()}, {"z": {(1, 0): 0, (0, 1): 1}, "y": {(): 2}},
                    {"c": Kind.EQUAL, "d": Kind.LESSTHANEQUAL, "g": Kind.GREATERTHANEQUAL})
    seen = []

    def fake_eval(sample, artifact):
        seen.append(sample)
        assert type(sample) is dict and artifact is b.artifact
        return {"c": {(0,): 2.0, (1,): -3.0}, "d": {(0,): 2.0, (1,): -3.0, (2,): float("nan")},
                "g": {(0,): 2.0, (1,): -3.0}}

    monkeypatch.setattr(cqmgen, "eval_constraint", fake_eval)
    rows = [{("z", (1, 0)): 2, ("z", (0, 1)): 3, ("y", ()): 4},
            {("z", (1, 0)): 5, ("y", ()): True},
            {("y", ()): False, ("z", (0, 1)): float("nan")}]
    result = b.decode_from_cqm_result(Rows(rows, [False, True, 0]))
    z = result.record.solution["z"]
    assert z[0] == (([1, 0], [0, 1]), [2, 3], (None, 2))
    assert result.record.solution["y"][1] == ((), [True], ())
    assert seen[0] == {0: 2, 1: 3, 2: 4}
    assert list(seen[0]) == [0, 1, 2]
    assert len(seen) == 2 and list(seen[1]) == [1] and np.isnan(seen[1][1])
    # a `>=` row is violated below zero (its model row reads const_expr >= 0)
    assert result.evaluation.constraint_violations == {"c": [5.0, 0.0, 5.0], "d": [2.0, 0.0, 2.0],
                                                       "g": [3.0, 0.0, 3.0]}


def test_objective_in_user_sense_and_empty_sets():
    b = builder_for({"x": (2,)}, {"x": {(0,): 0}}, sense=ProblemSense.MAXIMIZE)
    result = b.decode_from_cqm_result(
        Rows([{("x", (0,)): 1}, {("x", (0,)): 1}], [True, True], [-5.0, -3.0]))
    assert result.evaluation.energy == [-5.0, -3.0]
    assert result.evaluation.objective == [5.0, 3.0]
    assert result.evaluation.constraint_violations == {}
    empty = b.decode_from_cqm_result(sampleset=Rows([], []))
    assert empty.record.solution == {"x": []} and empty.record.num_occurrences == []
    assert empty.evaluation.energy == [] and empty.evaluation.objective == []


def test_real_empty_sample_set():
    _, sampleset, _ = solve("knapsack")
    b = cqmgen.transpile_cqmgen_cqm(compile_demo("knapsack"))
    result = b.decode_from_cqm_result(sampleset.truncate(0))
    assert result.record.solution == {"x": []}
    assert result.evaluation.constraint_violations == {"capacity": []}


def test_decode_errors():
    b = builder_for({"x": (1,)}, {"x": {(0,): 0}}, {"c": Kind.EQUAL})
    with pytest.raises(IndexError):
        b.decode_from_cqm_result(Rows([{("x", (0, 1)): 1}], [True]))
    with pytest.raises(KeyError):
        b.decode_from_cqm_result(Rows([{("x", (5,)): 1}], [False]))
    with pytest.raises(IndexError):  # a column row without a sample
        b.decode_from_cqm_result(_short())
    with pytest.raises(TypeError, match="takes exactly 2 positional arguments"):
        b.decode_from_cqm_result()


def _short():
    rows = Rows([{("x", (0,)): 1}], [True])
    rows.record["is_feasible"] = np.array([True, False])
    return rows


def test_infeasible_row_with_a_wholly_fixed_variable():
    # w has a shape but, every entry being fixed, no ids: it must not be looked up.
    x = fm.BinaryVar("x", shape=(2,))
    w = fm.BinaryVar("w", shape=(2,))
    p = fm.Problem("p")
    p += x[0] + x[1] + w[0] + w[1]
    p += fm.Constraint("c", x[0] + x[1] + w[0] + w[1] == 1)
    artifact = compile_model(p, {}, {"w": {(0,): 0, (1,): 0}})
    assert "w" in artifact.deci_var_shape and "w" not in artifact.var_map.var_map
    b = cqmgen.transpile_cqmgen_cqm(artifact)
    sampleset = dimod.SampleSet.from_samples_cqm(
        [{("x", (0,)): 1, ("x", (1,)): 1}, {("x", (0,)): 1, ("x", (1,)): 0}], b.get_model())
    result = b.decode_from_cqm_result(sampleset)
    assert result.record.solution["w"] == [(([],), [], (2,)), (([],), [], (2,))]
    assert result.evaluation.constraint_violations == {"c": [1.0, 0.0]}


def test_infeasible_row_reads_the_record_triple_once(monkeypatch):
    """The sparse sample of an infeasible row pairs the j-th value with the j-th item of
    every index list: those lists are read once, so that a subscript whose conversion
    empties them (through the record it can reach) changes nothing."""
    b = builder_for({"z": (None, 2)}, {"z": {(1, 0): 0, (0, 1): 1}}, {"c": Kind.EQUAL})
    records = []

    class KeptRecord(fm.Record):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            records.append(self)

    class Sub(int):
        def __int__(self):
            for lst in records[0].solution["z"][0][0]:
                lst.clear()
            records[0].solution["z"][0][1].clear()
            return int.__int__(self)

    seen = []

    def fake_eval(sample, artifact):
        seen.append(dict(sample))
        return {"c": {(): 1.0}}

    monkeypatch.setattr(fm, "Record", KeptRecord)
    monkeypatch.setattr(cqmgen, "eval_constraint", fake_eval)
    rows = [{("z", (Sub(1), 0)): 2, ("z", (0, 1)): 3}]
    result = b.decode_from_cqm_result(Rows(rows, [False]))
    assert seen == [{0: 2, 1: 3}]
    assert result.evaluation.constraint_violations == {"c": [1.0]}


def test_sample_set_record_read_once():
    """The rows of the sample array and the record's columns (counts, feasibility, energy)
    come from one read of the sample set's record: a sample set that gives its rows in
    another order at each read still gets every row's evaluation from that row's own
    solution."""
    x = fm.BinaryVar("x", shape=(3,))
    i = fm.Element("i", belong_to=(0, 3))
    c = [1.0, 2.0, 4.0]
    p = fm.Problem("p")
    p += fm.sum(i, fm.Placeholder("c", ndim=1)[i] * x[i])
    p += fm.Constraint("one", fm.sum(i, x[i]) <= 1)
    builder = cqmgen.transpile_cqmgen_cqm(compile_model(p, {"c": c}, {}))
    real = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    reads = []
    result = builder.decode_from_cqm_result(rotating_sample_set(real, reads))
    assert len(reads) > 1
    ev = result.evaluation
    for r, triple in enumerate(result.record.solution["x"]):
        xs = dense(triple, 3)
        assert ev.objective[r] == ev.energy[r] == sum(ci * xi for ci, xi in zip(c, xs))
        assert ev.constraint_violations["one"][r] == max(0.0, sum(xs) - 1)
