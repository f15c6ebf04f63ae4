import math

import numpy as np
import pytest

import formara as fm


def test_every_class_the_lowering_registers_exists_and_is_distinct():
    expression = ["NumberLit", "Element", "AddOp", "MulOp", "MaxOp", "MinOp", "LnOp", "Log2Op", "Log10Op",
                  "CeilOp", "FloorOp", "AbsOp", "ModOp", "PowOp", "SumOp", "ProdOp", "Subscript", "Placeholder",
                  "ArrayLength", "BinaryVar", "IntegerVar", "ContinuousVar"]
    condition = ["EqualOp", "LessThanEqualOp", "GreaterThanEqualOp", "NotEqualOp", "LessThanOp",
                 "GreaterThanOp", "AndOp", "OrOp", "XorOp"]
    classes = [getattr(fm, name) for name in expression + condition]
    # Class tests in the lowering accept subclasses, so no registered class may derive from another.
    for a in classes:
        for b in classes:
            assert a is b or not issubclass(a, b), (a, b)
    assert all(issubclass(c, fm.Expression) for c in classes[:22])
    assert all(issubclass(c, fm.Condition) for c in classes[22:])
    assert isinstance(fm.Range(0, 3), fm.Node)


def test_import_does_not_pull_in_the_transpiler():
    import subprocess
    import sys

    code = "import sys, formara; print(any(m.startswith('formara_transpiler') for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_placeholder_and_variables_attributes(m):
    assert (m.d.name, m.d.ndim) == ("d", 2)
    assert (m.n.ndim, m.x.ndim, m.y.ndim) == (0, 2, 1)
    assert m.x.shape == (m.n, m.n)
    assert isinstance(m.y.lower_bound, fm.NumberLit) and m.y.upper_bound.value == 5
    scalar = fm.BinaryVar("b")
    assert scalar.shape == () and scalar.ndim == 0
    c = fm.ContinuousVar("z", shape=(3,), lower_bound=-1.5, upper_bound=m.n)
    assert c.shape[0].value == 3 and c.lower_bound.value == -1.5 and c.upper_bound is m.n


def test_array_valued_bounds_match_the_shape():
    lo, hi = fm.Placeholder("lo", ndim=1), fm.Placeholder("hi", ndim=1)
    y = fm.IntegerVar("y", shape=(lo.len_at(0),), lower_bound=lo, upper_bound=hi)
    assert y.lower_bound is lo and y.upper_bound is hi
    with pytest.raises(ValueError, match="dimension"):
        fm.IntegerVar("y", shape=(3,), lower_bound=0, upper_bound=fm.Placeholder("H", ndim=2))


@pytest.mark.parametrize("belong_to, kind, ndim", [
    (5, fm.NumberLit, 0),
    (np.int64(5), fm.NumberLit, 0),
    (fm.Placeholder("N"), fm.Placeholder, 0),
    (fm.Range(1, 4), fm.Range, 0),
    ((1, 4), fm.Range, 0),
    (range(2, 7), fm.Range, 0),
    (fm.Placeholder("L", ndim=1), fm.Placeholder, 0),
    (fm.Placeholder("E", ndim=2), fm.Placeholder, 1),
    (fm.Placeholder("E", ndim=2)[0], fm.Subscript, 0),
    (fm.Placeholder("L", ndim=1).len_at(0), fm.ArrayLength, 0),
])
def test_element_sets(belong_to, kind, ndim):
    e = fm.Element("e", belong_to=belong_to)
    assert isinstance(e.belong_to, kind) and e.ndim == ndim and e.name == "e"


def test_elements_nest_over_jagged_rows():
    E = fm.Placeholder("E", ndim=3)
    i = fm.Element("i", belong_to=E)
    j = fm.Element("j", belong_to=i)
    assert (i.ndim, j.ndim) == (2, 1)
    assert str(j[0]) == "j[0]" and j[0].ndim == 0
    assert str(i.len_at(1)) == "len_at(i, 1)"


def test_indexing_builds_flat_subscripts(m):
    a = m.x[m.i, m.j]
    b = m.x[m.i][m.j]
    for s in (a, b):
        assert isinstance(s, fm.Subscript) and s.variable is m.x and s.ndim == 0
        assert s.subscripts[0] is m.i and s.subscripts[1] is m.j
    row = m.d[m.i]
    assert row.ndim == 1 and row.variable is m.d
    assert row[m.j].subscripts == [m.i, m.j] and row.subscripts == [m.i]  # the row is left untouched
    c = m.x[0, m.t + 1]
    assert isinstance(c.subscripts[0], fm.NumberLit) and isinstance(c.subscripts[1], fm.AddOp)


