"""Mixed-integer backend: a compiled instance as a mip model, and the solved model back
into a sample set."""
from formara_transpiler.core.mip.linprog import MIPBuilder, transpile_linprog

__all__ = [
    "MIPBuilder", "transpile_linprog",
]
