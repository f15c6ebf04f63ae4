# Type stub of the C++ module formara_transpiler.core.substitute.substitutable_expr.dyadic; written by tools/stubgen.py from the built module.

import enum
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr
from typing import Any
from typing_extensions import disjoint_base
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr as SubstitutableExpr
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap


class BinaryOpeKind(enum.Enum):
    """The operation of a Dyadic node."""
    POW = 1
    MOD = 2

@disjoint_base
class Dyadic(SubstitutableExpr):
    """A power or remainder of two operands."""
    left: SubstitutableExpr
    right: SubstitutableExpr
    kind: BinaryOpeKind
    def __init__(self, left: SubstitutableExpr, right: SubstitutableExpr, kind: BinaryOpeKind) -> None:
        """The BinaryOpeKind `kind` (POW, MOD) of the expression nodes `left` and `right`."""
    def operation(self, left: Any, right: Any) -> Any:
        """`left` to the power `right`, or the remainder of `left` by `right`, as floats."""
