"""Python code that runs while the binary backend reads its inputs (a key's __eq__ or
__repr__, a number's __float__ or __mul__, an attribute, a record field set meanwhile) may
drop what the backend read from a dict, a model or an encoder: the backend holds what it
uses, and reads again what such code may have replaced. Each crash case runs in a fresh
interpreter with the allocator's debug hooks."""
import textwrap

import pytest

PRELUDE = """
from fractions import Fraction
from types import SimpleNamespace
import formara as fm
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.pubo import (Assembler, BinaryModel, Int2BitwriterDecoder, IntegerEncoder,
                                          LogEncoder, RelaxationMethod, bitread, binopt,
                                          decode_from_dict_binary_result, transpile_binopt)
from formara_transpiler.core.substitute import substitutable_expr as subs_expr
from foreign import colliding

SP = RelaxationMethod.SquaredPenalty
LESS = SimpleNamespace(kind=subs_expr.ConstraintKind.LESSTHANEQUAL)

def fresh(n):
    # an int that only its holders keep alive (no cached small int)
    return int(str(10 ** 6 + n))

def knapsack(**options):
    v, w, cap = fm.Placeholder("v", ndim=1), fm.Placeholder("w", ndim=1), fm.Placeholder("capacity")
    x = fm.BinaryVar("x", shape=(v.len_at(0),))
    i = fm.Element("i", belong_to=v.len_at(0))
    problem = fm.Problem("knapsack", sense=fm.ProblemSense.MAXIMIZE)
    problem += fm.sum(i, v[i] * x[i])
    problem += fm.Constraint("capacity", fm.sum(i, w[i] * x[i]) <= cap)
    artifact = compile_model(problem, {"v": [3, 4, 5], "w": [2, 3, 4], "capacity": 5})
    return artifact, transpile_binopt(artifact, normalize=False, relax_method=SP, **options)

def integers():
    y = fm.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=3)
    i = fm.Element("i", belong_to=2)
    problem = fm.Problem("integers")
    problem += fm.sum(i, y[i])
    problem += fm.Constraint("c", fm.sum(i, y[i]) <= 4)
    return compile_model(problem, {})

def record(penalty_label="c", kind=subs_expr.ConstraintKind.EQUAL):
    return Assembler(
        objective=BinaryModel({(0,): 1.0, (0, 1): 2.0}, 0.5),
        linear_penalty={penalty_label: {(): BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)}},
        penalty={penalty_label: {(): BinaryModel({(0,): -1.0, (0, 1): 2.0}, 1.0)}},
        custom_penalty={"p": {(): BinaryModel({(1,): 3.0}, 2.0)}},
        bitwriter={},
        constraint_expr={penalty_label: SimpleNamespace(condition=SimpleNamespace(kind=kind))},
        obj_norm=1.0, const_norm={}, pena_norm={})

def encoder():
    vm = VariableMap({}, 0, {}, {})
    vm.add_int_variable(label="y", subscripts=(), lower=0, upper=3)
    return IntegerEncoder(vm, {"y": LogEncoder()})

def fails(call, error):
    try:
        call()
    except error as e:
        return str(e)
    raise AssertionError("no " + error.__name__)
"""

ASSEMBLY = {
    # the multiplier's __float__ (its type check) empties the multipliers
    "multiplier whose float empties the map": """
        class Weight(Fraction):
            def __float__(self):
                opts.clear()
                return 2.0
        opts = {"c": Weight(2)}
        got = METHOD(record(), multipliers=opts)
        assert got == METHOD(record(), multipliers={"c": 2}), got
    """,
    # the label's repr, written into the message, empties the multipliers
    "label whose repr empties the multipliers": """
        class Label(str):
            def __repr__(self):
                opts.clear()
                return "'c'"
        label = Label("c")
        class Text:
            pass
        opts = {label: Text()}
        msg = fails(lambda: METHOD(record(label), multipliers=opts), TypeError)
        assert "multipliers['c']" in msg and "Text" in msg, msg
    """,
    # reading the entry's `get` empties the detail map
    "detail entry whose get empties the map": """
        class Entry:
            @property
            def get(self):
                details.clear()
                return lambda forall, default: (1, 1)
        details = {"c": Entry()}
        hubo, constant = METHOD(record(), detail_parameters=details)
        assert list(details) == ["p"], details
    """,
}


