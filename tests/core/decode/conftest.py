"""Hand-built compiled instances for the decoders: only the fields they read."""
import enum
import sys
import types

import pytest


def _stand_in_for_missing_neighbours():
    # The decoders import the compiled instance and the condition kinds at load time;
    # until the compiler and the expression tree are built in, these tests run on a
    # minimal stand-in of each so that the decoders can be checked on their own.
    import formara_transpiler.core as core
    import formara_transpiler.core.substitute as substitute

    if not hasattr(substitute, "substitutable_expr"):
        substitute.substitutable_expr = types.SimpleNamespace()
    if not hasattr(substitute.substitutable_expr, "ConstraintKind"):
        kinds = enum.Enum("ConstraintKind", ["EQUAL", "LESSTHANEQUAL", "GREATERTHANEQUAL"])
        substitute.substitutable_expr.ConstraintKind = kinds
    if not hasattr(core, "CompiledInstance"):
        core.CompiledInstance = type("CompiledInstance", (), {})
    try:
        import formara_transpiler.core.compile  # noqa: F401
    except ImportError:
        compile_ns = types.ModuleType("formara_transpiler.core.compile")
        compile_ns.CompiledInstance = core.CompiledInstance
        sys.modules["formara_transpiler.core.compile"] = compile_ns


_stand_in_for_missing_neighbours()

from formara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr  # noqa: E402

KIND = substitutable_expr.ConstraintKind


def poly(coeff, constant=0.0):
    return SubstitutedExpression(coeff, constant, order=1)


class Artifact:
    """What the decoders read of a compiled instance."""

    def __init__(self, objective=None, constraint=(), penalty=(), var_map=None, fixed=None,
                 shapes=None):
        # constraint: iterable of (label, kind, {forall tuple: polynomial})
        self.objective = objective if objective is not None else poly({})
        self.constraint = {label: inst for label, _, inst in constraint}
        self.penalty = dict(penalty)
        conditions = {label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=kind))
                      for label, kind, _ in constraint}
        self.problem = types.SimpleNamespace(constraints=conditions)
        self.var_map = types.SimpleNamespace(var_map=var_map or {})
        self.data = types.SimpleNamespace(fixed_variables=fixed or {})
        self.deci_var_shape = shapes or {}


@pytest.fixture(name="Artifact")
def artifact_class():
    return Artifact


@pytest.fixture(name="poly")
def poly_builder():
    return poly


@pytest.fixture(name="KIND")
def constraint_kind():
    return KIND
