# Type stub of the C++ module formara_transpiler.core.variable_map; written by tools/stubgen.py from the built module.

from typing import Any


class IntegerBound:
    """Bounds of an integer entry, as registered."""
    lower: Any
    upper: Any
    def __init__(self, lower: Any, upper: Any) -> None: ...

class ContinuousBound:
    """Bounds of a continuous entry, as registered."""
    lower: Any
    upper: Any
    def __init__(self, lower: Any, upper: Any) -> None: ...

class VariableMap:
    """Hands out one integer id per decision-variable entry of a compilation: `var_map` (name
    -> index tuple -> id), `var_num` (next free id), `integer_bound` and `continuous_bound`
    (name -> index tuple -> bound record).
    """
    var_map: Any
    var_num: Any
    integer_bound: Any
    continuous_bound: Any
    def __init__(self, var_map: Any, var_num: Any, integer_bound: Any, continuous_bound: Any) -> None: ...
    def add_variable(self, label, subscripts) -> int:
        """The id of entry `subscripts` (a tuple of ints) of the variable named `label`; an
        entry seen for the first time receives the next free id.
        """
    def add_int_variable(self, label, subscripts, lower, upper) -> int:
        """As add_variable, for an integer entry; records its bounds in `integer_bound`."""
    def add_cont_variable(self, label, subscripts, lower, upper) -> int:
        """As add_variable, for a continuous entry; records its bounds in `continuous_bound`."""
