# Type stub of the C++ module formara_transpiler.core.compile.compile; written by tools/stubgen.py from the built module.

import formara
import numpy as np
from typing import Any, TypeVar
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.compile.reify import Constraint as Constraint
from formara_transpiler.core.compile.reify import CustomPenalty as CustomPenalty
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.compile.reify import Problem as Problem
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap
from formara_transpiler.core.compile.reify import convert_problem_to_substutitable as convert_problem_to_substutitable
from formara_transpiler.core.compile.trivial_constraint import convert_to_fixed_vars as convert_to_fixed_vars
from formara_transpiler.core.compile.unroll import unroll as unroll

# Bound type variables let a dict built in a variable pass, whose types are narrower than
# the parameter's ({"x": {(0,): 1}} is a dict[str, dict[tuple[int], int]]; dict is invariant).
# numpy integers are index entries and numpy integers and floats values, as for the runtime
# ({(k,): 1 for k in np.flatnonzero(mask)}).
_Index = TypeVar('_Index', bound=tuple[int | np.integer[Any], ...])
_Value = TypeVar('_Value', bound=float | np.integer[Any] | np.floating[Any])


def compile_model(problem: formara.Problem, instance: dict[str, Any], fixed_variables: dict[str, dict[_Index, _Value]] | None = None) -> CompiledInstance:
    """Compiles a formara problem against its instance data (a dict keyed by placeholder name)
    and optional fixed values ({variable name: {index tuple: value}}) into a
    CompiledInstance: one id per decision-variable entry, one polynomial per constraint and
    penalty instance.
    """

def fixed_vars_from_trivial_constraint(problem: Problem, givens: Givens) -> tuple[dict[str, dict[tuple[int, ...], Any]], dict[str, Constraint]]:
    """Finds the constraints of `problem` that pin single entries to constants under the
    instance data `givens`; returns the fixed values (those of `givens` and the ones they
    give, variable name -> index tuple -> value) and the other constraints by label.
    """

def constraint_substitute(constraint: Constraint, data: Givens, var_map: VariableMap) -> dict[tuple[int, ...], SubstitutedExpression]:
    """The polynomial (left side minus right side) of every forall instance of the
    substitutable `constraint` under `data` (Givens): forall index tuple ->
    SubstitutedExpression; `var_map` receives the new ids.
    """

def penalty_substitute(penalty: CustomPenalty, data: Givens, var_map: VariableMap) -> dict[tuple[int, ...], SubstitutedExpression]:
    """The polynomial of every forall instance of the substitutable custom `penalty` under
    `data` (Givens): forall index tuple -> SubstitutedExpression.
    """

def eval_deci_var_shape(problem: Problem, data: Givens) -> dict[str, tuple[int, ...]]:
    """The evaluated shape of every decision variable of `problem` under `data`: name -> tuple
    of lengths.
    """
