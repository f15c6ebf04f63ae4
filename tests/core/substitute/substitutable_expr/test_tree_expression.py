import pytest

from formara_transpiler.exceptions import SubstituteError
from formara_transpiler.core.substitute import SubstitutedExpression
from formara_transpiler.core.substitute import substitutable_expr as sx
from formara_transpiler.core.substitute.substitutable_expr import (
    ConstraintCondition, ConstraintKind, DecisionVariable, MultipleOperator, MultipleOpeKind,
    Number, SubstitutableCondition, SubstitutableExpr, TrueCondition)


@pytest.mark.parametrize("value, text", [
    (3, "3.0"), (-1, "-1.0"), (0.1, "0.1"), (0.0001, "0.0001"), (0.00001, "1e-05"),
    (10 ** 16, "1e+16"), (2.5e-7, "2.5e-07"), (True, "1.0"), (float("inf"), "inf"),
])
def test_number_text_and_value(value, text):
    n = Number(value)
    assert str(n) == text
    assert isinstance(n.value, float)


def test_number_rejects_non_numbers():
    with pytest.raises(TypeError):
        Number("2")
    with pytest.raises(OverflowError):
        Number(10 ** 400)


def test_number_substitutes_to_fresh_constant(vm, givens):
    n = Number(5)
    a, b = n.substitute(vm, givens), n.substitute(var_map=vm, givens=givens)
    assert (a.coeff, a.constant, a.order) == ({}, 5.0, 0)
    assert a.coeff is not b.coeff and a is not b
    assert vm.var_num == 0


def test_number_extract():
    n = Number(1)
    assert n.extract(lambda node: True) == [n]
    assert n.extract(lambda node: 0) == []
    assert n.extract(lambda node: True) is not n.extract(lambda node: True)


def test_bases_raise_not_implemented(vm, givens):
    e = SubstitutableExpr()
    with pytest.raises(NotImplementedError, match="^substitute is not implemented for SubstitutableExpr$"):
        e.substitute(vm, givens)
    with pytest.raises(NotImplementedError, match="^extract is not implemented for SubstitutableExpr$"):
        e.extract(lambda n: True)
    c = SubstitutableCondition()
    with pytest.raises(SubstituteError) as info:
        c.substitute(vm, givens)
    assert str(info.value) == f"{c} -> substitute is not implemented for SubstitutableCondition"
    with pytest.raises(NotImplementedError, match="^extract_expr is not implemented for SubstitutableCondition$"):
        c.extract_expr(lambda n: True)


def test_true_condition(vm, givens):
    t = TrueCondition()
    assert t.substitute(vm, givens=givens) is True
    calls = []
    assert t.extract_expr(calls.append) == [] and calls == []
    assert str(t).startswith("<formara_transpiler.core.substitute.substitutable_expr.expression.TrueCondition object at")


class Raising(SubstitutableExpr):
    """A Python node whose own substitution fails with a chosen error."""

    def __init__(self, error, text="leaf"):
        super().__init__()
        self.error, self.text = error, text

    def _substitute(self, var_map, givens):
        raise self.error

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.text


class Returning(SubstitutableCondition):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def _substitute(self, var_map, givens):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __str__(self):
        return "cond"


def test_breadcrumbs_across_python_and_native_nodes(vm, givens):
    leaf = Raising(SubstituteError("m"), "C")
    tree = MultipleOperator([Number(1), MultipleOperator([leaf], MultipleOpeKind.MUL)], MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError) as info:
        tree.substitute(vm, givens)
    assert str(info.value) == "(1.0+(C)) -> (C) -> C -> m"
    assert info.value.__cause__ is None


def test_host_errors_pass_expression_nodes_unwrapped(vm, givens):
    tree = MultipleOperator([MultipleOperator([Raising(ZeroDivisionError("z"))], MultipleOpeKind.ADD)],
                            MultipleOpeKind.ADD)
    with pytest.raises(ZeroDivisionError, match="^z$"):
        tree.substitute(vm, givens)


@pytest.mark.parametrize("value", [0, True, 1.5])
def test_condition_result_is_unconverted(vm, givens, value):
    assert Returning(value).substitute(vm, givens) is value


def test_condition_wraps_any_ordinary_error(vm, givens):
    with pytest.raises(SubstituteError) as info:
        Returning(KeyError("i")).substitute(vm, givens)
    assert str(info.value) == "cond -> 'i'"
    with pytest.raises(KeyboardInterrupt):
        Returning(KeyboardInterrupt()).substitute(vm, givens)


