# Type stub of the C++ module formara_transpiler.core.substitute.substitutable_expr.expression; written by tools/stubgen.py from the built module.

from formara_transpiler.core.substitute.substitutable_expr.polyadic import MultipleOperator
from typing import Callable, TypeVar
from typing_extensions import disjoint_base
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap

ExprType = TypeVar('ExprType', bound='SubstitutableExpr')


@disjoint_base
class SubstitutableExpr:
    """Base of the expression nodes: `substitute` turns a tree into a polynomial over variable
    ids under the current element bindings.
    """
    def __init__(self) -> None:
        """The base node; subclasses implement `_substitute`."""
    def substitute(self, var_map: VariableMap, givens: Givens) -> SubstitutedExpression:
        """The node's polynomial over the ids of `var_map` (a VariableMap, which receives new
        ids) under the instance data and element values of `givens` (Givens). A
        SubstituteError that passes gets the node's text in front.
        """
    def extract(self, check: Callable[[SubstitutableExpr], bool]) -> list[SubstitutableExpr]:
        """The nodes of the tree, this one included, for which `check(node)` is true."""
    def extract_type(self, expr_type: type[ExprType], check: Callable[[ExprType], bool] | None = None) -> list[ExprType]:
        """The nodes of the tree that are instances of `expr_type` and, when `check` is given,
        for which `check(node)` is true.
        """
    def __sub__(self, arg: SubstitutableExpr, /) -> MultipleOperator: ...

@disjoint_base
class Number(SubstitutableExpr):
    """A constant leaf."""
    value: int | float
    def __init__(self, value: int | float) -> None:
        """The constant `value` (a number, kept as a float)."""

@disjoint_base
class SubstitutableCondition:
    """Base of the conditions: `substitute` gives the condition's truth value under the current
    element bindings.
    """
    def __init__(self) -> None:
        """The base condition; subclasses implement `_substitute`."""
    def extract_expr(self, check: Callable[[SubstitutableExpr], bool]) -> list[SubstitutableExpr]:
        """The expression nodes under the condition for which `check(node)` is true."""
    def substitute(self, var_map: VariableMap, givens: Givens) -> bool:
        """Whether the condition holds under the element values of `givens`; an error becomes a
        SubstituteError with the condition's text in front.
        """

class TrueCondition(SubstitutableCondition):
    """The condition that always holds."""
    def __init__(self) -> None:
        """The condition that always holds."""
