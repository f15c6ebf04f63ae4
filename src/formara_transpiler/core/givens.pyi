# Type stub of the C++ module formara_transpiler.core.givens; written by tools/stubgen.py from the built module.

import numpy as np
from typing import Any, TypeVar
from typing_extensions import disjoint_base

# Bound type variables let a dict built in a variable pass, whose types are narrower than
# the parameter's ({"x": {(0,): 1}} is a dict[str, dict[tuple[int], int]]; dict is invariant).
# numpy integers are index entries and numpy integers and floats values, as for the runtime
# ({(k,): 1 for k in np.flatnonzero(mask)}).
_Index = TypeVar('_Index', bound=tuple[int | np.integer[Any], ...])
_Value = TypeVar('_Value', bound=float | np.integer[Any] | np.floating[Any])


@disjoint_base
class Givens:
    """Instance data of one compilation. The constructor validates the user's input and
    converts it into valid instance data.

    Attributes:
        tensor_data (dict[str, numpy.ndarray]): dense values by placeholder name.
        jagged_data (dict[str, list]): ragged values by placeholder name, as given.
        fixed_variables (dict[str, dict[tuple[int, ...], float]]): fixed values of decision-variable entries.
        indices (dict[str, int]): current element values; changes during compilation.
    """
    tensor_data: Any
    jagged_data: Any
    fixed_variables: dict[str, dict[tuple[int, ...], Any]]
    indices: Any
    def __init__(self, givens: dict[str, Any], fixed_vars: dict[str, dict[_Index, _Value]], ph_names: list[str], indices: dict[str, Any] | None = None) -> None:
        """Validates the user's instance data `givens` (placeholder name -> number, array or
        nested list) and fixed values `fixed_vars` (variable name -> index tuple -> value)
        against the placeholder names `ph_names`; `indices` starts the element values (empty
        when None).
        """
    def get_value(self, uuid: str, subscripts: tuple[int, ...]) -> Any:
        """The value of placeholder `uuid` (a str) at `subscripts` (a tuple of ints; empty for
        the whole value): a number or an array.
        """
    def get_length(self, name: str, subscripts: tuple[int, ...], axis: int) -> int:
        """The length along `axis` (an int) of placeholder `name` (a str) taken at `subscripts`
        (a tuple of ints).
        """
