# Type stub of the C++ module formara_transpiler.core.decode.tally; written by tools/stubgen.py from the built module.

import numpy as np
from typing import Any, TypeVar
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression

# Bound type variables let a sample built in a variable pass ({0: 1} is a dict[int, int];
# dict is invariant), with numpy integers as ids and numpy integers and floats as values.
_Id = TypeVar('_Id', bound=int | np.integer[Any])
_Value = TypeVar('_Value', bound=float | np.integer[Any] | np.floating[Any])


def tally(deci_var: dict[_Id, _Value], subs_expr: SubstitutedExpression) -> float:
    """Value of the polynomial `subs_expr` on the sparse sample `deci_var` (a dict from
    variable id to value; absent ids count as 0).
    """
