"""Sums of sums (a sum over i of a sum over j, sometimes of a sum over k) and the products
inside them, against the plain-Python walk of test_tree_arithmetic.

An inner sum is a polynomial of its own: it starts from the int 0, collects its terms, and
only then is added into the sum around it, so o + (a1 + a2) and not (o + a1) + a2. The
random trees here are built so that this matters: keys repeat within one inner sum, across
the inner sums of one outer step and with the keys the outer sum already holds; products
of one and two variables (the same one twice too), factors with a constant of their own,
zero factors that drop a term, numbers of every type the data may hold (float32 values
that round and overflow, int64 values that overflow, Fractions and big host ints), entries
fixed by the instance data, conditions that skip steps, products over an element, and
nodes written in Python anywhere in the nesting, among them a Python polynomial that
arrives deep inside, once the inner sums already hold keys of the sums around them.
"""
import math
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from reference_polyform import outcome
from test_tree_arithmetic import PyNode, PyPoly, agree_with_reference, given_ids, reference

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SE
from formara_transpiler.core.substitute.substitutable_expr import (
    BinaryOpeKind, ConditionOperator, ConditionOperatorKind, ConstraintCondition, ConstraintKind,
    DecisionVariable, Dyadic, Element, Folding, MultipleOperator, MultipleOpeKind, Number,
    OtherConstraintCondition, OtherConstraintKind, Placeholder, ReductionOpeKind, Subscript,
    TrueCondition)
from formara_transpiler.exceptions import SubstituteError, UnboundElementError

ADD, MUL = MultipleOpeKind.ADD, MultipleOpeKind.MUL
SUM, PROD = ReductionOpeKind.SUM, ReductionOpeKind.PROD
MOD = BinaryOpeKind.MOD

# numbers whose sums depend on the association: 1e16 + 1 + 1 is not 1e16 + 2
NUMBERS = [0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 2.5, 1e16, -1e16, 1e300, 1e-200, 3.0]
DATA = {
    "pf": np.array([0.1, 0.7, 1e16, -1e16, 1e300]),
    "pi": np.array([3, -7, 2**62, 0, 2**31], dtype=np.int64),
    # float32: sums that round (1 + 2**-24), overflow (3e38 + 3e38) and vanish
    "p32": np.array([0.1, 3e38, 2**-24, 1.0, 16777216.0], dtype=np.float32),
    "po": np.array([Fraction(1, 3), 2**70, Fraction(-1, 2), 0, 1.5], dtype=object),
}
# and arrays of random values made for each seed (givens_for): tenths in float64 and
# float32, a good share of whose sums of three round differently by association, and
# Decimals of 28 digits, whose sums round at the context's precision
SEEDED = ["pr", "pr32", "pd"]
# values of the fixed entries w[0] and w[2] (w[1] and w[3] stay decision variables)
FIXED = [2, 0, -0.0, 2**62, 2**70, True, Fraction(2, 3), 0.1, 1e300, np.float32(0.1),
         np.float32(3e38), np.float64(0.3), np.int64(5), np.int64(2**62)]


class PyWrap(PyNode):
    """Python code that hands on its operand's polynomial: the object itself, or a new one
    built from its fields."""

    def __init__(self, operand, rebuild):
        super().__init__()
        self.operand, self.rebuild = operand, rebuild

    def _substitute(self, var_map, givens):
        p = self.operand.substitute(var_map, givens)
        return SE(dict(p.coeff), p.constant, p.order) if self.rebuild else p

    def walk(self, ids, g):
        return reference(self.operand, ids, g)

    def __str__(self):
        return f"py({self.operand})"


class PyFolding(Folding):
    """A reduction reached through Python."""


class PyProduct(MultipleOperator):
    """A product or sum reached through Python."""


class PyElement(Element):
    """An element whose values come from Python code (any order, repeats allowed)."""

    def __init__(self, name, values):
        super().__init__(name, Number(0), Number(0))
        self.values = values

    def get_index_values(self, var_map, givens):
        return list(self.values)


