"""Problems: an objective with a sense, labelled constraints and labelled custom penalty terms.

Build one with `Problem(name, sense=...)` and fill it with `+=`.
"""

from __future__ import annotations

import enum
from typing import Any, Union

from formara.condition import Condition, EqualOp, GreaterThanEqualOp, LessThanEqualOp, as_condition
from formara.expression import Expression, NumberLit, _add, _is_plain_number, _Operand, as_scalar_expression
from formara.reduction import _bindings, _check_scopes, _refuse_repeat
from formara.variables import Element

_CONSTRAINT_COMPARISONS = (EqualOp, LessThanEqualOp, GreaterThanEqualOp)
# The elements a constraint or penalty holds for: one element, or a list of elements and (element, condition or
# None) pairs, outermost first (typed list[Any], as for a reduction's index).
_Forall = Union[Element, "list[Any]", None]


class ProblemSense(enum.Enum):
    """Whether the objective of a `Problem` is minimised or maximised."""

    MINIMIZE = "minimize"
    MAXIMIZE = "maximize"


def _check_label(label, what: str) -> str:
    if type(label) is not str:
        raise TypeError(f"{what} label must be a str, got {type(label).__name__}: {label!r}")
    if not label:
        raise ValueError(f"{what} label must not be empty")
    return label


def _check_forall(forall, owner: str) -> list:
    """Normalise `forall` into a list of (element, condition-or-None) tuples, outermost first."""
    if forall is None:
        return []
    if isinstance(forall, Element):
        forall = [forall]
    elif not isinstance(forall, (list, tuple)):
        raise TypeError(f"forall of {owner} must be a list of elements or (element, condition) pairs, "
                        f"got {type(forall).__name__}")
    out: list[tuple[Element, Condition | None]] = []
    for entry in forall:
        if isinstance(entry, tuple):
            if len(entry) != 2:
                raise ValueError(f"a forall entry of {owner} given as a tuple must be (element, condition), "
                                 f"got {len(entry)} items")
            element, cond = entry
            if cond is not None:
                cond = as_condition(cond, f"condition of `{element}` in forall of {owner}")
        else:
            element, cond = entry, None
        if isinstance(element, Condition):
            raise TypeError(f"forall of {owner}: the condition `{element}` must be paired with its element, "
                            "as in forall=[(element, condition)]")
        if not isinstance(element, Element):
            raise TypeError(f"forall of {owner} runs over elements or (element, condition) pairs, "
                            f"got {type(element).__name__}: {element!r}")
        _refuse_repeat(element, out, f"forall of {owner}")
        out.append((element, cond))
    return out


def _check_elements_bound(expression, forall, owner: str) -> None:
    """Refuses an element used in `expression` (or in a set or condition of `forall`) that nothing binds, or
    that a sum inside binds again: compiled, it would read no value, the value an earlier `forall` left
    behind, or that of the innermost binding of its name."""
    def shown():
        return f"{expression}  forall {_forall_text(forall)}" if forall else str(expression)

    seen: set = set()
    bound: frozenset[tuple[str, int, str]] = frozenset()
    for element, cond in forall:
        _check_scopes(element.belong_to, bound, seen, shown, owner)
        bound = _bindings(bound, element, f"forall of {owner}")
        _check_scopes(cond, bound, seen, shown, owner)
    _check_scopes(expression, bound, seen, shown, owner)


def _forall_text(forall) -> str:
    parts = []
    for element, cond in forall:
        text = element.describe()
        if cond is not None:
            text += f" if {cond}"
        parts.append(text)
    return ", ".join(parts)


class _Labelled:
    """Text forms shared by labelled model parts: `label: expression  forall ...`."""

    name: str
    expression: Any  # each kind of part declares what it holds
    forall: list[tuple[Element, Condition | None]]

    def __str__(self) -> str:
        text = f"{self.name}: {self.expression}"
        if self.forall:
            text += f"  forall {_forall_text(self.forall)}"
        return text

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"


class Constraint(_Labelled):
    """A labelled constraint `expression` (a comparison by ==, <= or >=), optionally for every value of elements.

    Attributes: `name` (the label), `expression` (an `EqualOp`, `LessThanEqualOp` or `GreaterThanEqualOp`),
    `forall` (list of (Element, condition or None) tuples, outermost first; elements given alone get None).
    Example: `Constraint("one_city", sum(i, x[i, t]) == 1, forall=[t])`.
    """

    name: str
    expression: EqualOp | LessThanEqualOp | GreaterThanEqualOp
    forall: list[tuple[Element, Condition | None]]

    def __init__(self, name: str, expression: Condition, forall: _Forall = None) -> None:
        self.name = _check_label(name, "Constraint")
        if not isinstance(expression, _CONSTRAINT_COMPARISONS):
            got = str(expression) if isinstance(expression, Condition) else type(expression).__name__
            raise TypeError(
                f"Constraint `{name}` needs a comparison by ==, <= or >=, got {got}"
            )
        self.expression = expression
        self.forall = _check_forall(forall, f"constraint `{name}`")
        _check_elements_bound(expression, self.forall, f"constraint `{name}`")



