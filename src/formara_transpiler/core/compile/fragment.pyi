# Type stub of the C++ module formara_transpiler.core.compile.fragment; written by tools/stubgen.py from the built module.

import formara
import numpy as np
from typing import Any, TypeVar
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

# Bound type variables let a dict built in a variable pass, whose types are narrower than
# the parameter's ({"x": {(0,): 1}} is a dict[str, dict[tuple[int], int]]; dict is invariant).
# numpy integers are index entries and numpy integers and floats values, as for the runtime
# ({(k,): 1 for k in np.flatnonzero(mask)}).
_Index = TypeVar('_Index', bound=tuple[int | np.integer[Any], ...])
_Value = TypeVar('_Value', bound=float | np.integer[Any] | np.floating[Any])


def fragment(expr: formara.Expression | formara.Constraint | formara.CustomPenaltyTerm, givens: dict[str, Any], fixed_variables: dict[str, dict[_Index, _Value]], var_map: VariableMap) -> CompiledInstance:
    """Compiles from an expression, constraint or penalty, not from a problem.

    Args:
        expr: a formara expression, Constraint or CustomPenaltyTerm.
        givens (dict): the instance data, placeholder name to value.
        fixed_variables (dict): variable name to index tuple to fixed value.
        var_map (VariableMap): the caller's variable map, extended in place.

    Returns:
        CompiledInstance: the compiled item; deci_var_shape is empty.
    """
