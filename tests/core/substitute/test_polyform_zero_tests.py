"""The zero tests of the polynomial and of tally (is a coefficient, a constant or a product
zero?) count a value that has no single truth value (an array) as non-zero. Any other error
that a number raises there belongs to the caller: KeyboardInterrupt and a user's own
exception propagate, where they were once dropped and a result came back."""
import math

import numpy as np
import pytest

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.decode.tally import tally
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as P
from formara_transpiler.core.substitute.substitutable_expr import (
    Monadic, SubstitutableExpr, UnaryOpeKind)

INF = math.inf


class Mine(Exception):
    pass


def refusing(exc):
    """A number whose comparison with an int (the zero tests' `== 0`, `!= 0`) raises `exc`;
    with anything else it compares by identity, and its arithmetic gives itself."""
    class Refusing:
        def __eq__(self, o):
            if type(o) is int:
                raise exc
            return o is self

        def __ne__(self, o):
            if type(o) is int:
                raise exc
            return o is not self

        __hash__ = object.__hash__

        def __mul__(self, o):
            return self

        __rmul__ = __add__ = __radd__ = __pow__ = __mul__

    return Refusing()


class Given(SubstitutableExpr):
    """A node whose substitution is the polynomial it was given."""

    def __init__(self, poly):
        super().__init__()
        self.poly = poly

    def _substitute(self, var_map, givens):
        return self.poly

    def __str__(self):
        return "given"


def absolute_value_of(poly):
    # abs takes a constant operand: the operand's coefficients are tested for zero
    node = Monadic(Given(poly), UnaryOpeKind.ABS)
    return node.substitute(VariableMap({}, 0, {}, {}), Givens({}, {}, [], indices={}))


# Each: the zero test reached with the number `n` (where it is the product, the constant
# or the coefficient tested), by a public call.
PLACES = {
    "tally, a product beside an infinite coefficient":
        lambda n: tally({0: n}, P({(0,): INF}, 0.0, 1)),
    "power, the constant beside an infinite coefficient":
        lambda n: P({(0,): INF}, n, 1).power(2),
    "mul, the operand's constant beside the receiver's infinite one":
        lambda n: P({(0,): 1.0}, INF, 1).mul(P({(1,): 1.0}, n, 1)),
    "mul, the receiver's constant beside the operand's infinite one":
        lambda n: P({(0,): 1.0}, n, 1).mul(P({(1,): 1.0}, INF, 1)),
    "a constant operand's term test":
        lambda n: absolute_value_of(P({(0,): n}, 0, 1)),
}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, Mine])
@pytest.mark.parametrize("place", PLACES.values(), ids=PLACES.keys())
def test_an_error_of_a_zero_test_propagates(place, exc):
    with pytest.raises(exc):
        place(refusing(exc))


def test_the_issue_number_in_tally():
    class N:
        def __mul__(self, o):
            return self

        __rmul__ = __add__ = __radd__ = __mul__

        def __eq__(self, o):
            raise KeyboardInterrupt

        __hash__ = object.__hash__

    with pytest.raises(KeyboardInterrupt):
        tally({0: N()}, P({(0,): INF}, 0.0, 1))


def test_an_array_counts_as_non_zero():
    # (the one error a zero test drops: an array has no single truth value)
    with np.errstate(invalid="ignore"):
        got = tally({0: np.array([0.0, 1.0])}, P({(0,): INF}, 0.0, 1))
        p = P({(0,): INF}, np.array([0.0, 2.0]), 1)
        p.power(2)
    np.testing.assert_array_equal(got, [np.nan, INF])
    np.testing.assert_array_equal(p.coeff[(0,)], [np.nan, INF])
    with pytest.raises(Exception, match="abs needs a constant operand"):
        absolute_value_of(P({(0,): np.array([0.0, 1.0])}, 0, 1))


def test_a_zero_test_that_empties_the_map_stops_the_walk():
    # the first coefficient is a zero whose comparison drops the other, non-zero, term: a
    # walk that read on would find no term left and take the operand for a constant
    class Dropping:
        def __ne__(self, o):
            coeff.pop((1,), None)
            return False

        def __eq__(self, o):
            return not self.__ne__(o)

        __hash__ = object.__hash__

    coeff = {(0,): Dropping(), (1,): 1.0}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        absolute_value_of(P(coeff, 0, 1))
