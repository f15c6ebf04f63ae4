# Type stub of the C++ module formara_transpiler.core.compile.unroll; written by tools/stubgen.py from the built module.

from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.variable_map import VariableMap as VariableMap


def unroll(forall, data) -> list:
    """Every binding of the forall list `forall` ((Element, condition) pairs) under the
    instance data `data` (Givens), in order: per binding, the list of the elements' values.
    """
