"""Solving built models with CBC and decoding them into sample sets."""
import types

import mip
import numpy as np
import pytest

import formara as fm
from formara_transpiler.core.mip import transpile_linprog



def solve(builder):
    model = builder.get_model()
    model.verbose = 0
    return model.optimize(), model


def solution(sample_set, label, k=0):
    indices, values, shape = sample_set.record.solution[label][k]
    return dict(zip(zip(*indices), values)) if indices else {(): v for v in values}, shape


def test_knapsack_solved_and_decoded(knapsack_artifact):
    builder = transpile_linprog(knapsack_artifact)
    status, model = solve(builder)
    assert status == mip.OptimizationStatus.OPTIMAL
    ss = builder.decode_from_mip(status, model)
    assert isinstance(ss, fm.SampleSet)
    assert solution(ss, "x") == ({(0,): 1.0, (3,): 1.0}, (5,))
    assert ss.record.num_occurrences == [1]
    ev = ss.evaluation
    assert ev.objective == [42.0]
    assert ev.constraint_violations == {"capacity": [0.0]}
    assert ev.constraint_forall["capacity"].shape == (1, 0)
    assert list(ev.constraint_values[0]) == ["capacity"]
    np.testing.assert_array_equal(ev.constraint_values[0]["capacity"], [0.0])


def test_integer_bounds_solved_and_decoded(bounds_artifact):
    builder = transpile_linprog(bounds_artifact)
    status, model = solve(builder)
    ss = builder.decode_from_mip(status, model)
    # y0 = 4 and y1 = 3 are the cheapest units; one more from y2 (4) beats s (5)
    assert solution(ss, "y") == ({(0,): 4.0, (1,): 3.0, (2,): 1.0}, (3,))
    assert solution(ss, "s") == ({}, ())  # zero is left out of the record
    ev = ss.evaluation
    assert ev.objective == [22.0]
    assert ev.constraint_violations == {"demand": [0.0], "balance": [0.0]}
    np.testing.assert_array_equal(ev.constraint_forall["balance"], [[1], [2]])
    np.testing.assert_array_equal(ev.constraint_values[0]["balance"], [0.0, 0.0])


@pytest.mark.parametrize("status", [mip.OptimizationStatus.OPTIMAL,
                                    mip.OptimizationStatus.FEASIBLE])
def test_objective_constant_reported_for_every_status(mixed_artifact, status):
    # z0 == z1, z0 + z1 >= 1: z = (0.5, 0.5), objective 0.5 + 1 + 5
    builder = transpile_linprog(mixed_artifact)
    solved, model = solve(builder)
    assert solved == mip.OptimizationStatus.OPTIMAL and model.objective_value == 1.5
    ss = builder.decode_from_mip(status, model)
    assert list(ss.evaluation.objective) == [6.5]
    z, _ = solution(ss, "z")
    assert z == pytest.approx({(0,): 0.5, (1,): 0.5})


def test_non_optimal_status_is_evaluated_from_the_polynomials(bounds_artifact):
    builder = transpile_linprog(bounds_artifact)
    status, model = solve(builder)
    ss = builder.decode_from_mip(mip.OptimizationStatus.FEASIBLE, model)
    ev = ss.evaluation
    assert ev.objective.dtype == np.float64 and list(ev.objective) == [22.0]
    assert ev.constraint_violations == {"demand": [0.0], "balance": [0.0]}
    assert ev.penalty == {}


def test_infeasible_model_has_no_samples(bounds_artifact):
    bounds_artifact.constraint["demand"][()].constant = 100.0  # y + s >= 100 cannot hold
    builder = transpile_linprog(bounds_artifact)
    status, model = solve(builder)
    assert status == mip.OptimizationStatus.INFEASIBLE
    ss = builder.decode_from_mip(status, model)
    assert ss.record.num_occurrences == [] and ss.record.solution == {"y": [], "s": []}
    assert list(ss.evaluation.objective) == []
    assert ss.evaluation.constraint_values == []


def test_optimal_without_solutions_keeps_forall_rows(bounds_artifact):
    builder = transpile_linprog(bounds_artifact)
    model = builder.get_model()  # never solved: no solution reported
    ss = builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, model)
    ev = ss.evaluation
    assert ev.objective == [] and ev.constraint_values == []
    assert ev.constraint_violations == {"demand": [], "balance": []}
    assert set(ev.constraint_forall) == {"demand", "balance"}


