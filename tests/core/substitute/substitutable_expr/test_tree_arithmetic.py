"""Substitution of whole trees against a plain-Python walk of the same tree.

Random trees mix every number type a polynomial may hold (host ints small and large,
floats, numpy float64, int64 and float32, values that overflow or vanish), and the
reference walks the same tree combining fresh polynomials with the plain-Python
polynomial of reference_polyform, whose arithmetic is the host's own operators. Terms,
their order, every coefficient's type and bits, the constant, the order, the ids and the
warnings numpy gives must all agree.
"""
import operator
import random

import numpy as np
import pytest
import reference_polyform
from reference_polyform import RefPoly, outcome, same_number

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SE
from formara_transpiler.core.substitute.substitutable_expr import (
    BinaryOpeKind, ConditionOperator, ConditionOperatorKind, ConstraintCondition, ConstraintKind,
    DecisionVariable, Dyadic, Element, Folding, MultipleOperator, MultipleOpeKind, Number,
    OtherConstraintCondition, OtherConstraintKind, Placeholder, ReductionOpeKind,
    SubstitutableExpr, Subscript, TrueCondition)

ADD, MUL = MultipleOpeKind.ADD, MultipleOpeKind.MUL

FIXED = [2, -3, 0, 1.5, -0.0, 0.1, np.float64(0.25), np.float64(-2.0), np.float64(0.0),
         np.float64(1e300), np.float64(1e-300), np.int64(3), np.float32(0.5), 2**62, -(2**63),
         2**70, 1e300, 1e-300, float("inf"), float("nan"), np.float64("nan"), True]
NUMBERS = [0.0, -0.0, 1.0, -1.0, 2.5, 3.0, 1e300, 1e-300, 7.0]
BINDINGS = {"a": 3, "b": 2.5, "c": np.float64(-1.5), "d": 2**62, "e": np.int64(2)}


class PyNode(SubstitutableExpr):
    """A node written in Python; `walk` is its polynomial for the reference walk."""

    def walk(self, ids, g):
        raise NotImplementedError


class PyPoly(PyNode):
    """A node written in Python: its polynomial comes from Python code."""

    def __init__(self, coeff, constant):
        super().__init__()
        self.coeff, self.constant = coeff, constant

    def _substitute(self, var_map, givens):
        return SE(dict(self.coeff), self.constant, 1 if self.coeff else 0)

    def walk(self, ids, g):
        p = self._substitute(None, g)
        return RefPoly(p.coeff, p.constant, p.order)

    def __str__(self):
        return "py"


def random_tree(rng, x, y, f, depth, extra=()):
    leaves = [
        lambda: Number(rng.choice(NUMBERS)),
        lambda: Element(rng.choice(sorted(BINDINGS)), Number(0), Number(1)),
        lambda: Subscript(f, [Number(rng.randrange(len(FIXED)))]),
        lambda: Subscript(x, [Number(rng.randrange(4))]),
        lambda: y,
        lambda: PyPoly({(0,): rng.choice([1, 0.5, np.float64(2.0)])}, rng.choice(FIXED[:8])),
    ] + [lambda leaf=leaf: leaf(rng) for leaf in extra]
    if depth == 0 or rng.random() < 0.25:
        return rng.choice(leaves + leaves[3:5])()  # variables twice as often
    pick = rng.random()
    sub = lambda: random_tree(rng, x, y, f, depth - 1, extra)  # noqa: E731
    if pick < 0.55:
        return MultipleOperator([sub() for _ in range(rng.randrange(4))], rng.choice([ADD, MUL]))
    if pick < 0.7:
        return Dyadic(sub(), Number(rng.choice([0, 1, 2, 2, 3])), BinaryOpeKind.POW)
    if pick < 0.8:
        const = lambda: rng.choice(leaves[:3])()  # noqa: E731
        return Dyadic(const(), const(), BinaryOpeKind.MOD)
    i = Element("i", Number(rng.randrange(2)), Number(rng.randrange(4)))
    body = rng.choice([sub(), Subscript(x, [i]), Subscript(f, [i]),
                       MultipleOperator([Subscript(f, [i]), Subscript(x, [i]), sub()], MUL)])
    return Folding(i, TrueCondition(), body, rng.choice([ReductionOpeKind.SUM, ReductionOpeKind.PROD]))


