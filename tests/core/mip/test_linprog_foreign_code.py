"""The mixed-integer backend keeps alive what it reads while Python code runs inside it: a
coefficient or a solution value whose arithmetic reads the map of the polynomial being
read (which drops its native terms), a key whose comparison empties the table of model
variables being read, a signal handler that empties the samples being evaluated; and an
error raised by a coefficient's truth value is the caller's."""
import pytest

import formara as fm
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.substitute import SubstitutedExpression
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


def test_decode_from_mip_when_a_signal_handler_empties_the_samples(fresh_python):
    # The samples list goes out to `dict_to_record`, which a caller may rebind and keep it;
    # a signal handler run at a Ctrl-C check while the objective's value (360 000 terms) is
    # computed on a sample empties the list: the decoder holds its samples and still gives
    # each one's objective value. (The handler is the script's own: at_native_check would
    # act at the first check, which may come before the list went out.)
    fresh_python(COMPILED + '''
import signal
import sys
import types
from formara_transpiler.core.mip import linprog

original = linprog.dict_to_record
def dict_to_record(samples, artifact):
    kept.append(samples)
    return original(samples, artifact)
linprog.dict_to_record = dict_to_record

here = sys._getframe().f_code
def handler(signum, frame):
    # once the samples went out, at a check of the decoder called from here
    if kept and not cleared and frame is not None and frame.f_code is here:
        signal.setitimer(signal.ITIMER_REAL, 0)
        kept[-1].clear()
        cleared.append(True)
signal.signal(signal.SIGALRM, handler)

for attempt in range(40):
    kept, cleared = [], []
    compiled.objective = SubstitutedExpression({(n,): 1.0 for n in range(360_000)}, 0.5, 1)
    model = types.SimpleNamespace(
        vars=[types.SimpleNamespace(name=f"x_{k}", x=float(k % 2)) for k in range(N)],
        num_solutions=1, objective_value=0.0)
    builder = MIPBuilder(compiled, None)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    result = builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, model)
    signal.setitimer(signal.ITIMER_REAL, 0)
    if cleared:
        # ids 0 .. N - 1 hold x_0 .. x_N-1 at 0, 1, 0, 1, ...
        assert result.evaluation.objective == [N // 2 + 0.5], result.evaluation.objective
        break
assert cleared, "the handler never emptied the samples"
''')


class TruthFails:
    """A coefficient whose truth value raises `error` (its value for mip is 1.0)."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        return 1.0

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize("error, raised", [
    # the error of a value with no single truth value (an array): a variable's coefficient,
    # left to mip
    (ValueError("The truth value of an array with more than one element is ambiguous"), None),
    (KeyboardInterrupt(), KeyboardInterrupt),
    (RuntimeError("the user's own"), RuntimeError),
])
def test_a_failing_truth_value_of_a_row_coefficient(compile_problem, error, raised):
    x = fm.BinaryVar("x", shape=(2,))
    problem = fm.Problem("p")
    problem += x[0]
    problem += fm.Constraint("c", x[0] + x[1] <= 1)
    compiled = compile_problem(problem)
    first = compiled.var_map.var_map["x"][0,]
    compiled.constraint["c"][()] = SubstitutedExpression({(first,): TruthFails(error)}, -1.0, 1)
    if raised is None:
        row = transpile_linprog(compiled).get_model().constr_by_name("c_")
        assert [(v.name, float(c)) for v, c in row.expr.expr.items()] == [("x_0", 1.0)]
    else:
        with pytest.raises(raised) as caught:
            transpile_linprog(compiled)
        assert caught.value is error
