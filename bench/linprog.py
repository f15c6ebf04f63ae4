"""Model-building time of transpile_linprog against the same mip model built in plain
Python with python-mip from the compiled polynomials, knapsack at growing sizes.

Run: PYTHONPATH=src:. python bench/linprog.py   (after `make dev`)
"""
import os
import sys
import time

import mip
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from examples import knapsack  # noqa: E402
from formara_transpiler.core import compile_model, substitutable_expr  # noqa: E402
from formara_transpiler.core.compile.reify import ProblemSense  # noqa: E402
from formara_transpiler.core.mip import transpile_linprog  # noqa: E402


def plain_mip(artifact):
    """The straightforward python-mip build: one add_var per entry, xsum over c * var."""
    problem = artifact.problem
    sense = mip.MINIMIZE if problem.sense == ProblemSense.MINIMIZE else mip.MAXIMIZE
    model = mip.Model(name=problem.name, sense=sense, solver_name="CBC")
    vm = artifact.var_map
    variable = {}
    for label, ids in vm.var_map.items():
        if label in vm.integer_bound or label in vm.continuous_bound:
            table = vm.integer_bound.get(label) or vm.continuous_bound[label]
            kind = mip.INTEGER if label in vm.integer_bound else mip.CONTINUOUS
            for sub, b in table.items():
                name = label + "_" + "_".join(map(str, sub))
                variable[ids[sub]] = model.add_var(name, lb=b.lower, ub=b.upper, var_type=kind)
        else:
            for sub, i in ids.items():
                name = label + "_" + "_".join(map(str, sub))
                variable[i] = model.add_var(name, lb=0, ub=1, var_type=mip.BINARY)
    model.objective = mip.xsum(c * variable[k[0]] for k, c in artifact.objective.coeff.items())
    equal = substitutable_expr.ConstraintKind.EQUAL
    for label, instances in artifact.constraint.items():
        eq = problem.constraints[label].condition.kind == equal
        for forall, poly in instances.items():
            lhs = mip.xsum(c * variable[k[0]] for k, c in poly.coeff.items())
            row = lhs == -poly.constant if eq else lhs <= -poly.constant
            model += row, label + "_" + "_".join(map(str, forall))
    return model


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def same_model(a, b):
    def dump(m):
        rows = [(c.name, sorted((v.name, k) for v, k in c.expr.expr.items()), c.expr.sense,
                 c.expr.const) for c in m.constrs]
        cols = [(v.name, v.var_type, v.lb, v.ub) for v in m.vars]
        obj = sorted((v.name, k) for v, k in m.objective.expr.items())
        return rows, cols, obj, m.sense, m.name
    return dump(a) == dump(b)


def main():
    rng = np.random.default_rng(7)
    print(f"{'model':<18} {'vars':>7} {'transpile_linprog':>18} {'plain python-mip':>17} {'ratio':>7}")
    for n, repeat in ((1_000, 7), (10_000, 3)):
        data = {"v": rng.integers(1, 100, n).tolist(), "w": rng.integers(1, 100, n).tolist(),
                "capacity": 25 * n}
        # the first build of a fresh compiled instance, whose maps Python has not read
        first = float("inf")
        for _ in range(repeat):
            fresh = compile_model(knapsack.build_problem(), data, {})
            first = min(first, best_of(lambda: transpile_linprog(fresh), 1))
        artifact = compile_model(knapsack.build_problem(), data, {})
        assert same_model(transpile_linprog(artifact).get_model(), plain_mip(artifact))
        ours = best_of(lambda: transpile_linprog(artifact), repeat)
        plain = best_of(lambda: plain_mip(artifact), repeat)
        print(f"knapsack n={n:<8,} {n:>7,} {ours * 1e3:>15.1f} ms {plain * 1e3:>14.1f} ms "
              f"{plain / ours:>6.2f}x   first build {first * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
