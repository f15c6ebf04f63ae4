import dataclasses
import itertools
import re
from types import SimpleNamespace

import dimod
import pytest

from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.compile.reify import ProblemSense
from formara_transpiler.core.dimod import cqmgen
from formara_transpiler.core.substitute import SubstitutedExpression, substitutable_expr

from cqmhelp import compile_demo, content, termwise, variable_table

Kind = substitutable_expr.ConstraintKind
X = lambda i: ("x", (i,))  # noqa: E731


def poly(coeff, constant=0.0):
    return SubstitutedExpression(coeff, constant, order=2)


def test_builder_is_a_data_class():
    builder = cqmgen.transpile_cqmgen_cqm(compile_demo("knapsack"))
    assert isinstance(builder, cqmgen.DimodBuilder)
    assert [f.name for f in dataclasses.fields(cqmgen.DimodBuilder)] == [
        "artifact", "_model", "_objective", "custome_penalties"]
    assert [f.type for f in dataclasses.fields(cqmgen.DimodBuilder)] == [
        "CompiledInstance", "dimod.ConstrainedQuadraticModel", "dimod.QuadraticModel",
        "dict[str, dimod.BinaryQuadraticModel]"]
    assert builder == dataclasses.replace(builder)
    with pytest.raises(TypeError):
        hash(builder)
    for name in ("typ", "dataclass", "dimod", "np", "vf", "CompiledInstance",
                 "SubstitutedExpression", "eval_constraint", "subs_expr", "ProblemSense"):
        assert hasattr(cqmgen, name)


def test_knapsack_by_hand():
    """Maximise 10x0+13x1+18x2+31x3+7x4 s.t. 11x0+15x1+20x2+35x3+10x4 <= 47."""
    compiled = compile_demo("knapsack")
    builder = cqmgen.transpile_cqmgen_cqm(compiled)
    assert builder.artifact is compiled
    assert builder.custome_penalties == {}
    variables, linear, quadratic, offset = content(builder._objective)
    assert variables == {X(i): "BINARY" for i in range(5)}
    assert linear == {X(0): -10.0, X(1): -13.0, X(2): -18.0, X(3): -31.0, X(4): -7.0}
    assert quadratic == {} and offset == 0.0
    assert list(builder._model.constraints) == ["capacity_()"]
    cap = builder._model.constraints["capacity_()"]
    assert cap.sense is dimod.sampleset.Sense.Le and cap.rhs == 0
    assert dict(cap.lhs.linear) == {X(0): 11.0, X(1): 15.0, X(2): 20.0, X(3): 35.0, X(4): 10.0}
    assert cap.lhs.offset == -47.0
    # no objective until get_model
    assert builder._model.objective.num_variables == 0


def test_graph_coloring_by_hand():
    compiled = compile_demo("graph_coloring")
    builder = cqmgen.transpile_cqmgen_cqm(compiled)
    assert list(builder._model.constraints) == [f"one_color_({v},)" for v in range(5)]
    for v in range(5):
        c = builder._model.constraints[f"one_color_({v},)"]
        assert c.sense is dimod.sampleset.Sense.Eq
        assert dict(c.lhs.linear) == {("x", (v, k)): 1.0 for k in range(3)}
        assert c.lhs.offset == -1.0
    _, linear, quadratic, offset = content(builder._objective)
    edges = [(0, 1), (0, 4), (0, 2), (1, 2), (2, 3), (3, 4)]
    assert quadratic == {frozenset((("x", (v, k)), ("x", (u, k)))): 1.0
                         for v, u in edges for k in range(3)}
    assert set(linear.values()) == {0.0} and offset == 0.0


def test_integer_bounds_by_hand():
    compiled = compile_demo("integer_bounds")
    builder = cqmgen.transpile_cqmgen_cqm(compiled)
    variables, linear, _, _ = content(builder._objective)
    assert variables == {("y", (0,)): ("INTEGER", 0.0, 4.0), ("y", (1,)): ("INTEGER", 1.0, 3.0),
                         ("y", (2,)): ("INTEGER", 0.0, 5.0), ("s", ()): ("INTEGER", 0.0, 3.0)}
    assert linear == {("y", (0,)): 3.0, ("y", (1,)): 2.0, ("y", (2,)): 4.0, ("s", ()): 5.0}
    cons = builder._model.constraints
    assert list(cons) == ["demand_()", "balance_(1,)", "balance_(2,)"]
    # demand: 8 - sum y - s <= 0 (a >= written the other way round)
    assert cons["demand_()"].sense is dimod.sampleset.Sense.Le
    assert cons["demand_()"].lhs.offset == 8.0
    assert dict(cons["balance_(2,)"].lhs.linear) == {("y", (2,)): 1.0, ("y", (0,)): -2.0}
    assert cons["balance_(2,)"].lhs.offset == -1.0


