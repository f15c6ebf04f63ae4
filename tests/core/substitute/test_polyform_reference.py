"""SubstitutedExpression's add, mul and power against the plain-Python polynomial of
reference_polyform, on random chains of operations.

The polynomials mix every number type the maps may hold (host ints small and beyond 64
bits, floats that overflow, vanish or are not numbers, numpy float64, int64 and float32,
booleans, fractions), and some maps take the paths for keys that are not ascending tuples
of host ints (numpy ids, unsorted keys), for dict subclasses and for operands that are not
SubstitutedExpressions. After every step the terms, their order, each number's type and
bits, the warnings numpy gives, the error raised and the identity of the maps must agree.
"""
import math
import random
from fractions import Fraction

import numpy as np
import pytest
from reference_polyform import RefPoly, outcome, same_poly

from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SE

NUMBERS = [0, 1, -3, 2, 2**62, -(2**63), 2**70, 0.0, -0.0, 1.0, 0.5, -2.5, 1e300, 1e-300,
           math.inf, math.nan, np.float64(0.25), np.float64(-2.0), np.float64(0.0),
           np.float64(1e300), np.float64(1e-300), np.int64(3), np.float32(0.5), True,
           Fraction(1, 3)]
EXPONENTS = [2, 2, 2.7, 3, 3.9, 4, 0, 0.5, -0.5, 1, 1.5, -1, -2.5, math.nan, math.inf,
             -math.inf, np.float64(2.0), True]


class Duck:
    """An operand with the three fields and nothing else."""

    def __init__(self, coeff, constant, order):
        self.coeff, self.constant, self.order = coeff, constant, order


class SubDict(dict):
    pass


def random_key(rng, ids):
    key = tuple(sorted(rng.choice(ids) for _ in range(rng.randrange(4))))
    if ids is NUMPY_IDS or rng.random() < 0.9:
        return key
    return key[::-1]  # not ascending


NUMPY_IDS = [np.int64(i) for i in range(5)]


def random_coeff(rng, ids):
    return {random_key(rng, ids): rng.choice(NUMBERS) for _ in range(rng.randrange(6))}


def random_poly(rng, ids):
    coeff = random_coeff(rng, ids)
    order = rng.choice([0, 1, 2, 2.0, np.int64(1)])
    return coeff, rng.choice(NUMBERS), order


def pair(rng, ids, make_dict=dict):
    coeff, constant, order = random_poly(rng, ids)
    return SE(make_dict(coeff), constant, order), RefPoly(dict(coeff), constant, order)


@pytest.mark.parametrize("seed", range(300))
def test_chains_of_operations_match_the_reference(seed):
    rng = random.Random(seed)
    ids = NUMPY_IDS if seed % 10 == 0 else list(range(5))
    make_dict = SubDict if seed % 10 == 1 else dict
    ours, ref = pair(rng, ids, make_dict)
    for _ in range(4):
        # keep the maps small: Fractions and big ints grow with every product
        op = rng.choice(["add", "mul", "mul", "power", "power"] if len(ours.coeff) < 12 else ["add"])
        old_map = ours.coeff
        old_items = list(old_map.items())
        if op == "power":
            x = rng.choice(EXPONENTS)
            result = outcome(lambda: ours.power(x)), outcome(lambda: ref.power(x))
        else:
            kind = rng.random()
            if kind < 0.15:
                other_ours, other_ref = ours, ref  # the receiver itself
            else:
                other_ours, other_ref = pair(rng, ids)
                if kind < 0.3:
                    other_ours = Duck(other_ours.coeff, other_ours.constant, other_ours.order)
            result = (outcome(lambda: getattr(ours, op)(other_ours)),
                      outcome(lambda: getattr(ref, op)(other_ref)))
        assert result[0] == result[1]
        same_poly(ours, ref)
        if op == "add":
            assert ours.coeff is old_map
        elif ours.coeff is not old_map:
            # mul and power give a new map and leave the old one as it was
            assert len(old_map) == len(old_items)
            for (k, v), (k0, v0) in zip(old_map.items(), old_items):
                assert k == k0 and v is v0
            if make_dict is SubDict:
                assert type(ours.coeff) is dict
        if result[0][0] is not None:  # an error ends the chain
            break


@pytest.mark.parametrize("coeff, constant", [
    ({(0,): 1e200, (1,): 2.0}, 1.0),           # a float square overflows
    ({(0,): 1.0}, 1e200),                       # the constant's square overflows
    ({(0,): np.float64(1e200)}, 0.0),           # numpy gives inf with a warning
    ({(0,): 2**40, (0, 1): -(2**40)}, 2**40),   # int products leave 64 bits
])
def test_power_and_self_product_at_the_edges_of_the_number_types(coeff, constant):
    for op in ("power", "mul"):
        ours, ref = SE(dict(coeff), constant, 1), RefPoly(dict(coeff), constant, 1)
        call = (lambda p: p.power(2)) if op == "power" else (lambda p: p.mul(p))
        assert outcome(lambda: call(ours)) == outcome(lambda: call(ref))
        same_poly(ours, ref)
