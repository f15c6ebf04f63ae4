"""The evaluation keeps alive what it reads while Python code runs inside it: a sample value or
a coefficient whose arithmetic reads the map of the very polynomial being evaluated (which
drops the polynomial's native terms) leaves the evaluation reading the terms it started with."""
import pytest

from foreign_numbers import PRELUDE

BODY = '''
import types
from formara_transpiler.core.decode import evaluate
from formara_transpiler.core.decode.evaluate import calc_expr, eval_constraint
from formara_transpiler.core.substitute.substitutable_expr import ConstraintKind

sample = {i: 1.0 for i in range(N)}
if CULPRIT == "sample":
    poly = native(ones(1.0), 0.5)
    sample[0] = Sneaky(1.0, lambda: poly.coeff)
else:
    first = Sneaky(1.0)
    poly = native(ones(first), 0.5)
    first.effect = lambda: poly.coeff
empty = native({}, 0.0)
art = types.SimpleNamespace(
    objective=poly if FIELD == "objective" else empty,
    constraint={"c": {(): poly if FIELD == "constraint" else empty}},
    penalty={"p": {(): poly if FIELD == "penalty" else empty}},
    problem=types.SimpleNamespace(constraints={"c": types.SimpleNamespace(
        condition=types.SimpleNamespace(kind=ConstraintKind.LESSTHANEQUAL))}))
if ENTRY == "evaluate":
    ev = evaluate([sample], art)
    got = {"objective": ev.objective[0], "constraint": ev.constraint_violations["c"][0],
           "penalty": ev.penalty["p"][0]}[FIELD]
elif ENTRY == "calc_expr":
    raw = calc_expr(sample, art)
    got = {"objective": raw.objective, "constraint": raw.constraint["c"][()],
           "penalty": raw.penalty["p"][()]}[FIELD]
else:
    got = eval_constraint(sample, art)["c"][()]
# every term is 1.0 * 1.0 (a violation of `<=` is the raw value itself here)
assert float(got) == N + 0.5, got
print("ok")
'''


@pytest.mark.parametrize("entry, field, culprit", [
    ("evaluate", "objective", "sample"),
    ("evaluate", "objective", "coefficient"),
    ("evaluate", "constraint", "sample"),
    ("evaluate", "penalty", "coefficient"),
    ("calc_expr", "penalty", "sample"),
    ("calc_expr", "objective", "coefficient"),
    ("eval_constraint", "constraint", "coefficient"),
])
def test_code_that_reads_the_polynomial_being_evaluated(fresh_python, entry, field, culprit):
    head = f"ENTRY, FIELD, CULPRIT = {entry!r}, {field!r}, {culprit!r}\n"
    assert fresh_python(PRELUDE + head + BODY).split() == ["ok"]