def test_custom_penalty_by_hand():
    """(sum x - 2)^2 over six binaries: -3 per x (x^2 = x), 2 per pair, constant 4."""
    builder = cqmgen.transpile_cqmgen_cqm(compile_demo("custom_penalty"))
    assert list(builder.custome_penalties) == ["choose_k"]
    p = builder.custome_penalties["choose_k"]
    assert type(p) is dimod.QuadraticModel
    variables, linear, quadratic, offset = content(p)
    assert linear == {X(i): -3.0 for i in range(6)}
    assert quadratic == {frozenset((X(i), X(j))): 2.0 for i in range(6) for j in range(i)}
    assert offset == 4.0
    assert builder._model.constraints == {}


def test_batched_build_matches_termwise_build(demo):
    """Every model equals the one dimod's operators give term by term."""
    _, compiled = demo
    builder = cqmgen.transpile_cqmgen_cqm(compiled)
    table = variable_table(compiled)
    objective = termwise(compiled.objective, table)
    if compiled.problem.sense != ProblemSense.MINIMIZE:
        objective *= -1
    assert content(builder._objective) == content(objective)
    assert list(builder._objective.variables) == list(objective.variables)
    cqm = dimod.ConstrainedQuadraticModel()
    for label, instances in compiled.constraint.items():
        for index, p in instances.items():
            got = builder._model.constraints[f"{label}_{index}"].lhs
            want = termwise(p, table)
            assert content(got) == content(want)
            assert list(got.variables) == list(want.variables)
            cqm.add_constraint(want == 0, label=f"{label}_{index}")
    # the solver's columns, and so the record, follow the model's variable order
    assert list(builder._model.variables) == list(cqm.variables)
    for label, instances in compiled.penalty.items():
        want = dimod.QuadraticModel(offset=0.0)
        for p in instances.values():
            want += termwise(p, table)
        assert content(builder.custome_penalties[label]) == content(want)
        assert list(builder.custome_penalties[label].variables) == list(want.variables)


@pytest.mark.parametrize("coeff", [
    {(0, 1): 1.0},              # a binary second factor goes first
    {(0, 2): 1.0},              # an integer second factor goes last
    {(2, 0): 1.0},
    {(0, 0, 1): 2.0, (1,): 1.0},
    {(1,): 1.0, (0, 1): 1.0, (2, 2): 3.0, (0, 2): -1.0},
])
def test_conversion_keeps_dimods_variable_order(coeff):
    table = {0: dimod.Binary("a"), 1: dimod.Binary("b"),
             2: dimod.Integer("i", lower_bound=-1, upper_bound=3)}
    got = cqmgen._expr_conversion(poly(coeff), table)
    want = termwise(poly(coeff), table)
    assert list(got.variables) == list(want.variables)
    assert content(got) == content(want)


def test_expr_conversion_terms():
    table = {0: dimod.Binary("a"), 1: dimod.Binary("b"),
             2: dimod.Integer("i", lower_bound=-1, upper_bound=3)}
    qm = cqmgen._expr_conversion(poly({(0, 0): 2.0, (2, 2): 3.0, (): 1.5, (0, 1): -1.0, (1,): 4}, 0.25),
                                 table)
    assert type(qm) is dimod.QuadraticModel
    variables, linear, quadratic, offset = content(qm)
    assert variables == {"a": "BINARY", "b": "BINARY", "i": ("INTEGER", -1.0, 3.0)}
    assert linear == {"a": 2.0, "i": 0.0, "b": 4.0}      # a*a == a for a binary
    assert quadratic == {("i", "i"): 3.0, frozenset(("a", "b")): -1.0}
    assert offset == 1.75
    assert content(qm) == content(termwise(poly({(0, 0): 2.0, (2, 2): 3.0, (): 1.5, (0, 1): -1.0,
                                                 (1,): 4}, 0.25), table))
    # without terms: the constant alone, no variables
    empty = cqmgen._expr_conversion(expr=poly({}, 7), var_map={})
    assert empty.num_variables == 0 and empty.offset == 7.0


def degree(key):
    """The degree of a key over TABLE: a binary's repeats count once, an integer's each time."""
    return len({k for k in key if k < 2}) + sum(k == 2 for k in key)


def first_appearances(key):
    """The key with a binary's repeats dropped (the integer 2 kept each time)."""
    out = []
    for k in key:
        if k == 2 or k not in out:
            out.append(k)
    return tuple(out)


TABLE = {0: dimod.Binary("a"), 1: dimod.Binary("b"),
         2: dimod.Integer("i", lower_bound=-1, upper_bound=3)}


@pytest.mark.parametrize("key", [key for n in range(1, 5) for key in itertools.product(range(3), repeat=n)],
                         ids=repr)
