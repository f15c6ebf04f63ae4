import collections
import types

import numpy as np
import pytest

from formara_transpiler.core.decode import tally as tally_module
from formara_transpiler.core.decode.tally import _tally, tally
from reference_polyform import value as reference




@pytest.mark.parametrize("constant, coeff, sample, expected", [
    (1.0, {(0,): 2.0, (0, 1): -1.0}, {0: 1, 1: 1}, 2.0),
    (1.0, {(0,): 2.0, (0, 1): -1.0}, {0: 1}, 3.0),
    (0, {}, {0: 5}, 0),
    (3.5, {}, {0: 5}, 3.5),
    (0.0, {(): 2.5}, {}, 2.5),
    (0.0, {(4, 4): 1.0}, {4: 3}, 9.0),
    (1, {(0,): 2, (1, 2): 3}, {}, 1.0),
    (0.0, {(0,): 1.0}, {0: 2, 99: 7, "x": 1}, 2.0),
    (0, {(0,): 3}, {0: True}, 3.0),
    # a variable at 0 makes its term 0 whatever the coefficient: no NaN from inf * 0
    (0, {(0,): float("inf")}, {0: 1}, float("inf")),
    (0, {(0,): float("inf"), (1,): 2.0}, {1: 1}, 2.0),
    (1.0, {(0, 1): float("-inf")}, {0: 1, 1: 0}, 1.0),
    (0, {(0,): float("nan")}, {0: 0.0}, 0.0),
    (0.0, {(0,): np.float64("inf")}, {0: np.float64(0.0)}, np.float64(0.0)),
    (0.0, {(0,): np.float64("inf")}, {}, np.float64(0.0)),
])
def test_value(poly, constant, coeff, sample, expected):
    value = tally(sample, poly(coeff, constant))
    assert value == expected and type(value) is type(expected)


def test_numbers_keep_host_arithmetic(poly):
    # numpy values make numpy results; huge ints and odd constants behave as in the host
    p = poly({(0,): 2.0, (0, 1): 0.5}, 1)
    cases = [{0: np.float64(1.5), 1: 2}, {0: np.int64(3)}, {0: 2**60, 1: 3}, {0: float("nan")}]
    for sample in cases:
        got, want = tally(sample, p), reference(sample, p)
        assert type(got) is type(want)
        assert repr(got) == repr(want)
    arr_const = poly({(0,): 1.0}, np.array([1.0, 2.0]))
    np.testing.assert_array_equal(tally({0: 2.0}, arr_const), [3.0, 4.0])
    with pytest.raises(OverflowError):
        tally({0: 10**400}, poly({(0,): 1.0}))


def test_random_polynomials_match_reference(poly):
    rng = np.random.default_rng(5)
    for _ in range(50):
        coeff = {}
        for _ in range(rng.integers(0, 12)):
            key = tuple(sorted(int(i) for i in rng.integers(0, 6, size=rng.integers(0, 4))))
            coeff[key] = float(rng.normal()) if rng.random() < 0.8 else int(rng.integers(-3, 4))
        constant = float(rng.normal()) if rng.random() < 0.5 else int(rng.integers(-3, 4))
        sample = {int(i): (float(rng.normal()) if rng.random() < 0.5 else int(rng.integers(0, 3)))
                  for i in rng.integers(0, 6, size=4)}
        p = poly(coeff, constant)
        got, want = tally(sample, p), reference(sample, p)
        assert type(got) is type(want) and repr(got) == repr(want)


def test_any_polynomial_shaped_object(poly):
    duck = types.SimpleNamespace(constant=1.0, coeff=collections.OrderedDict({(0,): 2.0}))
    assert tally({0: 3}, duck) == 7.0
    with pytest.raises(AttributeError):
        tally({}, object())
    with pytest.raises(TypeError):
        tally({0: "a"}, poly({(0,): 1.0}))


def test_terms_added_in_the_maps_own_order(poly):
    # an OrderedDict that moved an entry iterates unlike its table; the order decides rounding
    coeff = collections.OrderedDict([((0,), 1e16), ((1,), 1.0), ((2,), -1e16)])
    coeff.move_to_end((1,))
    p = poly(coeff, 0.0)
    sample = {0: 1, 1: 1, 2: 1}
    assert tally(sample, p) == reference(sample, p) == 1.0


@pytest.mark.parametrize("fn", [tally, _tally])
@pytest.mark.parametrize("sample, got", [
    (collections.OrderedDict({0: 1}), "OrderedDict"),
    (None, "NoneType"),
    (types.MappingProxyType({0: 1}), "mappingproxy"),
])
def test_sample_must_be_exactly_a_dict(poly, fn, sample, got):
    msg = f"Argument 'deci_var' has incorrect type (expected dict, got {got})"
    with pytest.raises(TypeError) as info:
        fn(sample, poly({(0,): 1.0}))
    assert str(info.value) == msg


def test_call_forms(poly):
    p = poly({(0,): 2.0}, 1.0)
    assert tally(deci_var={0: 1}, subs_expr=p) == 3.0
    assert _tally({0: 1}, subs_expr=p) == 3.0
    with pytest.raises(TypeError, match=r"tally\(\) takes exactly 2 positional arguments \(1 given\)"):
        tally({0: 1})
    with pytest.raises(TypeError):
        tally(sample={0: 1}, subs_expr=p)


def test_tally_goes_through_module_tally(monkeypatch, poly):
    seen = []
    monkeypatch.setattr(tally_module, "_tally", lambda d, s: seen.append((d, s)) or 42)
    p = poly({})
    assert tally({1: 2}, p) == 42
    assert seen == [({1: 2}, p)]


def test_module_names():
    names = {n for n in dir(tally_module) if not n.startswith("__")}
    assert names == {"SubstitutedExpression", "tally", "_tally"}
