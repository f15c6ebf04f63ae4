import math

import pytest

from formara_transpiler.exceptions import SubstituteError
from formara_transpiler.core.substitute.substitutable_expr import (
    BinaryOpeKind, ConditionOperator, ConditionOperatorKind, ConstraintCondition, ConstraintKind,
    DecisionVariable, Dyadic, Element, Folding, Monadic, MultipleOperator, MultipleOpeKind,
    Number, OtherConstraintCondition, OtherConstraintKind, Placeholder, ReductionOpeKind,
    Subscript, SubstitutableCondition, SubstitutableExpr, TrueCondition, UnaryOpeKind)

ADD, MUL, MAX, MIN = MultipleOpeKind.ADD, MultipleOpeKind.MUL, MultipleOpeKind.MAX, MultipleOpeKind.MIN
SUM, PROD = ReductionOpeKind.SUM, ReductionOpeKind.PROD


def poly(p):
    return p.coeff, p.constant, p.order


def binary(name="x", *shape):
    return DecisionVariable.create_binaryvar(name, tuple(Number(s) for s in shape))


def elem(name, start, end):
    return Element(name, start=start if not isinstance(start, (int, float)) else Number(start),
                   end=end if not isinstance(end, (int, float)) else Number(end))


# --- multiple operator -----------------------------------------------------------------

@pytest.mark.parametrize("kind, constant, text", [(ADD, 0, "()"), (MUL, 1, "()"), (MAX, 0, "MAX()"), (MIN, 0, "MIN()")])
def test_multiple_without_operands(vm, givens, kind, constant, text):
    op = MultipleOperator([], kind)
    r = op.substitute(vm, givens)
    assert poly(r) == ({}, constant, 0) and type(r.constant) is int and str(op) == text


