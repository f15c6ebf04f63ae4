"""Named leaves of a model: placeholders (instance data), index elements, decision variables, and what indexes them.

Arrays are indexed with `a[i, j]` (or `a[i][j]`) and measured with `a.len_at(axis)`.
"""

from __future__ import annotations

import numbers

import numpy as np

from typing import Union

from formara.expression import (Expression, Node, _Item, _joined, _listed, _Operand, _is_plain_number,
                                 as_expression, as_scalar_expression)

# What an Element runs over: a count, a Range (or a (start, end) pair or a range), or an array node.
_ElementSet = Union["Range", "tuple[_Operand, _Operand]", range, _Operand]
# A decision variable's bound: a number or scalar expression, or an array node with one value per entry.
_Bound = Union[_Operand, None]


def _check_name(name, what: str) -> str:
    if type(name) is not str:
        raise TypeError(f"{what} name must be a str, got {type(name).__name__}: {name!r}")
    if not name:
        raise ValueError(f"{what} name must not be empty")
    return name


def _check_ndim(ndim) -> int:
    if isinstance(ndim, (bool, np.bool_)) or not isinstance(ndim, numbers.Integral):
        raise TypeError(f"ndim must be an int, got {type(ndim).__name__}: {ndim!r}")
    if ndim < 0:
        raise ValueError(f"ndim must not be negative, got {ndim}")
    return int(ndim)


def _as_subscript(value, array) -> Expression:
    if isinstance(value, slice):
        raise TypeError(f"slices are not supported when indexing `{array}`; index with elements or numbers")
    if isinstance(value, (float, np.floating)):
        raise TypeError(f"a subscript of `{array}` must be an integer, an element or an expression, got {value!r}")
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)) and value < 0:
        raise IndexError(f"negative subscript {value} for `{array}`")
    return as_scalar_expression(value, f"subscript of `{array}`")


class _Array(Expression):
    """Indexing and axis lengths, shared by every node that can hold an array."""

    def __getitem__(self, key: _Operand | tuple[_Operand, ...]) -> Subscript:
        keys = list(key) if isinstance(key, tuple) else [key]
        if not keys:
            raise IndexError(f"`{self}` needs at least one subscript")
        if len(keys) > self.ndim:
            raise IndexError(
                f"too many subscripts for `{self}`: it has {self.ndim} dimension(s), got {len(keys)}"
            )
        subs = [_as_subscript(k, self) for k in keys]
        if isinstance(self, Subscript):
            return Subscript(self.variable, self.subscripts + subs)
        return Subscript(self, subs)

    def len_at(self, axis: int) -> "ArrayLength":
        """Length of this array along `axis` (0 is the first open axis), read from the instance data."""
        return ArrayLength(self, axis)


class Placeholder(_Array):
    """Instance data known only at compile time: a number (`ndim=0`) or an array, dense or jagged.

    Attributes: `name` (str, the key of the instance data), `ndim` (int).
    Example: `d = Placeholder("d", ndim=2)`; `d[i, j]`; `d.len_at(0)`.
    """

    def __init__(self, name: str, ndim: int = 0) -> None:
        self.name = _check_name(name, "Placeholder")
        self.ndim = _check_ndim(ndim)

    def _text_parts(self) -> list:
        return [self.name]


class Range(Node):
    """The integers from `start` up to, not including, `end` (both scalar expressions): the set of an Element.

    Attributes: `start`, `end`. A range is a set, not a value, so it has no arithmetic.
    """

    def __init__(self, start: _Operand, end: _Operand) -> None:
        self.start = as_scalar_expression(start, "start of Range")
        self.end = as_scalar_expression(end, "end of Range")

    def _text_parts(self) -> list:
        return ["range(", (self.start, None), ", ", (self.end, None), ")"]


def _as_set(belong_to):
    if isinstance(belong_to, Range):
        return belong_to
    if isinstance(belong_to, range):
        if belong_to.step != 1:
            raise ValueError(f"an Element cannot run over a range with step {belong_to.step}")
        return Range(belong_to.start, belong_to.stop)
    if isinstance(belong_to, tuple):
        if len(belong_to) != 2:
            raise ValueError(f"a range given as a tuple needs (start, end), got {len(belong_to)} items")
        return Range(*belong_to)
    if isinstance(belong_to, (float, np.floating)):
        raise TypeError(f"the set of an Element must be a count, a Range or an array, got the float {belong_to!r}")
    if _is_plain_number(belong_to) and belong_to < 0:
        raise ValueError(f"the count of an Element must not be negative, got {belong_to}")
    return as_expression(belong_to, "set of Element (belong_to)")


class Element(_Array):
    """An index that runs over a set: a count `n` (0 .. n-1), a `Range(start, end)`, or the entries of an array.

    Attributes: `name` (str), `belong_to` (the set: a `Range`, a scalar expression, or an array node),
    `ndim` (0 unless it runs over an array of two or more dimensions: an element over the rows of a
    two-dimensional array is itself a one-dimensional array, which can be indexed and measured).
    Example: `Element("i", belong_to=n)`, `Element("t", belong_to=Range(1, T))`, `Element("e", belong_to=E)`.
    """

    def __init__(self, name: str, belong_to: _ElementSet) -> None:
        self.name = _check_name(name, "Element")
        self.belong_to = _as_set(belong_to)
        if isinstance(self.belong_to, Range):
            self.ndim = 0
        else:
            self.ndim = max(self.belong_to.ndim - 1, 0)

    def _text_parts(self) -> list:
        return [self.name]

    def describe(self) -> str:
        """`name in set`, the form used by sums and `forall` in text."""
        return _joined(self._describe_parts())

    def _describe_parts(self) -> list:
        return [f"{self.name} in ", (self.belong_to, None)]


