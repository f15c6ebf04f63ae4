// Polynomial value on a sparse sample. Plain floats and ints stay in doubles, which gives
// the very results of the host's float arithmetic; any other number (numpy scalars, a
// constant that is an array, ...) switches to the host's number protocol from there on.
#include "ft/tally.hpp"
#include "ft/npoly.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"

#include <cmath>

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

// The product of the sample's values of ids id_at(0), ..., id_at(n - 1) (borrowed id
// objects): `p` while it is plain float arithmetic, else the object `pobj`.
template <class IdAt>
void product(PyObject *sample, Py_ssize_t n, IdAt &&id_at, double &p, nb::object &pobj) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyDict_GetItemWithError(sample, id_at(i));
        if (!v) {
            if (PyErr_Occurred())
                throw nb::python_error();
            v = int_zero();
        }
        nb::object hold = nb::borrow(v);
        double d;
        if (!pobj.is_valid() && plain_double(v, d)) {
            p *= d;
            continue;
        }
        if (!pobj.is_valid())
            pobj = as_float(p);
        pobj = steal_or_throw(PyNumber_Multiply(pobj.ptr(), v));
    }
}

// Whether the product of a term's values (`p`, or the object `pobj` once set) is zero; a
// product without a single truth value (an array) is not.
bool product_is_zero(double p, const nb::object &pobj) {
    if (!pobj.is_valid())
        return p == 0.0;
    nb::object eq = steal_or_throw(PyObject_RichCompare(pobj.ptr(), int_zero(), Py_EQ));
    int r = PyObject_IsTrue(eq.ptr());
    if (r < 0) {
        if (no_single_truth_value())
            return false;
        throw nb::python_error();
    }
    return r == 1;
}

// Adds coefficient times the product into `sum`: `c` the coefficient's object, or null
// with its plain double in `cd`.
// (A variable at 0 makes its term 0 whatever the coefficient: see term_value.)
void add_product(Sum &sum, PyObject *c, double cd, double p, nb::object &pobj) {
    if (!pobj.is_valid() && (!c || plain_double(c, cd))) {
        sum.add_double(term_value(cd, p));
        return;
    }
    nb::object made;
    if (!c) {
        made = as_float(cd);
        c = made.ptr();
    }
    if (PyFloat_Check(c) && !std::isfinite(PyFloat_AS_DOUBLE(c)) && product_is_zero(p, pobj)) {
        made = num_beside_zero(Num::of(c)).py();
        c = made.ptr();
    }
    if (!pobj.is_valid())
        pobj = as_float(p);
    sum.add_object(steal_or_throw(PyNumber_Multiply(c, pobj.ptr())));
}

// Adds coefficient times the product of the key's sample values into `sum`.
void add_term(Sum &sum, PyObject *sample, PyObject *key, PyObject *c) {
    double p = 1.0;
    nb::object pobj; // set once the product leaves plain float arithmetic
    if (PyTuple_CheckExact(key)) {
        product(sample, PyTuple_GET_SIZE(key),
                [&](Py_ssize_t i) { return PyTuple_GET_ITEM(key, i); }, p, pobj);
    } else {
        nb::object it = steal_or_throw(PyObject_GetIter(key));
        while (true) {
            nb::object id = next_item(it);
            if (!id.is_valid())
                break;
            product(sample, 1, [&](Py_ssize_t) { return id.ptr(); }, p, pobj);
        }
    }
    add_product(sum, c, 0.0, p, pobj);
}

// The same for a native term.
void add_term(Sum &sum, PyObject *sample, const int64_t *ids, uint32_t n, const Num &c,
              IdObjects &id_objects) {
    double p = 1.0;
    nb::object pobj;
    product(sample, n, [&](Py_ssize_t i) { return id_objects.get(ids[i]); }, p, pobj);
    // host floats and ints are plain doubles; any other number goes as its object
    if (c.tag() == Num::Tag::Float || c.tag() == Num::Tag::Int)
        add_product(sum, nullptr, num_as_double(c), p, pobj);
    else
        add_product(sum, c.py().ptr(), 0.0, p, pobj);
}

} // namespace

nb::object tally_value(nb::handle sample, nb::handle poly) {
    nb::object constant, coeff;
    if (std::shared_ptr<const Terms> native = unread_terms_shared(poly)) {
        Sum sum;
        sum.obj = poly_ptr(poly)->constant;
        IdObjects id_objects((int64_t)(4 * native->id_count() + 1024));
        for_each_term(*native, [&](const int64_t *ids, uint32_t n, const Num &value) {
            add_term(sum, sample.ptr(), ids, n, value, id_objects);
        });
        return sum.result();
    }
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
        for_items(coeff, [&](nb::handle k, nb::handle v) { add_term(sum, s, k.ptr(), v.ptr()); });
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
