"""Model -> QUBO dictionary, side by side with its peers, on one formulation per model.

Models: the travelling salesman on random points (examples/tsp.py: tour length plus the two
one-hot constraint families) and the knapsack with random items (examples/knapsack.py: value
maximised, capacity as an inequality with binary slack bits). Constraints become squared
penalties with one multiplier per model, without normalisation. Tools:

- ours: compile_model + transpile_binopt(relax_method=SquaredPenalty, normalize=False) +
  get_qubo_dict(multipliers=...);
- PyQUBO: the same Hamiltonian written with pyqubo.Array, compile() and to_qubo();
- dimod: the biases computed in numpy arrays, BinaryQuadraticModel.from_numpy_vectors and
  to_qubo() (the time of the model alone is given apart);
- floor: plain Python that writes the final QUBO dict directly.

The knapsack's slack follows what SquaredPenalty does for an inequality sum(w x) <= C over n
items: ceil(log2(n + 1)) bits with the step C / (2^bits - 1), penalty A (sum(w x) - step sum(2^k s_k))^2.

Each (model, tool) runs in a fresh process: best time of a few builds (at least --repeat, and
as many more as fit in --min-seconds, so that a tool whose build is short is timed once the
processor has reached the speed that a longer one runs at), then peak memory (the
process's VmHWM, imports and data included; the baseline before the first build is shown
apart), then its QUBO energies (constant included) on a few random 0/1 samples, which must
agree with ours. Samples are drawn over a common numbering of the variables (x[i, t] -> i * n + t,
x[i] -> i, slack bit k -> items + k) that each tool maps onto its own labels.

Run: PYTHONPATH=src:. python bench/qubo.py [--large] [--rounds R] [--min-seconds S] [--only MODEL...]
     [--tools ours,pyqubo,dimod,floor]
(--large adds the salesman at n = 256: minutes and about 10 GiB for ours; PyQUBO is left out there.)
Needs the `bench` extra (pyqubo, dimod).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time
import types

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from instances import knapsack_data, tsp_distances  # noqa: E402
from reference_polyform import value  # noqa: E402

TSP_PENALTY = 2.0       # above the longest edge in the unit square
KNAPSACK_PENALTY = 100.0  # above the largest item value
SEED = 0
SAMPLES = 4

_stages = {}  # extra timings a tool reports about its last build (name -> seconds)


class Salesman:
    """examples/tsp.py at n cities."""

    def __init__(self, n):
        self.n = n
        self.d = tsp_distances(n, np.random.default_rng(SEED))
        self.size = n * n  # common numbering: x[i, t] -> i * n + t

    def ours(self):
        from examples import tsp
        from formara_transpiler.core import compile_model
        from formara_transpiler.core.pubo import RelaxationMethod, transpile_binopt

        compiled = compile_model(tsp.build_problem(), {"d": self.d})
        assembler = transpile_binopt(compiled, normalize=False, relax_method=RelaxationMethod.SquaredPenalty)
        qubo, offset = assembler.get_qubo_dict(
            multipliers={"one_city_per_step": TSP_PENALTY, "one_step_per_city": TSP_PENALTY})
        ids, n = compiled.var_map.var_map["x"], self.n
        return qubo, offset, lambda c: ids[divmod(c, n)]

    def pyqubo(self):
        from pyqubo import Array

        n, d = self.n, self.d.tolist()
        x = Array.create("x", shape=(n, n), vartype="BINARY")
        tour = sum(d[i][j] * x[i, t] * x[j, (t + 1) % n] for i in range(n) for j in range(n) for t in range(n))
        per_step = sum((sum(x[i, t] for i in range(n)) - 1) ** 2 for t in range(n))
        per_city = sum((sum(x[i, t] for t in range(n)) - 1) ** 2 for i in range(n))
        qubo, offset = (tour + TSP_PENALTY * (per_step + per_city)).compile().to_qubo()
        return qubo, offset, lambda c: f"x[{c // n}][{c % n}]"

    def dimod(self):
        import dimod

        start = time.perf_counter()
        n, a = self.n, TSP_PENALTY
        i, j, t = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
        rows = [(i * n + t).ravel()]
        cols = [(j * n + (t + 1) % n).ravel()]
        biases = [np.broadcast_to(self.d[:, :, None], (n, n, n)).ravel()]
        # (sum x - 1)^2 over binaries: -1 per variable, 2 per pair, constant 1.
        first, second = np.triu_indices(n, 1)
        steps = np.arange(n)
        for u, v in (((first[:, None] * n + steps), (second[:, None] * n + steps)),    # one city per step
                     ((steps[:, None] * n + first), (steps[:, None] * n + second))):   # one step per city
            rows.append(u.ravel())
            cols.append(v.ravel())
            biases.append(np.full(u.size, 2 * a))
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
            np.full(n * n, -2 * a), (np.concatenate(rows), np.concatenate(cols), np.concatenate(biases)),
            2 * n * a, "BINARY")
        _stages["model"] = time.perf_counter() - start
        qubo, offset = bqm.to_qubo()
        return qubo, offset, lambda c: c

    def floor(self):
        # New entries share the number objects (ids from one list, biases as given); sums make new floats.
        n, a2, d = self.n, 2 * TSP_PENALTY, self.d.tolist()
        ids = list(range(n * n))
        q = {}
        get = q.get
        for i in range(n):
            for j, dij in enumerate(d[i]):
                for t in range(n):
                    u, v = ids[i * n + t], ids[j * n + (t + 1) % n]
                    key = (u, v) if u < v else (v, u)
                    old = get(key)
                    q[key] = dij if old is None else old + dij
        # The one-hot pairs: (i, t), (k, t) for one city per step, then (i, t), (i, s) for one step per city.
        for pairs in ([[ids[i * n + t] for i in range(n)] for t in range(n)], [ids[i * n:(i + 1) * n] for i in range(n)]):
            for group in pairs:
                for k, u in enumerate(group):
                    for v in group[k + 1:]:
                        key = (u, v)
                        old = get(key)
                        q[key] = a2 if old is None else old + a2
        minus = -a2
        for u in ids:
            q[(u, u)] = minus
        return q, n * a2, lambda c: c


class Knapsack:
    """examples/knapsack.py with random items, the capacity as a squared penalty with slack bits."""

    def __init__(self, items):
        self.items = items
        self.data = knapsack_data(items, np.random.default_rng(SEED))
        self.bits = math.ceil(math.log2(items + 1))
        self.step = self.data["capacity"] / (2 ** self.bits - 1)
        self.size = items + self.bits  # common numbering: x[i] -> i, slack bit k -> items + k

    def _weights(self):
        """The coefficients of the penalised sum: the item weights, then the slack bits'."""
        return np.concatenate((self.data["w"].astype(float), -self.step * 2.0 ** np.arange(self.bits)))

    def ours(self):
        from examples import knapsack
        from formara_transpiler.core import compile_model
        from formara_transpiler.core.pubo import RelaxationMethod, transpile_binopt

        compiled = compile_model(knapsack.build_problem(), self.data)
        assembler = transpile_binopt(compiled, normalize=False, relax_method=RelaxationMethod.SquaredPenalty)
        qubo, offset = assembler.get_qubo_dict(multipliers={"capacity": KNAPSACK_PENALTY})
        ids, first_slack, items = compiled.var_map.var_map["x"], compiled.var_map.var_num, self.items
        return qubo, offset, lambda c: ids[(c,)] if c < items else first_slack + c - items

    def pyqubo(self):
        from pyqubo import Array

        items, v, w = self.items, self.data["v"].tolist(), self.data["w"].tolist()
        x = Array.create("x", shape=items, vartype="BINARY")
        s = Array.create("s", shape=self.bits, vartype="BINARY")
        value_ = sum(v[i] * x[i] for i in range(items))
        load = sum(w[i] * x[i] for i in range(items)) - sum(self.step * 2 ** k * s[k] for k in range(self.bits))
        qubo, offset = (-value_ + KNAPSACK_PENALTY * load ** 2).compile().to_qubo()
        return qubo, offset, lambda c: f"x[{c}]" if c < items else f"s[{c - items}]"

    def dimod(self):
        import dimod

        start = time.perf_counter()
        a, weights = KNAPSACK_PENALTY, self._weights()
        linear = a * weights * weights
        linear[: self.items] -= self.data["v"]
        rows, cols = np.triu_indices(self.size, 1)
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
            linear, (rows, cols, 2 * a * weights[rows] * weights[cols]), 0.0, "BINARY")
        _stages["model"] = time.perf_counter() - start
        qubo, offset = bqm.to_qubo()
        return qubo, offset, lambda c: c

    def floor(self):
        a, weights, v = KNAPSACK_PENALTY, self._weights().tolist(), self.data["v"].tolist()
        ids = list(range(self.size))
        q = {}
        for k in ids:
            wk = weights[k]
            q[(k, k)] = a * wk * wk - (v[k] if k < self.items else 0)
            twice = 2 * a * wk
            for m in ids[k + 1:]:
                q[(k, m)] = twice * weights[m]
        return q, 0.0, lambda c: c


