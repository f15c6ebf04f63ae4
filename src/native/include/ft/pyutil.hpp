// Small inline helpers over the host's C API for the modules that walk dicts of terms:
// dict iteration in order, the host's zero test,
// float conversion and Python functions that forward to C++ implementations.
#pragma once
#include "ft/interop.hpp"
#include "ft/interrupt.hpp"

namespace ft {

// Calls f(key, value) for every entry of a dict, in its order (for_items: the dict and
// the entry are held, and a change of its size ends the walk with the host's RuntimeError).
template <class F> void dict_for_each(nb::handle dict, F &&f) { for_items(dict, std::forward<F>(f)); }

// Borrowed lookup that tells a missing key (null) from a failing hash (throws).
inline PyObject *dict_lookup(nb::handle dict, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// Strong lookup: the value, held, or a null object for a missing key (throws when the
// key's hash or comparison fails). The value stays alive whatever code runs afterwards,
// the key's own __eq__ during the lookup included, even if the dict drops or replaces it.
inline nb::object dict_get(nb::handle dict, nb::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *v;
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &v) < 0)
        throw nb::python_error();
    return nb::steal(v);
#else
    // held before anything else can run: the borrowed answer is still the dict's own
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(v);
#endif
}

// The value of `key` in `mapping` (a dict, or any object with `in` and `[]`), held, or a
// null object when the key is absent. The caller holds `mapping`: code that the lookup
// runs (a key's __eq__, the mapping's own methods) may drop it from wherever it was read.
// A mapping that makes a new value at each read gives the one read here.
inline nb::object mapping_find(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr()))
        return dict_get(mapping, key);
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0)
        throw nb::python_error();
    if (!has)
        return nb::object();
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

// The global `key` (a str) of a module's namespace `globals` (its dict), held: what the
// module's own code reads under that name, so a caller who rebinds it is heard. A name the
// namespace lacks raises the host's NameError; a failing lookup (a colliding key's __eq__)
// raises its own error.
nb::object global_of(nb::handle globals, nb::handle key);
// The same for a name given as text.
nb::object global_of(nb::handle globals, const char *name);

// Item i of a list, held (i in range, checked by the caller against the current size):
// the list may drop it as soon as other code runs.
inline nb::object list_get(nb::handle list, Py_ssize_t i) {
    return nb::borrow(PyList_GET_ITEM(list.ptr(), i));
}

inline void dict_store(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

inline bool dict_has(nb::handle dict, nb::handle key) {
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// `key in mapping` and `mapping[key] = value` for a dict or any mapping a user may set in
// its place (the host's protocols; a dict by its own calls).
inline bool mapping_has(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr()))
        return dict_has(mapping, key);
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

inline void mapping_store(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyDict_Check(mapping.ptr()))
        dict_store(mapping, key, value);
    else if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

inline PyObject *float_zero() {
    static PyObject *zero = PyFloat_FromDouble(0.0);
    return zero;
}

// The sign of a host int (-1, 0 or 1), whatever its size.
inline int long_sign(PyObject *v) {
#if PY_VERSION_HEX >= 0x030C0000
    // most ints fit a machine word: read without a conversion
    if (PyUnstable_Long_IsCompact((PyLongObject *)v)) {
        Py_ssize_t c = PyUnstable_Long_CompactValue((PyLongObject *)v);
        return (c > 0) - (c < 0);
    }
#endif
    int overflow = 0;
    long c = PyLong_AsLongAndOverflow(v, &overflow);
    if (overflow)
        return overflow;
    if (c == -1 && PyErr_Occurred())
        throw nb::python_error();
    return (c > 0) - (c < 0);
}

// The host's `value != 0.0` taken for truth: 0, 0.0, -0.0 and False are zero, NaN is not.
inline bool is_nonzero(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_CheckExact(v))
        return PyFloat_AS_DOUBLE(v) != 0.0;
    if (PyLong_CheckExact(v))
        return long_sign(v) != 0;
    int r = PyObject_RichCompareBool(v, float_zero(), Py_NE);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// Whether a term the linear and quadratic backends cannot build may be left out: its
// coefficient is equal to 0 under the host's equality (0, 0.0, -0.0 and False are; NaN is
// not). A value with no single truth value (an array) is not zero; any other error of the
// comparison propagates.
inline bool is_zero_coefficient(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_CheckExact(v))
        return PyFloat_AS_DOUBLE(v) == 0.0;
    if (PyLong_CheckExact(v))
        return long_sign(v) == 0;
    int r = PyObject_RichCompareBool(v, float_zero(), Py_EQ);
    if (r < 0) {
        if (!no_single_truth_value())
            throw nb::python_error();
        return false;
    }
    return r == 1;
}

// float(value) as the host converts it for a C double.
inline double as_double(nb::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

inline nb::object py_float(double d) { return steal_or_throw(PyFloat_FromDouble(d)); }
inline nb::object py_long(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }

// A real host function `name(params)` of module `m` whose body calls `impl(call_args)`:
// it gives the host's own argument handling (keyword-only options, introspectable
// defaults, the host's argument-count messages) in front of a C++ implementation.
// `globals` supplies the names the parameter defaults refer to; `qualname` may name a
// class method ("Cls.meth").
nb::object python_shell(nb::handle m, const char *name, const char *qualname,
                        const char *params, const char *call_args, nb::handle impl,
                        nb::dict globals, const char *doc);

} // namespace ft

namespace ft {

// For a C++ function bound as a method or class method: the receiver (args[0]) and the
// rest of the positional arguments, as the function's own argument tuple.
inline nb::args split_receiver(const nb::args &args, const char *fname, size_t nmax,
                               nb::handle *receiver) {
    if (PyTuple_GET_SIZE(args.ptr()) < 1)
        raise_arg_count(fname, 0, nmax, 0);
    *receiver = args[0];
    return nb::steal<nb::args>(steal_or_throw(
        PyTuple_GetSlice(args.ptr(), 1, PyTuple_GET_SIZE(args.ptr()))).release());
}

} // namespace ft
