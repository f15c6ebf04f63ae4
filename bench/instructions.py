"""Instructions per build of the n=30 salesman's QUBO (compile_model + transpile_binopt +
get_qubo_dict, as bench/qubo.py builds it), counted by valgrind's callgrind: the count of a
process that builds 3 times less that of one that builds once, halved, so that imports and
data are left out. Counts are repeatable for one build, interpreter and environment; the
hash seed is fixed, since the order of hash-keyed dicts otherwise moves the count by a few
million.

Run: PYTHONPATH=src:. python bench/instructions.py [--n 30]   (needs valgrind)
     A build elsewhere: put its src first on PYTHONPATH.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

BUILD = r'''
import sys
import numpy as np
sys.path.insert(0, {root!r})
sys.path.insert(0, {bench!r})
sys.path.insert(0, {tests!r})
from instances import tsp_distances
from examples import tsp
from formara_transpiler.core import compile_model
from formara_transpiler.core.pubo import RelaxationMethod, transpile_binopt

d = tsp_distances({n}, np.random.default_rng(0))
for _ in range({builds}):
    compiled = compile_model(tsp.build_problem(), {{"d": d}})
    assembler = transpile_binopt(compiled, normalize=False, relax_method=RelaxationMethod.SquaredPenalty)
    qubo, offset = assembler.get_qubo_dict(
        multipliers={{"one_city_per_step": 2.0, "one_step_per_city": 2.0}})
'''


def count(n, builds):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    code = BUILD.format(root=root, bench=here, tests=os.path.join(root, "tests"), n=n, builds=builds)
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                               sys.executable, "-c", code], env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit(proc.stderr[-3000:])
        m = re.search(r"^summary:\s*(\d+)", open(out).read(), re.M)
        return int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=30)
    args = ap.parse_args()
    one, three = count(args.n, 1), count(args.n, 3)
    print(f"Python {sys.version.split()[0]}: {(three - one) / 2 / 1e6:.1f} M instructions per build "
          f"(salesman n={args.n})")


if __name__ == "__main__":
    main()
