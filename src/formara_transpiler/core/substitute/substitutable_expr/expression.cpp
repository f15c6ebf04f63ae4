// formara_transpiler.core.substitute.substitutable_expr.expression: the roots of the two
// node hierarchies (SubstitutableExpr, SubstitutableCondition), the constant leaf Number
// and TrueCondition. Substitution of a tree runs from here in C++.
#include "ft/nodes.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

// Borrowed pointers to the four bound classes, each set in NB_MODULE right after its class is
// created. The constructors copy them into `exact_type`, and number_of calls `t_number` to build a
// constant, so none of that can run before the module is initialised.
PyTypeObject *t_expr, *t_number, *t_cond, *t_true;

struct TrueCondition : SubstitutableCondition {
    // The answer depends on neither the node nor the bindings, so both arguments stay unread.
    nb::object eval_impl(nb::handle, Ctx &) override { return nb::borrow(Py_True); }
    // There are no expressions under this condition, so the output list is left as it was:
    // extract_expr on it gives an empty list.
    void extract_expr_impl(nb::handle, nb::handle, nb::handle) override {}
};

// Converts as Python's float protocol does: an exact float is read directly, an int 3 becomes 3.0,
// and an object that cannot be converted raises.
double to_double(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr()))
        return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both the error marker and a legal value, so only a pending exception makes it a
    // failure: Number(-1) passes through here and keeps -1.0.
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// `substitute` of the expression base: the node's `_substitute`, with its text in front
// of a SubstituteError that passes.
nb::object expr_substitute(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    parse_args("substitute", {"var_map", "givens"}, 2, args, kwargs, a);
    Ctx ctx(a[0], a[1]);
    // A native node is substituted entirely in C++. Any other node goes through its Python
    // attribute below, which is how a `_substitute` overridden in Python gets called.
    if (native_expr(self))
        return sub_child(self, ctx);
    // The text is passed as a callable, not a string, so a substitution that succeeds need not pay
    // for rendering the whole subtree.
    return with_breadcrumb([&] { return nb::object(self.attr("_substitute")(a[0], a[1])); },
                           [&] { return text_of(self); });
}

// The inherited `_substitute`, reached when a class does not override it. It calls the virtual
// substitute_impl directly and, unlike expr_substitute, adds no breadcrumb itself.
nb::object expr_own_substitute(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    parse_args("_substitute", {"var_map", "givens"}, 2, args, kwargs, a);
    SubstitutableExpr *n = expr_node(self);
    // `n` is dereferenced further down, so this branch relies on raise_not_implemented throwing.
    if (!n)
        raise_not_implemented("substitute", self);
    Ctx ctx(a[0], a[1]);
    return n->substitute_impl(self, ctx);
}

nb::object expr_extract(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[1];
    parse_args("extract", {"check"}, 1, args, kwargs, a);
    SubstitutableExpr *n = expr_node(self);
    if (!n)
        raise_not_implemented("extract", self);
    // One list is passed down the whole walk and appended to in place, so matches from every level
    // end up flat in it, in the order the nodes are visited.
    nb::list out;
    n->extract_impl(self, a[0], out);
    return std::move(out);
}

// Implemented as an ordinary extraction with a combined predicate: the type test first, then the
// optional `check`.
nb::object expr_extract_type(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    parse_args("extract_type", {"expr_type", "check"}, 1, args, kwargs, a);
    // The lambda below captures owned references by value, because a bare handle would not keep
    // the type or the check alive for as long as the Python function object exists.
    nb::object expr_type = nb::borrow(a[0]);
    nb::object check = a[1].is_valid() ? nb::borrow(a[1]) : nb::none();
    nb::object test = nb::cpp_function(
        [expr_type, check](nb::handle node) -> nb::object {
            // PyObject_IsInstance gives 1, 0 or -1 for an exception. With 0 the answer is False
            // and `check` is not called, so `check` only ever sees nodes of the wanted type; with
            // 1 its own result is handed back unconverted.
            int r = PyObject_IsInstance(node.ptr(), expr_type.ptr());
            if (r < 0)
                throw nb::python_error();
            if (check.is_none() || !r)
                return nb::bool_(r == 1);
            return check(node);
        },
        nb::name("test"));
    nb::object res;
    // The same split as in expr_substitute: native nodes are walked directly, others through their
    // Python `extract`, so an override there is respected.
    if (SubstitutableExpr *n = native_expr(self)) {
        nb::list out;
        n->extract_impl(self, test, out);
        res = std::move(out);
    } else {
        res = self.attr("extract")(test);
    }
    // Only an override can fail this test, since the native branch produces a real list. None is
    // let through, while a tuple or a list subclass raises TypeError.
    if (!PyList_CheckExact(res.ptr()) && !res.is_none()) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list",
                     type_name_of(res).c_str());
        throw nb::python_error();
    }
    return res;
}

