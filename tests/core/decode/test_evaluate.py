import collections
import importlib

import numpy as np
import pytest

import formara as fm
from formara_transpiler.core.decode import evaluate
from formara_transpiler.core.decode.evaluate import (CalculatedExpression, calc_expr,
                                                     eval_constraint)
from formara_transpiler.core.substitute import SubstitutedExpression

# the package's `evaluate` is the function; the module is reached by its path
evaluate_module = importlib.import_module("formara_transpiler.core.decode.evaluate")


@pytest.fixture
def three_raw(poly):
    """Instances whose raw values are -2.0, 0.0 and 1.5 on the sample {0: 1.0}."""
    return {(0,): poly({(0,): -2.0}), (1,): poly({(0,): 1.0}, -1.0), (2,): poly({(0,): 1.5})}


@pytest.mark.parametrize("kind_name, violations, total", [
    ("EQUAL", [2.0, 0.0, 1.5], 3.5),
    ("LESSTHANEQUAL", [0.0, 0.0, 1.5], 1.5),
    # a `>=` condition holds at a raw value of at least zero: only -2.0 violates it
    ("GREATERTHANEQUAL", [2.0, 0.0, 0.0], 2.0),
])
def test_violations_by_kind(Artifact, KIND, three_raw, kind_name, violations, total):
    art = Artifact(constraint=[("c", KIND[kind_name], three_raw)])
    ev = evaluate([{0: 1.0}], art)
    assert isinstance(ev, fm.Evaluation)
    values = ev.constraint_values[0]["c"]
    assert values.dtype == np.float64
    np.testing.assert_array_equal(values, violations)
    assert ev.constraint_violations == {"c": [total]}
    assert type(ev.constraint_violations["c"][0]) is np.float64
    np.testing.assert_array_equal(ev.constraint_forall["c"], [[0], [1], [2]])
    assert eval_constraint({0: 1.0}, art) == {"c": {(0,): -2.0, (1,): 0.0, (2,): 1.5}}


def test_no_samples(Artifact, KIND, poly):
    art = Artifact(constraint=[("a", KIND.EQUAL, {(): poly({})}), ("b", KIND.EQUAL, {})],
                   penalty=[("p", {(): poly({})})])
    ev = evaluate([], art)
    assert ev.objective.dtype == np.float64 and ev.objective.shape == (0,)
    assert ev.constraint_violations == {"a": [], "b": []}
    assert ev.constraint_forall == {}
    assert ev.constraint_values == []
    assert ev.penalty == {"p": []}


def test_layout_over_two_samples(Artifact, KIND, poly):
    art = Artifact(
        objective=poly({(0,): 1.0, (0, 1): 2.0}, 0.5),
        constraint=[
            ("single", KIND.LESSTHANEQUAL, {(): poly({(1,): 1.0}, -1.0)}),
            ("none", KIND.EQUAL, {}),
            ("pair", KIND.EQUAL, {(0, 1): poly({(0,): 1.0}, -1.0), (1, 0): poly({(1,): 2.0})}),
        ],
        penalty=[("p", {(0,): poly({(0,): 3.0}), (1,): poly({(1,): 1.0})}), ("q", {})],
    )
    ev = evaluate([{0: 1, 1: 1}, {1: 3.0}], art)
    np.testing.assert_array_equal(ev.objective, [3.5, 0.5])
    # unquantified: one row without columns; no instances: an empty 1-d array
    assert ev.constraint_forall["single"].shape == (1, 0)
    assert ev.constraint_forall["single"].dtype == np.float64
    assert ev.constraint_forall["none"].shape == (0,)
    np.testing.assert_array_equal(ev.constraint_forall["pair"], [[0, 1], [1, 0]])
    assert set(ev.constraint_forall) == {"single", "none", "pair"}
    assert len(ev.constraint_values) == 2
    np.testing.assert_array_equal(ev.constraint_values[1]["single"], [2.0])
    assert ev.constraint_values[1]["none"].shape == (0,)
    np.testing.assert_array_equal(ev.constraint_values[1]["pair"], [1.0, 6.0])
    assert ev.constraint_violations == {"single": [0.0, 2.0], "none": [0.0, 0.0],
                                        "pair": [2.0, 7.0]}
    assert ev.penalty == {"p": [4.0, 3.0], "q": [0, 0]}
    assert type(ev.penalty["q"][0]) is int and type(ev.penalty["p"][0]) is float


