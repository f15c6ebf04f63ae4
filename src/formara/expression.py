"""Expression nodes: the base class with Python's operators, number literals and arithmetic.

Every operator builds a new node and leaves its operands untouched, so a model can reuse any sub-expression.
"""

from __future__ import annotations

import numbers
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, NoReturn, TypeGuard, TypeVar, Union

import numpy as np

if TYPE_CHECKING:
    from formara.condition import (EqualOp, GreaterThanEqualOp, GreaterThanOp, LessThanEqualOp, LessThanOp,
                                   NotEqualOp)

# What an operator or a function of formara takes as a scalar: a node or a Python or numpy number.
_Operand = Union["Expression", int, float, "np.integer[Any]", "np.floating[Any]"]
# The numbers among them.
_Number = Union[int, float, "np.integer[Any]", "np.floating[Any]"]
# The items of a list of operands: a list type is invariant, so a parameter typed list[_Operand] would refuse
# a list[Expression]; list[_Item] takes a list of any kind of operand.
_Item = TypeVar("_Item", bound=_Operand)

# Precedence levels used by the text forms; a child whose level is below what its parent needs gets parentheses.
PREC_ADD = 1
PREC_MUL = 2
PREC_UNARY = 3
PREC_POW = 4
PREC_ATOM = 5


def _is_plain_number(value: object) -> TypeGuard[_Number]:
    if type(value) is int or type(value) is float:  # the common case, without the abstract-class checks
        return True
    # bool is an int subclass, but `x + True` is nearly always a slip, so it is not a number here.
    if isinstance(value, (bool, np.bool_)):
        return False
    return isinstance(value, (numbers.Integral, numbers.Real))


def as_expression(value: object, what: str = "operand") -> "Expression":
    """Return `value` as an expression node: nodes pass, Python and numpy numbers become `NumberLit`."""
    if isinstance(value, Expression):
        return value
    if _is_plain_number(value):
        return NumberLit(value)
    raise TypeError(f"{what} must be an expression or a number, got {type(value).__name__}: {value!r}")


def as_scalar_expression(value: object, what: str = "operand") -> "Expression":
    """Like `as_expression`, and refuse arrays that have not been indexed down to a single value."""
    expr = as_expression(value, what)
    if expr.ndim != 0:
        raise ValueError(
            f"{what} `{expr}` has {expr.ndim} dimension(s); index it down to a single value before using it here"
        )
    return expr


# The text forms. Each node class lists the pieces of its text (`_text_parts`): strings, and (child, level)
# pairs that stand for the child's text, in parentheses when the child binds more loosely than `level` (None:
# never). One loop over an explicit stack joins the pieces, so a tree of any depth prints, in any thread and
# whatever the recursion limit: recursion through `str` would run the C stack out on deep trees.


def _joined(parts: list) -> str:
    """The text that the pieces `parts` stand for."""
    out: list[str] = []
    append = out.append
    todo = parts[::-1]  # the pieces still to write, the next one last
    while todo:
        part = todo.pop()
        if type(part) is str:
            append(part)
            continue
        node, level = part
        if level is not None and node.precedence < level:
            append("(")
            todo.append(")")
        if type(node).__str__ is not _node_str:  # a class with a text form of its own
            append(str(node))
            continue
        pieces = node._text_parts()
        if len(pieces) == 1 and type(pieces[0]) is str:  # a leaf
            append(pieces[0])
        else:
            todo.extend(reversed(pieces))
    return "".join(out)


def _listed(items: list, sep: str) -> list:
    """The pieces of the texts of `items`, separated by `sep`."""
    parts: list = []
    for k, item in enumerate(items):
        if k:
            parts.append(sep)
        parts.append((item, None))
    return parts


