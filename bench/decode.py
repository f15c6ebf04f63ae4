"""Decoding samples into the modeling library's record: the travelling salesman at n = 60
(3,600 binaries), 1,000 random 0/1 samples, `dict_to_record` best of --repeat calls.

    PYTHONPATH=src:. python bench/decode.py [--n 60] [--samples 1000] [--repeat 5]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from examples import tsp  # noqa: E402
from formara_transpiler.core import compile_model  # noqa: E402
from formara_transpiler.core.decode.decode import dict_to_record  # noqa: E402
from instances import tsp_distances  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=60)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    artifact = compile_model(tsp.build_problem(), {"d": tsp_distances(args.n, rng)})
    ids = range(args.n * args.n)
    samples = [dict(zip(ids, rng.integers(0, 2, size=len(ids)).tolist())) for _ in range(args.samples)]
    best = float("inf")
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        dict_to_record(samples, artifact)
        best = min(best, time.perf_counter() - t0)
    print(f"dict_to_record n={args.n} samples={args.samples}: {best:.3f} s "
          f"({1e6 * best / args.samples:.1f} us/sample, best of {args.repeat})")


if __name__ == "__main__":
    main()
