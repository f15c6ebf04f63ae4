"""What a backend cannot take is refused with the entry's name: continuous variables in the
binary and constrained-quadratic backends, integer entries without whole numbers between
their bounds in the binary encoding. The mixed-integer backend takes both as they are."""
import itertools
import math

import dimod
import mip
import pytest

import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.pubo import decode_from_dict_binary_result, transpile_binopt


def continuous_model():
    r = fm.ContinuousVar("r", shape=(1,), lower_bound=0, upper_bound=1.5)
    x = fm.BinaryVar("x", shape=(1,))
    problem = fm.Problem("p")
    problem += -2 * r[0] + x[0]
    problem += fm.Constraint("flow", r[0] >= 1)
    return compile_model(problem, {})


def integer_model(lower, upper):
    y = fm.IntegerVar("y", shape=(1,), lower_bound=fm.Placeholder("lo"), upper_bound=fm.Placeholder("hi"))
    problem = fm.Problem("p")
    problem += y[0]
    return compile_model(problem, {"lo": lower, "hi": upper})


@pytest.mark.parametrize("backend, name", [
    (lambda c, coders: transpile_binopt(c, integer_encoders=coders), "binary backend (transpile_binopt)"),
    (lambda c, coders: transpile_cqmgen_cqm(c), "constrained-quadratic backend (transpile_cqmgen_cqm)"),
])
def test_continuous_entries_are_refused_by_the_binary_and_quadratic_backends(backend, name):
    compiled = continuous_model()
    coders = {}
    before = (dict(compiled.var_map.var_map), compiled.var_map.var_num)
    with pytest.raises(ValueError) as caught:
        backend(compiled, coders)
    message = str(caught.value)
    assert name in message and "`r` is continuous" in message and "transpile_linprog" in message
    assert coders == {} and (compiled.var_map.var_map, compiled.var_map.var_num) == before


def test_continuous_entries_stay_continuous_in_the_mixed_integer_backend():
    builder = transpile_linprog(continuous_model())
    model = builder.get_model()
    model.verbose = 0
    assert model.optimize() == mip.OptimizationStatus.OPTIMAL
    assert builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, model).evaluation.objective[0] == pytest.approx(-3.0)


def test_a_fixed_continuous_entry_is_a_constant_for_every_backend():
    r = fm.ContinuousVar("r", shape=(1,), lower_bound=0, upper_bound=1.5)
    x = fm.BinaryVar("x", shape=(1,))
    problem = fm.Problem("p")
    problem += -2 * r[0] + x[0]
    compiled = compile_model(problem, {}, {"r": {(0,): 1.5}})
    assert transpile_binopt(compiled).get_qubo_dict()[1] == -3.0
    transpile_cqmgen_cqm(compiled)


@pytest.mark.parametrize("lower, upper, offset, weights", [
    (0, 3, 0, [1, 2]),            # whole bounds as they are
    (0.0, 3.9, 0, [1, 2]),
    (0.5, 4.5, 1, [1, 2]),        # lower up, upper down
    (-1.5, -0.5, -1, [0]),
    (2, 2, 2, [0]),
])
def test_the_binary_encoding_rounds_bounds_inward(lower, upper, offset, weights):
    compiled = integer_model(lower, upper)
    assembler = transpile_binopt(compiled, normalize=False)
    bits, got_offset = assembler.bitwriter["y"].encoded_int[0]
    assert got_offset == offset and list(bits.values()) == weights
    # every bit pattern decodes into the domain
    qubo, _ = assembler.get_qubo_dict()
    ids = sorted({i for key in bits for i in key})
    samples = [dict(zip(ids, values)) for values in itertools.product([0, 1], repeat=len(ids))]
    result = decode_from_dict_binary_result(samples, assembler.bitwriter, compiled)
    values = [value for entry in result.record.solution["y"] for value in (entry[1] or [0])]
    assert all(lower <= v <= upper for v in values)


CANNOT_ENCODE = [
    (5, 4, "The domain of the integer entry y[0] is empty"),
    (4.2, 4.5, "The domain of the integer entry y[0] is empty"),
    (0, float("inf"), "finite bounds; the integer entry y[0] has [0.0, inf]"),
    (float("-inf"), 0, "finite bounds; the integer entry y[0] has [-inf, 0.0]"),
]


@pytest.mark.parametrize("lower, upper, words", CANNOT_ENCODE)
def test_the_binary_backend_refuses_integer_entries_it_cannot_encode(lower, upper, words):
    compiled = integer_model(lower, upper)
    coders = {}
    with pytest.raises(ValueError) as caught:
        transpile_binopt(compiled, integer_encoders=coders)
    assert words in str(caught.value)
    assert coders == {}


