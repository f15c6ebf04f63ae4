import dataclasses

import pytest

import formara as fm
from formara_transpiler.core.compile import reify
from formara_transpiler.core.substitute import substitutable_expr as subs_expr


def test_problem_records_keep_labels_order_and_forall(items):
    p = fm.Problem("demo", sense=fm.ProblemSense.MAXIMIZE)
    p += fm.sum(items.i, items.c[items.i] * items.x[items.i])
    p += fm.Constraint("second", fm.sum(items.i, items.x[items.i]) >= 1)
    p += fm.Constraint("first", items.x[items.i] <= 1, forall=[(items.i, items.i > 0)])
    p += fm.CustomPenaltyTerm("pen", items.x[items.i], forall=[items.i])

    sp = reify.convert_problem_to_substutitable(problem=p)

    assert isinstance(sp, reify.Problem)
    assert sp.name == "demo"
    assert sp.sense is reify.ProblemSense.MAXIMIZE
    assert list(sp.constraints) == ["second", "first"]
    assert [c.name for c in sp.constraints.values()] == ["second", "first"]
    assert sp.constraints["second"].forall == []
    assert sp.constraints["second"].condition.kind == subs_expr.ConstraintKind.LESSTHANEQUAL
    (element, condition), = sp.constraints["first"].forall
    assert isinstance(element, subs_expr.Element) and element.name == "i"
    assert not isinstance(condition, subs_expr.TrueCondition)
    pen = sp.penalties["pen"]
    assert isinstance(pen, reify.CustomPenalty)
    assert isinstance(pen.forall[0][1], subs_expr.TrueCondition)


def test_records_are_host_data_classes():
    assert [f.name for f in dataclasses.fields(reify.Problem)] == [
        "name", "sense", "objective", "constraints", "penalties"]
    assert [f.name for f in dataclasses.fields(reify.Constraint)] == ["name", "condition", "forall"]
    c = reify.Constraint("a", None, [])
    assert c == reify.Constraint(name="a", condition=None, forall=[])
    assert repr(c) == "Constraint(name='a', condition=None, forall=[])"
    with pytest.raises(TypeError):
        hash(c)
    assert [m.value for m in reify.ProblemSense] == [1, 2]
    assert reify.ProblemSense.MINIMIZE is not fm.ProblemSense.MINIMIZE


@pytest.mark.parametrize("bad", [None, {}, 3])
def test_refuses_what_is_not_a_problem(bad):
    with pytest.raises(ValueError, match="^The input must be a Problem object, not <class '"):
        reify.convert_problem_to_substutitable(bad)


@pytest.mark.parametrize("make", [
    lambda x: x[0] != 1,
    lambda x: x[0] < 1,
    lambda x: x[0] > 1,
])
def test_refuses_comparisons_that_are_not_constraints(items, make):
    constraint = fm.Constraint("c", items.x[0] <= 1)
    constraint.expression = make(items.x)  # formara itself refuses these when building
    p = fm.Problem("p")
    p += constraint
    with pytest.raises(ValueError, match="^The condition must be ConstraintCondition, not "):
        reify.convert_problem_to_substutitable(p)


def test_greater_equal_is_swapped_to_less_equal(items):
    p = fm.Problem("p")
    p += fm.Constraint("c", items.x[0] >= 1)
    cond = reify.convert_problem_to_substutitable(p).constraints["c"].condition
    assert cond.kind == subs_expr.ConstraintKind.LESSTHANEQUAL
    assert isinstance(cond.left, subs_expr.Number)


def test_name_must_be_a_string_or_none(items):
    p = fm.Problem("p")
    p.name = None
    assert reify.convert_problem_to_substutitable(p).name is None
    p.name = 5
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        reify.convert_problem_to_substutitable(p)


def test_two_conversions_share_no_elements(items):
    p = fm.Problem("p")
    p += fm.Constraint("c", items.x[items.i] <= 1, forall=[items.i])
    a = reify.convert_problem_to_substutitable(p).constraints["c"].forall[0][0]
    b = reify.convert_problem_to_substutitable(p).constraints["c"].forall[0][0]
    assert a is not b


def test_array_element_of_the_objective_is_shared_by_a_later_forall():
    values = fm.Placeholder("E", ndim=1)
    e = fm.Element("e", belong_to=values)
    x = fm.BinaryVar("x", shape=(5,))
    p = fm.Problem("p")
    p += fm.sum(e, x[e])
    p += fm.Constraint("c", x[e] <= 1, forall=[e])
    sp = reify.convert_problem_to_substutitable(p)
    (element, _), = sp.constraints["c"].forall
    (reduction,) = sp.objective.extract_type(subs_expr.Folding)
    assert element is reduction.index