def test_multiple_accumulates_into_first_operand(vm, givens):
    x = binary()

    class Keep(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            self.last = x.substitute(var_map, givens)
            return self.last
    k = Keep()
    r = MultipleOperator([k, Number(2)], ADD).substitute(vm, givens)
    assert r is k.last and poly(r) == ({(0,): 1}, 2.0, 1)
    assert MultipleOperator([k], MUL).substitute(vm, givens) is k.last


def test_max_min_ties_and_order(vm, make_givens):
    g = make_givens(indices={"i": 2})
    i = elem("i", 0, 3)
    assert type(MultipleOperator([i, Number(2)], MAX).substitute(vm, g).constant) is int
    assert type(MultipleOperator([Number(2), i], MAX).substitute(vm, g).constant) is float
    assert MultipleOperator([Number(3), i, Number(-1)], MIN).substitute(vm, g).constant == -1.0


def test_multiple_shared_list_and_unknown_kind(vm, givens):
    ops = [Number(1)]
    node = MultipleOperator(ops, ADD)
    ops.append(Number(2))
    assert node.substitute(vm, givens).constant == 3.0 and str(node) == "(1.0+2.0)"
    x = binary()
    bad = MultipleOperator([x, Number(1)], UnaryOpeKind.CEIL)
    with pytest.raises(SubstituteError, match=r"^CEIL\(x, 1\.0\) -> Unknown MultipleOpeKind$"):
        bad.substitute(vm, givens)
    assert vm.var_map == {"x": {(): 0}}


def test_multiple_operation():
    assert MultipleOperator([], ADD).operation([1, 2, 3]) == 6
    assert MultipleOperator([], MUL).operation([]) == 1
    with pytest.raises(NotImplementedError):
        MultipleOperator([], MAX).operation([1])


# --- unary and binary operators --------------------------------------------------------

@pytest.mark.parametrize("kind, value, expected", [
    (UnaryOpeKind.CEIL, 2.1, 3), (UnaryOpeKind.FLOOR, -2.1, -3), (UnaryOpeKind.ROUND, 2.5, 2),
    (UnaryOpeKind.ROUND, 3.5, 4), (UnaryOpeKind.ROUND, -0.5, 0), (UnaryOpeKind.ABS, -3, 3.0),
    (UnaryOpeKind.LOG2, 8, 3.0), (UnaryOpeKind.LN, 1, 0.0), (UnaryOpeKind.LOG10, 100, 2.0),
])
def test_monadic_values(vm, givens, kind, value, expected):
    r = Monadic(Number(value), kind).substitute(vm, givens)
    assert poly(r) == ({}, expected, 0) and type(r.constant) is type(expected)


def test_monadic_text_extract_and_errors(vm, givens):
    d = Placeholder("d", 0)
    inner = Monadic(d, UnaryOpeKind.CEIL)
    outer = Monadic(inner, UnaryOpeKind.ABS)
    assert str(outer) == "abs(ceil(d))"
    assert outer.extract(lambda n: True) == [outer, inner, d]
    with pytest.raises(SubstituteError, match=r"^abs\(ceil\(d\)\) -> ceil\(d\) -> d -> KeyError: 'd'$"):
        outer.substitute(vm, givens)
    with pytest.raises(ValueError):
        Monadic(Number(0), UnaryOpeKind.LN).substitute(vm, givens)
    assert Monadic(Number(0), UnaryOpeKind.ABS).operation(-3) == 3.0


def test_monadic_subclass_operation_applies(vm, givens):
    class Twice(Monadic):
        def operation(self, value):
            return 2 * value
    assert Twice(Number(4), UnaryOpeKind.ABS).substitute(vm, givens).constant == 8.0


def test_power_in_place(vm, givens):
    x = binary()

    class Keep(SubstitutableExpr):
        def _substitute(self, var_map, givens):
            self.last = x.substitute(var_map, givens)
            return self.last

        def __str__(self):
            return "x"
    k = Keep()
    node = Dyadic(k, Number(2), kind=BinaryOpeKind.POW)
    assert str(node) == "(x POW 2.0)"
    r = node.substitute(vm, givens)
    assert r is k.last and poly(r) == ({(0,): 0, (0, 0): 1}, 0, 2)
    assert poly(Dyadic(Number(2), Number(3), kind=BinaryOpeKind.POW).substitute(vm, givens)) == ({}, 8.0, 0)


@pytest.mark.parametrize("a, b, expected", [(7, 3, 1.0), (-7, 3, 2.0), (7, -3, -2.0)])
def test_remainder(vm, givens, a, b, expected):
    assert poly(Dyadic(Number(a), Number(b), kind=BinaryOpeKind.MOD).substitute(vm, givens)) == ({}, expected, 0)


def test_dyadic_errors_and_operation(vm, givens):
    with pytest.raises(ZeroDivisionError):
        Dyadic(Number(1), Number(0), kind=BinaryOpeKind.MOD).substitute(vm, givens)
    x, y = binary("x"), binary("y")
    with pytest.raises(SubstituteError, match=r"^\(x CEIL y\) -> Unknown BinaryOpeKind$"):
        Dyadic(x, y, kind=UnaryOpeKind.CEIL).substitute(vm, givens)
    assert vm.var_map == {"x": {(): 0}, "y": {(): 1}}
    mod = Dyadic(Number(0), Number(0), kind=BinaryOpeKind.MOD)
    assert mod.operation(-7.0, 3.0) == -1.0 and math.isnan(mod.operation(1.0, 0.0))
    pw = Dyadic(Number(0), Number(0), kind=BinaryOpeKind.POW)
    assert pw.operation(2, 3) == pytest.approx(8.0) and isinstance(pw.operation(-1, 0.5), complex)
    n = Placeholder("n", 0)
    p = Dyadic(n, Number(2), kind=BinaryOpeKind.POW)
    tree = Dyadic(p, Number(3), kind=BinaryOpeKind.MOD)
    assert [str(z) for z in tree.extract(lambda z: True)] == ["((n POW 2.0) MOD 3.0)", "(n POW 2.0)", "n", "2.0", "3.0"]


# --- constant-only operands: terms raise instead of vanishing ---------------------------

def test_constant_operands_with_terms_fail(vm, make_givens):
    g = make_givens(indices={"i": 0})
    x = binary("x")
    i = elem("i", 0, 3)
    arr = binary("a", 3)
    cases = [
        (Monadic(x, UnaryOpeKind.ABS), "abs(x) -> abs needs a constant operand"),
        (Monadic(x, UnaryOpeKind.LOG2), "log2(x) -> log2 needs a constant operand"),
        (MultipleOperator([x, Number(1)], MAX), "MAX(x, 1.0) -> MAX needs a constant operand"),
        (MultipleOperator([Number(1), x], MIN), "MIN(1.0, x) -> MIN needs a constant operand"),
        (Dyadic(x, Number(3), kind=BinaryOpeKind.MOD), "(x MOD 3.0) -> MOD needs a constant operand"),
        (Dyadic(Number(3), x, kind=BinaryOpeKind.MOD), "(3.0 MOD x) -> MOD needs a constant operand"),
        (Dyadic(Number(3), x, kind=BinaryOpeKind.POW), "(3.0 POW x) -> POW exponent needs a constant operand"),
        (Subscript(arr, [x]), "a[x] -> subscript needs a constant operand"),
        (Folding(index=elem("k", 0, x), condition=TrueCondition(), operand=Number(1), kind=SUM),
         "sum_{k}(1.0) -> element range needs a constant operand"),
        (Subscript(DecisionVariable.create_intvar("n", (Number(3),), Number(0), x), [i]),
         "n[i] -> integer bound needs a constant operand"),
        (DecisionVariable.create_intvar("m", (), x, Number(3)), "m -> integer bound needs a constant operand"),
        (Subscript(DecisionVariable.create_contvar("c", (Number(3),), x, Number(1)), [i]),
         "c[i] -> continuous bound needs a constant operand"),
    ]
    for node, prefix in cases:
        with pytest.raises(SubstituteError) as info:
            node.substitute(vm, g)
        assert str(info.value) == prefix + ", got an expression with decision-variable terms", str(node)
    assert vm.var_map["x"] == {(): 0}


def test_comparison_with_terms_fails(vm, make_givens):
    x = binary("x")
    c = ConstraintCondition(x, Number(1), kind=ConstraintKind.EQUAL)
    with pytest.raises(SubstituteError) as info:
        c.substitute(vm, make_givens())
    assert str(info.value) == ("(x == 1.0) -> comparison needs a constant operand, "
                               "got an expression with decision-variable terms")


@pytest.mark.parametrize("exponent", [0.5, -1, -2.0, 1.5])
def test_power_of_terms_needs_whole_exponent(vm, givens, exponent):
    x = binary("x")
    with pytest.raises(SubstituteError) as info:
        Dyadic(x, Number(exponent), kind=BinaryOpeKind.POW).substitute(vm, givens)
    assert str(info.value) == (f"(x POW {float(exponent)!r}) -> POW needs a whole exponent of at "
                               f"least 0 when its base has decision-variable terms, got {float(exponent)!r}")


@pytest.mark.parametrize("exponent", [0.5, -1])
def test_power_of_zero_coefficient_terms_needs_whole_exponent(vm, givens, exponent):
    # x - x keeps the entry of x with coefficient 0.0, which the polynomial's power treats
    # as a term: 0.5 would give the constant 1 instead of 0
    x = binary("x")
    with pytest.raises(SubstituteError, match="POW needs a whole exponent of at least 0"):
        Dyadic(x - x, Number(exponent), kind=BinaryOpeKind.POW).substitute(vm, givens)
    assert poly(Dyadic(x - x, Number(2), kind=BinaryOpeKind.POW).substitute(vm, givens)) == (
        {(0,): 0.0, (0, 0): 0.0}, 0, 2)


def test_constant_operands_keep_working(vm, givens):
    x = binary("x")
    # terms whose coefficients are zero are no terms: x - x is the constant 0
    assert Monadic(x - x, UnaryOpeKind.ABS).substitute(vm, givens).constant == 0.0
    assert poly(Dyadic(MultipleOperator([x, Number(1)], ADD), Number(0), kind=BinaryOpeKind.POW)
                .substitute(vm, givens)) == ({}, 1, 0)
    assert poly(Dyadic(x, Number(1), kind=BinaryOpeKind.POW).substitute(vm, givens)) == ({(0,): 1}, 0, 1)
    assert Dyadic(Number(4), Number(0.5), kind=BinaryOpeKind.POW).substitute(vm, givens).constant == 2.0


# --- reductions --------------------------------------------------------------------------

def test_sum_and_product_over_subscripts(vm, givens):
    x = binary("x", 3)
    i = elem("i", 0, 3)
    s = Folding(index=i, condition=TrueCondition(), operand=Subscript(x, [i]), kind=SUM)
    assert str(s) == "sum_{i}(x[i])"
    r = s.substitute(vm, givens)
    assert poly(r) == ({(0,): 1, (1,): 1, (2,): 1}, 0, 1) and list(r.coeff) == [(0,), (1,), (2,)]
    assert givens.indices["i"] == 2 and vm.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}
    p = Folding(index=i, condition=TrueCondition(), operand=Subscript(x, [i]), kind=PROD)
    assert str(p) == "prod_{i}(x[i])"
    assert poly(p.substitute(vm, givens)) == ({(0, 1, 2): 1}, 0, 3)
    assert s.extract(lambda n: isinstance(n, Element)) == [i, i]


