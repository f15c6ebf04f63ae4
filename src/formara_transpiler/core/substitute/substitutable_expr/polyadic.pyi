# Type stub of the C++ module formara_transpiler.core.substitute.substitutable_expr.polyadic; written by tools/stubgen.py from the built module.

import enum
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr
from typing import Any, TypeVar
from typing_extensions import disjoint_base
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr as SubstitutableExpr
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap

# A bound type variable lets a list built in a variable pass ([Number(1), Number(2)] is a
# list[Number]; list is invariant).
_Expr = TypeVar('_Expr', bound=SubstitutableExpr)


class MultipleOpeKind(enum.Enum):
    """The operation of a MultipleOperator node."""
    ADD = 1
    MUL = 2
    MAX = 3
    MIN = 4

@disjoint_base
class MultipleOperator(SubstitutableExpr):
    """The sum, product, maximum or minimum of a list of operands."""
    operands: list[SubstitutableExpr]
    kind: MultipleOpeKind
    def __init__(self, operands: list[_Expr], kind: MultipleOpeKind) -> None:
        """The MultipleOpeKind `kind` (ADD, MUL, MAX, MIN) of the list of expression nodes
        `operands`.
        """
    def operation(self, values: list[Any]) -> Any:
        """The operator applied to the numbers `values`: their sum or product (other kinds
        raise NotImplementedError).
        """
