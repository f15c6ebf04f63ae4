"""compile_model of models built in a Python loop, one placeholder use per step, with the
placeholder's data given as a plain list against the same data as a numpy array.

Two models: `p += fm.Constraint(f"c{k}", x[k] <= cap[k])` for k < n (n constraints, n uses
of `cap`), and an objective built as `p += w[k] * x[k]` (n terms, n uses of `w`). Each
row times both kinds of data on the same problem object, best of the repeats, and checks
that both give the same polynomials.

Run: PYTHONPATH=src python bench/loopdata.py [--repeat R] [constraints=N ...] [objective=N ...]
(after `make dev`; or with the package installed, without PYTHONPATH)
(default: constraints=3000 constraints=20000 objective=40000)
"""
import argparse
import time

import numpy as np

import formara as fm
from formara_transpiler.core import compile_model


def constraints(n):
    x = fm.IntegerVar("x", shape=(n,), lower_bound=0, upper_bound=10)
    cap = fm.Placeholder("cap", ndim=1)
    p = fm.Problem("loop")
    for k in range(n):
        p += fm.Constraint(f"c{k}", x[k] <= cap[k])
    return p, "cap"


def objective(n):
    x = fm.BinaryVar("x", shape=(n,))
    w = fm.Placeholder("w", ndim=1)
    p = fm.Problem("loop")
    for k in range(n):
        p += w[k] * x[k]
    return p, "w"


MODELS = {"constraints": constraints, "objective": objective}


def _best(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return out, best


def _polys(compiled):
    yield compiled.objective
    for instances in compiled.constraint.values():
        yield from instances.values()


def _same(a, b):
    return all(p.coeff == q.coeff and p.constant == q.constant
               for p, q in zip(_polys(a), _polys(b), strict=True))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("cases", nargs="*",
                        default=["constraints=3000", "constraints=20000", "objective=40000"])
    args = parser.parse_args()
    print("| model | uses | array ms | list ms | list / array |")
    print("|---|---:|---:|---:|---:|")
    for case in args.cases:
        kind, n = case.split("=")
        n = int(n)
        problem, name = MODELS[kind](n)
        values = np.random.default_rng(0).integers(1, 10, n).astype(float)
        repeat = args.repeat if n <= 5_000 else 1
        by_array, array_s = _best(lambda: compile_model(problem, {name: values}), repeat)
        by_list, list_s = _best(lambda: compile_model(problem, {name: values.tolist()}), repeat)
        if not _same(by_array, by_list):
            raise SystemExit(f"{case}: list data compile to other polynomials than the array")
        print(f"| {kind} | {n:,} | {array_s * 1e3:,.0f} | {list_s * 1e3:,.0f} | "
              f"{list_s / array_s:.2f}x |", flush=True)


if __name__ == "__main__":
    main()
