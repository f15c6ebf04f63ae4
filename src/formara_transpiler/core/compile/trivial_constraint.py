"""Recognises constraints that only pin decision-variable entries to constants, so the
compiler can turn them into fixed values instead of compiling them.

A constraint is trivial when it is an equality whose one side is a bare decision variable
or a subscripted entry of one and whose other side evaluates to a constant, for every
instance of its ``forall``. Whenever fixing could hide a violation (a value outside the
variable's domain, an entry pinned twice to different values, an entry already fixed to
another value, an index outside the variable's shape) or anything cannot be decided, the
constraint is left to the ordinary compilation, which then reports it.
"""
from __future__ import annotations

import math
import numbers

import numpy as np

from formara_transpiler.core.substitute import substitutable_expr as subs_expr
from formara_transpiler.core.variable_map import VariableMap


class _NotTrivial(Exception):
    pass


def convert_to_fixed_vars(constraint, givens):
    """The values that ``constraint`` pins, as {name: {index tuple: value}}, or None."""
    condition = constraint.condition
    if condition.kind != subs_expr.ConstraintKind.EQUAL:
        return None
    sides = _split_sides(condition.left, condition.right)
    if sides is None:
        return None
    target, other = sides

    # The compiler writes element bindings itself later on; leave them as they were.
    bindings = givens.indices
    saved = dict(bindings)
    try:
        return _pinned_values(constraint.forall, target, other, givens)
    except (_NotTrivial, Exception):
        return None
    finally:
        bindings.clear()
        bindings.update(saved)


def _split_sides(left, right):
    """(variable side, constant side) or None when neither side is a bare variable."""
    if _variable_of(left) is not None and not _has_decision_variable(right):
        return left, right
    if _variable_of(right) is not None and not _has_decision_variable(left):
        return right, left
    return None


def _variable_of(node):
    if isinstance(node, subs_expr.DecisionVariable):
        return node
    if isinstance(node, subs_expr.Subscript) and isinstance(node.variable, subs_expr.DecisionVariable):
        return node.variable
    return None


def _has_decision_variable(node):
    return bool(node.extract(lambda x: isinstance(x, subs_expr.DecisionVariable)))


def _pinned_values(forall, target, other, givens):
    from formara_transpiler.core.compile.compile import _check_fixed_values
    from formara_transpiler.core.compile.unroll import unroll

    variable = _variable_of(target)
    name = variable.name
    kind = variable.kind
    subscripted = isinstance(target, subs_expr.Subscript)
    if not subscripted and kind == subs_expr.DecisionVarKind.CONTINUOUS:
        # A scalar continuous variable is refused by the substitution; let that show.
        return None

    already = givens.fixed_variables.get(name)
    pinned = {}
    # one copy for the names and the expansion: reading a name or expanding may run code
    # that changes the constraint's own list
    forall = list(forall)
    names = [element.name for element, _ in forall]
    for values in unroll(forall, givens):
        for element_name, value in zip(names, values):
            givens.indices[element_name] = value
        scratch = VariableMap({}, 0, {}, {})
        index = _index_of(target, scratch, givens) if subscripted else ()
        value = _constant_value(other, scratch, givens)
        # the index in the shape, the value in the entry's domain, as for the caller's values
        _check_fixed_values({name: {index: value}}, {name: variable}, givens)
        value = _domain_value(kind, value)
        if index in pinned and pinned[index] != value:
            raise _NotTrivial
        if already is not None and index in already and already[index] != value:
            raise _NotTrivial
        if not subscripted and already is not None and () not in already:
            raise _NotTrivial
        pinned[index] = value
    if not pinned:
        return None
    return {name: pinned}


def _scalar_constant(poly):
    if poly.coeff:
        raise _NotTrivial
    value = poly.constant
    if isinstance(value, np.ndarray):
        if value.ndim != 0:
            raise _NotTrivial
        value = value.item()
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise _NotTrivial
    return value


def _index_of(target, scratch, givens):
    index = []
    for node in target.subscripts:
        value = _scalar_constant(node.substitute(scratch, givens))
        if value != int(value):
            raise _NotTrivial
        index.append(int(value))
    return tuple(index)


def _constant_value(other, scratch, givens):
    return _scalar_constant(other.substitute(scratch, givens))


def _domain_value(kind, value):
    """The value as it is fixed: a binary or integer entry's value as an int."""
    if kind in (subs_expr.DecisionVarKind.BINARY, subs_expr.DecisionVarKind.INTEGER):
        return int(value)
    if kind != subs_expr.DecisionVarKind.CONTINUOUS:
        raise _NotTrivial
    return value
