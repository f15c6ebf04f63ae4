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


# A signal handler, run at a Ctrl-C check while the evaluation reads a polynomial's map into
# its flat form, empties that map: the evaluation ends with the host's RuntimeError for a
# map whose size changed while it was walked (or, had the handler run after the walk, gives
# the value of the whole map), never the value of the terms read before the change.
AT_CHECK = '''
import types
from foreign import at_native_check
from formara_transpiler.core.decode.evaluate import evaluate
from formara_transpiler.core.substitute import SubstitutedExpression
from formara_transpiler.core.substitute.substitutable_expr import ConstraintKind

# 360 000 terms over 600 ids (checks come once per 65536 steps), every term 1.0 on `sample`
TERMS = 360_000
sample = {i: 1.0 for i in range(600)}

def instance(poly):
    empty = SubstitutedExpression({}, 0.0, 1)
    return types.SimpleNamespace(
        objective=poly if FIELD == "objective" else empty,
        constraint={"c": {(): poly if FIELD == "constraint" else empty}},
        penalty={"p": {(): poly if FIELD == "penalty" else empty}},
        problem=types.SimpleNamespace(constraints={"c": types.SimpleNamespace(
            condition=types.SimpleNamespace(kind=ConstraintKind.LESSTHANEQUAL))}))

for attempt in range(40):
    poly = SubstitutedExpression({(i // 600, i % 600): 1.0 for i in range(TERMS)}, 0.0, 2)
    samples, art = [sample], instance(poly)
    try:
        with at_native_check(lambda: poly.coeff.clear()) as fired:
            ev = evaluate(samples, art)  # the native call itself, made from this frame
        got = {"objective": ev.objective[0], "constraint": ev.constraint_violations["c"][0],
               "penalty": ev.penalty["p"][0]}[FIELD]
    except RuntimeError as e:
        assert str(e) == "dictionary changed size during iteration", e
        got = "RuntimeError"
    if fired:
        assert got in ("RuntimeError", float(TERMS)), got
        break
assert fired, "the handler never ran"
print("ok")
'''


@pytest.mark.parametrize("field", ["objective", "constraint", "penalty"])
def test_a_signal_handler_empties_the_map_being_flattened(fresh_python, field):
    assert fresh_python(f"FIELD = {field!r}\n" + AT_CHECK).split() == ["ok"]
