import collections.abc
import math
import sys

import numpy as np
import pytest

from formara_transpiler.core.substitute import SubstitutedExpression as SE
from formara_transpiler.core.substitute.polyform import SubstitutedExpression
from reference_polyform import RefPoly, same_poly


def P(coeff, constant=0.0, order=None):
    if order is None:
        order = max((len(k) for k in coeff), default=0)
    return SE(coeff, constant, order)


def items(p):
    return list(p.coeff.items())


def test_namespace_reexports_the_class():
    assert SE is SubstitutedExpression
    assert SE.__module__ == "formara_transpiler.core.substitute.polyform"
    assert SE.__qualname__ == "SubstitutedExpression"


# --- construction and record behaviour -----------------------------------------------


def test_constructor_keeps_the_objects_given():
    coeff, constant, order = {(0,): 1}, np.float32(2.5), 1
    p = SE(coeff, constant, order)
    assert p.coeff is coeff and p.constant is constant and p.order is order
    q = SE(order=order, constant=constant, coeff=coeff)
    assert q.coeff is coeff and q == p


def test_fields_are_writable():
    p = SE({}, 0.0, 0)
    p.coeff, p.constant, p.order = {(1,): 2.0}, 3, 1
    assert (p.coeff, p.constant, p.order) == ({(1,): 2.0}, 3, 1)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (SE({(0,): 1.0, (1,): 2.0}, 0.0, 1), SE({(1,): 2.0, (0,): 1.0}, 0.0, 1), True),
        (SE({}, 0, 0), SE({}, 0.0, 0), True),
        (SE({(0,): 1}, 0, 1), SE({(0,): 1.0}, 0, 1), True),
        (SE({}, 0.0, 0), SE({}, 0.0, 1), False),
        (SE({(0,): 1.0}, 0.0, 1), SE({(0,): 2.0}, 0.0, 1), False),
        (SE({}, 1.0, 0), SE({}, 2.0, 0), False),
    ],
)
def test_equality_compares_the_fields(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is not equal


def test_equality_with_other_classes_falls_back_to_identity():
    class Sub(SE):
        pass

    p = SE({}, 0.0, 0)
    s = Sub({}, 0.0, 0)
    assert p != s and s != p
    assert p != ({}, 0.0, 0)
    assert s == s


def test_seen_by_the_dataclasses_module():
    import dataclasses

    p = SE({(0,): 1.0}, 2.0, 1)
    assert dataclasses.is_dataclass(p)
    assert [f.name for f in dataclasses.fields(p)] == ["coeff", "constant", "order"]
    assert dataclasses.asdict(p) == {"coeff": {(0,): 1.0}, "constant": 2.0, "order": 1}
    assert dataclasses.replace(p, constant=3.0) == SE({(0,): 1.0}, 3.0, 1)
    if sys.version_info >= (3, 13):  # where data classes have __replace__, for copy.replace
        import copy

        assert copy.replace(p, constant=3.0) == SE({(0,): 1.0}, 3.0, 1)
        with pytest.raises(TypeError):
            copy.replace(p, degree=1)


def test_not_hashable_and_not_ordered():
    p = SE({}, 0.0, 0)
    with pytest.raises(TypeError):
        hash(p)
    with pytest.raises(TypeError):
        p < SE({}, 0.0, 0)


@pytest.mark.parametrize(
    "p, text",
    [
        (SE({(0, 1): 2.0}, 0.0, 2), "SubstitutedExpression(coeff={(0, 1): 2.0}, constant=0.0, order=2)"),
        (SE({}, 3, 0), "SubstitutedExpression(coeff={}, constant=3, order=0)"),
        (SE({(2,): np.float64(1.5)}, "c", 1),
         f"SubstitutedExpression(coeff={{(2,): {np.float64(1.5)!r}}}, constant='c', order=1)"),
    ],
)
def test_text_form(p, text):
    assert repr(p) == text
    assert str(p) == text


def test_text_form_of_a_subclass_uses_its_name():
    class Poly(SE):
        pass

    assert repr(Poly({}, 1.0, 0)) == "test_text_form_of_a_subclass_uses_its_name.<locals>.Poly(coeff={}, constant=1.0, order=0)"


# --- is_constant ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "p, expected",
    [
        (SE({}, 5.0, 0), True),
        (SE({}, 5.0, 1), False),
        (SE({(0,): 0.0}, 5.0, 0), False),
        (SE({(0,): 1.0}, 0.0, 1), False),
        # the order is tested first, so a map that has no length is never looked at
        (SE(None, 0.0, 1), False),
    ],
)
def test_is_constant(p, expected):
    assert p.is_constant() is expected


