# Type stub of the C++ module formara_transpiler.core.decode.evaluate; written by tools/stubgen.py from the built module.

import formara
import sys
import numpy as np
from dataclasses import dataclass
from typing import Any, Iterable, Mapping, TypeVar
from typing_extensions import disjoint_base
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.decode.tally import tally as tally

# Bound type variables let a sample built in a variable pass ({0: 1} is a dict[int, int];
# dict is invariant), with numpy integers as ids and numpy integers and floats as values.
_Id = TypeVar('_Id', bound=int | np.integer[Any])
_Value = TypeVar('_Value', bound=float | np.integer[Any] | np.floating[Any])


def evaluate(samples: Iterable[Mapping[Any, Any] | Iterable[tuple[Any, Any]]], artifact: CompiledInstance) -> formara.Evaluation:
    """Evaluates every sample of `samples` (sparse maps from variable id to value) against the
    compiled instance `artifact`: objective values, constraint violations and penalty values
    as a formara.Evaluation.
    """

@dataclass
@disjoint_base
class CalculatedExpression:
    """Raw values of one sample: `objective`, `constraint` (label -> forall index tuple -> left
    side minus right side) and `penalty` (label -> forall index tuple -> value).
    """
    objective: Any
    constraint: Any
    penalty: Any
    def __init__(self, objective: Any, constraint: Any, penalty: Any) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, objective: Any = ..., constraint: Any = ..., penalty: Any = ...) -> CalculatedExpression: ...

def calc_expr(sample: dict[_Id, _Value], artifact: CompiledInstance) -> CalculatedExpression:
    """Raw values of one sample (a dict from variable id to value) as a CalculatedExpression."""

def eval_constraint(sample: dict[_Id, _Value], artifact: CompiledInstance) -> dict[str, dict[tuple[int, ...], float]]:
    """Raw value (left side minus right side) of every constraint instance on one sample (a
    dict from variable id to value): label -> forall index tuple -> value.
    """