class CustomPenaltyTerm(_Labelled):
    """A labelled expression added to the objective as a penalty, optionally for every value of elements.

    Attributes: `name` (the label), `expression` (a scalar expression), `forall` (as for `Constraint`).
    Example: `CustomPenaltyTerm("spread", (sum(i, x[i]) - k) ** 2)`.
    """

    name: str
    expression: Expression
    forall: list[tuple[Element, Condition | None]]

    def __init__(self, name: str, expression: _Operand, forall: _Forall = None) -> None:
        self.name = _check_label(name, "CustomPenaltyTerm")
        if isinstance(expression, Condition):
            raise TypeError(f"CustomPenaltyTerm `{name}` needs an expression, got the condition `{expression}`; "
                            "use Constraint for comparisons")
        self.expression = as_scalar_expression(expression, f"expression of custom penalty `{name}`")
        self.forall = _check_forall(forall, f"custom penalty `{name}`")
        _check_elements_bound(self.expression, self.forall, f"custom penalty `{name}`")



class Problem:
    """An optimisation problem.

    Attributes: `name` (str), `sense` (`ProblemSense`), `objective` (expression; the number 0 until an
    expression is added), `constraints` (dict label -> `Constraint`, in order of addition) and
    `custom_penalty_terms` (dict label -> `CustomPenaltyTerm`).

    `problem += item` adds an expression or number to the objective (several additions are summed), files a
    `Constraint` or a `CustomPenaltyTerm` under its label (a label already used raises ValueError), and
    refuses anything else.
    """

    objective: Expression

    def __init__(self, name: str, sense: ProblemSense = ProblemSense.MINIMIZE) -> None:
        if type(name) is not str:
            raise TypeError(f"Problem name must be a str, got {type(name).__name__}: {name!r}")
        if not isinstance(sense, ProblemSense):
            raise TypeError(f"sense must be ProblemSense.MINIMIZE or ProblemSense.MAXIMIZE, got {sense!r}")
        self.name = name
        self.sense = sense
        self.objective = NumberLit(0)
        self._has_objective = False
        self.constraints: dict[str, Constraint] = {}
        self.custom_penalty_terms: dict[str, CustomPenaltyTerm] = {}

    def __iadd__(self, item: Constraint | CustomPenaltyTerm | _Operand) -> Problem:
        if isinstance(item, Constraint):
            if item.name in self.constraints:
                raise ValueError(f"problem `{self.name}` already has a constraint labelled `{item.name}`")
            self.constraints[item.name] = item
        elif isinstance(item, CustomPenaltyTerm):
            if item.name in self.custom_penalty_terms:
                raise ValueError(f"problem `{self.name}` already has a custom penalty labelled `{item.name}`")
            self.custom_penalty_terms[item.name] = item
        elif isinstance(item, Condition):
            raise TypeError(f"to add the comparison `{item}` to a problem, give it a label: "
                            "problem += Constraint(label, comparison)")
        elif isinstance(item, Expression) or _is_plain_number(item):
            term = as_scalar_expression(item, "objective")
            _check_elements_bound(term, [], "the objective")
            self.objective = _add(self.objective, term) if self._has_objective else term
            self._has_objective = True
        else:
            raise TypeError(f"cannot add {type(item).__name__} to a problem; add an expression, "
                            "a Constraint or a CustomPenaltyTerm")
        return self

    def __str__(self) -> str:
        lines = [f"Problem: {self.name}" if self.name else "Problem"]
        lines.append(f"  {getattr(self.sense, 'value', self.sense)}  {self.objective}")
        if self.constraints:
            lines.append("  subject to")
            lines += [f"    {c}" for c in self.constraints.values()]
        if self.custom_penalty_terms:
            lines.append("  penalties")
            lines += [f"    {p}" for p in self.custom_penalty_terms.values()]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (f"Problem(name={self.name!r}, sense={self.sense}, constraints={len(self.constraints)}, "
                f"custom_penalty_terms={len(self.custom_penalty_terms)})")

