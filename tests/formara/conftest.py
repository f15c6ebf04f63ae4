import pytest

import formara as fm


@pytest.fixture
def m():
    """A small vocabulary of nodes shared by the tests."""

    class M:
        n = fm.Placeholder("n")
        d = fm.Placeholder("d", ndim=2)
        E = fm.Placeholder("E", ndim=2)
        x = fm.BinaryVar("x", shape=(n, n))
        y = fm.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=5)
        i = fm.Element("i", belong_to=n)
        j = fm.Element("j", belong_to=n)
        t = fm.Element("t", belong_to=fm.Range(1, n))

    return M