def reference(node, ids, g):
    """The tree's polynomial combined by the plain-Python add / mul / power. Instances of
    Python subclasses of our node classes count as their base class."""
    if isinstance(node, PyNode):
        return node.walk(ids, g)
    if isinstance(node, Number):
        return RefPoly({}, node.value, 0)
    if isinstance(node, Element):
        return RefPoly({}, g.indices[node.name], 0)
    if isinstance(node, (DecisionVariable, Subscript)):
        scalar = isinstance(node, DecisionVariable)
        var = node if scalar else node.variable
        idx = () if scalar else tuple(int(reference(s, ids, g).constant) for s in node.subscripts)
        if isinstance(var, Placeholder):
            return RefPoly({}, g.tensor_data[var.name][idx], 0)
        fixed = g.fixed_variables.get(var.name, {})
        if idx in fixed:
            return RefPoly({}, fixed[idx], 0)
        key = ids.setdefault((var.name, idx), len(ids))
        return RefPoly({(key,): 1}, 0, 1)
    if isinstance(node, MultipleOperator):
        polys = [reference(o, ids, g) for o in node.operands]
        if not polys:
            return RefPoly({}, 0 if node.kind is ADD else 1, 0)
        for p in polys[1:]:
            (polys[0].add if node.kind is ADD else polys[0].mul)(p)
        return polys[0]
    if isinstance(node, Dyadic):
        left, right = reference(node.left, ids, g), reference(node.right, ids, g)
        if node.kind is BinaryOpeKind.MOD:
            return RefPoly({}, left.constant % right.constant, 0)
        left.power(right.constant)
        return left
    if isinstance(node, Folding):
        index = node.index
        if type(index) is Element:
            start = int(reference(index.start, ids, g).constant)
            end = int(reference(index.end, ids, g).constant)
            values = range(start, end)
        else:  # a Python subclass: its own values
            values = index.get_index_values(None, g)
        total = node.kind is ReductionOpeKind.SUM
        acc = RefPoly({}, 0 if total else 1, 0)
        for v in values:
            g.indices[index.name] = v
            if holds(node.condition, ids, g):
                (acc.add if total else acc.mul)(reference(node.operand, ids, g))
        return acc
    raise TypeError(type(node))


COMPARE = {ConstraintKind.EQUAL: operator.eq, ConstraintKind.LESSTHANEQUAL: operator.le,
           ConstraintKind.GREATERTHANEQUAL: operator.ge, OtherConstraintKind.NOTEQUAL: operator.ne,
           OtherConstraintKind.LESSTHAN: operator.lt}


def holds(cond, ids, g):
    """The truth of a condition: comparisons of both sides' constants, and / or / xor."""
    if isinstance(cond, TrueCondition):
        return True
    if isinstance(cond, (ConstraintCondition, OtherConstraintCondition)):
        left, right = reference(cond.left, ids, g), reference(cond.right, ids, g)
        return bool(COMPARE[cond.kind](left.constant, right.constant))
    if isinstance(cond, ConditionOperator):
        truths = (holds(t, ids, g) for t in cond.terms)
        if cond.kind is ConditionOperatorKind.AND:
            return all(truths)
        if cond.kind is ConditionOperatorKind.OR:
            return any(truths)
        return sum(truths) % 2 == 1
    raise TypeError(type(cond))


def same_poly(ours, ref):
    assert type(ours) is SE
    reference_polyform.same_poly(ours, ref)


# int64 array data: small, large, the extremes, and values whose products overflow
INT64_DATA = np.array([3, -7, 0, 1, 2**31, 2**62, -(2**63), 2**63 - 1], dtype=np.int64)


@pytest.mark.parametrize("seed", range(400))
def test_random_tree_matches_the_reference_arithmetic(seed):
    check_random_tree(seed)


@pytest.mark.parametrize("seed", range(200))
def test_random_tree_with_int64_data_matches_the_reference_arithmetic(seed):
    p = Placeholder("p", 1)
    check_random_tree(seed, [lambda rng: Subscript(p, [Number(rng.randrange(len(INT64_DATA)))])] * 3)


