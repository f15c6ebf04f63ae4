import numpy as np
import pytest

from formara_transpiler.exceptions import SubstituteError
from formara_transpiler.core.substitute.substitutable_expr import (
    ArrayLength, DecisionVarKind, DecisionVariable, Element, MultipleOperator, MultipleOpeKind,
    Number, Placeholder, Subscript)
from formara_transpiler.core.substitute.substitutable_expr.variable import Variable


def poly(p):
    return p.coeff, p.constant, p.order


def test_element_text_extract_and_value(vm, make_givens):
    N = Placeholder("N", 0)
    zero = Number(0)
    i = Element("i", start=zero, end=N)
    assert (str(i), i.ndim) == ("i", 1)
    assert i.extract(lambda n: True) == [i, zero, N]
    assert i.extract(lambda n: isinstance(n, Placeholder)) == [N]
    g = make_givens(indices={"i": 3})
    assert poly(i.substitute(vm, g)) == ({}, 3, 0)


def test_unbound_element_is_a_plain_key_error(vm, givens):
    i = Element("i", start=Number(0), end=Number(1))
    deep = MultipleOperator([MultipleOperator([i], MultipleOpeKind.ADD)], MultipleOpeKind.ADD)
    with pytest.raises(KeyError) as info:
        deep.substitute(vm, givens)
    assert not isinstance(info.value, SubstituteError) and info.value.args == ("i",)


@pytest.mark.parametrize("start, end, values", [
    (Number(2.0), Number(5.0), [2, 3, 4]), (Number(0), Number(0), []), (Number(5), Number(2), []),
    (Number(-2.0), Number(0), [-2, -1]),
])
def test_index_values(vm, givens, start, end, values):
    r = Element("i", start=start, end=end).get_index_values(vm, givens)
    assert isinstance(r, range) and list(r) == values


def test_index_values_follow_bindings(vm, make_givens):
    g = make_givens(indices={"j": 3})
    i = Element("i", start=Number(0), end=Element("j", start=Number(0), end=Number(9)))
    assert list(i.get_index_values(vm, g)) == [0, 1, 2]
    g.indices["j"] = 1
    assert list(i.get_index_values(vm, g)) == [0]


def test_placeholder_values(vm, make_givens):
    g = make_givens({"a": [[1, 2, 3], [4, 5, 6]], "s": 7, "jag": [[1, 2], [3]]})
    whole = Placeholder("a", 2).substitute(vm, g)
    assert whole.coeff == {} and whole.order == 0 and np.array_equal(whole.constant, [[1, 2, 3], [4, 5, 6]])
    assert Placeholder("s", 0).substitute(vm, g).constant == 7
    with pytest.raises(SubstituteError) as info:
        Placeholder("zz", 0).substitute(vm, g)
    assert str(info.value) == "zz -> KeyError: 'zz'"


@pytest.mark.parametrize("args, bad", [
    (("p", 1.0), "ndim"), (("p", True), "ndim"), ((3, 1), "name"), ((3, 1.0), "name"),
])
def test_placeholder_argument_checks(args, bad):
    with pytest.raises(TypeError, match=f"^Argument '{bad}' has incorrect type"):
        Placeholder(*args)


def test_array_length(vm, make_givens):
    g = make_givens({"x": np.zeros((3, 4)), "jag": [[1, 2], [3], [4, 5, 6]]}, indices={"i": 2})
    p = Placeholder("x", 2)
    assert poly(ArrayLength(p, axis=1).substitute(vm, g)) == ({}, 4, 0)
    assert ArrayLength(p, axis=1).extract(lambda n: True)[1] is p
    i = Element("i", start=Number(0), end=Number(3))
    assert ArrayLength(Placeholder("jag", 2)[i], axis=0).substitute(vm, g).constant == 3
    with pytest.raises(TypeError, match="^Argument 'axis' has incorrect type"):
        ArrayLength(p, axis=0.0)
    al = ArrayLength(DecisionVariable.create_binaryvar("y", ()), axis=0)
    with pytest.raises(SubstituteError) as info:
        al.substitute(vm, g)
    assert str(info.value) == f"{al} -> Unknown variable type."
    assert str(al).startswith("<formara_transpiler.core.substitute.substitutable_expr.variable.ArrayLength object at 0x")


