"""The constrained-quadratic backend keeps alive what it reads while Python code runs inside
it: a coefficient or a one-variable model whose methods read the map of the polynomial being
read (which drops its native terms) or empty the table or the key being read. A map that
such code changes in size while it is walked (a signal handler at a Ctrl-C check, a weight's
arithmetic, an id's conversion) stops the call with the host's RuntimeError. A sample set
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


# A signal handler (what Ctrl-C runs) acts at a Ctrl-C check inside the build: the terms'
# map that Python code has read is walked by the build, which holds each entry before the
# check; emptied there, it stops the build with the host's RuntimeError, as a Python loop
# over its items does, and frees nothing the build still reads.
AT_CHECK = '''
import sys
from types import SimpleNamespace
from formara_transpiler.core import VariableMap
from formara_transpiler.core.compile.reify import ProblemSense
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr
from foreign import at_native_check

V = 800                     # binaries; every pair a term: 319,600 terms


def artifact(poly):
    small = SubstitutedExpression({(0,): 1.0}, 0.0, 1)
    objective, constraint, penalty = small, small, small
    if FIELD == "objective":
        objective = poly
    elif FIELD == "constraint":
        constraint = poly
    else:
        penalty = poly
    kind = substitutable_expr.ConstraintKind.LESSTHANEQUAL
    problem = SimpleNamespace(sense=ProblemSense.MINIMIZE, constraints={
        "c": SimpleNamespace(condition=SimpleNamespace(kind=kind))})
    return SimpleNamespace(var_map=VariableMap({"x": {(k,): k for k in range(V)}}, V, {}, {}),
                           objective=objective, constraint={"c": {(): constraint}},
                           penalty={"q": {(): penalty}}, problem=problem)


for attempt in range(40):
    # a fresh map of fresh keys and values, read by Python code: only the map holds them
    poly = SubstitutedExpression({(a, b): float(a + b) + 0.5 for a in range(V) for b in range(a + 1, V)},
                                 0.0, 2)
    coeff = poly.coeff
    built = artifact(poly)
    try:
        with at_native_check(coeff.clear) as fired:
            transpile_cqmgen_cqm(built)
    except RuntimeError as e:
        assert fired and str(e) == "dictionary changed size during iteration", e
        print("stopped")
        break
    # the check that ran the handler came after the walk of the map
else:
    sys.exit("the handler never ran inside the walk")
'''


@pytest.mark.parametrize("field", ["objective", "constraint", "penalty"])
def test_a_map_emptied_at_a_ctrl_c_check_stops_the_build(fresh_python, field):
    out = fresh_python(f"FIELD = {field!r}\n" + AT_CHECK)
    assert out.split() == ["stopped"]


def _two_penalties():
    import formara as fm
    from formara_transpiler.core import compile_model
    from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
    x = fm.BinaryVar("x", shape=(2,))
    problem = fm.Problem("p")
    problem += x[0]
    problem += fm.CustomPenaltyTerm("p", x[0])
    problem += fm.CustomPenaltyTerm("q", x[1])
    return transpile_cqmgen_cqm(compile_model(problem, {}, {}))


@pytest.mark.parametrize("others, change", [
    pytest.param({}, lambda weights: weights.update(q=1.0), id="adds an entry"),
    pytest.param({"q": 3.0}, lambda weights: weights.pop("q"), id="removes an entry"),
])
def test_a_weight_whose_arithmetic_changes_the_weights(others, change):
    """get_model stops as a Python loop over the weights' items does, instead of adding a
    penalty twice or leaving one out without a word."""
    weights = {}

    class Weight(float):
        def __mul__(self, other):
            change(weights)
            return other * float(self)

        __rmul__ = __mul__

    weights.update({"p": Weight(2.0), **others})
    builder = _two_penalties()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        builder.get_model(weights)


def test_an_id_whose_conversion_changes_the_variable_map():
    """The variable map is walked as a Python loop over its items would be: an entry added
    meanwhile stops the build instead of being read or skipped by chance."""
    from types import SimpleNamespace
    from formara_transpiler.core.compile.reify import ProblemSense
    from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
    from formara_transpiler.core.substitute import SubstitutedExpression

    class Id:
        """The id 0, as a numpy integer would give it; reading it adds an entry."""
        def __index__(self):
            entries[(len(entries),)] = len(entries)
            return 0

    entries = {(0,): Id(), (1,): 1}
    var_map = SimpleNamespace(var_map={"x": entries}, integer_bound={}, continuous_bound={})
    artifact = SimpleNamespace(
        var_map=var_map, objective=SubstitutedExpression({(0,): 1.0}, 0.0, 1), constraint={},
        penalty={}, problem=SimpleNamespace(sense=ProblemSense.MINIMIZE, constraints={}))
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        transpile_cqmgen_cqm(artifact)
