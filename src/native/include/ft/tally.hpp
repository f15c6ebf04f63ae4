// The value of a polynomial over variable ids on a sparse sample, by the host's number
// arithmetic: shared by the tally module and the evaluation of samples.
#pragma once
#include "ft/interop.hpp"
#include "ft/npoly.hpp"

#include <cmath>

namespace ft {

// The value of `poly` (anything with `constant` and `coeff`) on `sample`, a dict from id
// to value whose absent ids count as the integer 0. Terms are summed in map order, each
// product starting from 1.0; a polynomial without terms gives its constant as stored.
// Native terms are held for the call, whatever code the arithmetic runs.
nb::object tally_value(nb::handle sample, nb::handle poly);

// One term's value: its coefficient times the product `p` of its variables' values. A
// variable at 0 makes the term 0 whatever the coefficient, so that an infinite cost on an
// entry a sample leaves at 0 brings no NaN into the sample's value: a coefficient that is
// not finite then gives the zero that a finite one of its sign gives.
inline double term_value(double coeff, double p) {
    double t = coeff * p;
    if (__builtin_expect(t != t, 0) && p == 0.0)
        t = std::copysign(1.0, coeff) * p;
    return t;
}

// `v` as a double when it is a plain host number (float, int, bool) that the host would
// convert to a double in float arithmetic; false for anything else, or an int too large.
inline bool plain_double(PyObject *v, double &out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            // an int too large for a double: the host's own arithmetic takes it (and
            // raises this very error where it must)
            if (!PyErr_ExceptionMatches(PyExc_OverflowError))
                throw nb::python_error();
            PyErr_Clear();
            return false;
        }
        out = d;
        return true;
    }
    return false;
}

} // namespace ft
