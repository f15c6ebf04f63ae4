"""Model -> QUBO for the binary backend: time and peak memory of transpile_binopt and
get_qubo_dict (after compile_model, timed apart) for the travelling salesman at growing
sizes and large knapsacks.

Peak memory is the peak resident size of a fresh process that imports the package, builds
the instance, compiles and assembles the QUBO once: the C++ polynomials count as well as
the Python dictionaries (tracemalloc would see only the latter).

Run: PYTHONPATH=src:. python bench/pubo.py   (or with the package installed)
"""
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from examples import knapsack, tsp  # noqa: E402
from formara_transpiler.core import compile_model  # noqa: E402
from formara_transpiler.core.pubo import RelaxationMethod, transpile_binopt  # noqa: E402
from instances import knapsack_data, tsp_distances  # noqa: E402

KNAPSACK_OPTIONS = {
    "squared penalty, slack bits": {"relax_method": RelaxationMethod.SquaredPenalty},
    "linear term only": {"square_penalty": {"capacity": False}},
}


def _timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def _case(kind, size, note):
    """The problem, its instance data and the transpile options of one row, seeded with
    its size so that the process measuring the peak builds the same instance."""
    rng = np.random.default_rng(size)
    if kind == "tsp":
        return tsp.build_problem(), {"d": tsp_distances(size, rng)}, {}
    return knapsack.build_problem(), knapsack_data(size, rng), KNAPSACK_OPTIONS[note]


def _peak_child(kind, size, note):
    """Runs in a fresh process: one compile + transpile + QUBO; prints the peak RSS in MiB."""
    problem, instance, options = _case(kind, size, note)
    transpile_binopt(compile_model(problem, instance), **options).get_qubo_dict()
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))
    print(peak / 1024)


def _peak(kind, size, note):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak", kind, str(size), note],
                         capture_output=True, text=True, check=True, env=os.environ)
    return float(out.stdout.split()[-1])


def _measure(label, kind, size, note, repeat):
    problem, instance, options = _case(kind, size, note)
    compiled, compile_s = _timed(lambda: compile_model(problem, instance))
    best_t = best_q = float("inf")
    for _ in range(repeat):
        artifact = compile_model(problem, instance)
        asm, t = _timed(lambda: transpile_binopt(artifact, **options))
        (qubo, _), q = _timed(asm.get_qubo_dict)
        best_t, best_q = min(best_t, t), min(best_q, q)
    nvars = len({i for key in qubo for i in key})
    peak = _peak(kind, size, note)
    print(f"| {label} | {nvars:,} | {len(qubo):,} | {compile_s * 1e3:,.0f} | {best_t * 1e3:,.1f} | "
          f"{best_q * 1e3:,.1f} | {(best_t + best_q) * 1e3:,.1f} | {len(qubo) / (best_t + best_q):,.0f} | {peak:,.0f} |")


def main():
    print("| model | QUBO vars | QUBO entries | compile ms | transpile ms | get_qubo_dict ms "
          "| model->QUBO ms | entries/s | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n in (10, 20, 30, 100):
        _measure(f"tsp n={n}", "tsp", n, "", repeat=3)
    for items, note in ((1_000, "squared penalty, slack bits"), (2_000, "squared penalty, slack bits"),
                        (10_000, "linear term only")):
        _measure(f"knapsack n={items:,} ({note})", "knapsack", items, note,
                 repeat=1 if items > 1000 else 3)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        _peak_child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        main()
