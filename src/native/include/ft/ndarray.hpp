// Direct reads of numpy arrays on the hot paths of substitution (an element of a float64
// array, a length), without creating the index views and scalars that the host's
// indexing would. Each read answers false when it is not sure to give what the host's
// indexing gives; the caller then indexes through the host.
#pragma once
#include "ft/interop.hpp"
#include <cstdint>

namespace ft {

// arr[idx] when `arr` is exactly a numpy.ndarray of native float64 with `n` dimensions
// and every index is in range (no wrap-around).
bool ndarray_double_at(PyObject *arr, const int64_t *idx, int n, double &out);
// Same for an int64 array (native byte order).
bool ndarray_int64_at(PyObject *arr, const int64_t *idx, int n, int64_t &out);

// arr[idx].shape[axis] when `arr` is exactly a numpy.ndarray, the `n` indices are in
// range and 0 <= axis < ndim - n.
bool ndarray_length(PyObject *arr, const int64_t *idx, int n, Py_ssize_t axis, Py_ssize_t &out);

} // namespace ft
