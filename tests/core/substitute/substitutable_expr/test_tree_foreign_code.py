"""What substitution keeps of the bindings, the data and the variable map holds only while
nothing but its own change touched them: code of other objects that runs inside a dict
operation (a key's __eq__, the finalizer of a value replaced) or an attribute assignment
that changes an object's __dict__ is seen at the next read."""
import numpy as np
import pytest

from foreign import colliding

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute import SubstitutedExpression
from formara_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable, Element, Folding, MultipleOperator, MultipleOpeKind, Number, Placeholder,
    ReductionOpeKind, SubstitutableExpr, Subscript, TrueCondition)

SUM = ReductionOpeKind.SUM


@pytest.fixture
def x():
    return DecisionVariable.create_binaryvar("x", (Number(4),))


J = Element("j", start=Number(0), end=Number(2))
I = Element("i", start=Number(0), end=Number(3))


def over_j_and_i(body):
    # the sum over j in 0..1 of the sum over i in 0..2 of body
    return Folding(J, TrueCondition(), Folding(I, TrueCondition(), body, SUM), SUM)


def reads(vm):
    # the entries of x read, in the order they were first read
    return list(vm.var_map["x"])


def test_a_key_that_rebinds_while_an_element_is_stored(x):
    # the key has the hash of "i": storing i compares them, and its __eq__ rebinds j
    bindings = {}
    bindings[colliding("i", lambda: bindings.update(j=3))] = 0
    vm = VariableMap({}, 0, {}, {})
    tree = over_j_and_i(Subscript(x, [J]))
    total = tree.substitute(vm, Givens({}, {}, [], indices=bindings))
    assert reads(vm) == [(3,)] and total.coeff == {(0,): 6}


def test_a_finalizer_that_rebinds_when_its_value_is_replaced(x):
    # the first binding of i replaces an int whose finalizer rebinds j
    bindings = {}

    class Doomed(int):
        def __del__(self):
            bindings["j"] = 3

    bindings["i"] = Doomed(5)
    vm = VariableMap({}, 0, {}, {})
    tree = over_j_and_i(Subscript(x, [J]))
    total = tree.substitute(vm, Givens({}, {}, [], indices=bindings))
    # j = 0: i = 0 reads x[3] (j was rebound), then x[3] twice; j = 1: x[1] three times
    assert reads(vm) == [(3,), (1,)] and total.coeff == {(0,): 3, (1,): 3}


def test_a_key_that_renumbers_while_an_entry_is_registered(x):
    # the key has the hash of (2,): registering x[2] compares them, and its __eq__ renumbers x[0]
    vm = VariableMap({}, 0, {}, {})
    entries = {}
    vm.var_map["x"] = entries
    g = Givens({}, {}, [])

    def read(k):
        return list(Subscript(x, [Number(k)]).substitute(vm, g).coeff)

    assert read(0) == [(0,)] and read(1) == [(1,)]
    entries[colliding((2,), lambda: entries.update({(0,): 77}))] = -1
    assert read(1) == [(1,)] and read(0) == [(0,)]
    assert read(2) == [(2,)]
    assert read(0) == [(77,)]
    # the same inside one substitution: x[0], x[3] (renumbering x[0] again), x[0]
    entries[(0,)] = 0
    entries[colliding((3,), lambda: entries.update({(0,): 88}))] = -2
    both = MultipleOperator([Subscript(x, [Number(k)]) for k in (0, 3, 0)], MultipleOpeKind.ADD)
    assert both.substitute(vm, g).coeff == {(0,): 1, (3,): 1, (88,): 1}


@pytest.mark.parametrize("start, other, expected", [
    # the key's __eq__ drops (9,) while (5,) is stored: the size is unchanged, (5,) is new
    ("drop", {(5,): 2.0}, 2.0),
    # a key already there with the very object added
    ("same int", {(5,): 1}, 2),
    ("same float", {(5,): 1.5}, 3.0),
])
def test_add_tells_a_new_key_from_one_there(start, other, expected):
    shared = 1.5
    if start == "drop":
        coeff = {}
        coeff.update({colliding((5,), lambda: coeff.pop((9,), None)): 0.0, (9,): 1.0})
    elif start == "same int":
        coeff = {(5,): 1}
    else:
        coeff = {(5,): shared}
        other = {(5,): shared}
    p = SubstitutedExpression(coeff, 0.0, 1)
    p.add(SubstitutedExpression(other, 0.0, 1))
    assert p.coeff[(5,)] == expected and type(p.coeff[(5,)]) is type(expected)
    assert (9,) not in p.coeff


class Holder:
    pass


def test_bindings_in_an_objects_dict_changed_by_attribute(x):
    # the bindings dict is an object's __dict__; a node of Python code rebinds j through
    # the object's attribute
    holder = Holder()
    holder.j = 0
    holder.i = 0

    class Rebind(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            holder.j = 3
            return Number(0).substitute(var_map, givens)

    vm = VariableMap({}, 0, {}, {})
    tree = over_j_and_i(MultipleOperator([Rebind(), Subscript(x, [J])], MultipleOpeKind.ADD))
    total = tree.substitute(vm, Givens({}, {}, [], indices=vars(holder)))
    assert reads(vm) == [(3,)] and total.coeff == {(0,): 6}


def test_variable_map_in_an_objects_dict_changed_by_attribute(x):
    holder = Holder()
    holder.x = {}
    vm = VariableMap(vars(holder), 0, {}, {})
    g = Givens({}, {}, [])

    def read(k):
        return list(Subscript(x, [Number(k)]).substitute(vm, g).coeff)

    assert read(0) == [(0,)] and read(1) == [(1,)]
    holder.x = {(0,): 5}
    assert read(0) == [(5,)] and read(1) == [(2,)]
    holder.x = {(0,): 6, (1,): 7}
    assert read(0) == [(6,)] and read(1) == [(7,)]


def test_data_in_an_objects_dict_changed_by_attribute():
    holder = Holder()
    holder.d = np.array([1.0, 2.0, 3.0])
    i = Element("i", start=Number(0), end=Number(3))

    class Replace(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            if givens.indices["i"] == 0:
                holder.d = np.array([10.0, 20.0, 30.0])
            return Number(0).substitute(var_map, givens)

    g = Givens({"d": np.array([0.0])}, {}, ["d"])
    g.tensor_data = vars(holder)
    body = MultipleOperator([Subscript(Placeholder("d", 1), [i]), Replace()], MultipleOpeKind.ADD)
    total = Folding(i, TrueCondition(), body, SUM).substitute(VariableMap({}, 0, {}, {}), g)
    assert total.constant == 1.0 + 20.0 + 30.0
