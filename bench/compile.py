"""compile_model throughput: compile time, polynomial terms per second and peak memory for
the travelling salesman at growing sizes and a large knapsack.

Run: PYTHONPATH=src:. python bench/compile.py   (or with the package installed)
"""
import os
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from examples import knapsack, tsp  # noqa: E402
from formara_transpiler.core import compile_model  # noqa: E402
from instances import knapsack_data, tsp_distances  # noqa: E402


def _terms(compiled):
    total = len(compiled.objective.coeff)
    for family in (compiled.constraint, compiled.penalty):
        for instances in family.values():
            total += sum(len(poly.coeff) for poly in instances.values())
    return total


def _measure(label, problem, instance, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        compiled = compile_model(problem, instance)
        best = min(best, time.perf_counter() - start)
    tracemalloc.start()
    compile_model(problem, instance)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    terms = _terms(compiled)
    print(f"{label:<22} {compiled.var_map.var_num:>8} {terms:>10} {best * 1e3:>10.1f} "
          f"{terms / best:>14,.0f} {peak / 2**20:>10.1f}")


def main():
    rng = np.random.default_rng(0)
    print(f"{'model':<22} {'vars':>8} {'terms':>10} {'time ms':>10} {'terms/s':>14} {'peak MiB':>10}")
    for n in (30, 60, 100):
        _measure(f"tsp n={n}", tsp.build_problem(), {"d": tsp_distances(n, rng)}, repeat=3 if n < 100 else 1)
    items = 10_000
    _measure(f"knapsack n={items}", knapsack.build_problem(), knapsack_data(items, rng), repeat=3)


if __name__ == "__main__":
    main()
