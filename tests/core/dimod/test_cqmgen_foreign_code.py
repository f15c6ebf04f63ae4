"""The constrained-quadratic backend keeps alive what it reads while Python code runs inside
it: a coefficient or a one-variable model whose methods read the map of the polynomial being
read (which drops its native terms) or empty the table or the key being read. A sample set
whose sample array has a column without a variable is refused."""
import pytest

from foreign_numbers import PRELUDE

HEAD = PRELUDE + '''
import types
import dimod
import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.dimod import cqmgen
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
'''

BUILD = '''
x = fm.BinaryVar("x", shape=(N,))
i = fm.Element("i", belong_to=(0, N))
problem = fm.Problem("p")
problem += fm.sum(i, x[i])
problem += fm.Constraint("c", fm.sum(i, x[i]) <= N)
problem += fm.CustomPenaltyTerm("q", fm.sum(i, x[i]))
compiled = compile_model(problem, {}, {})
first = Sneaky(2.0)
poly = native(ones(first), -1.0)
first.effect = lambda: poly.coeff
if FIELD == "objective":
    compiled.objective = poly
elif FIELD == "constraint":
    compiled.constraint["c"][()] = poly
else:
    compiled.penalty["q"][()] = poly
builder = transpile_cqmgen_cqm(compiled)
qm = {"objective": builder._objective, "penalty": builder.custome_penalties["q"],
      "constraint": builder._model.constraints["c_()"].lhs}[FIELD]
assert len(qm.variables) == N and qm.get_linear(("x", (0,))) == 2.0
assert {qm.get_linear(("x", (k,))) for k in range(1, N)} == {1.0}
print("ok")
'''


@pytest.mark.parametrize("field", ["objective", "constraint", "penalty"])
def test_transpile_with_a_coefficient_that_reads_the_map(fresh_python, field):
    assert fresh_python(HEAD + f"FIELD = {field!r}\n" + BUILD).split() == ["ok"]


class_model = '''
class Model:
    """A one-variable model whose `variables` runs `effect` first."""
    def __init__(self, inner, effect):
        self.inner, self.effect = inner, effect
    @property
    def variables(self):
        self.effect()
        return self.inner.variables
    def __getattr__(self, name):
        return getattr(self.inner, name)
'''

EXPR = {
    "coefficient reads the map": '''
table = {k: dimod.Binary(k) for k in range(N)}
first = Sneaky(2.0)
poly = native(ones(first))
first.effect = lambda: poly.coeff
qm = cqmgen._expr_conversion(poly, table)
assert len(qm.variables) == N and qm.get_linear(0) == 2.0
''',
    "model reads the map": class_model + '''
table = {k: dimod.Binary(k) for k in range(N)}
poly = native(ones(1.0))
table[0] = Model(dimod.Binary(0), lambda: poly.coeff)
qm = cqmgen._expr_conversion(poly, table)
assert len(qm.variables) == N and qm.get_linear(0) == 1.0
''',
    # the table held the only reference to the model being described
    "model empties the table": class_model + '''
table = {0: Model(dimod.Binary(0), lambda: table.clear())}
qm = cqmgen._expr_conversion(SubstitutedExpression({(0,): 3.0}, 0.0, order=1), table)
assert qm.get_linear(0) == 3.0
''',
    # a map that is no dict may give its keys as lists: describing the first id's model
    # empties the key
    "model empties the key": class_model + '''
key = [0, 1]
poly = types.SimpleNamespace(coeff=types.SimpleNamespace(items=lambda: [(key, 5.0)]),
                             constant=0.0)
table = {0: Model(dimod.Binary(0), lambda: key.clear()), 1: dimod.Binary(1)}
qm = cqmgen._expr_conversion(poly, table)
assert dict(qm.quadratic) in ({(1, 0): 5.0}, {(0, 1): 5.0}), dict(qm.quadratic)
''',
}


@pytest.mark.parametrize("script", EXPR.values(), ids=EXPR.keys())
def test_expr_conversion_holds_what_it_reads(fresh_python, script):
    fresh_python(HEAD + script)


def test_decode_refuses_a_column_without_a_variable(fresh_python):
    # a sample set whose `variables` names fewer labels than its sample array has columns
    out = fresh_python(HEAD + '''
x = fm.BinaryVar("x", shape=(2,))
problem = fm.Problem("p")
problem += x[0] + x[1]
builder = transpile_cqmgen_cqm(compile_model(problem, {}, {}))

class Fewer(dimod.SampleSet):
    @property
    def variables(self):
        return dimod.variables.Variables([("x", (0,))])

full = dimod.SampleSet.from_samples(([[1, 1]], [("x", (0,)), ("x", (1,))]), "BINARY", [2.0])
fewer = Fewer(full.record, full.variables, full.info, full.vartype)
try:
    builder.decode_from_cqm_result(fewer)
except ValueError as e:
    print(e)
''')
    assert out.strip() == ("the sample set's sample array has a nonzero value in column 1, "
                           "but the sample set names only 1 variable")