@pytest.mark.parametrize("kind", [SUM, PROD])
def test_reduction_of_element_and_empty_ranges(vm, givens, kind):
    i = elem("i", 1, 4)
    assert poly(Folding(index=i, condition=TrueCondition(), operand=i, kind=kind).substitute(vm, givens)) == ({}, 6, 0)
    givens.indices.clear()
    for start, end in [(3, 3), (5, 2)]:
        r = Folding(index=elem("i", start, end), condition=TrueCondition(),
                    operand=Placeholder("never", 0), kind=kind).substitute(vm, givens)
        assert poly(r) == ({}, 0 if kind is SUM else 1, 0) and type(r.constant) is int
    assert givens.indices == {}


class Counting(SubstitutableCondition):
    def __init__(self, inner):
        super().__init__()
        self.inner, self.calls = inner, 0

    def _substitute(self, var_map, givens):
        self.calls += 1
        return self.inner.substitute(var_map, givens)


def test_filtered_sum_and_never_true_condition(vm, givens):
    i = elem("i", 0, 4)
    cond = Counting(OtherConstraintCondition(i, Number(2), kind=OtherConstraintKind.NOTEQUAL))
    assert Folding(index=i, condition=cond, operand=i, kind=SUM).substitute(vm, givens).constant == 4
    assert cond.calls == 4 and givens.indices["i"] == 3
    never = OtherConstraintCondition(i, i, kind=OtherConstraintKind.LESSTHAN)
    assert Folding(index=elem("i", 0, 2), condition=never, operand=i, kind=PROD).substitute(vm, givens).constant == 1
    assert givens.indices["i"] == 1


