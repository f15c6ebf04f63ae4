"""Lowering of formara nodes into substitutable trees: the dispatch frame, the public entries
and their breadcrumbs, and every converter through `reify` / `convert_to_subs_condition`."""
import pytest

import formara as fm
from formara_transpiler.core.substitute import convert_to_subs_condition, lowering, reify
from formara_transpiler.exceptions import SubstituteError

sx = lowering.subs_expr
VELKA = "Please ask to Velka team."


def raw(cls, **fields):
    """A formara node with fields the library's own constructors would refuse."""
    node = cls.__new__(cls)
    for name, value in fields.items():
        setattr(node, name, value)
    return node


@pytest.fixture
def v():
    class V:
        N = fm.Placeholder("N")
        M = fm.Placeholder("M")
        L = fm.Placeholder("L", ndim=1)
        E = fm.Placeholder("E", ndim=2)
        x = fm.BinaryVar("x", shape=(N, N))
        i = fm.Element("i", belong_to=N)
        j = fm.Element("j", belong_to=N)
        k = fm.Element("k", belong_to=N)
        t = fm.Element("t", belong_to=fm.Range(1, N))
        e = fm.Element("e", belong_to=E)

    return V


# --- frame ---------------------------------------------------------------------------

EXPR_CLASSES = [
    "NumberLit", "Element", "AddOp", "MulOp", "MaxOp", "MinOp", "LnOp", "Log2Op", "Log10Op", "CeilOp",
    "FloorOp", "AbsOp", "ModOp", "PowOp", "SumOp", "ProdOp", "Subscript", "Placeholder", "ArrayLength",
    "BinaryVar", "IntegerVar", "ContinuousVar",
]
COND_CLASSES = [
    "EqualOp", "LessThanEqualOp", "GreaterThanEqualOp", "NotEqualOp", "LessThanOp", "GreaterThanOp",
    "AndOp", "OrOp", "XorOp",
]


def test_module_binds_its_names_and_fills_both_tables():
    names = [n for n in vars(lowering) if not n.startswith("__")]
    assert names == [
        "typ", "singledispatch", "vf", "SubstituteError", "subs_expr", "is_scalar", "reify", "_reify",
        "convert_to_subs_condition", "_convert_to_subs_condition", "_",
    ]
    assert lowering.vf is fm and lowering.SubstituteError is SubstituteError
    expr_keys = set(lowering._reify.registry) - {object}
    cond_keys = set(lowering._convert_to_subs_condition.registry) - {object}
    assert expr_keys == {getattr(fm, n) for n in EXPR_CLASSES} and len(expr_keys) == 22
    assert cond_keys == {getattr(fm, n) for n in COND_CLASSES} | {type(None)} and len(cond_keys) == 10
    # the last registration leaves `_` bound to the logical converter
    assert lowering._ is lowering._convert_to_subs_condition.registry[fm.AndOp]
    assert lowering._ is lowering._convert_to_subs_condition.registry[fm.XorOp]
    assert lowering._.__name__ == "_"


@pytest.mark.parametrize(
    "cls, first, result",
    [
        ("NumberLit", "vf.NumberLit", "tuple[subs_expr.Number, dict[str, subs_expr.Element]]"),
        ("Element", "vf.Element",
         "tuple[typ.Union[subs_expr.Element, subs_expr.Subscript], dict[str, subs_expr.Element]]"),
        ("ArrayLength", "vf.ArrayLength", "tuple[subs_expr.ArrayLength, dict[str, subs_expr.Element]]"),
    ],
)
def test_converters_registered_by_annotation_carry_their_texts(cls, first, result):
    conv = lowering._reify.registry[getattr(fm, cls)]
    assert conv.__annotations__ == {"expr": first, "el_map": "dict[str, subs_expr.Element]", "return": result}


def test_reify_none_reaches_the_expression_fallback():
    with pytest.raises(SubstituteError) as err:
        reify(None, {})
    assert str(err.value) == "None -> Cannot convert <class 'NoneType'> to substitutable expression."
    assert err.value.__cause__ is None
    assert str(err.value.__context__) == "Cannot convert <class 'NoneType'> to substitutable expression."


