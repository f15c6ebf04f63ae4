# Type stub of the C++ module formara_transpiler.core.compile.reify; written by tools/stubgen.py from the built module.

import enum
import formara
import sys
import formara_transpiler.core.substitute.substitutable_expr as subs_expr
from dataclasses import dataclass
from typing import TypeVar
from formara_transpiler.core.substitute.lowering import convert_to_subs_condition as convert_to_subs_condition
from formara_transpiler.core.substitute.lowering import reify as reify

# A bound type variable lets a list built in a variable pass ([(i, TrueCondition())] is a
# list[tuple[Element, TrueCondition]]; list is invariant).
_Binding = TypeVar('_Binding', bound=tuple[subs_expr.Element, subs_expr.SubstitutableCondition])


@dataclass
class Constraint:
    """Constraint(name: 'str', condition: 'subs_expr.ConstraintCondition', forall:
    'list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]')
    """
    name: str
    condition: subs_expr.ConstraintCondition
    forall: list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]
    def __init__(self, name: str, condition: subs_expr.ConstraintCondition, forall: list[_Binding]) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, name: str = ..., condition: subs_expr.ConstraintCondition = ..., forall: list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]] = ...) -> Constraint: ...

@dataclass
class CustomPenalty:
    """CustomPenalty(name: 'str', expression: 'subs_expr.SubstitutableExpr', forall:
    'list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]')
    """
    name: str
    expression: subs_expr.SubstitutableExpr
    forall: list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]
    def __init__(self, name: str, expression: subs_expr.SubstitutableExpr, forall: list[_Binding]) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, name: str = ..., expression: subs_expr.SubstitutableExpr = ..., forall: list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]] = ...) -> CustomPenalty: ...

class ProblemSense(enum.Enum):
    """The direction of optimisation of a Problem."""
    MINIMIZE = 1
    MAXIMIZE = 2

@dataclass
class Problem:
    """Problem(name: 'str', sense: 'ProblemSense', objective: 'subs_expr.SubstitutableExpr',
    constraints: 'dict[str, Constraint]', penalties: 'dict[str, CustomPenalty]')
    """
    name: str
    sense: ProblemSense
    objective: subs_expr.SubstitutableExpr
    constraints: dict[str, Constraint]
    penalties: dict[str, CustomPenalty]
    def __init__(self, name: str, sense: ProblemSense, objective: subs_expr.SubstitutableExpr, constraints: dict[str, Constraint], penalties: dict[str, CustomPenalty]) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, name: str = ..., sense: ProblemSense = ..., objective: subs_expr.SubstitutableExpr = ..., constraints: dict[str, Constraint] = ..., penalties: dict[str, CustomPenalty] = ...) -> Problem: ...

def convert_problem_to_substutitable(problem: formara.Problem) -> Problem:
    """Lowers the formara problem `problem` into the substitutable Problem: its objective,
    constraints and penalties as substitutable nodes with their forall lists.
    """
