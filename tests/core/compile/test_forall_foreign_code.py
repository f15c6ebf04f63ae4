"""A forall list, the value lists of its instances and the placeholders of a problem (and
their names, as Givens takes them) are read once, where the compiler begins with them: code that runs while they are used (a
condition or node of Python code, a property of a model object, the conversion of a value,
a mapping of bindings) may change the lists it can reach, and what the compiler pairs (an
element's name with its value, an instance's bindings with its key, a forall entry's
element with its lowering, a placeholder's name with its check) stays what was read."""
import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.compile import compile as compile_module
from formara_transpiler.core.compile import fragment as fragment_module
from formara_transpiler.core.compile import reify
from formara_transpiler.core.compile.compile import compile_model, constraint_substitute, penalty_substitute
from formara_transpiler.core.compile.reify import Constraint, CustomPenalty
from formara_transpiler.core.compile.trivial_constraint import convert_to_fixed_vars
from formara_transpiler.core.compile.unroll import unroll
from formara_transpiler.core.substitute.polyform import SubstitutedExpression
from formara_transpiler.core.substitute.substitutable_expr import (
    ConstraintCondition, ConstraintKind, DecisionVariable, Element, Number, SubstitutableCondition,
    SubstitutableExpr, Subscript, TrueCondition)


class Once(SubstitutableCondition):
    """A condition that holds; its first evaluation runs `effect`."""
    def __init__(self, effect):
        super().__init__()
        self.effect = effect

    def _substitute(self, var_map, givens):
        effect, self.effect = self.effect, None
        if effect:
            effect()
        return True


class Runs(SubstitutableExpr):
    """The number 0; each substitution runs `effect`."""
    def __init__(self, effect):
        super().__init__()
        self.effect = effect

    def _substitute(self, var_map, givens):
        self.effect()
        return SubstitutedExpression({}, 0, 0)


def over(name, n):
    return Element(name, start=Number(0), end=Number(n))


I, J, K = over("i", 2), over("j", 3), over("k", 1)
EVERY_I_J = [[i, j] for i in range(2) for j in range(3)]


@pytest.mark.parametrize("change", [
    # the inner level was read at an index the list no longer has (an IndexError)
    lambda forall: forall.pop(),
    # the inner level was read from the list as it stood then
    lambda forall: forall.__setitem__(1, (K, TrueCondition())),
    lambda forall: forall.reverse(),
])
def test_unroll_expands_the_forall_as_it_was_given(change):
    forall = []
    forall += [(I, Once(lambda: change(forall))), (J, TrueCondition())]
    assert unroll(forall, Givens({}, {}, [])) == EVERY_I_J


def x_over_i_j():
    return DecisionVariable.create_binaryvar("x", (Number(2), Number(3)))


def substitute_family(family, node, forall, vm, data=None):
    data = data if data is not None else Givens({}, {}, [])
    if family == "constraint":
        condition = ConstraintCondition(node, Number(0), ConstraintKind.EQUAL)
        return constraint_substitute(Constraint(name="c", condition=condition, forall=forall), data, vm)
    return penalty_substitute(CustomPenalty(name="p", expression=node, forall=forall), data, vm)


@pytest.mark.parametrize("family", ["constraint", "penalty"])
def test_each_instance_binds_the_elements_its_values_belong_to(family):
    # a condition of the outer level turns the forall list round while it is expanded: the
    # values are still (i, j), and i and j are bound to them
    forall = []
    forall += [(I, Once(forall.reverse)), (J, TrueCondition())]
    vm = VariableMap({}, 0, {}, {})
    result = substitute_family(family, Subscript(x_over_i_j(), [I, J]), forall, vm)
    assert [list(key) for key in result] == EVERY_I_J
    for key, poly in result.items():
        assert list(poly.coeff) == [(vm.var_map["x"][key],)]


class RunsOnStore(dict):
    """Bindings whose first store runs `effect`."""
    effect = None

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        effect, self.effect = self.effect, None
        if effect:
            effect()


@pytest.mark.parametrize("family", ["constraint", "penalty"])
@pytest.mark.parametrize("when", ["bound", "substituted"])
def test_an_instance_is_bound_and_keyed_by_the_values_it_was_given(monkeypatch, family, when):
    # an expansion that keeps the value lists it hands out, and changes one of them while
    # the first element is bound (the second one's value was read past the list's end) or
    # while the instance is substituted (its key was read afterwards)
    values = [0, 2]
    monkeypatch.setattr(compile_module, "unroll", lambda forall, data: [values])
    data = Givens({}, {}, [])
    seen = []
    node = Runs(lambda: seen.append(dict(data.indices)))
    if when == "bound":
        data.indices = RunsOnStore()
        data.indices.effect = values.clear
    else:
        node = Runs(lambda: (seen.append(dict(data.indices)), values.__setitem__(0, 1)))
    result = substitute_family(family, node, [(I, TrueCondition()), (J, TrueCondition())],
                               VariableMap({}, 0, {}, {}), data)
    assert list(result) == [(0, 2)]
    assert seen == [{"i": 0, "j": 2}]


