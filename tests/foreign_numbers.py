"""Script text shared by the crash reproductions of the readers of compiled polynomials (the
evaluation, the decoders, the backends): a number whose conversions and arithmetic run
Python code once, and polynomials whose terms stay native until Python code reads their map,
as a compiled instance holds them. Reading `coeff` of such a polynomial makes the map and
drops the native terms, which is what the code run inside a reader does here."""

PRELUDE = '''
import ctypes
import numbers
from formara_transpiler.core.substitute import SubstitutedExpression

try:
    # freed C++ memory is overwritten too, as the debug hooks overwrite the host's (glibc)
    ctypes.CDLL(None).mallopt(-6, 0xA5)  # M_PERTURB
except Exception:  # no glibc: the host's own hooks only
    pass

N = 2000


class Sneaky:
    """Acts as the number `v`; the first conversion of it or arithmetic with it runs `effect`
    (while none is set, a product with 1 and a sum with 0 give the object itself back, so
    that it can be placed among a polynomial's terms)."""

    def __init__(self, v, effect=None):
        self.v, self.effect = v, effect

    def _run(self):
        effect, self.effect = self.effect, None
        if effect is not None:
            effect()

    def __float__(self):
        self._run()
        return float(self.v)

    def __mul__(self, other):
        if self.effect is None and other == 1:
            return self
        self._run()
        return self.v * other

    __rmul__ = __mul__

    def __add__(self, other):
        if self.effect is None and other == 0:
            return self
        self._run()
        return self.v + other

    __radd__ = __add__

    def __neg__(self):
        self._run()
        return -self.v

    def __eq__(self, other):
        return self.v == other

    def __ne__(self, other):
        return self.v != other

    def __lt__(self, other):
        return self.v < other

    def __le__(self, other):
        return self.v <= other

    def __gt__(self, other):
        return self.v > other

    def __ge__(self, other):
        return self.v >= other

    def __hash__(self):
        return hash(self.v)


numbers.Real.register(Sneaky)


def native(coeff, constant=0.0, order=1):
    """A polynomial with the terms of `coeff`, held natively until its map is read."""
    p = SubstitutedExpression(coeff, constant, order=order)
    p.mul(SubstitutedExpression({}, 1, order=0))
    return p


def ones(first):
    """N terms (i,) with coefficient 1.0, the first one `first`."""
    coeff = {(i,): 1.0 for i in range(N)}
    coeff[(0,)] = first
    return coeff
'''