class Trees:
    """Random nested sums over x (4 entries), w (4 entries, two fixed) and y, with
    subscripts made of the elements in scope so that keys repeat."""

    def __init__(self, rng, python=True, decimal=False):
        self.rng = rng
        self.python = python  # nodes written in Python may appear
        self.decimal = decimal  # coefficients are Decimals (which do not mix with floats)
        self.x = DecisionVariable.create_binaryvar("x", (Number(4),))
        self.w = DecisionVariable.create_binaryvar("w", (Number(4),))
        self.y = DecisionVariable.create_binaryvar("y", ())
        self.p = {name: Placeholder(name, 1) for name in list(DATA) + SEEDED}

    def chance(self, p):
        return self.rng.random() < p

    def subscript(self, scope, size):
        """A subscript in [0, size): a number, or elements (plus a number) modulo 1..size."""
        rng = self.rng
        if not scope or self.chance(0.15):
            return Number(rng.randrange(size))
        # without the innermost element now and then: the key repeats over its values
        pool = scope[:-1] if len(scope) > 1 and self.chance(0.6) else scope
        elements = rng.sample(pool, rng.randint(1, len(pool)))
        if len(elements) == 1 and self.chance(0.5):
            body = elements[0]
        else:
            body = MultipleOperator(elements + [Number(rng.randrange(2))], ADD)
        return Dyadic(body, Number(rng.choice([1, 2, 2, 3, size])), MOD)

    def coefficient(self, scope):
        """A value of the random data that changes with every element in scope."""
        name = "pd" if self.decimal else self.rng.choice(["pr", "pr", "pr32"])
        if not scope:
            return Subscript(self.p[name], [Number(self.rng.randrange(5))])
        spread = [MultipleOperator([Number(k), e], MUL) for k, e in zip((1, 2, 3), reversed(scope))]
        return Subscript(self.p[name], [Dyadic(MultipleOperator(spread, ADD), Number(5), MOD)])

    def variable(self, scope):
        return Subscript(self.x, [self.subscript(scope, 4)])

    def leaf(self, scope):
        rng = self.rng
        pick = rng.random()
        if pick < 0.35:
            return self.variable(scope)
        if pick < 0.45:
            return Subscript(self.w, [self.subscript(scope, 4)])
        if pick < 0.6:
            return Number(rng.choice(NUMBERS))
        if pick < 0.78:
            name = rng.choice(["pr", "pr", "pr32"] + sorted(DATA))
            return Subscript(self.p[name], [self.subscript(scope, 5)])
        if pick < 0.85 and scope:
            return rng.choice(scope)  # the element's int value
        if pick < 0.9:
            return self.y
        if self.python and pick < 0.95:
            coeff = rng.choice([{}, {(0,): 1}, {(1,): 0.5}, {(0,): np.float64(2.0), (0, 1): 1.5}])
            return PyPoly(coeff, rng.choice([0, -0.0, 0.25, np.float32(0.1), Fraction(1, 3)]))
        return self.variable(scope)

    def factor(self, scope):
        pick = self.rng.random()
        if pick < 0.15:
            # a constant of its own: the product takes its general path
            return MultipleOperator([self.variable(scope), self.leaf(scope)], ADD)
        if pick < 0.22:
            # a product over an element of its own (a few values: degrees stay small)
            k = Element("m", Number(0), Number(self.rng.randrange(4)))
            return Folding(k, TrueCondition(), self.leaf(scope + [k]), PROD)
        if self.python and pick < 0.27:
            return PyWrap(self.leaf(scope), self.chance(0.5))
        return self.leaf(scope)

    def product(self, scope):
        factors = [self.factor(scope) for _ in range(self.rng.randint(1, 4))]
        if self.chance(0.8):
            # a coefficient whose sums round
            factors.insert(self.rng.randrange(len(factors) + 1), self.coefficient(scope))
        if self.chance(0.2):
            factors.append(factors[0])  # the same node twice: x * x, c * c
        cls = PyProduct if self.python and self.chance(0.05) else MultipleOperator
        return cls(factors, MUL)

    def innermost(self, scope):
        pick = self.rng.random()
        if pick < 0.6:
            return self.product(scope)
        if pick < 0.8:
            parts = [self.product(scope) if self.chance(0.5) else self.leaf(scope)
                     for _ in range(self.rng.randint(1, 3))]
            return MultipleOperator(parts, ADD)
        if pick < 0.85:
            # a product over an element of its own, straight under the sum
            m = Element("m", Number(0), Number(self.rng.randrange(4)))
            inner = scope + [m]
            factor = self.leaf(inner)
            if self.chance(0.5):
                factor = MultipleOperator([self.variable(inner), factor], ADD)
            return Folding(m, TrueCondition(), factor, PROD)
        if pick < 0.9 or not self.python:
            return self.leaf(scope)
        if pick < 0.95:
            return PyWrap(self.product(scope), self.chance(0.5))
        return PyPoly({(0,): 0.5}, 0.1)

    def element(self, scope):
        rng = self.rng
        name = "ijk"[len(scope)]
        if self.python and self.chance(0.08):
            return PyElement(name, [rng.randrange(4) for _ in range(rng.randrange(5))])
        start = rng.choice([0, 0, 0, 1])
        if scope and self.chance(0.2):
            end = rng.choice([scope[-1], MultipleOperator([scope[-1], Number(1)], ADD)])
        else:
            end = Number(start + rng.choice([0, 1, 2, 2, 3, 3, 4, 4]))
        return Element(name, Number(start), end)

    def condition(self, scope):
        rng = self.rng
        e = scope[-1]
        if self.chance(0.75):
            return TrueCondition()
        choices = [
            lambda: OtherConstraintCondition(e, Number(2), OtherConstraintKind.LESSTHAN),
            lambda: ConstraintCondition(Dyadic(e, Number(2), MOD), Number(0), ConstraintKind.EQUAL),
            lambda: ConstraintCondition(e, Number(1), ConstraintKind.GREATERTHANEQUAL),
            lambda: ConstraintCondition(Subscript(self.p["pf"], [self.subscript(scope, 5)]),
                                        Number(1.0), ConstraintKind.LESSTHANEQUAL),
        ]
        if len(scope) > 1:
            choices.append(
                lambda: OtherConstraintCondition(e, scope[-2], OtherConstraintKind.NOTEQUAL))
        if self.chance(0.3):
            kind = rng.choice(list(ConditionOperatorKind))
            return ConditionOperator([rng.choice(choices)(), rng.choice(choices)()], kind)
        return rng.choice(choices)()

    def nested_sum(self, scope, depth):
        """A sum over a new element whose operand holds depth - 1 further levels."""
        e = self.element(scope)
        inner = scope + [e]
        cls = PyFolding if self.python and self.chance(0.08) else Folding
        return cls(e, self.condition(inner), self.body(inner, depth - 1), SUM)

    def body(self, scope, depth):
        if depth == 0:
            return self.innermost(scope)
        pick = self.rng.random()
        if pick < 0.5:
            return self.nested_sum(scope, depth)
        if pick < 0.65:
            # the sum around holds keys of its own before the inner sum arrives
            return MultipleOperator([self.innermost(scope), self.nested_sum(scope, depth)], ADD)
        if pick < 0.75:
            # two inner sums in one step
            sums = [self.nested_sum(scope, depth), self.nested_sum(scope, depth)]
            return MultipleOperator(sums, ADD)
        if pick < 0.85:
            return MultipleOperator([self.factor(scope), self.nested_sum(scope, depth)], MUL)
        if self.python and pick < 0.92:
            return PyWrap(self.nested_sum(scope, depth), self.chance(0.5))
        return self.innermost(scope)

    def tree(self):
        depth = 3 if self.chance(0.35) else 2
        top = self.nested_sum([], depth)
        if self.chance(0.25):
            # a constant or terms before the sum: -0.0 + (0 + ...) among them
            return MultipleOperator([self.innermost([]), top], ADD)
        return top

    def rounding_tree(self):
        """A sum of sums of coefficient * entry terms whose keys repeat inside each inner
        sum and across the outer steps, with coefficients that change at every step: most
        such trees round differently when an inner sum is not added whole."""
        rng = self.rng
        lengths = [rng.randint(2, 4) for _ in range(rng.choice([2, 2, 3]))]
        scope = [Element(n, Number(0), Number(m)) for n, m in zip("ijk", lengths)]

        def entry():
            # the subscript leaves out the innermost element, or every element: the key
            # repeats inside each inner sum, or in every one
            if self.chance(0.4):
                return Subscript(self.x, [Number(rng.randrange(2))])
            return Subscript(self.x, [self.subscript(scope[:-1], 4)])

        def term():
            entries = [entry() for _ in range(rng.choice([0, 1, 1, 1, 2]))]
            product = MultipleOperator([self.coefficient(scope)] + entries, MUL)
            if self.python and self.chance(0.1):
                return PyWrap(product, self.chance(0.5))
            return product

        parts = [term() for _ in range(rng.randint(1, 2))]
        if self.python and self.chance(0.3):
            # a Python polynomial arrives at one step only, after native ones (past the
            # first step of the levels it names, which by then hold keys of the levels
            # around them): from there on its level, and the levels around it, hold
            # Python values
            named = range(len(scope)) if self.chance(0.6) else rng.sample(
                range(len(scope)), rng.randint(1, len(scope)))
            when = ConditionOperator(
                [ConstraintCondition(scope[at], Number(rng.randrange(1, lengths[at])),
                                     ConstraintKind.EQUAL) for at in named],
                ConditionOperatorKind.AND)
            once = Element("n", Number(0), Number(1))
            parts.insert(rng.randrange(len(parts) + 1),
                         Folding(once, when, PyWrap(term(), self.chance(0.5)), SUM))
        operand = MultipleOperator(parts, ADD)
        for e in reversed(scope):
            cls = PyFolding if self.python and self.chance(0.05) else Folding
            operand = cls(e, TrueCondition(), operand, SUM)
        if self.chance(0.3):
            entry = Subscript(self.x, [Number(rng.randrange(4))])
            first = MultipleOperator([self.coefficient([]), entry], MUL)
            return MultipleOperator([first, operand], ADD)
        return operand


