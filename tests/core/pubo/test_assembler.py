"""HUBO and QUBO assembly of a hand-built relaxed problem."""
import math
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pytest

from formara_transpiler.core.pubo import Assembler, BinaryModel
from formara_transpiler.core.substitute import substitutable_expr as subs_expr

EQUAL = subs_expr.ConstraintKind.EQUAL
LESS = subs_expr.ConstraintKind.LESSTHANEQUAL


def record(kind=EQUAL, with_linear=True, objective=None):
    """Objective x0 + 0*x1 + 2 x0 x1 + 0.5; constraint c: squared -x0 + 2 x0 x1 + 1,
    linear x0 + x1 - 1; custom penalty p: 3 x1 + 2."""
    objective = objective or BinaryModel({(0,): 1.0, (1,): 0.0, (0, 1): 2.0}, 0.5)
    linear = {"c": {(): BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)}} if with_linear else {"c": {}}
    return Assembler(
        objective=objective,
        linear_penalty=linear,
        penalty={"c": {(): BinaryModel({(0,): -1.0, (0, 1): 2.0}, 1.0)}},
        custom_penalty={"p": {(): BinaryModel({(1,): 3.0}, 2.0)}},
        bitwriter={},
        constraint_expr={"c": SimpleNamespace(condition=SimpleNamespace(kind=kind))},
        obj_norm=1.0,
        const_norm={"c": {(): 1.0}},
        pena_norm={"p": {(): 1.0}},
    )


def items(pair):
    return list(pair[0].items()), pair[1]


def test_equality_without_options():
    rec = record(with_linear=False)  # the linear model is never read for (0, 1)
    assert items(rec.get_hubo_dict()) == ([((0,), 0.0), ((0, 1), 4.0), ((1,), 3.0)], 3.5)
    assert items(rec.get_qubo_dict()) == ([((0, 0), 0.0), ((0, 1), 4.0), ((1, 1), 3.0)], 3.5)


def test_inequality_without_options():
    assert items(record(kind=LESS).get_hubo_dict()) == ([((0,), 1.0), ((0, 1), 4.0), ((1,), 4.0)], 2.5)


@pytest.mark.parametrize("pair", [(0.5, 1), [0.5, 1]])
def test_multiplier_and_detail_pair(pair):
    details = {"c": {(): pair}}
    hubo = record().get_hubo_dict(multipliers={"c": 2}, detail_parameters=details)
    assert items(hubo) == ([((0,), 0.0), ((0, 1), 6.0), ((1,), 4.0)], 3.5)
    assert details == {"c": {(): pair}, "p": {}}


def test_detail_pair_swaps_the_weights():
    # linear weighted 2 * 1, squared 2 * 0.5
    hubo, constant = record().get_hubo_dict(multipliers={"c": 2}, detail_parameters={"c": {(): (1, 0.5)}})
    assert hubo == {(0,): 1.0 - 1.0 + 2.0, (0, 1): 2.0 + 2.0, (1,): 2.0 + 3.0}
    assert constant == 0.5 + 1.0 - 2.0 + 2.0


def test_zero_multipliers():
    details = {}
    hubo = record().get_hubo_dict(multipliers={"c": 0, "p": 0}, detail_parameters=details)
    assert items(hubo) == ([((0,), 1.0), ((0, 1), 2.0), ((1,), 0.0)], 0.5)
    assert list(details) == ["c", "p"] and details == {"c": {}, "p": {}}


def test_zero_and_nan_coefficients():
    objective = BinaryModel({(0,): 0, (1,): -0.0, (2,): 0.0, (3,): float("nan"), (4,): 1}, 1)
    rec = Assembler(objective, {}, {}, {}, {}, {}, 1.0, {}, {})
    hubo, constant = rec.get_hubo_dict()
    assert list(hubo) == [(3,), (4,)] and math.isnan(hubo[(3,)]) and hubo[(4,)] == 1
    assert constant == 1 and type(constant) is int


def test_qubo_keys():
    objective = BinaryModel({(): 1.0, (3,): 2.0, (2, 5): 3.0, (1, 2, 4): 4.0}, 7.0)
    rec = Assembler(objective, {}, {}, {}, {}, {}, 1.0, {}, {})
    assert items(rec.get_qubo_dict()) == ([((), 1.0), ((3, 3), 2.0), ((2, 5), 3.0), ((1, 2, 4), 4.0)], 7.0)


def test_models_are_not_changed_and_calls_repeat():
    rec = record()
    first = rec.get_hubo_dict(multipliers={"c": 3})
    assert rec == record()
    assert rec.get_hubo_dict(multipliers={"c": 3}) == first
    assert rec.get_hubo_dict() != first


