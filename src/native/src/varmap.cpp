// Id registration of decision-variable entries.
#include "ft/varmap.hpp"

namespace ft {

void require_variable_map() { import("formara_transpiler.core.variable_map"); }

VariableMap &varmap_ref(nb::handle obj) { return nb::cast<VariableMap &>(obj); }

namespace {

PyObject *get(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

void set(PyObject *d, PyObject *key, PyObject *value) {
    if (PyDict_SetItem(d, key, value) < 0)
        throw nb::python_error();
}

// The inner map of `label` in `outer`, created when missing.
PyObject *inner(PyObject *outer, PyObject *label) {
    PyObject *m = get(outer, label);
    if (m)
        return m;
    nb::object fresh = nb::steal(PyDict_New());
    set(outer, label, fresh.ptr());
    return fresh.ptr();
}

template <class Bound>
Py_ssize_t register_entry(VariableMap &vm, nb::handle label, nb::handle subscripts,
                          PyObject *bounds, nb::handle lower, nb::handle upper) {
    PyObject *vars = vm.var_map.ptr();
    PyObject *entries = get(vars, label.ptr());
    if (entries) {
        if (PyObject *id = get(entries, subscripts.ptr()))
            return PyLong_AsSsize_t(id);
    }
    // an unhashable index tuple must fail before any inner map is created
    if (PyObject_Hash(subscripts.ptr()) == -1 && PyErr_Occurred())
        throw nb::python_error();
    Py_ssize_t id = vm.var_num;
    nb::object pid = nb::steal(PyLong_FromSsize_t(id));
    if (bounds) {
        nb::object rec = nb::cast(Bound{nb::borrow(lower), nb::borrow(upper)}, nb::rv_policy::move);
        set(inner(bounds, label.ptr()), subscripts.ptr(), rec.ptr());
    }
    if (!entries)
        entries = inner(vars, label.ptr());
    set(entries, subscripts.ptr(), pid.ptr());
    vm.var_num = id + 1;
    return id;
}

} // namespace

Py_ssize_t VariableMap::add_variable(nb::handle label, nb::handle subscripts) {
    return register_entry<IntegerBound>(*this, label, subscripts, nullptr, {}, {});
}

Py_ssize_t VariableMap::add_int_variable(nb::handle label, nb::handle subscripts,
                                         nb::handle lower, nb::handle upper) {
    return register_entry<IntegerBound>(*this, label, subscripts, integer_bound.ptr(), lower,
                                        upper);
}

Py_ssize_t VariableMap::add_cont_variable(nb::handle label, nb::handle subscripts,
                                          nb::handle lower, nb::handle upper) {
    return register_entry<ContinuousBound>(*this, label, subscripts, continuous_bound.ptr(),
                                           lower, upper);
}

} // namespace ft