def test_breadcrumb_error_keeps_the_caught_error_as_context_inside_a_callers_handler():
    # Lowered from within the caller's own `except` block, the chain still runs through the
    # caught error first, as a host `raise` in an `except` block would chain it.
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(SubstituteError) as err:
            reify(raw(fm.AddOp, terms=[fm.Range(0, 1)]), {})
    inner = err.value.__context__
    assert err.value.__cause__ is None and not err.value.__suppress_context__
    assert isinstance(inner, SubstituteError) and str(inner).startswith("range(0, 1) -> ")
    assert isinstance(inner.__context__, SubstituteError)
    assert isinstance(inner.__context__.__context__, KeyError)


def test_breadcrumb_keeps_node_texts_with_embedded_nul():
    p = raw(fm.Placeholder, name="a\x00b", ndim=0)
    with pytest.raises(SubstituteError) as err:
        reify(raw(fm.MulOp, terms=[p, fm.Range(0, 1)]), {})
    assert str(err.value).startswith("a\x00b * range(0, 1) -> range(0, 1) -> Cannot convert")


def test_no_condition_returns_true_condition_and_the_same_map():
    m = {"keep": 1}
    node, out = convert_to_subs_condition(None, m)
    assert isinstance(node, sx.TrueCondition) and out is m and m == {"keep": 1}


@pytest.mark.parametrize(
    "entry, what",
    [(reify, "expression"), (convert_to_subs_condition, "condition")],
)
def test_plain_integer_reaches_the_fallback_of_each_table(entry, what):
    with pytest.raises(SubstituteError) as err:
        entry(3, {})
    assert str(err.value) == f"3 -> Cannot convert <class 'int'> to substitutable {what}."


def test_expression_node_in_condition_entry_and_condition_in_expression_entry(v):
    with pytest.raises(SubstituteError, match=r"^N -> Cannot convert <class 'formara.variables.Placeholder'> "
                                              r"to substitutable condition\.$"):
        convert_to_subs_condition(v.N, {})
    with pytest.raises(SubstituteError, match=r"^N == M -> Cannot convert <class 'formara.condition.EqualOp'> "
                                              r"to substitutable expression\.$"):
        reify(v.N == v.M, {})


def test_breadcrumb_has_one_layer_per_public_entry(v):
    inner = fm.AddOp([v.N, v.M])
    inner.terms[1] = fm.Range(0, v.N)  # a node no table converts
    outer = fm.MulOp([v.N, inner])
    with pytest.raises(SubstituteError) as err:
        reify(outer, {})
    assert str(err.value) == (
        "N * (N + range(0, N)) -> N + range(0, N) -> range(0, N) -> "
        "Cannot convert <class 'formara.variables.Range'> to substitutable expression."
    )


class DictSub(dict):
    pass