@pytest.mark.parametrize(
    "details, message",
    [({"c": {(): 1.0}}, "Expected a sequence of size 2, got float"),
     ({"c": {(): (1, 2, 3)}}, "Expected a sequence of size 2, got size 3"),
     ({"p": {(): {}}}, "Expected a sequence of size 2, got dict")],
)
def test_malformed_pairs(details, message):
    with pytest.raises(TypeError, match=message):
        record().get_hubo_dict(detail_parameters=details)


def test_malformed_pairs_that_are_never_read():
    # the constraint's multiplier is zero, or the instance does not exist
    record().get_hubo_dict(multipliers={"c": 0}, detail_parameters={"c": {(): 1.0}})
    record().get_hubo_dict(detail_parameters={"c": {(9,): "x"}})
    # a custom penalty's pair is read even with weight zero
    with pytest.raises(TypeError):
        record().get_hubo_dict(multipliers={"p": 0}, detail_parameters={"p": {(): (0, None)}})
    with pytest.raises(TypeError, match=r"Argument 'detail_parameters\['c'\]' has incorrect type"):
        record().get_hubo_dict(detail_parameters={"c": None})
    # entries added before the failure stay
    details = {"p": {(): 1}}
    with pytest.raises(TypeError):
        record().get_hubo_dict(detail_parameters=details)
    assert list(details) == ["p", "c"]


class Sub(dict):
    pass


@pytest.mark.parametrize("method", ["get_hubo_dict", "get_qubo_dict"])
def test_option_errors(method):
    rec = record()
    call = getattr(rec, method)
    with pytest.raises(TypeError, match=r"Argument 'multipliers' has incorrect type \(expected dict, got Sub\)"):
        call(multipliers=Sub())
    with pytest.raises(TypeError, match=r"Argument 'detail_parameters' has incorrect type \(expected dict, got list\)"):
        call(detail_parameters=[])
    with pytest.raises(TypeError, match=rf"Assembler.{method}\(\) takes 1 positional argument but 2 were given"):
        call({})
    with pytest.raises(TypeError, match="unexpected keyword argument 'weights'"):
        call(weights={})


def test_constraint_label_without_instances_reads_no_constraint():
    # the kind is read per instance: a label with no instances needs no entry in constraint_expr
    rec = Assembler(BinaryModel({(0,): 1.0}, 0.0), {}, {"empty": {}}, {}, {}, {}, 1.0, {}, {})
    details = {}
    assert rec.get_hubo_dict(detail_parameters=details) == ({(0,): 1.0}, 0.0)
    assert details == {"empty": {}}


def test_record_protocol():
    rec = record()
    assert rec == record() and rec != record(kind=LESS)
    assert repr(rec).startswith("Assembler(objective=BinaryModel(")
    with pytest.raises(TypeError):
        hash(rec)
    assert [n for n in vars(Assembler) if n.startswith("get_")] == ["get_qubo_dict", "get_hubo_dict"]


def test_a_key_of_one_id_twice_stays_apart_from_the_one_id_key():
    # H holds (3,) and (3, 3) apart; the QUBO map writes both as (3, 3), the later value last
    objective = BinaryModel({(3,): 1.0, (3, 3): 5.0}, 0.0)
    rec = Assembler(objective, {}, {}, {"p": {(): BinaryModel({(3,): 2.0, (1, 3): 1.0}, 0.0)}},
                    {}, {}, 1.0, {}, {"p": {(): 1.0}})
    assert items(rec.get_hubo_dict()) == ([((3,), 3.0), ((3, 3), 5.0), ((1, 3), 1.0)], 0.0)
    assert items(rec.get_qubo_dict()) == ([((3, 3), 5.0), ((1, 3), 1.0)], 0.0)


@pytest.mark.parametrize("weight", [2, 2.0, np.float64(2.0), Fraction(2)])
@pytest.mark.parametrize("value", [3, 3.0, np.float64(3.0), Fraction(3), 2 ** 70, 3 + 1j])
def test_sums_keep_the_number_types_of_the_host(value, weight):
    # the penalty's (0,) falls on the objective's key, its (2,) is new
    objective = BinaryModel({(0,): value, (1,): 1.0}, 0.0)
    rec = Assembler(objective, {}, {}, {"p": {(): BinaryModel({(0,): value, (2,): value}, 0.0)}},
                    {}, {}, 1.0, {}, {"p": {(): 1.0}})
    u = weight * 1.0  # the custom penalty's weight: multiplier times the pair's float
    expected = [((0,), value * u + value), ((1,), 1.0), ((2,), value * u + 0)]
    hubo, _ = rec.get_hubo_dict(multipliers={"p": weight})
    assert [(k, v, type(v)) for k, v in hubo.items()] == [(k, v, type(v)) for k, v in expected]
    qubo, _ = rec.get_qubo_dict(multipliers={"p": weight})
    assert [(k, type(v)) for k, v in qubo.items()] == [((i, i), type(v)) for (i,), v in expected]
