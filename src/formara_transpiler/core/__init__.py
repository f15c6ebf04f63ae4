"""The transpiler's core: instance data, polynomials, expression trees, the compiler
and the decoders. Names are bound in dependency order."""
from formara_transpiler.core.variable_map import VariableMap, IntegerBound
from formara_transpiler.core.givens import Givens
from formara_transpiler.core.compile import CompiledInstance
from formara_transpiler.core.substitute import substitutable_expr
from formara_transpiler.core.compile.compile import compile_model

__all__ = [
    "VariableMap", "IntegerBound", "Givens", "CompiledInstance", "substitutable_expr",
    "compile_model",
]
