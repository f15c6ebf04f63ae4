# Type stub of the C++ module formara_transpiler.core.substitute.polyform; written by tools/stubgen.py from the built module.

from typing import Any


class SubstitutedExpression:
    """Polynomial over variable ids: `coeff` maps ascending id tuples to coefficients, plus
    `constant` and the tracked degree `order`.
    """
    coeff: Any
    constant: Any
    order: Any
    def __init__(self, coeff: Any, constant: Any, order: Any) -> None: ...
    def is_constant(self) -> bool:
        """True when the polynomial has degree 0 and no terms."""
    def to_serializable(self) -> dict:
        """The polynomial as plain data: {'coeff_key': [id lists], 'coeff_value':
        [coefficients], 'constant': ..., 'order': ...}.
        """
    def add(self, other):
        """Adds the polynomial `other` in place: the same `coeff` dict receives its terms."""
    def mul(self, other):
        """Multiplies by the polynomial `other` in place; `coeff` becomes a new dict."""
    def power(self, exponent):
        """Raises the polynomial to the power `exponent` (a non-negative whole number) in
        place.
        """
    @classmethod
    def from_serializable(cls, data) -> SubstitutedExpression:
        """The polynomial written by to_serializable."""