MODELS = {
    "salesman n=30": lambda: Salesman(30),
    "salesman n=100": lambda: Salesman(100),
    "knapsack 2,000 items": lambda: Knapsack(2000),
}
LARGE = {"salesman n=256": lambda: Salesman(256)}
TOOLS = ("ours", "pyqubo", "dimod", "floor")


def _hwm_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _samples(size, count):
    return np.random.default_rng(SEED + 1).integers(0, 2, (count, size)).tolist()


def worker(model_name, tool, repeat, samples, min_seconds=0.0):
    """One (model, tool) in this process; prints a JSON line with times, memory and energies."""
    model = {**MODELS, **LARGE}[model_name]()
    build = getattr(model, tool)
    if tool == "pyqubo":
        import pyqubo  # noqa: F401  (imports are part of the baseline, not of the build)
    elif tool == "dimod":
        import dimod  # noqa: F401
    elif tool == "ours":
        import formara_transpiler.core.pubo  # noqa: F401
    baseline = _hwm_mib()
    best, stages, result = float("inf"), {}, None
    builds, began = 0, time.perf_counter()
    while builds < repeat or time.perf_counter() - began < min_seconds:
        builds += 1
        result = None  # the previous dict is gone before the next build starts
        start = time.perf_counter()
        result = build()
        best = min(best, time.perf_counter() - start)
        for name, seconds in _stages.items():
            stages[name] = min(stages.get(name, float("inf")), seconds)
    peak = _hwm_mib()
    qubo, offset, label = result
    names = [label(c) for c in range(model.size)]
    energies = [value(dict(zip(names, bits)), types.SimpleNamespace(coeff=qubo, constant=offset))
                for bits in _samples(model.size, samples)]
    print(json.dumps({"seconds": best, "builds": builds, "stages": stages, "peak": peak, "baseline": baseline,
                      "binaries": model.size, "entries": len(qubo), "energies": [float(e) for e in energies]}))


