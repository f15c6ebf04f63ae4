"""Rows and objectives of the constrained quadratic model that keep no variable (every entry
fixed, products that cancel) keep their constant on every supported Python. dimod 0.12.22,
the newest release for Python 3.10, evaluates such a row or objective of a constrained model
as 0; the builder asks the dimod in use once whether it does, and where it does, gives each
such row or objective a variable at bias 0 that carries the constant."""
import types

import dimod
import formara as fm
import pytest

from formara_transpiler.core import compile_model
from formara_transpiler.core.dimod import cqmgen


def dimod_keeps_lone_constant(module=dimod):
    cqm = module.ConstrainedQuadraticModel()
    cqm.add_constraint_from_model(module.QuadraticModel(offset=1), ">=", 0, label="c")
    return cqm.constraints["c"].lhs.energy({}) == 1.0


KEEPS = dimod_keeps_lone_constant()


@pytest.fixture
def dropping_dimod(monkeypatch):
    """The builder's dimod, as a release that drops a lone constant would answer its
    question: everything else is the installed dimod's, so the models still evaluate right."""
    fake = types.ModuleType("dimod")
    fake.__dict__.update(dimod.__dict__)

    def quadratic_model(*args, offset=None, **kwargs):
        if offset is None:
            return dimod.QuadraticModel(*args, **kwargs)
        return dimod.QuadraticModel(*args, offset=0, **kwargs)

    fake.QuadraticModel = quadratic_model
    monkeypatch.setattr(cqmgen, "dimod", fake)
    return fake


x = fm.BinaryVar("x", shape=(2,))
z = fm.BinaryVar("z", shape=(3,))
FIXED = {"x": {(0,): 1, (1,): 1}}

# the row without variables, and the violation it has at every sample
LONE_ROWS = {
    "fixed entries that cannot hold": (lambda: x[0] <= 0, 1.0),
    "fixed entries that hold": (lambda: x[0] + x[1] <= 2, 0.0),
    "an equality off by 2": (lambda: x[0] + x[1] == 0, 2.0),
    "a >= that cannot hold": (lambda: x[0] >= 3, 2.0),
    "a zero product that cannot hold": (
        lambda: z[0] * z[1] * z[2] - z[2] * z[1] * z[0] + x[0] <= 0, 1.0),
}


def lone_row_problem(row, first):
    problem = fm.Problem("p")
    problem += z[0] + 2 * z[1] - z[2]
    if not first:
        problem += fm.Constraint("before", z[0] + z[1] <= 2)  # always holds
    problem += fm.Constraint("c", row())
    if first:
        problem += fm.Constraint("after", z[1] + z[2] <= 2)
    return compile_model(problem, {}, FIXED)


@pytest.mark.parametrize("first", [True, False], ids=["lone row first", "lone row second"])
@pytest.mark.parametrize("row, violation", LONE_ROWS.values(), ids=LONE_ROWS.keys())
def test_a_row_without_variables_is_judged_by_its_constant(row, violation, first):
    builder = cqmgen.transpile_cqmgen_cqm(lone_row_problem(row, first))
    model = builder.get_model()
    holds = violation == 0.0
    answers = dimod.ExactCQMSolver().sample_cqm(model)
    assert len(answers) == 8
    assert list(answers.record.is_feasible) == [holds] * 8
    for sample in answers.samples():
        assert model.check_feasible(sample) == holds
        assert abs(model.violations(sample, clip=True)["c_()"]) == violation
    decoded = builder.decode_from_cqm_result(answers)
    assert decoded.evaluation.constraint_violations["c"] == [violation] * 8
    assert decoded.evaluation.objective == list(answers.record.energy)


@pytest.mark.parametrize("sense", [fm.ProblemSense.MINIMIZE, fm.ProblemSense.MAXIMIZE])
@pytest.mark.parametrize("weight", [None, 2.5])
def test_an_objective_without_variables_keeps_its_constant(sense, weight):
    problem = fm.Problem("p", sense=sense)
    problem += x[0] + 2 * x[1]  # 3, every entry fixed
    problem += fm.CustomPenaltyTerm("q", x[0] * x[1] + 1)  # 2, every entry fixed
    problem += fm.Constraint("c", z[0] + z[1] <= 1)
    builder = cqmgen.transpile_cqmgen_cqm(compile_model(problem, {}, FIXED))
    model = builder.get_model(None if weight is None else {"q": weight})
    sign = 1 if sense == fm.ProblemSense.MINIMIZE else -1
    energy = sign * 3 + (weight or 0) * 2
    assert model.objective.energy({v: 0 for v in model.variables}) == energy
    answers = dimod.ExactCQMSolver().sample_cqm(model)
    assert len(answers) == 4 and list(answers.record.energy) == [energy] * 4
    decoded = builder.decode_from_cqm_result(answers)
    assert decoded.evaluation.objective == [sign * energy] * 4
    assert decoded.evaluation.energy == [energy] * 4


