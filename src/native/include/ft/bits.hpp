// The value of an integer written as weighted bits: offset + sum over the keys of
// weight * product of the bits (absent bits count as 0), with the host's arithmetic.
// Shared by the integer coders and the decoding of binary samples.
#pragma once
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"

namespace ft {

namespace detail {
// Exact ints below 2^53 and exact floats: the host's int/float arithmetic on them gives
// the same values as doubles do.
inline bool plain_number(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || v > (1LL << 53) || v < -(1LL << 53))
            return false;
        out = (double)v;
        return true;
    }
    return false;
}

inline bool decode_bits_fast(nb::handle bit_string, nb::handle bit_coeff, double constant,
                             double &out) {
    double sum = 0.0;
    // a key of the bits compared during a lookup may change the weights: the walk holds
    // what it reads and ends as the host's loop over them would
    bool plain = for_items_while(bit_coeff, [&](nb::handle k, nb::handle w) {
        double term;
        if (!plain_number(w.ptr(), term) || !PyTuple_CheckExact(k.ptr()))
            return false;
        Py_ssize_t n = PyTuple_GET_SIZE(k.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *bit = dict_lookup(bit_string, PyTuple_GET_ITEM(k.ptr(), i));
            double b = 0.0;
            if (bit && !plain_number(bit, b))
                return false;
            term *= b;
        }
        sum += term;
        return true;
    });
    if (!plain)
        return false;
    out = sum + constant;
    return true;
}
} // namespace detail

inline nb::object decode_bits(nb::handle bit_string, nb::handle bit_coeff, double constant) {
    double fast;
    if (detail::decode_bits_fast(bit_string, bit_coeff, constant, fast))
        return py_float(fast);
    nb::object zero = py_long(0);
    nb::object sum = zero;
    dict_for_each(bit_coeff, [&](nb::handle key, nb::handle weight) {
        nb::object term = nb::borrow(weight);
        nb::object ids = steal_or_throw(PySequence_Fast(key.ptr(), "key must be iterable"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(ids.ptr());
        PyObject **items = PySequence_Fast_ITEMS(ids.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            // held: the product may run code that changes the bits
            nb::object bit = dict_get(bit_string, items[i]);
            term = num_mul(term, bit.is_valid() ? bit : zero);
        }
        sum = num_add(sum, term);
    });
    return num_add(sum, py_float(constant));
}

} // namespace ft