@pytest.mark.parametrize("bad", [None, DictSub(), [], ()])
@pytest.mark.parametrize(
    "call",
    [
        lambda m: reify(fm.NumberLit(1), m),
        lambda m: convert_to_subs_condition(None, m),
        lambda m: lowering._reify(fm.NumberLit(1), m),
        lambda m: lowering._reify(object(), m),
        lambda m: lowering._convert_to_subs_condition(object(), m),
        lambda m: lowering._reify.registry[fm.AddOp](fm.NumberLit(1), m),
        lambda m: lowering._(None, m),
    ],
    ids=["reify", "condition", "table", "expr-fallback", "cond-fallback", "converter", "logical"],
)
def test_el_map_must_be_exactly_a_dict(call, bad):
    with pytest.raises(TypeError) as err:
        call(bad)
    assert str(err.value) == (
        f"Argument 'el_map' has incorrect type (expected dict, got {type(bad).__name__})"
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: reify(fm.NumberLit(1)), "reify() takes exactly 2 positional arguments (1 given)"),
        (lambda: convert_to_subs_condition(None, {}, 1),
         "convert_to_subs_condition() takes exactly 2 positional arguments (3 given)"),
        (lambda: lowering._(None), "_() takes exactly 2 positional arguments (1 given)"),
        (lambda: lowering.is_scalar(), "is_scalar() takes exactly 1 positional argument (0 given)"),
        (lambda: reify(fm.NumberLit(1), {}, el=1), "reify() got an unexpected keyword argument 'el'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_entries_and_converters_take_keywords():
    node, m = reify(expr=fm.NumberLit(2), el_map={})
    assert node.value == 2.0
    node, _ = lowering._(condition=fm.AndOp([]), el_map={})
    assert node.kind == sx.ConditionOperatorKind.AND


def test_table_results_are_checked():
    class Odd:
        pass

    class OddMap:
        def __str__(self):
            return "oddmap"

    lowering._reify.register(Odd, lambda expr, el_map: 5)
    lowering._reify.register(OddMap, lambda expr, el_map: (sx.Number(1), []))
    with pytest.raises(TypeError, match=r"^Expected tuple, got int$"):
        reify(Odd(), {})

    class Bare:
        pass

    # a class of this package is named by its __name__ alone, on every host version
    lowering._reify.register(Bare, lambda expr, el_map: sx.Number(1))
    with pytest.raises(TypeError, match=r"^Expected tuple, got Number$"):
        reify(Bare(), {})
    assert reify(OddMap(), {})[1] == []  # the entry hands the pair back untouched
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        reify(raw(fm.AddOp, terms=[OddMap()]), {})


def test_subclass_without_entry_uses_nearest_base(v):
    class MyAdd(fm.AddOp):
        pass

    node, _ = reify(MyAdd([v.N, 1]), {})
    assert isinstance(node, sx.MultipleOperator) and node.kind == sx.MultipleOpeKind.ADD


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda v: fm.Placeholder("p", ndim=0), True),
        (lambda v: fm.Placeholder("p", ndim=2), False),
        (lambda v: v.x[v.i, v.j], True),
        (lambda v: v.x[v.i], False),
        (lambda v: fm.IntegerVar("y", shape=(v.N,), lower_bound=0, upper_bound=3), False),
        (lambda v: fm.ContinuousVar("z", shape=(v.N,), lower_bound=0, upper_bound=3), True),
        (lambda v: v.e, False),
        (lambda v: v.i, True),
        (lambda v: raw(fm.NumberLit, value=1, ndim=4), True),
        (lambda v: raw(fm.AddOp, terms=[], ndim=4), True),
    ],
)
def test_is_scalar(v, make, expected):
    assert lowering.is_scalar(make(v)) is expected
    assert lowering.is_scalar(expr=make(v)) is expected


# --- leaves and operators ---------------------------------------------------------------


