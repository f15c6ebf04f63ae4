"""The leaves read the variable map, the bindings and the instance data while code of other
objects may run (a key's __eq__, a mapping's __getitem__, a node of Python code): whatever
that code drops or replaces, a read goes on with the objects it started from, and what the
substitution keeps of them (ids, evaluated shapes) follows every change it did not make."""
import copy

import numpy as np
import pytest

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.substitutable_expr import (
    ArrayLength, DecisionVariable, Element, MultipleOperator, MultipleOpeKind, Number,
    Placeholder, SubstitutableExpr, Subscript)
from formara_transpiler.exceptions import SubstituteError

from foreign import colliding

PRELUDE = """
import numpy as np
from foreign import colliding
from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.substitutable_expr import (
    ArrayLength, DecisionVariable, Element, Folding, MultipleOperator, MultipleOpeKind, Number,
    Placeholder, ReductionOpeKind, SubstitutableExpr, Subscript, TrueCondition)

def show(p):
    print(sorted(p.coeff.items()), float(p.constant))

x = DecisionVariable.create_binaryvar("x", (Number(4),))
i = Element("i", start=Number(0), end=Number(2))
"""

# Each script makes the only reference to a dict (or mapping) that the package reads, and
# has code run inside that read drop it; what it prints is the answer of the read.
CRASHES = {
    "var_map replaced while an entry is looked up": ("""
        vm = VariableMap({"x": {colliding((2,), lambda: setattr(vm, "var_map", {})): -1}}, 0, {}, {})
        show(Subscript(x, [Number(2)]).substitute(vm, Givens({}, {}, [])))
        print(vm.var_num)
        """, "[((0,), 1)] 0.0\n1\n"),
    "var_map replaced while a name is looked up": ("""
        vm = VariableMap({colliding("x", lambda: setattr(vm, "var_map", {})): {}}, 0, {}, {})
        show(Subscript(x, [Number(2)]).substitute(vm, Givens({}, {}, [])))
        """, "[((0,), 1)] 0.0\n"),
    "integer bounds replaced while they are looked up": ("""
        y = DecisionVariable.create_intvar("y", (Number(4),), Number(0), Number(3))
        vm = VariableMap({}, 0, {colliding("y", lambda: setattr(vm, "integer_bound", {})): {}}, {})
        show(Subscript(y, [Number(2)]).substitute(vm, Givens({}, {}, [])))
        """, "[((0,), 1)] 0.0\n"),
    "bindings replaced while an element is stored": ("""
        g = Givens({}, {}, [], indices={colliding("i", lambda: setattr(g, "indices", {"i": 3})): 0})
        body = Subscript(x, [i])
        show(Folding(i, TrueCondition(), body, ReductionOpeKind.SUM).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[((0,), 1), ((1,), 1)] 0.0\n"),
    "bindings replaced while an element is read": ("""
        g = Givens({}, {}, [])
        g.indices = {colliding("i", lambda: setattr(g, "indices", {"i": 1})): 0, "i": 2}
        show(Subscript(x, [i]).substitute(VariableMap({}, 0, {}, {}), g))
        print(g.indices)
        """, "[((0,), 1)] 0.0\n{'i': 1}\n"),
    "data replaced while an array is read": ("""
        g = Givens({}, {}, [])
        g.tensor_data = {colliding("d", lambda: setattr(g, "tensor_data", {"d": np.array([7.0, 8.0])})): 0,
                         "d": np.array([1.0, 2.0])}
        show(Subscript(Placeholder("d", 1), [Number(1)]).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 2.0\n"),
    "data replaced while a length is read": ("""
        g = Givens({}, {}, [])
        g.tensor_data = {colliding("d", lambda: setattr(g, "tensor_data", {"d": np.array([7.0])})): 0,
                         "d": np.array([1.0, 2.0])}
        show(ArrayLength(Placeholder("d", 1), 0).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 2.0\n"),
    "data replaced while a number is read": ("""
        g = Givens({}, {}, [])
        g.tensor_data = {colliding("s", lambda: setattr(g, "tensor_data", {"s": np.array(7.0)})): 0,
                         "s": np.array(4.0)}
        show(Placeholder("s", 0).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 4.0\n"),
    "jagged data replaced while they are read": ("""
        g = Givens({}, {}, [])
        g.jagged_data = {colliding("j", lambda: setattr(g, "jagged_data", {"j": [[9], [9]]})): 0,
                         "j": [[1, 2], [3]]}
        show(Subscript(Placeholder("j", 2), [Number(1), Number(0)]).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 3.0\n"),
    "fixed values replaced while a name is looked up": ("""
        g = Givens({}, {}, [])
        g.fixed_variables = {colliding("x", lambda: setattr(g, "fixed_variables", {})): {},
                             "x": {(2,): 1.0}}
        show(Subscript(x, [Number(2)]).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 1.0\n"),
    "fixed values of a name replaced while an entry is looked up": ("""
        g = Givens({}, {}, [])
        g.fixed_variables = {"x": {colliding((2,), lambda: g.fixed_variables.update(x={})): 0.0,
                                   (2,): 1.0}}
        show(Subscript(x, [Number(2)]).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 1.0\n"),
    "fixed values replaced while a scalar is looked up": ("""
        s = DecisionVariable.create_binaryvar("s", ())
        g = Givens({}, {}, [])
        g.fixed_variables = {colliding("s", lambda: setattr(g, "fixed_variables", {})): {},
                             "s": {(): 1.0}}
        show(s.substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 1.0\n"),
    # a mapping that makes a new value at each read: the value read is the one used
    "fixed values from a mapping that makes them": ("""
        class Fresh:
            def __contains__(self, k):
                return True

            def __getitem__(self, k):
                return {(2,): 1.0}

        g = Givens({}, {}, [])
        g.fixed_variables = Fresh()
        show(Subscript(x, [Number(2)]).substitute(VariableMap({}, 0, {}, {}), g))
        """, "[] 1.0\n"),
    "integer bounds from a mapping that makes them": ("""
        class Fresh:
            def __contains__(self, k):
                return True

            def __getitem__(self, k):
                return {(2,): None}

        y = DecisionVariable.create_intvar("y", (Number(4),), Number(0), Number(3))
        vm = VariableMap({"y": {(2,): 7}}, 8, {}, {})
        vm.integer_bound = Fresh()
        show(Subscript(y, [Number(2)]).substitute(vm, Givens({}, {}, [])))
        """, "[((7,), 1)] 0.0\n"),
}


@pytest.mark.parametrize("code, printed", list(CRASHES.values()), ids=list(CRASHES))
def test_a_read_outlives_what_code_inside_it_drops(fresh_python, code, printed):
    import textwrap
    assert fresh_python(PRELUDE + textwrap.dedent(code)) == printed


def test_an_id_changed_by_other_code_while_an_entry_is_found():
    # x[2] is found behind a key whose __eq__ renumbers x[0]: the ids kept for x are not
    # the map's any more, though the lookup stored nothing
    x = DecisionVariable.create_binaryvar("x", (Number(4),))
    vm = VariableMap({}, 0, {}, {})
    g = Givens({}, {}, [])

    def read(k):
        return list(Subscript(x, [Number(k)]).substitute(vm, g).coeff)

    assert read(0) == [(0,)] and read(1) == [(1,)]
    entries = vm.var_map["x"]  # the package's own dict
    armed = []
    entries[colliding((2,), lambda: armed and entries.__setitem__((0,), 77))] = -1
    entries[(2,)] = 2
    assert read(0) == [(0,)]
    armed.append(True)
    assert read(2) == [(2,)]
    assert read(0) == [(77,)]


def accepts(variable, k, g):
    try:
        Subscript(variable, [Number(k)]).substitute(VariableMap({}, 0, {}, {}), g)
        return True
    except SubstituteError as e:
        assert "outside the shape" in str(e)
        return False


@pytest.mark.parametrize("change", [
    lambda g, n: g.tensor_data.__setitem__("n", np.array(n)),
    lambda g, n: setattr(g, "tensor_data", {"n": np.array(n)}),
], ids=["an item", "the dict"])
def test_shapes_follow_the_data(change):
    x = DecisionVariable.create_binaryvar("x", (Placeholder("n", 0),))
    g = Givens({"n": 3}, {}, ["n"])
    assert accepts(x, 2, g) and not accepts(x, 4, g)
    for n, k in [(5, 4), (1, 2), (1, 0), (3, 2)]:
        change(g, n)
        assert accepts(x, k, g) == accepts(x, k, Givens({"n": n}, {}, ["n"])) == (k < n)


def test_a_replaced_shape_is_evaluated_anew():
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    g = Givens({}, {}, [])
    assert accepts(x, 2, g) and not accepts(x, 4, g)
    x.shape = (Number(5),)
    assert accepts(x, 4, g)


def test_shapes_follow_jagged_data():
    from formara_transpiler.core.substitute.substitutable_expr import ArrayLength
    x = DecisionVariable.create_binaryvar("x", (ArrayLength(Placeholder("r", 1), 0),))
    g = Givens({"r": [[1], [2, 3]]}, {}, ["r"])
    assert "r" in g.jagged_data and accepts(x, 1, g) and not accepts(x, 2, g)
    g.jagged_data["r"] = [[1], [2, 3], [4]]
    assert accepts(x, 2, g)
    g.jagged_data["r"] = [[1]]
    assert not accepts(x, 1, g)


def fresh_givens(g):
    # a Givens made anew from what `g` holds now
    data = {k: v.copy() for k, v in g.tensor_data.items()}
    data.update(copy.deepcopy(g.jagged_data))
    return Givens(data, copy.deepcopy(g.fixed_variables), list(data), dict(g.indices))


class Read(SubstitutableExpr):
    # a dimension of Python code that reads the scalar placeholder n
    def _substitute(self, var_map, givens):
        return Placeholder("n", 0).substitute(var_map, givens)


# Each change leaves the dicts as they are (but the last): only the values they hold change.
@pytest.mark.parametrize("shape, data, change", [
    ((Placeholder("n", 0),), {"n": 3}, lambda g, n: g.tensor_data["n"].__setitem__((), n)),
    ((Placeholder("n", 0),), {"n": 3.0}, lambda g, n: g.tensor_data["n"].__setitem__(..., n)),
    ((Subscript(Placeholder("m", 1), [Number(1)]),), {"m": [8, 3]},
     lambda g, n: g.tensor_data["m"].__setitem__(1, n)),
    ((Subscript(Placeholder("r", 2), [Number(1), Number(0)]),), {"r": [[8], [3, 1]]},
     lambda g, n: g.jagged_data["r"][1].__setitem__(0, n)),
    ((ArrayLength(Subscript(Placeholder("r", 2), [Number(-1)]), 0),), {"r": [[0], [0], [0, 0, 0]]},
     lambda g, n: g.jagged_data["r"][-1].__setitem__(slice(None), [0] * n)),
    ((ArrayLength(Placeholder("r", 2), 0),), {"r": [[0], [0, 0], [0]]},
     lambda g, n: g.jagged_data["r"].__setitem__(slice(None), ([[0], [0, 0]] * n)[:n])),
    ((Read(),), {"n": 3}, lambda g, n: g.tensor_data["n"].__setitem__((), n)),
    ((ArrayLength(Placeholder("d", 1), 0),), {"d": [0, 0, 0]},
     lambda g, n: g.tensor_data.__setitem__("d", np.zeros(n))),
], ids=["0-d int array", "0-d float array", "array element", "jagged value",
        "jagged row's length", "jagged length", "python node", "array replaced"])
def test_shapes_follow_data_changed_in_place(shape, data, change):
    x = DecisionVariable.create_binaryvar("x", shape)
    g = Givens(copy.deepcopy(data), {}, list(data))
    assert accepts(x, 2, g) and not accepts(x, 3, g)
    for n, k in [(5, 4), (1, 2), (1, 0), (3, 2), (2, 2)]:
        change(g, n)
        assert accepts(x, k, g) == accepts(x, k, fresh_givens(g)) == (k < n)


@pytest.mark.parametrize("shape, givens, change", [
    # an element's binding
    ((Element("i", start=Number(0), end=Number(9)),), lambda: Givens({}, {}, [], {"i": 3}),
     lambda g, n: g.indices.__setitem__("i", n)),
    # a fixed entry of another decision variable
    ((Subscript(DecisionVariable.create_binaryvar("y", (Number(1),)), [Number(0)]),),
     lambda: Givens({}, {"y": {(0,): 3}}, []),
     lambda g, n: g.fixed_variables["y"].__setitem__((0,), n)),
], ids=["element", "fixed entry"])
def test_shapes_follow_what_else_they_read(shape, givens, change):
    x = DecisionVariable.create_binaryvar("x", shape)
    g = givens()
    assert accepts(x, 2, g) and not accepts(x, 3, g)
    for n, k in [(5, 4), (1, 2), (1, 0), (3, 2)]:
        change(g, n)
        assert accepts(x, k, g) == accepts(x, k, fresh_givens(g)) == (k < n)


def test_shapes_follow_data_changed_inside_one_substitution():
    # x[1] + (n := 1) + x[1]: the second x[1] lies outside the new shape
    from formara_transpiler.core.substitute.substitutable_expr import SubstitutableExpr

    class Shrink(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            givens.tensor_data["n"] = np.array(1)
            return Number(0).substitute(var_map, givens)

    x = DecisionVariable.create_binaryvar("x", (Placeholder("n", 0),))
    g = Givens({"n": 3}, {}, ["n"])
    tree = MultipleOperator([Subscript(x, [Number(1)]), Shrink(), Subscript(x, [Number(1)])],
                            MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError, match="outside the shape"):
        tree.substitute(VariableMap({}, 0, {}, {}), g)


def test_ids_stay_distinct_when_a_store_registers_another_entry():
    # the key's second comparison (in the store of x[2], after its lookup) registers y
    vm = VariableMap({}, 0, {}, {})
    compared = []

    def register_y():
        compared.append(1)
        if len(compared) == 2:
            vm.add_variable("y", ())

    vm.var_map["x"] = {colliding((2,), register_y): -1}
    x = DecisionVariable.create_binaryvar("x", (Number(4),))
    assert list(Subscript(x, [Number(2)]).substitute(vm, Givens({}, {}, [])).coeff) == [(0,)]
    assert vm.var_map["y"] == {(): 1} and vm.var_num == 2
