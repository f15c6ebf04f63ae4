"""An argument of the wrong type to a public entry point is a TypeError that names the
argument and what it expects, before anything of the caller's is read or changed."""
import copy

import dimod
import pytest

import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.decode import evaluate
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.pubo import LogEncoder, transpile_binopt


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
