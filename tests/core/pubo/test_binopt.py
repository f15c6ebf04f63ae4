"""Penalty relaxation and binary transpilation, on hand-built models and the demo models."""
import itertools
import math
from types import SimpleNamespace

import pytest

import formara as fm
from examples import integer_bounds, knapsack, tsp
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.pubo import (BinaryModel, IntegerEncoder, LogEncoder, RelaxationMethod,
                                          transpile_binopt)
from formara_transpiler.core.pubo import binopt
from formara_transpiler.core.substitute import substitutable_expr as subs_expr

EQUAL = SimpleNamespace(kind=subs_expr.ConstraintKind.EQUAL)
LESS = SimpleNamespace(kind=subs_expr.ConstraintKind.LESSTHANEQUAL)
GREATER = SimpleNamespace(kind=subs_expr.ConstraintKind.GREATERTHANEQUAL)
SP, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


def reduced_square(coeff, constant):
    """(sum of terms + constant)^2 with x*x = x, written out term by term."""
    terms = list(coeff.items()) + [((), constant)]
    out = {}
    for (ka, va), (kb, vb) in itertools.product(terms, terms):
        key = tuple(sorted(set(ka + kb)))
        out[key] = out.get(key, 0.0) + va * vb
    return out


def same_polynomial(model, expected):
    got = dict(model.coeff)
    got[()] = got.get((), 0.0) + model.constant
    keys = set(got) | set(expected)
    return all(math.isclose(got.get(k, 0.0), expected.get(k, 0.0), abs_tol=1e-9) for k in keys)


def encoder(var_num):
    return IntegerEncoder(VariableMap({}, var_num, {}, {}), {})


# ------------------------------------------------------------------ relaxation

def test_relaxation_method():
    assert [m.name for m in RelaxationMethod] == ["SquaredPenalty", "AugmentedLagrangian"]
    assert RelaxationMethod("SquaredPenalty") is RelaxationMethod.SquaredPenalty is RelaxationMethod["SquaredPenalty"]
    assert SP.value == "SquaredPenalty" and SP != "SquaredPenalty"
    assert RelaxationMethod.__doc__.startswith("Relaxation method.")


def test_squared_penalty_equality():
    model = BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)
    enc = encoder(2)
    linear, squared = binopt._convert_to_penalty(model, SP, enc, EQUAL)
    assert linear == BinaryModel({}, 0.0)
    assert squared == BinaryModel({(0,): -1.0, (0, 1): 2.0, (1,): -1.0}, 1.0)
    assert enc.var_num == 2 and model == BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)


def test_squared_penalty_inequality_slack_bits():
    model = BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)
    enc = encoder(2)
    linear, squared = binopt._convert_to_penalty(model, SP, enc, LESS)
    assert linear == BinaryModel({}, 0.0) and enc.var_num == 4
    assert list(model.coeff.items()) == [((0,), 1.0), ((1,), 1.0), ((2,), -1 / 3), ((3,), -2 / 3)]
    assert squared.constant == 0.0
    assert same_polynomial(squared, reduced_square(model.coeff, 0.0))


def test_squared_penalty_inequality_with_negative_coefficient():
    model = BinaryModel({(0,): 1.0, (1,): -1.0}, 0.0)
    _, squared = binopt._convert_to_penalty(model, SP, encoder(2), LESS)
    assert squared.constant == 1.0

    def value(x):
        return squared.constant + sum(c * all(x.get(i, 0) for i in k) for k, c in squared.coeff.items())

    best = {}
    for bits in itertools.product([0, 1], repeat=4):
        x = dict(enumerate(bits))
        best[bits[:2]] = min(best.get(bits[:2], math.inf), value(x))
    assert best[(0, 0)] == pytest.approx(0) and best[(0, 1)] == pytest.approx(0)
    assert best[(1, 1)] == pytest.approx(0) and best[(1, 0)] >= 1 - 1e-12


def model_value(model, x):
    return model.constant + sum(c * all(x.get(i, 0) for i in k) for k, c in model.coeff.items())


