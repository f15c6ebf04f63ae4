import dataclasses

import pytest

from formara_transpiler.core import CompiledInstance
from formara_transpiler.core.compile import artifact, reify
from formara_transpiler.core.substitute import SubstitutedExpression


def poly(coeff, constant=0.0):
    return SubstitutedExpression(dict(coeff), constant, 1 if coeff else 0)


def instance(constraint=None, penalty=None, objective=None):
    problem = reify.Problem("p", reify.ProblemSense.MINIMIZE, None,
                            {label: f"C-{label}" for label in constraint or {}},
                            {label: f"P-{label}" for label in penalty or {}})
    return CompiledInstance(sense=reify.ProblemSense.MINIMIZE, objective=objective or poly({}),
                            constraint=constraint or {}, penalty=penalty or {}, var_map="vm",
                            data="data", problem=problem, deci_var_shape={"x": (2,)})


def test_is_a_data_class_exposed_by_both_namespaces():
    from formara_transpiler.core import compile as compile_pkg
    assert artifact.CompiledInstance is CompiledInstance is compile_pkg.CompiledInstance
    assert [f.name for f in dataclasses.fields(CompiledInstance)] == [
        "sense", "objective", "constraint", "penalty", "var_map", "data", "problem", "deci_var_shape"]
    assert "compile_model" in CompiledInstance.__doc__
    with pytest.raises(TypeError):
        hash(instance())


def test_add_sums_shares_and_appends():
    shared = {(0,): poly({(0,): 1.0})}
    a = instance(constraint={"c": {(0,): poly({(0,): 1.0}, 1.0)}}, objective=poly({(0,): 2.0}))
    b = instance(constraint={"c": {(0,): poly({(0,): 3.0}), (1,): poly({(1,): 1.0})}, "d": shared},
                 penalty={"p": {(): poly({}, 5.0)}}, objective=poly({(1,): 1.0}, 4.0))
    a_objective = a.objective
    new_poly = b.constraint["c"][(1,)]

    assert a.add(b) is None

    assert a.objective is a_objective
    assert a.objective.coeff == {(0,): 2.0, (1,): 1.0} and a.objective.constant == 4.0
    assert a.constraint["c"][(0,)].coeff == {(0,): 4.0}
    assert a.constraint["c"][(1,)] is new_poly
    assert list(a.constraint) == ["c", "d"]
    assert a.constraint["d"] is shared
    assert a.problem.constraints["d"] == "C-d"
    assert a.penalty["p"] is b.penalty["p"] and a.problem.penalties["p"] == "P-p"
    assert b.objective.coeff == {(1,): 1.0}
    assert (a.var_map, a.data, a.deci_var_shape) == ("vm", "data", {"x": (2,)})

    # A later merge into the shared map is seen by the first source as well.
    c = instance(constraint={"d": {(0,): poly({(0,): 1.0}), (5,): poly({})}})
    a.add(source=c)
    assert b.constraint["d"][(0,)].coeff == {(0,): 2.0}
    assert (5,) in b.constraint["d"]


def test_add_argument_errors():
    a = instance()
    with pytest.raises(TypeError):
        a.add()
    with pytest.raises(TypeError):
        a.add(a, a)
    with pytest.raises(AttributeError):
        a.add(None)