@pytest.mark.parametrize("method", ["get_hubo_dict", "get_qubo_dict"])
@pytest.mark.parametrize("case", list(ASSEMBLY))
def test_assembly_holds_its_options(fresh_python, case, method):
    body = ASSEMBLY[case].replace("METHOD(record", f"(lambda a, **k: a.{method}(**k))(record")
    fresh_python(PRELUDE + textwrap.dedent(body))


TRANSPILATION = {
    # the variable's name, written into the coder's argument name, empties the coders
    "name whose repr empties the coders": """
        artifact = integers()
        bounds = artifact.var_map.integer_bound
        class Name(str):
            def __repr__(self):
                coders.clear()
                return "'y'"
        name = Name("y")
        bounds[name] = bounds.pop("y")
        coders = {name: LogEncoder()}
        asm = transpile_binopt(artifact, integer_encoders=coders)
        assert list(coders) == ["y"] and asm.bitwriter
    """,
    # the slack bits' first id, read from the encoder, takes the model's map away
    "slack id whose index replaces the model's map": """
        _, asm = knapsack()
        model = asm.objective
        class Start:
            def __index__(self):
                model.coeff = {(0,): 2.0}
                return 7
            def __add__(self, other):
                return 7 + other
        enc = SimpleNamespace(var_num=Start())
        linear, squared = binopt._convert_to_penalty(model, SP, enc, LESS)
        assert model.coeff == {(0,): 2.0, (7,): -4.0, (8,): -8.0}, model.coeff
    """,
    # a coefficient's float conversion, while the largest magnitude is sought, replaces
    # the model's map: the terms read are the ones divided
    "coefficient whose float replaces the map": """
        armed = False
        class Value(Fraction):
            def __float__(self):
                if armed:
                    model.coeff = {(0,): 8.0}
                return 2.0
            def __mul__(self, other):
                return Value(Fraction.__mul__(self, other))
            __rmul__ = __mul__
            def __add__(self, other):
                return Value(Fraction.__add__(self, other))
            __radd__ = __add__
        v, w = fm.Placeholder("v", ndim=1), fm.Placeholder("w", ndim=1)
        x = fm.BinaryVar("x", shape=(v.len_at(0),))
        i = fm.Element("i", belong_to=v.len_at(0))
        problem = fm.Problem("p")
        problem += fm.sum(i, v[i] * x[i])
        problem += fm.Constraint("c", fm.sum(i, w[i] * x[i]) <= 5)
        artifact = compile_model(problem, {"v": [Value(3), Value(4), Value(5)], "w": [2, 3, 4]})
        model = transpile_binopt(artifact, normalize=False).objective
        del artifact  # the model's terms have no other holder
        armed = True
        assert model.normalize() == 2.0
        assert model.coeff == {(0,): 1.0, (1,): 1.0, (2,): 1.0}, model.coeff
    """,
}


@pytest.mark.parametrize("case", list(TRANSPILATION))
def test_transpilation_holds_what_it_reads(fresh_python, case):
    fresh_python(PRELUDE + textwrap.dedent(TRANSPILATION[case]))