@pytest.mark.parametrize("coeff, constant, condition", [
    ({(0,): 1.0, (1,): 1.0}, -1.0, LESS),     # x0 + x1 - 1
    ({(0,): 1.0, (1,): 1.0}, -1.0, GREATER),
    ({(0,): 1.0, (1,): -1.0}, 0.0, LESS),     # x0 - x1
    ({(0,): 1.0, (1,): -1.0}, 0.0, GREATER),
    ({(0,): 1.0, (1,): 1.0, (2,): 1.0}, -3.0, LESS),
    ({(0,): 1.0, (1,): 1.0, (2,): 1.0}, -3.0, GREATER),
    ({(0,): 2.0, (1,): 1.0}, -2.0, GREATER),  # 2 x0 + x1 - 2
])
def test_squared_penalty_vanishes_exactly_on_satisfied_inequalities(coeff, constant, condition):
    """The slack absorbs g + c <= 0 (LESSTHANEQUAL) or g + c >= 0 (GREATERTHANEQUAL), never
    the opposite side (models whose values fall on the slack's grid)."""
    model = BinaryModel(dict(coeff), constant)
    enc = encoder(len(coeff))
    _, squared = binopt._convert_to_penalty(model, SP, enc, condition)
    n = len(coeff)
    slack_ids = range(n, enc.var_num)
    for bits in itertools.product([0, 1], repeat=n):
        x = dict(enumerate(bits))
        raw = model_value(BinaryModel(coeff, constant), x)
        best = min(model_value(squared, {**x, **dict(zip(slack_ids, s))})
                   for s in itertools.product([0, 1], repeat=len(slack_ids)))
        satisfied = raw <= 0 if condition is LESS else raw >= 0
        if satisfied:
            assert best == pytest.approx(0, abs=1e-12), bits
        else:
            assert best > 0.1, bits


def test_squared_penalty_greater_equal_slack_terms():
    # x0 + x1 - 1 >= 0 is -x0 - x1 + 1 <= 0: slack_lower -2, slack_upper -1, step 1/3;
    # the model keeps its own sign, so the slack and the constant turn round with it
    model = BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)
    enc = encoder(2)
    linear, squared = binopt._convert_to_penalty(model, SP, enc, GREATER)
    assert linear == BinaryModel({}, 0.0) and enc.var_num == 4
    assert list(model.coeff.items()) == [((0,), 1.0), ((1,), 1.0), ((2,), 1 / 3), ((3,), 2 / 3)]
    assert squared.constant == 4.0
    assert same_polynomial(squared, reduced_square(model.coeff, -2.0))


def test_augmented_lagrangian_greater_equal_linear_term_grows_with_the_violation():
    model = BinaryModel({(0,): 1.0, (1,): 2}, -1.0)
    linear, squared = binopt._convert_to_penalty(model, AL, encoder(2), GREATER)
    assert list(linear.coeff.items()) == [((0,), -1.0), ((1,), -2)] and linear.constant == 1.0
    assert model == BinaryModel({(0,): 1.0, (1,): 2}, -1.0)
    assert squared == binopt._convert_to_penalty(model, AL, encoder(2), LESS)[1]


@pytest.mark.parametrize("constant", [0.0, 5.0, -3.0])
def test_squared_penalty_inequality_without_terms(constant):
    model = BinaryModel({}, constant)
    enc = encoder(7)
    linear, squared = binopt._convert_to_penalty(model, SP, enc, LESS)
    assert enc.var_num == 7 and model.coeff == {} and squared == BinaryModel({}, 0.0)


def test_single_term_gets_one_slack_bit():
    model = BinaryModel({(0,): -2.0}, 1.0)
    enc = encoder(1)
    binopt._convert_to_penalty(model, SP, enc, LESS)
    # slack_lower -2, slack_upper -1: one bit weighing -(−1 − (−2))
    assert model.coeff == {(0,): -2.0, (1,): -1.0} and enc.var_num == 2


@pytest.mark.parametrize("start, refused", [(2 ** 63 - 2, False), (2 ** 63 - 1, True)])
def test_slack_bits_past_the_largest_id_are_refused(start, refused):
    model = BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)  # two terms: two slack bits
    enc = encoder(start)
    if not refused:
        binopt._convert_to_penalty(model, SP, enc, LESS)
        assert list(model.coeff)[2:] == [(start,), (start + 1,)] and enc.var_num == start + 2
        return
    with pytest.raises(OverflowError, match="^2 new ids from 9223372036854775807 on would reach "
                                            "9223372036854775808, past the largest id "
                                            "9223372036854775807$"):
        binopt._convert_to_penalty(model, SP, enc, LESS)
    assert model.coeff == {(0,): 1.0, (1,): 1.0} and enc.var_num == start


def test_augmented_lagrangian():
    model = BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)
    enc = encoder(2)
    linear, squared = binopt._convert_to_penalty(binary_model=model, method=AL, bitwriter=enc, condition_expr=LESS)
    assert linear == model and linear.coeff is not model.coeff
    assert squared == BinaryModel({(0,): -1.0, (0, 1): 2.0, (1,): -1.0}, 1.0)
    assert enc.var_num == 2


