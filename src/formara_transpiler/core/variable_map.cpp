// formara_transpiler.core.variable_map: the variable map and its bound records.
#include "ft/varmap.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

// Lets dict subclasses through, since PyDict_Check accepts them; anything else, None included,
// ends in a TypeError that names the argument.
nb::object require_dict(nb::handle v, const char *name) {
    if (!PyDict_Check(v.ptr()))
        raise_incorrect_type(v, "dict", name);
    // Takes a new reference to the caller's own dict, so it outlives the call's arguments and
    // later changes show on both sides.
    return nb::borrow(v);
}

// Works for a Bound that can be brace-built from two Python objects and has members `lower` and
// `upper`, as both instantiations below need.
template <class Bound> void bind_bound(nb::module_ &m, const char *name, const char *doc) {
    auto cls = nb::class_<Bound>(m, name, doc);
    cls.def("__init__",
            [](Bound *self, nb::args args, nb::kwargs kwargs) {
                // Borrowed handles: they stay valid only as long as `args` and `kwargs` do.
                nb::handle a[2];
                parse_args("__init__", {"lower", "upper"}, 2, args, kwargs, a);
                // Constructs in the raw storage that nanobind passes to `__init__`. Parsing comes
                // first, so a bad call throws before anything is built, and borrowing gives the
                // record references of its own.
                new (self) Bound{nb::borrow(a[0]), nb::borrow(a[1])};
            },
            "__init__(self, lower, upper)\n--\n\n"
            "The bounds `lower` and `upper` (numbers or None), kept as given.")
        .def_rw("lower", &Bound::lower, nb::for_setter(nb::arg("value").none()))
        .def_rw("upper", &Bound::upper, nb::for_setter(nb::arg("value").none()));
    // Equality is field by field within one class: IntegerBound(0, 5) equals another
    // IntegerBound(0, 5), but not ContinuousBound(0, 5). Records are unhashable, so they cannot
    // serve as dict keys.
    make_record(cls, {"lower", "upper"});
}

} // namespace

NB_MODULE(variable_map, m) {
    bind_bound<IntegerBound>(m, "IntegerBound", "Bounds of an integer entry, as registered.");
    bind_bound<ContinuousBound>(m, "ContinuousBound",
                                "Bounds of a continuous entry, as registered.");
    auto cls = nb::class_<VariableMap>(
        m, "VariableMap",
        "Hands out one integer id per decision-variable entry of a compilation: `var_map` "
        "(name -> index tuple -> id), `var_num` (next free id), `integer_bound` and "
        "`continuous_bound` (name -> index tuple -> bound record).");
    cls.def("__init__",
            [](VariableMap *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[4];
                parse_args("__init__", {"var_map", "var_num", "integer_bound", "continuous_bound"},
                           4, args, kwargs, a);
                // Arguments are checked in order and all before construction, so the first bad one
                // is reported: VariableMap({}, "0", [], {}) complains of `var_num`, not of the
                // list.
                nb::object vm = require_dict(a[0], "var_map");
                // an int, or what converts to one exactly (a numpy integer)
                if (!index_like(a[1]))
                    raise_incorrect_type(a[1], "int", "var_num");
                // Passing an exception type makes a value beyond Py_ssize_t, such as 2**70, raise;
                // with a null there the host would clamp it silently to the nearest limit.
                Py_ssize_t n = PyNumber_AsSsize_t(a[1].ptr(), PyExc_OverflowError);
                // -1 is also a valid conversion result, so only a pending error marks a failure.
                if (n == -1 && PyErr_Occurred())
                    throw nb::python_error();
                nb::object ib = require_dict(a[2], "integer_bound");
                nb::object cb = require_dict(a[3], "continuous_bound");
                new (self) VariableMap{vm, n, ib, cb};
            },
            "__init__(self, var_map, var_num, integer_bound, continuous_bound)\n--\n\n"
            "A map over the given dicts (held, not copied) with `var_num` as its next free "
            "id. `VariableMap({}, 0, {}, {})` starts an empty one.")
        .def_rw("var_map", &VariableMap::var_map)
        .def_rw("var_num", &VariableMap::var_num)
        .def_rw("integer_bound", &VariableMap::integer_bound)
        .def_rw("continuous_bound", &VariableMap::continuous_bound)
        .def("add_variable",
             [](VariableMap &self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[2];
                 parse_args("add_variable", {"label", "subscripts"}, 2, args, kwargs, a);
                 return self.add_variable(a[0], a[1]);
             },
             "add_variable(self, label, subscripts) -> int\n--\n\n"
             "The id of entry `subscripts` (a tuple of ints) of the variable named `label`; "
             "an entry seen for the first time receives the next free id.")
        .def("add_int_variable",
             [](VariableMap &self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[4];
                 // All four are required, so no null handle reaches the call below; an absent
                 // bound has to be passed as an explicit None.
                 parse_args("add_int_variable", {"label", "subscripts", "lower", "upper"}, 4, args,
                            kwargs, a);
                 return self.add_int_variable(a[0], a[1], a[2], a[3]);
             },
             "add_int_variable(self, label, subscripts, lower, upper) -> int\n--\n\n"
             "As add_variable, for an integer entry; records its bounds in `integer_bound`.")
        .def("add_cont_variable", [](VariableMap &self, nb::args args, nb::kwargs kwargs) {
            // Needs one slot per name, as parse_args writes a handle for each.
            nb::handle a[4];
            parse_args("add_cont_variable", {"label", "subscripts", "lower", "upper"}, 4, args,
                       kwargs, a);
            return self.add_cont_variable(a[0], a[1], a[2], a[3]);
        },
        "add_cont_variable(self, label, subscripts, lower, upper) -> int\n--\n\n"
        "As add_variable, for a continuous entry; records its bounds in `continuous_bound`.");
    // The fields carry the names of the `__init__` parameters, so the text form reads like a
    // constructor call: VariableMap(var_map={}, var_num=0, integer_bound={}, continuous_bound={}).
    make_record(cls, {"var_map", "var_num", "integer_bound", "continuous_bound"});
    publish_signatures(m);
}