def givens_for(rng):
    """Instance data with random values and w[0] and w[2] fixed to values of mixed types."""
    tenths = [rng.choice([-1, 1]) * rng.randint(1, 29) / 10 for _ in range(10)]
    digits = [Decimal(rng.randrange(10**28)).scaleb(-rng.randrange(30)) for _ in range(5)]
    data = dict(DATA, pr=np.array(tenths[:5]), pr32=np.array(tenths[5:], dtype=np.float32),
                pd=np.array(digits, dtype=object))
    fixed = {"w": {(0,): rng.choice(FIXED), (2,): rng.choice(FIXED)}}
    return lambda: Givens(dict(data), fixed, list(data), indices={})


@pytest.mark.parametrize("seed", range(300))
def test_nested_sum_matches_the_reference_arithmetic(seed):
    rng = random.Random(seed)
    agree_with_reference(Trees(rng).tree(), givens_for(rng))


@pytest.mark.parametrize("seed", range(200))
def test_nested_sum_of_rounding_terms_matches_the_reference_arithmetic(seed):
    rng = random.Random(20_000 + seed)
    agree_with_reference(Trees(rng).rounding_tree(), givens_for(rng))


@pytest.mark.parametrize("seed", range(100))
def test_nested_sum_of_decimal_terms_matches_the_reference_arithmetic(seed):
    # numbers the engine holds as host objects: every sum goes through their own protocol
    rng = random.Random(30_000 + seed)
    agree_with_reference(Trees(rng, decimal=True).rounding_tree(), givens_for(rng))