@pytest.mark.parametrize("method, text", [("AugmentedLagrangian", "AugmentedLagrangian"), (None, "None"), (1, "1")])
def test_unsupported_method(method, text):
    with pytest.raises(TypeError, match=f"^method {text} is not supported.$"):
        binopt._convert_to_penalty(BinaryModel({}, 0.0), method, encoder(0), LESS)


def test_square_coeff():
    coeff = {(0,): 2.0, (1,): 1.0}
    c, k = binopt._square_coeff(coeff, 1)
    assert coeff == {(0,): 2.0, (1,): 1.0}
    assert c == {(0,): 4.0, (0, 1): 4.0, (0, 0): 4.0, (1,): 2.0, (1, 1): 1.0} and k == 1.0
    with pytest.raises(TypeError, match="Argument 'coeff' has incorrect type"):
        binopt._square_coeff(None, 1)
    with pytest.raises(TypeError):
        binopt._square_coeff({}, "x")
    with pytest.raises(TypeError):
        binopt._square_coeff({})


# ------------------------------------------------------------------ transpilation

def compiled(module, data=None):
    return compile_model(module.build_problem(), data if data is not None else module.instance_data())


def maximize_problem():
    x = fm.BinaryVar("x", shape=(2,))
    problem = fm.Problem("m", sense=fm.ProblemSense.MAXIMIZE)
    problem += 2 * x[0] - x[1] + 3
    return compile_model(problem, {})


def test_maximisation_negates_the_objective():
    asm = transpile_binopt(maximize_problem(), normalize=False)
    assert asm.objective == BinaryModel({(0,): -2, (1,): 1}, -3)
    assert asm.obj_norm == 1.0
    # the energy of the dictionary is the negated objective
    hubo, constant = asm.get_hubo_dict()
    for x0, x1 in itertools.product([0, 1], repeat=2):
        energy = constant + hubo[(0,)] * x0 + hubo[(1,)] * x1
        assert energy == -(2 * x0 - x1 + 3)


def test_maximisation_normalised():
    asm = transpile_binopt(maximize_problem())
    assert asm.obj_norm == 2.0
    assert asm.objective == BinaryModel({(0,): -1.0, (1,): 0.5}, -1.5)


def test_knapsack_squared_penalty_dictionary():
    artifact = compiled(knapsack)
    asm = transpile_binopt(artifact, normalize=False, relax_method=SP)
    assert asm.objective.coeff == {(0,): -10, (1,): -13, (2,): -18, (3,): -31, (4,): -7}
    assert asm.linear_penalty == {"capacity": {(): BinaryModel({}, 0.0)}}
    assert asm.bitwriter == {} and asm.const_norm == {"capacity": {(): 1.0}}
    assert asm.constraint_expr is artifact.problem.constraints
    # slack bits 5, 6, 7 step through 0 .. 47 in sevenths
    w = [11, 15, 20, 35, 10]
    step = 47 / 7
    terms = {(i,): float(wi) for i, wi in enumerate(w)}
    terms.update({(5,): -step, (6,): -2 * step, (7,): -4 * step})
    squared = asm.penalty["capacity"][()]
    assert squared.constant == 0.0
    assert same_polynomial(squared, reduced_square(terms, 0.0))
    qubo, constant = asm.get_qubo_dict()
    assert qubo[(0, 0)] == pytest.approx(121 - 10) and qubo[(0, 5)] == pytest.approx(-2 * 11 * step)
    assert qubo[(7, 7)] == pytest.approx(16 * step * step) and constant == 0.0


def test_knapsack_default_method_normalised():
    asm = transpile_binopt(compiled(knapsack))
    assert asm.obj_norm == 31.0 and asm.const_norm == {"capacity": {(): 35.0}}
    linear = asm.linear_penalty["capacity"][()]
    assert linear.coeff == pytest.approx({(0,): 11 / 35, (1,): 15 / 35, (2,): 20 / 35, (3,): 1.0, (4,): 10 / 35})
    assert linear.constant == pytest.approx(-47 / 35)
    assert same_polynomial(asm.penalty["capacity"][()], reduced_square(linear.coeff, linear.constant))


