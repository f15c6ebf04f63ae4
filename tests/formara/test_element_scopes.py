"""An element name means one binding at a time: a sum, product or forall that binds a name again
inside the scope of that name, or another element of that name used there, is refused when the
reduction, constraint or penalty is made, since compiled it would read the wrong value."""
import pytest

import formara as fm
from formara_transpiler.core import compile_model


class M:
    n = fm.Placeholder("n")
    a = fm.Placeholder("a", ndim=1)
    d = fm.Placeholder("d", ndim=2)
    x = fm.BinaryVar("x", shape=(n, n))
    i = fm.Element("i", belong_to=n)
    twin = fm.Element("i", belong_to=n)  # a copy-paste slip: another element named `i`
    k = fm.Element("k", belong_to=n)


NESTED = "appears twice in a sum() and a sum() inside it"
ANOTHER = "bound by neither a `forall` nor a sum around it, but {} binds another element named `i` there"

# (id, how the model is written, what the message says after "element `i`")
REFUSED = [
    ("nested_sums_of_two_elements", lambda: fm.sum(M.i, fm.sum(M.twin, M.d[M.i, M.twin] * M.x[M.i, M.twin])),
     ANOTHER.format("a sum()")),
    ("nested_sums_of_one_element", lambda: fm.sum(M.i, fm.sum(M.i, M.x[M.i, M.i])), NESTED),
    ("prod_inside_a_sum", lambda: fm.sum(M.i, fm.prod(M.twin, M.a[M.twin])),
     "appears twice in a sum() and a prod() inside it"),
    ("deeper_inside", lambda: fm.sum(M.i, fm.sum(M.k, M.x[M.i, M.k] * fm.sum(M.i, M.a[M.i]))), NESTED),
    ("inside_a_list_of_elements", lambda: fm.sum([M.i, M.k], fm.sum(M.i, M.x[M.i, M.k])), NESTED),
    ("in_the_condition", lambda: fm.sum(M.i, M.a[M.i], where=fm.sum(M.i, M.x[M.i, 0]) >= 1), NESTED),
    ("in_the_set_of_an_inner_element",
     lambda: fm.sum(M.i, fm.sum(fm.Element("u", belong_to=fm.Range(0, fm.sum(M.i, M.a[M.i]))), M.a[M.i])), NESTED),
    ("use_of_another_element", lambda: fm.sum(M.twin, M.x[M.i, M.twin]), ANOTHER.format("a sum()")),
    ("row_of_the_forall_element", lambda: fm.Constraint("row", fm.sum(M.twin, M.x[M.i, M.twin]) == 1, forall=[M.i]),
     ANOTHER.format("a sum()")),
    ("forall_around_a_sum", lambda: fm.Constraint("row", fm.sum(M.twin, M.x[M.twin, 0]) == M.a[M.i], forall=[M.i]),
     "appears twice in forall of constraint `row` and a sum() inside it"),
    ("forall_around_a_sum_of_itself", lambda: fm.Constraint("row", fm.sum(M.i, M.x[M.i, 0]) <= 1, forall=[M.i]),
     "appears twice in forall of constraint `row` and a sum() inside it"),
    ("forall_around_a_penalty_prod", lambda: fm.CustomPenaltyTerm("q", fm.prod(M.i, M.a[M.i]), forall=[M.i]),
     "appears twice in forall of custom penalty `q` and a prod() inside it"),
    ("sum_in_the_forall_condition",
     lambda: fm.Constraint("c", M.x[M.i, 0] <= 1, forall=[(M.i, fm.sum(M.i, M.a[M.i]) >= 1)]),
     "appears twice in forall of constraint `c` and a sum() inside it"),
    ("sum_in_the_set_of_a_later_forall_element",
     lambda: fm.Constraint("c", M.x[M.i, 0] <= 1,
                           forall=[M.i, fm.Element("u", belong_to=fm.Range(0, fm.sum(M.i, M.a[M.i])))]),
     "appears twice in forall of constraint `c` and a sum() inside it"),
    ("forall_of_another_element", lambda: fm.Constraint("c", M.x[M.i, 0] <= 1, forall=[M.twin]),
     "in constraint `c` is " + ANOTHER.format("forall of constraint `c`")),
    ("penalty_forall_of_another_element", lambda: fm.CustomPenaltyTerm("q", M.a[M.twin], forall=[M.i]),
     "in custom penalty `q` is " + ANOTHER.format("forall of custom penalty `q`")),
]