def test_empty_range_of_an_index_without_name(vm, givens):
    class Empty:
        def get_index_values(self, var_map, givens):
            return range(0)

        def __str__(self):
            return "e"
    assert poly(Folding(Empty(), TrueCondition(), Number(1), SUM).substitute(vm, givens)) == ({}, 0, 0)
    assert givens.indices == {}


def test_nested_triangular_sum(vm, givens):
    i = elem("i", 0, 3)
    j = elem("j", 0, i)
    inner = Folding(index=j, condition=TrueCondition(), operand=Number(1), kind=SUM)
    assert Folding(index=i, condition=TrueCondition(), operand=inner, kind=SUM).substitute(vm, givens).constant == 3.0


def test_reduction_unknown_kind_and_failures(vm, givens):
    i = elem("i", 0, 3)
    assert poly(Folding(index=i, condition=TrueCondition(), operand=i, kind=MAX).substitute(vm, givens)) == ({}, 0, 0)
    assert givens.indices == {}
    N = Placeholder("N", 0)
    f = Folding(index=i, condition=TrueCondition(), operand=N, kind=SUM)
    with pytest.raises(SubstituteError, match=r"^sum_\{i\}\(N\) -> N -> KeyError: 'N'$"):
        f.substitute(vm, givens)
    c = ConstraintCondition(N, Number(1), kind=ConstraintKind.EQUAL)
    with pytest.raises(SubstituteError, match=r"^sum_\{i\}\(i\) -> \(N == 1\.0\) -> N -> KeyError: 'N'$"):
        Folding(index=i, condition=c, operand=i, kind=SUM).substitute(vm, givens)
    unbound = ConstraintCondition(elem("z", 0, 1), Number(1), kind=ConstraintKind.EQUAL)
    with pytest.raises(SubstituteError, match=r"^sum_\{i\}\(i\) -> \(z == 1\.0\) -> element `z` is bound by "
                                              r"neither a `forall` nor a sum around it$"):
        Folding(index=i, condition=unbound, operand=i, kind=SUM).substitute(vm, givens)