def test_integer_bounds_bits_and_slack_ids():
    artifact = compiled(integer_bounds)
    coders = {}
    asm = transpile_binopt(artifact, normalize=False, integer_encoders=coders, relax_method=SP)
    assert list(coders) == ["y", "s"] and all(type(c) is LogEncoder for c in coders.values())
    assert coders["y"] is not coders["s"]
    enc = asm.bitwriter["y"]
    assert list(asm.bitwriter) == ["y", "s"] and asm.bitwriter["s"] is enc
    # y0 in [0, 4], y1 in [1, 3], y2 in [0, 5], s in [0, 3]; bits from id 4 in objective order
    assert enc.encoded_int == {0: ({(4,): 1, (5,): 2, (6,): 1}, 0), 1: ({(7,): 1, (8,): 1}, 1),
                               2: ({(9,): 1, (10,): 2, (11,): 2}, 0), 3: ({(12,): 1, (13,): 2}, 0)}
    assert list(asm.objective.coeff.items()) == [
        ((12,), 5.0), ((13,), 10.0), ((9,), 4.0), ((10,), 8.0), ((11,), 8.0),
        ((7,), 2.0), ((8,), 2.0), ((4,), 3.0), ((5,), 6.0), ((6,), 3.0)]
    assert asm.objective.constant == 2.0
    # slack bits: demand 10 terms -> 4 bits (14-17); balance 5 and 6 terms -> 3 bits each
    assert enc.var_num == 24 and artifact.var_map.var_num == 4
    demand = asm.penalty["demand"][()]
    assert demand.constant == 14.0 ** 2
    step = 7 / 15
    terms = {(4,): -1.0, (5,): -2.0, (6,): -1.0, (7,): -1.0, (8,): -1.0, (9,): -1.0, (10,): -2.0,
             (11,): -2.0, (12,): -1.0, (13,): -2.0}
    terms.update({(14 + i,): -step * 2 ** i for i in range(4)})
    assert same_polynomial(demand, reduced_square(terms, 14.0))
    assert {k for k in asm.penalty["balance"][(2,)].coeff if len(k) == 1} >= {(21,), (22,), (23,)}


def test_integer_encoders_keep_the_callers_coders():
    mine = LogEncoder()
    coders = {"y": mine, "other": 1}
    transpile_binopt(compiled(integer_bounds), integer_encoders=coders)
    assert coders["y"] is mine and list(coders) == ["y", "other", "s"]


def test_convert_to_penalty_and_square_penalty_options():
    artifact = compiled(integer_bounds)
    coders = {}
    asm = transpile_binopt(artifact, normalize=False, integer_encoders=coders, relax_method=SP,
                           convert_to_penalty={"balance": False, "nothing": False},
                           square_penalty={"demand": False})
    assert list(asm.penalty) == list(asm.linear_penalty) == list(asm.const_norm) == ["demand"]
    assert "balance" in asm.constraint_expr
    demand = asm.linear_penalty["demand"][()]
    assert asm.penalty["demand"][()] == BinaryModel({}, 0.0)
    assert len(demand.coeff) == 10 and demand.constant == 7.0
    assert asm.bitwriter["y"].var_num == 14  # no slack bits


def test_integer_only_in_a_left_out_constraint():
    y = fm.IntegerVar("y", lower_bound=0, upper_bound=3)
    x = fm.BinaryVar("x")
    problem = fm.Problem("p")
    problem += x
    problem += fm.Constraint("only_y", y + x <= 2)
    artifact = compile_model(problem, {})
    coders = {}
    asm = transpile_binopt(artifact, integer_encoders=coders, convert_to_penalty={"only_y": False})
    assert list(coders) == ["y"] and asm.bitwriter == {} and asm.penalty == {}


def test_constraint_without_instances_and_custom_penalties():
    x = fm.BinaryVar("x", shape=(3,))
    n = fm.Placeholder("n")
    i = fm.Element("i", belong_to=(0, 3))
    problem = fm.Problem("p")
    problem += fm.sum(i, x[i])
    problem += fm.Constraint("never", x[i] <= 0, forall=[(i, i > 5)])
    problem += fm.CustomPenaltyTerm("pen", 4 * x[i], forall=[i])
    artifact = compile_model(problem, {"n": 3})
    asm = transpile_binopt(artifact)
    assert asm.penalty == {"never": {}} and asm.linear_penalty == {"never": {}}
    assert asm.const_norm == {"never": {}}
    assert asm.custom_penalty == {"pen": {(0,): BinaryModel({(0,): 1.0}, 0.0), (1,): BinaryModel({(1,): 1.0}, 0.0),
                                          (2,): BinaryModel({(2,): 1.0}, 0.0)}}
    assert asm.pena_norm == {"pen": {(0,): 4.0, (1,): 4.0, (2,): 4.0}}
    unnormalised = transpile_binopt(artifact, normalize=False)
    assert unnormalised.pena_norm == {"pen": {(0,): 1.0, (1,): 1.0, (2,): 1.0}} and unnormalised.obj_norm == 1.0