@pytest.mark.parametrize("lower, upper", [case[:2] for case in CANNOT_ENCODE])
def test_the_quadratic_backend_names_the_integer_entry_dimod_refuses(lower, upper):
    with pytest.raises(ValueError) as caught:
        transpile_cqmgen_cqm(integer_model(lower, upper))
    assert f"The integer entry y[0] has the bounds {lower} and {upper}, which dimod refuses: " in str(caught.value)


def test_the_mixed_integer_backend_reports_an_empty_domain_infeasible():
    builder = transpile_linprog(integer_model(5, 4))
    model = builder.get_model()
    model.verbose = 0
    assert model.optimize() == mip.OptimizationStatus.INFEASIBLE


def test_the_quadratic_backend_reads_integer_bounds_as_dimod_does():
    cqm = transpile_cqmgen_cqm(integer_model(0, 3)).get_model()
    assert cqm.vartype(("y", (0,))) is dimod.INTEGER


# --- numbers a solver cannot take ---------------------------------------------------------

x2 = fm.BinaryVar("x", shape=(2,))
c = fm.Placeholder("c")
d = fm.Placeholder("d", ndim=1)
i = fm.Element("i", belong_to=d.len_at(0))
SOLVER_MODELS = {
    transpile_linprog: "a mixed-integer model",
    transpile_cqmgen_cqm: "a constrained quadratic model",
}


def data_model(objective=None, constraint=None, penalty=None, forall=None, **data):
    problem = fm.Problem("p")
    problem += x2[0] if objective is None else objective
    if constraint is not None:
        problem += fm.Constraint("cap", constraint, forall=forall)
    if penalty is not None:
        problem += fm.CustomPenaltyTerm("pen", penalty, forall=forall)
    return compile_model(problem, {"c": 1, "d": [1.0], **data})


@pytest.mark.parametrize("backend", SOLVER_MODELS)
@pytest.mark.parametrize("compiled, message", [
    (lambda: data_model(objective=c * x2[0], c=math.inf),
     "In objective: term (0,) has the coefficient inf"),
    (lambda: data_model(objective=x2[0] - c * x2[0] * x2[1], c=math.inf),
     "In objective: term (0, 1) has the coefficient -inf"),
    (lambda: data_model(constraint=c * x2[0] <= 1, c=math.nan),
     "In constraint `cap` forall=(): term (0,) has the coefficient nan"),
    (lambda: data_model(constraint=d[i] * x2[i] <= 1, forall=[i], d=[1.0, -math.inf]),
     "In constraint `cap` forall=(1,): term (1,) has the coefficient -inf"),
    (lambda: data_model(constraint=x2[0] + x2[1] == c, c=math.nan),
     "In constraint `cap` forall=(): the constant is nan, which no solution satisfies or "
     "violates in"),
])
def test_solver_models_refuse_numbers_that_are_not_finite(backend, compiled, message):
    with pytest.raises(ValueError) as caught:
        backend(compiled())
    assert str(caught.value).startswith(message)
    assert str(caught.value).endswith(SOLVER_MODELS[backend] + (
        "" if "constant" in message else " takes finite coefficients only"))


def test_the_quadratic_backend_refuses_a_penalty_term_that_is_not_finite():
    compiled = data_model(penalty=d[i] * x2[i], forall=[i], d=[1.0, math.inf])
    with pytest.raises(ValueError, match=r"^In penalty `pen` forall=\(1,\): term \(1,\) has "
                                         r"the coefficient inf; a constrained quadratic model"):
        transpile_cqmgen_cqm(compiled)
    transpile_linprog(compiled)  # custom penalties do not reach the mixed-integer model


@pytest.mark.parametrize("limit, feasible", [(math.inf, True), (-math.inf, False)])
def test_an_infinite_limit_is_a_limit_to_the_solvers(limit, feasible):
    """x[0] + x[1] <= c with c = inf bounds nothing; with c = -inf nothing satisfies it."""
    compiled = data_model(objective=-x2[0] - x2[1], constraint=x2[0] + x2[1] <= c, c=limit)
    model = transpile_linprog(compiled).get_model()
    model.verbose = 0
    status = model.optimize()
    assert status == (mip.OptimizationStatus.OPTIMAL if feasible
                      else mip.OptimizationStatus.INFEASIBLE)
    cqm = transpile_cqmgen_cqm(compiled).get_model()
    rows = dimod.ExactCQMSolver().sample_cqm(cqm)
    assert rows.record.is_feasible.all() == feasible and rows.record.is_feasible.any() == feasible
