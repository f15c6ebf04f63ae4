// Python-side access to SubstitutedExpression from any module.
#include "ft/poly.hpp"

namespace ft {

void require_polyform() { import("formara_transpiler.core.substitute.polyform"); }

nb::object make_poly(nb::object coeff, nb::object constant, nb::object order) {
    return nb::cast(SubstitutedExpression{std::move(coeff), std::move(constant), std::move(order)},
                    nb::rv_policy::move);
}

nb::object make_constant_poly(nb::object value) {
    return make_poly(nb::steal(PyDict_New()), std::move(value), nb::int_(0));
}

SubstitutedExpression *poly_ptr(nb::handle obj) noexcept {
    // the exact class is by far the common case: skip nanobind's type-map lookup for it
    static PyTypeObject *exact = nullptr;
    if (!exact) {
        nb::handle t = nb::type<SubstitutedExpression>();
        exact = t.is_valid() ? (PyTypeObject *)t.ptr() : nullptr;
    }
    if (exact && Py_TYPE(obj.ptr()) == exact && nb::inst_ready(obj))
        return nb::inst_ptr<SubstitutedExpression>(obj);
    SubstitutedExpression *p = nullptr;
    if (nb::try_cast<SubstitutedExpression *>(obj, p, false))
        return p;
    return nullptr;
}

SubstitutedExpression &poly_ref(nb::handle obj) {
    SubstitutedExpression *p = poly_ptr(obj);
    if (!p || obj.is_none()) {
        PyErr_Format(PyExc_TypeError, "expected a SubstitutedExpression, got %.200s",
                     Py_TYPE(obj.ptr())->tp_name);
        throw nb::python_error();
    }
    return *p;
}

} // namespace ft
