import numpy as np
import pytest

import formara as fm


def test_addition_and_subtraction_build_add_nodes(m):
    a, b, c = m.x[m.i, m.j], m.d[m.i, m.j], m.n
    s = a + b - c
    assert isinstance(s, fm.AddOp) and len(s.terms) == 3
    assert s.terms[0] is a and s.terms[1] is b
    neg = s.terms[2]
    assert isinstance(neg, fm.MulOp) and neg.terms[0].value == -1 and neg.terms[1] is c
    inner = a + b
    outer = inner + c
    assert len(inner.terms) == 2 and len(outer.terms) == 3  # operands are never changed
    right = a + (b + c)
    assert len(right.terms) == 2 and isinstance(right.terms[1], fm.AddOp)


@pytest.mark.parametrize("build, cls, attrs", [
    (lambda a, b: a * b, fm.MulOp, "terms"),
    (lambda a, b: a / b, fm.MulOp, "terms"),
    (lambda a, b: a ** b, fm.PowOp, ("base", "exponent")),
    (lambda a, b: a % b, fm.ModOp, ("left", "right")),
    (lambda a, b: a == b, fm.EqualOp, ("left", "right")),
    (lambda a, b: a != b, fm.NotEqualOp, ("left", "right")),
    (lambda a, b: a <= b, fm.LessThanEqualOp, ("left", "right")),
    (lambda a, b: a >= b, fm.GreaterThanEqualOp, ("left", "right")),
    (lambda a, b: a < b, fm.LessThanOp, ("left", "right")),
    (lambda a, b: a > b, fm.GreaterThanOp, ("left", "right")),
])
def test_binary_operators(m, build, cls, attrs):
    a, b = m.x[m.i, m.j], m.n
    node = build(a, b)
    assert type(node) is cls
    if attrs == "terms":
        assert node.terms[0] is a
    else:
        assert getattr(node, attrs[0]) is a and getattr(node, attrs[1]) is b


def test_division_is_a_product_with_a_reciprocal(m):
    q = m.n / m.d[m.i, m.j]
    assert isinstance(q.terms[1], fm.PowOp) and q.terms[1].base is not None and q.terms[1].exponent.value == -1


@pytest.mark.parametrize("build, cls, first", [
    (lambda e: 2 + e, fm.AddOp, 2),
    (lambda e: 2 - e, fm.AddOp, 2),
    (lambda e: 2 * e, fm.MulOp, 2),
    (lambda e: 2.5 / e, fm.MulOp, 2.5),
    (lambda e: np.float64(3) * e, fm.MulOp, 3.0),
    (lambda e: np.int64(3) + e, fm.AddOp, 3),
    (lambda e: 2 ** e, fm.PowOp, 2),
    (lambda e: 7 % e, fm.ModOp, 7),
])
def test_numbers_on_the_left(m, build, cls, first):
    node = build(m.n)
    assert type(node) is cls
    lead = {fm.PowOp: "base", fm.ModOp: "left"}.get(cls)
    lead = getattr(node, lead) if lead else node.terms[0]
    assert isinstance(lead, fm.NumberLit) and lead.value == first


def test_reversed_comparison_with_a_number(m):
    node = 3 <= m.n
    assert isinstance(node, fm.GreaterThanEqualOp) and node.left is m.n and node.right.value == 3


def test_unary_and_function_nodes(m):
    e = m.d[m.i, m.j]
    neg = -e
    assert isinstance(neg, fm.MulOp) and neg.terms[0].value == -1 and neg.terms[1] is e
    assert (-fm.NumberLit(2)).value == -2
    assert +e is e
    for fn, cls in [(abs, fm.AbsOp), (fm.abs, fm.AbsOp), (fm.ceil, fm.CeilOp), (fm.floor, fm.FloorOp),
                    (fm.ln, fm.LnOp), (fm.log, fm.LnOp), (fm.log2, fm.Log2Op), (fm.log10, fm.Log10Op)]:
        node = fn(e)
        assert type(node) is cls and node.operand is e
    assert fm.max(e, 0).terms[0] is e and isinstance(fm.max([e, 1, m.n]), fm.MaxOp)
    assert isinstance(fm.min(e, m.n), fm.MinOp) and len(fm.min(e, m.n).terms) == 2


