"""Binary models, their normalisation and the multilinear reduction."""
import math

import pytest

from formara_transpiler.core.pubo import BinaryModel, binary_multiply_reduction, subs_ir_to_binary
from formara_transpiler.core.substitute import SubstitutedExpression


def identity(coeff, constant):
    return coeff, constant


@pytest.mark.parametrize(
    "coeff, expected",
    [
        ({}, {}),
        ({(3, 3): 1.5}, {(3,): 1.5}),
        ({(2, 1): 1}, {(1, 2): 1.0}),
        ({(): 2}, {(): 2.0}),
        ({(1, 2): 1.0, (1, 1, 2): 2.0, (2, 2): 3.0}, {(1, 2): 3.0, (2,): 3.0}),
        ({(5,): 1.0, (5, 5): -1.0}, {(5,): 0.0}),
        ({(9, 4, 9, 4, 1): 2.0}, {(1, 4, 9): 2.0}),
        ({tuple(range(20, 0, -1)) + (5,): 1}, {tuple(range(1, 21)): 1.0}),
        # keys that are not tuples of small ints go the general way
        ({(2 ** 70, 1, 2 ** 70): 1.0}, {(1, 2 ** 70): 1.0}),
        ({frozenset({3, 1}): 1.0}, {(1, 3): 1.0}),
    ],
)
def test_reduction(coeff, expected):
    before = dict(coeff)
    out = binary_multiply_reduction(coeff)
    assert out == expected
    assert list(out) == list(expected)
    assert all(type(v) is float for v in out.values())
    assert coeff == before


def test_reduction_errors():
    with pytest.raises(TypeError, match=r"Argument 'coeff' has incorrect type \(expected dict, got list\)"):
        binary_multiply_reduction([])
    with pytest.raises(TypeError):
        binary_multiply_reduction({(1, "a"): 1.0})
    with pytest.raises(TypeError):
        binary_multiply_reduction({3: 1.0})


def test_subs_ir_to_binary_identity_keeps_the_polynomial():
    poly = SubstitutedExpression({(0, 0): 2.0, (0, 1): 1.0}, 3, order=1)
    model = subs_ir_to_binary(poly, identity)
    assert model == BinaryModel({(0,): 2.0, (0, 1): 1.0}, 3)
    assert type(model.constant) is int
    assert poly.coeff == {(0, 0): 2.0, (0, 1): 1.0}
    # even an encoder that hands back the polynomial's own map gets a new one
    same = SubstitutedExpression({(0,): 1.0}, 0.0, order=1)
    assert subs_ir_to_binary(same, identity).coeff is not same.coeff


def test_subs_ir_to_binary_encoder_results():
    poly = SubstitutedExpression({(0,): 1.0}, 0.0, order=1)
    with pytest.raises(ValueError, match="too many values to unpack"):
        subs_ir_to_binary(poly, lambda c, k: (c, k, 1))
    with pytest.raises(ZeroDivisionError):
        subs_ir_to_binary(poly, lambda c, k: 1 / 0)
    assert subs_ir_to_binary(subs_ir=poly, encoder=lambda c, k: ({(1, 1): 2}, 5)) == BinaryModel({(1,): 2.0}, 5)


def test_binary_model_is_a_record():
    a = BinaryModel({(0,): 1.0}, 2.0)
    assert a == BinaryModel(coeff={(0,): 1.0}, constant=2.0)
    assert a != BinaryModel({(0,): 1.0}, 3.0)
    assert repr(a) == "BinaryModel(coeff={(0,): 1.0}, constant=2.0)"
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        BinaryModel({})


@pytest.mark.parametrize(
    "coeff, constant, args, divisor, after",
    [
        ({(0,): 2.0, (1,): -4.0}, 1.0, (), 4.0, ({(0,): 0.5, (1,): -1.0}, 0.25)),
        ({(0,): 2.0}, 8.0, (), 8.0, ({(0,): 0.25}, 1.0)),
        ({(0,): 2.0}, -8.0, (), 2.0, ({(0,): 1.0}, -4.0)),
        ({(0,): 0.0}, -1.0, (), 0.0, ({(0,): 0.0}, -1.0)),
        ({(0,): 0.0}, 2.0, (), 2.0, ({(0,): 0.0}, 1.0)),
        ({}, 7.0, (2.0,), 0.0, ({}, 7.0)),
        ({}, 7.0, ("no number",), 0.0, ({}, 7.0)),
        ({(0,): 1.0}, 4.0, (-2.0,), -2.0, ({(0,): -0.5}, -2.0)),
        ({(0,): 1.0}, 4.0, (0,), 0.0, ({(0,): 1.0}, 4.0)),
        ({(0,): 1.0}, 4, ("2",), 2.0, ({(0,): 0.5}, 2.0)),
    ],
)
def test_normalize(coeff, constant, args, divisor, after):
    model = BinaryModel(coeff, constant)
    result = model.normalize(*args)
    assert type(result) is float and result == divisor
    assert (model.coeff, model.constant) == after


def test_normalize_nan_coefficient_makes_the_constant_the_divisor():
    # the largest magnitude is NaN, which is not greater than the constant
    model = BinaryModel({(0,): 2.0, (1,): float("nan"), (2,): -3.0}, 0.5)
    assert model.normalize() == 0.5
    assert model.coeff[(0,)] == 4.0 and math.isnan(model.coeff[(1,)]) and model.coeff[(2,)] == -6.0
    assert model.constant == 1.0


def test_normalize_replaces_the_map_and_keeps_the_old_one():
    old = {(1,): 3.0, (0,): -6.0}
    model = BinaryModel(old, 0)
    assert model.normalize(factor=3) == 3.0
    assert model.coeff is not old and old == {(1,): 3.0, (0,): -6.0}
    assert list(model.coeff.items()) == [((1,), 1.0), ((0,), -2.0)]
    assert model.normalize() == 2.0  # each call divides again
    assert model.coeff == {(1,): 0.5, (0,): -1.0}


@pytest.mark.parametrize("factor, error", [("x", ValueError), ([1], TypeError)])
def test_normalize_bad_factor_changes_nothing(factor, error):
    model = BinaryModel({(0,): 2.0}, 1.0)
    with pytest.raises(error):
        model.normalize(factor)
    assert model == BinaryModel({(0,): 2.0}, 1.0)