def test_a_model_without_any_variable_builds():
    """Every entry fixed: nothing can carry the constants, and nothing is added."""
    problem = fm.Problem("p")
    problem += x[0] + 2 * x[1]
    problem += fm.Constraint("c", x[0] <= 0)
    builder = cqmgen.transpile_cqmgen_cqm(compile_model(problem, {}, FIXED))
    model = builder.get_model()
    assert len(model.variables) == 0
    assert model.constraints["c_()"].lhs.offset == 1 and model.objective.offset == 3


def lone_variables(builder):
    model = builder.get_model()
    return ({label: list(c.lhs.variables) for label, c in model.constraints.items()},
            list(model.objective.variables))


def test_a_carrier_variable_only_where_dimod_needs_one(dropping_dimod, monkeypatch):
    y = fm.IntegerVar("y", lower_bound=-2, upper_bound=5)
    problem = fm.Problem("p")
    problem += x[0]
    problem += fm.Constraint("lone", x[0] + x[1] <= 1)
    problem += fm.Constraint("some", y + z[1] <= 3)
    problem += fm.Constraint("lone2", x[1] >= 0)
    artifact = compile_model(problem, {}, FIXED)
    first = next(iter(artifact.var_map.var_map))
    first_label = (first, next(iter(artifact.var_map.var_map[first])))

    padded = cqmgen.transpile_cqmgen_cqm(artifact)
    model = padded.get_model()
    rows, objective = lone_variables(padded)
    # the model has no variable yet at the first row: the variable map's first entry
    # carries it, and stays the model's first variable for the later row and the objective
    assert rows == {"lone_()": [first_label], "some_()": [("y", ()), ("z", (1,))],
                    "lone2_()": [first_label]}
    assert objective == [first_label]
    assert model.constraints["lone_()"].lhs.linear == {first_label: 0.0}
    assert model.constraints["lone_()"].lhs.offset == 1
    assert padded._objective.linear == {first_label: 0.0} and padded._objective.offset == 1
    if first_label[0] == "y":
        assert model.vartype(first_label) == dimod.INTEGER
        assert (model.lower_bound(first_label), model.upper_bound(first_label)) == (-2, 5)

    # the installed dimod is asked anew once it is bound again
    monkeypatch.setattr(cqmgen, "dimod", dimod)
    rows, objective = lone_variables(cqmgen.transpile_cqmgen_cqm(artifact))
    if KEEPS:
        assert rows == {"lone_()": [], "some_()": [("y", ()), ("z", (1,))], "lone2_()": []}
        assert objective == []
    else:
        assert (rows, objective) == lone_variables(padded)


def test_the_carrier_is_the_models_first_variable(dropping_dimod):
    problem = fm.Problem("p", sense=fm.ProblemSense.MAXIMIZE)
    problem += x[0] - 4
    problem += fm.Constraint("some", z[2] - z[1] >= 0)
    problem += fm.Constraint("lone", x[0] + x[1] == 1)
    builder = cqmgen.transpile_cqmgen_cqm(compile_model(problem, {}, FIXED))
    rows, objective = lone_variables(builder)
    assert rows == {"some_()": [("z", (2,)), ("z", (1,))], "lone_()": [("z", (2,))]}
    assert objective == [("z", (2,))]
    assert builder._objective.linear == {("z", (2,)): 0.0} and builder._objective.offset == 3


@pytest.mark.parametrize("fixed", [{}, FIXED], ids=["no fixed entry", "fixed entries"])
def test_rows_with_variables_are_built_as_they_were(dropping_dimod, monkeypatch, fixed):
    problem = fm.Problem("p")
    problem += z[0] + x[1] * z[1] - 2 * x[0] * z[2]
    problem += fm.Constraint("a", x[0] + z[0] + z[1] <= 2)
    problem += fm.Constraint("b", x[1] * z[2] - z[0] == 0)
    artifact = compile_model(problem, {}, fixed)
    padded = cqmgen.transpile_cqmgen_cqm(artifact).get_model()
    monkeypatch.setattr(cqmgen, "dimod", dimod)
    plain = cqmgen.transpile_cqmgen_cqm(artifact).get_model()
    assert padded.is_equal(plain)
    assert list(padded.variables) == list(plain.variables)
    for label in plain.constraints:
        assert list(padded.constraints[label].lhs.variables) == list(plain.constraints[label].lhs.variables)