class Node:
    """Common base of every modeling node (expressions and conditions).

    Nodes are plain objects with public attributes; their text form (`str`) reads like the mathematics and
    their `repr` wraps that text in the class name.
    """

    precedence = PREC_ATOM

    def __str__(self) -> str:
        return _joined(self._text_parts())

    def _text_parts(self) -> list:
        return [object.__repr__(self)]  # a node class without a text form of its own: the host's default

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"

    # `==` builds a comparison node, so hashing falls back to identity explicitly.
    __hash__ = object.__hash__


_node_str = Node.__str__


class Expression(Node):
    """Base class of expression nodes.

    Python's arithmetic operators (+, -, *, /, **, %, unary -, abs(), math.ceil, math.floor) and comparisons
    (==, !=, <, <=, >, >=) build new nodes; numbers on either side become `NumberLit`. Every expression has
    `ndim`, the number of axes that are still open (0 for a single value).
    """

    ndim = 0
    # Make numpy scalars and arrays hand the operation over to our reflected operators.
    __array_ufunc__ = None

    # ----- arithmetic -------------------------------------------------------------------------------------------
    def _operand(self, other, op: str) -> "Expression":
        return as_scalar_expression(other, f"right operand of {op}")

    def _self_scalar(self, op: str) -> "Expression":
        return as_scalar_expression(self, f"operand of {op}")

    def __add__(self, other: _Operand) -> AddOp:
        if not _accepts(other):
            return NotImplemented
        return _add(self._self_scalar("+"), self._operand(other, "+"))

    # The reflected operators take numpy numbers, whose own operators numpy 2.2 (the last release for
    # 3.10) declares in a form that mypy calls "not callable"; later releases do not.
    def __radd__(self, other: _Operand) -> AddOp:  # type: ignore[misc]
        if not _accepts(other):
            return NotImplemented
        return _add(as_scalar_expression(other), self._self_scalar("+"))

    def __sub__(self, other: _Operand) -> AddOp:
        if not _accepts(other):
            return NotImplemented
        return _add(self._self_scalar("-"), _negate(self._operand(other, "-")))

    def __rsub__(self, other: _Operand) -> AddOp:  # type: ignore[misc]
        if not _accepts(other):
            return NotImplemented
        return _add(as_scalar_expression(other), _negate(self._self_scalar("-")))

    def __mul__(self, other: _Operand) -> MulOp:
        if not _accepts(other):
            return NotImplemented
        return _mul(self._self_scalar("*"), self._operand(other, "*"))

    def __rmul__(self, other: _Operand) -> MulOp:  # type: ignore[misc]
        if not _accepts(other):
            return NotImplemented
        return _mul(as_scalar_expression(other), self._self_scalar("*"))

    def __truediv__(self, other: _Operand) -> MulOp:
        if not _accepts(other):
            return NotImplemented
        return _mul(self._self_scalar("/"), _reciprocal(self._operand(other, "/")))

    def __rtruediv__(self, other: _Operand) -> MulOp:  # type: ignore[misc]
        if not _accepts(other):
            return NotImplemented
        return _mul(as_scalar_expression(other), _reciprocal(self._self_scalar("/")))

    def __pow__(self, other: _Operand) -> PowOp:
        if not _accepts(other):
            return NotImplemented
        return PowOp(self._self_scalar("**"), self._operand(other, "**"))

    def __rpow__(self, other: _Operand) -> PowOp:  # type: ignore[misc]
        if not _accepts(other):
            return NotImplemented
        return PowOp(as_scalar_expression(other), self._self_scalar("**"))

    def __mod__(self, other: _Operand) -> ModOp:
        if not _accepts(other):
            return NotImplemented
        return ModOp(self._self_scalar("%"), self._operand(other, "%"))

    def __rmod__(self, other: _Operand) -> ModOp:  # type: ignore[misc]
        if not _accepts(other):
            return NotImplemented
        return ModOp(as_scalar_expression(other), self._self_scalar("%"))

    def __neg__(self) -> Expression:
        return _negate(self._self_scalar("unary -"))

    def __pos__(self) -> Expression:
        return self

    def __abs__(self) -> AbsOp:
        return AbsOp(self._self_scalar("abs"))

    def __ceil__(self) -> CeilOp:
        return CeilOp(self._self_scalar("ceil"))

    def __floor__(self) -> FloorOp:
        return FloorOp(self._self_scalar("floor"))

    def __round__(self, ndigits: int | None = None) -> NoReturn:
        raise TypeError("rounding is not available in models; use formara.floor or formara.ceil")

    # `//` would silently mean floor(a / b) to some and truncation to others; make the user say which.
    def __floordiv__(self, other: object) -> NoReturn:
        raise TypeError("`//` is not available in models; write formara.floor(a / b) explicitly")

    __rfloordiv__ = __floordiv__

    # ----- comparisons ------------------------------------------------------------------------------------------
    def _compare(self, other, cls, op: str):
        if not _accepts(other):
            raise TypeError(
                f"cannot compare `{self}` with {type(other).__name__} {other!r} by {op}; "
                "compare with an expression or a number"
            )
        return cls(self._self_scalar(op), self._operand(other, op))

    def __eq__(self, other: object) -> EqualOp:  # type: ignore[override]
        return self._compare(other, _conditions().EqualOp, "==")

    def __ne__(self, other: object) -> NotEqualOp:  # type: ignore[override]
        return self._compare(other, _conditions().NotEqualOp, "!=")

    # `a <= b` and `b >= a` build different nodes, which mypy takes for reflected operators that disagree
    # ("unsafely overlapping"); both forms are meant, so the check is silenced here.
    def __le__(self, other: _Operand) -> LessThanEqualOp:  # type: ignore[misc]
        return self._compare(other, _conditions().LessThanEqualOp, "<=")

    def __ge__(self, other: _Operand) -> GreaterThanEqualOp:  # type: ignore[misc]
        return self._compare(other, _conditions().GreaterThanEqualOp, ">=")

    def __lt__(self, other: _Operand) -> LessThanOp:  # type: ignore[misc]
        return self._compare(other, _conditions().LessThanOp, "<")

    def __gt__(self, other: _Operand) -> GreaterThanOp:  # type: ignore[misc]
        return self._compare(other, _conditions().GreaterThanOp, ">")

    __hash__ = Node.__hash__

    def __bool__(self) -> NoReturn:
        raise TypeError(
            f"the expression `{self}` has no truth value; use it in a model, not in an `if`, `and` or `or`"
        )

    # Expressions are not iterable; without this, Python would try __getitem__ with 0, 1, 2, ... forever.
    __iter__ = None


