# Type stub of the C++ module formara_transpiler.core.pubo.assembler; written by tools/stubgen.py from the built module.

import sys
import numpy as np
from dataclasses import dataclass
from typing import Any, Sequence, TypeVar
from formara_transpiler.core.pubo.binarizer import BinaryModel as BinaryModel
from formara_transpiler.core.compile.reify import Constraint as Constraint
from formara_transpiler.core.pubo.binarizer import IntegerEncoder as IntegerEncoder

# Bound type variables let a dict built in a variable pass, whose types are narrower than
# the parameter's ({"c": {(1,): (1, 1)}} is a dict[str, dict[tuple[int], tuple[int, int]]];
# dict is invariant). A weight is a number, numpy's integers and floats included; a detail
# pair is any sequence of two numbers or a numpy array of them; index entries may be numpy
# integers.
_Weight = TypeVar('_Weight', bound=float | np.integer[Any] | np.floating[Any])
_Index = TypeVar('_Index', bound=tuple[int | np.integer[Any], ...])
_Pair = TypeVar('_Pair', bound=Sequence[float | np.integer[Any] | np.floating[Any]] | np.ndarray[Any, np.dtype[np.integer[Any] | np.floating[Any]]])


@dataclass
class Assembler:
    """The relaxed binary problem of a transpilation.

    Attributes:
        objective (BinaryModel): the objective, to be minimised.
        linear_penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): the linear term of
            each constraint instance.
        penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): the squared term of each
            constraint instance.
        custom_penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): each custom penalty
            instance.
        bitwriter (dict[str, IntegerEncoder]): the integer encoder of each integer variable.
        constraint_expr (dict[str, Constraint]): the substitutable constraint of each label.
        obj_norm (float): the objective's normalisation factor.
        const_norm (dict[str, dict[tuple[int, ...], float]]): the normalisation factor of
            each constraint instance.
        pena_norm (dict[str, dict[tuple[int, ...], float]]): the normalisation factor of
            each custom penalty instance.
    """
    objective: BinaryModel
    linear_penalty: dict[str, dict[tuple[int, ...], BinaryModel]]
    penalty: dict[str, dict[tuple[int, ...], BinaryModel]]
    custom_penalty: dict[str, dict[tuple[int, ...], BinaryModel]]
    bitwriter: dict[str, IntegerEncoder]
    constraint_expr: dict[str, Constraint]
    obj_norm: float
    const_norm: dict[str, dict[tuple[int, ...], float]]
    pena_norm: dict[str, dict[tuple[int, ...], float]]
    def __init__(self, objective: BinaryModel, linear_penalty: dict[str, dict[tuple[int, ...], BinaryModel]], penalty: dict[str, dict[tuple[int, ...], BinaryModel]], custom_penalty: dict[str, dict[tuple[int, ...], BinaryModel]], bitwriter: dict[str, IntegerEncoder], constraint_expr: dict[str, Constraint], obj_norm: float, const_norm: dict[str, dict[tuple[int, ...], float]], pena_norm: dict[str, dict[tuple[int, ...], float]]) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, objective: BinaryModel = ..., linear_penalty: dict[str, dict[tuple[int, ...], BinaryModel]] = ..., penalty: dict[str, dict[tuple[int, ...], BinaryModel]] = ..., custom_penalty: dict[str, dict[tuple[int, ...], BinaryModel]] = ..., bitwriter: dict[str, IntegerEncoder] = ..., constraint_expr: dict[str, Constraint] = ..., obj_norm: float = ..., const_norm: dict[str, dict[tuple[int, ...], float]] = ..., pena_norm: dict[str, dict[tuple[int, ...], float]] = ...) -> Assembler: ...
    def get_qubo_dict(self, *, multipliers: dict[str, _Weight] | None = None, detail_parameters: dict[str, dict[_Index, _Pair]] | None = None) -> tuple[dict[tuple[Any, Any], float], float]:
        """The QUBO map (one-id keys written (i, i)) and the constant term.

        multipliers: label -> multiplier (1 where absent). detail_parameters: label ->
        forall index tuple -> (linear weight, squared weight); labels it lacks are added.
        """
    def get_hubo_dict(self, *, multipliers: dict[str, _Weight] | None = None, detail_parameters: dict[str, dict[_Index, _Pair]] | None = None) -> tuple[dict[tuple[int, ...], float], float]:
        """The HUBO map (monomial key -> coefficient) and the constant term: the objective plus
        every penalty weighted by its label's multiplier and its instance's detail pair.
        """