def test_sum_and_prod(m):
    body = m.d[m.i, m.j] * m.x[m.i, m.j]
    s = fm.sum(m.i, body)
    assert isinstance(s, fm.SumOp) and s.index is m.i and s.operand is body and s.condition is None
    nested = fm.sum([m.i, (m.j, m.j != m.i)], body)
    assert nested.index is m.i and nested.condition is None
    assert nested.operand.index is m.j and isinstance(nested.operand.condition, fm.NotEqualOp)
    filtered = fm.sum([m.i, (m.j, m.j != m.i)], body, where=m.d[m.i, m.j] > 0)
    cond = filtered.operand.condition
    assert isinstance(cond, fm.AndOp) and [type(c) for c in cond.terms] == [fm.NotEqualOp, fm.GreaterThanOp]
    p = fm.prod(m.i, m.y[m.i], where=m.i < 2)
    assert isinstance(p, fm.ProdOp) and isinstance(p.condition, fm.LessThanOp)
    assert isinstance(fm.SumOp(m.i, 1), fm.SumOp)


def test_logical_combinations(m):
    a, b, c = m.i != m.j, m.i < m.n, m.j > 0
    both = a & b
    assert isinstance(both, fm.AndOp) and both.terms == [a, b]
    assert (both & c).terms == [a, b, c] and both.terms == [a, b]
    assert isinstance(a | b, fm.OrOp) and isinstance(a ^ b, fm.XorOp)
    mixed = (a & b) | c
    assert isinstance(mixed, fm.OrOp) and isinstance(mixed.terms[0], fm.AndOp)
    assert fm.AndOp([]).terms == []


@pytest.mark.parametrize("build, error, match", [
    (lambda m: m.n + "a", TypeError, "unsupported operand"),
    (lambda m: m.n + None, TypeError, "unsupported operand"),
    (lambda m: m.n * True, TypeError, "unsupported operand"),
    (lambda m: [1] - m.n, TypeError, "unsupported operand"),
    (lambda m: m.n == "a", TypeError, "cannot compare"),
    (lambda m: m.n != None, TypeError, "cannot compare"),  # noqa: E711
    (lambda m: m.d + 1, ValueError, "dimension"),
    (lambda m: 1 + m.d[m.i], ValueError, "dimension"),
    (lambda m: m.x <= 1, ValueError, "dimension"),
    (lambda m: m.n // 2, TypeError, "floor"),
    (lambda m: bool(m.n == 1), TypeError, "truth value"),
    (lambda m: bool(m.n), TypeError, "truth value"),
    (lambda m: 0 <= m.n <= 5, TypeError, "truth value"),
    (lambda m: (m.n == 1) and (m.n == 2), TypeError, "truth value"),
    (lambda m: (m.n == 1) & m.n, TypeError, "unsupported operand"),
    (lambda m: list(m.x), TypeError, "not iterable"),
    (lambda m: fm.sum(m.n, m.n), TypeError, "runs over elements"),
    (lambda m: fm.sum([], m.n), ValueError, "at least one"),
    (lambda m: fm.sum([m.i, m.i], m.n), ValueError, "twice"),
    (lambda m: fm.sum(m.i, m.n, where=m.n), TypeError, "comparison"),
    (lambda m: fm.sum((m.i, m.j, m.n), m.n), ValueError, "element, condition"),
    (lambda m: fm.max(m.n), ValueError, "two terms"),
    (lambda m: fm.AndOp([m.n]), TypeError, "comparison"),
    (lambda m: fm.AddOp(m.n), TypeError, "list"),
    (lambda m: fm.Range(0, m.d), ValueError, "dimension"),
])
def test_operator_errors(m, build, error, match):
    with pytest.raises(error, match=match):
        build(m)


def test_nodes_hash_by_identity(m):
    assert len({m.n, m.i, m.n}) == 2
    assert {m.n: 1}[m.n] == 1
