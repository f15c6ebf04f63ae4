"""Substitution: polynomials over variable ids, the substitutable expression tree and
the lowering of formara nodes into it."""
from formara_transpiler.core.substitute.polyform import SubstitutedExpression
from formara_transpiler.core.substitute import substitutable_expr
from formara_transpiler.core.substitute.lowering import reify, convert_to_subs_condition

__all__ = [
    "SubstitutedExpression", "substitutable_expr", "reify", "convert_to_subs_condition",
]