def test_every_key_is_dimods_product_with_a_binarys_repeats_counted_once(key):
    """A key that dimod's term-wise product takes builds as that product does (the same
    biases and variable order); one that it refuses only for a binary's repeat (a*b*b) builds
    as the key without the repeats; what is of degree 3 or more after that is refused."""
    p = poly({key: 1.5, (1,): 0.5}, 0.25)
    if degree(key) > 2:
        message = (f"term {key!r} has degree {degree(key)}; "
                   "a constrained quadratic model takes terms of degree 2 at most")
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            cqmgen._expr_conversion(p, TABLE)
        return
    got = cqmgen._expr_conversion(p, TABLE)
    try:
        want = termwise(p, TABLE)
    except TypeError:  # dimod's product stops at a third factor, even b after a*b
        assert len(key) > 2
        want = termwise(poly({first_appearances(key): 1.5, (1,): 0.5}, 0.25), TABLE)
    assert list(got.variables) == list(want.variables)
    assert content(got) == content(want)


def test_expr_conversion_errors():
    with pytest.raises(TypeError, match=r"^Argument 'var_map' has incorrect type \(expected dict, got list\)$"):
        cqmgen._expr_conversion(poly({}), [])

    class D(dict):
        pass
    with pytest.raises(TypeError, match="expected dict, got D"):
        cqmgen._expr_conversion(poly({}), D())
    with pytest.raises(KeyError, match="^5$"):
        cqmgen._expr_conversion(poly({(5,): 1.0}), {0: dimod.Binary("a")})
    with pytest.raises(TypeError, match="takes exactly 2 positional arguments"):
        cqmgen._expr_conversion(poly({}))
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        cqmgen.transpile_cqmgen_cqm()


@pytest.mark.parametrize("start", [10 ** 12, 2 ** 62, 2 ** 63 - 4])
def test_ids_far_from_zero(start):
    """A caller's variable map may start its ids anywhere: no id sizes a table of its own
    (the table of ids 0 .. 10**12 ran out of memory)."""
    import formara as fm
    from formara_transpiler.core.compile.fragment import fragment

    x = fm.BinaryVar("x", shape=(2,))
    n = fm.IntegerVar("n", lower_bound=-1, upper_bound=4)
    compiled = fragment(x[1] + 2 * x[0] * n + 3 * n, {}, {}, VariableMap({}, start, {}, {}))
    assert {i for key in compiled.objective.coeff for i in key} == {start, start + 1, start + 2}
    model = cqmgen.transpile_cqmgen_cqm(compiled).get_model()
    assert dict(model.objective.linear) == {X(1): 1.0, X(0): 0.0, ("n", ()): 3.0}
    assert dict(model.objective.quadratic) == {(("n", ()), X(0)): 2.0}
    assert (model.lower_bound(("n", ())), model.upper_bound(("n", ()))) == (-1, 4)

    table = {start: dimod.Binary("a"), -start: dimod.Binary("b"), 3: dimod.Binary("c")}
    qm = cqmgen._expr_conversion(poly({(start, -start): 2.0, (3,): 1.0, (-start,): 4.0}), table)
    assert dict(qm.linear) == {"a": 0.0, "b": 4.0, "c": 1.0}
    assert qm.num_interactions == 1 and qm.get_quadratic("a", "b") == 2.0


def fake_artifact(kind, instances, sense=ProblemSense.MINIMIZE, penalty=None):
    vm = VariableMap({"x": {(0,): 0, (1,): 1}}, 2, {}, {})
    problem = SimpleNamespace(
        sense=sense, constraints={"c": SimpleNamespace(condition=SimpleNamespace(kind=kind))})
    return SimpleNamespace(var_map=vm, constraint={"c": instances}, penalty=penalty or {},
                           objective=poly({(0,): 1.0}), problem=problem, sense=sense)


@pytest.mark.parametrize("kind, sense", [(Kind.EQUAL, "Eq"), (Kind.LESSTHANEQUAL, "Le"),
                                         (Kind.GREATERTHANEQUAL, "Ge")])
def test_condition_kinds_give_senses(kind, sense):
    artifact = fake_artifact(kind, {(0,): poly({(0,): 1.0}, -1.0), (1,): poly({(1,): 2.0})})
    cons = cqmgen.transpile_cqmgen_cqm(artifact)._model.constraints
    assert list(cons) == ["c_(0,)", "c_(1,)"]
    assert all(c.sense.name == sense and c.rhs == 0 for c in cons.values())
    assert cons["c_(0,)"].lhs.offset == -1.0


