# Type stub of the C++ module formara_transpiler.core.compile.artifact; written by tools/stubgen.py from the built module.

import sys
import typing as typ
from dataclasses import dataclass
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.compile.reify import Problem as Problem
from formara_transpiler.core.compile.reify import ProblemSense as ProblemSense
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap


@dataclass
class CompiledInstance:
    """The object returned by compile_model.

    Attributes:
        sense (ProblemSense): the direction of optimisation.
        objective (SubstitutedExpression): the objective as a polynomial over variable ids.
        constraint (dict[str, dict[tuple[int, ...], SubstitutedExpression]]): one polynomial
            (left side minus right side) per constraint instance. The string keys are the
            constraints' names; the tuple keys are the values of the forall index.
        penalty (dict[str, dict[tuple[int, ...], SubstitutedExpression]]): one polynomial per
            custom penalty instance, keyed like constraint.
        var_map (VariableMap): the ids of the decision-variable entries.
        data (Givens): the instance data the polynomials were substituted against.
        problem (Problem): the substitutable problem the polynomials were made from.
        deci_var_shape (dict[str, tuple[int | None, ...]]): the evaluated shape of each
            decision variable.
    """
    sense: ProblemSense
    objective: SubstitutedExpression
    constraint: dict[str, dict[tuple[int, ...], SubstitutedExpression]]
    penalty: dict[str, dict[tuple[int, ...], SubstitutedExpression]]
    var_map: VariableMap
    data: Givens
    problem: Problem
    deci_var_shape: dict[str, tuple[typ.Union[int, None], ...]]
    def __init__(self, sense: ProblemSense, objective: SubstitutedExpression, constraint: dict[str, dict[tuple[int, ...], SubstitutedExpression]], penalty: dict[str, dict[tuple[int, ...], SubstitutedExpression]], var_map: VariableMap, data: Givens, problem: Problem, deci_var_shape: dict[str, tuple[typ.Union[int, None], ...]]) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, sense: ProblemSense = ..., objective: SubstitutedExpression = ..., constraint: dict[str, dict[tuple[int, ...], SubstitutedExpression]] = ..., penalty: dict[str, dict[tuple[int, ...], SubstitutedExpression]] = ..., var_map: VariableMap = ..., data: Givens = ..., problem: Problem = ..., deci_var_shape: dict[str, tuple[typ.Union[int, None], ...]] = ...) -> CompiledInstance: ...
    def add(self, source: CompiledInstance) -> None:
        """Merges the compiled instance `source` into this one: its objective is added, its
        constraint and penalty instances join these (a label present in both raises).
        """
