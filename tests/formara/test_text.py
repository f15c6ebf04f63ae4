import math
import random

import numpy as np
import pytest

import formara as fm
import reference_text


@pytest.mark.parametrize("build, text", [
    (lambda m: m.x[m.i, m.t], "x[i, t]"),
    (lambda m: m.x[m.i][m.t], "x[i, t]"),
    (lambda m: m.d.len_at(0), "len_at(d, 0)"),
    (lambda m: m.E[m.i].len_at(0), "len_at(E[i], 0)"),
    (lambda m: fm.sum(m.i, m.d[m.i, m.j] * m.x[m.i, m.j]), "sum(i in n, d[i, j] * x[i, j])"),
    (lambda m: fm.sum(m.t, m.y[m.t]), "sum(t in range(1, n), y[t])"),
    (lambda m: fm.sum([m.i, (m.j, m.j != m.i)], m.d[m.i, m.j]), "sum(i in n, sum(j in n if j != i, d[i, j]))"),
    (lambda m: fm.prod(m.i, m.y[m.i] + 1), "prod(i in n, y[i] + 1)"),
    (lambda m: m.n - m.d[m.i, m.j] + 1, "n - d[i, j] + 1"),
    (lambda m: m.n - (m.d[m.i, m.j] + 1), "n - (d[i, j] + 1)"),
    (lambda m: m.n + -3, "n - 3"),
    (lambda m: -m.n + 2, "-n + 2"),
    (lambda m: 2 * (m.n + 1), "2 * (n + 1)"),
    (lambda m: m.n * (m.n * m.n), "n * (n * n)"),
    (lambda m: m.n * m.n * m.n, "n * n * n"),
    (lambda m: -(m.n + 1), "-(n + 1)"),
    (lambda m: m.n / (m.n + 1), "n / (n + 1)"),
    (lambda m: m.n / m.n ** 2, "n / n ** 2"),
    (lambda m: (-m.n) ** 2, "(-n) ** 2"),
    (lambda m: m.n ** -1, "n ** -1"),
    (lambda m: (m.n ** 2) ** 3, "(n ** 2) ** 3"),
    (lambda m: m.n % (m.n * 2), "n % (n * 2)"),
    (lambda m: (m.n + 1) % 2, "(n + 1) % 2"),
    (lambda m: fm.ceil(m.n / 2) + abs(m.n), "ceil(n / 2) + abs(n)"),
    (lambda m: fm.ln(m.n) * fm.log2(m.n) * fm.log10(m.n), "ln(n) * log2(n) * log10(n)"),
    (lambda m: fm.max(m.n, 0) - fm.min(m.n, 1), "max(n, 0) - min(n, 1)"),
    (lambda m: 2.5 * m.n, "2.5 * n"),
    (lambda m: m.x[m.i, m.j] >= 1, "x[i, j] >= 1"),
    (lambda m: (m.i != m.j) & (m.j < m.n), "(i != j) & (j < n)"),
    (lambda m: (m.i != m.j) | (m.j < m.n) | (m.i > 0), "(i != j) | (j < n) | (i > 0)"),
    (lambda m: ((m.i != m.j) & (m.j < m.n)) ^ (m.i > 0), "((i != j) & (j < n)) ^ (i > 0)"),
])
def test_text_forms(m, build, text):
    assert str(build(m)) == text


def test_repr_names_the_class(m):
    assert repr(m.x[m.i, m.j]) == "Subscript(x[i, j])"
    assert repr(m.n == 1) == "EqualOp(n == 1)"


def test_problem_text(m):
    p = fm.Problem("demo", sense=fm.ProblemSense.MAXIMIZE)
    p += fm.sum(m.i, m.y[m.i])
    p += fm.Constraint("cap", fm.sum(m.i, m.y[m.i]) <= 10)
    p += fm.Constraint("row", fm.sum(m.j, m.x[m.i, m.j]) == 1, forall=[(m.i, m.i > 0)])
    p += fm.CustomPenaltyTerm("pen", (m.y[m.i] - 1) ** 2, forall=[m.i])
    assert str(p) == "\n".join([
        "Problem: demo",
        "  maximize  sum(i in n, y[i])",
        "  subject to",
        "    cap: sum(i in n, y[i]) <= 10",
        "    row: sum(j in n, x[i, j]) == 1  forall i in n if i > 0",
        "  penalties",
        "    pen: (y[i] - 1) ** 2  forall i in n",
    ])
    assert repr(p).startswith("Problem(name='demo'")
    assert m.y.describe() == "y: integer, shape (n,), 0 <= y <= 5"


# ----- the text of random trees against the reference recursion ---------------------------------------------------

