"""Binary samples and annealer responses back to evaluated sample sets; QUBOs of the demo
models solved exactly with dimod."""
import dimod
import numpy as np
import pytest

import formara as fm
from examples import integer_bounds, knapsack, tsp
from formara_transpiler.core import compile_model
from formara_transpiler.core.pubo import (Int2BitwriterDecoder, IntegerEncoder, LogEncoder, RelaxationMethod,
                                          bitread, decode_from_annelo, decode_from_dict_binary_result,
                                          transpile_binopt)
from formara_transpiler.core import VariableMap
from foreign import rotating_sample_set

SP = RelaxationMethod.SquaredPenalty


def ground_states(asm, multipliers):
    qubo, constant = asm.get_qubo_dict(multipliers=multipliers)
    bqm = dimod.BinaryQuadraticModel.from_qubo(qubo, offset=constant)
    return dimod.ExactSolver().sample(bqm).lowest()


def encoder_with(bits, offset, var_num=10):
    """An encoder holding one integer (id 0) already expanded."""
    vm = VariableMap({}, 0, {}, {})
    vm.add_int_variable(label="y", subscripts=(), lower=0, upper=1)
    vm.var_num = var_num
    enc = IntegerEncoder(vm, {"y": LogEncoder()})
    enc.encoded_int[0] = (bits, offset)
    return enc


@pytest.mark.parametrize(
    "bits, offset, sample, expected",
    [({(1,): 1, (2,): 2, (3,): 1}, 3, {1: 1, 2: 0, 3: 1}, {0: 5.0}),
     ({(1,): 1, (2,): 2, (3,): 1}, 3, {}, {0: 3.0}),
     ({(1,): 1, (2,): 2, (3,): 1}, 0, {1: 0, 2: 0}, {}),
     ({(1,): 1}, 0, {1: np.int8(1)}, {0: 1.0})],
)
def test_bitread_rebuilds_integers(bits, offset, sample, expected):
    out = bitread([sample], {"y": encoder_with(bits, offset)}, {0: ("y", ())})
    assert out == [expected]
    assert all(type(v) in (float, np.float64) for v in out[0].values())


def test_bitread_keeps_known_nonzero_ids_and_drops_the_rest():
    inverse = {0: ("x", (0,)), 1: ("x", (1,)), 2: ("x", (2,))}
    samples = [{0: 1, 1: 0, 2: -0.0, 7: 1}, [(2, 1.5), (0, 0.0), (9, 1)], {1: float("nan")}]
    out = bitread(iter(samples), {}, inverse)
    assert out[0] == {0: 1} and out[1] == {2: 1.5} and list(out[2]) == [1]
    assert samples[0] == {0: 1, 1: 0, 2: -0.0, 7: 1}


@pytest.mark.parametrize("value, kept", [
    (0, False), (False, False), (0.0, False), (np.int64(0), False), (np.float64(-0.0), False),
    (1, True), (-1, True), (True, True), (2 ** 30, True), (-(2 ** 62), True), (2 ** 64, True),
    (-(10 ** 400), True), (np.int64(-3), True), (1e-300, True),
])
def test_bitread_drops_exactly_the_zero_values(value, kept):
    out = bitread([{0: value}], {}, {0: ("x", (0,))})
    assert out == [{0: value} if kept else {}]
    if kept:
        assert out[0][0] is value


def test_bitread_integer_replaces_its_own_id_and_shared_encoder_repeats():
    enc = encoder_with({(5,): 2}, 1)
    out = bitread([{0: 7, 5: 1}], {"y": enc, "z": enc}, {0: ("y", ())})
    assert out == [{0: 3.0}]


def test_bitread_with_own_decode():
    class Doubling(LogEncoder):
        @classmethod
        def decode(cls, bit_string, bit_coeff, constant):
            return 2 * Int2BitwriterDecoder.decode(bit_string, bit_coeff, constant)

    vm = VariableMap({}, 0, {}, {})
    vm.add_int_variable(label="y", subscripts=(), lower=0, upper=3)
    enc = IntegerEncoder(vm, {"y": Doubling()})
    enc.encode_method(0)
    assert bitread([{1: 1, 2: 1}], {"y": enc}, {0: ("y", ())}) == [{0: 6.0}]


def test_bitread_argument_errors():
    with pytest.raises(TypeError, match=r"Argument 'bitwriter' has incorrect type \(expected dict, got NoneType\)"):
        bitread([], None, None)
    with pytest.raises(TypeError, match="Argument 'inverse_varmap'"):
        bitread([], {}, [])
    with pytest.raises(TypeError, match="Argument 'bitwriter'"):
        decode_from_dict_binary_result([], None, None)


