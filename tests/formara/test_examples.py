import importlib
import sys
from pathlib import Path

import pytest

import formara as fm

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
examples = importlib.import_module("examples")


def _placeholders(node, seen):
    if isinstance(node, fm.Placeholder):
        seen.add(node.name)
    for value in vars(node).values():
        items = value if isinstance(value, (list, tuple)) else [value]
        for item in items:
            for part in (item if isinstance(item, tuple) else (item,)):
                if isinstance(part, (fm.Node, fm.Constraint, fm.CustomPenaltyTerm)):
                    _placeholders(part, seen)
    return seen


@pytest.mark.parametrize("name", examples.EXAMPLES)
def test_example_builds_and_its_data_covers_every_placeholder(name):
    mod = importlib.import_module(f"examples.{name}")
    problem = mod.build_problem()
    data = mod.instance_data()
    assert isinstance(problem, fm.Problem) and problem.name == name
    used = set()
    for node in [problem.objective, *problem.constraints.values(), *problem.custom_penalty_terms.values()]:
        _placeholders(node, used)
    assert used and used <= set(data)
    text = str(problem)
    assert text.startswith(f"Problem: {name}") and "object at 0x" not in text