def _accepts(value) -> bool:
    return isinstance(value, Expression) or _is_plain_number(value)


def _conditions():
    from formara import condition

    return condition


def _is_negated(expr: Expression) -> bool:
    if not isinstance(expr, MulOp):
        return False
    state = expr.__dict__
    terms = state.get("terms")
    if terms is None:  # a chain node whose list is not made yet: its terms start the shared buffer
        return state["_len"] >= 2 and _is_minus_one(state["_buf"][0])
    return len(terms) >= 2 and _is_minus_one(terms[0])


def _is_minus_one(expr: Expression) -> bool:
    return type(expr) is NumberLit and expr.value == -1


def _negate(expr: Expression) -> Expression:
    if type(expr) is NumberLit:
        return NumberLit(-expr.value)
    return MulOp([NumberLit(-1), expr])


def _reciprocal(expr: Expression) -> Expression:
    return PowOp(expr, NumberLit(-1))


def _add(left: Expression, right: Expression) -> "AddOp":
    # Left-nested chains a + b + c become one node, as they would be read; the right side is kept as written.
    if type(left) is AddOp:
        return _extended(left, right)
    return AddOp([left, right])


def _mul(left: Expression, right: Expression) -> "MulOp":
    if type(left) is MulOp and not _is_negated(left):
        return _extended(left, right)
    return MulOp([left, right])


