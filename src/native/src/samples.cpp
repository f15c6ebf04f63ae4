#include "ft/samples.hpp"

#include <string>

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

namespace {

std::string count_text(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The `which` ("row", "column") indexes of the nonzero entries, as tolist() gave them: a
// list or a tuple of ints (numpy's integers too). Each item is held while it converts (an
// __index__ of the user's may change the list), and the size is read again at each step.
std::vector<Py_ssize_t> indexes(nb::handle seq, const char *which) {
    PyObject *s = seq.ptr();
    const bool list = PyList_Check(s);
    if (!list && !PyTuple_Check(s))
        raise_error(PyExc_TypeError, std::string("the ") + which +
                                         " indexes of the sample array's nonzero entries are " +
                                         kind_text(seq) + ", not a list of ints");
    std::vector<Py_ssize_t> out;
    for (Py_ssize_t k = 0;; ++k) {
        interrupt_point();
        if (k >= (list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s)))
            break;
        nb::object item = nb::borrow(list ? PyList_GET_ITEM(s, k) : PyTuple_GET_ITEM(s, k));
        if (!index_like(item))
            raise_error(PyExc_TypeError,
                        std::string("the ") + which +
                            " indexes of the sample array's nonzero entries hold " +
                            text_of(nb::repr(item)) + " (" + kind_text(item) + "), not an int");
        // an index beyond Py_ssize_t clips to its bound, which the range check refuses
        Py_ssize_t v = PyNumber_AsSsize_t(item.ptr(), nullptr);
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        out.push_back(v);
    }
    return out;
}

} // namespace

// Converted through a handle: from the attribute proxy itself, nanobind would only relabel
// the sample set's own label container as a list.
RecordSamples::RecordSamples(nb::handle sampleset, nb::handle record)
    : variables_(nb::handle(nb::object(sampleset.attr("variables")))) {
    nb::object arr = record.attr("sample");
    nrows_ = PyObject_Length(arr.ptr());
    if (nrows_ < 0)
        throw nb::python_error();
    // One pass of numpy over the whole array: the nonzeros come in row-major order.
    nb::object np = import("numpy");
    nb::object nz = np.attr("nonzero")(arr);
    Py_ssize_t axes = PyObject_Length(nz.ptr());
    if (axes < 0)
        throw nb::python_error();
    if (axes != 2)
        raise_error(PyExc_ValueError, "the sample array's nonzero() gave " +
                                          count_text((size_t)axes, "index array", "index arrays") +
                                          ", not 2 (rows and columns)");
    nb::object rows = steal_or_throw(PySequence_GetItem(nz.ptr(), 0));
    nb::object cols = steal_or_throw(PySequence_GetItem(nz.ptr(), 1));
    nb::object values = arr[nb::make_tuple(rows, cols)];
    rows_ = indexes(rows.attr("tolist")(), "row");
    cols_ = indexes(cols.attr("tolist")(), "column");

    const size_t nnz = rows_.size();
    if (cols_.size() != nnz)
        raise_error(PyExc_ValueError, "the sample array's nonzero entries have " +
                                          count_text(nnz, "row index", "row indexes") + " but " +
                                          count_text(cols_.size(), "column index", "column indexes"));
    // row() pairs them with the entries while the decoder runs code (a label's hash, its
    // subscripts' iteration) that could change a sequence the sample array kept: they are
    // read once into a tuple. A numpy array that numpy's own indexing made of a numpy
    // sample array is kept as it is, its scalars made as they are read (no code of the
    // user's holds it, and numpy resizes no array that is referenced elsewhere).
    nb::object ndarray = np.attr("ndarray");
    own_array_ = Py_TYPE(arr.ptr()) == (PyTypeObject *)ndarray.ptr() &&
                 Py_TYPE(values.ptr()) == (PyTypeObject *)ndarray.ptr();
    values_ = own_array_ ? values : steal_or_throw(PySequence_Tuple(values.ptr()));
    const Py_ssize_t nvalues =
        own_array_ ? PyObject_Length(values_.ptr()) : PyTuple_GET_SIZE(values_.ptr());
    if (nvalues < 0)
        throw nb::python_error();
    if ((size_t)nvalues != nnz)
        raise_error(PyExc_ValueError, "the sample array gave " +
                                          count_text((size_t)nvalues, "value", "values") +
                                          " for its " +
                                          count_text(nnz, "nonzero entry", "nonzero entries"));
    // Within the array (a column beyond the sample set's labels is refused where its label
    // is read), and in the row-major order that row() reads them in.
    auto entry = [](Py_ssize_t r, Py_ssize_t c) {
        return "(" + std::to_string(r) + ", " + std::to_string(c) + ")";
    };
    for (size_t k = 0; k < nnz; ++k) {
        const Py_ssize_t r = rows_[k], c = cols_[k];
        if (r < 0 || r >= nrows_)
            raise_error(PyExc_ValueError, "the sample array's nonzero entry " + entry(r, c) +
                                              " lies outside its " +
                                              count_text((size_t)nrows_, "row", "rows"));
        if (c < 0)
            raise_error(PyExc_ValueError, "the sample array's nonzero entry " + entry(r, c) +
                                              " has a negative column");
        if (k > 0 && (r < rows_[k - 1] || (r == rows_[k - 1] && c <= cols_[k - 1])))
            raise_error(PyExc_ValueError,
                        "the sample array's nonzero entries are not in row-major order: " +
                            entry(r, c) + " follows " + entry(rows_[k - 1], cols_[k - 1]));
    }
}

void check_record_column(Py_ssize_t array_rows, Py_ssize_t length, const char *name) {
    if (length < 0)
        throw nb::python_error();
    if (length != array_rows)
        raise_error(PyExc_ValueError, "the sample set's sample array has " +
                                          count_text((size_t)array_rows, "row", "rows") +
                                          " but its \"" + name + "\" column has " +
                                          std::to_string(length));
}

} // namespace ft
