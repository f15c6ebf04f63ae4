"""Production planning with integer quantities whose bounds come from the data, one bound per product."""

import numpy as np

import formara as fm


def build_problem() -> fm.Problem:
    """Meet a total demand at least cost; y[i] lies between lo[i] and hi[i], overtime s between 0 and S."""
    cost = fm.Placeholder("cost", ndim=1)
    lo = fm.Placeholder("lo", ndim=1)
    hi = fm.Placeholder("hi", ndim=1)
    demand = fm.Placeholder("demand")
    max_overtime = fm.Placeholder("S")
    n = cost.len_at(0)
    y = fm.IntegerVar("y", shape=(n,), lower_bound=lo, upper_bound=hi)
    s = fm.IntegerVar("s", lower_bound=0, upper_bound=max_overtime)
    i = fm.Element("i", belong_to=n)

    problem = fm.Problem("integer_bounds")
    problem += fm.sum(i, cost[i] * y[i]) + 5 * s
    problem += fm.Constraint("demand", fm.sum(i, y[i]) + s >= demand)
    problem += fm.Constraint("balance", y[i] <= 2 * y[0] + 1, forall=[(i, i > 0)])
    return problem


def instance_data() -> dict:
    """Three products; bounds as numpy integer arrays."""
    return {
        "cost": np.array([3.0, 2.0, 4.0]),
        "lo": np.array([0, 1, 0]),
        "hi": np.array([4, 3, 5]),
        "demand": 8,
        "S": 3,
    }