ENCODING = {
    # the id, compared with the cached ids, replaces the cache
    "id that replaces the cache": """
        enc = encoder()
        enc.encode_method(0)
        key = colliding(0, lambda: setattr(enc, "encoded_int", {}))
        fails(lambda: enc.encode_method(key), KeyError)
    """,
    # the id, compared with the bounded ids, replaces the bounds
    "id that replaces the bounds": """
        enc = encoder()
        key = colliding(0, lambda: setattr(enc, "bound", {}))
        fails(lambda: enc.encode_method(key), KeyError)
    """,
    # the id, compared with the coders' ids, replaces the coders
    "id that replaces the coders": """
        enc = encoder()
        armed = []
        key = colliding(5, lambda: armed and setattr(enc, "encoder_decoder", {}))
        enc.bound[key] = enc.bound[0]
        coder = enc.encoder_decoder[0]
        enc.encoder_decoder[5] = coder
        enc.encoder_decoder[key] = coder
        armed.append(True)
        assert enc.encode_method(key).coeff == {(1,): 1, (2,): 2}
        assert enc.encoder_decoder == {}
    """,
    # the decode's lookup of the first bit runs a key's __eq__ that empties the weights:
    # the walk over them ends as the host's loop would
    "bits whose lookup empties the weights": """
        weights = {tuple([1, fresh(2)]): 1}
        bits = {colliding(1, lambda: weights.clear()): 1}
        changed = fails(lambda: LogEncoder.decode(bits, weights, 0), RuntimeError)
        assert changed == "dictionary changed size during iteration", changed
    """,
    # a weight's __mul__ empties the bits before the bit's own __rmul__ is asked
    "weight whose product empties the bits": """
        class Weight:
            def __mul__(self, other):
                bits.clear()
                return NotImplemented
        class Bit:
            def __rmul__(self, other):
                return 3
        bits = {1: Bit()}
        assert Int2BitwriterDecoder.decode(bits, {(1,): Weight()}, 0) == 3.0
    """,
    # an id of the first term changes its hash while the coder of a later term runs: the
    # sums no longer find the first product's keys by them, and the terms are laid out
    # all the same (the latest product first)
    "id whose hash changes while a later term is written": """
        class Id:
            h = 1
            def __hash__(self):
                return self.h
            def __lt__(self, other):
                return False
            def __gt__(self, other):
                return True
        bit = Id()
        class Coder(Int2BitwriterDecoder):
            def encode(self, lower, upper):
                bit.h = 99
                return [1, 2], 0
        vm = VariableMap({}, 0, {}, {})
        vm.add_int_variable(label="y", subscripts=(), lower=0, upper=3)
        vm.add_int_variable(label="z", subscripts=(), lower=0, upper=3)
        enc = IntegerEncoder(vm, {"y": LogEncoder(), "z": Coder()})
        coeff, constant = enc.encode({(0, bit): 1.0, (1,): 2.0}, 0.0)
        assert list(coeff.items()) == [((4,), 2.0), ((5,), 4.0), ((2, bit), 1.0), ((3, bit), 2.0)]
        assert constant == 0.0
    """,
}


@pytest.mark.parametrize("case", list(ENCODING))
def test_encoding_holds_its_maps(fresh_python, case):
    fresh_python(PRELUDE + textwrap.dedent(ENCODING[case]))


# The encoder's maps are fields that Python code may set to any map: each is read through
# the host's `in`, `[]` and item assignment where it is not a dict.
ENCODER_MAPS = {
    "bounds in a read-only view": """
        from types import MappingProxyType
        enc = encoder()
        enc.bound = MappingProxyType(dict(enc.bound))
        assert enc.encode({(0, 5): 1.0}, 0.0) == ({(1, 5): 1.0, (2, 5): 2.0}, 0.0)
    """,
    "cache in a UserDict": """
        from collections import UserDict
        enc = encoder()
        enc.encoded_int = UserDict()
        bits = enc.encode_method(0).coeff
        assert enc.encoded_int == {0: ({(1,): 1, (2,): 2}, 0)}
        assert enc.encode_method(0).coeff == bits and enc.var_num == 3
    """,
    "cache in a read-only view": """
        from types import MappingProxyType
        enc = encoder()
        enc.encoded_int = MappingProxyType({})
        msg = fails(lambda: enc.encode_method(0), TypeError)
        assert msg == "'mappingproxy' object does not support item assignment", msg
    """,
}


@pytest.mark.parametrize("case", list(ENCODER_MAPS))
def test_encoder_maps_that_are_not_dicts(fresh_python, case):
    fresh_python(PRELUDE + textwrap.dedent(ENCODER_MAPS[case]))


