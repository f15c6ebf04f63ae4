"""Evaluation of many samples: the travelling salesman at n = 60, 1,000 random samples.

Times `formara_transpiler.core.decode.evaluate` against a straightforward Python evaluation
of the same polynomials (term by term, sample by sample), in one run, and checks that both
give the same objective values and violations.

    PYTHONPATH=src:. python bench/evaluate.py [--n 60] [--samples 1000] [--hand-built]

With --ours-only the plain-Python evaluation is skipped and `evaluate` alone is timed, best of
--repeat calls, each on a freshly compiled instance whose maps Python has not read (the
native terms), then on one whose maps Python has read (the dicts).
"""
import argparse
import os
import sys
import time
import types

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from formara_transpiler.core.substitute import SubstitutedExpression  # noqa: E402
from instances import tsp_distances  # noqa: E402
from reference_polyform import value  # noqa: E402


def compiled_tsp(n, rng):
    """The demo travelling salesman compiled at n cities, when the compiler is built in."""
    from formara_transpiler.core import compile_model
    from examples import tsp

    return compile_model(tsp.build_problem(), {"d": tsp_distances(n, rng)})


def hand_built_tsp(n, rng):
    """The same polynomials as the compiler makes them, with host float coefficients."""
    from formara_transpiler.core.substitute import substitutable_expr

    kind = substitutable_expr.ConstraintKind.EQUAL
    d = tsp_distances(n, rng)
    ids = {(i, t): i * n + t for i in range(n) for t in range(n)}
    objective = {}
    for i in range(n):
        for j in range(n):
            for t in range(n):
                key = tuple(sorted((ids[i, t], ids[j, (t + 1) % n])))
                objective[key] = objective.get(key, 0.0) + float(d[i, j])
    ns = types.SimpleNamespace
    cons = {
        "one_city_per_step": {(t,): SubstitutedExpression({(ids[i, t],): 1.0 for i in range(n)}, -1.0, order=1)
                              for t in range(n)},
        "one_step_per_city": {(i,): SubstitutedExpression({(ids[i, t],): 1.0 for t in range(n)}, -1.0, order=1)
                              for i in range(n)},
    }
    problem = ns(constraints={label: ns(condition=ns(kind=kind)) for label in cons})
    return ns(objective=SubstitutedExpression(objective, 0.0, order=2), constraint=cons, penalty={},
              problem=problem)


def python_evaluate(samples, artifact, equal):
    """Term-by-term evaluation of the same polynomials in plain Python."""
    objective, sums, per_sample = [], {label: [] for label in artifact.constraint}, []
    for sample in samples:
        sample = dict(sample)
        objective.append(value(sample, artifact.objective))
        row = {}
        for label, instances in artifact.constraint.items():
            v = np.array([value(sample, p) for p in instances.values()])
            v = np.abs(v) if equal(label) else np.where(v <= 0, 0.0, v)
            sums[label].append(np.sum(v))
            row[label] = v
        per_sample.append(row)
    return np.array(objective, dtype=np.float64), sums, per_sample


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=60)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--hand-built", action="store_true",
                        help="build the polynomials by hand (float coefficients) instead of compiling")
    parser.add_argument("--ours-only", action="store_true",
                        help="time evaluate alone (native terms, then dicts), best of --repeat")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if args.ours_only:
        return ours_only(args)
    rng = np.random.default_rng(0)
    if args.hand_built:
        artifact, origin = hand_built_tsp(args.n, rng), "hand-built polynomials"
    else:
        artifact, origin = compiled_tsp(args.n, rng), "compile_model"
    from formara_transpiler.core.decode import evaluate

    ids = sorted({i for key in artifact.objective.coeff for i in key})
    samples = [dict(zip(ids, rng.integers(0, 2, size=len(ids)).tolist())) for _ in range(args.samples)]
    nterms = len(artifact.objective.coeff) + sum(len(p.coeff) for inst in artifact.constraint.values()
                                                 for p in inst.values())
    print(f"travelling salesman n={args.n} ({origin}): {len(ids)} variables, {nterms} terms, "
          f"{args.samples} samples")

    t0 = time.perf_counter()
    ours = evaluate(samples, artifact)
    t_ours = time.perf_counter() - t0

    kinds = {label: artifact.problem.constraints[label].condition.kind for label in artifact.constraint}
    t0 = time.perf_counter()
    obj, sums, _ = python_evaluate(samples, artifact, lambda label: kinds[label].name == "EQUAL")
    t_py = time.perf_counter() - t0

    assert ours.objective.tobytes() == obj.tobytes()
    assert {k: [float(x) for x in v] for k, v in ours.constraint_violations.items()} == \
        {k: [float(x) for x in v] for k, v in sums.items()}
    print(f"evaluate (C++):       {t_ours:8.3f} s  ({1e6 * t_ours / args.samples:8.1f} us/sample)")
    print(f"plain Python:         {t_py:8.3f} s  ({1e6 * t_py / args.samples:8.1f} us/sample)")
    print(f"speed-up:             {t_py / t_ours:8.1f} x   (results identical)")


def ours_only(args):
    from formara_transpiler.core.decode import evaluate

    def fresh():
        return compiled_tsp(args.n, np.random.default_rng(0))

    probe = fresh()
    ids = sorted({i for key in probe.objective.coeff for i in key})
    rng = np.random.default_rng(1)
    samples = [dict(zip(ids, rng.integers(0, 2, size=len(ids)).tolist())) for _ in range(args.samples)]
    expected = evaluate(samples, probe).objective.tobytes()
    best_native = best_dict = float("inf")
    for _ in range(args.repeat):
        artifact = fresh()
        t0 = time.perf_counter()
        ours = evaluate(samples, artifact)
        best_native = min(best_native, time.perf_counter() - t0)
        assert ours.objective.tobytes() == expected
        for inst in artifact.constraint.values():
            for p in inst.values():
                p.coeff
        artifact.objective.coeff
        t0 = time.perf_counter()
        ours = evaluate(samples, artifact)
        best_dict = min(best_dict, time.perf_counter() - t0)
        assert ours.objective.tobytes() == expected
    print(f"evaluate n={args.n} samples={args.samples}: native terms {best_native:.3f} s, "
          f"dicts {best_dict:.3f} s (best of {args.repeat})")


if __name__ == "__main__":
    main()
