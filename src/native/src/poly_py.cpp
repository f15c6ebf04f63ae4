// Python-side access to SubstitutedExpression from any module.
#include "ft/poly.hpp"
#include "ft/npoly.hpp"

namespace ft {

// Run for its side effect: the module object is dropped, and the callers look the bound type up
// again afterwards.
void require_polyform() { import("formara_transpiler.core.substitute.polyform"); }

nb::object make_poly(nb::object coeff, nb::object constant, nb::object order) {
    if (!bound_type<SubstitutedExpression>())
        require_polyform();
    // Allocation gives raw storage with no C++ object in it, so the placement new below must fill
    // it before anything reads it.
    nb::object o = nb::inst_alloc(bound_type<SubstitutedExpression>());
    new (nb::inst_ptr<SubstitutedExpression>(o))
        SubstitutedExpression{CoeffMap(std::move(coeff)), std::move(constant), std::move(order)};
    // Only now will the destructor run with the Python object; had construction thrown, the
    // storage would be freed without it.
    nb::inst_mark_ready(o);
    return o;
}

// Same steps for native terms, which the caller gives up.
nb::object make_poly(Terms &&terms, nb::object constant, nb::object order) {
    if (!bound_type<SubstitutedExpression>())
        require_polyform();
    nb::object o = nb::inst_alloc(bound_type<SubstitutedExpression>());
    new (nb::inst_ptr<SubstitutedExpression>(o))
        SubstitutedExpression{CoeffMap(std::move(terms)), std::move(constant), std::move(order)};
    nb::inst_mark_ready(o);
    return o;
}

// A value of 3 gives an empty map, constant 3 and order 0.
nb::object make_constant_poly(nb::object value) {
    return make_poly(nb::steal(PyDict_New()), std::move(value), nb::int_(0));
}

SubstitutedExpression *poly_ptr(nb::handle obj) noexcept {
    return bound_ptr<SubstitutedExpression>(obj);
}

// The reference borrows from `obj`, so the caller must keep that object alive while using it.
SubstitutedExpression &poly_ref(nb::handle obj) {
    SubstitutedExpression *p = poly_ptr(obj);
    if (!p || obj.is_none()) {
        // The message is formatted before the temporary name string dies, with the name cut at 200
        // bytes.
        PyErr_Format(PyExc_TypeError, "expected a SubstitutedExpression, got %.200s",
                     type_name_of(obj).c_str());
        throw nb::python_error();
    }
    return *p;
}

} // namespace ft
