"""Plain-Python polynomial over variable ids (dicts and tuples) with the same algorithms as
the native SubstitutedExpression, written with the host's own operators: the tests check
the native arithmetic against it (terms, their order, number types) and bench/polyform.py
measures against it; `value` is the plain-Python value of a polynomial on a sparse sample,
for the evaluation's tests and bench/evaluate.py."""
import math

import numpy as np


def value(sample, poly):
    """The polynomial's value on `sample` (id -> value, absent ids count as 0); a term
    whose variables' product is 0 is 0 whatever its coefficient (no NaN from inf * 0)."""
    result = poly.constant
    for key, c in poly.coeff.items():
        product = 1.0
        for i in key:
            product = product * sample.get(i, 0)
        if product == 0 and _not_finite(c):
            c = type(c)(math.copysign(1.0, c))
        result = result + c * product
    return result


def _not_finite(a):
    return type(a) in (float, np.float64) and not math.isfinite(a)


def _plain_zero(a):
    try:
        return not a != 0
    except (TypeError, ValueError):
        return False


def times_constant(a, b, inplace=False, a_constant=True):
    """a * b where b is a polynomial's constant, and a too unless `a_constant` is false: a
    zero constant contributes no product, so a float inf or NaN beside it counts as 1.0 of
    its type and sign (a zero, not NaN)."""
    if _not_finite(a) and _plain_zero(b):
        a = type(a)(math.copysign(1.0, a))
    elif a_constant and _not_finite(b) and _plain_zero(a):
        b = type(b)(math.copysign(1.0, b))
    if inplace:
        a *= b
        return a
    return a * b


class RefPoly:
    __slots__ = ("coeff", "constant", "order")

    def __init__(self, coeff, constant, order):
        self.coeff = coeff
        self.constant = constant
        self.order = order

    def add(self, other):
        coeff = self.coeff
        for key, value in other.coeff.items():
            if key in coeff:
                coeff[key] += value
            else:
                coeff[key] = value
        self.constant += other.constant
        if other.order > self.order:
            self.order = other.order

    def mul(self, other):
        new = {}
        if self.constant != 0.0:
            for key, value in other.coeff.items():
                new[key] = value * self.constant
        if other.constant != 0.0:
            for key, value in self.coeff.items():
                new[key] = value * other.constant + new.get(key, 0.0)
        for ka, va in self.coeff.items():
            for kb, vb in other.coeff.items():
                key = tuple(sorted(ka + kb))
                if key in new:
                    new[key] += va * vb
                else:
                    new[key] = va * vb
        self.coeff = new
        self.constant = times_constant(self.constant, other.constant, inplace=True)
        self.order += other.order

    def power(self, exponent):
        x = float(exponent)
        if not self.coeff:
            self.constant **= x
            return
        n = float(int(x)) if x == x and abs(x) != float("inf") else x
        if n == 0.0:
            self.coeff, self.constant, self.order = {}, 1, 0
            return
        if not n >= 2.0:
            return
        c = self.constant
        terms = list(self.coeff.items())
        square = {}

        def gain(key, value):
            if key in square:
                square[key] += value
            else:
                square[key] = value

        for i, (ki, wi) in enumerate(terms):
            w2 = 2 * wi
            gain(ki, times_constant(w2, c, a_constant=False))
            for kj, wj in terms[i + 1:]:
                gain(tuple(sorted(ki + kj)), w2 * wj)
            gain(tuple(sorted(ki + ki)), wi ** 2)
        result = RefPoly(square, c ** 2, 2 * self.order)
        for _ in range(int(n) - 2):
            result.mul(self)
        self.coeff, self.constant, self.order = result.coeff, result.constant, result.order


# --- comparing a polynomial with the reference ---------------------------------------

def same_number(a, b):
    """Same type and bits; NaNs only as NaNs: of two NaN operands the host's own float
    arithmetic keeps either sign, as its compiled paths happen to order them (the
    specialised interpreter differs from the number protocol)."""
    import numpy as np

    assert type(a) is type(b), (a, b)
    if isinstance(a, (float, np.floating)) and a != a:
        assert b != b, (a, b)
    elif isinstance(a, (float, np.generic)):
        assert np.asarray(a).tobytes() == np.asarray(b).tobytes(), (a, b)
    else:
        assert a == b, (a, b)


def same_poly(ours, ref):
    """The same keys in the same order (ids of the same types), numbers, constant, order."""
    assert [[type(i) for i in k] for k in ours.coeff] == [[type(i) for i in k] for k in ref.coeff]
    assert list(ours.coeff) == list(ref.coeff)
    for key, value in ours.coeff.items():
        same_number(value, ref.coeff[key])
    same_number(ours.constant, ref.constant)
    same_number(ours.order, ref.order)


def outcome(call):
    """The call's result, or its error as (class, message), and the warnings it gave."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
        except Exception as e:  # compared by the callers: same class and message
            result = (type(e), str(e))
    return result, [(w.category, str(w.message)) for w in caught]
