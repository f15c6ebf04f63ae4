"""An argument of the wrong type to a public entry point is a TypeError that names the
argument and what it expects, before anything of the caller's is read or changed."""
import copy

import dimod
import mip
import pytest

import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.decode import evaluate
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.pubo import (LogEncoder, decode_from_annelo, decode_from_dict_binary_result,
                                          transpile_binopt)


class Response:
    """What the annealer decoding reads of a response: samples(), and record rows with
    their counts at index 2 and the energies."""

    def __init__(self, samples):
        self._samples = samples
        self.record = Record((s, None, 1) for s in samples)
        self.record.energy = [0.0] * len(samples)

    def samples(self):
        return self._samples


class Record(list):
    pass


@pytest.fixture(name="compiled")
def compiled_instance():
    x = fm.BinaryVar("x", shape=(2,))
    y = fm.IntegerVar("y", lower_bound=0, upper_bound=3)
    problem = fm.Problem("p")
    problem += x[0] + y
    problem += fm.Constraint("c", x[0] + x[1] == 1)
    problem += fm.CustomPenaltyTerm("q", x[1])
    return compile_model(problem, {})


@pytest.mark.parametrize("call, argname, expected, given", [
    (lambda c, o: transpile_linprog(None), "artifact", "CompiledInstance", "NoneType"),
    (lambda c, o: transpile_linprog([c]), "artifact", "CompiledInstance", "list"),
    (lambda c, o: transpile_cqmgen_cqm(None), "artifact", "CompiledInstance", "NoneType"),
    (lambda c, o: transpile_cqmgen_cqm(c).decode_from_cqm_result(None), "sampleset", "dimod.SampleSet", "NoneType"),
    (lambda c, o: evaluate(c, [{0: 1}]), "samples", "an iterable of samples", "CompiledInstance"),
    (lambda c, o: evaluate([{0: 1}], None), "artifact", "CompiledInstance", "NoneType"),
    (lambda c, o: transpile_binopt(c, integer_encoders=o["coders"]), "integer_encoders['y']",
     "Int2BitwriterDecoder", "int"),
    (lambda c, o: transpile_binopt(c).get_qubo_dict(detail_parameters=o["details"]),
     "detail_parameters['c']", "dict", "int"),
    (lambda c, o: transpile_binopt(c).get_hubo_dict(detail_parameters={"q": None}),
     "detail_parameters['q']", "dict", "NoneType"),
    (lambda c, o: transpile_binopt(c).get_qubo_dict(multipliers={"c": "2"}), "multipliers['c']", "a number", "str"),
    (lambda c, o: evaluate({0: 1}, c), "samples", "an iterable of samples", "dict"),
    (lambda c, o: evaluate([{0: 1}], {}), "artifact", "CompiledInstance", "dict"),
    (lambda c, o: decode_from_dict_binary_result(None, {}, c), "samples", "an iterable of samples", "NoneType"),
    (lambda c, o: decode_from_dict_binary_result([{0: 1}], {}, None), "artifact", "CompiledInstance", "NoneType"),
    (lambda c, o: decode_from_dict_binary_result([{0: 1}], o["coders"], c), "bitwriter['y']", "IntegerEncoder", "int"),
    (lambda c, o: decode_from_annelo(None, transpile_binopt(c), c), "response", "annelo.Response", "NoneType"),
    (lambda c, o: decode_from_annelo(Response([]), c, c), "assembler", "Assembler", "CompiledInstance"),
    (lambda c, o: transpile_linprog(c).decode_from_mip(mip.OptimizationStatus.OPTIMAL, None), "model", "mip.Model",
     "NoneType"),
])
def test_wrong_argument_types_name_the_argument(compiled, call, argname, expected, given):
    options = {"coders": {"y": 3}, "details": {"c": 1}}
    before = copy.deepcopy(options)
    objective = compiled.objective
    with pytest.raises(TypeError) as caught:
        call(compiled, options)
    assert str(caught.value) == f"Argument '{argname}' has incorrect type (expected {expected}, got {given})"
    assert options == before
    assert compiled.objective is objective and compiled.var_map.var_num == 3


def test_right_types_pass(compiled):
    coders = {"y": LogEncoder(), "unused": 3}  # coders of variables the model lacks are not read
    assembler = transpile_binopt(compiled, integer_encoders=coders)
    qubo, _ = assembler.get_qubo_dict(detail_parameters={"c": {(): (1.0, 2.0)}, "other": 1})
    assert qubo
    builder = transpile_cqmgen_cqm(compiled)
    result = builder.decode_from_cqm_result(dimod.ExactCQMSolver().sample_cqm(builder.get_model()))
    assert len(result.evaluation.objective) > 0
    assert len(evaluate(iter([{0: 1.0}]), compiled).objective) == 1
    assert decode_from_annelo(Response([{0: 1}]), assembler, compiled).record.num_occurrences == [1]