def test_samples_in_any_form(Artifact, KIND, poly):
    art = Artifact(objective=poly({(0,): 1.0, (1,): 10.0}),
                   constraint=[("c", KIND.EQUAL, {(): poly({(0,): 1.0}, -1.0)})])
    plain = evaluate([{0: 2.0, 1: 1}], art)
    consumed = []

    def gen():
        for s in [collections.OrderedDict({0: 2.0, 1: 1}), [(0, 2.0), (1, 1)]]:
            consumed.append(s)
            yield s

    ev = evaluate(gen(), art)
    assert len(consumed) == 2
    np.testing.assert_array_equal(ev.objective, [12.0, 12.0])
    assert ev.constraint_violations["c"] == plain.constraint_violations["c"] * 2
    with pytest.raises(TypeError):
        evaluate([3], art)


def test_objective_without_terms_is_a_float(Artifact):
    ev = evaluate([{}], Artifact(objective=SubstitutedExpression({}, 2, order=0)))
    assert ev.objective.dtype == np.float64 and ev.objective.tolist() == [2.0]


def test_integer_raw_values_keep_numpy_types(Artifact, KIND, poly):
    # instances without terms give their integer constants; numpy picks the array type
    art = Artifact(constraint=[("e", KIND.EQUAL, {(0,): poly({}, -2), (1,): poly({}, 3)}),
                               ("l", KIND.LESSTHANEQUAL, {(0,): poly({}, -2), (1,): poly({}, 3)})])
    ev = evaluate([{}], art)
    assert ev.constraint_values[0]["e"].dtype == np.int64
    assert ev.constraint_values[0]["e"].tolist() == [2, 3]
    assert ev.constraint_values[0]["l"].tolist() == [0, 3]
    assert ev.constraint_violations == {"e": [5], "l": [3]}


def test_calc_expr_and_record(Artifact, KIND, poly):
    art = Artifact(objective=poly({(0,): 2.0}), constraint=[("c", KIND.LESSTHANEQUAL,
                                                             {(): poly({(0,): 1.0}, -3.0)})],
                   penalty=[("p", {(1,): poly({(0,): 0.5})})])
    raw = calc_expr({0: 1}, art)
    assert raw == CalculatedExpression(2.0, {"c": {(): -2.0}}, {"p": {(1,): 0.5}})
    assert repr(raw) == ("CalculatedExpression(objective=2.0, constraint={'c': {(): -2.0}}, "
                         "penalty={'p': {(1,): 0.5}})")
    with pytest.raises(TypeError):
        hash(raw)
    for fn in (calc_expr, eval_constraint):
        with pytest.raises(TypeError) as info:
            fn(collections.OrderedDict({0: 1}), art)
        assert str(info.value) == ("Argument 'sample' has incorrect type "
                                   "(expected dict, got OrderedDict)")


def random_artifact(Artifact, KIND, poly, rng, nvars=12):
    def number():
        # host and numpy numbers, as the compiler passes on what the instance data holds
        r = rng.random()
        if r < 0.6:
            return float(rng.normal())
        if r < 0.75:
            return int(rng.integers(-3, 4))
        if r < 0.9:
            return np.float64(rng.normal())
        return np.int64(rng.integers(-3, 4))

    def random_poly():
        coeff = {}
        for _ in range(int(rng.integers(0, 25))):
            key = tuple(sorted(int(i) for i in rng.integers(0, nvars, size=int(rng.integers(1, 4)))))
            coeff[key] = number()
        return poly(coeff, number())

    kinds = [KIND.EQUAL, KIND.LESSTHANEQUAL]
    constraint = [(f"c{k}", kinds[k % 2], {(i, k): random_poly() for i in range(int(rng.integers(0, 20)))})
                  for k in range(4)]
    penalty = [(f"p{k}", {(i,): random_poly() for i in range(int(rng.integers(0, 5)))}) for k in range(2)]
    return Artifact(objective=random_poly(), constraint=constraint, penalty=penalty)


