"""Samples of the demo models, evaluated and decoded with hand-checked values."""
import importlib
import os
import sys

import numpy as np
import pytest

from formara_transpiler.core.decode import dict_to_record, evaluate
from formara_transpiler.core.substitute import substitutable_expr

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", ".."))

pytestmark = pytest.mark.skipif(not hasattr(substitutable_expr, "MultipleOperator"),
                                reason="the expression tree is not built in")


def compiled(name, fixed_variables=None):
    from formara_transpiler.core import compile_model

    example = importlib.import_module(f"examples.{name}")
    args = (example.build_problem(), example.instance_data())
    return compile_model(*args, fixed_variables) if fixed_variables is not None else compile_model(*args)


def sample_of(ci, values):
    """values: {label: {subscripts: value}} -> sparse sample over ids."""
    return {ci.var_map.var_map[label][sub]: v for label, entries in values.items() for sub, v in entries.items()}


def test_tsp():
    ci = compiled("tsp")
    tour = sample_of(ci, {"x": {(i, i): 1 for i in range(4)}})
    two_at_first_step = sample_of(ci, {"x": {(0, 0): 1, (1, 0): 1}})
    ev = evaluate([tour, {}, two_at_first_step], ci)
    # cities at 0, 1, 3, 6 visited in order and back: 1 + 2 + 3 + 6
    assert ev.objective.tolist() == [12.0, 0.0, 0.0]
    assert ev.constraint_violations == {"one_city_per_step": [0.0, 4.0, 4.0],
                                        "one_step_per_city": [0.0, 4.0, 2.0]}
    np.testing.assert_array_equal(ev.constraint_forall["one_city_per_step"], [[0], [1], [2], [3]])
    np.testing.assert_array_equal(ev.constraint_values[2]["one_city_per_step"], [1.0, 1.0, 1.0, 1.0])
    np.testing.assert_array_equal(ev.constraint_values[2]["one_step_per_city"], [0.0, 0.0, 1.0, 1.0])
    assert ev.penalty == {}

    rec = dict_to_record([tour], ci)
    assert rec.solution == {"x": [(([0, 1, 2, 3], [0, 1, 2, 3]), [1, 1, 1, 1], (4, 4))]}
    assert rec.num_occurrences == [1]


def test_knapsack():
    ci = compiled("knapsack")
    light = sample_of(ci, {"x": {(0,): 1, (3,): 1}})
    heavy = sample_of(ci, {"x": {(2,): 1, (3,): 1}})
    ev = evaluate([light, heavy], ci)
    assert ev.objective.tolist() == [41.0, 49.0]
    # weights 46 and 55 against the capacity 47
    assert ev.constraint_violations == {"capacity": [0.0, 8.0]}
    assert ev.constraint_forall["capacity"].shape == (1, 0)


def test_knapsack_with_a_fixed_item():
    ci = compiled("knapsack", {"x": {(1,): 1, (4,): 0}})
    assert (1,) not in ci.var_map.var_map["x"]
    ev = evaluate([sample_of(ci, {"x": {(0,): 1}})], ci)
    assert ev.objective.tolist() == [23.0]
    assert ev.constraint_violations == {"capacity": [0.0]}
    rec = dict_to_record([sample_of(ci, {"x": {(0,): 1}})], ci)
    assert rec.solution == {"x": [(([0, 1],), [1, 1], (5,))]}


def test_custom_penalty():
    ci = compiled("custom_penalty")
    ev = evaluate([sample_of(ci, {"x": {(1,): 1, (5,): 1}}), sample_of(ci, {"x": {(0,): 1}}),
                   sample_of(ci, {"x": {(i,): 1 for i in range(6)}})], ci)
    assert ev.objective.tolist() == [2.5, 4.0, 16.5]
    assert ev.penalty == {"choose_k": [0.0, 1.0, 16.0]}
    assert ev.constraint_violations == {}


def test_integer_bounds():
    ci = compiled("integer_bounds")
    short = sample_of(ci, {"y": {(0,): 2, (1,): 3, (2,): 1}, "s": {(): 1}})
    unbalanced = sample_of(ci, {"y": {(0,): 0, (1,): 3, (2,): 5}, "s": {(): 0}})
    ev = evaluate([short, unbalanced], ci)
    assert ev.objective.tolist() == [21.0, 26.0]
    assert ev.constraint_violations == {"demand": [1.0, 0.0], "balance": [0.0, 6.0]}
    np.testing.assert_array_equal(ev.constraint_forall["balance"], [[1], [2]])
    np.testing.assert_array_equal(ev.constraint_values[1]["balance"], [2.0, 4.0])

    rec = dict_to_record([short, unbalanced], ci)
    assert rec.solution["y"] == [(([0, 1, 2],), [2, 3, 1], (3,)), (([1, 2],), [3, 5], (3,))]
    assert rec.solution["s"] == [((), [1], ()), ((), [], ())]
