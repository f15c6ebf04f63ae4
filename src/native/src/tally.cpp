// Polynomial value on a sparse sample. Plain floats and ints stay in doubles, which gives
// the very results of the host's float arithmetic; any other number (numpy scalars, a
// constant that is an array, ...) switches to the host's number protocol from there on.
#include "ft/tally.hpp"
#include "ft/poly.hpp"

namespace ft {

namespace {

nb::object as_float(double d) { return steal_or_throw(PyFloat_FromDouble(d)); }

// The running sum: a double while every step was plain float arithmetic, else an object.
struct Sum {
    nb::object obj;
    double acc = 0.0;
    bool in_double = false;

    void add_double(double t) {
        if (in_double) {
            acc += t;
            return;
        }
        double r;
        if (plain_double(obj.ptr(), r)) {
            acc = r + t;
            in_double = true;
            return;
        }
        obj = steal_or_throw(PyNumber_Add(obj.ptr(), as_float(t).ptr()));
    }
    void add_object(nb::handle t) {
        if (in_double) {
            obj = as_float(acc);
            in_double = false;
        }
        obj = steal_or_throw(PyNumber_Add(obj.ptr(), t.ptr()));
    }
    nb::object result() { return in_double ? as_float(acc) : obj; }
};

PyObject *int_zero() {
    static PyObject *zero = PyLong_FromLong(0);
    return zero;
}

// Adds coefficient times the product of the key's sample values into `sum`.
void add_term(Sum &sum, PyObject *sample, PyObject *key, PyObject *c) {
    double p = 1.0;
    nb::object pobj; // set once the product leaves plain float arithmetic
    auto times = [&](PyObject *id) {
        PyObject *v = PyDict_GetItemWithError(sample, id);
        if (!v) {
            if (PyErr_Occurred())
                throw nb::python_error();
            v = int_zero();
        }
        nb::object hold = nb::borrow(v);
        double d;
        if (!pobj.is_valid() && plain_double(v, d)) {
            p *= d;
            return;
        }
        if (!pobj.is_valid())
            pobj = as_float(p);
        pobj = steal_or_throw(PyNumber_Multiply(pobj.ptr(), v));
    };
    if (PyTuple_CheckExact(key)) {
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        for (Py_ssize_t i = 0; i < n; ++i)
            times(PyTuple_GET_ITEM(key, i));
    } else {
        nb::object it = steal_or_throw(PyObject_GetIter(key));
        while (true) {
            nb::object id = next_item(it);
            if (!id.is_valid())
                break;
            times(id.ptr());
        }
    }
    double cd;
    if (!pobj.is_valid() && plain_double(c, cd)) {
        sum.add_double(cd * p);
        return;
    }
    if (!pobj.is_valid())
        pobj = as_float(p);
    sum.add_object(steal_or_throw(PyNumber_Multiply(c, pobj.ptr())));
}

} // namespace

nb::object tally_value(nb::handle sample, nb::handle poly) {
    nb::object constant, coeff;
    if (SubstitutedExpression *p = poly_ptr(poly)) {
        constant = p->constant;
        coeff = p->coeff.dict();
    } else {
        constant = poly.attr("constant");
        coeff = poly.attr("coeff");
    }
    Sum sum;
    sum.obj = constant;
    PyObject *s = sample.ptr();
    // Only a plain dict may be walked by its table: a subclass (an OrderedDict that has
    // moved an entry) can keep another order, which changes the rounding of the sum.
    if (PyDict_CheckExact(coeff.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) {
            interrupt_point();
            nb::object kk = nb::borrow(k), vv = nb::borrow(v);
            add_term(sum, s, k, v);
        }
    } else {
        nb::object it = steal_or_throw(PyObject_GetIter(coeff.attr("items")().ptr()));
        while (true) {
            nb::object item = next_item(it);
            if (!item.is_valid())
                break;
            // unpack like `for key, c in coeff.items()`
            nb::object seq = steal_or_throw(PySequence_Tuple(item.ptr()));
            Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
            if (n != 2) {
                if (n > 2)
                    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
                else
                    PyErr_Format(PyExc_ValueError,
                                 "not enough values to unpack (expected 2, got %zd)", n);
                throw nb::python_error();
            }
            add_term(sum, s, PyTuple_GET_ITEM(seq.ptr(), 0), PyTuple_GET_ITEM(seq.ptr(), 1));
        }
    }
    return sum.result();
}

} // namespace ft
