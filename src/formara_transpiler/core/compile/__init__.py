"""The model compiler: substitutable problems, forall expansion, compile_model and the
compiled instance that every backend reads."""
from formara_transpiler.core.compile.artifact import CompiledInstance

__all__ = [
    "CompiledInstance",
]