def test_unknown_condition_and_empty_instances():
    with pytest.raises(ValueError, match="^unknown condition$"):
        cqmgen.transpile_cqmgen_cqm(fake_artifact("weird", {(0,): poly({(0,): 1.0})}))
    # a constraint without instances is never asked for its kind
    builder = cqmgen.transpile_cqmgen_cqm(fake_artifact("weird", {}))
    assert builder._model.constraints == {}


def test_maximisation_negates_objective_only():
    pen = {"p": {(0,): poly({(0,): 2.0}, 1.0), (1,): poly({(1,): 3.0}), (2,): poly({(0, 1): 1.0})},
           "q": {}}
    mini = cqmgen.transpile_cqmgen_cqm(fake_artifact(Kind.EQUAL, {}, penalty=pen))
    maxi = cqmgen.transpile_cqmgen_cqm(fake_artifact(Kind.EQUAL, {}, ProblemSense.MAXIMIZE, pen))
    assert content(mini._objective)[1] == {X(0): 1.0}
    assert content(maxi._objective)[1] == {X(0): -1.0}
    for b in (mini, maxi):
        assert content(b.custome_penalties["p"]) == (
            {X(0): "BINARY", X(1): "BINARY"}, {X(0): 2.0, X(1): 3.0},
            {frozenset((X(0), X(1))): 1.0}, 1.0)
        q = b.custome_penalties["q"]
        assert q.num_variables == 0 and q.offset == 0.0


def test_get_model_weights():
    pen = {"p": {(0,): poly({(1,): 3.0}, 1.0)}}
    builder = cqmgen.transpile_cqmgen_cqm(fake_artifact(Kind.EQUAL, {}, penalty=pen))
    model = builder.get_model()
    assert model is builder._model
    assert content(model.objective)[1] == {X(0): 1.0}
    assert model.objective.num_variables == 1
    assert builder.get_model({"p": 2.0}) is model
    assert content(model.objective)[1:] == ({X(0): 1.0, X(1): 6.0}, {}, 2.0)
    # the held objective and penalty are untouched
    assert content(builder._objective)[1] == {X(0): 1.0}
    assert content(builder.custome_penalties["p"])[1:] == ({X(1): 3.0}, {}, 1.0)
    with pytest.raises(KeyError, match="'r'"):
        builder.get_model(penalty_weight={"p": 5.0, "r": 1.0})
    assert content(model.objective)[1] == {X(0): 1.0, X(1): 6.0}
    assert content(builder._objective)[1] == {X(0): 1.0}
    model = builder.get_model(None)
    assert content(model.objective)[1] == {X(0): 1.0}


def test_get_model_without_penalties_ignores_weights():
    builder = cqmgen.transpile_cqmgen_cqm(compile_demo("knapsack"))
    model = builder.get_model({"nowhere": 3.0})
    assert content(model.objective) == content(builder._objective)


@pytest.mark.parametrize("bad", [[], {"p": 1.0}.items(), 0])
def test_get_model_argument_errors(bad):
    builder = cqmgen.transpile_cqmgen_cqm(compile_demo("knapsack"))
    with pytest.raises(TypeError, match=r"^Argument 'penalty_weight' has incorrect type \(expected dict, got "):
        builder.get_model(bad)
    with pytest.raises(TypeError, match="takes at most 2 positional arguments"):
        builder.get_model({}, {})


def test_repeated_constraint_label_is_dimods_error():
    # two instances whose texts coincide: the tuple (0,) and the string "(0,)"
    artifact = fake_artifact(Kind.EQUAL, {(0,): poly({(0,): 1.0}), "(0,)": poly({(1,): 1.0})})
    with pytest.raises(ValueError, match="a constraint with that label already exists"):
        cqmgen.transpile_cqmgen_cqm(artifact)


def test_integer_bounds_rejected_by_dimod():
    vm = VariableMap({"y": {(): 0}}, 1, {}, {})
    vm.integer_bound["y"] = {(): SimpleNamespace(lower=5, upper=1)}
    artifact = SimpleNamespace(var_map=vm, constraint={}, penalty={}, objective=poly({(0,): 1.0}),
                               problem=SimpleNamespace(sense=ProblemSense.MINIMIZE, constraints={}))
    with pytest.raises(ValueError):
        cqmgen.transpile_cqmgen_cqm(artifact)


def test_compile_model_end_to_end_with_fixed_variables():
    import formara as fm
    x = fm.BinaryVar("x", shape=(3,))
    i = fm.Element("i", belong_to=3)
    problem = fm.Problem("p")
    problem += fm.sum(i, x[i])
    problem += fm.Constraint("one", fm.sum(i, x[i]) == 1)
    compiled = compile_model(problem, {}, {"x": {(0,): 1}})
    builder = cqmgen.transpile_cqmgen_cqm(compiled)
    lhs = builder._model.constraints["one_()"].lhs
    assert set(lhs.variables) == {X(1), X(2)} and lhs.offset == 0.0
