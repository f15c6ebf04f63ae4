# Type stub of the C++ module formara_transpiler.core.decode.tally; written by tools/stubgen.py from the built module.

from typing import TypeVar
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression

# A bound type variable lets a sample built in a variable pass ({0: 1} is a dict[int, int];
# dict is invariant).
_Value = TypeVar('_Value', bound=float)


def tally(deci_var: dict[int, _Value], subs_expr: SubstitutedExpression) -> float:
    """Value of the polynomial `subs_expr` on the sparse sample `deci_var` (a dict from
    variable id to value; absent ids count as 0).
    """
