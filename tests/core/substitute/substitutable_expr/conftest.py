import pytest

from formara_transpiler.core import Givens, VariableMap


@pytest.fixture
def vm():
    return VariableMap({}, 0, {}, {})


@pytest.fixture
def make_givens():
    def make(values=None, fixed=None, indices=None):
        values = values or {}
        return Givens(values, fixed or {}, list(values), indices=indices if indices is not None else {})
    return make


@pytest.fixture
def givens(make_givens):
    return make_givens()
