# Type stub of the C++ module formara_transpiler.core.variable_map; written by tools/stubgen.py from the built module.

import sys
from dataclasses import dataclass
from typing import TypeVar
from typing_extensions import disjoint_base

# Bound type variables let maps built in variables pass ({"x": {(0,): 0}} is a
# dict[str, dict[tuple[int], int]]; dict is invariant).
_Index = TypeVar('_Index', bound=tuple[int, ...])
_IntegerIndex = TypeVar('_IntegerIndex', bound=tuple[int, ...])
_ContinuousIndex = TypeVar('_ContinuousIndex', bound=tuple[int, ...])


@dataclass
@disjoint_base
class IntegerBound:
    """Bounds of an integer entry, as registered."""
    lower: int
    upper: int
    def __init__(self, lower: int, upper: int) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, lower: int = ..., upper: int = ...) -> IntegerBound: ...

@dataclass
@disjoint_base
class ContinuousBound:
    """Bounds of a continuous entry, as registered."""
    lower: float
    upper: float
    def __init__(self, lower: float, upper: float) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, lower: float = ..., upper: float = ...) -> ContinuousBound: ...

@dataclass
@disjoint_base
class VariableMap:
    """Hands out one integer id per decision-variable entry of a compilation: `var_map` (name
    -> index tuple -> id), `var_num` (next free id), `integer_bound` and `continuous_bound`
    (name -> index tuple -> bound record).
    """
    var_map: dict[str, dict[tuple[int, ...], int]]
    var_num: int
    integer_bound: dict[str, dict[tuple[int, ...], IntegerBound]]
    continuous_bound: dict[str, dict[tuple[int, ...], ContinuousBound]]
    def __init__(self, var_map: dict[str, dict[_Index, int]], var_num: int, integer_bound: dict[str, dict[_IntegerIndex, IntegerBound]], continuous_bound: dict[str, dict[_ContinuousIndex, ContinuousBound]]) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, var_map: dict[str, dict[tuple[int, ...], int]] = ..., var_num: int = ..., integer_bound: dict[str, dict[tuple[int, ...], IntegerBound]] = ..., continuous_bound: dict[str, dict[tuple[int, ...], ContinuousBound]] = ...) -> VariableMap: ...
    def add_variable(self, label: str, subscripts: tuple[int, ...]) -> int:
        """The id of entry `subscripts` (a tuple of ints) of the variable named `label`; an
        entry seen for the first time receives the next free id.
        """
    def add_int_variable(self, label: str, subscripts: tuple[int, ...], lower: int, upper: int) -> int:
        """As add_variable, for an integer entry; records its bounds in `integer_bound`."""
    def add_cont_variable(self, label: str, subscripts: tuple[int, ...], lower: float, upper: float) -> int:
        """As add_variable, for a continuous entry; records its bounds in `continuous_bound`."""
