import pytest

import formara as fm


def test_empty_problem_has_a_zero_objective_and_empty_maps():
    p = fm.Problem("")
    assert p.name == "" and p.sense is fm.ProblemSense.MINIMIZE
    assert isinstance(p.objective, fm.NumberLit) and p.objective.value == 0
    assert p.constraints == {} and p.custom_penalty_terms == {}


def test_iadd_files_each_kind_of_item(m):
    p = fm.Problem("p")
    p0 = p
    obj = fm.sum(m.i, m.y[m.i])
    c1 = fm.Constraint("b", m.y[0] <= 3)
    c2 = fm.Constraint("a", fm.sum(m.j, m.x[m.i, m.j]) == 1, forall=[m.i])
    pen = fm.CustomPenaltyTerm("pen", m.y[m.i] ** 2, forall=m.i)
    p += obj
    p += c1
    p += c2
    p += pen
    assert p is p0
    assert p.objective is obj
    assert list(p.constraints) == ["b", "a"] and p.constraints["a"] is c2
    assert p.custom_penalty_terms == {"pen": pen}


def test_objective_additions_are_summed(m):
    p = fm.Problem("p")
    p += m.y[0]
    p += 2
    p += m.y[1]
    assert isinstance(p.objective, fm.AddOp) and len(p.objective.terms) == 3
    assert str(p.objective) == "y[0] + 2 + y[1]"


def test_constraint_attributes_and_forall_forms(m):
    cond = m.i != m.j
    c = fm.Constraint("c", m.x[m.i, m.j] >= 0, forall=[m.i, (m.j, cond), (m.t, None)])
    assert c.name == "c" and isinstance(c.expression, fm.GreaterThanEqualOp)
    assert c.forall == [(m.i, None), (m.j, cond), (m.t, None)]
    assert all(type(entry) is tuple for entry in c.forall)
    assert fm.Constraint("d", m.n == 1).forall == []
    assert fm.Constraint("e", m.n == 1, forall=(m.i, m.j)).forall == [(m.i, None), (m.j, None)]
    pen = fm.CustomPenaltyTerm("p", 3)
    assert isinstance(pen.expression, fm.NumberLit) and pen.forall == []


@pytest.mark.parametrize("make, error, match", [
    (lambda m: fm.Problem(None), TypeError, "name must be a str"),
    (lambda m: fm.Problem(1), TypeError, "name must be a str"),
    (lambda m: fm.Problem("p", sense="min"), TypeError, "sense"),
    (lambda m: fm.Constraint(1, m.n == 1), TypeError, "label must be a str"),
    (lambda m: fm.Constraint("", m.n == 1), ValueError, "empty"),
    (lambda m: fm.Constraint("c", m.n), TypeError, "comparison"),
    (lambda m: fm.Constraint("c", m.n < 1), TypeError, "==, <= or >="),
    (lambda m: fm.Constraint("c", m.n != 1), TypeError, "==, <= or >="),
    (lambda m: fm.Constraint("c", (m.n == 1) & (m.n <= 2)), TypeError, "==, <= or >="),
    (lambda m: fm.Constraint("c", True), TypeError, "comparison"),
    (lambda m: fm.Constraint("c", m.n == 1, forall=m.n), TypeError, "forall"),
    (lambda m: fm.Constraint("c", m.n == 1, forall=[m.n]), TypeError, "elements"),
    (lambda m: fm.Constraint("c", m.n == 1, forall=[(m.i, m.n)]), TypeError, "comparison"),
    (lambda m: fm.Constraint("c", m.n == 1, forall=[[m.i, m.i > 0]]), TypeError, "elements"),
    (lambda m: fm.Constraint("c", m.n == 1, forall=[(m.i,)]), ValueError, "element, condition"),
    (lambda m: fm.Constraint("c", m.n == 1, forall=(m.i, m.i > 0)), TypeError, "must be paired with its element"),
    (lambda m: fm.Constraint("c", m.n == 1, forall=[m.i, m.i]), ValueError, "twice"),
    (lambda m: fm.CustomPenaltyTerm("p", m.n == 1), TypeError, "use Constraint"),
    (lambda m: fm.CustomPenaltyTerm("p", m.d), ValueError, "dimension"),
    (lambda m: fm.CustomPenaltyTerm(None, m.n), TypeError, "label"),
])
def test_construction_errors(m, make, error, match):
    with pytest.raises(error, match=match):
        make(m)


@pytest.mark.parametrize("item, error, match", [
    (lambda m: fm.Constraint("c", m.n == 1), ValueError, "already has a constraint labelled `c`"),
    (lambda m: fm.CustomPenaltyTerm("q", m.n), ValueError, "already has a custom penalty labelled `q`"),
    (lambda m: m.n == 2, TypeError, "give it a label"),
    (lambda m: "objective", TypeError, "cannot add str"),
    (lambda m: None, TypeError, "cannot add NoneType"),
    (lambda m: True, TypeError, "cannot add bool"),
    (lambda m: m.x, ValueError, "dimension"),
])
def test_iadd_refuses(m, item, error, match):
    p = fm.Problem("p")
    p += fm.Constraint("c", m.n == 1)
    p += fm.CustomPenaltyTerm("q", m.n)
    before = (dict(p.constraints), dict(p.custom_penalty_terms), p.objective)
    with pytest.raises(error, match=match):
        p += item(m)
    assert (p.constraints, p.custom_penalty_terms, p.objective) == before


def test_same_label_may_name_a_constraint_and_a_penalty(m):
    p = fm.Problem("p")
    p += fm.Constraint("k", m.n == 1)
    p += fm.CustomPenaltyTerm("k", m.n)
    assert "k" in p.constraints and "k" in p.custom_penalty_terms