@pytest.mark.parametrize("build, says", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_when_made(build, says):
    with pytest.raises(ValueError) as info:
        build()
    message = str(info.value)
    assert message.startswith("element `i` ") and says in message, message
    assert message.endswith("give each element its own name")


def test_the_message_quotes_the_binding_that_hides():
    with pytest.raises(ValueError) as info:
        fm.Constraint("c", M.x[M.i, 0] <= 1, forall=[(M.i, fm.sum(M.i, M.a[M.i]) >= 1)])
    assert "x[i, 0] <= 1  forall i in n if sum(i in n, a[i]) >= 1;" in str(info.value)


def test_a_refused_objective_term_leaves_the_problem_as_it_was():
    p = fm.Problem("p")
    p += fm.sum(M.i, M.a[M.i])
    before = p.objective
    with pytest.raises(ValueError, match="element `i` in the objective is bound by neither"):
        p += fm.sum(M.k, M.x[M.twin, M.k])
    assert p.objective is before


def chain_sharing_a_buffer(tail):
    # `head` and `longer` share one buffer of terms, and `tail` lies past `head`'s own terms.
    head = M.x[0, 0] + M.x[0, 1] + M.x[1, 1]
    longer = head + tail  # noqa: F841 - kept alive beside head
    return head


# (id, how the model is written): each element bound once where it is used
ACCEPTED = [
    ("sibling_sums", lambda: fm.sum(M.i, M.a[M.i]) + fm.sum(M.i, M.x[M.i, 0])),
    ("sibling_sums_inside_one_sum", lambda: fm.sum(M.k, fm.sum(M.i, M.x[M.i, M.k]) + fm.prod(M.i, M.a[M.i]))),
    ("sibling_sum_in_the_condition", lambda: fm.sum(M.k, M.a[M.k], where=fm.sum(M.i, M.x[M.i, M.k]) >= 1)),
    ("two_elements_of_one_name_in_sibling_sums",
     lambda: fm.Constraint("c", fm.sum(M.i, M.a[M.i]) <= fm.sum(M.twin, M.a[M.twin]))),
    ("chain_sharing_a_buffer_with_a_sum",
     lambda: fm.sum(M.i, chain_sharing_a_buffer(fm.sum(M.i, M.x[M.i, 0])) * M.a[M.i])),
    ("chain_sharing_a_buffer_with_a_free_element",
     lambda: fm.Constraint("c", chain_sharing_a_buffer(M.x[M.i, 0]) <= 1)),
]


@pytest.mark.parametrize("build", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted(build):
    build()


def test_two_elements_over_one_set_compile_every_entry():
    j = fm.Element("j", belong_to=M.n)
    p = fm.Problem("p")
    p += fm.sum(M.i, fm.sum(j, M.d[M.i, j] * M.x[M.i, j]))
    p += fm.Constraint("row", fm.sum(j, M.x[M.i, j]) == 1, forall=[M.i])
    compiled = compile_model(p, {"n": 2, "d": [[1, 2], [3, 4]]})
    ids = compiled.var_map.var_map["x"]
    assert {k: v for k, v in compiled.objective.coeff.items()} == {
        (ids[0, 0],): 1, (ids[0, 1],): 2, (ids[1, 0],): 3, (ids[1, 1],): 4}
    rows = compiled.constraint["row"]
    assert sorted(rows[(0,)].coeff) == sorted([(ids[0, 0],), (ids[0, 1],)])
    assert sorted(rows[(1,)].coeff) == sorted([(ids[1, 0],), (ids[1, 1],)])
