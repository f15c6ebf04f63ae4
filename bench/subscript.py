"""Cost of one subscripted decision-variable entry: x[(t + 1) % n] with n = d.len_at(0),
beside x[6], substituted as a sum of 2,000 such entries (best of 50).

    PYTHONPATH=src python bench/subscript.py
"""
import time

import numpy as np

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.substitutable_expr import (
    ArrayLength, BinaryOpeKind, DecisionVariable, Dyadic, Element, MultipleOperator,
    MultipleOpeKind, Number, Placeholder, Subscript)

ENTRIES, ROUNDS = 2000, 50


def per_entry(subscript):
    x = DecisionVariable.create_binaryvar("x", (Number(30),))
    total = MultipleOperator([Subscript(x, [subscript]) for _ in range(ENTRIES)], MultipleOpeKind.ADD)
    givens = Givens({"d": np.zeros((30, 30))}, {}, ["d"], indices={"t": 5})
    var_map = VariableMap({}, 0, {}, {})
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        total.substitute(var_map, givens)
        best = min(best, time.perf_counter() - start)
    return best / ENTRIES


def main():
    t = Element("t", start=Number(0), end=Number(30))
    n = ArrayLength(Placeholder("d", 2), axis=0)
    t_next = Dyadic(MultipleOperator([t, Number(1)], MultipleOpeKind.ADD), n, BinaryOpeKind.MOD)
    for label, subscript in (("x[(t + 1) % n]", t_next), ("x[6]", Number(6))):
        print(f"{label:<16} {per_entry(subscript) * 1e6:6.3f} us per entry")


if __name__ == "__main__":
    main()
