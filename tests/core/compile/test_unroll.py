import pytest

import formara as fm
from formara_transpiler.core import Givens
from formara_transpiler.core.compile import reify
from formara_transpiler.core.compile.unroll import _unroll, unroll
from formara_transpiler.exceptions import SubstituteError


def forall_of(*entries, extra=None):
    """The lowered forall list of a constraint quantified by `entries`."""
    x = fm.BinaryVar("x", shape=(10, 10))
    p = fm.Problem("p")
    c = fm.Constraint("c", x[0, 0] <= 1)
    # set afterwards: formara refuses an order in which a range reads a later element
    c.forall = [entry if isinstance(entry, tuple) else (entry, None) for entry in entries]
    p += c
    return reify.convert_problem_to_substutitable(p).constraints["c"].forall


def givens(instance=None):
    return Givens(instance or {}, {}, [])


def test_empty_forall_gives_one_empty_instance():
    data = givens()
    assert unroll([], data) == [[]]
    assert data.indices == {}


def test_nested_ranges_follow_outer_values():
    i = fm.Element("i", belong_to=3)
    j = fm.Element("j", belong_to=fm.Range(i + 1, 3))
    data = givens()
    result = unroll(forall_of(i, j), data)
    assert result == [[0, 1], [0, 2], [1, 2]]
    assert data.indices == {"i": 2, "j": 2}
    result[0].append(99)
    assert result[1] == [0, 2]


def test_rejected_values_still_bind():
    i = fm.Element("i", belong_to=3)
    data = givens()
    assert unroll(forall_of((i, i == 0)), data) == [[0]]
    assert data.indices["i"] == 2


def test_condition_sees_outer_value():
    i = fm.Element("i", belong_to=3)
    j = fm.Element("j", belong_to=3)
    assert unroll(forall_of(i, (j, j < i)), givens()) == [[1, 0], [2, 0], [2, 1]]


def test_failure_gets_forall_prefix_with_cause():
    m = fm.Placeholder("M")
    k = fm.Element("k", belong_to=m)
    with pytest.raises(SubstituteError) as info:
        unroll(forall_of(k), givens())
    assert str(info.value).startswith("in forall: ")
    assert isinstance(info.value.__cause__, SubstituteError)
    assert str(info.value) == "in forall: " + str(info.value.__cause__)


def test_type_checks():
    with pytest.raises(TypeError, match=r"Argument 'forall' has incorrect type \(expected list, got tuple\)"):
        unroll((), givens())
    with pytest.raises(TypeError, match="'depth' has incorrect type"):
        _unroll([], givens(), True)


def test_private_level_appends_into_given_list():
    i = fm.Element("i", belong_to=2)
    out = []
    assert _unroll(forall_of(i), givens(), 0, out, []) is None
    assert out == [[0], [1]]


def test_range_of_a_later_element_reads_the_binding_already_held():
    i = fm.Element("i", belong_to=3)
    j = fm.Element("j", belong_to=fm.Range(0, i))
    forall = forall_of(j, i)
    data = givens()
    data.indices["i"] = 2
    assert unroll(forall, data) == [[j_, i_] for j_ in range(2) for i_ in range(3)]
    # Unbound: the element's own lookup error passes without the forall prefix.
    with pytest.raises(KeyError):
        unroll(forall, givens())