def test_wrong_substitution_arguments_are_host_errors(vm, givens):
    y = DecisionVariable.create_binaryvar("y", ())
    with pytest.raises(TypeError, match="^expected VariableMap, got NoneType$"):
        y.substitute(None, givens)
    with pytest.raises(TypeError, match="^expected Givens, got int$"):
        y.substitute(vm, 1)
    # inside a condition they become a SubstituteError like every ordinary error
    c = ConstraintCondition(y, Number(1), kind=ConstraintKind.EQUAL)
    with pytest.raises(SubstituteError, match=r"^\(y == 1\.0\) -> expected VariableMap, got NoneType$"):
        c.substitute(None, givens)


def test_extract_type():
    a, b = Number(1), Number(2)
    tree = MultipleOperator([a, MultipleOperator([b], MultipleOpeKind.ADD)], MultipleOpeKind.MUL)
    assert tree.extract_type(Number) == [a, b]
    assert len(tree.extract_type(SubstitutableExpr)) == 4
    assert tree.extract_type(Number, None) == [a, b]
    seen = []
    assert tree.extract_type(Number, check=lambda n: seen.append(n) or n is b) == [b]
    assert seen == [a, b]
    assert tree.extract_type(Number, lambda n: 0) == []


def test_extract_type_requires_list_result():
    class Odd(SubstitutableExpr):
        def extract(self, check):
            return (self,)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Odd().extract_type(Odd)


def test_subtraction_shapes():
    a, b, c = Number(1), Number(2), Number(3)
    d = a - b
    assert isinstance(d, MultipleOperator) and d.kind is MultipleOpeKind.ADD
    assert d.operands[0] is a and d.operands[1].kind is MultipleOpeKind.MUL
    assert d.operands[1].operands[1] is b and str(d.operands[1].operands[0]) == "-1.0"
    e = d - c
    assert str(e) == "(1.0+(-1.0*2.0)+(-1.0*3.0))"
    assert len(d.operands) == 2
    assert (a - b).operands[1].operands[0] is not d.operands[1].operands[0]
    prod = MultipleOperator([a, b], MultipleOpeKind.MUL)
    s = MultipleOperator([b, c], MultipleOpeKind.ADD)
    assert (prod - s).operands[0] is prod and (prod - s).operands[1].operands[1] is s
    with pytest.raises(TypeError):
        1 - a
    with pytest.raises(TypeError):
        a + b


def test_nodes_compare_by_identity():
    a, b = Number(1), Number(1)
    assert a != b and a == a and len({a, b}) == 2


def test_namespace_exposes_everything():
    names = ["ExprType", "SubstitutableExpr", "Number", "SubstitutableCondition", "TrueCondition",
             "Element", "Placeholder", "ArrayLength", "DecisionVarKind", "DecisionVariable",
             "Subscript", "MultipleOpeKind", "MultipleOperator", "UnaryOpeKind", "Monadic",
             "BinaryOpeKind", "Dyadic", "ReductionOpeKind", "Folding", "ConstraintKind",
             "ConstraintCondition", "OtherConstraintKind", "OtherConstraintCondition",
             "ConditionOperatorKind", "ConditionOperator"]
    for n in names:
        assert hasattr(sx, n), n
    import enum
    for e, members in [(sx.MultipleOpeKind, ["ADD", "MUL", "MAX", "MIN"]),
                       (sx.UnaryOpeKind, ["CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"]),
                       (sx.BinaryOpeKind, ["POW", "MOD"]), (sx.ReductionOpeKind, ["SUM", "PROD"]),
                       (sx.DecisionVarKind, ["BINARY", "INTEGER", "CONTINUOUS"])]:
        assert issubclass(e, enum.Enum)
        assert [(m.name, m.value) for m in e] == [(n, k + 1) for k, n in enumerate(members)]


def test_modules_bind_what_they_import():
    import importlib
    import typing
    from formara_transpiler.core import Givens, VariableMap
    from formara_transpiler.core.substitute import SubstitutedExpression
    from formara_transpiler.exceptions import SubstituteError
    shared = {"SubstituteError": SubstituteError, "SubstitutedExpression": SubstitutedExpression,
              "VariableMap": VariableMap, "Givens": Givens, "typ": typing}
    siblings = {"expression": [], "variable": ["SubstitutableExpr", "Number"],
                "polyadic": ["SubstitutableExpr"], "monadic": ["SubstitutableExpr"],
                "dyadic": ["SubstitutableExpr"],
                "folding": ["SubstitutableExpr", "SubstitutableCondition", "Element"]}
    for module, names in siblings.items():
        m = importlib.import_module(f"{sx.__name__}.{module}")
        for name, value in shared.items():
            assert getattr(m, name) is value, (module, name)
        for name in names:
            assert getattr(m, name) is getattr(sx, name), (module, name)


def test_argument_messages():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"):
        Number(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        Number(value=1, x=2)
    with pytest.raises(TypeError, match=r"Argument 'operands' has incorrect type \(expected list, got tuple\)"):
        MultipleOperator((Number(1),), MultipleOpeKind.ADD)
