"""Substitution of a TSP objective, sum over i, j, t of d[i,j] * x[i,t] * x[j,(t+1) mod n],
through the C++ tree, beside a plain-Python walk of the very same tree.

    PYTHONPATH=src python bench/substitute.py [sizes...]

Prints per size: substitution time, terms per second and peak traced memory for both,
and the speed ratio. The Python walk's peak is traced only up to n = 60 (tracing doubles
its already long run).
"""
import sys
import time
import tracemalloc

import numpy as np

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.substitutable_expr import (
    BinaryOpeKind, DecisionVariable, Dyadic, Element, Folding, MultipleOperator, MultipleOpeKind,
    Number, Placeholder, ReductionOpeKind, Subscript, TrueCondition)

ADD, MUL, SUM, PROD = MultipleOpeKind.ADD, MultipleOpeKind.MUL, ReductionOpeKind.SUM, ReductionOpeKind.PROD


def tsp_objective():
    n, d = Placeholder("n", 0), Placeholder("d", 2)
    x = DecisionVariable.create_binaryvar("x", (n, n))
    i, j, t = (Element(k, start=Number(0), end=n) for k in "ijt")
    t_next = Dyadic(MultipleOperator([t, Number(1)], ADD), n, kind=BinaryOpeKind.MOD)
    term = MultipleOperator([Subscript(d, [i, j]), Subscript(x, [i, t]), Subscript(x, [j, t_next])], MUL)
    inner = Folding(index=t, condition=TrueCondition(), operand=term, kind=SUM)
    middle = Folding(index=j, condition=TrueCondition(), operand=inner, kind=SUM)
    return Folding(index=i, condition=TrueCondition(), operand=middle, kind=SUM)


def instance(size):
    rng = np.random.default_rng(0)
    return Givens({"n": size, "d": rng.random((size, size))}, {}, ["n", "d"], indices={})


# --- the reference: the same semantics written in plain Python ------------------------------

def p_add(a, b):
    ca = a[0]
    for k, v in b[0].items():
        ca[k] = ca[k] + v if k in ca else v
    a[1] += b[1]
    if b[2] > a[2]:
        a[2] = b[2]


def p_mul(a, b):
    out = {}
    if a[1] != 0.0:
        for k, v in b[0].items():
            out[k] = v * a[1]
    if b[1] != 0.0:
        for k, v in a[0].items():
            out[k] = v * b[1] + out.get(k, 0.0)
    for ka, va in a[0].items():
        for kb, vb in b[0].items():
            key = tuple(sorted(ka + kb))
            out[key] = out[key] + va * vb if key in out else va * vb
    a[0], a[1], a[2] = out, a[1] * b[1], a[2] + b[2]


def walk(node, vm, g):
    tp = type(node)
    if tp is Number:
        return [{}, node.value, 0]
    if tp is Element:
        return [{}, g.indices[node.name], 0]
    if tp is Placeholder:
        return [{}, g.tensor_data[node.name][()], 0]
    if tp is Subscript:
        idx = tuple(int(walk(s, vm, g)[1]) for s in node.subscripts)
        var = node.variable
        if isinstance(var, Placeholder):
            return [{}, g.tensor_data[var.name][idx], 0]
        entries = vm.setdefault(var.name, {})
        if idx not in entries:
            entries[idx] = vm["#"]
            vm["#"] += 1
        return [{(entries[idx],): 1}, 0, 1]
    if tp is MultipleOperator:
        polys = [walk(o, vm, g) for o in node.operands]
        acc = polys[0]
        for p in polys[1:]:
            (p_add if node.kind is ADD else p_mul)(acc, p)
        return acc
    if tp is Dyadic:
        a, b = walk(node.left, vm, g), walk(node.right, vm, g)
        return [{}, a[1] % b[1], 0]
    if tp is Folding:
        el = node.index
        lo, hi = int(walk(el.start, vm, g)[1]), int(walk(el.end, vm, g)[1])
        acc = [{}, 0 if node.kind is SUM else 1, 0]
        for v in range(lo, hi):
            g.indices[el.name] = v
            (p_add if node.kind is SUM else p_mul)(acc, walk(node.operand, vm, g))
        return acc
    raise TypeError(tp)


def measure(run, trace):
    start = time.perf_counter()
    result = run()
    elapsed = time.perf_counter() - start
    peak = None
    if trace:
        del result
        tracemalloc.start()
        result = run()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return elapsed, peak, result


def main(sizes):
    tree = tsp_objective()
    print(f"{'n':>4} {'terms':>9} | {'ours s':>8} {'terms/s':>10} {'peak MB':>8} | "
          f"{'python s':>8} {'terms/s':>10} {'peak MB':>8} | {'speed-up':>8}")
    for size in sizes:
        g = instance(size)
        ours_t, ours_peak, ours = measure(lambda: tree.substitute(VariableMap({}, 0, {}, {}), g), True)
        ref_t, ref_peak, ref = measure(lambda: walk(tree, {"#": 0}, g), size <= 60)
        assert len(ours.coeff) == len(ref[0]) and ours.order == ref[2]
        terms = size ** 3
        ref_mb = f"{ref_peak / 2**20:8.1f}" if ref_peak is not None else f"{'-':>8}"
        print(f"{size:>4} {terms:>9} | {ours_t:8.3f} {terms / ours_t:10.0f} {ours_peak / 2**20:8.1f} | "
              f"{ref_t:8.3f} {terms / ref_t:10.0f} {ref_mb} | {ref_t / ours_t:8.1f}x", flush=True)


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [30, 60, 100])
