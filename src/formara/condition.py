"""Condition nodes: comparisons of two expressions and their combinations by and, or and xor.

Comparisons come from Python's comparison operators on expressions; `&`, `|` and `^` combine conditions.
"""

from __future__ import annotations

from typing import NoReturn

from collections.abc import Iterable

from formara.expression import Node, _Operand, _TermChain, _extended, _items, as_scalar_expression


def as_condition(value: object, what: str = "condition") -> "Condition":
    """Return `value` if it is a condition node, else raise a TypeError that names `what`."""
    if isinstance(value, Condition):
        return value
    raise TypeError(
        f"{what} must be a comparison such as `i != j` or a combination of them, got {type(value).__name__}: {value!r}"
    )


class Condition(Node):
    """Base class of condition nodes.

    `a & b`, `a | b` and `a ^ b` combine conditions into `AndOp`, `OrOp` and `XorOp`. A condition has no
    Python truth value: `if cond:`, `and`, `or` and chained comparisons such as `0 <= x <= 5` raise TypeError.
    """

    precedence = 0

    def _combine(self, other, cls, op):
        if not isinstance(other, Condition):
            return NotImplemented
        if type(self) is cls:
            return _extended(self, other)
        return cls([self, other])

    def __and__(self, other: Condition) -> AndOp:
        return self._combine(other, AndOp, "&")

    def __or__(self, other: Condition) -> OrOp:
        return self._combine(other, OrOp, "|")

    def __xor__(self, other: Condition) -> XorOp:
        return self._combine(other, XorOp, "^")

    def __bool__(self) -> NoReturn:
        raise TypeError(
            f"the condition `{self}` has no truth value here; combine conditions with &, | and ^ "
            "(each comparison in parentheses), and write a range as two comparisons"
        )


class _Comparison(Condition):
    _symbol = ""

    def __init__(self, left: _Operand, right: _Operand) -> None:
        self.left = as_scalar_expression(left, f"left side of {self._symbol}")
        self.right = as_scalar_expression(right, f"right side of {self._symbol}")

    def _text_parts(self) -> list:
        return [(self.left, None), f" {self._symbol} ", (self.right, None)]


class EqualOp(_Comparison):
    """`left == right`."""

    _symbol = "=="


class NotEqualOp(_Comparison):
    """`left != right`."""

    _symbol = "!="


class LessThanOp(_Comparison):
    """`left < right`."""

    _symbol = "<"


class LessThanEqualOp(_Comparison):
    """`left <= right`."""

    _symbol = "<="


class GreaterThanOp(_Comparison):
    """`left > right`."""

    _symbol = ">"


class GreaterThanEqualOp(_Comparison):
    """`left >= right`."""

    _symbol = ">="


class _Logical(_TermChain, Condition):
    _symbol = ""

    def __init__(self, terms: Iterable[Condition]) -> None:
        if isinstance(terms, Node) or getattr(terms, "__iter__", None) is None or isinstance(terms, str):
            raise TypeError(f"{type(self).__name__} terms must be a list of conditions, got {type(terms).__name__}")
        self.terms = [as_condition(t, f"term of {type(self).__name__}") for t in terms]

    def _text_parts(self) -> list:
        terms = _items(self)
        if not terms:
            return [f"{type(self).__name__}([])"]
        parts: list = []
        for k, term in enumerate(terms):
            parts += [f") {self._symbol} (" if k else "(", (term, None)]
        parts.append(")")
        return parts


class AndOp(_Logical):
    """Holds when every condition of `terms` holds: `(a) & (b)`."""

    _symbol = "&"


class OrOp(_Logical):
    """Holds when at least one condition of `terms` holds: `(a) | (b)`."""

    _symbol = "|"


class XorOp(_Logical):
    """Exclusive or of the conditions of `terms`: `(a) ^ (b)`."""

    _symbol = "^"
