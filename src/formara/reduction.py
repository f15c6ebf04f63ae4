"""Sums and products over elements, with an optional condition on each element's values.

`formara.sum(i, x[i])`, `formara.sum([i, (j, j != i)], d[i, j] * x[i, j])`, `formara.prod(i, a[i], where=...)`.
"""

from __future__ import annotations

import builtins

from formara.condition import Condition, as_condition
from typing import Any, Union

from formara.expression import Expression, _Operand, as_scalar_expression
from formara.variables import Element

# What a reduction runs over: an element, an (element, condition or None) pair, or a list of them (outermost first;
# typed list[Any], since a list type is invariant and a list mixing the two forms would not match).
_Index = Union[Element, "tuple[Element, Condition | None]", "list[Any]"]


class _Reduction(Expression):
    _fname = ""

    def __init__(self, index: Element, operand: _Operand, condition: Condition | None = None) -> None:
        if not isinstance(index, Element):
            raise TypeError(f"the index of {self._fname}() must be an Element, got {type(index).__name__}")
        self.index = index
        self.operand = as_scalar_expression(operand, f"operand of {self._fname}()")
        self.condition = None if condition is None else as_condition(condition, f"condition of {self._fname}()")

    def __str__(self) -> str:
        head = self.index.describe()
        if self.condition is not None:
            head += f" if {self.condition}"
        return f"{self._fname}({head}, {self.operand})"


class SumOp(_Reduction):
    """Sum of `operand` over the values of the element `index` for which `condition` (or None) holds.

    Attributes: `index` (Element), `operand` (expression), `condition` (condition or None).
    Text: `sum(i in N if i != j, d[i, j])`. Build it with `formara.sum`.
    """

    _fname = "sum"


class ProdOp(_Reduction):
    """Product of `operand` over the values of the element `index` for which `condition` (or None) holds.

    Attributes: `index`, `operand`, `condition`, as for `SumOp`. Build it with `formara.prod`.
    """

    _fname = "prod"


def _index_entries(index, fname):
    entries = index if isinstance(index, list) else [index]
    if not entries:
        raise ValueError(f"{fname}() needs at least one element")
    out = []
    for entry in entries:
        if isinstance(entry, tuple):
            if len(entry) != 2:
                raise ValueError(f"an index of {fname}() given as a tuple must be (element, condition)")
            element, cond = entry
            cond = None if cond is None else as_condition(cond, f"condition of `{element}` in {fname}()")
        else:
            element, cond = entry, None
        if not isinstance(element, Element):
            raise TypeError(
                f"{fname}() runs over elements or (element, condition) pairs, got {type(element).__name__}"
            )
        if builtins.any(element.name == seen.name for seen, _ in out):
            raise ValueError(f"element `{element.name}` appears twice in one {fname}()")
        out.append((element, cond))
    return out


def _reduce(cls, fname, index, operand, where):
    entries = _index_entries(index, fname)
    if where is not None:
        where = as_condition(where, f"`where` of {fname}()")
        element, cond = entries[-1]
        entries[-1] = (element, where if cond is None else cond & where)
    node = operand
    for element, cond in reversed(entries):
        node = cls(element, node, cond)
    return node


def sum(index: _Index, operand: _Operand, where: Condition | None = None) -> SumOp:  # noqa: A001 - used as formara.sum
    """Sum of `operand` over `index`.

    `index` is an Element, an (Element, condition) pair, or a list of them (outermost first); several elements
    nest, `sum([i, j], e)` being `sum(i, sum(j, e))`. `where` filters the innermost element's values, after
    every element is bound.
    """
    return _reduce(SumOp, "sum", index, operand, where)


def prod(index: _Index, operand: _Operand, where: Condition | None = None) -> ProdOp:
    """Product of `operand` over `index`; the arguments are those of `formara.sum`."""
    return _reduce(ProdOp, "prod", index, operand, where)
