// Lookups into the instance data, with failed lookups turned into SubstituteError.
#include "ft/givens.hpp"

namespace ft {

void require_givens() { import("formara_transpiler.core.givens"); }

Givens &givens_ref(nb::handle obj) { return nb::cast<Givens &>(obj); }

namespace {

// Runs a lookup; IndexError and KeyError become SubstituteError with the error as cause.
template <class F> auto guarded(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error &e) {
        const char *prefix = nullptr;
        if (e.matches(PyExc_IndexError))
            prefix = "IndexError: ";
        else if (e.matches(PyExc_KeyError))
            prefix = "KeyError: ";
        if (!prefix)
            throw;
        nb::object err = nb::borrow(e.value());
        raise_substitute_error(prefix + text_of(err), err, err);
    }
}

nb::object walk(nb::object value, nb::handle subscripts) {
    PyObject *t = subscripts.ptr();
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(t); i < n; ++i) {
        PyObject *v = PyObject_GetItem(value.ptr(), PyTuple_GET_ITEM(t, i));
        if (!v)
            throw nb::python_error();
        value = nb::steal(v);
    }
    return value;
}

nb::object item(nb::handle mapping, nb::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

PyObject *dict_lookup(nb::handle d, nb::handle key) {
    if (PyDict_Check(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return v;
    }
    int has = PySequence_Contains(d.ptr(), key.ptr());
    if (has < 0)
        throw nb::python_error();
    return has ? d.ptr() : nullptr; // caller falls back to item()
}

} // namespace

nb::object Givens::get_value(nb::handle name, nb::handle subscripts) const {
    return guarded([&]() -> nb::object {
        PyObject *arr = dict_lookup(tensor_data, name);
        if (arr)
            return item(arr == tensor_data.ptr() ? item(tensor_data, name) : nb::borrow(arr),
                        subscripts);
        return walk(item(jagged_data, name), subscripts);
    });
}

Py_ssize_t Givens::get_length(nb::handle name, nb::handle subscripts, Py_ssize_t axis) const {
    return get_length(name, subscripts, nb::int_(axis));
}

Py_ssize_t Givens::get_length(nb::handle name, nb::handle subscripts, nb::handle axis) const {
    PyObject *arr = dict_lookup(tensor_data, name);
    if (arr) {
        return guarded([&]() -> Py_ssize_t {
            nb::object sel = item(arr == tensor_data.ptr() ? item(tensor_data, name)
                                                           : nb::borrow(arr),
                                  subscripts);
            nb::object shape = sel.attr("shape");
            nb::object len = item(shape, axis);
            return nb::cast<Py_ssize_t>(len);
        });
    }
    int is_zero = PyObject_RichCompareBool(axis.ptr(), nb::int_(0).ptr(), Py_EQ);
    if (is_zero < 0)
        throw nb::python_error();
    if (!is_zero)
        raise_substitute_error("JaggedArray can not get length of axis " + text_of(axis));
    return guarded([&]() -> Py_ssize_t {
        nb::object v = walk(item(jagged_data, name), subscripts);
        Py_ssize_t n = PyObject_Length(v.ptr());
        if (n < 0)
            throw nb::python_error();
        return n;
    });
}

} // namespace ft
