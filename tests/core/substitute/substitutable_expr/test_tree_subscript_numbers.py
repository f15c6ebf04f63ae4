"""Subscripts made of numbers, elements, placeholders and their sums, products and
remainders: the same index, number types, errors and breadcrumbs as substituting the
subscript on its own, and at every step of a sum as where each step reads its bindings
from the dict anew."""
import numpy as np
import pytest

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.exceptions import SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression
from formara_transpiler.core.substitute.substitutable_expr import (
    ArrayLength, BinaryOpeKind, DecisionVariable, Dyadic, Element, Folding, MultipleOperator, MultipleOpeKind,
    Number, Placeholder, ReductionOpeKind, SubstitutableExpr, Subscript, TrueCondition)

ADD, MUL, MOD = MultipleOpeKind.ADD, MultipleOpeKind.MUL, BinaryOpeKind.MOD
t = Element("t", start=Number(0), end=Number(30))
n, h, k, a = Placeholder("n", 0), Placeholder("h", 0), Placeholder("k", 0), Placeholder("a", 1)
d, jag = Placeholder("d", 2), Placeholder("jag", 2)
rows = ArrayLength(d, axis=0)
# the host's own text for a float remainder by zero, which differs between its versions
with pytest.raises(ZeroDivisionError) as _host:
    1 % 0.0
FLOAT_MODULO_BY_ZERO = str(_host.value)


def add(*ops):
    return MultipleOperator(list(ops), ADD)


def mul(*ops):
    return MultipleOperator(list(ops), MUL)


def mod(left, right):
    return Dyadic(left, right, MOD)


DATA = {"n": 30, "h": 0.5, "k": np.int64(7), "a": [1, 2], "d": np.zeros((30, 30)),
        "jag": [[1, 2], [3, 4, 5]]}
VALUED = [
    mod(add(t, Number(1)), n),
    add(t, mul(Number(-1), Number(1))),
    mul(add(t, k), Number(2)),
    mod(mul(t, k), add(n, Number(-1))),
    add(t, t, t, t, t, Number(1)),
    mul(),
    add(),
    mod(add(t, h, h), Number(4)),
    mod(add(t, Number(1)), rows),
    add(t, ArrayLength(jag[mod(t, Number(2))], axis=0)),
]


@pytest.mark.parametrize("sub", VALUED, ids=str)
@pytest.mark.parametrize("at", [0, 29])
def test_index_is_the_subscripts_own_constant(make_givens, sub, at):
    g = make_givens(DATA, indices={"t": at})
    alone = sub.substitute(VariableMap({}, 0, {}, {}), g).constant
    vm = VariableMap({}, 0, {}, {})
    x = DecisionVariable.create_binaryvar("x", (None,))
    Subscript(x, [sub]).substitute(vm, g)
    assert list(vm.var_map["x"]) == [(int(alone),)]


@pytest.mark.parametrize("sub, cls, message", [
    (add(t, h), SubstituteError, "x[(t+h)] -> ValueError: subscript (t+h) is 1.5, not a whole number"),
    (mod(add(t, Placeholder("zz", 0)), n), SubstituteError,
     "x[((t+zz) MOD n)] -> ((t+zz) MOD n) -> (t+zz) -> zz -> KeyError: 'zz'"),
    (add(t, a), SubstituteError,
     "x[(t+a)] -> TypeError: subscript (t+a) is an array of shape (2,), not a single number"),
    (mul(a, t), ValueError, None),
    (mod(t, Number(0)), ZeroDivisionError, FLOAT_MODULO_BY_ZERO),
    (mod(add(t, Number(1)), ArrayLength(Placeholder("zz", 2), axis=0)), SubstituteError,
     "x[((t+1.0) MOD {zz})] -> ((t+1.0) MOD {zz}) -> {zz} -> KeyError: 'zz'"),
    (add(t, ArrayLength(DecisionVariable.create_binaryvar("y", ()), axis=0)), SubstituteError,
     "x[(t+{len})] -> (t+{len}) -> {len} -> Unknown variable type."),
])
def test_errors_name_the_subscript(vm, make_givens, sub, cls, message):
    g = make_givens(DATA, indices={"t": 1})
    x = DecisionVariable.create_binaryvar("x", (None,))
    with pytest.raises(cls) as info:
        Subscript(x, [sub]).substitute(vm, g)
    if message is None:  # the host's own error, as substituting the subscript alone gives it
        with pytest.raises(cls) as alone:
            sub.substitute(VariableMap({}, 0, {}, {}), g)
        message = str(alone.value)
    if isinstance(sub, Dyadic) and isinstance(sub.right, ArrayLength):
        message = message.replace("{zz}", str(sub.right))
    elif isinstance(sub, MultipleOperator) and isinstance(sub.operands[-1], ArrayLength):
        message = message.replace("{len}", str(sub.operands[-1]))
    assert str(info.value) == message
    assert vm.var_num == 0


def test_unbound_element_inside_a_subscript_stays_a_key_error(vm, make_givens):
    x = DecisionVariable.create_binaryvar("x", (None,))
    with pytest.raises(KeyError) as info:
        Subscript(x, [mod(add(t, Number(1)), n)]).substitute(vm, make_givens(DATA))
    assert not isinstance(info.value, SubstituteError) and info.value.args == ("t",)


