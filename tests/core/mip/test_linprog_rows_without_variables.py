"""Constraint instances whose row holds no variable (every entry fixed, terms that cancel, a
zero factor): CBC aborts the process on such a row, so the builder leaves out one that holds
and turns one that cannot hold into a row that makes the model infeasible. The solves run
in a fresh interpreter, so that an abort fails the test instead of ending the run."""
import json
import subprocess
import sys
from pathlib import Path

import mip
import pytest

import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.mip import transpile_linprog

x = fm.BinaryVar("x", shape=(2,))
y = fm.BinaryVar("y")
m = fm.Placeholder("m", ndim=1)
i = fm.Element("i", belong_to=m.len_at(0))
FIXED = {"x": {(0,): 1, (1,): 0}}

# name: the constraint c, the fixed values, the model's row names, the status CBC reports
# and, when solved, the objective (y + x[0] + x[1], maximised)
CASES = {
    "fixed entries that hold": (x[0] + x[1] <= 1, FIXED, [], "OPTIMAL", 2.0),
    "fixed entries that cannot hold": (x[0] + x[1] >= 2, FIXED, ["c_"], "INFEASIBLE", None),
    "terms that cancel": (x[0] - x[0] <= 1, {}, [], "OPTIMAL", 3.0),
    "terms that cancel, equal to one": (x[0] - x[0] == 1, {}, ["c_"], "INFEASIBLE", None),
    "terms that cancel, equal to zero": (x[0] - x[0] == 0, {}, [], "OPTIMAL", 3.0),
    "a zero factor": (0 * (x[0] + x[1]) <= 1, {}, [], "OPTIMAL", 3.0),
    "a zero factor that cannot hold": (0 * (x[0] + x[1]) >= 1, {}, ["c_"], "INFEASIBLE", None),
    "a zero factor at the limit": (0 * (x[0] + x[1]) >= 0, {}, [], "OPTIMAL", 3.0),
    # m = [0, 1]: instance 0 holds without a variable and is left out, instance 1 is a row
    "one instance of several": ((m[i] * x[i] <= 0, [i]), {}, ["c_1"], "OPTIMAL", 2.0),
}


def build(name):
    """The builder of the case: y + x[0] + x[1] maximised subject to its constraint c."""
    constraint, fixed, _, _, _ = CASES[name]
    constraint, forall = constraint if isinstance(constraint, tuple) else (constraint, None)
    problem = fm.Problem("rows", sense=fm.ProblemSense.MAXIMIZE)
    problem += y + x[0] + x[1]
    problem += fm.Constraint("c", constraint, forall=forall)
    return transpile_linprog(compile_model(problem, {"m": [0, 1]} if forall else {}, fixed))


def solve_and_report(name):
    """Run in the fresh interpreter: solve the case's model and print what came out."""
    builder = build(name)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    evaluation = builder.decode_from_mip(status, model).evaluation
    print(json.dumps({
        "status": status.name,
        "objective": list(evaluation.objective),
        "violations": evaluation.constraint_violations,
        "forall": (evaluation.constraint_forall["c"].tolist()
                   if status == mip.OptimizationStatus.OPTIMAL else None),
    }))


@pytest.fixture(name="solved")
def solved_fixture(package_env, tmp_path):
    def run(name):
        code = ("import sys; sys.path.insert(0, sys.argv[1]); "
                "from test_linprog_rows_without_variables import solve_and_report; "
                "solve_and_report(sys.argv[2])")
        done = subprocess.run([sys.executable, "-c", code, str(Path(__file__).parent), name],
                              cwd=tmp_path, env=package_env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        return json.loads(done.stdout.strip().splitlines()[-1])
    return run


@pytest.mark.parametrize("name", CASES)
def test_solved_without_abort(solved, name):
    constraint, _, _, status, objective = CASES[name]
    report = solved(name)
    assert report["status"] == status
    if status == "OPTIMAL":
        assert report["objective"] == [objective]
        assert report["violations"] == {"c": [0.0]}
        # the decoding lists every instance, the ones left out of the model too
        assert report["forall"] == ([[0], [1]] if isinstance(constraint, tuple) else [[]])
    else:
        assert report["objective"] == [] and report["violations"] == {"c": []}


@pytest.mark.parametrize("name", CASES)
def test_rows_of_the_model(name):
    _, _, rows, _, _ = CASES[name]
    model = build(name).get_model()
    assert [c.name for c in model.constrs] == rows
    # a row that cannot hold stands over one continuous variable fixed at 0, whose name no
    # decision variable can have (theirs hold "_")
    extra = [v for v in model.vars if "_" not in v.name]
    if "INFEASIBLE" in CASES[name]:
        (v,) = extra
        assert (v.var_type, v.lb, v.ub) == (mip.CONTINUOUS, 0.0, 0.0)
        (row,) = model.constrs
        assert {u.name: k for u, k in row.expr.expr.items()} == {v.name: 1}
    else:
        assert extra == []