def test_factories():
    x = DecisionVariable.create_binaryvar("x", ())
    assert (x.ndim, x.kind, str(x.lower), str(x.upper)) == (0, DecisionVarKind.BINARY, "0.0", "1.0")

    class Sub(DecisionVariable):
        pass
    assert type(Sub.create_intvar("n", (Number(2),), lower=Number(0), upper=Number(3))) is Sub
    with pytest.raises(TypeError, match="^Argument 'shape' has incorrect type"):
        DecisionVariable.create_intvar("n", [Number(2)], Number(0), Number(1))
    with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
        DecisionVariable(1, None, DecisionVarKind.BINARY, Number(0), Number(1))


def test_scalar_binary_ids(vm, givens):
    x = DecisionVariable.create_binaryvar("x", ())
    a, b = x.substitute(vm, givens), x.substitute(vm, givens)
    assert a is not b and poly(a) == poly(b) == ({(0,): 1}, 0, 1)
    assert type(a.constant) is int and vm.var_num == 1


def test_scalar_fixed_and_continuous(vm, make_givens):
    x = DecisionVariable.create_contvar("x", (), Number(0), Number(1))
    with pytest.raises(SubstituteError) as info:
        x.substitute(vm, make_givens())
    assert str(info.value) == "x -> Continuous variables are not supported yet."
    assert poly(x.substitute(vm, make_givens(fixed={"x": {(): 1.5}}))) == ({}, 1.5, 0)
    with pytest.raises(KeyError):
        x.substitute(vm, make_givens(fixed={"x": {(0,): 1.5}}))
    assert vm.var_num == 0


def test_scalar_integer_registers_bounds(vm, make_givens):
    n = DecisionVariable.create_intvar("n", (), Number(0), Placeholder("U", 0))
    g = make_givens({"U": 5})
    assert poly(n.substitute(vm, g)) == ({(0,): 1}, 0, 1)
    rec = vm.integer_bound["n"][()]
    assert rec.lower == 0.0 and rec.upper == 5


def test_unknown_kinds(vm, make_givens):
    g = make_givens(indices={"i": 0})
    x = DecisionVariable("x", (), 2, Number(0), Number(1))
    with pytest.raises(SubstituteError, match=r"^x -> Unknown decision variable kind \(<class 'int'>\)\.$"):
        x.substitute(vm, g)
    i = Element("i", start=Number(0), end=Number(1))
    s = Subscript(x, [i])
    with pytest.raises(SubstituteError, match=r"^x\[i\] -> Unknown decision variable kind \(2\)\.$"):
        s.substitute(vm, g)
    with pytest.raises(SubstituteError, match=r"^i\[i\] -> Unknown variable type\.$"):
        Subscript(i, [i]).substitute(vm, g)


def test_subscript_registration(vm, make_givens):
    g = make_givens(indices={"i": 2, "j": 0})
    x = DecisionVariable.create_binaryvar("x", (Number(3), Number(3)))
    i = Element("i", start=Number(0), end=Number(3))
    j = Element("j", start=Number(0), end=Number(3))
    assert poly(Subscript(x, [i, j]).substitute(vm, g)) == ({(0,): 1}, 0, 1)
    assert vm.var_map == {"x": {(2, 0): 0}}
    y = DecisionVariable.create_binaryvar("y", (Number(3),))
    Subscript(y, [Number(2.0)]).substitute(vm, g)
    Subscript(y, [Number(0)]).substitute(vm, g)
    assert list(vm.var_map["y"]) == [(2,), (0,)]


def test_subscripted_integer_bounds(vm, make_givens):
    g = make_givens({"ub": [3, 5, 7]}, indices={"i": 1})
    n = DecisionVariable.create_intvar("n", (Number(3),), Number(0), Placeholder("ub", 1))
    i = Element("i", start=Number(0), end=Number(3))
    assert Subscript(n, [i]).substitute(vm, g).coeff == {(0,): 1}
    rec = vm.integer_bound["n"][(1,)]
    assert isinstance(rec.lower, np.ndarray) and rec.lower.ndim == 0 and rec.lower == 0.0
    assert rec.upper == 5
    g.tensor_data["ub"] = np.array([0, 0, 0])
    assert Subscript(n, [i]).substitute(vm, g).coeff == {(0,): 1}
    assert vm.integer_bound["n"][(1,)].upper == 5 and vm.var_num == 1


