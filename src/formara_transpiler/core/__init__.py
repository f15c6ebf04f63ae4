"""The transpiler's core: instance data, polynomials, expression trees, the compiler
and the decoders. Names are bound in dependency order."""
from formara_transpiler.core.variable_map import VariableMap, IntegerBound
from formara_transpiler.core.givens import Givens
