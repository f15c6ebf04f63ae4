"""Travelling salesman: visit every city once, one city per time step, shortest closed tour.

x[i, t] = 1 when city i is visited at step t; the tour returns from the last step to the first.
"""

import numpy as np

import formara as fm


def build_problem() -> fm.Problem:
    """The tour-length objective with one-hot constraints over cities and over time steps."""
    d = fm.Placeholder("d", ndim=2)
    n = d.len_at(0)
    x = fm.BinaryVar("x", shape=(n, n))
    i = fm.Element("i", belong_to=n)
    j = fm.Element("j", belong_to=n)
    t = fm.Element("t", belong_to=n)

    problem = fm.Problem("tsp")
    problem += fm.sum([i, j, t], d[i, j] * x[i, t] * x[j, (t + 1) % n])
    problem += fm.Constraint("one_city_per_step", fm.sum(i, x[i, t]) == 1, forall=[t])
    problem += fm.Constraint("one_step_per_city", fm.sum(t, x[i, t]) == 1, forall=[i])
    return problem


def instance_data() -> dict:
    """Four cities on a line at 0, 1, 3 and 6: the distance matrix as a numpy array."""
    positions = np.array([0.0, 1.0, 3.0, 6.0])
    return {"d": np.abs(positions[:, None] - positions[None, :])}