# A chain a + b + c + ... built one operator at a time would copy the accumulated terms on every step, which
# makes `e = e + term` in a loop quadratic. Instead, a node made by `_extended` holds no list of its own: it
# records a buffer shared along the chain and how many of the buffer's items are its terms (`_buf`, `_len`).
# The buffer only ever grows at its end, so every node of the chain keeps seeing its own prefix. Its `terms`
# list is made from that prefix on first read and from then on is the node's own, like any other attribute.


class _ChainTerms:
    """The `terms` attribute of a node built by `_extended`: made from the shared buffer on first read."""

    def __get__(self, node, owner=None):
        if node is None:
            return self
        state = node.__dict__
        if "_buf" not in state:
            raise AttributeError(f"'{type(node).__name__}' object has no attribute 'terms'")
        terms = state["terms"] = state.pop("_buf")[: state.pop("_len")]
        return terms


def _items(node) -> list:
    """The terms of a chain node without making its own list (read-only use)."""
    state = node.__dict__
    if "terms" in state:
        return state["terms"]
    return state["_buf"][: state["_len"]]


def _extended(left, right: Node):
    """A new node of `left`'s class with the terms of `left` followed by `right`; `left` is unchanged."""
    state = left.__dict__
    if "terms" in state:
        # The node owns its list (it was given one, or it was read and may have been changed since).
        buf = state["terms"] + [right]
    else:
        buf, size = state["_buf"], state["_len"]
        if len(buf) != size:
            # Another node was already extended from `left` at this end: branch off with a copy.
            buf = buf[:size]
        buf.append(right)
    node = object.__new__(type(left))
    node._buf = buf
    node._len = len(buf)
    return node


class _TermChain:
    """Mixin of the nodes over a list of `terms` that an operator extends (`+`, `*`, `&`, `|`, `^`)."""

    terms = _ChainTerms()

    def __getstate__(self):
        # Copies and pickles hold the terms as a list, as for a node built from one.
        state = dict(self.__dict__)
        buf, size = state.pop("_buf", None), state.pop("_len", None)
        if "terms" not in state and buf is not None:
            state["terms"] = buf[:size]
        return state


class _Chain(_TermChain, Expression):
    """Common base of `AddOp` and `MulOp`."""

    def __init__(self, terms: Iterable[_Operand]) -> None:
        self.terms = _terms_list(terms, type(self).__name__)


class NumberLit(Expression):
    """A number written in the model. `value` is the Python number (numpy numbers are turned into Python ones)."""

    def __init__(self, value: int | float | np.integer[Any] | np.floating[Any]) -> None:
        if not _is_plain_number(value):
            raise TypeError(f"NumberLit value must be an int or a float, got {type(value).__name__}: {value!r}")
        if isinstance(value, np.generic):
            value = value.item()
        self.value = value

    @property
    def precedence(self) -> int:  # type: ignore[override]
        # A negative literal reads like a unary minus.
        return PREC_UNARY if self.value < 0 else PREC_ATOM

    def _text_parts(self) -> list:
        return [repr(self.value)]


def _terms_list(terms, what: str) -> list:
    if isinstance(terms, (str, bytes, Node)) or getattr(terms, "__iter__", None) is None:
        raise TypeError(f"{what} terms must be a list of expressions, got {type(terms).__name__}")
    return [as_scalar_expression(t, f"{what} term") for t in terms]


class AddOp(_Chain):
    """Sum of `terms` (a list of expressions): `a + b - c`. A subtracted term is stored as `-1 * c`."""

    precedence = PREC_ADD

    def _text_parts(self) -> list:
        terms = _items(self)
        if not terms:
            return ["0"]
        parts: list = []
        for k, term in enumerate(terms):
            if _is_negated(term):
                parts.append("-" if k == 0 else " - ")
                rest = _items(term)[1:]
                if len(rest) > 1:
                    parts += _product_parts(rest)
                else:
                    parts.append((rest[0], PREC_MUL))
            elif type(term) is NumberLit and term.value < 0:
                parts.append(("-" if k == 0 else " - ") + repr(-term.value))
            else:
                if k:
                    parts.append(" + ")
                parts.append((term, PREC_ADD))
        return parts


