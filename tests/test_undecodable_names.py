"""Labels and names that are not valid UTF-8 text: a name read from a file system that was
decoded with surrogate escapes holds lone surrogates. They are map keys and message texts
like any other string, kept exactly; only mip, which writes names as UTF-8, refuses them."""
import os

import dimod
import pytest

import formara as fm
from formara_transpiler.core import IntegerBound, VariableMap, compile_model
from formara_transpiler.core.decode.evaluate import evaluate
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.pubo import RelaxationMethod, transpile_binopt
from formara_transpiler.core.pubo.binarizer import IntegerEncoder, LogEncoder
from formara_transpiler.core.substitute import reify
from formara_transpiler.exceptions import SubstituteError

ODD = os.fsdecode(b"file\xff")  # "file\udcff"


def names(suffix):
    d = fm.Placeholder("d" + suffix, ndim=1)
    x = fm.BinaryVar("x" + suffix, shape=(d.len_at(0),))
    i = fm.Element("i" + suffix, belong_to=d.len_at(0))
    return d, x, i


def build(suffix):
    d, x, i = names(suffix)
    p = fm.Problem("p" + suffix)
    p += fm.sum(i, d[i] * x[i])
    p += fm.Constraint("one" + suffix, fm.sum(i, x[i]) == 1)
    p += fm.CustomPenaltyTerm("pen" + suffix, x[i], forall=[i])
    return compile_model(p, {"d" + suffix: [3.0, 1.0]}, {})


@pytest.fixture(name="compiled")
def compiled_fixture():
    return build(ODD)


def test_labels_and_names_are_map_keys_as_given(compiled):
    assert list(compiled.constraint) == ["one" + ODD]
    assert list(compiled.penalty) == ["pen" + ODD]
    assert list(compiled.var_map.var_map) == ["x" + ODD]
    ev = evaluate([{0: 1.0}], compiled)
    assert list(ev.constraint_violations) == ["one" + ODD] and list(ev.penalty) == ["pen" + ODD]


def test_binary_and_quadratic_backends_take_them(compiled):
    assembler = transpile_binopt(compiled, relax_method=RelaxationMethod.SquaredPenalty)
    assert list(assembler.penalty) == ["one" + ODD]
    qubo = assembler.get_qubo_dict(multipliers={"one" + ODD: 2.0, "pen" + ODD: 1.0})
    plain = transpile_binopt(build(""), relax_method=RelaxationMethod.SquaredPenalty)
    assert qubo == plain.get_qubo_dict(multipliers={"one": 2.0, "pen": 1.0})
    cqm = transpile_cqmgen_cqm(compiled).get_model()
    assert list(cqm.constraints) == ["one" + ODD + "_()"]
    assert set(cqm.variables) == {("x" + ODD, (0,)), ("x" + ODD, (1,))}
    result = dimod.ExactCQMSolver().sample_cqm(cqm)
    assert isinstance(result, dimod.SampleSet)


@pytest.mark.parametrize("variable, label, bad", [
    ("x" + ODD, "c", "x" + ODD),    # a variable's name
    ("x", "c" + ODD, "c" + ODD),    # a row's label
])
def test_mip_refuses_them_by_name(variable, label, bad):
    x = fm.BinaryVar(variable, shape=(2,))
    p = fm.Problem("p")
    p += x[0] + x[1]
    p += fm.Constraint(label, x[0] + x[1] <= 1)
    compiled = compile_model(p, {}, {})
    with pytest.raises(ValueError) as info:
        transpile_linprog(compiled)
    assert str(info.value).startswith(repr(bad) + " cannot name a mip variable or constraint")
    assert not isinstance(info.value, UnicodeError)


def test_breadcrumbs_and_prefixes_keep_the_text():
    d, x, i = names(ODD)
    p = fm.Problem("p")
    p += fm.Constraint("c" + ODD, x[i] * d[i + 5] <= 1, forall=[i])
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"d" + ODD: [1, 2]}, {})
    label, element = "c" + ODD, "i" + ODD
    node, _ = reify(d[i + 5], {})
    text = str(info.value)
    assert text.startswith(f"In constraint `{label}`: In constraint `{label}` "
                           f"forall={ {element: 0} }: ")
    assert f" -> {node} -> IndexError: " in text
    assert str(node) == f"d{ODD}[(i{ODD}+5.0)]"


def test_a_missing_placeholder_is_named():
    d, x, i = names(ODD)
    p = fm.Problem("p")
    p += fm.sum(i, d[i] * x[i])
    with pytest.raises(ValueError) as info:
        compile_model(p, {}, {})
    assert str(info.value) == f"Placeholder `d{ODD}` is needed in givens."


def test_an_undecodable_keyword_is_an_unexpected_one():
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        compile_model(fm.Problem("p"), {}, {}, **{ODD: 1})
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        reify(fm.NumberLit(1), {}, **{ODD: 1})


@pytest.mark.parametrize("value", ["é" * 40, "b" + "é" * 40, "\u20ac" * 30, "b\U0001f600" * 20])
def test_a_value_cut_short_in_a_message_is_cut_between_characters(value):
    vm = VariableMap({"y": {(): 0}}, 1, {"y": {(): IntegerBound(0, value)}}, {})
    encoder = IntegerEncoder(vm, {"y": LogEncoder()})
    with pytest.raises(ValueError) as info:
        encoder.encode_method(0)
    text = str(info.value)
    assert "must be numbers, got int 0 and str '" in text and "..." in text
    shown = text[text.index("'") + 1:text.index("...")]
    assert value.startswith(shown) and len(shown) > 10
