"""Mistakes in a model's subscripts, counts and element scopes: each is refused with an error
that names the variable or element and the place, instead of compiling another problem."""
import math

import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import Givens, VariableMap, compile_model
from formara_transpiler.core.compile.fragment import fragment
from formara_transpiler.core.substitute import substitutable_expr as sx
from formara_transpiler.exceptions import SubstituteError


class M:
    a = fm.Placeholder("a", ndim=1)
    n = a.len_at(0)
    x = fm.BinaryVar("x", shape=(n,))
    i = fm.Element("i", belong_to=n)
    k = fm.Placeholder("k", ndim=1)  # data used as subscripts
    m = fm.Placeholder("m")  # a count or a dimension
    j = fm.Element("j", belong_to=m)
    r = fm.Element("r", belong_to=fm.Range(m, 3))
    z = fm.BinaryVar("z", shape=(m,))
    y = fm.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=a)


def objective(expr):
    p = fm.Problem("p")
    p += expr
    return p


def constraint(comparison, forall=None):
    p = fm.Problem("p")
    p += fm.Constraint("c", comparison, forall=forall)
    return p


A = [1, 2, 3]

# (id, problem, instance data, inner error class, texts the message must hold)
REFUSED = [
    ("past_the_end", lambda: objective(fm.sum(M.i, M.a[M.i] * M.x[M.i + 1])), {"a": A},
     "IndexError", ["In objective", "x[", "`x`", "(3,)", "shape (3,)"]),
    ("before_the_start", lambda: objective(fm.sum(M.i, M.a[M.i] * M.x[M.i - 1])), {"a": A},
     "IndexError", ["`x`", "(-1,)", "shape (3,)"]),
    ("fraction", lambda: objective(fm.sum(M.i, M.a[M.i] * M.x[M.i / 2])), {"a": A},
     "ValueError", ["x[", "is 0.5, not a whole number"]),
    ("data_fraction", lambda: objective(fm.sum(M.i, M.a[M.i / 2] * M.x[M.i])), {"a": A},
     "ValueError", ["a[", "is 0.5, not a whole number"]),
    ("subscript_from_data", lambda: objective(fm.sum(M.i, M.x[M.k[M.i]])), {"a": A, "k": [0, 1.5, 2]},
     "ValueError", ["x[k[i]]", "is 1.5, not a whole number"]),
    ("nan_subscript", lambda: objective(fm.sum(M.i, M.x[M.k[M.i]])), {"a": A, "k": [0, math.nan, 2]},
     "ValueError", ["x[k[i]]", "is nan, not a whole number"]),
    ("shape_from_data", lambda: objective(fm.sum(M.i, M.z[M.i])), {"a": A, "m": 2},
     "IndexError", ["`z`", "(2,)", "shape (2,)"]),
    ("fractional_dimension", lambda: objective(fm.sum(M.i, M.z[M.i])), {"a": A, "m": 2.5},
     "ValueError", ["dimension 0 of `z` is 2.5, not a whole number"]),
    ("negative_dimension", lambda: objective(fm.sum(M.i, M.z[M.i])), {"a": A, "m": -1},
     "ValueError", ["dimension 0 of `z` is -1, a negative length"]),
    ("dimension_none", lambda: objective(fm.sum(M.i, M.z[M.i])), {"a": A, "m": None},
     "TypeError", ["dimension 0 of `z` is None, not a single number"]),  # no open dimension
    ("fractional_count", lambda: objective(fm.sum(M.j, M.x[M.j])), {"a": A, "m": 2.5},
     "ValueError", ["element `j`", "is 2.5, not a whole number"]),
    ("fractional_range", lambda: objective(fm.sum(M.r, M.x[M.r])), {"a": A, "m": 0.5},
     "ValueError", ["start of element `r`", "is 0.5, not a whole number"]),
    ("forall_count", lambda: constraint(M.x[M.j] <= 1, forall=[M.j]), {"a": A, "m": 1.5},
     "ValueError", ["constraint `c`", "element `j`", "is 1.5"]),
    ("in_constraint", lambda: constraint(M.x[M.i + 1] <= 1, forall=[M.i]), {"a": A},
     "IndexError", ["In constraint `c`", "forall={'i': 2}", "`x`", "(3,)"]),
    ("trivial_constraint", lambda: constraint(M.x[M.k[0]] == 1), {"a": A, "k": [5]},
     "IndexError", ["In constraint `c`", "`x`", "(5,)", "shape (3,)"]),
    ("integer_entry", lambda: objective(fm.sum(M.i, M.y[M.i + 1])), {"a": A},
     "IndexError", ["`y`", "(3,)", "shape (3,)"]),
    ("in_penalty", lambda: _penalty(fm.CustomPenaltyTerm("q", M.x[M.i + 3], forall=[M.i])), {"a": A},
     "IndexError", ["In penalty `q`", "`x`"]),
]


