"""Hand-built compiled instances for the decoders: only the fields they read."""
import types

import pytest

from formara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr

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