def test_python_subclass_in_a_subscript_is_called(vm, make_givens):
    calls = []

    class Shifted(MultipleOperator):
        def _substitute(self, var_map, givens):
            calls.append(self)
            return SubstitutedExpression({}, 3, 0)

    inner = Shifted([t, Number(1)], ADD)
    x = DecisionVariable.create_binaryvar("x", (None,))
    Subscript(x, [mod(add(inner, Number(1)), n)]).substitute(vm, make_givens(DATA, indices={"t": 0}))
    assert calls == [inner] and list(vm.var_map["x"]) == [(4,)]


IN_SUMS = [
    mod(add(t, Number(1)), rows),
    mod(add(t, Number(29)), ArrayLength(d, axis=1)),
    add(t, mul(Number(-1), Number(1))),
    mod(mul(t, Number(7)), add(rows, Number(-1))),
    mod(add(t, t, t), rows),
    mod(add(t, Number(0.5), Number(0.5)), rows),
    mod(add(t, Number(-45)), rows),
    mul(*[t] * 13),  # beyond 64 bits from t = 29 on
    add(mul(*[t] * 13), mul(Number(-1), mul(*[t] * 13)), t),
    mod(t, ArrayLength(Placeholder("e", 1), axis=0)),  # by an empty array's length
    mod(add(t, Number(1)), Number(0)),
    mod(t, add(rows, Number(-31))),  # by -1
    mod(add(t, n), rows),
    mod(add(t, k), rows),
    add(t, ArrayLength(jag[mod(t, Number(2))], axis=0)),
    mod(add(t, Number(1)), ArrayLength(Placeholder("zz", 2), axis=0)),
    mod(add(t, Number(1)), ArrayLength(d, axis=2)),
    Dyadic(add(t, Number(1)), Number(2), BinaryOpeKind.POW),
]


def in_a_sum(sub, indices):
    """The entries of x[sub] over t in 0..29, or the error, with `indices` as the bindings dict."""
    givens = Givens({**DATA, "e": np.zeros(0)}, {}, [*DATA, "e"], indices=indices)
    vm = VariableMap({}, 0, {}, {})
    x = DecisionVariable.create_binaryvar("x", (None,))
    try:
        Folding(t, TrueCondition(), Subscript(x, [sub]), ReductionOpeKind.SUM).substitute(vm, givens)
    except Exception as e:  # noqa: BLE001 - the outcome compared is the error itself
        return type(e), str(e)
    return [(key, type(key[0])) for key in vm.var_map["x"]]


@pytest.mark.parametrize("sub", IN_SUMS, ids=str)
def test_subscripts_in_a_sum_read_as_from_the_dict(sub):
    # a float among the bindings keeps the substitution from holding any binding between steps
    assert in_a_sum(sub, {}) == in_a_sum(sub, {"other": 0.5})


def test_next_step_of_a_tour():
    assert in_a_sum(mod(add(t, Number(1)), rows), {}) == [((step,), int) for step in [*range(1, 30), 0]]


class Zero(SubstitutableExpr):
    """The int 0 through a node of Python's: a sum with it takes the general path."""
    def _substitute(self, var_map, givens):
        return SubstitutedExpression({}, 0, 0)


INF, NAN = float("inf"), float("nan")
hinf = Placeholder("hinf", 0)
# subscripts whose products meet zeros, infinities and NaNs, ints beyond 64 bits and
# floats: the fast paths give what the polynomials give (a zero beside inf is zero)
EDGES = [
    mul(t, Number(INF)),
    mul(Number(-INF), t),
    mul(t, Number(NAN)),
    mul(Number(NAN), t, Number(2)),
    mul(t, hinf),
    add(mul(t, Number(INF)), Number(1)),
    mod(mul(t, Number(INF)), Number(3)),
    mod(Number(INF), add(t, Number(1))),
    mul(Number(1e308), Number(10), t),
    mul(add(t, Number(-1)), Number(INF), t),
    mul(*[t] * 13, Number(INF)),
    add(mul(*[t] * 13), Number(0.5), Number(0.5)),
    mod(mul(*[t] * 13), Number(7)),
    mul(t, Number(0.5), Number(4)),
    Dyadic(t, Number(INF), BinaryOpeKind.POW),
]


def subscript_outcome(sub, at, in_sum):
    """The entries x[sub] registers with t = at (bound by a sum over t, or given in the
    bindings), or the error's type and what it says of the value."""
    givens = Givens({**DATA, "hinf": INF}, {}, [*DATA, "hinf"], indices={} if in_sum else {"t": at})
    vm = VariableMap({}, 0, {}, {})
    x = DecisionVariable.create_binaryvar("x", (None,))
    tree = Subscript(x, [sub])
    if in_sum:
        tree = Folding(Element("t", start=Number(at), end=Number(at + 1)), TrueCondition(), tree,
                       ReductionOpeKind.SUM)
    try:
        tree.substitute(vm, givens)
    except Exception as e:  # noqa: BLE001 - the outcome compared is the error itself
        return type(e), str(e).rsplit(" is ", 1)[-1]
    return [(key, type(key[0])) for key in vm.var_map["x"]]


@pytest.mark.parametrize("sub", EDGES, ids=str)
@pytest.mark.parametrize("at", [0, 1, 29])
@pytest.mark.parametrize("in_sum", [False, True], ids=["bound", "in a sum"])
def test_fast_paths_give_the_general_answer(sub, at, in_sum):
    assert subscript_outcome(sub, at, in_sum) == subscript_outcome(add(sub, Zero()), at, in_sum)


@pytest.mark.parametrize("in_sum", [False, True], ids=["bound", "in a sum"])
def test_zero_times_inf_is_a_zero_subscript(in_sum):
    assert subscript_outcome(mul(t, Number(INF)), 0, in_sum) == [((0,), int)]
