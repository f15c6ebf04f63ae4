# Type stub of the C++ module formara_transpiler.core.compile.fragment; written by tools/stubgen.py from the built module.

import formara
from typing import Any, Mapping
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.compile.reify import Constraint as Constraint
from formara_transpiler.core.compile.reify import CustomPenalty as CustomPenalty
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap
from formara_transpiler.core.compile.compile import constraint_substitute as constraint_substitute
from formara_transpiler.core.compile.reify import convert_problem_to_substutitable as convert_problem_to_substutitable
from formara_transpiler.core.compile.compile import penalty_substitute as penalty_substitute
from formara_transpiler.core.substitute.lowering import reify as reify


def fragment(expr: formara.Expression | formara.Constraint | formara.CustomPenaltyTerm, givens: Mapping[str, Any], fixed_variables: Mapping[str, Mapping[tuple[int, ...], float]], var_map: VariableMap) -> CompiledInstance:
    """Compiles from an expression, constraint or penalty, not from a problem.

    Args:
        expr: a formara expression, Constraint or CustomPenaltyTerm.
        givens (dict): the instance data, placeholder name to value.
        fixed_variables (dict): variable name to index tuple to fixed value.
        var_map (VariableMap): the caller's variable map, extended in place.

    Returns:
        CompiledInstance: the compiled item; deci_var_shape is empty.
    """
