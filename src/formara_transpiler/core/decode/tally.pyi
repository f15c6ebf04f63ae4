# Type stub of the C++ module formara_transpiler.core.decode.tally; written by tools/stubgen.py from the built module.

from typing import Mapping
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression


def tally(deci_var: Mapping[int, float], subs_expr: SubstitutedExpression) -> float:
    """Value of the polynomial `subs_expr` on the sparse sample `deci_var` (a dict from
    variable id to value; absent ids count as 0).
    """
