"""Knapsack: choose items of greatest total value whose total weight stays within the capacity."""

import formara as fm


def build_problem() -> fm.Problem:
    """Maximise the value of the chosen items subject to one capacity inequality."""
    v = fm.Placeholder("v", ndim=1)
    w = fm.Placeholder("w", ndim=1)
    capacity = fm.Placeholder("capacity")
    n = v.len_at(0)
    x = fm.BinaryVar("x", shape=(n,))
    i = fm.Element("i", belong_to=n)

    problem = fm.Problem("knapsack", sense=fm.ProblemSense.MAXIMIZE)
    problem += fm.sum(i, v[i] * x[i])
    problem += fm.Constraint("capacity", fm.sum(i, w[i] * x[i]) <= capacity)
    return problem


def instance_data() -> dict:
    """Five items as plain lists and an integer capacity."""
    return {"v": [10, 13, 18, 31, 7], "w": [11, 15, 20, 35, 10], "capacity": 47}
