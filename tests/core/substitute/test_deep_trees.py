"""Trees too deep for the C stack: every recursive walk over a model's tree (lowering,
substitution, conditions, extract, text forms, forall expansion) raises RecursionError while
enough stack is left to unwind, whatever the recursion limit, in the main thread and in a
thread with a smaller stack; chains that compile at the default limit still compile, and a
tree of any depth is freed.

Each case runs in a fresh interpreter, so that a crash fails the test instead of pytest."""
import subprocess
import sys

import pytest

SCRIPT = r'''
import sys
import threading

import formara as fm
from formara_transpiler.core import Givens, VariableMap, compile_model
from formara_transpiler.core.compile.unroll import unroll
from formara_transpiler.core.substitute.substitutable_expr import (
    ArrayLength, BinaryOpeKind, ConditionOperator, ConditionOperatorKind, ConstraintCondition,
    ConstraintKind, DecisionVariable, Dyadic, Element, Folding, Monadic, MultipleOperator,
    MultipleOpeKind, Number, ReductionOpeKind, Subscript, SubstitutableExpr, TrueCondition,
    UnaryOpeKind)

case, depth, limit, where = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ADD, MUL = MultipleOpeKind.ADD, MultipleOpeKind.MUL
x = DecisionVariable.create_binaryvar("x", (Number(depth + 1),))


def context():
    return VariableMap({}, 0, {}, {}), Givens({}, {}, [], indices={})


def running_total(n):
    """The discounted running total e = e * 0.9 + x[k] of n terms, as a modeller writes it."""
    y = fm.BinaryVar("y", shape=(n,))
    e = y[0]
    for k in range(1, n):
        e = e * 0.9 + y[k]
    problem = fm.Problem("p")
    problem += e
    return problem


def compiled(problem):
    objective = compile_model(problem, {}, {}).objective
    return f"{len(objective.coeff)} terms, {objective.coeff[(0,)]:.6g} on the first"


def tree_chain(n):
    """The same running total built from the tree's own nodes."""
    e = Subscript(x, [Number(0)])
    for k in range(1, n):
        e = MultipleOperator([MultipleOperator([e, Number(0.9)], MUL), Subscript(x, [Number(k)])], ADD)
    return e


class Passing(SubstitutableExpr):
    """A node of the user's own that substitutes its operand through Python."""

    def __init__(self, operand):
        super().__init__()
        self.operand = operand

    def _substitute(self, var_map, givens):
        return self.operand.substitute(var_map, givens)


def python_chain(n):
    e = Subscript(x, [Number(0)])
    for k in range(1, n):
        e = Passing(MultipleOperator([e, Subscript(x, [Number(k)])], ADD))
    return e


def number_sum(n):
    """x[0 + 1 + 1 + ...]: a subscript computed as a plain number."""
    s = Number(0)
    for _ in range(n):
        s = MultipleOperator([s, Number(1)], ADD)
    return Subscript(x, [s])


def nested_sums(n):
    e = Subscript(x, [Number(0)])
    for k in range(n):
        i = Element(f"i{k}", start=Number(0), end=Number(1))
        e = Folding(index=i, condition=TrueCondition(), operand=e, kind=ReductionOpeKind.SUM)
    return e


def condition_chain(n):
    c = ConstraintCondition(Number(0), Number(1), ConstraintKind.LESSTHANEQUAL)
    for k in range(n):
        c = ConditionOperator([c, ConstraintCondition(Number(k), Number(n), ConstraintKind.LESSTHANEQUAL)],
                              ConditionOperatorKind.AND)
    return c


def long_forall(n):
    return [(Element(f"i{k}", start=Number(0), end=Number(1)), TrueCondition()) for k in range(n)]


def nested(make, first):
    """Builds a chain of `depth` nodes, each made by make(the node below)."""
    def build(n):
        e = first
        for _ in range(n):
            e = make(e)
        return e
    return build


FREE = object()


CASES = {
    "compile": (running_total, compiled),
    "substitute": (tree_chain, lambda e: len(e.substitute(*context()).coeff)),
    "substitute through python nodes": (python_chain, lambda e: len(e.substitute(*context()).coeff)),
    "subscript of plain numbers": (number_sum, lambda e: e.substitute(*context()).coeff),
    "nested sums": (nested_sums, lambda e: e.substitute(*context()).coeff),
    "condition": (condition_chain, lambda c: c.substitute(*context())),
    "str": (tree_chain, lambda e: len(str(e))),
    "condition str": (condition_chain, lambda c: len(str(c))),
    "extract": (tree_chain, lambda e: len(e.extract(lambda node: isinstance(node, Subscript)))),
    "extract_expr": (condition_chain, lambda c: len(c.extract_expr(lambda node: True))),
    "forall expansion": (long_forall, lambda forall: len(unroll(forall, context()[1]))),
    # trees whose nodes hold their children themselves, not in a list
    "free monadic": (nested(lambda e: Monadic(e, UnaryOpeKind.ABS), Number(1)), FREE),
    "free dyadic": (nested(lambda e: Dyadic(e, Number(2), kind=BinaryOpeKind.MOD), Number(1)), FREE),
    "free nested sums": (nested_sums, FREE),
    "free comparison": (nested(lambda c: ConstraintCondition(c, Number(1), ConstraintKind.EQUAL),
                               Number(1)), FREE),
    "free element": (nested(lambda e: Element("i", start=Number(0), end=e), Number(1)), FREE),
    "free subscript": (nested(lambda e: Subscript(e, [Number(0)]), x), FREE),
    "free array length": (nested(lambda e: ArrayLength(e, axis=0), x), FREE),
    "free bound": (nested(lambda e: DecisionVariable.create_intvar("y", (), lower=e, upper=Number(1)),
                          Number(0)), FREE),
}


def main():
    build, walk = CASES[case]
    tree = build(depth)
    if limit:
        sys.setrecursionlimit(limit)
    if walk is FREE:
        del tree
        print("done: freed", flush=True)
        return
    try:
        result = walk(tree)
    except RecursionError as e:
        print(f"RecursionError: {e}", flush=True)
        # the thread goes on working as before
        print(f"then: {compiled(running_total(3))}", flush=True)
    else:
        print(f"done: {result}", flush=True)


if where == "thread":
    threading.stack_size(4 * 1024 * 1024)
    thread = threading.Thread(target=main)
    thread.start()
    thread.join()
else:
    main()
'''

