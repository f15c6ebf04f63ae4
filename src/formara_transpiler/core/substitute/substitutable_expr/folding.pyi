# Type stub of the C++ module formara_transpiler.core.substitute.substitutable_expr.folding; written by tools/stubgen.py from the built module.

import enum
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr
from typing_extensions import disjoint_base
from formara_transpiler.core.substitute.substitutable_expr.variable import Element as Element
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableCondition as SubstitutableCondition
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr as SubstitutableExpr
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap


class ReductionOpeKind(enum.Enum):
    """The reduction of a Folding node."""
    SUM = 1
    PROD = 2

@disjoint_base
class Folding(SubstitutableExpr):
    """The sum or product of an operand over the values of an element."""
    index: Element
    condition: SubstitutableCondition
    operand: SubstitutableExpr
    kind: ReductionOpeKind
    def __init__(self, index: Element, condition: SubstitutableCondition, operand: SubstitutableExpr, kind: ReductionOpeKind) -> None:
        """The ReductionOpeKind `kind` (SUM, PROD) of the expression node `operand` over the
        values of the Element `index` for which `condition` holds.
        """
