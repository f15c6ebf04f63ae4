"""Every backend builds the constraint instances of elements named alike over different arrays:
one row per position of each element's own array, on the entries that its array names."""
import ast

import formara as fm
import pytest

from formara_transpiler.core import compile_model
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.pubo import transpile_binopt


def mip_rows(compiled):
    model = transpile_linprog(compiled).get_model()
    entry = {v.name: ("x", (int(v.name.rsplit("_", 1)[1]),)) for v in model.vars}
    objective = {entry[v.name]: c for v, c in model.objective.expr.items()}
    rows = {}
    for row in model.constrs:
        label, k = row.name.rsplit("_", 1)
        rows[label, (int(k),)] = {entry[v.name]: c for v, c in row.expr.expr.items()}
    return objective, rows


def cqm_rows(compiled):
    cqm = transpile_cqmgen_cqm(compiled).get_model()
    rows = {}
    for name, row in cqm.constraints.items():
        label, key = name.split("_", 1)
        rows[label, ast.literal_eval(key)] = dict(row.lhs.linear)
    return dict(cqm.objective.linear), rows


def binary_rows(compiled):
    assembler = transpile_binopt(compiled, normalize=False)
    entry = {i: (name, index) for name, ids in compiled.var_map.var_map.items() for index, i in ids.items()}

    def terms(model):
        return {entry[i]: c for (i,), c in model.coeff.items()}

    rows = {(label, key): terms(model) for label, models in assembler.penalty.items() for key, model in models.items()}
    return terms(assembler.objective), rows


@pytest.mark.parametrize("rows_of", [mip_rows, cqm_rows, binary_rows], ids=["mip", "cqm", "binary"])
@pytest.mark.parametrize("data", [{"A": [0, 1], "B": [2, 3, 4]}, {"A": [4, 3, 2], "B": [0, 1]}])
def test_each_backend_builds_the_instances_of_each_element(rows_of, data):
    A, B = fm.Placeholder("A", ndim=1), fm.Placeholder("B", ndim=1)
    x = fm.BinaryVar("x", shape=(5,))
    ua, ub = fm.Element("u", belong_to=A), fm.Element("u", belong_to=B)
    p = fm.Problem("p")
    p += fm.sum(ua, x[ua]) + 10 * fm.sum(ub, x[ub])
    p += fm.Constraint("a", x[ua] <= 0, forall=[ua])
    p += fm.Constraint("b", x[ub] <= 0, forall=[ub])
    objective, rows = rows_of(compile_model(p, data, {}))
    assert objective == {**{("x", (v,)): 1.0 for v in data["A"]}, **{("x", (v,)): 10.0 for v in data["B"]}}
    expected = {("a", (k,)): {("x", (v,)): 1.0} for k, v in enumerate(data["A"])}
    expected.update({("b", (k,)): {("x", (v,)): 1.0} for k, v in enumerate(data["B"])})
    assert rows == expected
