"""Substitution reads the variable map and the element bindings as they are at that moment,
also when Python code changes them between two substitutions or in the middle of one."""
import numpy as np
import pytest

from formara_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable, Element, Folding, MultipleOperator, MultipleOpeKind, Number,
    ReductionOpeKind, SubstitutableExpr, Subscript, TrueCondition)

ADD = MultipleOpeKind.ADD


def ids(p):
    return list(p.coeff)


@pytest.fixture
def x():
    return DecisionVariable.create_binaryvar("x", (Number(4),))


def entry(x, k):
    return Subscript(x, [Number(k)])


def change_inner(vm):
    vm.var_map["x"][(0,)] = 7


def drop_inner(vm):
    del vm.var_map["x"]


def replace_inner(vm):
    vm.var_map["x"] = {(0,): 5}


def replace_outer(vm):
    vm.var_map = {"y": {(): 9}}


@pytest.mark.parametrize("change, first, again", [
    (change_inner, (0,), (7,)),
    (drop_inner, (0,), (2,)),
    (replace_inner, (0,), (5,)),
    (replace_outer, (0,), (2,)),
])
def test_ids_follow_changes_between_substitutions(vm, givens, x, change, first, again):
    assert ids(entry(x, 0).substitute(vm, givens)) == [first]
    assert ids(entry(x, 1).substitute(vm, givens)) == [(1,)]
    change(vm)
    assert ids(entry(x, 0).substitute(vm, givens)) == [again]


def test_ids_follow_changes_across_many_variable_maps(givens, x):
    # more maps than the substitution keeps track of at once, each read, changed, read again
    from formara_transpiler.core import VariableMap

    maps = [VariableMap({}, 0, {}, {}) for _ in range(80)]
    for vm in maps:
        assert ids(entry(x, 0).substitute(vm, givens)) == [(0,)]
    for k, vm in enumerate(maps):
        vm.var_map["x"][(0,)] = 100 + k
    for k, vm in enumerate(maps):
        assert ids(entry(x, 0).substitute(vm, givens)) == [(100 + k,)]
        assert ids(entry(x, 1).substitute(vm, givens)) == [(1,)]
    for k, vm in enumerate(reversed(maps)):
        vm.var_map["x"][(1,)] = 500 + k
        assert ids(entry(x, 1).substitute(vm, givens)) == [(500 + k,)]


def test_ids_and_bindings_follow_changes_inside_a_sum(vm, make_givens, x):
    # a node of Python code inside the sum renumbers x[0] and rebinds `i` on its second call
    i = Element("i", start=Number(0), end=Number(3))
    calls = []

    class Meddle(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            calls.append(givens.indices["i"])
            if len(calls) == 2:
                var_map.var_map["x"][(0,)] = 40
                givens.indices["i"] = 3
            return Number(0).substitute(var_map, givens)

    body = MultipleOperator([entry(x, 0), Meddle(), Subscript(x, [i])], ADD)
    g = make_givens(indices={})
    total = Folding(i, TrueCondition(), body, ReductionOpeKind.SUM).substitute(vm, g)
    assert calls == [0, 1, 2]
    # pass 1: x[0] (id 0), x[0] again; pass 2: x[0] is id 0, then x[3] after the change;
    # pass 3: x[0] is id 40 now, x[2] is new
    assert total.coeff == {(0,): 3, (1,): 1, (2,): 1, (40,): 1}
    assert vm.var_map["x"] == {(0,): 40, (3,): 1, (2,): 2}
    assert g.indices == {"i": 2}


def test_bindings_given_as_a_new_dict_are_read(vm, make_givens, x):
    i = Element("i", start=Number(0), end=Number(2))
    g = make_givens(indices={})

    class Swap(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            givens.indices = {"i": 3}
            return Number(0).substitute(var_map, givens)

    body = MultipleOperator([Swap(), Subscript(x, [i])], ADD)
    total = Folding(i, TrueCondition(), body, ReductionOpeKind.SUM).substitute(vm, g)
    # each pass binds i in the dict of that moment and reads it after the swap
    assert list(vm.var_map["x"]) == [(3,)] and total.coeff == {(0,): 2}


@pytest.mark.parametrize("change", ["replace", "write"])
def test_data_follows_changes_inside_a_sum(vm, make_givens, change):
    # d[i] over i = 0, 1, 2 while a node of Python code changes the data after the first read
    from formara_transpiler.core.substitute.substitutable_expr import Placeholder

    i = Element("i", start=Number(0), end=Number(3))
    d = Placeholder("d", 1)

    class Meddle(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            if givens.indices["i"] == 0:
                if change == "replace":
                    givens.tensor_data["d"] = np.array([10.0, 20.0, 30.0])
                else:
                    givens.tensor_data["d"][:] = [10.0, 20.0, 30.0]
            return Number(0).substitute(var_map, givens)

    body = MultipleOperator([Subscript(d, [i]), Meddle()], ADD)
    g = make_givens(values={"d": np.array([1.0, 2.0, 3.0])})
    total = Folding(i, TrueCondition(), body, ReductionOpeKind.SUM).substitute(vm, g)
    assert total.constant == 1.0 + 20.0 + 30.0


def test_a_variable_map_that_is_no_dict_is_read_as_a_mapping(vm, givens, x):
    # the fields take any object; a mapping that is not a dict is asked, never assumed
    class Ids(dict):
        pass

    assert ids(entry(x, 2).substitute(vm, givens)) == [(0,)]
    vm.var_map = Ids(vm.var_map)
    assert ids(entry(x, 2).substitute(vm, givens)) == [(0,)]
    assert ids(entry(x, 3).substitute(vm, givens)) == [(1,)]
    assert type(vm.var_map) is Ids and vm.var_map["x"] == {(2,): 0, (3,): 1}


@pytest.mark.parametrize("kind, expected_coeff, expected_constant", [
    (ADD, {(0,): 1, (1,): 1}, 2.0),
    (MultipleOpeKind.MUL, {(0, 1): 2.0}, 0.0),
])
def test_a_product_whose_kind_an_operand_changes_combines_by_the_new_kind(vm, givens, x, kind,
                                                                          expected_coeff, expected_constant):
    # the operands run first and the kind is read after them, as it stands then
    class Turn(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            node.kind = kind
            return Number(2.0).substitute(var_map, givens)

    node = MultipleOperator([entry(x, 0), Turn(), entry(x, 1)], MultipleOpeKind.MUL)
    p = node.substitute(vm, givens)
    assert p.coeff == expected_coeff and p.constant == expected_constant
    assert type(p.constant) is float