# --- add ------------------------------------------------------------------------------


def test_add_merges_in_place_and_appends_new_keys_in_operand_order():
    coeff = {(1,): 1.0, (0,): 2.0}
    p = SE(coeff, 1.0, 1)
    p.add(SE({(2, 3): 4.0, (0,): 3.0, (5,): 1.0}, 2.5, 2))
    assert p.coeff is coeff
    assert items(p) == [((1,), 1.0), ((0,), 5.0), ((2, 3), 4.0), ((5,), 1.0)]
    assert p.constant == 3.5 and p.order == 2


def test_add_stores_the_operands_value_objects_themselves():
    v = np.float64(2.0)
    p = SE({}, 0.0, 0)
    p.add(SE({(0,): v}, 0.0, 1))
    assert p.coeff[(0,)] is v


def test_add_returns_none_and_leaves_the_operand():
    other_coeff = {(0,): 1.0}
    other = SE(other_coeff, 1.0, 1)
    p = SE({(0,): 1.0}, 0.0, 1)
    assert p.add(other) is None
    assert other.coeff is other_coeff and items(other) == [((0,), 1.0)]
    assert other.constant == 1.0


@pytest.mark.parametrize(
    "coeff, other_coeff, expected",
    [
        ({(0,): 1}, {(0,): 2}, {(0,): 3}),
        ({(0,): 1}, {(0,): 2.0}, {(0,): 3.0}),
        ({(0,): np.float32(1)}, {(0,): 2.0}, {(0,): np.float32(1) + 2.0}),
    ],
)
def test_add_keeps_number_types(coeff, other_coeff, expected):
    p = SE(coeff, 1, 0)
    p.add(SE(other_coeff, 2, 0))
    assert p.coeff == expected
    assert [type(v) for v in p.coeff.values()] == [type(v) for v in expected.values()]
    assert p.constant == 3 and type(p.constant) is int


def test_add_keeps_entries_that_sum_to_zero():
    p = SE({(0,): 1.0}, 0.0, 1)
    p.add(SE({(0,): -1.0}, 0.0, 1))
    assert items(p) == [((0,), 0.0)]


@pytest.mark.parametrize("receiver_first", [True, False])
def test_add_takes_the_larger_order_and_empty_map_changes_only_constant(receiver_first):
    x0 = SE({(0,): 1.0}, 0.0, 1)
    three = SE({}, 3.0, 0)
    a, b = (x0, three) if receiver_first else (three, x0)
    a.add(b)
    assert a.order == 1 and a.constant == 3.0
    assert items(a) == [((0,), 1.0)]


def test_add_keeps_the_receivers_order_object_unless_strictly_greater():
    order = 2.0
    p = SE({}, 0.0, order)
    p.add(SE({}, 0.0, 2))
    assert p.order is order


def test_add_to_itself_doubles():
    coeff = {(0,): 1.0, (1, 2): 3.0}
    p = SE(coeff, 2.0, 2)
    p.add(p)
    assert p.coeff is coeff
    assert items(p) == [((0,), 2.0), ((1, 2), 6.0)]
    assert p.constant == 4.0 and p.order == 2


class Duck:
    def __init__(self, coeff, constant, order):
        self.coeff, self.constant, self.order = coeff, constant, order


def test_add_accepts_any_object_with_the_three_fields():
    p = SE({(0,): 1.0}, 0.0, 1)
    p.add(Duck({(1,): 2.0}, 1.0, 3))
    assert items(p) == [((0,), 1.0), ((1,), 2.0)] and p.constant == 1.0 and p.order == 3


def test_add_failure_keeps_what_was_written():
    class NoConstant:
        coeff = {(1,): 2.0}
        order = 1

    p = SE({(0,): 1.0}, 0.0, 1)
    with pytest.raises(AttributeError):
        p.add(NoConstant())
    assert items(p) == [((0,), 1.0), ((1,), 2.0)] and p.constant == 0.0


def test_add_operand_with_coeff_none_raises_attribute_error():
    p = SE({}, 0.0, 0)
    with pytest.raises(AttributeError):
        p.add(SE(None, 0.0, 0))


# --- mul ------------------------------------------------------------------------------