def test_ids_follow_condition_then_operand_order(vm, givens):
    x, y = binary("x", 2), binary("y", 2)
    i = elem("i", 0, 2)

    class Touch(SubstitutableCondition):
        def _substitute(self, var_map, givens):
            Subscript(y, [i]).substitute(var_map, givens)
            return True
    cond = Touch()
    Folding(index=i, condition=cond, operand=Subscript(x, [i]), kind=SUM).substitute(vm, givens)
    assert vm.var_map == {"y": {(0,): 0, (1,): 2}, "x": {(0,): 1, (1,): 3}}


def test_python_nodes_inside_native_tree(vm, givens):
    class Twice(SubstitutableExpr):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def _substitute(self, var_map, givens):
            p = self.inner.substitute(var_map, givens)
            p.add(self.inner.substitute(var_map, givens))
            return p

        def extract(self, check):
            return ([self] if check(self) else []) + self.inner.extract(check)
    i = elem("i", 0, 3)
    t = Twice(i)
    f = Folding(index=i, condition=TrueCondition(), operand=t, kind=SUM)
    assert f.substitute(vm, givens).constant == 6
    assert f.extract(lambda n: True)[4:6] == [t, i]


# --- conditions ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls, kind, a, b, expected, text", [
    (ConstraintCondition, ConstraintKind.EQUAL, 1, 1, True, "(1.0 == 1.0)"),
    (ConstraintCondition, ConstraintKind.LESSTHANEQUAL, 2, 1, False, "(2.0 <= 1.0)"),
    (ConstraintCondition, ConstraintKind.GREATERTHANEQUAL, 2, 1, True, "(2.0 >= 1.0)"),
    (OtherConstraintCondition, OtherConstraintKind.NOTEQUAL, 1, 1, False, "(1.0 != 1.0)"),
    (OtherConstraintCondition, OtherConstraintKind.LESSTHAN, 1, 2, True, "(1.0 < 2.0)"),
])
def test_comparisons(vm, givens, cls, kind, a, b, expected, text):
    c = cls(Number(a), Number(b), kind=kind)
    assert c.substitute(vm, givens) is expected and str(c) == text
    assert isinstance(c, SubstitutableCondition) and not isinstance(c, SubstitutableExpr)


def test_other_conditions_are_no_constraint_conditions():
    o = OtherConstraintCondition(Number(1), Number(1), kind=OtherConstraintKind.LESSTHAN)
    op = ConditionOperator([], kind=ConditionOperatorKind.AND)
    assert not isinstance(o, ConstraintCondition) and not isinstance(op, ConstraintCondition)


def test_logical_operators(vm, givens):
    t = ConstraintCondition(Number(1), Number(1), kind=ConstraintKind.EQUAL)
    f = ConstraintCondition(Number(1), Number(2), kind=ConstraintKind.EQUAL)
    AND, OR, XOR = ConditionOperatorKind.AND, ConditionOperatorKind.OR, ConditionOperatorKind.XOR
    table = [(AND, [t, t], True), (AND, [t, f], False), (AND, [], True), (OR, [f, t], True),
             (OR, [f, f], False), (OR, [], False), (XOR, [t, f], True), (XOR, [t, t], False),
             (XOR, [t, t, t], True), (XOR, [], False)]
    for kind, terms, expected in table:
        assert ConditionOperator(terms, kind=kind).substitute(vm, givens) is expected
    nested = ConditionOperator([t, ConditionOperator([f, t], kind=OR)], kind=AND)
    assert nested.substitute(vm, givens) is True
    assert str(nested) == "((1.0 == 1.0) and ((1.0 == 2.0) or (1.0 == 1.0)))"
    assert nested.extract_expr(lambda n: True) == [t.left, t.right, f.left, f.right, t.left, t.right]
    bad = ConditionOperator([t, Placeholder("q", 0)], kind=AND)
    with pytest.raises(SubstituteError):
        bad.substitute(vm, givens)