def test_tsp_one_hot_penalties():
    asm = transpile_binopt(compiled(tsp), normalize=False, relax_method=SP)
    # one_city_per_step at t = 0: (x[0,0] + x[1,0] + x[2,0] + x[3,0] - 1)^2 over ids 0, 4, 8, 12
    squared = asm.penalty["one_city_per_step"][(0,)]
    ids = [k[0] for k in squared.coeff if len(k) == 1]
    assert len(ids) == 4 and squared.constant == 1.0
    expected = {(i,): -1.0 for i in ids}
    expected.update({(a, b): 2.0 for a, b in itertools.combinations(sorted(ids), 2)})
    assert squared.coeff == expected
    assert asm.linear_penalty["one_city_per_step"][(0,)] == BinaryModel({}, 0.0)
    assert asm.bitwriter == {}


def at_least_one_problem():
    """min x0 + x1 subject to c: x0 + x1 - 1, read as >= 0 (a condition built with
    GREATERTHANEQUAL directly)."""
    x = fm.BinaryVar("x", shape=(2,))
    problem = fm.Problem("ge")
    problem += x[0] + x[1]
    problem += fm.Constraint("c", x[0] + x[1] - 1 <= 0)
    artifact = compile_model(problem, {})
    constraint = artifact.problem.constraints["c"]
    condition = constraint.condition
    constraint.condition = subs_expr.ConstraintCondition(
        condition.left, condition.right, kind=subs_expr.ConstraintKind.GREATERTHANEQUAL)
    return artifact


def ground_energy(asm, x, multipliers):
    """The lowest energy of the dictionary with x0, x1 fixed, over every other bit."""
    hubo, constant = asm.get_hubo_dict(multipliers=multipliers)
    free = sorted({i for k in hubo for i in k} - {0, 1})
    return min(constant + sum(c * all({**x, **dict(zip(free, s))}.get(i, 0) for i in k) for k, c in hubo.items())
               for s in itertools.product([0, 1], repeat=len(free)))


@pytest.mark.parametrize("method", [SP, AL])
def test_greater_equal_constraint_ground_states_satisfy_it(method):
    asm = transpile_binopt(at_least_one_problem(), relax_method=method)
    energies = {bits: ground_energy(asm, dict(enumerate(bits)), {"c": 3})
                for bits in itertools.product([0, 1], repeat=2)}
    assert min(energies, key=energies.get) in [(1, 0), (0, 1)]
    assert energies[(1, 0)] == pytest.approx(1.0) and energies[(0, 0)] > 1.5


def test_greater_equal_linear_only_term_is_turned_round():
    asm = transpile_binopt(at_least_one_problem(), normalize=False, square_penalty={"c": False})
    assert asm.linear_penalty["c"][()] == BinaryModel({(0,): -1.0, (1,): -1.0}, 1.0)
    assert asm.penalty["c"][()] == BinaryModel({}, 0.0)


def test_transpile_argument_errors():
    artifact = compiled(knapsack)
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        transpile_binopt(artifact, False)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'artifact'"):
        transpile_binopt()
    with pytest.raises(TypeError, match="unexpected keyword argument 'relax'"):
        transpile_binopt(artifact, relax=SP)
    for name in ["integer_encoders", "convert_to_penalty", "square_penalty"]:
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected dict, got list\)"):
            transpile_binopt(artifact, **{name: []})
    coders = {}
    for kwargs in [{"normalize": 1}, {"relax_method": "SquaredPenalty"}]:
        with pytest.raises(TypeError, match=f"`{next(iter(kwargs))}` must be"):
            transpile_binopt(artifact, integer_encoders=coders, **kwargs)
    with pytest.raises(TypeError, match="`artifact` must be CompiledInstance"):
        transpile_binopt(object())
    assert transpile_binopt.__kwdefaults__ == {
        "normalize": True, "integer_encoders": None, "relax_method": AL,
        "convert_to_penalty": None, "square_penalty": None}
    assert transpile_binopt.__defaults__ is None
    assert transpile_binopt.__doc__.startswith("Transpile to PUBO.")


def test_helpers():
    artifact = compiled(integer_bounds)
    assert binopt._expr_has_integer(artifact.problem.objective)
    assert not binopt._expr_has_integer(compiled(knapsack).problem.objective)
    model = binopt._encode_to_binary(artifact.objective, IntegerEncoder(artifact.var_map, {"y": LogEncoder(), "s": LogEncoder()}),
                                     artifact.problem.objective)
    assert len(model.coeff) == 10
