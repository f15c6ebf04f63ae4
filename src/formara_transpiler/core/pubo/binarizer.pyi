# Type stub of the C++ module formara_transpiler.core.pubo.binarizer; written by tools/stubgen.py from the built module.

import abc
import sys
from dataclasses import dataclass
from typing import Any, TypeVar
from typing_extensions import disjoint_base
from formara_transpiler.core.variable_map import IntegerBound as IntegerBound
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap

# Bound type variables let a dict built in a variable pass, whose types are narrower than
# the parameter's ({(0, 1): 1} is a dict[tuple[int, int], int], {"y": LogEncoder()} a
# dict[str, LogEncoder]; dict is invariant).
_Key = TypeVar('_Key', bound=tuple[int, ...])
_Coefficient = TypeVar('_Coefficient', bound=float)
_Bit = TypeVar('_Bit', bound=float)
_Coder = TypeVar('_Coder', bound=Int2BitwriterDecoder)


@dataclass
@disjoint_base
class BinaryModel:
    """A polynomial over binary variable ids: `coeff` maps a tuple of distinct ascending ids to
    its coefficient, `constant` is the constant term.
    """
    coeff: dict[tuple[int, ...], float]
    constant: float
    def __init__(self, coeff: dict[_Key, _Coefficient], constant: float) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, coeff: dict[tuple[int, ...], float] = ..., constant: float = ...) -> BinaryModel: ...
    def normalize(self, factor: float | None = None) -> float:
        """Divides the coefficients and the constant by `factor`, in place; when `factor` is
        None, by the largest coefficient magnitude or the constant, whichever is larger.
        Returns the divisor (0.0 when nothing was divided).
        """

class Int2BitwriterDecoder(metaclass=abc.ABCMeta):
    """Writes an integer between two bounds as weighted bits and reads it back."""
    @abc.abstractmethod
    def encode(self, lower: int, upper: int) -> tuple[list[int], int]:
        """The bit weights and the offset that write an integer in [lower, upper]: (list of
        weights, offset).
        """
    @classmethod
    def decode(cls, bit_string: dict[int, _Bit], bit_coeff: dict[_Key, _Coefficient], constant: float) -> float:
        """The integer written by the bits `bit_string` (bit id -> value) with the weights
        `bit_coeff` ((bit id,) -> weight) above the offset `constant`.
        """

class LogEncoder(Int2BitwriterDecoder):
    """Logarithmic coder: bits of weight 1, 2, 4, ... and a last bit that reaches exactly the
    upper bound.
    """
    @classmethod
    def encode(cls, lower: int, upper: int) -> tuple[list[int], int]:
        """Weights 1, 2, 4, ... and a last weight that makes them add up to upper - lower, with
        `lower` as the offset: (list of weights, offset).
        """

@disjoint_base
class IntegerEncoder:
    """Writes the integer variables of one transpilation as bits numbered from the variable
    map's next free id.
    """
    bound: dict[int, IntegerBound]
    encoder_decoder: dict[int, Int2BitwriterDecoder]
    encoded_int: dict[int, tuple[dict[tuple[int, ...], Any], Any]]
    var_num: int
    def __init__(self, var_map: VariableMap, encoder_decoder: dict[str, _Coder]) -> None:
        """An encoder whose bits take ids from the VariableMap `var_map`; `encoder_decoder`
        maps each integer variable's name to its coder (an Int2BitwriterDecoder).
        """
    def encode(self, coeff: dict[_Key, _Coefficient], constant: float) -> tuple[dict[tuple[int, ...], float], float]:
        """The terms `coeff` (id tuple -> coefficient) and `constant` with every integer id
        written in bits: (new coeff, new constant).
        """
    def encode_method(self, int_index: int) -> SubstitutedExpression:
        """The integer with id `int_index` written as a linear polynomial over its bits."""