// Calls the Python class instead of constructing a Number in C++, so the constructor runs and
// fills in `exact_type` and `node_kind`.
nb::object number_of(double v) {
    return nb::handle((PyObject *)t_number)(nb::float_(v));
}

// self - other: self plus (-1 times other), flattening a sum on the left.
nb::object expr_sub(nb::handle self, nb::handle other) {
    // Imported on call, not at module initialisation: MultipleOperator is bound with
    // SubstitutableExpr as its base, so polyadic needs this module's class first.
    nb::object mod = import("formara_transpiler.core.substitute.substitutable_expr.polyadic");
    nb::object op = mod.attr("MultipleOperator");
    nb::object kinds = mod.attr("MultipleOpeKind");
    nb::object add = kinds.attr("ADD");
    nb::list factors;
    factors.append(number_of(-1.0));
    factors.append(other);
    nb::object other_term = op(factors, kinds.attr("MUL"));
    int is_op = PyObject_IsInstance(self.ptr(), op.ptr());
    if (is_op < 0)
        throw nb::python_error();
    // (a+b) - c becomes the flat sum of a, b and (-1*c) instead of a sum inside a sum. `kind` is
    // read only after the type test, as other nodes need not have one. A sum on the right is not
    // opened: a - (b+c) gives a plus -1*(b+c).
    if (is_op && same_kind(self.attr("kind"), add)) {
        // The operands are copied into a new list, because appending to the existing one would
        // change `self`, which may be used elsewhere in a tree.
        nb::list terms;
        for (nb::handle t : self.attr("operands"))
            terms.append(t);
        terms.append(other_term);
        return op(terms, add);
    }
    nb::list terms;
    terms.append(self);
    terms.append(other_term);
    return op(terms, add);
}

nb::object cond_substitute(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    parse_args("substitute", {"var_map", "givens"}, 2, args, kwargs, a);
    Ctx ctx(a[0], a[1]);
    if (native_cond(self))
        return eval_cond(self, ctx);
    try {
        return self.attr("_substitute")(a[0], a[1]);
    } catch (nb::python_error &e) {
        // Errors that condition_error does not accept leave unchanged; the others get the
        // condition's text and an arrow in front.
        if (!condition_error(e))
            throw;
        rethrow_prefixed(e, text_of(self) + " -> ");
    }
}

// Counterpart of expr_own_substitute for conditions: it runs the virtual eval_impl and adds no
// text to an error.
nb::object cond_own_substitute(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    parse_args("_substitute", {"var_map", "givens"}, 2, args, kwargs, a);
    SubstitutableCondition *n = cond_node(self);
    if (!n)
        raise_not_implemented("substitute", self);
    Ctx ctx(a[0], a[1]);
    return n->eval_impl(self, ctx);
}

nb::object cond_extract_expr(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[1];
    parse_args("extract_expr", {"check"}, 1, args, kwargs, a);
    SubstitutableCondition *n = cond_node(self);
    if (!n)
        raise_not_implemented("extract_expr", self);
    nb::list out;
    n->extract_expr_impl(self, a[0], out);
    return std::move(out);
}

} // namespace

