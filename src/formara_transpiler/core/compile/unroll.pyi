# Type stub of the C++ module formara_transpiler.core.compile.unroll; written by tools/stubgen.py from the built module.

import formara_transpiler.core.substitute.substitutable_expr as subs_expr
from typing import Any, TypeVar
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.variable_map import VariableMap as VariableMap

# A bound type variable lets a list built in a variable pass ([(i, TrueCondition())] is a
# list[tuple[Element, TrueCondition]]; list is invariant).
_Binding = TypeVar('_Binding', bound=tuple[subs_expr.Element, subs_expr.SubstitutableCondition])


def unroll(forall: list[_Binding], data: Givens) -> list[list[Any]]:
    """Every binding of the forall list `forall` ((Element, condition) pairs) under the
    instance data `data` (Givens), in order: per binding, the list of the elements' values.
    """