def test_tsp_ground_states_are_tours():
    artifact = compile_model(tsp.build_problem(), tsp.instance_data())
    asm = transpile_binopt(artifact, normalize=False, relax_method=SP)
    lowest = ground_states(asm, {"one_city_per_step": 20, "one_step_per_city": 20})
    result = decode_from_dict_binary_result(lowest.samples(), asm.bitwriter, artifact)
    n = len(lowest)
    # on a line every tour that never doubles back twice is shortest: 8 labellings each
    assert n == 16
    assert list(result.evaluation.objective) == [12.0] * n
    assert list(result.evaluation.constraint_violations["one_city_per_step"]) == [0.0] * n
    assert result.record.num_occurrences == [1] * n
    indices, values, shape = result.record.solution["x"][0]
    assert shape == (4, 4) and values == [1] * 4 and sorted(indices[0]) == [0, 1, 2, 3]
    assert np.allclose(lowest.record.energy, 12.0)


def test_knapsack_ground_state_with_slack_bits():
    data = {"v": [3, 4, 5, 6], "w": [2, 3, 4, 5], "capacity": 7}
    artifact = compile_model(knapsack.build_problem(), data)
    asm = transpile_binopt(artifact, normalize=False, relax_method=SP)
    lowest = ground_states(asm, {"capacity": 50})
    result = decode_from_dict_binary_result(lowest.samples(), asm.bitwriter, artifact)
    assert list(result.evaluation.objective) == [9.0, 9.0]
    assert list(result.evaluation.constraint_violations["capacity"]) == [0.0, 0.0]
    chosen = sorted(tuple(sol[0][0]) for sol in result.record.solution["x"])
    assert chosen == [(0, 3), (1, 2)]
    assert np.allclose(lowest.record.energy, -9.0)


def test_integer_bounds_ground_state():
    artifact = compile_model(integer_bounds.build_problem(), integer_bounds.instance_data())
    asm = transpile_binopt(artifact, normalize=False, relax_method=SP, convert_to_penalty={"balance": False})
    lowest = ground_states(asm, {"demand": 100})
    result = decode_from_dict_binary_result(lowest.samples(), asm.bitwriter, artifact)
    assert list(result.evaluation.objective) == [22.0]
    y = result.record.solution["y"][0]
    assert [list(i) for i in y[0]] == [[0, 1, 2]] and y[1] == [4.0, 3.0, 1.0]
    assert result.record.solution["s"][0][1] == []
    assert list(result.evaluation.constraint_violations["demand"]) == [0.0]
    # the left-out constraint is still evaluated: y1 - 2 y0 - 1 <= 0 and y2 - 2 y0 - 1 <= 0 hold
    assert list(result.evaluation.constraint_violations["balance"]) == [0.0]


class Response:
    """What an annealer's response offers: samples(), record rows (sample, energy, count)
    and record.energy."""

    class _Record(list):
        pass

    def __init__(self, samples, energies, counts):
        self._samples = samples
        self.record = Response._Record(zip(samples, energies, counts))
        self.record.energy = np.array(energies)
        self.calls = 0

    def samples(self):
        self.calls += 1
        return iter(self._samples)


def test_decode_from_annelo():
    artifact = compile_model(tsp.build_problem(), tsp.instance_data())
    asm = transpile_binopt(artifact, relax_method=SP)
    ids = artifact.var_map.var_map["x"]
    tour = {ids[i, i]: 1 for i in range(4)}  # cities in order: 1 + 2 + 3 + 6
    broken = {ids[0, 0]: 1, ids[1, 0]: 1}  # two cities at step 0, nothing after
    response = Response([tour, broken], [-1.5, 2.0], [3, 1])
    result = decode_from_annelo(response, asm, artifact)
    direct = decode_from_dict_binary_result([tour, broken], asm.bitwriter, artifact)
    assert response.calls == 1
    assert result.record.num_occurrences == [3, 1]
    assert result.record.solution == direct.record.solution
    assert result.evaluation.energy is response.record.energy
    for field in ["objective", "constraint_violations", "constraint_values", "penalty"]:
        a, b = getattr(result.evaluation, field), getattr(direct.evaluation, field)
        assert repr(a) == repr(b)
    assert list(result.evaluation.objective) == [12.0, 0.0]
    assert list(result.evaluation.constraint_violations["one_city_per_step"]) == [0.0, 4.0]


def test_decode_from_annelo_without_rows():
    artifact = compile_model(tsp.build_problem(), tsp.instance_data())
    asm = transpile_binopt(artifact)
    response = Response([], [], [])
    result = decode_from_annelo(response=response, assembler=asm, artifact=artifact)
    assert result.record.num_occurrences == [] and result.record.solution == {"x": []}
    assert result.evaluation.energy is response.record.energy


def two_variable_objective():
    x = fm.BinaryVar("x", shape=(2,))
    p = fm.Problem("p")
    p += x[0] + 2 * x[1]
    artifact = compile_model(p, {})
    asm = transpile_binopt(artifact, normalize=False)
    qubo, constant = asm.get_qubo_dict()
    return artifact, asm, dimod.BinaryQuadraticModel.from_qubo(qubo, offset=constant)


