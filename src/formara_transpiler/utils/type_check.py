"""Recursive checks of values against parameterised type expressions."""
import numbers
import types
import typing


def _describe(tp):
    if typing.get_origin(tp) is not None:
        return str(tp)
    return getattr(tp, "__name__", None) or str(tp)


def _conforms(value, tp):
    if tp is typing.Any:
        return True
    origin = typing.get_origin(tp)
    args = typing.get_args(tp)
    if origin is typing.Union or origin is types.UnionType:
        return any(_conforms(value, a) for a in args)
    if origin is None:
        if tp in (float, int):
            # numpy scalars are numbers too
            return isinstance(value, numbers.Real) and (tp is float or isinstance(value, numbers.Integral))
        return isinstance(value, tp)
    if origin is dict:
        if not isinstance(value, dict):
            return False
        if not args:
            return True
        kt, vt = args
        return all(_conforms(k, kt) and _conforms(v, vt) for k, v in value.items())
    if origin is tuple:
        if not isinstance(value, tuple):
            return False
        if not args:
            return True
        if len(args) == 2 and args[1] is Ellipsis:
            return all(_conforms(v, args[0]) for v in value)
        return len(args) == len(value) and all(_conforms(v, a) for v, a in zip(value, args))
    if origin is list:
        if not isinstance(value, list):
            return False
        return not args or all(_conforms(v, args[0]) for v in value)
    return isinstance(value, origin)


def raise_type_error(name, value, expected):
    """Raise TypeError naming `name` unless `value` conforms to `expected`, a type or a
    parameterised type (dicts, tuples, lists and unions are checked recursively)."""
    if not _conforms(value, expected):
        raise TypeError(f"`{name}` must be of type {_describe(expected)}, got {value!r:.200}")