def run(model_name, tool, repeat, samples, min_seconds):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", model_name, tool,
                          "--repeat", str(repeat), "--samples", str(samples),
                          "--min-seconds", str(min_seconds)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{tool} on {model_name} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def _best(kept, new):
    """The faster of two runs of one tool, with the larger peak of the two."""
    if kept is None:
        return new
    best = dict(min(kept, new, key=lambda r: r["seconds"]))
    best["peak"] = max(kept["peak"], new["peak"])
    best["stages"] = {k: min(kept["stages"][k], new["stages"][k]) for k in new["stages"]}
    return best


def _cell(r):
    if r is None:
        return "–"
    return f"{r['seconds'] * 1e3:,.1f} ms, {r['peak']:,.0f} MiB"


def _ratio(ours, other, key="seconds"):
    return "–" if ours is None or other is None else f"{ours[key] / other[key]:.2f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", action="store_true", help="add the salesman at n = 256")
    parser.add_argument("--only", nargs="*", help="model names to run (default: all)")
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--worker", nargs=2, metavar=("MODEL", "TOOL"), help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=None)
    parser.add_argument("--samples", type=int, default=SAMPLES)
    parser.add_argument("--rounds", type=int, default=1, help="fresh processes per tool, taken in turns")
    parser.add_argument("--min-seconds", type=float, default=1.0,
                        help="keep building in each process until this much time has passed "
                             "(the best build counts; not for n = 256)")
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker, args.repeat or 1, args.samples, args.min_seconds)
        return
    models = dict(MODELS, **(LARGE if args.large else {}))
    if args.only:
        models = {name: models[name] for name in args.only}
    tools = [t for t in TOOLS if t in args.tools.split(",")]
    if "ours" not in tools:
        raise SystemExit("--tools must include ours: the energies and ratios are taken against it")
    rows = []
    for name in models:
        large = name in LARGE
        repeat = args.repeat or (1 if large else 5 if name.endswith("n=30") else 3)
        samples = 2 if large else args.samples
        results = {}
        for _ in range(args.rounds):  # tools take turns, so a change of the machine's load hits them alike
            for tool in tools:
                if large and tool == "pyqubo":
                    continue
                r = run(name, tool, repeat, samples, 0.0 if large else args.min_seconds)
                print(f"{name}: {tool} {r['seconds']:.3f} s (best of {r['builds']}), peak {r['peak']:,.0f} MiB "
                      f"(baseline {r['baseline']:,.0f}), {r['entries']:,} entries", file=sys.stderr)
                results[tool] = _best(results.get(tool), r)
        ours = results["ours"]["energies"]
        for tool, r in results.items():
            for k, (a, b) in enumerate(zip(ours, r["energies"])):
                if not math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6):
                    raise SystemExit(f"{name}: energy of sample {k} differs: ours {a!r}, {tool} {b!r}")
        rows.append((name, results["ours"]["binaries"], results))
    print(f"\nModel -> QUBO dict: best time of {args.rounds} fresh process(es) per tool and their peak memory; "
          f"energies agree on {args.samples} random samples (2 at n=256).\n")
    print("| model | binaries | QUBO entries (ours) | this project | PyQUBO | dimod, BQM + to_qubo (BQM alone) "
          "| plain-Python floor | ours / PyQUBO | ours / dimod | ours / floor | memory ours / floor |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, size, results in rows:
        get = results.get
        dimod_cell = _cell(get("dimod"))
        if get("dimod") and "model" in get("dimod")["stages"]:
            dimod_cell += f" ({get('dimod')['stages']['model'] * 1e3:,.1f} ms)"
        print(f"| {name} | {size:,} | {results['ours']['entries']:,} | {_cell(get('ours'))} | {_cell(get('pyqubo'))} "
              f"| {dimod_cell} | {_cell(get('floor'))} | {_ratio(get('ours'), get('pyqubo'))} "
              f"| {_ratio(get('ours'), get('dimod'))} | {_ratio(get('ours'), get('floor'))} "
              f"| {_ratio(get('ours'), get('floor'), 'peak')} |")


if __name__ == "__main__":
    main()
