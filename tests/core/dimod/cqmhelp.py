"""Shared helpers of the constrained-quadratic backend tests."""
import sys
from pathlib import Path

import dimod
from formara_transpiler.core import compile_model

# The demo models under examples/ double as test models.
sys.path.insert(0, str(Path(__file__).resolve().parents[3]))

from examples import custom_penalty, graph_coloring, integer_bounds, knapsack  # noqa: E402



DEMOS = {
    "knapsack": knapsack,
    "graph_coloring": graph_coloring,
    "integer_bounds": integer_bounds,
    "custom_penalty": custom_penalty,
}


def compile_demo(name):
    module = DEMOS[name]
    return compile_model(module.build_problem(), module.instance_data(), {})


def variable_table(artifact):
    """The one-variable model of every id, as the building step describes it."""
    table = {}
    vm = artifact.var_map
    for name, entries in vm.var_map.items():
        for index, vid in entries.items():
            if name in vm.integer_bound:
                b = vm.integer_bound[name][index]
                table[vid] = dimod.Integer((name, index), lower_bound=b.lower, upper_bound=b.upper)
            else:
                table[vid] = dimod.Binary((name, index))
    return table


def termwise(expr, table):
    """The polynomial converted one term at a time through dimod's own operators."""
    qm = dimod.QuadraticModel()
    for keys, coeff in expr.coeff.items():
        term = dimod.QuadraticModel(offset=1)
        for k in keys:
            term *= table[k]
        qm += term * coeff
    qm += expr.constant
    return qm


def content(model):
    """Everything a quadratic model holds, comparable with ==."""
    variables = {
        v: (model.vartype(v).name, float(model.lower_bound(v)), float(model.upper_bound(v)))
        if model.vartype(v).name == "INTEGER" else model.vartype(v).name
        for v in model.variables
    }
    linear = {v: float(b) for v, b in model.linear.items()}
    quadratic = {frozenset((u, v)) if u != v else (u, u): float(b)
                 for (u, v), b in model.quadratic.items()}
    return variables, linear, quadratic, float(model.offset)