def test_number_literal_and_placeholder_keep_the_map(v):
    m = {}
    node, out = reify(fm.NumberLit(3), m)
    assert isinstance(node, sx.Number) and node.value == 3.0 and out is m and m == {}
    node, out = reify(v.E, m)
    assert isinstance(node, sx.Placeholder) and (node.name, node.ndim) == ("E", 2) and out is m and m == {}
    # every lowering builds new nodes
    assert reify(v.E, m)[0] is not node


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"name": "p", "ndim": True}, "Expected int, got bool"),
        ({"name": 3, "ndim": 0}, "Expected unicode, got int"),
        ({"name": None, "ndim": 0}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_placeholder_fields_are_checked_without_breadcrumb(fields, message):
    with pytest.raises(TypeError) as err:
        reify(raw(fm.Placeholder, **fields), {})
    assert str(err.value) == message


@pytest.mark.parametrize(
    "cls, kind",
    [("AddOp", "ADD"), ("MulOp", "MUL"), ("MaxOp", "MAX"), ("MinOp", "MIN")],
)
def test_multiple_operators(v, cls, kind):
    m = {}
    node, out = reify(getattr(fm, cls)([v.N, fm.AddOp([v.M, 2])]), m)
    assert isinstance(node, sx.MultipleOperator) and node.kind == getattr(sx.MultipleOpeKind, kind)
    first, nested = node.operands
    assert type(node.operands) is list and first.name == "N"
    # nested operators stay nested
    assert nested.kind == sx.MultipleOpeKind.ADD and [type(o) for o in nested.operands] == [sx.Placeholder, sx.Number]
    assert out is m


def test_empty_sum_of_terms(v):
    m = {}
    node, out = reify(fm.AddOp([]), m)
    assert node.operands == [] and node.kind == sx.MultipleOpeKind.ADD and out is m


@pytest.mark.parametrize(
    "cls, kind",
    [("LnOp", "LN"), ("Log2Op", "LOG2"), ("Log10Op", "LOG10"), ("CeilOp", "CEIL"), ("FloorOp", "FLOOR"),
     ("AbsOp", "ABS")],
)
def test_unary_operators(v, cls, kind):
    node, _ = reify(getattr(fm, cls)(v.N), {})
    assert isinstance(node, sx.Monadic) and node.kind == getattr(sx.UnaryOpeKind, kind)
    assert node.operand.name == "N"


@pytest.mark.parametrize("make, kind", [(lambda a, b: a ** b, "POW"), (lambda a, b: a % b, "MOD")])
def test_binary_operators_convert_first_child_first(v, make, kind):
    m = {}
    node, out = reify(make(v.x[v.i, v.i], v.x[v.j, v.j]), m)
    assert isinstance(node, sx.Dyadic) and node.kind == getattr(sx.BinaryOpeKind, kind)
    assert node.left.subscripts[0].name == "i" and node.right.subscripts[0].name == "j"
    assert list(m) == ["i", "j"] and out is m


def test_sum_over_element(v):
    m = {}
    node, out = reify(fm.sum(v.t, v.x[v.t, v.i]), m)
    assert isinstance(node, sx.Folding) and node.kind == sx.ReductionOpeKind.SUM
    assert isinstance(node.condition, sx.TrueCondition)
    assert list(m) == ["t", "i"] and out is m
    # the index is the element registered when the index was lowered; lowering t again
    # inside the term replaced the map entry by a newer element of the same name
    assert isinstance(node.index, sx.Element) and node.index.name == "t"
    assert node.operand.subscripts[0] is m["t"] and node.index is not m["t"]
    assert node.index.start.value == 1.0 and node.index.end.name == "N"


def test_product_with_condition_registers_index_operand_then_condition(v):
    m = {}
    node, _ = reify(fm.prod(v.i, v.x[v.i, v.j], where=v.k != v.i), m)
    assert node.kind == sx.ReductionOpeKind.PROD and list(m) == ["i", "j", "k"]
    assert isinstance(node.condition, sx.OtherConstraintCondition)


def test_sum_over_array_element_runs_over_positions(v):
    m = {}
    node, _ = reify(fm.sum(v.e, fm.sum(v.t, v.e[v.t])), m)
    assert node.index is m["e"] and isinstance(node.index, sx.Element)
    assert isinstance(node.index.end, sx.ArrayLength) and node.index.end.array.name == "E"


def test_sum_index_missing_from_map_is_a_key_error(v):
    node = fm.sum(v.i, v.N)
    node.index = v.M  # lowers, but registers nothing under "M"
    with pytest.raises(KeyError) as err:
        reify(node, {})
    assert err.value.args == ("M",)


class IndexLike(fm.Placeholder):
    def describe(self):
        return f"{self.name} in ?"


def test_sum_index_entry_that_is_not_an_element(v):
    node = fm.sum(v.i, v.x[v.j, v.j])
    node.index = IndexLike("M")
    m = {"M": "junk"}
    with pytest.raises(SubstituteError) as err:
        reify(node, m)
    assert str(err.value) == f"sum(M in ?, x[j, j]) -> Error: str is not supported as index. {VELKA}"
    assert list(m) == ["M"]  # refused before the operand is lowered


def test_failure_in_product_nested_in_sum(v):
    inner = fm.prod(v.j, v.N)
    inner.operand = fm.Range(0, 1)
    outer = fm.sum(v.i, inner)
    with pytest.raises(SubstituteError) as err:
        reify(outer, {})
    assert str(err.value) == (
        "sum(i in N, prod(j in N, range(0, 1))) -> prod(j in N, range(0, 1)) -> range(0, 1) -> "
        "Cannot convert <class 'formara.variables.Range'> to substitutable expression."
    )


class Stray:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def unsupported(obj):
    return f"{type(obj)} is not supported. {VELKA}"


def test_direct_calls_with_an_unknown_class(v):
    m = {}
    node = Stray(terms=[v.x[v.i, v.i]], left=v.x[v.j, v.j], right=v.N, operand=v.N)
    with pytest.raises(SubstituteError) as err:
        lowering._reify.registry[fm.ModOp](node, m)
    assert str(err.value) == unsupported(node) and m == {}
    for cls in ("AddOp", "LnOp"):
        with pytest.raises(SubstituteError) as err:
            lowering._reify.registry[getattr(fm, cls)](node, m)
        assert str(err.value) == unsupported(node)
    assert list(m) == ["i"]  # the terms were lowered before the refusal
    for cls in ("EqualOp", "NotEqualOp"):
        with pytest.raises(SubstituteError) as err:
            lowering._convert_to_subs_condition.registry[getattr(fm, cls)](node, m)
        assert str(err.value) == unsupported(node)
    assert list(m) == ["i", "j"]  # both sides were lowered before the refusal
    logical = Stray(terms=[v.k == 0])
    with pytest.raises(SubstituteError) as err:
        lowering._(logical, m)
    assert str(err.value) == unsupported(logical) and list(m) == ["i", "j", "k"]


# --- elements, subscripts, array lengths, decision variables ----------------------------


def test_element_over_range_replaces_its_entry(v):
    m = {}
    first, out = reify(v.t, m)
    assert isinstance(first, sx.Element) and first.name == "t" and m["t"] is first and out is m
    assert isinstance(first.start, sx.Number) and first.start.value == 1.0 and first.end.name == "N"
    second, _ = reify(v.t, m)
    assert second is not first and m["t"] is second


@pytest.mark.parametrize(
    "belong_to, check_end",
    [
        (lambda v: v.N, lambda end: isinstance(end, sx.Placeholder) and end.name == "N"),
        (lambda v: 5, lambda end: isinstance(end, sx.Number) and end.value == 5.0),
        (lambda v: fm.Placeholder("C", ndim=1)[v.k],
         lambda end: isinstance(end, sx.Subscript) and end.variable.name == "C"),
        (lambda v: v.N + v.M, lambda end: isinstance(end, sx.MultipleOperator)),
        (lambda v: fm.ContinuousVar("z", shape=(v.N,), lower_bound=0, upper_bound=1),
         lambda end: isinstance(end, sx.DecisionVariable) and end.kind == sx.DecisionVarKind.CONTINUOUS),
        (lambda v: fm.IntegerVar("y", lower_bound=0, upper_bound=4),
         lambda end: isinstance(end, sx.DecisionVariable) and end.kind == sx.DecisionVarKind.INTEGER),
    ],
    ids=["placeholder", "literal", "scalar-subscript", "expression", "continuous", "scalar-integer"],
)
def test_element_over_a_count(v, belong_to, check_end):
    m = {}
    node, _ = reify(fm.Element("c", belong_to=belong_to(v)), m)
    assert isinstance(node, sx.Element) and m["c"] is node
    assert isinstance(node.start, sx.Number) and node.start.value == 0.0
    assert check_end(node.end)


def test_element_over_array_registers_once_and_returns_the_indexed_array(v):
    e = fm.Element("e", belong_to=v.L)
    m = {}
    node, _ = reify(e, m)
    assert isinstance(node, sx.Subscript) and node.variable.name == "L"
    (element,) = node.subscripts
    assert m == {"e": element} and element.start.value == 0.0
    assert isinstance(element.end, sx.ArrayLength) and element.end.axis == 0 and element.end.array.name == "L"
    again, _ = reify(e, m)
    assert again is not node and again.subscripts == [element] and m == {"e": element}


@pytest.mark.parametrize(
    "before",
    [
        lambda v: fm.Element("e", belong_to=fm.Range(0, 3)),
        lambda v: fm.Element("e", belong_to=fm.Range(1, v.L.len_at(0))),
        lambda v: fm.Element("e", belong_to=v.N),
        lambda v: fm.Element("e", belong_to=fm.Placeholder("K", ndim=1)),
        lambda v: fm.Element("e", belong_to=fm.Placeholder("L", ndim=2)),
        lambda v: fm.Element("e", belong_to=v.E[v.i]),
        lambda v: fm.Element("e", belong_to=v.E),
    ],
    ids=["range", "range-from-1", "count", "other-array", "other-ndim", "row", "nested-array"],
)
def test_element_over_array_replaces_an_entry_built_for_another_set(v, before):
    """An entry of the same name that runs over other positions is not this element."""
    m = {}
    reify(before(v), m)
    held = m["e"]
    node, _ = reify(fm.Element("e", belong_to=v.L), m)
    (element,) = node.subscripts
    assert element is not held and m["e"] is element and element.start.value == 0.0
    assert isinstance(element.end, sx.ArrayLength) and element.end.axis == 0 and element.end.array.name == "L"


@pytest.mark.parametrize(
    "before",
    [
        lambda v: fm.Element("e", belong_to=v.L),
        lambda v: fm.Element("e", belong_to=fm.Range(0, v.L.len_at(0))),
    ],
    ids=["array", "range-over-its-positions"],
)
def test_element_over_array_reuses_an_entry_over_its_positions(v, before):
    """Another element object of the name over the same positions keeps the entry."""
    m = {}
    reify(before(v), m)
    held = m["e"]
    node, _ = reify(fm.Element("e", belong_to=v.L), m)
    assert node.subscripts == [held] and m == {"e": held}


def test_nested_elements_keep_their_entries_while_the_rows_agree(v):
    jj = fm.Element("jj", belong_to=v.e)
    m = {}
    reify(jj, m)
    first = m["jj"]
    # another element `e` over the same rows: `jj` runs over E[e] as before
    reify(fm.Element("jj", belong_to=fm.Element("e", belong_to=v.E)), m)
    assert m["jj"] is first
    # `e` over the rows of another array: `jj` gets an entry over those rows
    node, _ = reify(fm.Element("jj", belong_to=fm.Element("e", belong_to=fm.Placeholder("F", ndim=2))), m)
    assert m["jj"] is not first and node.variable.name == "F"
    assert m["jj"].end.array.variable.name == "F" and m["jj"].end.array.subscripts == [m["e"]]


def test_element_over_binary_array_is_refused(v):
    e = fm.Element("b", belong_to=fm.BinaryVar("w", shape=(v.N,)))
    m = {}
    with pytest.raises(SubstituteError) as err:
        reify(e, m)
    assert str(err.value) == (
        "b -> Error in Algebric expression conversion. Please check expression or ask to Velka team."
    )
    assert m == {}


def test_element_name_is_checked_by_the_element_constructor(v):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        reify(raw(fm.Element, name=7, belong_to=v.N), {})


def test_elements_over_elements_nest(v):
    j = fm.Element("jj", belong_to=v.e)
    m = {}
    node, _ = reify(j, m)
    assert node.variable.name == "E" and [s.name for s in node.subscripts] == ["e", "jj"]
    assert list(m) == ["e", "jj"]
    inner_row = m["jj"].end.array
    assert isinstance(inner_row, sx.Subscript) and inner_row.subscripts == [m["e"]]


def test_subscripts_flatten(v):
    chained = raw(fm.Subscript, variable=raw(fm.Subscript, variable=v.E, subscripts=[v.i]), subscripts=[v.j])
    node, _ = reify(chained, {})
    assert node.variable.name == "E" and [s.name for s in node.subscripts] == ["i", "j"]
    three = raw(fm.Subscript, variable=chained, subscripts=[v.k])
    node, _ = reify(three, {})
    assert [s.name for s in node.subscripts] == ["i", "j", "k"]
    # an element over the rows of E indexed by a number reads E[e, 0]
    m = {}
    node, _ = reify(v.e[0], m)
    assert node.variable.name == "E" and node.subscripts[0] is m["e"] and node.subscripts[1].value == 0.0


def test_subscripts_are_lowered_before_the_variable(v):
    m = {}
    node, _ = reify(raw(fm.Subscript, variable=v.e, subscripts=[v.i]), m)
    assert list(m) == ["i", "e"]
    assert node.subscripts == [m["e"], m["i"]]


def test_subscript_of_decision_variable_and_without_subscripts(v):
    node, _ = reify(v.x[v.i, v.j], {})
    assert isinstance(node.variable, sx.DecisionVariable) and node.variable.name == "x"
    node, _ = reify(raw(fm.Subscript, variable=v.L, subscripts=[]), {})
    assert node.variable.name == "L" and node.subscripts == []


def test_subscript_of_range_element_is_refused(v):
    with pytest.raises(SubstituteError) as err:
        reify(raw(fm.Subscript, variable=v.t, subscripts=[fm.NumberLit(0)]), {})
    assert str(err.value) == f"t[0] -> Error: `Element` is not supported as variable of `Subscript`. {VELKA}"


def test_array_lengths(v):
    m = {}
    node, _ = reify(v.e.len_at(0), m)
    assert isinstance(node, sx.ArrayLength) and node.axis == 0
    assert isinstance(node.array, sx.Subscript) and node.array.subscripts == [m["e"]]
    node, _ = reify(v.x.len_at(1), m)
    assert isinstance(node.array, sx.DecisionVariable) and node.axis == 1


def test_array_length_of_a_number_is_refused(v):
    node = raw(fm.ArrayLength, array=fm.NumberLit(4), axis=0)
    with pytest.raises(SubstituteError) as err:
        reify(node, {})
    assert str(err.value) == f"len_at(4, 0) -> Error: {sx.Number} is not supported as array. {VELKA}"


@pytest.mark.parametrize(
    "axis, message",
    [
        (True, "Expected int, got bool"),
        (None, "Argument 'axis' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_array_length_axis_is_checked(v, axis, message):
    with pytest.raises(TypeError) as err:
        reify(raw(fm.ArrayLength, array=v.L, axis=axis), {})
    assert str(err.value) == message


def test_binary_variables(v):
    node, _ = reify(fm.BinaryVar("s"), {})
    assert isinstance(node, sx.DecisionVariable) and node.shape == () and node.kind == sx.DecisionVarKind.BINARY
    node, _ = reify(fm.BinaryVar("w", shape=(v.N, v.M)), {})
    assert type(node.shape) is tuple and [d.name for d in node.shape] == ["N", "M"]


@pytest.mark.parametrize("cls, kind", [("IntegerVar", "INTEGER"), ("ContinuousVar", "CONTINUOUS")])
def test_bounded_variables_lower_shape_then_bounds(v, cls, kind):
    a = fm.Element("a", belong_to=v.N)
    b = fm.Element("b", belong_to=v.N)
    c = fm.Element("c", belong_to=v.N)
    var = getattr(fm, cls)("y", shape=(a,), lower_bound=b, upper_bound=c + 1)
    m = {}
    node, _ = reify(var, m)
    assert node.kind == getattr(sx.DecisionVarKind, kind) and list(m) == ["a", "b", "c"]
    assert node.lower is m["b"] and isinstance(node.upper, sx.MultipleOperator)


def test_decision_variable_name_is_checked_before_the_shape(v):
    m = {}
    with pytest.raises(TypeError, match=r"^Expected unicode, got int$"):
        reify(raw(fm.BinaryVar, name=5, shape=(v.i,)), m)
    assert m == {}
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got NoneType\)$"):
        reify(raw(fm.BinaryVar, name=None, shape=()), m)


def test_shape_entry_without_converter_carries_breadcrumbs(v):
    var = raw(fm.BinaryVar, name="w", shape=(v.N, None))
    with pytest.raises(SubstituteError) as err:
        reify(var, {})
    assert str(err.value) == "w -> None -> Cannot convert <class 'NoneType'> to substitutable expression."


def test_decision_variable_converter_called_with_another_node(v):
    node = Stray(name="q", shape=[v.i])
    m = {}
    with pytest.raises(SubstituteError) as err:
        lowering._reify.registry[fm.BinaryVar](node, m)
    assert str(err.value) == f"{type(node)} is not supported yet. {VELKA}" and list(m) == ["i"]


# --- conditions -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, cls, kind, swapped",
    [
        (lambda a, b: a == b, "ConstraintCondition", ("ConstraintKind", "EQUAL"), False),
        (lambda a, b: a <= b, "ConstraintCondition", ("ConstraintKind", "LESSTHANEQUAL"), False),
        (lambda a, b: a >= b, "ConstraintCondition", ("ConstraintKind", "LESSTHANEQUAL"), True),
        (lambda a, b: a != b, "OtherConstraintCondition", ("OtherConstraintKind", "NOTEQUAL"), False),
        (lambda a, b: a < b, "OtherConstraintCondition", ("OtherConstraintKind", "LESSTHAN"), False),
        (lambda a, b: a > b, "OtherConstraintCondition", ("OtherConstraintKind", "LESSTHAN"), True),
    ],
    ids=["eq", "le", "ge", "ne", "lt", "gt"],
)
def test_comparisons(v, make, cls, kind, swapped):
    m = {}
    node, out = convert_to_subs_condition(make(v.x[v.i, v.i], v.x[v.j, v.j]), m)
    assert type(node) is getattr(sx, cls) and node.kind == getattr(getattr(sx, kind[0]), kind[1])
    sides = [node.left.subscripts[0].name, node.right.subscripts[0].name]
    assert sides == (["j", "i"] if swapped else ["i", "j"])
    # the left side is always lowered first, whatever the swap
    assert list(m) == ["i", "j"] and out is m


def test_logical_operators(v):
    m = {}
    node, out = convert_to_subs_condition(fm.AndOp([]), m)
    assert isinstance(node, sx.ConditionOperator) and node.terms == [] and node.kind == sx.ConditionOperatorKind.AND
    assert out is m
    cond = fm.OrOp([(v.i == 0) & (v.j != 1), fm.AndOp([v.k < 2])])
    node, _ = convert_to_subs_condition(cond, m)
    assert node.kind == sx.ConditionOperatorKind.OR and type(node.terms) is list
    first, second = node.terms
    assert first.kind == second.kind == sx.ConditionOperatorKind.AND
    assert [type(t) for t in first.terms] == [sx.ConstraintCondition, sx.OtherConstraintCondition]
    assert list(m) == ["i", "j", "k"]
    node, _ = convert_to_subs_condition((v.i == 0) ^ (v.j == 0), {})
    assert node.kind == sx.ConditionOperatorKind.XOR


def test_failure_deep_in_nested_condition(v):
    bad = v.N == v.M
    bad.right = fm.Range(0, 2)
    cond = fm.OrOp([v.i == 0, fm.AndOp([v.j == 1, bad])])
    with pytest.raises(SubstituteError) as err:
        convert_to_subs_condition(cond, {})
    assert str(err.value) == (
        "(i == 0) | ((j == 1) & (N == range(0, 2))) -> (j == 1) & (N == range(0, 2)) -> "
        "N == range(0, 2) -> range(0, 2) -> "
        "Cannot convert <class 'formara.variables.Range'> to substitutable expression."
    )


def test_sum_condition_goes_through_the_condition_entry(v):
    node = fm.sum(v.i, v.N)
    node.condition = v.M  # an expression where a condition belongs
    with pytest.raises(SubstituteError) as err:
        reify(node, {})
    assert str(err.value) == (
        "sum(i in N if M, N) -> M -> Cannot convert <class 'formara.variables.Placeholder'> "
        "to substitutable condition."
    )


# --- the lowered trees substitute --------------------------------------------------------


def test_lowered_tree_substitutes_with_instance_data(v):
    from formara_transpiler.core import Givens, VariableMap

    y = fm.BinaryVar("y", shape=(v.N,))
    expr = fm.sum(v.i, 2 * y[v.i], where=v.i != 1) + fm.sum(v.e, fm.sum(v.t, v.e[v.t])) + v.L.len_at(0) ** 2
    node, _ = reify(expr, {})
    givens = Givens({"N": 3, "L": [4, 5], "E": [[1, 2, 3], [4, 5, 6]]}, {}, ["N", "L", "E"])
    poly = node.substitute(VariableMap({}, 0, {}, {}), givens)
    # 2*y0 + 2*y2, plus rows of E from column 1 up to N (2+3 + 5+6), plus len(L)**2
    assert poly.coeff == {(0,): 2.0, (1,): 2.0} and poly.constant == 16 + 4
    cond, _ = convert_to_subs_condition(fm.AndOp([v.N >= 3, v.N < 4]), {})
    assert cond.substitute(VariableMap({}, 0, {}, {}), givens=givens)