@pytest.mark.parametrize("seed", range(100))
def test_nested_sum_of_native_nodes_matches_the_reference_arithmetic(seed):
    # no node written in Python: every level stays on the native path
    rng = random.Random(10_000 + seed)
    agree_with_reference(Trees(rng, python=False).tree(), givens_for(rng))


@pytest.mark.parametrize("seed", range(60))
def test_long_product_in_a_sum_matches_the_reference_arithmetic(seed):
    # up to 20 factors of one term or none: keys of more ids than a short key holds (the
    # same id again and again), more factors than are kept at hand, a zero that drops the
    # term midway, a factor of two terms that turns the product general midway
    rng = random.Random(40_000 + seed)
    trees = Trees(rng)
    i = Element("i", Number(0), Number(rng.randint(1, 3)))
    scope = [i]
    share = rng.choice([0.5, 0.9, 1.0])  # of variables among the factors

    def factor():
        if trees.chance(share):
            return trees.variable(scope)
        pick = rng.random()
        if pick < 0.4:
            return trees.coefficient(scope)
        if pick < 0.6:
            return Number(rng.choice(NUMBERS))
        if pick < 0.75:
            return Subscript(trees.w, [trees.subscript(scope, 4)])
        if pick < 0.85:
            return MultipleOperator([trees.variable(scope), Number(rng.choice([0.5, -1.0]))], ADD)
        return trees.leaf(scope)

    length = rng.choice([1, 2, 4, 5, 8, 16, 17, 18, 20])
    product = MultipleOperator([factor() for _ in range(length)], MUL)
    tree = Folding(i, TrueCondition(), product, SUM)
    agree_with_reference(tree, givens_for(rng))


# --- the association pinned by hand ---------------------------------------------------

def sum_of_sums(operand, n_i=2, n_j=2):
    i, j = Element("i", Number(0), Number(n_i)), Element("j", Number(0), Number(n_j))
    return Folding(i, TrueCondition(), Folding(j, TrueCondition(), operand(i, j), SUM), SUM), i, j


def substitute(tree, data=None, fixed=None):
    data = data or {}
    vm = VariableMap({}, 0, {}, {})
    return tree.substitute(vm, Givens(data, fixed or {}, list(data), indices={})), vm


