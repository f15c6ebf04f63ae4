"""Building a sum in the modeling library one `+` at a time (`e = e + term` in a loop) against the
same node built from a list in one call. The terms are made beforehand and not timed; the script
checks that both give the same text.

Run: PYTHONPATH=src python bench/sumloop.py [SIZES...]
"""
import sys
import time

import formara as fm


def _best(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return out, best


def _loop(terms):
    e = terms[0]
    for term in terms[1:]:
        e = e + term
    return e


def main(sizes):
    x = fm.BinaryVar("x", shape=(max(sizes),))
    c = fm.Placeholder("c", ndim=1)
    print("| terms | loop of `e = e + term` ms | AddOp(list) ms | loop / list |")
    print("|---:|---:|---:|---:|")
    for n in sizes:
        terms = [c[k] * x[k] for k in range(n)]
        repeat = 3 if n <= 20_000 else 1
        loop, loop_s = _best(lambda: _loop(terms), repeat)
        by_list, list_s = _best(lambda: fm.AddOp(terms), repeat)
        if str(loop) != str(by_list):
            raise SystemExit(f"{n} terms: the loop-built sum differs from the list-built one")
        print(f"| {n:,} | {loop_s * 1e3:,.1f} | {list_s * 1e3:,.1f} | {loop_s / list_s:.1f}x |")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [4_000, 20_000, 100_000])