def test_len_at_on_arrays_and_jagged_entries(m):
    length = m.d.len_at(1)
    assert isinstance(length, fm.ArrayLength) and length.array is m.d and length.axis == 1 and length.ndim == 0
    row_length = m.E[m.i].len_at(0)
    assert isinstance(row_length.array, fm.Subscript) and row_length.axis == 0
    assert m.x.len_at(0).array is m.x


@pytest.mark.parametrize("make, error, match", [
    (lambda m: fm.Placeholder(3), TypeError, "name must be a str"),
    (lambda m: fm.Placeholder(""), ValueError, "empty"),
    (lambda m: fm.Placeholder("p", ndim=True), TypeError, "ndim must be an int"),
    (lambda m: fm.Placeholder("p", ndim=-1), ValueError, "negative"),
    (lambda m: fm.BinaryVar(b"x"), TypeError, "name must be a str"),
    (lambda m: fm.BinaryVar("x", shape=[3]), TypeError, "must be a tuple"),
    (lambda m: fm.BinaryVar("x", shape=3), TypeError, "must be a tuple"),
    (lambda m: fm.BinaryVar("x", shape=(2.5,)), TypeError, "dimension"),
    (lambda m: fm.BinaryVar("x", shape=(m.d,)), ValueError, "dimension"),
    (lambda m: fm.IntegerVar("y", lower_bound=0), TypeError, "^IntegerVar `y` needs upper_bound="),
    (lambda m: fm.ContinuousVar("z", upper_bound=1), TypeError, "^ContinuousVar `z` needs lower_bound="),
    (lambda m: fm.IntegerVar("y", lower_bound="0", upper_bound=1), TypeError, "lower_bound"),
    (lambda m: fm.Element(1, belong_to=3), TypeError, "name must be a str"),
    (lambda m: fm.Element("i", belong_to=2.5), TypeError, "float"),
    (lambda m: fm.Element("i", belong_to=-1), ValueError, "negative"),
    (lambda m: fm.Element("i", belong_to="abc"), TypeError, "belong_to"),
    (lambda m: fm.Element("i", belong_to=(1, 2, 3)), ValueError, "start, end"),
    (lambda m: m.x[m.i, m.j, m.i], IndexError, "too many subscripts"),
    (lambda m: m.n[0], IndexError, "too many subscripts"),
    (lambda m: m.i[0], IndexError, "too many subscripts"),
    (lambda m: m.x[1:2], TypeError, "slices"),
    (lambda m: m.x[0.5], TypeError, "integer"),
    (lambda m: m.x[-1], IndexError, "negative"),
    (lambda m: m.x[m.d, 0], ValueError, "dimension"),
    (lambda m: m.d.len_at(2), ValueError, "out of range"),
    (lambda m: m.d.len_at(True), TypeError, "axis must be an int"),
    (lambda m: m.n.len_at(0), ValueError, "out of range"),
    (lambda m: fm.ArrayLength(fm.NumberLit(3), 0), TypeError, "needs an array"),
    (lambda m: fm.Subscript(m.x, (m.i,)), TypeError, "must be a list"),
    (lambda m: fm.Subscript(m.x[m.i], [m.j]), TypeError, "variable of a Subscript"),
    (lambda m: fm.NumberLit("1"), TypeError, "int or a float"),
    (lambda m: fm.NumberLit(True), TypeError, "int or a float"),
])
def test_construction_errors(m, make, error, match):
    with pytest.raises(error, match=match):
        make(m)


def test_number_literal_keeps_python_numbers():
    assert fm.NumberLit(np.int32(4)).value == 4 and type(fm.NumberLit(np.int32(4)).value) is int
    assert type(fm.NumberLit(np.float64(0.5)).value) is float
    assert str(fm.NumberLit(2)) == "2" and str(fm.NumberLit(2.0)) == "2.0"


def test_attributes_are_plain_and_reassignable(m):
    # Tests of consumers build a sound node and then break one attribute on purpose.
    p = fm.Placeholder("p")
    p.ndim = True
    assert p.ndim is True
    length = m.d.len_at(0)
    length.array = fm.NumberLit(3)
    assert isinstance(length.array, fm.NumberLit)


def test_math_module_hooks(m):
    assert isinstance(math.ceil(m.n / 2), fm.CeilOp)
    assert isinstance(math.floor(m.n / 2), fm.FloorOp)
    with pytest.raises(TypeError, match="rounding"):
        round(m.n)
