"""Chains built one operator at a time (`e = e + term` in a loop) against the same node built from a list."""

import copy
import functools
import operator
import pickle

import numpy as np
import pytest

import formara as fm


def tree(value):
    """The node as its public attributes show it, down to the leaves."""
    if isinstance(value, fm.Node):
        names = set(vars(value)) | ({"terms"} if hasattr(value, "terms") else set())
        return (type(value).__name__,
                {name: tree(getattr(value, name)) for name in sorted(names) if not name.startswith("_")})
    if isinstance(value, (list, tuple)):
        return type(value)(tree(v) for v in value)
    return value


def _vocabulary():
    c = fm.Placeholder("c", ndim=1)
    x = fm.BinaryVar("x", shape=(c.len_at(0),))
    return c, x


def _sum_with_minus(step):
    c, x = _vocabulary()
    terms = [c[k] * x[k] for k in range(8)] + [3, 2.5]
    by_list = fm.AddOp([terms[0]] + [t if k % 3 else -t for k, t in enumerate(terms[1:], 1)])
    e = terms[0]
    for k, t in enumerate(terms[1:], 1):
        e = step(e, t, k)
    return e, by_list


def _plus_and_minus(e, t, k):
    return e + t if k % 3 else e - t


def _problem_objective(e, t, k):
    # The problem's `+=` extends its objective the same way.
    if not isinstance(e, fm.Problem):
        e, first = fm.Problem("p"), e
        e += first
    e += t if k % 3 else -t
    return e.objective if k == 9 else e


def _cases():
    c, x = _vocabulary()
    factors = [x[k] for k in range(6)] + [c[0]]
    conditions = [x[k] <= c[k] for k in range(5)]
    return {
        "sum by + and -": _sum_with_minus(_plus_and_minus),
        "problem objective by +=": _sum_with_minus(_problem_objective),
        "sum by reduce": (functools.reduce(operator.add, factors), fm.AddOp(factors)),
        "product": (functools.reduce(operator.mul, factors), fm.MulOp(factors)),
        "and": (functools.reduce(operator.and_, conditions), fm.AndOp(conditions)),
        "or": (functools.reduce(operator.or_, conditions), fm.OrOp(conditions)),
    }


@pytest.mark.parametrize("name", list(_cases()))
def test_loop_built_chain_has_the_tree_and_text_of_the_list_built_one(name):
    built, by_list = _cases()[name]
    # Copies and pickles hold the terms as a list, as they do for a node built from one.
    copies = [copy.copy(built), copy.deepcopy(built), pickle.loads(pickle.dumps(built))]
    assert str(built) == str(by_list)
    assert tree(built) == tree(by_list)
    for other in copies:
        assert set(vars(other)) == {"terms"} and tree(other) == tree(by_list)


def test_every_node_of_a_chain_keeps_its_own_terms():
    a, b, c, d, e, f = (fm.Placeholder(name) for name in "abcdef")
    base = a + b + f
    left = base + c
    right = base + d          # branches off the same node
    longer = left + e
    assert str(right) == "a + b + f + d" and right.terms == [a, b, f, d] and longer.terms == [a, b, f, c, e]
    assert left.terms == [a, b, f, c] and base.terms == [a, b, f]
    # A node's list is its own once read: changing it touches no other node, and later sums start from it.
    left.terms.append(d)
    assert (left + e).terms == [a, b, f, c, d, e] and longer.terms == [a, b, f, c, e]
    assert (base + e).terms == [a, b, f, e] and str(left) == "a + b + f + c + d"


def test_loop_built_objective_compiles_to_the_same_polynomial():
    from formara_transpiler.core import compile_model

    c, x = _vocabulary()
    terms = [c[k] * x[k] for k in range(30)]
    objectives = []
    for objective in (functools.reduce(operator.add, terms), fm.AddOp(terms)):
        problem = fm.Problem("p")
        problem += objective
        objectives.append(compile_model(problem, {"c": np.arange(1.0, 31.0)}).objective)
    assert objectives[0] == objectives[1] and len(objectives[0].coeff) == 30
