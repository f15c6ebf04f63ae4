# Type stub of the C++ module formara_transpiler.core.pubo.bitwrite; written by tools/stubgen.py from the built module.

from typing import Any, Callable, TypeVar
from formara_transpiler.core.pubo.binarizer import BinaryModel as BinaryModel
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression

# Bound type variables let a dict built in a variable pass ({(0, 1): 1} is a
# dict[tuple[int, int], int]; dict is invariant).
_Key = TypeVar('_Key', bound=tuple[int, ...])
_Coefficient = TypeVar('_Coefficient', bound=float)


def subs_ir_to_binary(subs_ir: SubstitutedExpression, encoder: Callable[[dict[tuple[int, ...], Any], Any], tuple[dict[tuple[int, ...], Any], Any]]) -> BinaryModel:
    """The binary model of a compiled polynomial: `encoder(coeff, constant)` rewrites its
    terms, then repeated binary ids merge.
    """

def binary_multiply_reduction(coeff: dict[_Key, _Coefficient]) -> dict[tuple[int, ...], float]:
    """A new map whose keys are the distinct ids of each key in ascending order (x*x = x for
    binary x), coefficients summed as floats.
    """
