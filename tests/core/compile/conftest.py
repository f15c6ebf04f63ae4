import sys
from pathlib import Path

import pytest

import formara as fm

# The demo models under examples/ double as test models.
sys.path.insert(0, str(Path(__file__).resolve().parents[3]))


@pytest.fixture
def items():
    """Binary x over the entries of the cost vector c."""

    class Items:
        c = fm.Placeholder("c", ndim=1)
        n = c.len_at(0)
        x = fm.BinaryVar("x", shape=(n,))
        i = fm.Element("i", belong_to=n)

    return Items