def test_decode_from_annelo_pairs_a_dimod_sample_with_its_own_energy_and_count():
    # samples() of a dimod sample set come sorted by energy (x[0] first); its record keeps this order
    artifact, asm, bqm = two_variable_objective()
    response = dimod.SampleSet.from_samples_bqm(([[0, 1], [1, 0]], [0, 1]), bqm, num_occurrences=[5, 7])
    result = decode_from_annelo(response, asm, artifact)
    assert [sol[0] for sol in result.record.solution["x"]] == [([1],), ([0],)]
    assert list(result.evaluation.energy) == [2.0, 1.0]
    assert list(result.evaluation.objective) == [2.0, 1.0]
    assert list(result.record.num_occurrences) == [5, 7]


def test_decode_from_annelo_keeps_every_row_of_a_dimod_sample_set_together():
    # a maximum independent set on a 3x3 grid: objective and energy agree on every state
    E = fm.Placeholder("E", ndim=2)
    x = fm.BinaryVar("x", shape=(9,))
    v, e = fm.Element("v", belong_to=9), fm.Element("e", belong_to=E)
    p = fm.Problem("mis")
    p += -fm.sum(v, x[v]) + 2 * fm.sum(e, x[e[0]] * x[e[1]])
    edges = [[r * 3 + c, r * 3 + c + 1] for r in range(3) for c in range(2)]
    edges += [[r * 3 + c, r * 3 + c + 3] for r in range(2) for c in range(3)]
    artifact = compile_model(p, {"E": edges})
    asm = transpile_binopt(artifact, normalize=False)
    qubo, constant = asm.get_qubo_dict()
    bqm = dimod.BinaryQuadraticModel.from_qubo(qubo, offset=constant)
    states = dimod.ExactSolver().sample(bqm)
    counts = list(range(1, len(states) + 1))
    response = dimod.SampleSet.from_samples_bqm(states, bqm, num_occurrences=counts)
    assert list(response.samples()[0].values()) != list(response.record.sample[0])  # sorted apart
    result = decode_from_annelo(response, asm, artifact)
    assert list(result.record.num_occurrences) == counts
    assert list(result.evaluation.energy) == list(response.record.energy)
    assert list(result.evaluation.objective) == list(response.record.energy)
    ids = artifact.var_map.var_map["x"]
    columns = [response.variables.index(ids[k,]) for k in range(9)]
    for row, (indices, values, shape) in zip(response.record.sample, result.record.solution["x"]):
        assert sorted(indices[0]) == [k for k in range(9) if row[columns[k]]] and shape == (9,)
    assert min(result.evaluation.objective) == -5.0


def test_decode_from_dict_binary_result_when_a_signal_handler_empties_the_objective(fresh_python):
    # a handler run at a Ctrl-C check while the evaluation reads the objective's map (360 000
    # terms; checks come once per 65536 steps) empties it: the host's RuntimeError, or the
    # whole map's value had it run after the map was read; never the terms read before
    fresh_python('''
        import formara as fm
        from foreign import at_native_check
        from formara_transpiler.core import compile_model
        from formara_transpiler.core.pubo import decode_from_dict_binary_result, transpile_binopt
        from formara_transpiler.core.substitute import SubstitutedExpression

        x = fm.BinaryVar("x", shape=(600,))
        i = fm.Element("i", belong_to=600)
        problem = fm.Problem("p")
        problem += fm.sum(i, x[i])
        artifact = compile_model(problem, {})
        asm = transpile_binopt(artifact)
        ids = sorted(artifact.var_map.var_map["x"].values())
        samples = [{k: 1 for k in ids}]
        for attempt in range(40):
            poly = SubstitutedExpression({(ids[n // 600], ids[n % 600]): 1.0 for n in range(360_000)},
                                         0.0, 2)
            artifact.objective = poly
            try:
                with at_native_check(lambda: poly.coeff.clear()) as fired:
                    got = decode_from_dict_binary_result(samples, asm.bitwriter, artifact)
                got = float(got.evaluation.objective[0])
            except RuntimeError as e:
                assert str(e) == "dictionary changed size during iteration", e
                got = None
            if fired:
                assert got in (None, 360_000.0), got
                break
        assert fired
    ''')


def test_decode_from_annelo_reads_the_record_of_a_dimod_sample_set_once():
    """The samples, the counts and the energies come from one read of the record: a sample
    set that gives its rows in another order at each read still gets every row's count and
    energy with that row's own sample."""
    artifact, asm, bqm = two_variable_objective()
    real = dimod.SampleSet.from_samples_bqm(([[0, 1], [1, 0], [1, 1]], [0, 1]), bqm,
                                            num_occurrences=[5, 7, 9])
    reads = []
    result = decode_from_annelo(rotating_sample_set(real, reads), asm, artifact)
    assert len(reads) > 1  # the argument check reads it too
    counts = {2.0: 5, 1.0: 7, 3.0: 9}  # each energy with the count of its own sample
    assert list(result.evaluation.objective) == list(result.evaluation.energy)
    assert [counts[e] for e in result.evaluation.energy] == list(result.record.num_occurrences)
