# Type stub of the C++ module formara_transpiler.core.substitute.substitutable_expr.condition; written by tools/stubgen.py from the built module.

import enum
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableCondition, SubstitutableExpr
from typing import TypeVar
from typing_extensions import disjoint_base

# A bound type variable lets a list built in a variable pass ([TrueCondition()] is a
# list[TrueCondition]; list is invariant).
_Condition = TypeVar('_Condition', bound=SubstitutableCondition)


class ConstraintKind(enum.Enum):
    """The comparison of a ConstraintCondition."""
    EQUAL = 1
    LESSTHANEQUAL = 2
    GREATERTHANEQUAL = 3

class OtherConstraintKind(enum.Enum):
    """The comparison of an OtherConstraintCondition."""
    NOTEQUAL = 1
    LESSTHAN = 2

class ConditionOperatorKind(enum.Enum):
    """The connective of a ConditionOperator."""
    AND = 1
    OR = 2
    XOR = 3

@disjoint_base
class ConstraintCondition(SubstitutableCondition):
    """An equality or less-or-equal comparison of two expressions (a constraint's condition)."""
    left: SubstitutableExpr
    right: SubstitutableExpr
    kind: ConstraintKind
    def __init__(self, left: SubstitutableExpr, right: SubstitutableExpr, kind: ConstraintKind) -> None:
        """The comparison `kind` (a member of this module's kind enum) of the expression nodes
        `left` and `right`.
        """

@disjoint_base
class OtherConstraintCondition(SubstitutableCondition):
    """A not-equal or strict less-than comparison."""
    left: SubstitutableExpr
    right: SubstitutableExpr
    kind: OtherConstraintKind
    def __init__(self, left: SubstitutableExpr, right: SubstitutableExpr, kind: OtherConstraintKind) -> None:
        """The comparison `kind` (a member of this module's kind enum) of the expression nodes
        `left` and `right`.
        """

@disjoint_base
class ConditionOperator(SubstitutableCondition):
    """The conjunction, disjunction or exclusive or of conditions."""
    terms: list[SubstitutableCondition]
    kind: ConditionOperatorKind
    def __init__(self, terms: list[_Condition], kind: ConditionOperatorKind) -> None:
        """The ConditionOperatorKind `kind` of the list of conditions `terms`."""
