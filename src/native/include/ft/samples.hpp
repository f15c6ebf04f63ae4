// The samples of a dimod sample set read in its record order, for the decoders that pair
// every sample with its own energy and occurrence count.
#pragma once
#include "ft/checks.hpp"
#include "ft/interop.hpp"
#include "ft/pyutil.hpp"

#include <vector>

namespace ft {

// Whether `obj` is a dimod SampleSet. Its samples() come sorted by energy while its record
// columns (energy, num_occurrences, is_feasible) keep the record's order, so a decoder reads
// its sample array instead. dimod is looked up among the loaded modules only: while it is
// not loaded, no object is one of its sample sets.
bool is_dimod_sampleset(nb::handle obj);

// A decoder pairs row r of a record's sample array (`array_rows` rows) with item r of the
// record's column `name`, whose length (or -1 with the host's error set, as PyObject_Length
// gives it) is `length`: a column of more or fewer rows is refused with both counts.
void check_record_column(Py_ssize_t array_rows, Py_ssize_t length, const char *name);

// The nonzero entries of a dimod sample set's sample array, row by row in record order.
// The row, column and value of every entry are read (and checked) once, into C++ vectors
// and storage of our own: a subclass or a sample array of the user's own decides what they
// hold, and code that runs while the rows are read cannot change them.
class RecordSamples {
public:
    // `record` is the sample set's record as the caller read it: a caller that pairs these
    // rows with the record's other columns reads both from that one record.
    RecordSamples(nb::handle sampleset, nb::handle record);

    // The label of every column of the sample array (the sample set's `variables`).
    const nb::list &variables() const { return variables_; }
    // The label of column `column`, held (the labels are our own copy, but the caller
    // runs a label's hash, which may run code). A sample array wider than the labels is
    // refused.
    nb::object variable(Py_ssize_t column) const {
        if (column < 0 || column >= PyList_GET_SIZE(variables_.ptr()))
            raise_value_error("The sample set has fewer variables than its sample array has columns.");
        return list_get(variables_, column);
    }
    // The number of rows.
    Py_ssize_t size() const { return nrows_; }

    // Calls f(column, value) for every nonzero entry of row `r` in column order, the value
    // as the array holds it (a numpy scalar). Rows are read in increasing order, each once.
    template <class F> void row(Py_ssize_t r, F &&f) {
        for (; next_ < rows_.size() && rows_[next_] == r; ++next_) {
            interrupt_point();
            const Py_ssize_t k = (Py_ssize_t)next_;
            f(cols_[next_], own_array_ ? steal_or_throw(PySequence_GetItem(values_.ptr(), k))
                                       : nb::borrow(PyTuple_GET_ITEM(values_.ptr(), k)));
        }
    }

private:
    nb::list variables_;
    // The values of the nonzeros, in their order: a tuple, or the numpy array that numpy's
    // indexing of a numpy sample array made (see the constructor).
    nb::object values_;
    bool own_array_ = false;
    std::vector<Py_ssize_t> rows_, cols_; // their rows (ascending) and columns
    Py_ssize_t nrows_ = 0;
    size_t next_ = 0;
};

} // namespace ft
