/*
 * Raises NameError for names absent from a globals dict, and builds Python functions from
 * generated source. A shell is compiled as a def that forwards to an implementation, run in the
 * given globals, then fetched from them by name and relabelled.
 */
#include "ft/pyutil.hpp"
#include <string>

namespace ft {

nb::object global_of(nb::handle globals, nb::handle key) {
    nb::object v = dict_get(globals, key);
    if (!v.is_valid()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
        throw nb::python_error();
    }
    return v;
}

nb::object global_of(nb::handle globals, const char *name) {
    nb::object key = steal_or_throw(PyUnicode_InternFromString(name));
    return global_of(globals, key);
}

nb::object python_shell(nb::handle m, const char *name, const char *qualname,
                        const char *params, const char *call_args, nb::handle impl,
                        nb::dict globals, const char *doc) {
    // For name "f", params "a, b=1" and call_args "a, b" the source is "def f(a, b=1):" over
    // "return __impl(a, b)".
    std::string src = std::string("def ") + name + "(" + params + "):\n    return __impl(" +
                      call_args + ")\n";
    // The body looks __impl up at call time, so two shells sharing one dict would both reach the
    // later impl.
    globals["__impl"] = impl;
    globals["__name__"] = m.attr("__name__");
    globals["__builtins__"] = import("builtins");
    nb::object code = steal_or_throw(
        Py_CompileString(src.c_str(), nb::str(m.attr("__name__")).c_str(), Py_file_input));
    steal_or_throw(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    nb::object fn = globals[name];
    fn.attr("__qualname__") = nb::str(qualname);
    fn.attr("__module__") = m.attr("__name__");
    fn.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::none();
    return fn;
}

} // namespace ft
