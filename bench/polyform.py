"""Times SubstitutedExpression's add, mul and power against the plain-Python reference in
tests/reference_polyform.py (which the tests also check the methods against), on the same
inputs in one run, and prints the ratios.

    PYTHONPATH=src python bench/polyform.py
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from reference_polyform import RefPoly  # noqa: E402

from formara_transpiler.core.substitute.polyform import SubstitutedExpression  # noqa: E402


def linear(cls, n, offset=0):
    return cls({(offset + i,): 1.0 + 0.5 * i for i in range(n)}, 2.0, 1)


def case_power(cls):
    p = linear(cls, 1000)
    def run():
        p.power(2)
    return run, lambda: p


def case_mul(cls):
    a, b = linear(cls, 300), linear(cls, 300, offset=150)
    def run():
        a.mul(b)
    return run, lambda: a


def case_adds(cls):
    acc = cls({}, 0.0, 0)
    terms = [cls({(i % 5000,): 1.5}, 0.25, 1) for i in range(100_000)]
    def run():
        add = acc.add
        for t in terms:
            add(t)
    return run, lambda: acc


CASES = [
    ("power(2) of a 1,000-term linear polynomial", case_power),
    ("mul of two 300-term polynomials", case_mul),
    ("100,000 adds of one-term polynomials", case_adds),
]


def best_of(factory, cls, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        run, get = factory(cls)
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
        result = get()
    return best, result


def same(ours, ref):
    return list(ours.coeff.items()) == list(ref.coeff.items()) and \
        ours.constant == ref.constant and ours.order == ref.order


def main():
    repeat = int(os.environ.get("REPEAT", "5"))
    print(f"{'case':<46}{'ours (ms)':>11}{'reference (ms)':>16}{'speed-up':>10}")
    for name, factory in CASES:
        t_ours, ours = best_of(factory, SubstitutedExpression, repeat)
        t_ref, ref = best_of(factory, RefPoly, repeat)
        if not same(ours, ref):
            raise SystemExit(f"{name}: results differ from the reference")
        print(f"{name:<46}{t_ours * 1e3:>11.2f}{t_ref * 1e3:>16.2f}{t_ref / t_ours:>9.1f}x")


if __name__ == "__main__":
    main()