@pytest.mark.parametrize("holder", ["forall entry", "sum"])
def test_the_element_lowered_is_the_one_paired(holder):
    # reading the element's set puts another element where it was read from (a forall
    # entry, a sum's index): the forall pair, the sum, still holds the element lowered
    j = fm.Element("j", belong_to=3)
    replace = None

    class Swaps(fm.Element):
        armed = False

        @property
        def belong_to(self):
            if Swaps.armed:
                Swaps.armed = False
                replace(j)
            return self._set

        @belong_to.setter
        def belong_to(self, value):
            self._set = value

    i = Swaps("i", belong_to=2)
    x = fm.BinaryVar("x", shape=(3,))
    p = fm.Problem("p")
    if holder == "forall entry":
        entry = [i, None]
        replace = lambda e: entry.__setitem__(0, e)
        c = fm.Constraint("c", x[0] <= 1)
        c.forall = [entry]
        p += c
    else:
        total = fm.sum(i, x[i])
        replace = lambda e: setattr(total, "index", e)
        p += total
    Swaps.armed = True
    subs = reify.convert_problem_to_substutitable(p)
    if holder == "forall entry":
        (element, _), = subs.constraints["c"].forall
    else:
        element = subs.objective.index
    assert element.name == "i"


def test_trivial_constraint_binds_the_elements_its_values_belong_to():
    # the first read of an element's name turns the forall list round: the pinned entries
    # are still those of x[i, j] for the values of i and j
    forall = []

    class NamedOnce(Element):
        @property
        def name(self):
            if forall[0][0] is self and not getattr(self, "done", False):
                self.done = True
                forall.reverse()
            return "i"

    i = NamedOnce("i", start=Number(0), end=Number(2))
    forall += [(i, TrueCondition()), (J, TrueCondition())]
    condition = ConstraintCondition(Subscript(x_over_i_j(), [i, J]), Number(1), ConstraintKind.EQUAL)
    pinned = convert_to_fixed_vars(Constraint(name="c", condition=condition, forall=forall),
                                   Givens({}, {}, []))
    assert pinned == {"x": {tuple(v): 1 for v in EVERY_I_J}}


class Converts:
    """An instance value whose conversion to an array runs `effect`."""
    def __init__(self, array, effect):
        self.array, self.effect = array, effect

    def __array__(self, dtype=None, copy=None):
        effect, self.effect = self.effect, None
        if effect:
            effect()
        return self.array


def problem_over_c():
    c = fm.Placeholder("c", ndim=1)
    x = fm.BinaryVar("x", shape=(c.len_at(0),))
    i = fm.Element("i", belong_to=c.len_at(0))
    objective = fm.sum(i, c[i] * x[i])
    p = fm.Problem("p")
    p += objective
    return p, objective


@pytest.mark.parametrize("entry", ["compile_model", "fragment"])
def test_the_placeholders_named_are_the_ones_checked(monkeypatch, entry):
    # the list of placeholders is one that the step finding them keeps, and the conversion
    # of the instance value empties it: the value is still checked against `c`
    module = compile_module if entry == "compile_model" else fragment_module
    found = []
    real = module._get_ph_vars

    def get_ph_vars(subs):
        found[:] = real(subs)
        return found

    monkeypatch.setattr(module, "_get_ph_vars", get_ph_vars)
    instance = {"c": Converts(np.ones((2, 2)), found.clear)}
    problem, expression = problem_over_c()
    with pytest.raises(ValueError, match=r"Placeholder `c` is used with 1 dimension but was given "
                                         r"an array of shape \(2, 2\)"):
        if entry == "compile_model":
            compile_model(problem, instance)
        else:
            fragment_module.fragment(expression, instance, {}, VariableMap({}, 0, {}, {}))


@pytest.mark.parametrize("change", [
    lambda names: names.append("zz"),
    lambda names: names.__setitem__(1, "zz"),
    lambda names: names.clear(),
])
def test_givens_converts_the_names_it_collected(change):
    # the caller's list of names changes while a value is converted: the names converted
    # are still those whose values were collected
    names = ["a", "b"]
    a = Converts(np.array([1.0, 2.0]), lambda: change(names))
    g = Givens({"a": a, "b": [[1], [2, 3]], "c": 3}, {}, names)
    assert list(g.tensor_data) == ["a", "c"] and list(g.jagged_data) == ["b"]
    np.testing.assert_array_equal(g.tensor_data["a"], [1.0, 2.0])
