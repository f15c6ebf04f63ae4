"""Sums and products over elements, with an optional condition on each element's values.

`formara.sum(i, x[i])`, `formara.sum([i, (j, j != i)], d[i, j] * x[i, j])`, `formara.prod(i, a[i], where=...)`.
"""

from __future__ import annotations

import builtins
from typing import Any, TypeVar, Union

from formara.condition import Condition, as_condition
from formara.expression import Expression, Node, NumberLit, _items, _Operand, _TermChain, as_scalar_expression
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
        # Compiled, every use of a name reads its innermost binding: another binding of `index`'s name
        # inside this one, or another element of that name used here, would silently read the wrong value.
        _check_scopes([self.operand, self.condition], _bindings(frozenset(), index, f"a {self._fname}()"),
                      set(), self.__str__, None)

    def _text_parts(self) -> list:
        index = self.index
        head = index._describe_parts() if type(index).describe is Element.describe else [index.describe()]
        if self.condition is not None:
            head += [" if ", (self.condition, None)]
        return [f"{self._fname}(", *head, ", ", (self.operand, None), ")"]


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


_R = TypeVar("_R", bound=_Reduction)


def _refuse_repeat(element, entries, where: str) -> None:
    """Refuses `element` when one of the (element, condition) `entries` of one list already has its name."""
    if builtins.any(element.name == seen.name for seen, _ in entries):
        raise ValueError(f"element `{element.name}` appears twice in {where}")


def _bindings(bound: frozenset, element, binder: str) -> frozenset:
    """`bound` with `element` bound by `binder` (its text in errors, such as "a sum()")."""
    return bound | {(element.name, id(element), binder)}


def _check_scopes(root, bound: frozenset, seen: set, shown, owner) -> None:
    """Walks `root` with `bound` holding (name, id of the element, binder) for every element bound around it,
    and refuses a sum or product that binds a name bound already, and the use of an element where another
    element of its name is bound; given the `owner` ("constraint `c`"), it refuses as well the use of an
    element that nothing binds. `shown()` gives the text that the errors quote; `seen` holds the
    (node id, bound) pairs already walked, so that a shared subtree is walked once per scope."""
    stack: list = []  # a loop, not recursion: models may nest deeper than Python's stack
    _push(stack, root, bound)
    while stack:
        value, bound = stack.pop()
        key = (id(value), bound)
        if key in seen:
            continue
        seen.add(key)
        if isinstance(value, Element):
            binding = next((b for b in bound if b[0] == value.name), None)
            place = "" if owner is None else f" in {owner}"
            if binding is not None and binding[1] != id(value):
                raise ValueError(
                    f"element `{value.name}`{place} is bound by neither a `forall` nor a sum around it, but "
                    f"{binding[2]} binds another element named `{value.name}` there: {shown()}; compiled, it "
                    "would read that element's value, so give each element its own name"
                )
            if binding is None and owner is not None:
                raise ValueError(f"element `{value.name}`{place} is bound by neither a `forall` nor a sum "
                                 f"around it: {shown()}; add it to the forall or sum over it")
        elif isinstance(value, _Reduction):
            index = value.index
            binding = next((b for b in bound if b[0] == index.name), None)
            if binding is not None:
                raise ValueError(
                    f"element `{index.name}` appears twice in {binding[2]} and a {value._fname}() inside it: "
                    f"{shown()}; the inner one would hide the outer, so give each element its own name"
                )
            # the element's set is read outside the reduction, its operand and condition inside
            _push(stack, [value.operand, value.condition], _bindings(bound, index, f"a {value._fname}()"))
            _push(stack, index.belong_to, bound)
        elif isinstance(value, _TermChain):
            _push(stack, _items(value), bound)  # the shared buffer may run past this node's own terms
        else:
            _push(stack, list(vars(value).values()), bound)


def _push(stack: list, value, bound: frozenset) -> None:
    """Pushes the nodes of `value` (a node, or a list or tuple of them) so that they pop in order; numbers,
    which hold no element, are left out."""
    if isinstance(value, Node):
        stack.append((value, bound))
    elif isinstance(value, (list, tuple)):
        for item in reversed(value):
            if isinstance(item, Node):
                if type(item) is not NumberLit:
                    stack.append((item, bound))
            elif isinstance(item, (list, tuple)):
                _push(stack, item, bound)  # lists in nodes nest a level or two (shapes, subscripts)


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
        _refuse_repeat(element, out, f"one {fname}()")
        out.append((element, cond))
    return out


def _reduce(cls: type[_R], fname: str, index: _Index, operand: _Operand, where: Condition | None) -> _R:
    entries = _index_entries(index, fname)
    if where is not None:
        where = as_condition(where, f"`where` of {fname}()")
        element, cond = entries[-1]
        entries[-1] = (element, where if cond is None else cond & where)
    node: Any = operand  # a reduction once the loop ran, and it runs: the entries are never empty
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