NB_MODULE(expression, m) {
    // the node modules cache their classes and kind members for the life of the process,
    // so nanobind's report of objects alive at exit would only be noise
    nb::set_leak_warnings(false);
    require_polyform();
    require_variable_map();
    require_givens();
    nb::object typing = import("typing");
    m.attr("typ") = typing;
    bind_load_names(m);
    // The bound is given as a string, a forward reference, because the class is bound only in the
    // next statement.
    m.attr("ExprType") = typing.attr("TypeVar")("ExprType", nb::arg("bound") = "SubstitutableExpr");

    auto expr = nb::class_<SubstitutableExpr>(
        m, "SubstitutableExpr",
        "Base of the expression nodes: `substitute` turns a tree into a polynomial over "
        "variable ids under the current element bindings.");
    t_expr = (PyTypeObject *)expr.ptr();
    expr.def("__init__",
             [](SubstitutableExpr *self, nb::args args, nb::kwargs kwargs) {
                 parse_args("SubstitutableExpr", {}, 0, args, kwargs, nullptr);
                 // nanobind supplies raw storage and this constructs the node in it. Arguments are
                 // parsed first, so a bad call throws before any object exists.
                 new (self) SubstitutableExpr();
                 // Records the class whose constructor ran, not the type of the instance: an
                 // object of a Python subclass gets `t_expr` here too.
                 self->exact_type = t_expr;
             },
             "__init__(self)\n--\n\nThe base node; subclasses implement `_substitute`.")
        .def("substitute", &expr_substitute,
             "substitute(self, var_map, givens) -> SubstitutedExpression\n--\n\n"
             "The node's polynomial over the ids of `var_map` (a VariableMap, which receives "
             "new ids) under the instance data and element values of `givens` (Givens). A "
             "SubstituteError that passes gets the node's text in front.")
        .def("_substitute", &expr_own_substitute)
        .def("extract", &expr_extract,
             "extract(self, check) -> list\n--\n\n"
             "The nodes of the tree, this one included, for which `check(node)` is true.")
        .def("extract_type", &expr_extract_type,
             "extract_type(self, expr_type, check=None) -> list\n--\n\n"
             "The nodes of the tree that are instances of `expr_type` and, when `check` is "
             "given, for which `check(node)` is true.")
        .def("__sub__", &expr_sub);

    auto number = nb::class_<Number, SubstitutableExpr>(m, "Number", "A constant leaf.");
    t_number = (PyTypeObject *)number.ptr();
    number
        .def("__init__",
             [](Number *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[1];
                 parse_args("__init__", {"value"}, 1, args, kwargs, a);
                 // Converted before the placement new, so a value that is no number raises without
                 // leaving a half-made node.
                 double v = to_double(a[0]);
                 new (self) Number();
                 self->exact_type = t_number;
                 // The tag lets C++ code recognise a node without an isinstance call, as Folding
                 // does for NodeKind::Element before its static_cast.
                 self->node_kind = NodeKind::Number;
                 self->value = v;
             },
             "__init__(self, value)\n--\n\nThe constant `value` (a number, kept as a float).")
        .def_rw("value", &Number::value)
        .def("__str__", [](Number &self) { return double_text(self.value); });

    auto cond = nb::class_<SubstitutableCondition>(
        m, "SubstitutableCondition",
        "Base of the conditions: `substitute` gives the condition's truth value under the "
        "current element bindings.");
    t_cond = (PyTypeObject *)cond.ptr();
    cond.def("__init__",
             [](SubstitutableCondition *self, nb::args args, nb::kwargs kwargs) {
                 parse_args("SubstitutableCondition", {}, 0, args, kwargs, nullptr);
                 new (self) SubstitutableCondition();
                 self->exact_type = t_cond;
             },
             "__init__(self)\n--\n\nThe base condition; subclasses implement `_substitute`.")
        .def("_substitute", &cond_own_substitute)
        .def("extract_expr", &cond_extract_expr,
             "extract_expr(self, check) -> list\n--\n\n"
             "The expression nodes under the condition for which `check(node)` is true.")
        .def("substitute", &cond_substitute,
             "substitute(self, var_map, givens) -> bool\n--\n\n"
             "Whether the condition holds under the element values of `givens`; an error "
             "becomes a SubstituteError with the condition's text in front.");

    auto truec = nb::class_<TrueCondition, SubstitutableCondition>(m, "TrueCondition",
                                                                   "The condition that always holds.");
    t_true = (PyTypeObject *)truec.ptr();
    truec.def("__init__", [](TrueCondition *self, nb::args args, nb::kwargs kwargs) {
        parse_args("__init__", {}, 0, args, kwargs, nullptr);
        new (self) TrueCondition();
        self->exact_type = t_true;
        self->node_kind = NodeKind::TrueCondition;
    }, "__init__(self)\n--\n\nThe condition that always holds.");

    // Needs both base classes, so it can run only after they have been bound.
    register_node_bases(expr, cond);
    ft::publish_signatures(m);
}