def bits(v):
    return np.asarray(v).tobytes(), type(v)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_an_inner_sum_is_added_whole_into_the_key_the_outer_sum_holds(dtype):
    # d[i, j] * x[0]: step i = 0 leaves 1.0 under x[0]; step i = 1 adds (h + h) to it,
    # where 1 + h + h rounds back to 1 and 1 + 2h does not
    h = 2.0**-53 if dtype is np.float64 else 2.0**-24
    d = np.array([[1.0, 0.0], [h, h]], dtype=dtype)
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    pd = Placeholder("d", 2)
    tree, _, _ = sum_of_sums(
        lambda i, j: MultipleOperator([Subscript(pd, [i, j]), Subscript(x, [Number(0)])], MUL))
    poly, _ = substitute(tree, {"d": d})
    whole = dtype(1.0) + (dtype(h) + dtype(h))
    stepwise = (dtype(1.0) + dtype(h)) + dtype(h)
    assert whole != stepwise
    assert list(poly.coeff) == [(0,)]
    assert bits(poly.coeff[(0,)]) == bits(whole)
    # the constants of the same sums associate the same way
    constants, _, _ = sum_of_sums(lambda i, j: Subscript(pd, [i, j]))
    expected = 0 + (0 + d[0, 0] + d[0, 1]) + (0 + d[1, 0] + d[1, 1])
    assert bits(substitute(constants, {"d": d})[0].constant) == bits(expected)


def test_an_inner_sum_is_added_whole_into_the_terms_of_a_sum_of_operands():
    # x[0] * 1.0 + sum_j h * x[0]: 1.0 + (h + h), not (1.0 + h) + h
    h = 2.0**-53
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    j = Element("j", Number(0), Number(2))
    x0 = Subscript(x, [Number(0)])
    inner = Folding(j, TrueCondition(), MultipleOperator([Number(h), x0], MUL), SUM)
    tree = MultipleOperator([MultipleOperator([x0, Number(1.0)], MUL), inner], ADD)
    poly, _ = substitute(tree)
    assert poly.coeff == {(0,): 1.0 + 2 * h} and 1.0 + 2 * h != 1.0


def test_the_inner_sums_of_three_levels_each_add_whole():
    # sum_i sum_j sum_k c[i, j, k] x[0]: each level's total is added into the level around it
    c = np.zeros((2, 2, 2))
    c[0, 0, 0] = 1.0
    c[1, 1, :] = 2.0**-53
    x = DecisionVariable.create_binaryvar("x", (Number(1),))
    pc = Placeholder("c", 3)
    i, j, k = (Element(n, Number(0), Number(2)) for n in "ijk")
    operand = MultipleOperator([Subscript(x, [Number(0)]), Subscript(pc, [i, j, k])], MUL)
    for e in (k, j, i):
        operand = Folding(e, TrueCondition(), operand, SUM)
    poly, _ = substitute(operand, {"c": c})
    assert poly.coeff == {(0,): 1.0 + 2.0**-52}


@pytest.mark.parametrize("rebuild", [False, True])
def test_a_python_polynomial_arriving_midway_keeps_the_inner_sum_whole(rebuild):
    # sum_i sum_j (d[i, j] x[0] + [i = j = 1] py(0.0)): at i = 1 the inner sum holds h under
    # x[0] when the Python value arrives; it goes on as h + h and only then meets 1.0
    h = 2.0**-53
    d = np.array([[1.0, 0.0], [h, h]])
    x = DecisionVariable.create_binaryvar("x", (Number(1),))
    pd = Placeholder("d", 2)
    once = Element("n", Number(0), Number(1))

    def operand(i, j):
        when = ConditionOperator([ConstraintCondition(i, Number(1), ConstraintKind.EQUAL),
                                  ConstraintCondition(j, Number(1), ConstraintKind.EQUAL)],
                                 ConditionOperatorKind.AND)
        late = Folding(once, when, PyWrap(Number(0.0), rebuild), SUM)
        term = MultipleOperator([Subscript(pd, [i, j]), Subscript(x, [Number(0)])], MUL)
        return MultipleOperator([term, late], ADD)

    tree, _, _ = sum_of_sums(operand)
    poly, vm = substitute(tree, {"d": d})
    assert poly.coeff == {(0,): 1.0 + 2.0**-52}
    assert type(poly.coeff[(0,)]) is np.float64
    assert bits(poly.constant) == bits(np.float64(0.0)) and poly.order == 1
    assert vm.var_map == {"x": {(0,): 0}}


@pytest.mark.parametrize("inner_range", [
    2,  # 0 + -0.0 + -0.0 is 0.0, and -0.0 + 0.0 is 0.0 (-0.0 + -0.0 + -0.0 would stay -0.0)
    0,  # an empty inner sum is the int 0: -0.0 + 0 is 0.0
])
def test_an_inner_sum_starts_from_the_int_zero(inner_range):
    j = Element("j", Number(0), Number(inner_range))
    tree = MultipleOperator([Number(-0.0), Folding(j, TrueCondition(), Number(-0.0), SUM)], ADD)
    poly, _ = substitute(tree)
    assert type(poly.constant) is float and poly.constant == 0.0
    assert math.copysign(1.0, poly.constant) == 1.0
    assert type(poly.order) is int and poly.order == 0


