"""Checks of argument types shared by the core modules."""


def _type_names(expected):
    if isinstance(expected, tuple):
        return " or ".join(getattr(t, "__qualname__", repr(t)) for t in expected)
    return getattr(expected, "__qualname__", repr(expected))


def _valid_expected(expected):
    if isinstance(expected, type):
        return True
    return isinstance(expected, tuple) and len(expected) > 0 and all(isinstance(t, type) for t in expected)


def type_check_vars(*checks):
    """Raise TypeError unless every value is an instance of the class (or of one of the
    classes) it is given with.

    Each check is a triple (name, value, expected): `name` is the argument's name as the
    caller shows it, `expected` a class or a non-empty tuple of classes. A malformed
    triple is a programming error and raises TypeError too, naming the position of the
    triple. Returns None.
    """
    for position, check in enumerate(checks):
        if not isinstance(check, tuple) or len(check) != 3:
            raise TypeError(f"check {position} must be a (name, value, expected) triple, got {check!r:.200}")
        name, value, expected = check
        if not isinstance(name, str):
            raise TypeError(f"check {position}: the name must be a str, got {type(name).__qualname__}")
        if not _valid_expected(expected):
            raise TypeError(f"check {position} ({name}): expected must be a class or a non-empty tuple of classes, got {expected!r:.200}")
        if not isinstance(value, expected):
            raise TypeError(f"`{name}` must be {_type_names(expected)}, got {type(value).__qualname__}")
