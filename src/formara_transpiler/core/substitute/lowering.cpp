// formara_transpiler.core.substitute.lowering: turns formara model nodes into substitutable
// trees through two single-dispatch tables keyed on the node's class, one element map
// threaded through every call.
#include "ft/interop.hpp"
#include "ft/nodes.hpp"
#include "ft/pyutil.hpp"
#include "ft/signature.hpp"
#include "ft/records.hpp"
#include "ft/stack.hpp"
#include <string>
#include <vector>

namespace {

// Filled once while the module loads and never released: module-level objects outlive
// every call, and an nb::object in static storage would be destroyed after finalisation.
nb::handle g_vf, g_subs;
// The module's namespace, borrowed: the tables are looked up there at every call, so they
// go away with the module instead of being kept alive past it.
nb::handle g_globals;
// The converter type, owned here: it is not bound in the namespace, and a collection pass
// between its creation and its first instance would otherwise free it.
nb::handle g_converter_type;

const char *const EL_MAP_TEXT = "dict[str, subs_expr.Element]";
const char *const VELKA = ". Please ask to Velka team.";

nb::object vf(const char *name) { return g_vf.attr(name); }
// Node classes are taken from the namespace at every build, so the lowering follows whatever
// the namespace holds at call time.
nb::object sx(const char *name) { return g_subs.attr(name); }
nb::object kind(const char *enum_name, const char *member) {
    return sx(enum_name).attr(member);
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

[[noreturn]] void raise_unsupported(nb::handle node) {
    ft::raise_substitute_error(ft::text_of(node.type()) + " is not supported" + VELKA);
}

void check_el_map(nb::handle el_map) { ft::check_exact_type(el_map, &PyDict_Type, "el_map"); }

// --- public entries -------------------------------------------------------------------

// Dispatches `expr` on `table`; a SubstituteError leaving it gets the node's own text in
// front, so a failure deep in a tree reads as the path from the top node down to it.
nb::object entry(nb::handle table, nb::handle expr, nb::handle el_map) {
    check_el_map(el_map);
    ft::check_stack("while lowering an expression");
    nb::object result;
    try {
        result = table(expr, el_map);
    } catch (nb::python_error &e) {
        if (!ft::is_substitute_error(e))
            throw;
        ft::rethrow_prefixed(e, ft::text_of(expr) + " -> ");
    }
    ft::check_held_type(result, &PyTuple_Type, "tuple");
    return result;
}

// Lowers a child through the public entry and moves `el_map` on to the map it returns.
nb::object lower(nb::handle table, nb::handle child, nb::object &el_map) {
    auto [node, next] = ft::unpack_pair(entry(table, child, el_map));
    ft::check_held_type(next, &PyDict_Type, "dict");
    el_map = std::move(next);
    return std::move(node);
}

// Held: a converter may rebind the table while the table is running.
nb::object expr_table() {
    static PyObject *key = PyUnicode_InternFromString("_reify");
    return ft::global_of(g_globals, key);
}
nb::object cond_table() {
    static PyObject *key = PyUnicode_InternFromString("_convert_to_subs_condition");
    return ft::global_of(g_globals, key);
}

nb::object reify(nb::handle child, nb::object &el_map) { return lower(expr_table(), child, el_map); }
nb::object reify_cond(nb::handle child, nb::object &el_map) {
    return lower(cond_table(), child, el_map);
}

nb::object pair(nb::handle node, nb::handle el_map) { return nb::make_tuple(node, el_map); }

// Converts every item of an iterable in its own order.
template <class F> nb::list lower_all(nb::handle items, nb::object &el_map, F &&one) {
    nb::list out;
    nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (true) {
        nb::object item = ft::next_item(it);
        if (!item.is_valid())
            break;
        out.append(one(item, el_map));
    }
    return out;
}

nb::object is_scalar(nb::handle expr) {
    nb::object variable_types = nb::make_tuple(vf("Element"), vf("BinaryVar"), vf("IntegerVar"),
                                               vf("Subscript"), vf("Placeholder"));
    if (!is_instance(expr, variable_types))
        return nb::bool_(true);
    nb::object ndim = expr.attr("ndim");
    nb::object zero = nb::int_(0);
    PyObject *r = PyObject_RichCompare(ndim.ptr(), zero.ptr(), Py_EQ);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

bool truth(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// --- expression converters ---------------------------------------------------------

nb::object number_lit(nb::handle expr, nb::object el_map) {
    return pair(sx("Number")(expr.attr("value")), el_map);
}

nb::object placeholder(nb::handle expr, nb::object el_map) {
    nb::object name = expr.attr("name");
    ft::check_held_type(name, &PyUnicode_Type, "unicode");
    nb::object ndim = expr.attr("ndim");
    ft::check_held_type(ndim, &PyLong_Type, "int");
    return pair(sx("Placeholder")(name, ndim), el_map);
}

nb::object multiple(nb::handle expr, nb::object el_map) {
    nb::list terms = lower_all(expr.attr("terms"), el_map,
                               [](nb::handle t, nb::object &m) { return reify(t, m); });
    const char *member;
    if (is_instance(expr, vf("AddOp")))
        member = "ADD";
    else if (is_instance(expr, vf("MulOp")))
        member = "MUL";
    else if (is_instance(expr, vf("MaxOp")))
        member = "MAX";
    else if (is_instance(expr, vf("MinOp")))
        member = "MIN";
    else
        raise_unsupported(expr);
    return pair(sx("MultipleOperator")(terms, nb::arg("kind") = kind("MultipleOpeKind", member)),
                el_map);
}

nb::object unary(nb::handle expr, nb::object el_map) {
    nb::object operand = reify(expr.attr("operand"), el_map);
    static const char *const classes[][2] = {{"LnOp", "LN"},       {"Log2Op", "LOG2"},
                                             {"Log10Op", "LOG10"}, {"CeilOp", "CEIL"},
                                             {"FloorOp", "FLOOR"}, {"AbsOp", "ABS"}};
    for (auto &c : classes)
        if (is_instance(expr, vf(c[0])))
            return pair(sx("Monadic")(operand, kind("UnaryOpeKind", c[1])), el_map);
    raise_unsupported(expr);
}

nb::object binary(nb::handle expr, nb::object el_map) {
    const char *first, *second, *member;
    if (is_instance(expr, vf("ModOp"))) {
        first = "left", second = "right", member = "MOD";
    } else if (is_instance(expr, vf("PowOp"))) {
        first = "base", second = "exponent", member = "POW";
    } else {
        raise_unsupported(expr);
    }
    nb::object a = reify(expr.attr(first), el_map);
    nb::object b = reify(expr.attr(second), el_map);
    return pair(sx("Dyadic")(a, b, nb::arg("kind") = kind("BinaryOpeKind", member)), el_map);
}

nb::object reduction(nb::handle expr, nb::object el_map) {
    // read once: its conversion may run code (a model object's own) that gives the node
    // another index, and the reduction runs over the element that was converted
    nb::object converted = expr.attr("index");
    reify(converted, el_map);
    // The index's own conversion may return the array indexed by the element; the
    // reduction runs over the element itself, which the conversion left in the map.
    nb::object name = converted.attr("name");
    PyObject *found = PyObject_GetItem(el_map.ptr(), name.ptr());
    if (!found)
        throw nb::python_error();
    nb::object index = nb::steal(found);
    if (!is_instance(index, sx("Element")))
        ft::raise_substitute_error("Error: " + ft::text_of(index.type().attr("__name__")) +
                                   " is not supported as index" + VELKA);
    nb::object operand = reify(expr.attr("operand"), el_map);
    nb::object condition = reify_cond(expr.attr("condition"), el_map);
    const char *member;
    if (is_instance(expr, vf("SumOp")))
        member = "SUM";
    else if (is_instance(expr, vf("ProdOp")))
        member = "PROD";
    else
        raise_unsupported(expr);
    return pair(sx("Folding")(nb::arg("index") = index, nb::arg("condition") = condition,
                              nb::arg("operand") = operand,
                              nb::arg("kind") = kind("ReductionOpeKind", member)),
                el_map);
}

nb::object store_element(nb::handle name, nb::handle start, nb::handle end, nb::object &el_map) {
    nb::object element = sx("Element")(name, nb::arg("start") = start, nb::arg("end") = end);
    if (PyObject_SetItem(el_map.ptr(), name.ptr(), element.ptr()) < 0)
        throw nb::python_error();
    return element;
}

// Whether two lowered nodes have one value under every binding of the elements. Elements
// and placeholders are read by name when substituted, so leaves, subscripts and array
// lengths of our own classes built alike over the same names agree; any other node agrees
// only with itself (an element over it then gets an entry of its own, which is as right).
bool same_value(nb::handle a, nb::handle b) {
    if (a.is(b))
        return true;
    ft::SubstitutableExpr *x = ft::native_expr(a), *y = ft::native_expr(b);
    if (!x || !y || x->exact_type != y->exact_type)
        return false;
    ft::check_stack("while lowering an expression");
    switch (x->node_kind) {
    case ft::NodeKind::Number:
        return static_cast<ft::Number *>(x)->value == static_cast<ft::Number *>(y)->value;
    case ft::NodeKind::Element:
        return ft::objects_equal(static_cast<ft::Variable *>(x)->name,
                           static_cast<ft::Variable *>(y)->name);
    case ft::NodeKind::Placeholder: {
        auto *p = static_cast<ft::Variable *>(x), *q = static_cast<ft::Variable *>(y);
        return ft::objects_equal(p->name, q->name) && ft::objects_equal(p->ndim, q->ndim);
    }
    case ft::NodeKind::Subscript: {
        if (!same_value(a.attr("variable"), b.attr("variable")))
            return false;
        nb::object sa = a.attr("subscripts"), sb = b.attr("subscripts");
        // (the field can be set to anything after construction)
        if (!PyList_CheckExact(sa.ptr()) || !PyList_CheckExact(sb.ptr()))
            return false;
        if (PyList_GET_SIZE(sa.ptr()) != PyList_GET_SIZE(sb.ptr()))
            return false;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(sa.ptr()) && k < PyList_GET_SIZE(sb.ptr());
             ++k) {
            // held: a comparison may run code that changes the lists
            nb::object p = nb::borrow(PyList_GET_ITEM(sa.ptr(), k));
            nb::object q = nb::borrow(PyList_GET_ITEM(sb.ptr(), k));
            if (!same_value(p, q))
                return false;
        }
        return true;
    }
    default:
        if ((PyObject *)x->exact_type != sx("ArrayLength").ptr())
            return false;
        return ft::objects_equal(a.attr("axis"), b.attr("axis")) &&
               same_value(a.attr("array"), b.attr("array"));
    }
}

// The element that `el_map` holds under `name` when it runs from 0 to `size`, else null.
nb::object held_element(nb::handle el_map, nb::handle name, nb::handle size) {
    PyObject *found = PyDict_GetItemWithError(el_map.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::object();
    }
    nb::object entry = nb::borrow(found);
    ft::SubstitutableExpr *held = ft::native_expr(entry);
    if (!held || held->node_kind != ft::NodeKind::Element)
        return nb::object();
    auto *e = static_cast<ft::Element *>(held);
    ft::SubstitutableExpr *start = ft::native_expr(e->start);
    bool from_zero = start && start->node_kind == ft::NodeKind::Number &&
                     static_cast<ft::Number *>(start)->value == 0.0;
    if (!from_zero || !same_value(nb::object(e->end), size))
        return nb::object();
    return entry;
}

nb::object element(nb::handle expr, nb::object el_map) {
    nb::object name = expr.attr("name");
    nb::object belong_to = expr.attr("belong_to");
    if (is_instance(belong_to, vf("Range"))) {
        nb::object start = reify(belong_to.attr("start"), el_map);
        nb::object end = reify(belong_to.attr("end"), el_map);
        return pair(store_element(name, start, end, el_map), el_map);
    }
    if (truth(is_scalar(belong_to))) {
        nb::object start = sx("Number")(0);
        nb::object end = reify(belong_to, el_map);
        return pair(store_element(name, start, end, el_map), el_map);
    }
    // An element over an array runs over the positions of its first axis and stands for
    // the array's value at the current position.
    nb::object array = reify(belong_to, el_map);
    if (!is_instance(array, nb::make_tuple(sx("Placeholder"), sx("Subscript"))))
        ft::raise_substitute_error(
            "Error in Algebric expression conversion. Please check expression or ask to Velka team.");
    // The entry under the name is this element only when it runs over the same positions;
    // one built for another set (a range, or another array under the same name) is
    // replaced, as a range element replaces it.
    nb::object size = sx("ArrayLength")(array, nb::arg("axis") = 0);
    nb::object index = held_element(el_map, name, size);
    if (!index.is_valid())
        index = store_element(name, sx("Number")(0), size, el_map);
    nb::object indexed = array[index];
    return pair(indexed, el_map);
}

nb::object subscript(nb::handle expr, nb::object el_map) {
    nb::list subscripts = lower_all(expr.attr("subscripts"), el_map,
                                    [](nb::handle s, nb::object &m) { return reify(s, m); });
    nb::object variable = reify(expr.attr("variable"), el_map);
    nb::object subscript_cls = sx("Subscript");
    if (is_instance(variable, subscript_cls)) {
        // x[i][j] reads as x[i, j]: one flat list, the inner subscripts first.
        nb::object inner = variable.attr("subscripts");
        nb::object flat = nb::steal(PyNumber_Add(inner.ptr(), subscripts.ptr()));
        if (!flat.is_valid())
            throw nb::python_error();
        return pair(subscript_cls(variable.attr("variable"), flat), el_map);
    }
    if (is_instance(variable, nb::make_tuple(sx("Placeholder"), sx("DecisionVariable"))))
        return pair(subscript_cls(variable, subscripts), el_map);
    ft::raise_substitute_error("Error: `" +
                               ft::text_of(variable.type().attr("__name__")) +
                               "` is not supported as variable of `Subscript`" + VELKA);
}

nb::object array_length(nb::handle expr, nb::object el_map) {
    nb::object array = reify(expr.attr("array"), el_map);
    if (!is_instance(array, nb::make_tuple(sx("Placeholder"), sx("DecisionVariable"),
                                           sx("Subscript"))))
        ft::raise_substitute_error("Error: " + ft::text_of(array.type()) +
                                   " is not supported as array" + VELKA);
    nb::object axis = expr.attr("axis");
    ft::check_held_type(axis, &PyLong_Type, "int");
    return pair(sx("ArrayLength")(array, nb::arg("axis") = axis), el_map);
}

nb::object decision_variable(nb::handle expr, nb::object el_map) {
    nb::object name = expr.attr("name");
    ft::check_held_type(name, &PyUnicode_Type, "unicode");
    nb::list shape_list = lower_all(expr.attr("shape"), el_map,
                                    [](nb::handle s, nb::object &m) { return reify(s, m); });
    nb::tuple shape = nb::tuple(shape_list);
    nb::object factory_owner = sx("DecisionVariable");
    nb::object variable;
    if (is_instance(expr, vf("BinaryVar"))) {
        variable = factory_owner.attr("create_binaryvar")(name, shape);
    } else {
        const char *factory;
        if (is_instance(expr, vf("IntegerVar")))
            factory = "create_intvar";
        else if (is_instance(expr, vf("ContinuousVar")))
            factory = "create_contvar";
        else
            ft::raise_substitute_error(ft::text_of(expr.type()) + " is not supported yet" + VELKA);
        nb::object lower_b = reify(expr.attr("lower_bound"), el_map);
        nb::object upper_b = reify(expr.attr("upper_bound"), el_map);
        variable = factory_owner.attr(factory)(name, shape, nb::arg("lower") = lower_b,
                                               nb::arg("upper") = upper_b);
    }
    return pair(variable, el_map);
}

// --- condition converters ----------------------------------------------------------

nb::object no_condition(nb::handle, nb::object el_map) {
    return pair(sx("TrueCondition")(), el_map);
}

// One row per comparison: the class, the kind, and whether the sides swap so that every
// comparison leaves the lowering as == , <=, != or <.
struct ComparisonRow {
    const char *cls, *member;
    bool swap;
};

nb::object comparison(nb::handle condition, nb::object el_map, const char *built,
                      const char *kind_enum, const ComparisonRow (&rows)[3]) {
    nb::object left = reify(condition.attr("left"), el_map);
    nb::object right = reify(condition.attr("right"), el_map);
    for (auto &row : rows) {
        if (!is_instance(condition, vf(row.cls)))
            continue;
        if (row.swap)
            std::swap(left, right);
        return pair(sx(built)(left, right, nb::arg("kind") = kind(kind_enum, row.member)), el_map);
    }
    raise_unsupported(condition);
}

nb::object constraint_comparison(nb::handle condition, nb::object el_map) {
    static const ComparisonRow rows[3] = {{"EqualOp", "EQUAL", false},
                                          {"LessThanEqualOp", "LESSTHANEQUAL", false},
                                          {"GreaterThanEqualOp", "LESSTHANEQUAL", true}};
    return comparison(condition, el_map, "ConstraintCondition", "ConstraintKind", rows);
}

nb::object other_comparison(nb::handle condition, nb::object el_map) {
    static const ComparisonRow rows[3] = {{"NotEqualOp", "NOTEQUAL", false},
                                          {"LessThanOp", "LESSTHAN", false},
                                          {"GreaterThanOp", "LESSTHAN", true}};
    return comparison(condition, el_map, "OtherConstraintCondition", "OtherConstraintKind", rows);
}

nb::object logical(nb::handle condition, nb::object el_map) {
    nb::list terms = lower_all(condition.attr("terms"), el_map,
                               [](nb::handle t, nb::object &m) { return reify_cond(t, m); });
    const char *member;
    if (is_instance(condition, vf("AndOp")))
        member = "AND";
    else if (is_instance(condition, vf("OrOp")))
        member = "OR";
    else if (is_instance(condition, vf("XorOp")))
        member = "XOR";
    else
        raise_unsupported(condition);
    return pair(sx("ConditionOperator")(terms, nb::arg("kind") = kind("ConditionOperatorKind", member)),
                el_map);
}

// --- converter objects ---------------------------------------------------------------

// A converter as the dispatch tables see it: a callable named `_` that carries the
// annotation texts from which a table can take the class it is registered for.
struct Converter {
    bool condition; // its first parameter is `condition` rather than `expr`
    nb::object (*fn)(nb::handle, nb::object);
};

nb::object call_converter(Converter &c, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    if (c.condition)
        ft::parse_args("_", {"condition", "el_map"}, 2, args, kwargs, a);
    else
        ft::parse_args("_", {"expr", "el_map"}, 2, args, kwargs, a);
    check_el_map(a[1]);
    return c.fn(a[0], nb::borrow(a[1]));
}

nb::object base_function(nb::handle expr, nb::handle el_map, const char *what) {
    check_el_map(el_map);
    ft::raise_substitute_error("Cannot convert " + ft::text_of(expr.type()) + " to substitutable " +
                               what + ".");
}

} // namespace

NB_MODULE(lowering, m) {
    m.attr("typ") = ft::import("typing");
    nb::object singledispatch = ft::import("functools").attr("singledispatch");
    m.attr("singledispatch") = singledispatch;
    nb::object vf_mod = ft::import("formara");
    m.attr("vf") = vf_mod;
    m.attr("SubstituteError") = ft::substitute_error_type();
    nb::object subs = ft::import("formara_transpiler.core.substitute.substitutable_expr");
    m.attr("subs_expr") = subs;
    g_vf = vf_mod.release();
    g_subs = subs.release();
    g_globals = PyModule_GetDict(m.ptr());

    m.def("is_scalar", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[1];
        ft::parse_args("is_scalar", {"expr"}, 1, args, kwargs, a);
        return is_scalar(a[0]);
    }, "is_scalar(expr) -> bool\n--\n\n"
       "True when the formara expression `expr` is a single value: anything but an element, "
       "variable, placeholder or subscript, or one of those with no open axis left.");
    m.def("reify", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[2];
        ft::parse_args("reify", {"expr", "el_map"}, 2, args, kwargs, a);
        return entry(expr_table(), a[0], a[1]);
    }, "reify(expr, el_map) -> tuple\n--\n\n"
       "Lowers the formara expression `expr` into a substitutable node; `el_map` maps "
       "element names to the elements already lowered. Returns the node and the updated "
       "map.");
    nb::object reify_base = nb::cpp_function(
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            ft::parse_args("_reify", {"expr", "el_map"}, 2, args, kwargs, a);
            return base_function(a[0], a[1], "expression");
        },
        nb::scope(m), nb::name("_reify"));
    nb::object reify_dispatch = singledispatch(reify_base);
    m.attr("_reify") = reify_dispatch;

    m.def("convert_to_subs_condition", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[2];
        ft::parse_args("convert_to_subs_condition", {"expr", "el_map"}, 2, args, kwargs, a);
        return entry(cond_table(), a[0], a[1]);
    }, "convert_to_subs_condition(expr, el_map) -> tuple\n--\n\n"
       "Lowers the formara condition `expr` (None for none) into a substitutable "
       "condition; returns it with the updated element map.");
    nb::object cond_base = nb::cpp_function(
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            ft::parse_args("_convert_to_subs_condition", {"expr", "el_map"}, 2, args, kwargs, a);
            return base_function(a[0], a[1], "condition");
        },
        nb::scope(m), nb::name("_convert_to_subs_condition"));
    nb::object cond_dispatch = singledispatch(cond_base);
    m.attr("_convert_to_subs_condition") = cond_dispatch;

    // The converter type stays out of the module's namespace: only its instances are bound.
    nb::class_<Converter> converter_type(m, "_Converter", nb::dynamic_attr());
    converter_type.def("__call__", &call_converter);
    g_converter_type = converter_type.inc_ref();
    nb::delattr(m, "_Converter");

    nb::object globals = nb::borrow(g_globals);
    nb::object module_name = m.attr("__name__");
    auto make = [&](bool is_condition, nb::object (*fn)(nb::handle, nb::object),
                    const char *first_text, const char *result_text) {
        nb::object conv = nb::cast(Converter{is_condition, fn}, nb::rv_policy::move);
        nb::dict annotations;
        annotations[is_condition ? "condition" : "expr"] = first_text;
        annotations["el_map"] = EL_MAP_TEXT;
        annotations["return"] = result_text;
        conv.attr("__name__") = "_";
        conv.attr("__qualname__") = "_";
        conv.attr("__module__") = module_name;
        conv.attr("__annotations__") = annotations;
        conv.attr("__globals__") = globals;
        return conv;
    };
    // Rows of several classes: looked up in the order written, entered last to first, as
    // stacked registration decorators would do.
    auto by_classes = [&](nb::handle table, std::initializer_list<const char *> names,
                          nb::object conv) {
        std::vector<nb::object> classes;
        for (const char *n : names)
            classes.push_back(n ? g_vf.attr(n) : nb::borrow((PyObject *)Py_TYPE(Py_None)));
        for (auto it = classes.rbegin(); it != classes.rend(); ++it)
            conv = table.attr("register")(*it, conv);
        m.attr("_") = conv;
    };
    auto by_annotation = [&](nb::handle table, nb::object conv) {
        m.attr("_") = table.attr("register")(conv);
    };
    const std::string pair_of = std::string(", ") + EL_MAP_TEXT + "]";
    auto result = [&](const char *node) { return "tuple[" + std::string(node) + pair_of; };
    nb::handle R = reify_dispatch, C = cond_dispatch;

    by_annotation(R, make(false, number_lit, "vf.NumberLit", result("subs_expr.Number").c_str()));
    by_annotation(R, make(false, element, "vf.Element",
                          result("typ.Union[subs_expr.Element, subs_expr.Subscript]").c_str()));
    by_classes(R, {"AddOp", "MulOp", "MaxOp", "MinOp"},
               make(false, multiple, "typ.Union[vf.AddOp, vf.MulOp, vf.MaxOp, vf.MinOp]",
                    result("subs_expr.MultipleOperator").c_str()));
    by_classes(R, {"LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp"},
               make(false, unary,
                    "typ.Union[vf.LnOp, vf.Log2Op, vf.Log10Op, vf.CeilOp, vf.FloorOp, vf.AbsOp]",
                    result("subs_expr.Monadic").c_str()));
    by_classes(R, {"ModOp", "PowOp"},
               make(false, binary, "typ.Union[vf.ModOp, vf.PowOp]",
                    result("subs_expr.Dyadic").c_str()));
    by_classes(R, {"SumOp", "ProdOp"},
               make(false, reduction, "typ.Union[vf.SumOp, vf.ProdOp]",
                    result("subs_expr.Folding").c_str()));
    by_classes(R, {"Subscript"},
               make(false, subscript, "vf.Subscript", result("subs_expr.Subscript").c_str()));
    by_classes(R, {"Placeholder"},
               make(false, placeholder, "vf.Placeholder", result("subs_expr.Placeholder").c_str()));
    by_annotation(R, make(false, array_length, "vf.ArrayLength",
                          result("subs_expr.ArrayLength").c_str()));
    by_classes(R, {"BinaryVar", "IntegerVar", "ContinuousVar"},
               make(false, decision_variable,
                    "typ.Union[vf.BinaryVar, vf.IntegerVar, vf.ContinuousVar]",
                    result("subs_expr.DecisionVariable").c_str()));

    by_classes(C, {nullptr},
               make(true, no_condition, "None", result("subs_expr.TrueCondition").c_str()));
    by_classes(C, {"EqualOp", "LessThanEqualOp", "GreaterThanEqualOp"},
               make(true, constraint_comparison,
                    "typ.Union[vf.EqualOp, vf.LessThanEqualOp, vf.GreaterThanEqualOp]",
                    result("subs_expr.ConstraintCondition").c_str()));
    by_classes(C, {"NotEqualOp", "LessThanOp", "GreaterThanOp"},
               make(true, other_comparison,
                    "typ.Union[vf.NotEqualOp, vf.LessThanOp, vf.GreaterThanOp]",
                    result("subs_expr.OtherConstraintCondition").c_str()));
    by_classes(C, {"AndOp", "OrOp", "XorOp"},
               make(true, logical, "typ.Union[vf.AndOp, vf.OrOp, vf.XorOp]",
                    result("subs_expr.ConditionOperator").c_str()));
    ft::publish_signatures(m);
}