def _penalty(term):
    p = fm.Problem("p")
    p += term
    return p


@pytest.mark.parametrize("build, data, inner, texts", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused(build, data, inner, texts):
    fixed = {}
    with pytest.raises(SubstituteError) as info:
        compile_model(build(), data, fixed)
    message = str(info.value)
    assert f"{inner}: " in message
    for text in texts:
        assert text in message
    assert fixed == {}


# (id, problem, instance data, the entries of x registered)
ACCEPTED = [
    ("whole_float_subscripts", lambda: objective(fm.sum(M.i, M.x[M.k[M.i]])), {"a": A, "k": [2.0, 0.0, 1.0]},
     {(2,): 0, (0,): 1, (1,): 2}),
    ("numpy_int_subscripts", lambda: objective(fm.sum(M.i, M.x[M.k[M.i]])), {"a": A, "k": np.array([1, 0, 2])},
     {(1,): 0, (0,): 1, (2,): 2}),
    ("whole_float_count", lambda: objective(fm.sum(M.j, M.x[M.j])), {"a": A, "m": 2.0}, {(0,): 0, (1,): 1}),
    ("whole_float_dimension", lambda: objective(fm.sum(M.j, M.z[M.j])), {"a": A, "m": 3.0}, None),
    ("last_entry", lambda: objective(fm.sum(M.i, M.x[M.i])), {"a": A}, {(0,): 0, (1,): 1, (2,): 2}),
]


@pytest.mark.parametrize("build, data, entries", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted(build, data, entries):
    compiled = compile_model(build(), data)
    if entries is not None:
        assert compiled.var_map.var_map["x"] == entries


def test_negative_data_subscripts_read_from_the_end():
    # d[t - 1] at t = 0 is the last entry, as numpy reads it
    compiled = compile_model(objective(fm.sum(M.i, M.a[M.i - 1] * M.x[M.i])), {"a": [10, 20, 30]})
    assert {k: int(v) for k, v in compiled.objective.coeff.items()} == {(0,): 30, (1,): 10, (2,): 20}


def test_fragment_checks_the_shape_too():
    var_map = VariableMap({}, 0, {}, {})
    with pytest.raises(SubstituteError, match=r"IndexError: subscripts \(3,\) lie outside the shape \(3,\) of decision variable `x`"):
        fragment(fm.sum(M.i, M.x[M.i + 1]), {"a": A}, {}, var_map)


# (id, how the model is written, the element, the part named)
UNBOUND = [
    ("objective", lambda: objective(M.x[M.i]), "i", "the objective"),
    ("constraint", lambda: constraint(M.x[M.i] <= 1), "i", "constraint `c`"),
    ("penalty", lambda: fm.CustomPenaltyTerm("q", M.x[M.i]), "i", "custom penalty `q`"),
    ("outside_the_sum", lambda: objective(fm.sum(M.i, M.x[M.i]) + M.a[M.i]), "i", "the objective"),
    ("sum_of_another_element", lambda: constraint(fm.sum(M.j, M.x[M.i]) <= 1), "i", "constraint `c`"),
    ("forall_condition", lambda: constraint(M.x[M.i] <= 1, forall=[(M.i, M.j > 0)]), "j", "constraint `c`"),
    ("range_of_a_later_element", lambda: constraint(M.x[M.i] <= 1, forall=[fm.Element("u", belong_to=fm.Range(0, M.i)), M.i]),
     "i", "constraint `c`"),
    ("sum_condition", lambda: objective(fm.sum((M.i, M.i != M.j), M.x[M.i])), "j", "the objective"),
]


@pytest.mark.parametrize("build, element, part", [c[1:] for c in UNBOUND], ids=[c[0] for c in UNBOUND])
def test_unbound_element(build, element, part):
    with pytest.raises(ValueError) as info:
        build()
    message = str(info.value)
    assert f"element `{element}` in {part}" in message
    assert "bound by neither a `forall` nor a sum around it" in message


def test_unbound_element_of_a_hand_built_tree_is_a_key_error_that_says_so():
    i = sx.Element("i", start=sx.Number(0), end=sx.Number(3))
    data = Givens({}, {}, [], indices={})
    with pytest.raises(KeyError) as info:
        sx.Subscript(X, [i, sx.Number(0)]).substitute(VariableMap({}, 0, {}, {}), data)
    assert info.value.args == ("i",)
    assert str(info.value) == "element `i` is bound by neither a `forall` nor a sum around it"


def test_element_left_bound_by_an_earlier_forall_is_still_refused():
    # compiled, c2 would silently read the value c1's forall left behind
    p = fm.Problem("p")
    p += fm.Constraint("c1", M.x[M.i] <= 1, forall=[M.i])
    with pytest.raises(ValueError, match="element `i` in constraint `c2`"):
        p += fm.Constraint("c2", M.x[M.i] >= 0)
    assert list(p.constraints) == ["c1"]


def test_bound_elements_compile():
    u = fm.Element("u", belong_to=fm.Range(0, M.i))
    p = fm.Problem("p")
    p += fm.sum(M.i, fm.sum(u, M.x[u]))
    p += fm.Constraint("c", fm.sum(u, M.x[u]) <= M.i, forall=[(M.i, M.i > 0)])
    compiled = compile_model(p, {"a": A})
    assert list(compiled.constraint["c"]) == [(1,), (2,)]


# The same checks on hand-built trees, where a shape or the subscripts can say what formara would
# not let through.
X = sx.DecisionVariable.create_binaryvar("x", (sx.Number(3), sx.Number(2)))
S = sx.DecisionVariable.create_binaryvar("s", ())
TREES = [
    ("fraction", lambda: sx.Subscript(X, [sx.Number(2.9), sx.Number(0)]), "ValueError: subscript 2.9 is 2.9"),
    ("negative_fraction", lambda: sx.Subscript(X, [sx.Number(-0.5), sx.Number(0)]), "ValueError: subscript -0.5"),
    ("too_few", lambda: sx.Subscript(X, [sx.Number(0)]),
     "IndexError: decision variable `x` has shape (3, 2), so it needs 2 subscript(s); got (0,)"),
    ("scalar_subscripted", lambda: sx.Subscript(S, [sx.Number(0)]), "IndexError: decision variable `s` has shape ()"),
    ("second_axis", lambda: sx.Subscript(X, [sx.Number(0), sx.Number(2)]), "IndexError: subscripts (0, 2) lie outside"),
    ("array_subscript", lambda: sx.Subscript(X, [sx.Placeholder("d", 1), sx.Number(0)]),
     "TypeError: subscript d is an array of shape (2,), not a single number"),
    ("range_start", lambda: sx.Element("i", start=sx.Number(2.9), end=sx.Number(5)),
     "ValueError: the start of element `i` (2.9) is 2.9, not a whole number"),
]


@pytest.mark.parametrize("build, text", [c[1:] for c in TREES], ids=[c[0] for c in TREES])
def test_refused_on_hand_built_trees(build, text):
    vm = VariableMap({}, 0, {}, {})
    data = Givens({"d": [4, 5]}, {}, ["d"], indices={})
    node = build()
    with pytest.raises(SubstituteError) as info:
        if isinstance(node, sx.Element):
            node.get_index_values(vm, data)
        else:
            node.substitute(vm, data)
    assert text in str(info.value)
    assert vm.var_num == 0