def x(i, constant=0.0):
    return SE({(i,): 1.0}, constant, 1)


@pytest.mark.parametrize(
    "a, b, expected_items, constant, order",
    [
        # receiver constant zero: B's terms are not scaled in
        (x(0), x(1, 3.0), [((0,), 3.0), ((0, 1), 1.0)], 0.0, 2),
        (SE({(5,): 1.0}, 2.0, 1), SE({(1,): 4.0}, 0.0, 1), [((1,), 8.0), ((1, 5), 4.0)], 0.0, 2),
        (x(3), x(1), [((1, 3), 1.0)], 0.0, 2),
        (x(0), x(0), [((0, 0), 1.0)], 0.0, 2),
        (SE({}, 2.0, 0), SE({}, 3.5, 0), [], 7.0, 0),
        (SE({}, 2, 1), SE({}, 3, 2), [], 6, 3),
        # B's keys first, then A's keys that are new, then the products
        (SE({(0,): 1.0, (1,): 2.0}, 1.0, 1), SE({(1,): 3.0, (2,): 1.0}, 2.0, 1),
         [((1,), 7.0), ((2,), 1.0), ((0,), 2.0), ((0, 1), 3.0), ((0, 2), 1.0), ((1, 1), 6.0), ((1, 2), 2.0)],
         2.0, 2),
    ],
)
def test_mul(a, b, expected_items, constant, order):
    old = a.coeff
    old_items = items(a)
    assert a.mul(b) is None
    assert items(a) == expected_items
    assert a.constant == constant and type(a.constant) is type(constant)
    assert a.order == order
    assert a.coeff is not old and list(old.items()) == old_items


def test_mul_products_merge_and_zero_products_stay():
    a = SE({(0,): 1.0, (1,): 0.0}, 0.0, 1)
    a.mul(SE({(1,): 2.0, (0,): 1.0}, 0.0, 1))
    assert items(a) == [((0, 1), 2.0 + 0.0), ((0, 0), 1.0), ((1, 1), 0.0)]


@pytest.mark.parametrize("zero", [0, 0.0, -0.0, np.float64(0.0)])
def test_mul_zero_constants_skip_the_scaled_terms(zero):
    a = SE({(0,): 1.0}, zero, 1)
    a.mul(SE({(1,): 1.0}, zero, 1))
    assert items(a) == [((0, 1), 1.0)]


def test_mul_nan_constant_counts_as_nonzero():
    a = SE({(0,): 1.0}, math.nan, 1)
    a.mul(SE({(1,): 1.0}, 0.0, 1))
    assert list(a.coeff) == [(1,), (0, 1)]
    assert math.isnan(a.coeff[(1,)])


# A zero constant contributes no product: a constant that is not finite beside it gives the
# zero a finite number of its sign gives (key (1, 0) is not ascending: the map is taken
# term by term as a Python dict).
@pytest.mark.parametrize("a, b, terms, constant", [
    (P({}, math.inf), P({(0,): 1.0}, 0), [((0,), math.inf)], 0.0),
    (P({(0,): 1.0}, 0), P({}, -math.inf), [((0,), -math.inf)], -0.0),
    (P({(0,): 1.0}, 0.0), P({}, np.float64(math.nan)), [((0,), math.nan)], np.float64(0.0)),
    (P({(1, 0): 1.0}, 0.0), P({}, math.inf), [((1, 0), math.inf)], 0.0),
    (P({}, math.inf), P({}, 0), [], 0.0),
])
def test_mul_zero_constant_beside_one_that_is_not_finite(a, b, terms, constant):
    a.mul(b)
    assert [k for k, _ in items(a)] == [k for k, _ in terms]
    np.testing.assert_equal([v for _, v in items(a)], [v for _, v in terms])
    assert type(a.constant) is type(constant)
    assert np.asarray(a.constant).tobytes() == np.asarray(constant).tobytes()


# 2 w c under the key of term w: zero when the constant c is zero; a zero coefficient
# beside an infinite constant is a product like any other
@pytest.mark.parametrize("coeff, constant, first", [
    ({(0,): math.inf}, 0.0, 0.0),
    ({(1, 0): math.inf}, 0.0, 0.0),
    ({(0,): 0.0}, math.inf, math.nan),
])
def test_power_zero_constant_beside_an_infinite_coefficient(coeff, constant, first):
    p = P(coeff, constant)
    p.power(2)
    (key,) = coeff
    assert list(p.coeff)[0] == key
    np.testing.assert_equal(list(p.coeff.values())[0], first)
    np.testing.assert_equal(p.constant, constant ** 2)