WHERE = ["main", "thread"]


def run(tmp_path, env, case, depth, limit, where):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, case, str(depth), str(limit), where],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-2000:]}"
    return proc.stdout.strip()


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("limit", [10_000, 10**6])
def test_running_total_of_3000_terms_raises_recursion_error_or_compiles(tmp_path, package_env, limit,
                                                                        where):
    out = run(tmp_path, package_env, "compile", 3000, limit, where)
    assert out.startswith("RecursionError: maximum recursion depth exceeded") or \
        out.startswith("done: 3000 terms"), out


# Depths far beyond what a thread's 4 MiB hold at any limit: each walk must stop on its own
# there. The main thread's stack is what the system grants (8 MiB here, often more).
DEEP = {
    "compile": 10_000,
    "substitute": 30_000,
    "substitute through python nodes": 30_000,
    "subscript of plain numbers": 100_000,
    "nested sums": 30_000,
    "condition": 100_000,
    "str": 30_000,
    "condition str": 100_000,
    "extract": 100_000,
    "extract_expr": 100_000,
    "forall expansion": 100_000,
}


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("case", list(DEEP))
def test_every_walk_raises_recursion_error_at_any_limit(tmp_path, package_env, case, where):
    out = run(tmp_path, package_env, case, DEEP[case], 10**6, where)
    assert (out.startswith("RecursionError: maximum recursion depth exceeded") and
            out.endswith("\nthen: 3 terms, 0.81 on the first")) or \
        (where == "main" and out.startswith("done: ")), out


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("case", ["free monadic", "free dyadic", "free nested sums", "free comparison",
                                  "free element", "free subscript", "free array length", "free bound"])
def test_a_deep_tree_is_freed(tmp_path, package_env, case, where):
    assert run(tmp_path, package_env, case, 200_000, 0, where) == "done: freed"


@pytest.mark.parametrize("where", WHERE)
def test_deepest_chain_that_compiles_at_the_default_limit_still_compiles(tmp_path, package_env,
                                                                          where):
    # 247 terms is the longest running total that the default limit lets through
    out = run(tmp_path, package_env, "compile", 247, 0, where)
    assert out == f"done: 247 terms, {0.9 ** 246:.6g} on the first", out