def test_an_empty_inner_sum_adds_its_int_zero_and_order_zero():
    # sum_i (x[i] + sum_{j < 0} x[j]): the empty sums add 0 and nothing else
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    i = Element("i", Number(0), Number(2))
    j = Element("j", Number(0), Number(0))
    tree = Folding(i, TrueCondition(), MultipleOperator(
        [Subscript(x, [i]), Folding(j, TrueCondition(), Subscript(x, [j]), SUM)], ADD), SUM)
    poly, vm = substitute(tree)
    assert poly.coeff == {(0,): 1, (1,): 1} and all(type(v) is int for v in poly.coeff.values())
    assert type(poly.constant) is int and poly.constant == 0
    assert poly.order == 1
    assert vm.var_map == {"x": {(0,): 0, (1,): 1}}


@pytest.mark.parametrize("big, plus, minus", [
    (np.int64(2**62), 2**62, -(2**62)),                            # the inner sum: the int 0
    (np.float32(3e38), np.float32(3e38), np.float32(-3e38)),       # the float32 0
])
def test_an_inner_sum_that_cancels_does_not_overflow_the_constant_around_it(big, plus, minus):
    # p[0] + sum_j w[j], w fixed to plus and minus: the constant never reaches big + plus
    p = Placeholder("p", 1)
    w = DecisionVariable.create_binaryvar("w", (Number(2),))
    j = Element("j", Number(0), Number(2))
    tree = MultipleOperator([Subscript(p, [Number(0)]),
                             Folding(j, TrueCondition(), Subscript(w, [j]), SUM)], ADD)
    data = {"p": np.array([big])}
    fixed = {"w": {(0,): plus, (1,): minus}}
    (poly, vm), warnings = outcome(lambda: substitute(tree, data, fixed))
    assert warnings == []
    assert bits(poly.constant) == bits(big)
    assert vm.var_map == {}


def test_the_warnings_of_inner_sums_come_in_their_order():
    # (3e38 + 3e38) + (-3e38 + -3e38) in float32: two overflows, then inf + -inf
    c = Placeholder("c", 2)
    tree, _, _ = sum_of_sums(lambda i, j: Subscript(c, [i, j]))
    data = {"c": np.array([[3e38, 3e38], [-3e38, -3e38]], dtype=np.float32)}
    (poly, _), warnings = outcome(lambda: substitute(tree, data))
    overflow = (RuntimeWarning, "overflow encountered in scalar add")
    invalid = (RuntimeWarning, "invalid value encountered in scalar add")
    assert warnings == [overflow, overflow, invalid]
    assert type(poly.constant) is np.float32 and np.isnan(poly.constant)


def test_an_inner_sum_of_host_floats_is_rounded_once_into_a_float32_constant():
    # p32[0] + sum_j c[j]: the host floats sum in double first, then meet the float32
    p32 = Placeholder("p32", 1)
    c = Placeholder("c", 1)
    j = Element("j", Number(0), Number(2))
    tree = MultipleOperator([Subscript(p32, [Number(0)]),
                             Folding(j, TrueCondition(), Subscript(c, [j]), SUM)], ADD)
    f = np.array([1.0], dtype=np.float32)
    cs = np.array([2.0**-24, 2.0**-24], dtype=object)  # host floats
    poly, _ = substitute(tree, {"p32": f, "c": cs})
    whole = f[0] + (0 + cs[0] + cs[1])
    assert whole != (f[0] + cs[0]) + cs[1]
    assert bits(poly.constant) == bits(whole) and type(whole) is np.float32


def test_a_product_multiplies_its_factors_left_to_right():
    # 0.1 * x[0] * 0.2 * x[1] * 0.3: ((0.1 * 0.2) * 0.3), not 0.1 * (0.2 * 0.3)
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    x0, x1 = Subscript(x, [Number(0)]), Subscript(x, [Number(1)])
    tree = MultipleOperator([Number(0.1), x0, Number(0.2), x1, Number(0.3)], MUL)
    poly, _ = substitute(tree)
    assert (0.1 * 0.2) * 0.3 != 0.1 * (0.2 * 0.3)
    assert poly.coeff == {(0, 1): (0.1 * 0.2) * 0.3}
    assert poly.constant == 0.0 and type(poly.constant) is float and poly.order == 2