class Subscript(_Array):
    """An indexed array: `variable[subscripts...]`.

    Attributes: `variable` (the indexed node: a placeholder, decision variable or element; never a Subscript,
    since chained indexing `x[i][j]` flattens to `x[i, j]`), `subscripts` (list of scalar expressions),
    `ndim` (the axes left open).
    """

    def __init__(self, variable: _Array, subscripts: list[_Item]) -> None:
        if not isinstance(variable, _Array) or isinstance(variable, Subscript):
            raise TypeError(
                f"the variable of a Subscript must be a placeholder, decision variable or element, "
                f"got {type(variable).__name__}"
            )
        if not isinstance(subscripts, list):
            raise TypeError(f"subscripts must be a list, got {type(subscripts).__name__}")
        if len(subscripts) > variable.ndim:
            raise IndexError(
                f"too many subscripts for `{variable}`: it has {variable.ndim} dimension(s), got {len(subscripts)}"
            )
        self.variable = variable
        self.subscripts = [_as_subscript(s, variable) for s in subscripts]
        self.ndim = variable.ndim - len(self.subscripts)

    def _text_parts(self) -> list:
        return [(self.variable, None), "[", *_listed(self.subscripts, ", "), "]"]


class ArrayLength(Expression):
    """Length of `array` along `axis`, known once the instance data is given: `len_at(d, 0)`.

    Attributes: `array` (an array node, a subscripted jagged entry included), `axis` (int). Build it with
    `array.len_at(axis)`.
    """

    array: _Array
    axis: int

    def __init__(self, array: _Array, axis: int) -> None:
        if not isinstance(array, _Array):
            raise TypeError(f"len_at needs an array (placeholder, decision variable, element or subscript), "
                            f"got {type(array).__name__}")
        if isinstance(axis, (bool, np.bool_)) or not isinstance(axis, numbers.Integral):
            raise TypeError(f"axis must be an int, got {type(axis).__name__}: {axis!r}")
        if not 0 <= axis < array.ndim:
            raise ValueError(f"axis {axis} is out of range for `{array}`, which has {array.ndim} open dimension(s)")
        self.array = array
        self.axis = int(axis)

    def _text_parts(self) -> list:
        return ["len_at(", (self.array, None), f", {self.axis})"]


def _check_shape(shape, name) -> tuple:
    if not isinstance(shape, tuple):
        raise TypeError(
            f"shape of `{name}` must be a tuple such as (n,) or (n, m), got {type(shape).__name__}: {shape!r}"
        )
    out = []
    for dim in shape:
        if isinstance(dim, (float, np.floating)):
            raise TypeError(f"a dimension of `{name}` must be an integer or an expression, got {dim!r}")
        if _is_plain_number(dim) and dim < 0:
            raise ValueError(f"a dimension of `{name}` must not be negative, got {dim}")
        out.append(as_scalar_expression(dim, f"dimension of `{name}`"))
    return tuple(out)


class _DecisionVar(_Array):
    _kind = ""

    def __init__(self, name: str, shape: tuple[_Operand, ...] = ()) -> None:
        self.name = _check_name(name, type(self).__name__)
        self.shape = _check_shape(shape, name)
        self.ndim = len(self.shape)

    def _text_parts(self) -> list:
        return [self.name]

    def describe(self) -> str:
        """Declaration text, e.g. `x: binary, shape (n, n)`."""
        text = f"{self.name}: {self._kind}"
        if self.shape:
            text += f", shape ({', '.join(str(d) for d in self.shape)}{',' if len(self.shape) == 1 else ''})"
        return text


class BinaryVar(_DecisionVar):
    """A decision variable taking 0 or 1, scalar or an array of `shape`.

    Attributes: `name` (str), `shape` (tuple of scalar expressions), `ndim` (len(shape)).
    Example: `x = BinaryVar("x", shape=(n, n))`; `x[i, j]`.
    """

    _kind = "binary"


def _check_bound(bound, var, which):
    if bound is None:
        raise TypeError(f"{type(var).__name__} `{var.name}` needs {which}=..., a number or an expression")
    if isinstance(bound, Expression) and bound.ndim not in (0, var.ndim):
        raise ValueError(
            f"{which} `{bound}` of `{var.name}` has {bound.ndim} dimension(s); "
            f"give a single value or one value per entry ({var.ndim} dimension(s))"
        )
    return as_expression(bound, f"{which} of `{var.name}`")


class _BoundedVar(_DecisionVar):
    # Both bounds are required; the None defaults only let a missing one be named in the error.
    def __init__(self, name: str, shape: tuple[_Operand, ...] = (), *, lower_bound: _Bound = None,
                 upper_bound: _Bound = None) -> None:
        super().__init__(name, shape)
        self.lower_bound = _check_bound(lower_bound, self, "lower_bound")
        self.upper_bound = _check_bound(upper_bound, self, "upper_bound")

    def describe(self) -> str:
        return f"{super().describe()}, {self.lower_bound} <= {self.name} <= {self.upper_bound}"


class IntegerVar(_BoundedVar):
    """An integer decision variable between `lower_bound` and `upper_bound` (both included).

    Bounds are numbers or expressions; a bound may also be an array with one value per entry
    (`ndim` equal to the variable's).
    Attributes: `name`, `shape`, `ndim`, `lower_bound`, `upper_bound`.
    Example: `y = IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=cap)`.
    """

    _kind = "integer"


class ContinuousVar(_BoundedVar):
    """A real decision variable between `lower_bound` and `upper_bound`; used with subscripts.

    Attributes: `name`, `shape`, `ndim`, `lower_bound`, `upper_bound`.
    Example: `z = ContinuousVar("z", shape=(n,), lower_bound=0, upper_bound=1.5)`.
    """

    _kind = "continuous"
