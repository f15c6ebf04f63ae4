import pytest

import formara as fm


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