def _product_parts(terms: list) -> list:
    """The pieces of `a * b / c` for the factors `terms` of a product, a negation aside."""
    if not terms:
        return ["1"]
    parts: list = [(terms[0], PREC_MUL)]
    for term in terms[1:]:
        if isinstance(term, PowOp) and _is_minus_one(term.exponent):
            parts += [" / ", (term.base, PREC_UNARY)]
        else:
            parts += [" * ", (term, PREC_UNARY if isinstance(term, MulOp) else PREC_MUL + 1)]
    return parts


class MulOp(_Chain):
    """Product of `terms` (a list of expressions): `a * b / c`. A divisor is stored as `c ** -1`."""

    @property
    def precedence(self) -> int:  # type: ignore[override]
        return PREC_UNARY if _is_negated(self) else PREC_MUL

    def _text_parts(self) -> list:
        if _is_negated(self):
            rest = _items(self)[1:]
            return ["-"] + (_product_parts(rest) if len(rest) > 1 else [(rest[0], PREC_UNARY)])
        return _product_parts(_items(self))


class _FunctionOfTerms(Expression):
    _fname = ""

    def __init__(self, terms: Iterable[_Operand]) -> None:
        self.terms = _terms_list(terms, type(self).__name__)
        if not self.terms:
            raise ValueError(f"{self._fname}() needs at least one term")

    def _text_parts(self) -> list:
        return [f"{self._fname}(", *_listed(self.terms, ", "), ")"]


class MaxOp(_FunctionOfTerms):
    """Largest of `terms` (a non-empty list of expressions): `max(a, b)`."""

    _fname = "max"


class MinOp(_FunctionOfTerms):
    """Smallest of `terms` (a non-empty list of expressions): `min(a, b)`."""

    _fname = "min"


class _Unary(Expression):
    _fname = ""

    def __init__(self, operand: _Operand) -> None:
        self.operand = as_scalar_expression(operand, f"operand of {self._fname}")

    def _text_parts(self) -> list:
        return [f"{self._fname}(", (self.operand, None), ")"]


class LnOp(_Unary):
    """Natural logarithm of `operand`: `ln(x)`."""

    _fname = "ln"


class Log2Op(_Unary):
    """Base-2 logarithm of `operand`: `log2(x)`."""

    _fname = "log2"


class Log10Op(_Unary):
    """Base-10 logarithm of `operand`: `log10(x)`."""

    _fname = "log10"


class CeilOp(_Unary):
    """Smallest integer not below `operand`: `ceil(x)`."""

    _fname = "ceil"


class FloorOp(_Unary):
    """Largest integer not above `operand`: `floor(x)`."""

    _fname = "floor"


class AbsOp(_Unary):
    """Absolute value of `operand`: `abs(x)`."""

    _fname = "abs"


class ModOp(Expression):
    """Remainder of `left` divided by `right`: `a % b`."""

    precedence = PREC_MUL

    def __init__(self, left: _Operand, right: _Operand) -> None:
        self.left = as_scalar_expression(left, "left side of %")
        self.right = as_scalar_expression(right, "right side of %")

    def _text_parts(self) -> list:
        return [(self.left, PREC_MUL), " % ", (self.right, PREC_MUL + 1)]


class PowOp(Expression):
    """`base` raised to `exponent`: `a ** b`."""

    precedence = PREC_POW

    def __init__(self, base: _Operand, exponent: _Operand) -> None:
        self.base = as_scalar_expression(base, "base of **")
        self.exponent = as_scalar_expression(exponent, "exponent of **")

    def _text_parts(self) -> list:
        # ** is right-associative and binds tighter than unary minus on its left: (-x) ** 2, x ** -1.
        return [(self.base, PREC_POW + 1), " ** ", (self.exponent, PREC_UNARY)]
