# Type stub of the C++ module formara_transpiler.core.substitute.polyform; written by tools/stubgen.py from the built module.

import sys
from dataclasses import dataclass
from typing import Any, TypeVar
from typing_extensions import disjoint_base

# A bound type variable lets a map built in a variable pass ({(0, 1): 1.0} is a
# dict[tuple[int, int], float]; dict is invariant).
_Key = TypeVar('_Key', bound=tuple[int, ...])


@dataclass
@disjoint_base
class SubstitutedExpression:
    """Polynomial over variable ids: `coeff` maps ascending id tuples to coefficients, plus
    `constant` and the tracked degree `order`.
    """
    coeff: dict[tuple[int, ...], Any]
    constant: Any
    order: int
    def __init__(self, coeff: dict[_Key, Any], constant: Any, order: int) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, coeff: dict[tuple[int, ...], Any] = ..., constant: Any = ..., order: int = ...) -> SubstitutedExpression: ...
    def is_constant(self) -> bool:
        """True when the polynomial has degree 0 and no terms."""
    def to_serializable(self) -> dict[str, Any]:
        """The polynomial as plain data: {'coeff_key': [id lists], 'coeff_value':
        [coefficients], 'constant': ..., 'order': ...}.
        """
    def add(self, other: SubstitutedExpression) -> None:
        """Adds the polynomial `other` in place: the same `coeff` dict receives its terms."""
    def mul(self, other: SubstitutedExpression) -> None:
        """Multiplies by the polynomial `other` in place; `coeff` becomes a new dict."""
    def power(self, exponent: int | float) -> None:
        """Raises the polynomial to the power `exponent` (a non-negative whole number) in
        place.
        """
    @classmethod
    def from_serializable(cls, data: dict[str, Any]) -> SubstitutedExpression:
        """The polynomial written by to_serializable."""
