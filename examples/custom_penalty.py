"""Pick exactly K cheap items, the cardinality held by a custom penalty term instead of a constraint."""

import formara as fm


def build_problem() -> fm.Problem:
    """Minimise the cost of the chosen items plus the penalty (number chosen - K) squared."""
    c = fm.Placeholder("c", ndim=1)
    K = fm.Placeholder("K")
    n = c.len_at(0)
    x = fm.BinaryVar("x", shape=(n,))
    i = fm.Element("i", belong_to=n)

    problem = fm.Problem("custom_penalty")
    problem += fm.sum(i, c[i] * x[i])
    problem += fm.CustomPenaltyTerm("choose_k", (fm.sum(i, x[i]) - K) ** 2)
    return problem


def instance_data() -> dict:
    """Six item costs and K = 2."""
    return {"c": [4.0, 1.0, 3.0, 2.0, 5.0, 1.5], "K": 2}
