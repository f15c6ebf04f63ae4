# Type stub of the C++ module formara_transpiler.core.pubo.bitwrite; written by tools/stubgen.py from the built module.

from formara_transpiler.core.pubo.binarizer import IntegerEncoder
from typing import Mapping
from formara_transpiler.core.pubo.binarizer import BinaryModel as BinaryModel
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression


def subs_ir_to_binary(subs_ir: SubstitutedExpression, encoder: IntegerEncoder) -> BinaryModel:
    """The binary model of a compiled polynomial: `encoder(coeff, constant)` rewrites its
    terms, then repeated binary ids merge.
    """

def binary_multiply_reduction(coeff: Mapping[tuple[int, ...], float]) -> dict[tuple[int, ...], float]:
    """A new map whose keys are the distinct ids of each key in ascending order (x*x = x for
    binary x), coefficients summed as floats.
    """
