// formara_transpiler.core.decode.tally: the value of a polynomial over variable ids on
// one sparse sample, the arithmetic under every evaluation of samples.
#include "ft/pyutil.hpp"
#include "ft/tally.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

const char *const kDoc = "tally(deci_var, subs_expr)\n--\n\n"
                         "Value of the polynomial `subs_expr` on the sparse sample `deci_var` "
                         "(a dict from variable id to value; absent ids count as 0).";

} // namespace

NB_MODULE(tally, m) {
    {
        nb::object ns = import("formara_transpiler.core.substitute");
        PyObject *cls = PyObject_GetAttrString(ns.ptr(), "SubstitutedExpression");
        if (!cls) {
            PyErr_Clear();
            nb::object file = nb::getattr(ns, "__file__", nb::str("unknown location"));
            PyErr_Format(PyExc_ImportError,
                         "cannot import name 'SubstitutedExpression' from "
                         "'formara_transpiler.core.substitute' (%S)",
                         file.ptr());
            throw nb::python_error();
        }
        m.attr("SubstitutedExpression") = nb::steal(cls);
    }
    nb::handle mod = m;
    // `tally` goes through the module's `_tally` at every call, so a replacement of it
    // is seen by every caller of `tally`.
    m.def(
        "tally",
        [mod](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::handle a[2];
            parse_args("tally", {"deci_var", "subs_expr"}, 2, args, kwargs, a);
            check_exact_type(a[0], &PyDict_Type, "deci_var");
            return global_of(PyModule_GetDict(mod.ptr()), "_tally")(a[0], a[1]);
        },
        kDoc);
    m.def(
        "_tally",
        [](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::handle a[2];
            parse_args("_tally", {"deci_var", "subs_expr"}, 2, args, kwargs, a);
            check_exact_type(a[0], &PyDict_Type, "deci_var");
            return tally_value(a[0], a[1]);
        },
        "The value computed by tally, which calls it through the module.");
    ft::publish_signatures(m);
}