@pytest.mark.parametrize("factors, coeff, constant, order, ids", [
    # the same entry twice: one key with its id twice
    (lambda x0, x1: [x0, x0], {(0, 0): 1}, 0, 2, {(0,): 0}),
    # a zero factor drops the term, but every entry still receives its id
    (lambda x0, x1: [x0, Number(0.0), x1], {}, 0.0, 2, {(0,): 0, (1,): 1}),
    (lambda x0, x1: [Number(-0.0), x1, x0], {}, 0.0, 2, {(1,): 0, (0,): 1}),
    # factors with constants of their own: every cross term, in the general order
    (lambda x0, x1: [MultipleOperator([x0, Number(1.0)], ADD),
                     MultipleOperator([x1, Number(2.0)], ADD)],
     {(1,): 1.0, (0,): 2.0, (0, 1): 1}, 2.0, 2, {(0,): 0, (1,): 1}),
    (lambda x0, x1: [MultipleOperator([x0, Number(1.0)], ADD), x0, Number(3)],
     {(0,): 3.0, (0, 0): 3.0}, 0.0, 2, {(0,): 0}),
])
def test_products_of_one_term_factors_summed(factors, coeff, constant, order, ids):
    # summed over one value and over two: the product once, and twice into each key
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    x0, x1 = Subscript(x, [Number(0)]), Subscript(x, [Number(1)])
    for n in (1, 2):
        i = Element("i", Number(0), Number(n))
        tree = Folding(i, TrueCondition(), MultipleOperator(factors(x0, x1), MUL), SUM)
        poly, vm = substitute(tree)
        assert list(poly.coeff) == list(coeff)
        for key, value in coeff.items():
            assert type(poly.coeff[key]) is type(value) and poly.coeff[key] == n * value
        assert bits(poly.constant) == bits(n * constant)
        assert poly.order == order
        assert vm.var_map == {"x": ids}


@pytest.mark.parametrize("factors, coefficient", [
    # a constant after the terms scales them and adds 0.0: ints become floats, -0.0 0.0
    (lambda x0, t, k: [x0, t], 2.0),
    (lambda x0, t, k: [x0, k], np.float64(3.0)),
    (lambda x0, t, k: [x0, Number(-1e-200), Number(1e-200)], 0.0),
    # a constant before them scales them as they are
    (lambda x0, t, k: [t, x0], 2),
    (lambda x0, t, k: [k, x0], np.int64(3)),
    (lambda x0, t, k: [Number(1e-200), MultipleOperator([Number(-1e-200), x0], MUL)], -0.0),
])
def test_a_scaled_coefficient_keeps_the_type_and_sign_of_its_product(factors, coefficient):
    # summed over the one value t = 2: the inner sum's first term is kept as it is
    x = DecisionVariable.create_binaryvar("x", (Number(1),))
    k = Subscript(Placeholder("k", 1), [Number(0)])
    t = Element("t", Number(2), Number(3))
    product = MultipleOperator(factors(Subscript(x, [Number(0)]), t, k), MUL)
    tree = Folding(t, TrueCondition(), product, SUM)
    poly, _ = substitute(tree, {"k": np.array([3], dtype=np.int64)})
    assert list(poly.coeff) == [(0,)]
    assert bits(poly.coeff[(0,)]) == bits(coefficient)


# --- failures deep inside ------------------------------------------------------------

X = DecisionVariable.create_binaryvar("x", (Number(4),))
P = Placeholder("p", 1)
D = Placeholder("d", 1)
Y = DecisionVariable.create_binaryvar("y", ())
Q = Element("q", Number(0), Number(1))


def three_sums(operand, condition=lambda i, j, k: TrueCondition(), outer=Folding):
    i, j, k = (Element(n, Number(0), Number(3)) for n in "ijk")
    return outer(i, TrueCondition(), Folding(j, TrueCondition(), Folding(
        k, condition(i, j, k), operand(i, j, k), SUM), SUM), SUM)


class Failing(PyNode):
    def _substitute(self, var_map, givens):
        if givens.indices["k"] == 2:
            raise SubstituteError("no value here")
        return SE({}, 1, 0)

    def __str__(self):
        return "failing"


def at_i_j_k(v):
    """v[i + j + k], which passes the end of x, p and d at i + j + k = 4."""
    return lambda i, j, k: Subscript(v, [MultipleOperator([i, j, k], ADD)])


def at_k(v):
    return lambda i, j, k: Subscript(v, [k])


def combined(kind, *parts):
    return lambda i, j, k: MultipleOperator([part(i, j, k) for part in parts], kind)


def x_ids(n):
    return {("x", (v,)): v for v in range(n)}


