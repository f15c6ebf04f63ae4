"""Mathematical functions on expressions. Use them qualified (`formara.max`), since several share builtin names."""

from __future__ import annotations

from formara.expression import AbsOp, CeilOp, FloorOp, LnOp, Log2Op, Log10Op, MaxOp, MinOp
from formara.expression import _Item, _Operand, as_scalar_expression


def ceil(x: _Operand) -> CeilOp:
    """Smallest integer not below `x`."""
    return CeilOp(x)


def floor(x: _Operand) -> FloorOp:
    """Largest integer not above `x`."""
    return FloorOp(x)


def ln(x: _Operand) -> LnOp:
    """Natural logarithm of `x`."""
    return LnOp(x)


log = ln


def log2(x: _Operand) -> Log2Op:
    """Base-2 logarithm of `x`."""
    return Log2Op(x)


def log10(x: _Operand) -> Log10Op:
    """Base-10 logarithm of `x`."""
    return Log10Op(x)


def abs(x: _Operand) -> AbsOp:  # noqa: A001 - used as formara.abs
    """Absolute value of `x` (the builtin `abs(x)` gives the same node)."""
    return AbsOp(x)


def _terms(args, fname):
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        args = tuple(args[0])
    if len(args) < 2:
        raise ValueError(f"{fname}() needs at least two terms, got {len(args)}")
    return [as_scalar_expression(a, f"term of {fname}()") for a in args]


def max(*terms: _Operand | list[_Item] | tuple[_Operand, ...]) -> MaxOp:  # noqa: A001 - used as formara.max
    """Largest of two or more expressions: `formara.max(a, b, c)` or `formara.max([a, b, c])`."""
    return MaxOp(_terms(terms, "max"))


def min(*terms: _Operand | list[_Item] | tuple[_Operand, ...]) -> MinOp:  # noqa: A001 - used as formara.min
    """Smallest of two or more expressions: `formara.min(a, b)` or `formara.min([a, b])`."""
    return MinOp(_terms(terms, "min"))

