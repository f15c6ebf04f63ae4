"""Integer coders and the integer encoder."""
import numpy as np
import pytest

from formara_transpiler.core import VariableMap
from formara_transpiler.core.pubo import Int2BitwriterDecoder, IntegerEncoder, LogEncoder


class Deferring(Int2BitwriterDecoder):
    """A coder that leaves encode to the base."""

    def encode(self, lower, upper):
        return super().encode(lower, upper)


def var_map(*entries, var_num=None):
    """entries: ("b", name) for a binary entry, ("i", name, lower, upper) for an integer one;
    each gets the next id, one scalar per name."""
    vm = VariableMap({}, 0, {}, {})
    for entry in entries:
        if entry[0] == "b":
            vm.add_variable(label=entry[1], subscripts=())
        else:
            vm.add_int_variable(label=entry[1], subscripts=(), lower=entry[2], upper=entry[3])
    if var_num is not None:
        vm.var_num = var_num
    return vm


@pytest.mark.parametrize(
    "lower, upper, weights",
    [(0, 0, [0]), (-3, 5, [1, 2, 4, 1]), (5, 3, [-2]), (2, 12, [1, 2, 4, 3]), (0, 1, [1]),
     (0, 2, [1, 1]), (0, 3, [1, 2]), (0, 4, [1, 2, 1]), (0, 5, [1, 2, 2]), (0, 7, [1, 2, 4]),
     (0, 8, [1, 2, 4, 1]), (0, 2 ** 40, [2 ** i for i in range(40)] + [1])],
)
def test_log_encoder(lower, upper, weights):
    assert LogEncoder.encode(lower, upper) == (weights, lower)
    assert LogEncoder().encode(lower=lower, upper=upper) == (weights, lower)
    # exactly the values from lower to upper are reachable when upper >= lower
    if 0 <= upper - lower <= 64:
        reach = {lower}
        for w in weights:
            reach |= {r + w for r in reach}
        assert reach == (set(range(lower, upper + 1)) if upper > lower else {lower})


@pytest.mark.parametrize(
    "args, name, got",
    [((0.0, 3), "lower", "float"), ((0, 3.0), "upper", "float"), ((True, 3), "lower", "bool"),
     ((np.int64(0), 3), "lower", "int64")],
)
@pytest.mark.parametrize("coder", [LogEncoder, LogEncoder(), Deferring()])
def test_encode_needs_exact_ints(coder, args, name, got):
    msg = rf"Argument '{name}' has incorrect type \(expected int, got {got}\)"
    with pytest.raises(TypeError, match=msg):
        coder.encode(*args)


def test_coder_base():
    with pytest.raises(TypeError, match="abstract"):
        Int2BitwriterDecoder()
    # a subclass must override encode; the base's own encode checks and then refuses
    with pytest.raises(TypeError, match="abstract"):
        type("Lazy", (Int2BitwriterDecoder,), {})()
    with pytest.raises(NotImplementedError):
        Deferring().encode(0, 1)


@pytest.mark.parametrize(
    "bits, coeff, constant, expected",
    [({}, {(5,): 1, (6,): 2}, 3, 3.0), ({5: 1, 6: 1}, {(5,): 1, (6,): 2}, 3, 6.0),
     ({5: 1}, {(): 4, (5,): 1}, 0, 5.0), ({1: 1, 3: 1}, {(1,): 1, (2,): 2, (3,): 1}, 3, 5.0),
     ({1: 1, 2: 1}, {(1, 2): 3}, 0.5, 3.5)],
)
def test_decode(bits, coeff, constant, expected):
    for owner in (Int2BitwriterDecoder, LogEncoder, LogEncoder()):
        value = owner.decode(bits, coeff, constant)
        assert value == expected and type(value) is float


def test_decode_checks_in_order():
    with pytest.raises(TypeError):
        LogEncoder.decode([], [], "x")
    with pytest.raises(TypeError, match="'bit_string'"):
        LogEncoder.decode([], [], 0)
    with pytest.raises(TypeError, match="'bit_coeff'"):
        LogEncoder.decode({}, [], 0)


def test_encode_method_hands_out_bits_once():
    vm = var_map(("b", "x"), ("i", "y", 0, 3), var_num=3)
    enc = IntegerEncoder(vm, {"y": LogEncoder()})
    assert enc.bound == {1: vm.integer_bound["y"][()]}
    assert enc.var_num == 3 and enc.encoded_int == {}
    first = enc.encode_method(1)
    assert (first.coeff, first.constant, first.order) == ({(3,): 1, (4,): 2}, 0, 1)
    assert enc.var_num == 5
    second = enc.encode_method(int_index=1)
    assert second.coeff is first.coeff and enc.var_num == 5
    assert enc.encoded_int == {1: ({(3,): 1, (4,): 2}, 0)}
    assert vm.var_num == 3  # never written back
    with pytest.raises(KeyError):
        enc.encode_method(0)


LARGEST = 2 ** 63 - 1


