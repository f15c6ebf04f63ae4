// Forall expansion: the value lists (one integer per quantifier, outermost first) for
// which a constraint or penalty has an instance, with the element bindings written into
// the instance data as the nested loops advance.
#include "ft/interop.hpp"
#include "ft/signature.hpp"
#include "ft/nodes.hpp"
#include "ft/records.hpp"

namespace {

nb::handle g_module;

// Held: a range or a condition may run code that drops what the caller read them from.
struct Expansion {
    // the list of (Element, condition) pairs, as it stood when the expansion began: a copy
    // of ours, since a range or a condition may run code that changes the caller's list,
    // and each level must read the pair the count of levels was taken with
    nb::object forall;
    nb::object data;     // the Givens
    nb::object var_map_cls;
    Py_ssize_t n;
};

// One visit of level `depth`: every value of the element's range that passes the
// condition either descends a level or, at the innermost level, completes an instance.
void expand(Expansion &ex, Py_ssize_t depth, PyObject *expanded, nb::object &indices) {
    ft::check_stack("while expanding a forall");
    // A scratch map per visit: decision variables met in ranges and conditions must never
    // take ids in the compilation's own map.
    nb::object scratch = ex.var_map_cls(nb::dict(), 0, nb::dict(), nb::dict());
    nb::object pair = nb::steal(PySequence_GetItem(ex.forall.ptr(), depth));
    if (!pair.is_valid())
        throw nb::python_error();
    auto [element, condition] = ft::unpack_pair(pair);
    auto range = ft::element_range(element, scratch, ex.data);
    if (depth == 0) {
        indices = nb::steal(PyList_New(ex.n));
        for (Py_ssize_t k = 0; k < ex.n; ++k)
            PyList_SET_ITEM(indices.ptr(), k, PyLong_FromLong(0));
    }
    nb::object name = element.attr("name");
    bool innermost = depth >= ex.n - 1;
    for (Py_ssize_t v = range.first; v < range.second; ++v) {
        ft::interrupt_point();
        nb::object value = nb::steal(PyLong_FromSsize_t(v));
        nb::object bindings = ft::current_bindings(ex.data);
        if (PyObject_SetItem(bindings.ptr(), name.ptr(), value.ptr()) < 0)
            throw nb::python_error();
        if (!ft::substitute_cond(condition, scratch, ex.data))
            continue;
        if (PyObject_SetItem(indices.ptr(), nb::int_(depth).ptr(), value.ptr()) < 0)
            throw nb::python_error();
        if (innermost) {
            nb::object copy = nb::steal(PySequence_GetSlice(indices.ptr(), 0, PY_SSIZE_T_MAX));
            if (!copy.is_valid() || PyList_Append(expanded, copy.ptr()) < 0)
                throw nb::python_error();
        } else {
            expand(ex, depth + 1, expanded, indices);
        }
    }
}

Expansion make_expansion(nb::handle forall, nb::handle data) {
    nb::object levels = ft::steal_or_throw(PyList_GetSlice(forall.ptr(), 0, PY_SSIZE_T_MAX));
    const Py_ssize_t n = PyList_GET_SIZE(levels.ptr());
    Expansion ex{std::move(levels), nb::borrow(data), g_module.attr("VariableMap"), n};
    return ex;
}

nb::object unroll(nb::handle forall, nb::handle data) {
    ft::check_exact_type(forall, &PyList_Type, "forall");
    nb::list result;
    if (PyList_GET_SIZE(forall.ptr()) == 0) {
        result.append(nb::list());
        return result;
    }
    try {
        Expansion ex = make_expansion(forall, data);
        nb::object indices = nb::list();
        expand(ex, 0, result.ptr(), indices);
    } catch (nb::python_error &e) {
        if (!ft::is_substitute_error(e))
            throw;
        nb::object caught = nb::borrow(e.value());
        ft::raise_substitute_error("in forall: " + ft::text_of(caught), caught, caught);
    }
    return result;
}

} // namespace

NB_MODULE(unroll, m) {
    g_module = m;
    nb::object core = ft::import("formara_transpiler.core");
    m.attr("Givens") = core.attr("Givens");
    m.attr("VariableMap") = core.attr("VariableMap");
    m.attr("SubstituteError") = ft::import("formara_transpiler.exceptions").attr("SubstituteError");
    m.attr("subs_expr") = ft::import_from("formara_transpiler.core.substitute", "substitutable_expr");
    m.attr("copy") = ft::import("copy");

    m.def("unroll", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[2];
        ft::parse_args("unroll", {"forall", "data"}, 2, args, kwargs, a);
        return unroll(a[0], a[1]);
    }, "unroll(forall, data) -> list\n--\n\n"
       "Every binding of the forall list `forall` ((Element, condition) pairs) under the "
       "instance data `data` (Givens), in order: per binding, the list of the elements' "
       "values.");

    m.def("_unroll", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[5];
        ft::parse_args("_unroll", {"forall", "data", "depth", "expanded_values", "indices"}, 2,
                       args, kwargs, a);
        ft::check_exact_type(a[0], &PyList_Type, "forall");
        Py_ssize_t depth = 0;
        if (a[2].is_valid()) {
            ft::check_exact_type(a[2], &PyLong_Type, "depth");
            depth = PyLong_AsSsize_t(a[2].ptr());
            if (depth == -1 && PyErr_Occurred())
                throw nb::python_error();
        }
        nb::object expanded = a[3].is_valid() ? nb::borrow(a[3]) : nb::object(nb::list());
        if (a[3].is_valid())
            ft::check_exact_type(a[3], &PyList_Type, "expanded_values");
        nb::object indices = a[4].is_valid() ? nb::borrow(a[4]) : nb::object(nb::list());
        if (a[4].is_valid())
            ft::check_exact_type(a[4], &PyList_Type, "indices");
        Expansion ex = make_expansion(a[0], a[1]);
        expand(ex, depth, expanded.ptr(), indices);
    });
    ft::publish_signatures(m);
}
