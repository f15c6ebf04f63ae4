# Type stub of the C++ module formara_transpiler.core.substitute.substitutable_expr.monadic; written by tools/stubgen.py from the built module.

import enum
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr
from typing import Any
from typing_extensions import disjoint_base
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr as SubstitutableExpr
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap


class UnaryOpeKind(enum.Enum):
    """The operation of a Monadic node."""
    CEIL = 1
    FLOOR = 2
    ROUND = 3
    ABS = 4
    LN = 5
    LOG10 = 6
    LOG2 = 7

@disjoint_base
class Monadic(SubstitutableExpr):
    """A rounding, absolute value or logarithm of a constant operand."""
    operand: SubstitutableExpr
    kind: UnaryOpeKind
    def __init__(self, operand: SubstitutableExpr, kind: UnaryOpeKind) -> None:
        """The UnaryOpeKind `kind` of the expression node `operand`, which must substitute to a
        constant.
        """
    def operation(self, value: Any) -> Any:
        """The operation applied to the number `value`."""
