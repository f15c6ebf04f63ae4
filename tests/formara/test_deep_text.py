"""Trees far deeper than any stack holds as recursion print in full, the same text as the reference recursion
gives, in a thread with a small stack and whatever the recursion limit; a problem over them is built, checked
and printed there too. Each case runs in a fresh interpreter, so that a crash fails the test instead of pytest."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = r'''
import math
import sys
import threading

import formara as fm
import reference_text

shape, depth, stack, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
n = fm.Placeholder("n")
x = fm.BinaryVar("x", shape=(n,))
y = fm.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=n)
i = fm.Element("i", belong_to=n)
j = fm.Element("j", belong_to=n)


def grow(step, first):
    e = first
    for k in range(depth):
        e = step(e, k)
    return e


def nested_sums(e, k):
    element = fm.Element(f"i{k}", belong_to=n)
    return fm.sum(element, x[element] * e)


def element_sets(e, k):
    """Each sum runs over an element whose set is the sum before it."""
    element = fm.Element(f"i{k}", belong_to=e)
    return fm.sum(element, x[element])


SHAPES = {
    "running total": lambda: grow(lambda e, k: e * 0.9 + x[k], x[0]),
    "negations": lambda: grow(lambda e, k: -(e - x[k]), x[0]),
    "quotients": lambda: grow(lambda e, k: x[k] / (2 - e), x[0]),
    "powers": lambda: grow(lambda e, k: -(e ** 2) % n, x[0]),
    "functions": lambda: grow(lambda e, k: [abs, math.ceil, fm.ln, fm.log2][k % 4](fm.max(e, x[k])), x[0]),
    "subscripts": lambda: grow(lambda e, k: y[e], n),
    "conditions": lambda: grow(lambda c, k: (c & (x[k] <= 1)) | (y[k] >= n), x[0] == 1),
    "nested sums": lambda: grow(nested_sums, x[0]),
    "element sets": lambda: grow(element_sets, n),
}


def build():
    if shape != "problem":
        return SHAPES[shape]()
    e = SHAPES["running total"]()
    problem = fm.Problem("deep")
    problem += e
    problem += fm.Constraint("row", fm.sum(j, x[j] * e) <= n, forall=[(i, i != e)])
    problem += fm.CustomPenaltyTerm("spread", e * x[i], forall=[i])
    return problem


def run(work, *args):
    """work(*args) in a thread of its own with `stack` bytes of stack and recursion limit `limit`."""
    result = []

    def main():
        sys.setrecursionlimit(limit)
        result.append(work(*args))

    threading.stack_size(stack)
    thread = threading.Thread(target=main)
    thread.start()
    thread.join()
    return result[0]


def texts(tree):
    if shape != "problem":
        return str(tree), repr(tree)
    row = tree.constraints["row"]
    return str(tree), str(row), repr(tree.custom_penalty_terms["spread"])


def reference(tree):
    if shape != "problem":
        return reference_text.text(tree), f"{type(tree).__name__}({reference_text.text(tree)})"
    e, row = reference_text.text(tree.objective), tree.constraints["row"]
    return ("\n".join(["Problem: deep", f"  minimize  {e}", "  subject to",
                       f"    row: {reference_text.text(row.expression)}  forall i in n if i != {e}", "  penalties",
                       f"    spread: ({e}) * x[i]  forall i in n"]),
            f"row: {reference_text.text(row.expression)}  forall i in n if i != {e}",
            f"CustomPenaltyTerm(spread: ({e}) * x[i]  forall i in n)")


got = run(texts, run(build))
# the reference recursion, with all the stack it needs
stack, limit = 1024 * 1024 * 1024, 10 ** 8
want = run(reference, run(build))
print("same" if got == want else f"differ: {got[0][:200]!r} against {want[0][:200]!r}", len(got[0]), flush=True)
'''

HERE = pathlib.Path(__file__).resolve().parent

# Far deeper than the old recursive text forms printed in these threads: they crashed the interpreter on every
# host version, or raised RecursionError. Making nested sums checks each new sum's scopes over all of its
# operand, which takes long beyond a few hundred levels.
DEPTH = {"running total": 10_000, "negations": 10_000, "quotients": 10_000, "powers": 10_000, "functions": 10_000,
         "subscripts": 10_000, "conditions": 10_000, "nested sums": 300, "element sets": 3_000, "problem": 10_000}

# (stack of the thread, recursion limit): a raised limit in a small thread, and the default one in a smaller
# thread still
THREADS = {"1 MiB, limit 10**6": (1024 * 1024, 10 ** 6), "256 KiB, default limit": (256 * 1024, 1000)}


@pytest.mark.parametrize("thread", list(THREADS))
@pytest.mark.parametrize("shape", list(DEPTH))
def test_a_deep_tree_prints_in_a_small_thread(tmp_path, package_env, shape, thread):
    stack, limit = THREADS[thread]
    env = dict(package_env, PYTHONPATH=package_env["PYTHONPATH"] + ":" + str(HERE))
    proc = subprocess.run([sys.executable, "-c", SCRIPT, shape, str(DEPTH[shape]), str(stack), str(limit)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-2000:]}"
    assert proc.stdout.startswith("same "), proc.stdout
    assert int(proc.stdout.split()[1]) > DEPTH[shape]