def assert_same_evaluation(a, b):
    assert a.objective.tobytes() == b.objective.tobytes()
    assert repr(a.constraint_violations) == repr(b.constraint_violations)
    assert repr(a.penalty) == repr(b.penalty)
    assert repr(a.constraint_values) == repr(b.constraint_values)
    assert a.constraint_forall.keys() == b.constraint_forall.keys()
    for k in a.constraint_forall:
        assert a.constraint_forall[k].dtype == b.constraint_forall[k].dtype
        np.testing.assert_array_equal(a.constraint_forall[k], b.constraint_forall[k])


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_matches_evaluation_through_the_functions(seed, monkeypatch, Artifact, KIND, poly):
    # replacing `tally` sends every polynomial through it; both ways must agree exactly
    rng = np.random.default_rng(seed)
    art = random_artifact(Artifact, KIND, poly, rng)
    samples = [{int(i): float(rng.normal()) if rng.random() < 0.5 else int(rng.integers(0, 3))
                for i in rng.integers(0, 12, size=8)} for _ in range(20)]
    samples += [{0: np.float64(0.5), 1: 2}, {0: np.int8(1), 3: np.uint64(2), 4: True},
                {0: np.float32(0.5)}, {1: 2**70}]
    fast = evaluate(samples, art)
    calls = []
    original = evaluate_module.tally

    def counting(sample, p):
        calls.append(p)
        return original(sample, p)

    monkeypatch.setattr(evaluate_module, "tally", counting)
    slow = evaluate(samples, art)
    assert calls
    assert_same_evaluation(fast, slow)


def test_replaced_calc_expr_is_used(monkeypatch, Artifact, KIND, poly):
    art = Artifact(objective=poly({(0,): 1.0}), constraint=[("c", KIND.EQUAL, {(): poly({})})])
    monkeypatch.setattr(evaluate_module, "calc_expr",
                        lambda s, a: CalculatedExpression(7.0, {"c": {(): -1.0}}, {}))
    ev = evaluate([{0: 1.0}], art)
    assert ev.objective.tolist() == [7.0]
    assert ev.constraint_violations == {"c": [1.0]}


class Reads:
    """Wraps a compiled instance and logs the names of the fields read from it."""

    def __init__(self, inner):
        object.__setattr__(self, "_inner", inner)
        object.__setattr__(self, "log", [])

    def __getattr__(self, name):
        self.log.append(name)
        return getattr(self._inner, name)


@pytest.mark.parametrize("samples, reads", [
    ([], ["constraint", "penalty"]),
    ([{0: 1.0}], ["constraint", "penalty", "objective", "constraint", "penalty", "problem"]),
])
def test_what_is_read_of_the_instance(Artifact, KIND, poly, samples, reads):
    art = Reads(Artifact(objective=poly({(0,): 1.0}),
                         constraint=[("c", KIND.EQUAL, {(): poly({(0,): 1.0})})]))
    evaluate(samples, art)
    assert art.log == reads


def test_values_made_into_an_array_before_the_kind_is_read(Artifact, KIND, poly):
    class Unconvertible:
        def __array__(self, *args, **kwargs):
            raise ValueError("no array")

    art = Artifact(constraint=[("c", KIND.EQUAL, {(): poly({}, Unconvertible())})])
    art.problem.constraints.clear()  # the kind lookup would raise a KeyError
    with pytest.raises(ValueError, match="no array"):
        evaluate([{}], art)


@pytest.mark.parametrize("data", [
    {"v": np.array([4, 7, 1, 9]), "w": np.array([3, 5, 2, 8]), "capacity": 9},       # int64
    {"v": [4.0, 7.5, 1.0, 9.0], "w": np.array([3.0, 5.0, 2.0, 8.0]), "capacity": 9.5},  # float64
    {"v": np.array([4, 7, 1, 9]), "w": [3.5, 5.0, 2.0, 8.0], "capacity": 9},          # mixed
])
def test_compiled_polynomials_evaluate_alike_before_and_after_python_reads_them(data):
    from examples import knapsack
    from formara_transpiler.core import compile_model

    samples = [{0: 1, 1: 0, 2: 1, 3: 0}, {0: 1, 1: 1, 2: 1, 3: 1}, {0: 0.5, 1: 2, 2: 0, 3: 1}]
    native = compile_model(knapsack.build_problem(), data)
    read = compile_model(knapsack.build_problem(), data)
    values = list(read.objective.coeff.values())
    for instances in read.constraint.values():
        for p in instances.values():
            p.coeff  # noqa: B018
    assert {type(v) for v in values} == {type(np.asarray(data["v"])[0] * 1)}
    assert_same_evaluation(evaluate(samples, native), evaluate(samples, read))
