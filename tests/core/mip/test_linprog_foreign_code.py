"""The mixed-integer backend keeps alive what it reads while Python code runs inside it: a
coefficient or a solution value whose arithmetic reads the map of the polynomial being
read (which drops its native terms), a key whose comparison empties the table of model
variables being read."""
import pytest

from foreign_numbers import PRELUDE

COMPILED = PRELUDE + '''
import mip
import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.mip.linprog import MIPBuilder, _expr_linprog

x = fm.BinaryVar("x", shape=(N,))
i = fm.Element("i", belong_to=(0, N))
problem = fm.Problem("p")
problem += fm.sum(i, x[i])
problem += fm.Constraint("c", fm.sum(i, x[i]) <= N)
compiled = compile_model(problem, {}, {})
'''

BUILD = '''
first = Sneaky(1.0)
poly = native(ones(first), -1.0)
first.effect = lambda: poly.coeff
if FIELD == "objective":
    compiled.objective = poly
else:
    compiled.constraint["c"][()] = poly
model = transpile_linprog(compiled).get_model()
row = model.objective if FIELD == "objective" else model.constr_by_name("c_").expr
assert len(row.expr) == N, len(row.expr)
assert sorted({float(c) for c in row.expr.values()}) == [1.0]
print("ok")
'''


@pytest.mark.parametrize("field", ["objective", "constraint"])
def test_transpile_linprog_with_a_coefficient_that_reads_the_map(fresh_python, field):
    assert fresh_python(COMPILED + f"FIELD = {field!r}\n" + BUILD).split() == ["ok"]


EXPR = {
    # a coefficient whose float conversion (the finiteness check) drops the terms
    "coefficient reads the map": '''
model = mip.Model()
table = {i: model.add_var(var_type=mip.BINARY) for i in range(N)}
first = Sneaky(2.0)
poly = native(ones(first))
first.effect = lambda: poly.coeff
expr = _expr_linprog(poly, table)
assert len(expr.expr) == N and float(expr.expr[table[0]]) == 2.0
''',
    # comparing the second id of (0, key) with the first empties the table, which held the
    # only reference to the variable found for id 0
    "key empties the table": '''
class Var:
    var_type = mip.BINARY

class Key:
    def __hash__(self):
        return hash(0)
    def __eq__(self, other):
        table.clear()
        return True

table = {0: Var()}
expr = _expr_linprog(SubstitutedExpression({(0, Key()): 3.0}, 0.0, order=2), table)
# x * x of a binary is x: the variable found before the table was emptied, with 3.0
assert [(type(v), c) for v, c in expr.expr.items()] == [(Var, 3.0)], expr.expr
''',
}


@pytest.mark.parametrize("script", EXPR.values(), ids=EXPR.keys())
def test_expr_linprog_holds_what_it_reads(fresh_python, script):
    fresh_python(COMPILED + script)


def test_decode_from_mip_with_a_solution_value_that_reads_the_objective(fresh_python):
    # a solved model as decode_from_mip reads it, whose value of x[0] reads the map of the
    # compiled objective (native terms until then) when the objective value is computed
    fresh_python(COMPILED + '''
import types
objective = compiled.objective
values = [Sneaky(1.0, lambda: objective.coeff)] + [1.0] * (N - 1)
model = types.SimpleNamespace(
    vars=[types.SimpleNamespace(name=f"x_{k}", x=v) for k, v in enumerate(values)],
    num_solutions=1, objective_value=float(N))
result = MIPBuilder(compiled, None).decode_from_mip(mip.OptimizationStatus.OPTIMAL, model)
assert result.evaluation.objective == [float(N)], result.evaluation.objective
''')