def test_fixed_variable_reaches_record(compile_problem):
    x = fm.BinaryVar("x", shape=(3,))
    p = fm.Problem("fixed", sense=fm.ProblemSense.MAXIMIZE)
    p += x[0] + 2 * x[1] + 3 * x[2]
    p += fm.Constraint("c", x[0] + x[2] <= 1)
    artifact = compile_problem(p, fixed={"x": {(1,): 1}})
    builder = transpile_linprog(artifact)
    assert [v.name for v in builder.get_model().vars] == ["x_0", "x_2"]
    status, model = solve(builder)
    ss = builder.decode_from_mip(status, model)
    assert solution(ss, "x") == ({(2,): 1.0, (1,): 1}, (3,))
    # the fixed entry's 2 is part of the compiled constant, reported back
    assert ss.evaluation.objective == [5.0]


def test_names_with_underscores_and_callers_own_variables(compile_problem):
    a = fm.BinaryVar("a", shape=(2,))
    a_1 = fm.BinaryVar("a_1")
    p = fm.Problem("names", sense=fm.ProblemSense.MAXIMIZE)
    p += a[1] + 2 * a_1
    p += fm.Constraint("c", a[1] + a_1 <= 1)
    artifact = compile_problem(p)
    own = mip.Model(name="own", sense=mip.MAXIMIZE, solver_name="CBC")
    own.add_var("helper", lb=0, ub=1)
    builder = transpile_linprog(artifact, mip_model=own)
    assert [v.name for v in own.vars] == ["helper", "a_1", "a_1_"]
    status, model = solve(builder)
    ss = builder.decode_from_mip(status, model)
    assert solution(ss, "a") == ({}, (2,))
    assert solution(ss, "a_1") == ({(): 1.0}, ())


class PoolModel:
    """The reading side of a solved mip model with a solution pool, which CBC does not fill
    for models this small: per-solution values through `xi`, the pool's objective values."""

    def __init__(self, names, pool, objective_values):
        self.vars = [types.SimpleNamespace(name=n, x=pool[0][k],
                                           xi=lambda i, k=k: pool[i][k])
                     for k, n in enumerate(names)]
        self.num_solutions = len(pool)
        self.objective_values = objective_values
        self.objective_value = objective_values[0] if objective_values else None


def test_each_pool_solution_gets_its_own_sample(knapsack_artifact):
    builder = transpile_linprog(knapsack_artifact)
    names = [v.name for v in builder.get_model().vars]
    pool = [[1.0, 0.0, 0.0, 1.0, 0.0], [1.0, 1.0, 1.0, 0.0, 0.0]]
    ss = builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, PoolModel(names, pool, [42.0, 41.0]))
    assert solution(ss, "x", 0)[0] == {(0,): 1.0, (3,): 1.0}
    assert solution(ss, "x", 1)[0] == {(0,): 1.0, (1,): 1.0, (2,): 1.0}
    assert ss.evaluation.objective == [42.0, 41.0]
    assert ss.evaluation.constraint_violations == {"capacity": [0.0, 0.0]}
    assert len(ss.evaluation.constraint_values) == 2


@pytest.mark.parametrize("artifact, pool, objectives", [
    # maximisation: the pool reports its figures with the sign of the solver's minimisation
    ("knapsack_artifact", [[1.0, 0.0, 0.0, 1.0, 0.0], [1.0, 1.0, 1.0, 0.0, 0.0],
                           [0.0, 0.0, 0.0, 1.0, 1.0]], [42.0, 41.0, 39.0]),
    # minimisation: y = (4, 3, 1), s = 0 and y = (2, 3, 0), s = 3
    ("bounds_artifact", [[4.0, 3.0, 1.0, 0.0], [2.0, 3.0, 0.0, 3.0]], [22.0, 27.0]),
])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_pool_objectives_are_the_solutions_own_in_either_sense(request, artifact, pool,
                                                              objectives, sign):
    builder = transpile_linprog(request.getfixturevalue(artifact))
    names = [v.name for v in builder.get_model().vars]
    model = PoolModel(names, pool, [sign * v for v in objectives])
    ss = builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, model)
    assert ss.evaluation.objective == objectives
    assert all(type(v) is float for v in ss.evaluation.objective)
    assert len(ss.record.num_occurrences) == len(pool)


@pytest.mark.parametrize("status", [mip.OptimizationStatus.OPTIMAL,
                                    mip.OptimizationStatus.FEASIBLE])
def test_objective_values_must_be_a_list(knapsack_artifact, status):
    builder = transpile_linprog(knapsack_artifact)
    model = PoolModel([], [[], []], (1.0, 2.0))
    with pytest.raises(TypeError) as info:
        builder.decode_from_mip(status, model)
    assert str(info.value) == "Expected list, got tuple"


def test_decode_argument_count(knapsack_artifact):
    builder = transpile_linprog(knapsack_artifact)
    with pytest.raises(TypeError) as info:
        builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL)
    assert str(info.value) == "decode_from_mip() takes exactly 3 positional arguments (2 given)"
    ss = builder.decode_from_mip(model=builder.get_model(), status=None)
    assert ss.record.num_occurrences == []