DECODING = {
    # a sample's key, compared with the integer's first bit, empties its bit map: the
    # decoding stops with the host's RuntimeError
    "bitread": """
        enc = encoder()
        weights = {tuple([1, fresh(2)]): 1}
        enc.encoded_int[0] = (weights, 0)
        sample = {colliding(1, lambda: weights.clear()): 1}
        changed = fails(lambda: bitread([sample], {"y": enc}, {0: ("y", ())}), RuntimeError)
        assert changed == "dictionary changed size during iteration", changed
    """,
    "decode_from_dict_binary_result": """
        artifact = integers()
        asm = transpile_binopt(artifact)
        enc = asm.bitwriter["y"]
        weights = {tuple([2, fresh(2)]): 1}
        enc.encoded_int[0] = (weights, 0)
        sample = {colliding(2, lambda: weights.clear()): 1}
        changed = fails(lambda: decode_from_dict_binary_result([sample], asm.bitwriter, artifact),
                        RuntimeError)
        assert changed == "dictionary changed size during iteration", changed
    """,
}


@pytest.mark.parametrize("case", list(DECODING))
def test_decoding_holds_the_bit_maps(fresh_python, case):
    fresh_python(PRELUDE + textwrap.dedent(DECODING[case]))


def test_annealer_response_with_fewer_labels_than_columns(fresh_python):
    # a sample set whose labels do not cover its sample array is refused, not read past
    out = fresh_python(PRELUDE + textwrap.dedent("""
        import dimod
        from formara_transpiler.core.pubo import decode_from_annelo
        artifact, asm = knapsack()
        class Short(dimod.SampleSet):
            @property
            def variables(self):
                return [0]
        response = dimod.SampleSet.from_samples([[1] * 40], "BINARY", [0.0])
        response.__class__ = Short
        print(fails(lambda: decode_from_annelo(response, asm, artifact), ValueError))
    """))
    assert out == "The sample set has fewer variables than its sample array has columns.\n"


# A map whose items() hands out a list that it keeps: Python code that runs while
# normalize reads the pairs (a value's __float__) or between reading and dividing (the
# factor's __float__, the constant's comparison with the largest magnitude) changes that
# list. The pairs read at first are the ones divided, each key with its own value.
NORMALIZE = """
L = []
armed = None
def change(hook):
    global armed
    if armed == hook:
        armed = None
        CHANGE
class Kept:
    def __len__(self):
        return len(L)
    def items(self):
        return L
class Value:
    def __float__(self):
        change("value")
        return -2.0
class Factor:
    def __float__(self):
        change("factor")
        return 2.0
class Constant:
    def __lt__(self, other):
        change("constant")
        return False
    __gt__ = __lt__
    def __float__(self):
        return 8.0
    def __truediv__(self, other):
        return ("divided", other)
L[:] = [((0,), 4.0), ((1,), Value())]
armed = HOOK
"""

NORMALIZE_CHANGES = {
    "grows": "L.extend(((i,), 1.0) for i in range(2, 200_000))",
    "empties": "L.clear()",
    "swaps its pairs": "L[:] = [((7,), 9.0), ((8,), 9.0)]",
}

# hook: (the model's constant, the factor, the divisor, the map and constant after)
NORMALIZE_HOOKS = {
    "value": ("0.0", "", 4.0, {(0,): 1.0, (1,): -0.5}, 0.0),
    "factor": ("0.0", "Factor()", 2.0, {(0,): 2.0, (1,): -1.0}, 0.0),
    "constant": ("Constant()", "", 8.0, {(0,): 0.5, (1,): -0.25}, ("divided", 8.0)),
}


@pytest.mark.parametrize("change", list(NORMALIZE_CHANGES))
@pytest.mark.parametrize("hook", list(NORMALIZE_HOOKS))
def test_normalize_reads_the_pairs_of_a_kept_items_list_once(fresh_python, hook, change):
    initial, factor, divisor, coeff, constant = NORMALIZE_HOOKS[hook]
    script = (NORMALIZE.replace("CHANGE", NORMALIZE_CHANGES[change]).replace("HOOK", repr(hook))
              + f"model = BinaryModel(Kept(), {initial})\n"
              + f"print(repr((model.normalize({factor}), model.coeff, model.constant, armed)))\n")
    out = fresh_python("from formara_transpiler.core.pubo import BinaryModel\n" + script)
    # `armed` is None once the change has run
    assert eval(out) == (divisor, coeff, constant, None)