OUTSIDE_X = "IndexError: subscripts (4,) lie outside the shape (4,) of decision variable `x`"
UNBOUND_Q = "element `q` is bound by neither a `forall` nor a sum around it"
FAILURES = [
    # an entry outside the shape: every level's text in front, outermost first
    (three_sums(combined(MUL, lambda i, j, k: Y, at_i_j_k(X))), SubstituteError,
     "sum_{i}(sum_{j}(sum_{k}((y*x[(i+j+k)])))) -> sum_{j}(sum_{k}((y*x[(i+j+k)]))) -> "
     "sum_{k}((y*x[(i+j+k)])) -> (y*x[(i+j+k)]) -> x[(i+j+k)] -> " + OUTSIDE_X,
     {("y", ()): 0, **{("x", (v,)): v + 1 for v in range(4)}}),
    # an array index out of range
    (three_sums(combined(ADD, at_k(X), at_i_j_k(P))), SubstituteError,
     "sum_{i}(sum_{j}(sum_{k}((x[k]+p[(i+j+k)])))) -> sum_{j}(sum_{k}((x[k]+p[(i+j+k)]))) -> "
     "sum_{k}((x[k]+p[(i+j+k)])) -> (x[k]+p[(i+j+k)]) -> p[(i+j+k)] -> "
     "IndexError: index 4 is out of bounds for axis 0 with size 4", x_ids(3)),
    # an element bound nowhere: the host's key error, with no text in front
    (three_sums(lambda i, j, k: Subscript(X, [Q])), UnboundElementError, UNBOUND_Q, {}),
    # the same inside a condition: the condition's text, then every level's
    (three_sums(at_k(X),
                lambda i, j, k: OtherConstraintCondition(Q, k, OtherConstraintKind.LESSTHAN)),
     SubstituteError,
     "sum_{i}(sum_{j}(sum_{k}(x[k]))) -> sum_{j}(sum_{k}(x[k])) -> sum_{k}(x[k]) -> (q < k) -> "
     + UNBOUND_Q, {}),
    # a failure of Python code under a sum reached through Python
    (three_sums(combined(MUL, at_k(X), lambda i, j, k: Failing()), outer=PyFolding),
     SubstituteError,
     "sum_{i}(sum_{j}(sum_{k}((x[k]*failing)))) -> sum_{j}(sum_{k}((x[k]*failing))) -> "
     "sum_{k}((x[k]*failing)) -> (x[k]*failing) -> failing -> no value here", x_ids(3)),
    # through a Python node in the middle
    (three_sums(lambda i, j, k: PyWrap(at_i_j_k(X)(i, j, k), False)), SubstituteError,
     "sum_{i}(sum_{j}(sum_{k}(py(x[(i+j+k)])))) -> sum_{j}(sum_{k}(py(x[(i+j+k)]))) -> "
     "sum_{k}(py(x[(i+j+k)])) -> py(x[(i+j+k)]) -> x[(i+j+k)] -> " + OUTSIDE_X, x_ids(4)),
    # the range of the innermost sum cannot be read
    (Folding(Element("i", Number(0), Number(2)), TrueCondition(), Folding(
        Element("j", Number(0), Number(2)), TrueCondition(), Folding(
            Element("k", Number(0), Subscript(P, [Number(9)])), TrueCondition(), Y, SUM),
        SUM), SUM),
     SubstituteError,
     "sum_{i}(sum_{j}(sum_{k}(y))) -> sum_{j}(sum_{k}(y)) -> sum_{k}(y) -> p[9.0] -> "
     "IndexError: index 9 is out of bounds for axis 0 with size 4", {}),
    # the host's arithmetic error passes unchanged: x[k] * d[k] is 1 * Decimal + 0.0
    (three_sums(combined(MUL, at_k(X), at_k(D))), TypeError,
     "unsupported operand type(s) for +: 'decimal.Decimal' and 'float'", x_ids(1)),
]


@pytest.mark.parametrize("tree, cls, message, ids", FAILURES)
def test_a_failure_deep_in_nested_sums_keeps_its_breadcrumbs(tree, cls, message, ids):
    vm = VariableMap({}, 0, {}, {})
    data = {"p": np.array([1.5, 1.0, 2.0, 3.0]),
            "d": np.array([Decimal("1.5"), 1, 2], dtype=object)}
    with pytest.raises(Exception) as caught:
        tree.substitute(vm, Givens(data, {}, list(data), indices={}))
    assert type(caught.value) is cls
    assert str(caught.value) == message
    assert caught.value.__cause__ is None
    assert given_ids(vm) == ids  # the ids given before the failure stay given
