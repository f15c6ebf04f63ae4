"""Instance data shared by the benchmarks: the travelling salesman on random points and the
knapsack with random integer values and weights. Each takes the caller's random generator, so a
script that draws several instances from one generator gets the same data as before."""
import numpy as np


def tsp_distances(n, rng):
    """Euclidean distances between n random points in the unit square (an n x n float array)."""
    points = rng.random((n, 2))
    return np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)


def knapsack_data(items, rng):
    """Values and weights from 1 to 99 and a capacity of a quarter of the items' count times 10."""
    return {"v": rng.integers(1, 100, items), "w": rng.integers(1, 100, items), "capacity": 25 * items // 10}
