"""The substitutable expression tree: expression and condition nodes that substitute
themselves into polynomials over variable ids (or truth values) under the instance data
and the current element bindings. Names are bound in dependency order."""
from formara_transpiler.core.substitute.substitutable_expr.expression import (
    ExprType, SubstitutableExpr, Number, SubstitutableCondition, TrueCondition)
from formara_transpiler.core.substitute.substitutable_expr.variable import (
    Element, Placeholder, ArrayLength, DecisionVarKind, DecisionVariable, Subscript)