def check_random_tree(seed, extra=()):
    rng = random.Random(seed)
    x = DecisionVariable.create_binaryvar("x", (Number(4),))
    y = DecisionVariable.create_binaryvar("y", ())
    f = DecisionVariable.create_binaryvar("f", (Number(len(FIXED)),))
    tree = random_tree(rng, x, y, f, depth=4, extra=extra)

    def givens():
        return Givens({"p": INT64_DATA}, {"f": {(k,): v for k, v in enumerate(FIXED)}}, ["p"],
                      indices=dict(BINDINGS))

    agree_with_reference(tree, givens)


def agree_with_reference(tree, givens):
    """Substituting `tree` gives what the reference walk gives: the same polynomial or the
    same error, the same warnings in the same order, the same ids and the same element
    bindings left behind; `givens()` makes fresh instance data for each side."""
    vm, ours_givens, ref_givens = VariableMap({}, 0, {}, {}), givens(), givens()
    ours, ours_warnings = outcome(lambda: tree.substitute(vm, ours_givens))
    ids = {}
    ref, ref_warnings = outcome(lambda: reference(tree, ids, ref_givens))
    assert ours_warnings == ref_warnings
    assert dict(ours_givens.indices) == dict(ref_givens.indices)
    assert given_ids(vm) == ids  # the ids given before a failure stay given
    if isinstance(ref, tuple):
        assert ours == ref
        return
    assert not isinstance(ours, tuple), ours
    same_poly(ours, ref)


def given_ids(vm):
    """The ids of the variable map by (variable name, index)."""
    return {(name, idx): i for name, entries in vm.var_map.items() for idx, i in entries.items()}


def test_float64_values_keep_their_type_through_a_product_and_a_sum():
    # d[i, j] * x[i] * x[j] summed: numpy float64 coefficients, int ids, float64 constant
    d = Placeholder("d", 2)
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    i, j = Element("i", Number(0), Number(3)), Element("j", Number(0), Number(3))
    term = MultipleOperator([Subscript(d, [i, j]), Subscript(x, [i]), Subscript(x, [j])], MUL)
    tree = Folding(i, TrueCondition(), Folding(j, TrueCondition(), term, ReductionOpeKind.SUM),
                   ReductionOpeKind.SUM)
    values = (np.arange(9.0).reshape(3, 3) + 1) / 7
    poly = tree.substitute(VariableMap({}, 0, {}, {}), Givens({"d": values}, {}, ["d"], indices={}))
    assert list(poly.coeff) == [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]
    assert all(type(v) is np.float64 for v in poly.coeff.values())
    assert poly.coeff[(0, 1)] == values[0, 1] + values[1, 0]
    assert type(poly.constant) is np.float64 and poly.constant == 0.0
    assert type(poly.order) is int and poly.order == 2


@pytest.mark.parametrize("values", [
    np.arange(12.0).reshape(3, 4),                      # float64, C order
    np.asfortranarray(np.arange(12.0).reshape(3, 4)),   # another stride order
    np.arange(24.0).reshape(3, 8)[:, ::2],              # a strided view
    np.arange(12.0).reshape(3, 4).astype(">f8"),        # other byte order
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.arange(12).reshape(3, 4),
])
def test_array_elements_and_lengths_read_as_the_host_indexes(values):
    d = Placeholder("d", 2)
    i, j = Element("i", Number(0), Number(1)), Element("j", Number(0), Number(1))
    g = Givens({"d": values}, {}, ["d"], indices={"i": 2, "j": 3})
    expected = g.tensor_data["d"][2, 3]
    constant = Subscript(d, [i, j]).substitute(VariableMap({}, 0, {}, {}), g).constant
    same_number(constant, expected)
    from formara_transpiler.core.substitute.substitutable_expr import ArrayLength
    for axis, length in enumerate(values.shape):
        assert ArrayLength(d, axis).substitute(None, g).constant == length
    assert ArrayLength(Subscript(d, [i]), 0).substitute(None, g).constant == values.shape[1]
    g.indices["j"] = 4  # out of range: the host's error, as before
    with pytest.raises(Exception, match="IndexError"):
        Subscript(d, [i, j]).substitute(VariableMap({}, 0, {}, {}), g)