def test_mul_keeps_number_types():
    a = SE({(0,): 2}, 3, 1)
    a.mul(SE({(1,): 5}, 7, 1))
    # the receiver's terms scaled by B's constant are added to the float 0.0
    assert items(a) == [((1,), 15), ((0,), 14.0), ((0, 1), 10)]
    assert [type(v) for v in a.coeff.values()] == [int, float, int]
    assert a.constant == 21 and type(a.constant) is int


def test_mul_with_numpy_values():
    a = SE({(0,): np.float32(2.0)}, 0.0, 1)
    a.mul(SE({(1,): np.int64(3)}, 0.0, 1))
    assert type(a.coeff[(0, 1)]) is np.float64 or isinstance(a.coeff[(0, 1)], np.floating)
    assert a.coeff[(0, 1)] == 6.0


def test_mul_by_itself_squares():
    p = SE({(0,): 1.0, (1,): 1.0, (0, 1): 1.0}, 5.0, 2)
    p.mul(p)
    assert p.coeff == {(0,): 10.0, (0, 1): 12.0, (0, 0, 1): 2.0, (0, 0): 1.0, (1,): 10.0,
                       (0, 1, 1): 2.0, (1, 1): 1.0, (0, 0, 1, 1): 1.0}
    assert p.constant == 25.0 and p.order == 4


def test_mul_constant_without_truth_value_fails_before_changing():
    coeff = {(0,): 1.0}
    a = SE(coeff, np.array([1.0, 2.0]), 1)
    with pytest.raises(ValueError):
        a.mul(x(1))
    assert a.coeff is coeff and items(a) == [((0,), 1.0)]


def test_mul_accepts_any_object_with_the_three_fields():
    a = x(2, 1.0)
    a.mul(Duck({(1,): 2.0}, 0.0, 1))
    assert items(a) == [((1,), 2.0), ((1, 2), 2.0)] and a.order == 2


# --- power ----------------------------------------------------------------------------


def poly_x0_x1_x0x1_5():
    return SE({(0,): 1.0, (1,): 1.0, (0, 1): 1.0}, 5.0, 2)


def test_power_2_expands_in_its_own_order():
    p = poly_x0_x1_x0x1_5()
    assert p.power(2) is None
    assert items(p) == [((0,), 10.0), ((0, 1), 12.0), ((0, 0, 1), 2.0), ((0, 0), 1.0), ((1,), 10.0),
                        ((0, 1, 1), 2.0), ((1, 1), 1.0), ((0, 0, 1, 1), 1.0)]
    assert p.constant == 25.0 and p.order == 4


def test_power_2_and_mul_agree_up_to_order():
    p, q = poly_x0_x1_x0x1_5(), poly_x0_x1_x0x1_5()
    p.power(2)
    q.mul(q)
    assert p == q and list(p.coeff) != list(q.coeff)


def test_power_3_keeps_zero_entries():
    p = x(0)
    p.power(3)
    assert items(p) == [((0, 0), 0.0), ((0, 0, 0), 1.0)]
    assert p.constant == 0.0 and p.order == 3


@pytest.mark.parametrize("op, coeff, operand", [
    ("power", {(): 2.0}, 2),
    ("power", {(): 2.0}, 3),
    ("power", {(): 2.0, (0,): 1.0}, 2),
    ("mul", {(): 2.0}, {(): 3.0}),
    ("mul", {(): 2.0}, {(0,): 3.0, (): 1.0}),
    ("add", {(): 2.0}, {(): 3.0}),
])
def test_the_empty_key_takes_part_like_any_other(op, coeff, operand):
    ours, ref = SE(dict(coeff), 1.0, 0), RefPoly(dict(coeff), 1.0, 0)
    if op == "power":
        ours.power(operand)
        ref.power(operand)
    else:
        getattr(ours, op)(SE(dict(operand), 1.0, 1))
        getattr(ref, op)(RefPoly(dict(operand), 1.0, 1))
    same_poly(ours, ref)


def cube_by_mul(p):
    q = SE(dict(p.coeff), p.constant, p.order)
    r = SE(dict(p.coeff), p.constant, p.order)
    r.power(2)
    r.mul(q)
    return r