class _Trees:
    """Random expressions and conditions over a small vocabulary, with every node kind, chains built by
    operators (branching ones too), negated terms, negative and numpy numbers, and the forms built from lists."""

    def __init__(self, rng):
        self.rng = rng
        n = self.n = fm.Placeholder("n")
        self.d = fm.Placeholder("d", ndim=2)
        self.E = fm.Placeholder("E", ndim=2)
        self.x = fm.BinaryVar("x", shape=(n, n))
        self.y = fm.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=n - 1)
        self.i = fm.Element("i", belong_to=n)
        self.j = fm.Element("j", belong_to=(1, n + 1))
        self.t = fm.Element("t", belong_to=fm.Range(self.d.len_at(0), n * 2))
        self.u = fm.Element("u", belong_to=self.E[self.i])

    def number(self):
        return self.rng.choice([0, 1, 2, -1, -3, 2.5, -0.5, -1.0, 1e-05, np.int64(4), np.float64(-2.0)])

    def leaf(self):
        r, i, j = self.rng, self.i, self.j
        return r.choice([
            lambda: self.n, lambda: r.choice([i, j, self.t, self.u]), lambda: fm.NumberLit(self.number()),
            lambda: self.x[r.choice([i, j, 0, 3]), r.choice([j, self.t, 1])], lambda: self.y[r.choice([i, 2])],
            lambda: self.d[i][j], lambda: self.d.len_at(r.choice([0, 1])), lambda: self.E[i].len_at(0),
        ])()

    def operand(self, depth):
        return self.number() if self.rng.random() < 0.15 else self.expr(depth)

    def expr(self, depth):
        r = self.rng
        if depth <= 0 or r.random() < 0.15:
            return self.leaf()
        a, b = self.expr(depth - 1), self.operand(depth - 1)
        make = r.choice([
            lambda: a + b, lambda: a - b, lambda: a * b, lambda: a / b, lambda: a ** b, lambda: a % b,
            lambda: b + a, lambda: b - a, lambda: b * a, lambda: b / a, lambda: b ** a, lambda: b % a,
            lambda: -a, lambda: +a, lambda: -(-a), lambda: abs(a), lambda: math.ceil(a), lambda: math.floor(a),
            lambda: r.choice([fm.ln, fm.log2, fm.log10])(a), lambda: fm.max(a, b, self.leaf()),
            lambda: fm.min([b, a]), lambda: self.chain(depth), lambda: self.branches(depth),
            lambda: fm.AddOp([]), lambda: fm.MulOp([]), lambda: fm.AddOp([a]), lambda: fm.MulOp([a]),
            lambda: fm.MulOp([-1, a, b]), lambda: fm.MulOp([-1, a]), lambda: fm.MulOp([b, -1, a]),
            lambda: fm.AddOp([fm.MulOp([-1, a, b]), -2, fm.MulOp([-1.0, a]), b]),
            lambda: self.x[self.i, self.expr(depth - 1)], lambda: self.y[a],
            lambda: self.reduction(a, depth),
        ])
        return make()

    def chain(self, depth):
        """e = e op term, several times, with a read of `terms` somewhere between."""
        r = self.rng
        e = self.expr(depth - 1)
        for k in range(r.randint(1, 5)):
            term = self.operand(depth - 2)
            e = r.choice([lambda: e + term, lambda: e - term, lambda: e * term, lambda: e / term])()
            if r.random() < 0.2:
                e.terms if isinstance(e, (fm.AddOp, fm.MulOp)) else None
        return e

    def branches(self, depth):
        """Two chains grown from one node."""
        base = self.expr(depth - 1) + self.operand(depth - 2)
        left = base + self.operand(depth - 2)
        right = base - self.operand(depth - 2)
        return self.rng.choice([lambda: left * right, lambda: right + left, lambda: left - (right * -1)])()

    def reduction(self, operand, depth):
        r = self.rng
        index = r.choice([self.i, self.j, self.t, (self.j, self.cond(depth - 2)), [self.i, (self.j, self.j != self.i)]])
        where = self.cond(depth - 2) if r.random() < 0.3 else None
        try:
            return r.choice([fm.sum, fm.prod])(index, operand, where=where)
        except ValueError:  # an element bound twice: the scope check refuses it
            return operand

    def cond(self, depth):
        r = self.rng
        if depth <= 0 or r.random() < 0.4:
            a, b = self.expr(depth - 1), self.operand(depth - 1)
            return r.choice([lambda: a == b, lambda: a != b, lambda: a < b, lambda: a <= b, lambda: a > b,
                             lambda: a >= b, lambda: b <= a])()
        a, b = self.cond(depth - 1), self.cond(depth - 1)
        return r.choice([lambda: a & b, lambda: a | b, lambda: a ^ b, lambda: (a & b) & self.cond(0),
                         lambda: fm.AndOp([]), lambda: fm.OrOp([a]), lambda: fm.XorOp([a, b, a])])()


@pytest.mark.parametrize("seed", range(40))
def test_text_of_random_trees_matches_the_reference(seed):
    trees = _Trees(random.Random(seed))
    for k in range(25):
        node = trees.cond(trees.rng.randint(1, 5)) if k % 4 == 3 else trees.expr(trees.rng.randint(1, 7))
        assert str(node) == reference_text.text(node)
        assert repr(node) == f"{type(node).__name__}({reference_text.text(node)})"


def test_a_node_class_of_ones_own_prints_through_its_text_form(m):
    class Named(fm.Expression):
        def __str__(self):
            return "named"

    class Loud(fm.Placeholder):
        def __str__(self):
            return super().__str__().upper()

    class Bare(fm.Expression):
        pass

    assert str(m.n * (Named() + 1) - Loud("k")) == "n * (named + 1) - K"
    assert str(fm.max(Named(), Loud("k"))) == "max(named, K)"
    bare = Bare()
    assert str(bare + 1) == f"<{__name__}.{Bare.__qualname__} object at {hex(id(bare))}> + 1"
