#include "ft/samples.hpp"

namespace ft {

bool is_dimod_sampleset(nb::handle obj) {
    nb::object name = steal_or_throw(PyUnicode_FromString("dimod"));
    PyObject *dimod = PyImport_GetModule(name.ptr());
    if (!dimod) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return false;
    }
    nb::object cls = nb::steal(dimod).attr("SampleSet");
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

RecordSamples::RecordSamples(nb::handle sampleset) {
    // Converted through a handle: from the attribute proxy itself, nanobind would only
    // relabel the sample set's own label container as a list.
    nb::object labels = sampleset.attr("variables");
    variables_ = nb::list(nb::handle(labels));
    nb::object arr = sampleset.attr("record").attr("sample");
    nrows_ = PyObject_Length(arr.ptr());
    if (nrows_ < 0)
        throw nb::python_error();
    // One pass of numpy over the whole array: the nonzeros come in row-major order.
    nb::object nz = import("numpy").attr("nonzero")(arr);
    nb::object rows = nz[0], cols = nz[1];
    values_ = arr[nb::make_tuple(rows, cols)];
    rows_ = rows.attr("tolist")();
    cols_ = cols.attr("tolist")();
    nnz_ = PyList_GET_SIZE(rows_.ptr());
}

} // namespace ft
