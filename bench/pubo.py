"""Model -> QUBO for the binary backend: time and peak memory of transpile_binopt and
get_qubo_dict (after compile_model, timed apart) for the travelling salesman at growing
sizes and large knapsacks.

Run: PYTHONPATH=src:. python bench/pubo.py   (or with the package installed)
"""
import os
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from examples import knapsack, tsp  # noqa: E402
from formara_transpiler.core import compile_model  # noqa: E402
from formara_transpiler.core.pubo import RelaxationMethod, transpile_binopt  # noqa: E402
from instances import knapsack_data, tsp_distances  # noqa: E402


def _timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def _peak(fn):
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak / 2**20


def _measure(label, problem, instance, repeat, **options):
    compiled, compile_s = _timed(lambda: compile_model(problem, instance))
    best_t = best_q = float("inf")
    for _ in range(repeat):
        artifact = compile_model(problem, instance)
        asm, t = _timed(lambda: transpile_binopt(artifact, **options))
        (qubo, _), q = _timed(asm.get_qubo_dict)
        best_t, best_q = min(best_t, t), min(best_q, q)
    artifact = compile_model(problem, instance)
    peak = _peak(lambda: transpile_binopt(artifact, **options).get_qubo_dict())
    nvars = len({i for key in qubo for i in key})
    print(f"| {label} | {nvars:,} | {len(qubo):,} | {compile_s * 1e3:,.0f} | {best_t * 1e3:,.1f} | "
          f"{best_q * 1e3:,.1f} | {(best_t + best_q) * 1e3:,.1f} | {len(qubo) / (best_t + best_q):,.0f} | {peak:,.1f} |")


def main():
    rng = np.random.default_rng(0)
    print("| model | QUBO vars | QUBO entries | compile ms | transpile ms | get_qubo_dict ms "
          "| model->QUBO ms | entries/s | peak MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n in (10, 20, 30):
        _measure(f"tsp n={n}", tsp.build_problem(), {"d": tsp_distances(n, rng)}, repeat=3)
    for items, options, note in (
            (1_000, {"relax_method": RelaxationMethod.SquaredPenalty}, "squared penalty, slack bits"),
            (2_000, {"relax_method": RelaxationMethod.SquaredPenalty}, "squared penalty, slack bits"),
            (10_000, {"square_penalty": {"capacity": False}}, "linear term only")):
        _measure(f"knapsack n={items:,} ({note})", knapsack.build_problem(), knapsack_data(items, rng),
                 repeat=1 if items > 1000 else 3, **options)


if __name__ == "__main__":
    main()
