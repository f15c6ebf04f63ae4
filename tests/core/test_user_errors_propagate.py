"""An error that a user's own code raises (a number's __float__, a property, an __iter__, a
key's __eq__) reaches the caller as it was raised: it is not taken for a missing attribute,
a value that is no number or a value that cannot be unpacked, nor dropped for a result."""
from fractions import Fraction
from types import SimpleNamespace as NS

import pytest

import formara as fm
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.pubo import (Assembler, BinaryModel, Int2BitwriterDecoder,
                                          IntegerEncoder, LogEncoder)
from formara_transpiler.core.substitute import substitutable_expr as subs_expr


class Mine(Exception):
    """The user's error."""


class BadFloat(Fraction):
    def __float__(self):
        raise Mine("__float__")


class BadNdim:
    """A row that numpy reads as a sequence, whose ndim property raises."""
    dtype = float

    @property
    def ndim(self):
        raise Mine("ndim")

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError
        return 1.0


class OwnTypeErrorIter:
    def __iter__(self):
        raise TypeError("the coder's own")


class OnceFailing(Assembler):
    """An Assembler whose `penalty` raises on its first read only."""
    reads = 0

    @property
    def penalty(self):
        OnceFailing.reads += 1
        if OnceFailing.reads == 1:
            raise Mine("penalty")
        return self._penalty

    @penalty.setter
    def penalty(self, value):
        self._penalty = value


def assembler(cls=Assembler):
    return cls(
        objective=BinaryModel({(0,): 1.0}, 0.5),
        linear_penalty={"c": {(): BinaryModel({(0,): 1.0}, -1.0)}},
        penalty={"c": {(): BinaryModel({(0,): -1.0}, 1.0)}},
        custom_penalty={}, bitwriter={},
        constraint_expr={"c": NS(condition=NS(kind=subs_expr.ConstraintKind.EQUAL))},
        obj_norm=1.0, const_norm={}, pena_norm={})


def two_binaries():
    x = fm.BinaryVar("x", shape=(2,))
    p = fm.Problem("p")
    p += x[0] + x[1]
    return p


def row_data(value):
    x = fm.BinaryVar("x", shape=(2,))
    w = fm.Placeholder("w", ndim=2)
    j = fm.Element("j", belong_to=2)
    p = fm.Problem("p")
    p += fm.sum(j, w[j, 0] * x[j])
    return compile_model(p, {"w": value})


def encoder_with(result):
    class Coder(Int2BitwriterDecoder):
        def encode(self, lower, upper):
            return result
    vm = VariableMap({}, 0, {}, {})
    vm.add_int_variable(label="y", subscripts=(), lower=0, upper=3)
    return IntegerEncoder(vm, {"y": Coder()}).encode_method(0)


def decode_while_a_key_empties_the_weights():
    weights = {(i,): i for i in range(10)}
    armed = []

    class Key:  # the hash of bit 3, equal to nothing
        def __hash__(self):
            return hash(3)

        def __eq__(self, other):
            if armed:
                weights.clear()
            return False

    bits = {Key(): 1, **{i: 1 for i in range(10)}}
    armed.append(True)
    return LogEncoder.decode(bits, weights, 0.0)


def once_failing_penalty():
    OnceFailing.reads = 0
    return assembler(OnceFailing).get_qubo_dict()


CASES = {
    "a fixed value's __float__": (
        lambda: compile_model(two_binaries(), {}, {"x": {(0,): BadFloat(1)}}), Mine, "__float__"),
    "a data value's __float__": (
        lambda: row_data([[BadFloat(1), 2], [1, 2]]), Mine, "__float__"),
    "a jagged row's ndim property": (
        lambda: row_data([[1.0, 2.0], BadNdim(), [1.0]]), Mine, "ndim"),
    "a multiplier's __float__": (
        lambda: assembler().get_qubo_dict(multipliers={"c": BadFloat(2)}), Mine, "__float__"),
    "a penalty property that fails once": (once_failing_penalty, Mine, "penalty"),
    "an encode result whose __iter__ raises TypeError": (
        lambda: encoder_with(OwnTypeErrorIter()), TypeError, "the coder's own"),
    "a bit key's __eq__ empties the weights": (
        decode_while_a_key_empties_the_weights, RuntimeError,
        "dictionary changed size during iteration"),
}


@pytest.mark.parametrize("call, error, text", CASES.values(), ids=CASES.keys())
def test_the_users_error_propagates(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_a_value_that_cannot_be_iterated_keeps_the_hosts_message():
    # the one TypeError that is written anew: the host's own text for such a value
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        encoder_with(5)