@pytest.mark.parametrize("create", [DecisionVariable.create_intvar, DecisionVariable.create_contvar])
def test_entry_bounds_are_both_substituted_before_either_is_indexed(vm, make_givens, create):
    # the lower array is too short for the entry; the upper bound (0 * y + 4) registers y
    # and must do so before the lower bound's index error
    y = DecisionVariable.create_binaryvar("y", ())
    upper = MultipleOperator([MultipleOperator([Number(0), y], MultipleOpeKind.MUL), Number(4)],
                             MultipleOpeKind.ADD)
    w = create("w", (Number(6),), Placeholder("lo", 1), upper)
    with pytest.raises(SubstituteError, match=r"IndexError: the lower bound of w\[5\] is an array of shape \(2,\)"):
        Subscript(w, [Number(5)]).substitute(vm, make_givens({"lo": [1, 2]}))
    assert vm.var_map == {"y": {(): 0}}
    # an upper bound that fails is reported before the lower bound's index error
    w.upper = Placeholder("missing", 1)
    with pytest.raises(SubstituteError, match=r"^w\[5\.0\] -> missing -> "):
        Subscript(w, [Number(5)]).substitute(vm, make_givens({"lo": [1, 2]}))


def test_subscripted_continuous_and_fixed(vm, make_givens):
    g = make_givens(fixed={"c": {(0,): 2.5}}, indices={"i": 0})
    i = Element("i", start=Number(0), end=Number(3))
    bad_bound = Placeholder("missing", 0)
    c = DecisionVariable.create_contvar("c", (Number(3),), bad_bound, Number(1))
    assert poly(Subscript(c, [i]).substitute(vm, g)) == ({}, 2.5, 0)
    g.indices["i"] = 1
    c.lower = Number(-1)
    assert Subscript(c, [i]).substitute(vm, g).coeff == {(0,): 1}
    assert vm.continuous_bound["c"][(1,)].lower == -1.0


def test_subscripted_placeholder(vm, make_givens):
    g = make_givens({"a": [[1, 2, 3], [4, 5, 6]]}, indices={"i": 1, "j": 2})
    a = Placeholder("a", 2)
    i, j = Element("i", start=Number(0), end=Number(2)), Element("j", start=Number(0), end=Number(3))
    v = a[i][j].substitute(vm, g)
    assert v.constant == 6 and isinstance(v.constant, np.integer)
    assert list(a[i].substitute(vm, g).constant) == [4, 5, 6]
    with pytest.raises(SubstituteError) as info:
        Subscript(a, [Number(5)]).substitute(vm, g)
    assert str(info.value).startswith("a[5.0] -> IndexError: ")


def test_subscript_indexing_and_text():
    x = DecisionVariable.create_binaryvar("x", (Number(3), Number(3)))
    i, j = Element("i", start=Number(0), end=Number(3)), Element("j", start=Number(0), end=Number(3))
    s = Subscript(x, [j])
    t = s[i]
    assert (str(t), str(s)) == ("x[j, i]", "x[j]")
    assert t.variable is x and t.subscripts[0] is j and t.subscripts[1] is i and len(s.subscripts) == 1
    assert str(Subscript(x, [Number(0)])) == "x[0.0]" and str(Subscript(x, [])) == "x[]"
    p = Placeholder("p", 1)
    a, b = p[i], p[i]
    assert a is not b and a.subscripts is not b.subscripts and a.subscripts == [i]
    assert p.__getitem__(i, j).subscripts == [i, j]
    assert p[i, j].subscripts == [(i, j)]


def test_subscript_extract_order():
    x = DecisionVariable.create_binaryvar("x", (Placeholder("N", 0),))
    i = Element("i", start=Number(0), end=Number(3))
    s = Subscript(x, [i])
    found = s.extract(lambda n: True)
    assert found[:4] == [s, x, x.lower, x.upper] and found[4] is i
    assert not any(isinstance(n, Placeholder) for n in found)


def test_variable_base():
    v = Variable("v", 0)
    assert str(v) == "v" and v.extract(lambda n: True) == [v]
    with pytest.raises(NotImplementedError, match="^substitute is not implemented for Variable$"):
        v._substitute(None, None)