@pytest.mark.parametrize("exponent, times", [(2.7, 2), (2, 2), (3.9, 3), (3, 3), (4, 4), (np.float64(3.0), 3)])
def test_power_truncates_exponents_from_two(exponent, times):
    p = SE({(0,): 2.0, (1,): -1.0}, 1.5, 1)
    expected = SE({(0,): 2.0, (1,): -1.0}, 1.5, 1)
    expected.power(2)
    for _ in range(times - 2):
        expected.mul(SE({(0,): 2.0, (1,): -1.0}, 1.5, 1))
    p.power(exponent)
    assert items(p) == items(expected)
    assert p.constant == expected.constant and p.order == times


@pytest.mark.parametrize("exponent", [1, 1.5, 1.999, -1, -2.5, math.nan, -math.inf])
def test_power_leaves_polynomial_with_terms_unchanged(exponent):
    coeff = {(0,): 1.0}
    p = SE(coeff, 2.0, 1)
    p.power(exponent)
    assert p.coeff is coeff and items(p) == [((0,), 1.0)] and p.constant == 2.0 and p.order == 1


@pytest.mark.parametrize("exponent", [0, 0.9, -0.5, -0.999, 0.0, -0.0])
def test_power_below_one_in_magnitude_gives_integer_one(exponent):
    coeff = {(0,): 1.0}
    p = SE(coeff, 2.0, 1)
    p.power(exponent)
    assert p.coeff == {} and p.coeff is not coeff and coeff == {(0,): 1.0}
    assert p.constant == 1 and type(p.constant) is int
    assert p.order == 0 and type(p.order) is int


@pytest.mark.parametrize(
    "constant, exponent, expected",
    [(4, 0.5, 2.0), (4, 0, 1.0), (2, 3, 8.0), (2, -1, 0.5), (2.0, 1.5, 2.0 ** 1.5), (3, 2.7, 3 ** 2.7)],
)
def test_power_of_a_constant_applies_the_exact_exponent(constant, exponent, expected):
    p = SE({}, constant, 7)
    p.power(exponent)
    assert p.constant == pytest.approx(expected) and type(p.constant) is float
    assert p.order == 7 and p.coeff == {}


def test_power_of_zero_constant_to_negative_exponent():
    p = SE({}, 0, 0)
    with pytest.raises(ZeroDivisionError):
        p.power(-1)
    assert p.constant == 0 and type(p.constant) is int


def test_power_infinity_overflows_and_leaves_receiver():
    coeff = {(0,): 1.0}
    p = SE(coeff, 1.0, 1)
    with pytest.raises(OverflowError):
        p.power(math.inf)
    assert p.coeff is coeff and items(p) == [((0,), 1.0)] and p.constant == 1.0 and p.order == 1


@pytest.mark.parametrize("exponent", ["2", None, [2], 1j])
def test_power_exponent_must_be_a_real_number(exponent):
    p = SE({(0,): 1.0}, 1.0, 1)
    with pytest.raises(TypeError):
        p.power(exponent)
    assert items(p) == [((0,), 1.0)] and p.order == 1


@pytest.mark.parametrize("exponent", [2, 3, 0, 1])
def test_power_never_changes_the_map_the_receiver_held(exponent):
    coeff = {(0,): 1.0, (1,): 2.0}
    p = SE(coeff, 1.0, 1)
    p.power(exponent)
    assert coeff == {(0,): 1.0, (1,): 2.0}
    assert list(coeff) == [(0,), (1,)]


def test_power_of_a_subclass_keeps_the_receivers_class():
    class Sub(SE):
        pass

    p = Sub({(0,): 1.0}, 1.0, 1)
    p.power(3)
    assert type(p) is Sub
    assert p.coeff == {(0,): 3.0, (0, 0): 3.0, (0, 0, 0): 1.0} and p.order == 3


def test_power_keeps_integer_types():
    p = SE({(0,): 2, (1,): 3}, 1, 1)
    p.power(2)
    assert items(p) == [((0,), 4), ((0, 1), 12), ((0, 0), 4), ((1,), 6), ((1, 1), 9)]
    assert all(type(v) is int for v in p.coeff.values())
    assert p.constant == 1 and type(p.constant) is int


def test_power_of_huge_float_coefficient_follows_host_pow():
    p = SE({(0,): 1e200}, 0.0, 1)
    with pytest.raises(OverflowError):
        p.power(2)


# --- serialisable form ----------------------------------------------------------------


