// Direct reads of numpy arrays; see ndarray.hpp. The object layouts below are numpy's
// stable public ones (array: data, nd, dimensions, strides, base, descr; descriptor:
// scalar type, kind, type char, byte order); they are checked once against an array
// made by numpy, and the reads stay off when anything disagrees.
#include "ft/ndarray.hpp"
#include <cstring>

namespace ft {

namespace {

struct ArrayLayout {
    PyObject_HEAD
    char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
};

struct DescrLayout {
    PyObject_HEAD
    PyTypeObject *typeobj;
    char kind, type, byteorder;
};

struct Numpy {
    bool usable = false;
    PyTypeObject *ndarray = nullptr, *float64 = nullptr, *int64 = nullptr;
};

Numpy &numpy() {
    static Numpy np;
    static bool checked = false;
    if (checked)
        return np;
    checked = true;
    nb::object m = import("numpy");
    nb::object a = m.attr("arange")(6, nb::arg("dtype") = m.attr("float64")).attr("reshape")(2, 3);
    auto *f = (ArrayLayout *)a.ptr();
    nb::object dtype = a.attr("dtype");
    auto *d = (DescrLayout *)dtype.ptr();
    nb::object iface = a.attr("__array_interface__");
    Py_ssize_t addr = nb::cast<Py_ssize_t>(iface["data"][nb::int_(0)]);
    PyTypeObject *nd = (PyTypeObject *)m.attr("ndarray").ptr();
    PyTypeObject *f64 = (PyTypeObject *)m.attr("float64").ptr();
    np.usable = Py_TYPE(a.ptr()) == nd && f->nd == 2 && f->dimensions[0] == 2 &&
                f->dimensions[1] == 3 && f->strides[0] == 24 && f->strides[1] == 8 &&
                (Py_ssize_t)f->data == addr && f->descr == dtype.ptr() && d->typeobj == f64 &&
                d->byteorder == '=';
    if (np.usable) {
        np.ndarray = (PyTypeObject *)nb::handle((PyObject *)nd).inc_ref().ptr();
        np.float64 = (PyTypeObject *)nb::handle((PyObject *)f64).inc_ref().ptr();
        np.int64 = (PyTypeObject *)nb::object(m.attr("int64")).release().ptr();
    }
    return np;
}

// The array's fields when it is exactly an ndarray and the indices select in range.
ArrayLayout *in_range(PyObject *arr, const int64_t *idx, int n) {
    Numpy &np = numpy();
    if (!np.usable || Py_TYPE(arr) != np.ndarray)
        return nullptr;
    auto *f = (ArrayLayout *)arr;
    if (n > f->nd)
        return nullptr;
    for (int i = 0; i < n; ++i)
        if (idx[i] < 0 || idx[i] >= f->dimensions[i])
            return nullptr;
    return f;
}

} // namespace

namespace {
// The address of the element at `idx` (one index per dimension) of an array of numpy's
// scalar type `type` in native byte order, or null.
const char *element_at(PyObject *arr, const int64_t *idx, int n, PyTypeObject *type) {
    ArrayLayout *f = in_range(arr, idx, n);
    if (!f || f->nd != n)
        return nullptr;
    auto *d = (DescrLayout *)f->descr;
    if (d->typeobj != type || d->byteorder != '=')
        return nullptr;
    const char *p = f->data;
    for (int i = 0; i < n; ++i)
        p += idx[i] * f->strides[i];
    return p;
}
} // namespace

bool ndarray_double_at(PyObject *arr, const int64_t *idx, int n, double &out) {
    const char *p = element_at(arr, idx, n, numpy().float64);
    if (!p)
        return false;
    std::memcpy(&out, p, sizeof(double));
    return true;
}

bool ndarray_int64_at(PyObject *arr, const int64_t *idx, int n, int64_t &out) {
    const char *p = element_at(arr, idx, n, numpy().int64);
    if (!p || ((DescrLayout *)((ArrayLayout *)arr)->descr)->kind != 'i')
        return false;
    std::memcpy(&out, p, sizeof(int64_t));
    return true;
}

bool ndarray_length(PyObject *arr, const int64_t *idx, int n, Py_ssize_t axis, Py_ssize_t &out) {
    ArrayLayout *f = in_range(arr, idx, n);
    if (!f || axis < 0 || axis >= f->nd - n)
        return false;
    out = f->dimensions[n + axis];
    return true;
}

} // namespace ft
