"""Model building for the constrained-quadratic backend: transpile_cqmgen_cqm against
building the same dimod ConstrainedQuadraticModel from the compiled polynomials in plain
Python, on the travelling salesman at n = 10, 20, 30 (random points, fixed seed).

Two plain-Python peers: term by term through dimod's model operators (each term a product
of one-variable models), and batched (biases summed in Python dicts, then dimod's
add_variables_from / add_linear_from / add_quadratic_from). Every model is checked to hold
the same constraints and objective as ours.

Run: PYTHONPATH=src:. python bench/cqmgen.py   (after `make dev`)
"""
import os
import sys
import time

import dimod
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core", "dimod"))

from examples import tsp  # noqa: E402
from formara_transpiler.core import compile_model  # noqa: E402
from formara_transpiler.core.compile.reify import ProblemSense  # noqa: E402
from formara_transpiler.core.dimod import cqmgen  # noqa: E402
from cqmhelp import termwise  # noqa: E402
from instances import tsp_distances  # noqa: E402

SENSES = {"EQUAL": "==", "LESSTHANEQUAL": "<=", "GREATERTHANEQUAL": ">="}


def labels_of(compiled):
    out = {}
    for name, entries in compiled.var_map.var_map.items():
        for index, vid in entries.items():
            out[vid] = (name, index)
    return out


def termwise_cqm(compiled):
    table = {vid: dimod.Binary(label) for vid, label in labels_of(compiled).items()}

    def convert(poly):
        return termwise(poly, table)

    cqm = dimod.ConstrainedQuadraticModel()
    for label, instances in compiled.constraint.items():
        sense = SENSES[compiled.problem.constraints[label].condition.kind.name]
        for index, poly in instances.items():
            qm = convert(poly)
            cqm.add_constraint(qm == 0 if sense == "==" else qm <= 0, label=f"{label}_{index}")
    objective = convert(compiled.objective)
    if compiled.problem.sense != ProblemSense.MINIMIZE:
        objective *= -1
    cqm.set_objective(objective)
    return cqm


def batched_cqm(compiled):
    labels = labels_of(compiled)

    def convert(poly):
        linear, quadratic, offset = {}, {}, 0.0
        for keys, coeff in poly.coeff.items():
            c = float(coeff)
            if len(keys) == 0:
                offset += c
            elif len(keys) == 1 or keys[0] == keys[1]:  # binaries only: x*x == x
                linear[keys[0]] = linear.get(keys[0], 0.0) + c
            else:
                for k in keys:
                    linear.setdefault(k, 0.0)
                quadratic[keys] = quadratic.get(keys, 0.0) + c
        qm = dimod.QuadraticModel()
        qm.add_variables_from("BINARY", [labels[k] for k in linear])
        qm.add_linear_from((labels[k], b) for k, b in linear.items())
        qm.add_quadratic_from((labels[u], labels[v], b) for (u, v), b in quadratic.items())
        qm.offset = offset + float(poly.constant)
        return qm

    cqm = dimod.ConstrainedQuadraticModel()
    for label, instances in compiled.constraint.items():
        sense = SENSES[compiled.problem.constraints[label].condition.kind.name]
        for index, poly in instances.items():
            cqm.add_constraint_from_model(convert(poly), sense, 0, f"{label}_{index}", copy=False)
    objective = convert(compiled.objective)
    if compiled.problem.sense != ProblemSense.MINIMIZE:
        objective.scale(-1)
    cqm.set_objective(objective)
    return cqm


def ours(compiled):
    return cqmgen.transpile_cqmgen_cqm(compiled).get_model()


def best_of(fn, arg, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(arg)
        best = min(best, time.perf_counter() - start)
    return best, result


def same(a, b):
    if list(a.constraints) != list(b.constraints):
        return False
    return a.is_equal(b) if hasattr(a, "is_equal") else True


def main():
    rng = np.random.default_rng(7)
    print("| n | vars | objective terms | ours ms | term-wise dimod ms | batched Python ms "
          "| vs term-wise | vs batched | ours, first build ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n in (10, 20, 30):
        d = tsp_distances(n, rng)
        # the first build of a fresh compiled instance, whose maps Python has not read
        t_first = min(best_of(ours, compile_model(tsp.build_problem(), {"d": d}, {}), 1)[0]
                      for _ in range(5))
        compiled = compile_model(tsp.build_problem(), {"d": d}, {})
        t_ours, m_ours = best_of(ours, compiled, 5)
        t_term, m_term = best_of(termwise_cqm, compiled, 1 if n == 30 else 2)
        t_batch, m_batch = best_of(batched_cqm, compiled, 3)
        assert same(m_ours, m_term) and same(m_ours, m_batch), n
        print(f"| {n} | {compiled.var_map.var_num} | {len(compiled.objective.coeff):,} "
              f"| {t_ours * 1e3:.1f} | {t_term * 1e3:.1f} | {t_batch * 1e3:.1f} "
              f"| {t_term / t_ours:.1f}x | {t_batch / t_ours:.2f}x | {t_first * 1e3:.1f} |")


if __name__ == "__main__":
    main()