def test_bit_ids_reach_the_largest_id_and_no_further():
    enc = IntegerEncoder(var_map(("i", "y", 0, 3)), {"y": LogEncoder()})
    enc.var_num = LARGEST - 1
    assert enc.encode_method(0).coeff == {(LARGEST - 1,): 1, (LARGEST,): 2}
    assert enc.var_num == LARGEST + 1

    enc = IntegerEncoder(var_map(("i", "y", 0, 3)), {"y": LogEncoder()})
    enc.var_num = LARGEST
    with pytest.raises(OverflowError, match="^2 new ids from 9223372036854775807 on would reach "
                                            "9223372036854775808, past the largest id "
                                            "9223372036854775807$"):
        enc.encode_method(0)
    assert enc.var_num == LARGEST and enc.encoded_int == {}


def test_encoder_truncates_real_bounds():
    vm = var_map(("i", "y", 0.0, 3.9))
    enc = IntegerEncoder(vm, {"y": LogEncoder()})
    assert enc.encode_method(0).coeff == {(1,): 1, (2,): 2}
    vm = var_map(("i", "y", 0.0, float("nan")))
    enc = IntegerEncoder(vm, {"y": LogEncoder()})
    with pytest.raises(ValueError):
        enc.encode_method(0)
    assert enc.var_num == 1 and enc.encoded_int == {}


def test_encoder_construction_errors():
    vm = var_map(("i", "y", 0, 3), ("i", "z", 0, 1))
    with pytest.raises(TypeError, match="'encoder_decoder'"):
        IntegerEncoder(vm, None)
    with pytest.raises(KeyError, match="z"):
        IntegerEncoder(vm, {"y": LogEncoder()})
    coder = LogEncoder()
    enc = IntegerEncoder(var_map=vm, encoder_decoder={"z": coder, "y": coder, "unused": 1})
    assert list(enc.encoder_decoder) == [0, 1]
    assert enc.encoder_decoder[0] is coder


@pytest.mark.parametrize(
    "entries, var_num, coeff, constant, expected",
    [
        # the offset part of the first term and the second term meet under (0,)
        ([("b", "x"), ("i", "y", 1, 2)], 2, {(0, 1): 3.0, (0,): 2.0}, 0.0,
         ({(0,): 5.0, (0, 2): 3.0}, 0.0)),
        ([("b", "x"), ("i", "y", 2, 3)], 4, {(1,): 2.0}, 1.0, ({(4,): 2.0}, 5.0)),
        # a multiplied-out term moves its keys in front of what came before
        ([("b", "x"), ("i", "y", 0, 1)], 2, {(0,): 1.0, (1,): 1.0}, 0.0, ({(2,): 1.0, (0,): 1.0}, 0.0)),
        ([("b", "x"), ("b", "w")], None, {(1,): 1, (0, 1): 2.5, (1,) + (): 1}, 2, ({(1,): 1, (0, 1): 2.5}, 2.0)),
        # a power of an integer keeps repeated bits for the reduction to merge
        ([("i", "y", 0, 1)], None, {(0, 0): 1.0}, 0, ({(1, 1): 1.0}, 0.0)),
    ],
)
def test_encode(entries, var_num, coeff, constant, expected):
    vm = var_map(*entries, var_num=var_num)
    names = [e[1] for e in entries if e[0] == "i"]
    enc = IntegerEncoder(vm, {n: LogEncoder() for n in names})
    before = dict(coeff)
    out_coeff, out_constant = enc.encode(coeff, constant)
    assert out_coeff == expected[0] and list(out_coeff) == list(expected[0])
    assert out_constant == expected[1] and type(out_constant) is float
    assert coeff == before and out_coeff is not coeff


def test_encode_key_order_over_several_integer_terms():
    # x0 binary, y1 in [0, 1] -> bit 3, z2 in [0, 1] -> bit 4
    vm = var_map(("b", "x"), ("i", "y", 0, 1), ("i", "z", 0, 1))
    enc = IntegerEncoder(vm, {"y": LogEncoder(), "z": LogEncoder()})
    coeff = {(0,): 1.0, (1,): 2.0, (9,): 1.0, (0, 2): 3.0, (3,): 4.0}
    out, _ = enc.encode(coeff, 0.0)
    # the latest product's keys first, then the earlier product's, then the rest in order
    assert list(out.items()) == [((0, 4), 3.0), ((3,), 6.0), ((0,), 1.0), ((9,), 1.0)]
    assert enc.var_num == 5 and list(enc.encoded_int) == [1, 2]


def test_encode_errors():
    vm = var_map(("i", "y", 0, 1))
    enc = IntegerEncoder(vm, {"y": LogEncoder()})
    with pytest.raises(TypeError):
        enc.encode([], "x")  # the constant is reported first
    with pytest.raises(TypeError, match="'coeff'"):
        enc.encode([], 0)

    class Broken(LogEncoder):
        @classmethod
        def encode(cls, lower, upper):
            return [1], 0, 0

    enc = IntegerEncoder(vm, {"y": Broken()})
    with pytest.raises(ValueError, match="unpack"):
        enc.encode({(0,): 1.0}, 0)
    assert enc.var_num == 1 and enc.encoded_int == {}