def test_to_serializable():
    v = np.float64(2.0)
    p = SE({(0, 1): v, (3,): 1}, np.int64(4), 2)
    data = p.to_serializable()
    assert list(data) == ["class", "coeff_key", "coeff_value", "constant", "order"]
    assert data == {"class": "SubstitutedExpression", "coeff_key": [[0, 1], [3]],
                    "coeff_value": [v, 1], "constant": 4, "order": 2}
    assert data["coeff_value"][0] is v and data["constant"] is p.constant and data["order"] is p.order
    assert type(data["coeff_key"][0]) is list


def test_to_serializable_of_a_mapping_that_is_no_dict_gives_lists_of_ids():
    class Coefficients(collections.abc.Mapping):
        def __init__(self, data):
            self.data = data

        def __getitem__(self, key):
            return self.data[key]

        def __iter__(self):
            return iter(self.data)

        def __len__(self):
            return len(self.data)

    p = SE({(0,): 1.0}, 0.0, 1)
    p.coeff = Coefficients({(0, 1): 2.0, (3,): 1})
    data = p.to_serializable()
    assert data["coeff_key"] == [[0, 1], [3]] and data["coeff_value"] == [2.0, 1]
    assert all(type(k) is list for k in data["coeff_key"])


def test_to_serializable_of_a_subclass_names_the_base():
    class Sub(SE):
        pass

    assert Sub({}, 0.0, 0).to_serializable()["class"] == "SubstitutedExpression"


def test_to_serializable_key_that_is_no_sequence_raises_type_error():
    with pytest.raises(TypeError):
        SE({5: 1.0}, 0.0, 1).to_serializable()


@pytest.mark.parametrize(
    "p",
    [
        SE({(0, 1): 2.0}, 1.5, 2),
        SE({}, 0, 0),
        SE({(0,): 1, (2, 2): np.float32(0.5)}, np.float64(3.0), 2),
    ],
)
def test_round_trip(p):
    q = SE.from_serializable(p.to_serializable())
    assert q == p and list(q.coeff) == list(p.coeff)


@pytest.mark.parametrize(
    "keys, values, expected",
    [
        ([[0, 1], [2]], [2.0], [((0, 1), 2.0)]),
        ([[0]], [1.0, 2.0], [((0,), 1.0)]),
        ([(1,), [0], [1]], [1.0, 2.0, 3.0], [((1,), 3.0), ((0,), 2.0)]),
        ([], [], []),
    ],
)
def test_from_serializable_pairs_keys_and_values(keys, values, expected):
    p = SE.from_serializable({"coeff_key": keys, "coeff_value": values, "constant": 1, "order": 3})
    assert items(p) == expected and p.constant == 1 and p.order == 3


def test_from_serializable_ignores_other_keys_and_returns_instance_of_cls():
    class Sub(SE):
        pass

    q = Sub.from_serializable(data={"class": "nope", "x": 1, "coeff_key": [], "coeff_value": [],
                                    "constant": 0.0, "order": 0})
    assert type(q) is Sub


@pytest.mark.parametrize(
    "data, missing",
    [
        ({"coeff_value": [], "constant": 0, "order": 0}, "coeff_key"),
        ({"coeff_key": [], "constant": 0, "order": 0}, "coeff_value"),
        ({"coeff_key": [], "coeff_value": [], "order": 0}, "constant"),
        ({"coeff_key": [], "coeff_value": [], "constant": 0}, "order"),
        ({}, "coeff_key"),
    ],
)
def test_from_serializable_missing_key(data, missing):
    with pytest.raises(KeyError) as e:
        SE.from_serializable(data)
    assert e.value.args == (missing,)


def test_from_serializable_key_that_is_not_a_sequence():
    with pytest.raises(TypeError):
        SE.from_serializable({"coeff_key": [3], "coeff_value": [1.0], "constant": 0, "order": 0})


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "data, got",
    [
        (DictSub(coeff_key=[], coeff_value=[], constant=0, order=0), "DictSub"),
        (None, "NoneType"),
        ([], "list"),
    ],
)
def test_from_serializable_requires_exactly_a_dict(data, got):
    with pytest.raises(TypeError) as e:
        SE.from_serializable(data)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected dict, got {got})"


@pytest.mark.parametrize("field", ["coeff", "constant", "order"])
def test_fields_accept_any_value_including_none(field):
    p = SE({}, 0.0, 0)
    setattr(p, field, None)
    assert getattr(p, field) is None
