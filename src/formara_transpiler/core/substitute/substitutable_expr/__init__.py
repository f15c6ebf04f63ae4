"""The substitutable expression tree: expression and condition nodes that substitute
themselves into polynomials over variable ids (or truth values) under the instance data
and the current element bindings. Names are bound in dependency order."""
from formara_transpiler.core.substitute.substitutable_expr.expression import (
    ExprType, SubstitutableExpr, Number, SubstitutableCondition, TrueCondition)
from formara_transpiler.core.substitute.substitutable_expr.variable import (
    Element, Placeholder, ArrayLength, DecisionVarKind, DecisionVariable, Subscript)
from formara_transpiler.core.substitute.substitutable_expr.polyadic import (
    MultipleOpeKind, MultipleOperator)
from formara_transpiler.core.substitute.substitutable_expr.monadic import UnaryOpeKind, Monadic
from formara_transpiler.core.substitute.substitutable_expr.dyadic import BinaryOpeKind, Dyadic
from formara_transpiler.core.substitute.substitutable_expr.condition import (
    ConstraintKind, ConstraintCondition, OtherConstraintKind, OtherConstraintCondition,
    ConditionOperatorKind, ConditionOperator)
from formara_transpiler.core.substitute.substitutable_expr.folding import (
    ReductionOpeKind, Folding)

__all__ = [
    "ExprType", "SubstitutableExpr", "Number", "SubstitutableCondition", "TrueCondition",
    "Element", "Placeholder", "ArrayLength", "DecisionVarKind", "DecisionVariable",
    "Subscript", "MultipleOpeKind", "MultipleOperator", "UnaryOpeKind", "Monadic",
    "BinaryOpeKind", "Dyadic", "ConstraintKind", "ConstraintCondition",
    "OtherConstraintKind", "OtherConstraintCondition", "ConditionOperatorKind",
    "ConditionOperator", "ReductionOpeKind", "Folding",
]
