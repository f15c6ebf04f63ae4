// Lookups into the instance data, with failed lookups turned into SubstituteError, and the
// check that the data hold what the model's placeholders read.
#include "ft/givens.hpp"
#include "ft/checks.hpp"
#include "ft/ndarray.hpp"
#include "ft/pyutil.hpp"
#include <cstring>
#include <string>
#include <vector>

namespace ft {

// Reads named values out of a Givens object, asking tensor_data first and turning to jagged_data
// for names not found there. get_value and get_length run their subscripts inside guarded, so a
// bad index or key surfaces as a substitute error while other Python errors pass unchanged.
// follows_reads replays recorded reads against the present data to tell whether an evaluated shape
// still holds. check_placeholder_data takes the two mappings in the same order and refuses data
// whose type or nesting does not fit a placeholder's ndim.
void require_givens() { import("formara_transpiler.core.givens"); }

Givens &givens_ref(nb::handle obj) { return nb::cast<Givens &>(obj); }

namespace {

// Runs a lookup; IndexError and KeyError become SubstituteError with the error as cause.
template <class F> auto guarded(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error &e) {
        const char *prefix = nullptr;
        // Subclasses match too, so an error derived from KeyError is reported under the plain
        // KeyError prefix.
        if (e.matches(PyExc_IndexError))
            prefix = "IndexError: ";
        else if (e.matches(PyExc_KeyError))
            prefix = "KeyError: ";
        if (!prefix)
            throw;
        // The caught error serves as text, cause and context at once. The str of KeyError('x')
        // keeps its quotes, so the message becomes KeyError: 'x'.
        nb::object err = nb::borrow(e.value());
        raise_substitute_error(prefix + text_of(err), err, err);
    }
}

// Applies the subscripts one at a time: (1, 2) gives value[1][2], and an empty tuple gives the
// value itself. subscripts must be a tuple, as the macros read it without a check.
nb::object walk(nb::object value, nb::handle subscripts) {
    PyObject *t = subscripts.ptr();
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(t); i < n; ++i) {
        PyObject *v = PyObject_GetItem(value.ptr(), PyTuple_GET_ITEM(t, i));
        if (!v)
            throw nb::python_error();
        value = nb::steal(v);
    }
    return value;
}

// Passes the key whole in a single operation, so a tuple addresses several axes of an array at
// once, unlike walk.
nb::object item(nb::handle mapping, nb::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

} // namespace

// The shape must be the very object recorded, not an equal one. With no reads recorded there is
// nothing to verify, so the answer is false, as it is on the first read that differs.
bool EvaluatedShape::follows_reads(const Givens &g, PyObject *shape_now) const {
    if (shape.ptr() != shape_now || reads.empty() || !stamps_follow(g))
        return false;
    for (const DataRead &r : reads) {
        PyObject *o = r.held.ptr();
        switch (r.kind) {
        case DataRead::Kind::Double: {
            double d;
            int64_t bits;
            if (!ndarray_double_at(o, r.at, r.n, d))
                return false;
            // Compared as bits, not as numbers: a NaN with the same bits counts as unchanged,
            // while 0.0 and -0.0 count as different.
            std::memcpy(&bits, &d, sizeof bits);
            if (bits != r.value)
                return false;
            break;
        }
        case DataRead::Kind::Int64: {
            int64_t i;
            if (!ndarray_int64_at(o, r.at, r.n, i) || i != r.value)
                return false;
            break;
        }
        case DataRead::Kind::Item: {
            // Whatever is not an exact list is read as a tuple without a check, so the recorded
            // holder must be one of the two.
            bool list = PyList_CheckExact(o);
            Py_ssize_t size = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
            // A negative index counts from the present end: with size 3, -1 becomes 2, and -4
            // becomes -1, which is out of range and leaves now null.
            int64_t i = r.at[0] < 0 ? r.at[0] + size : r.at[0];
            PyObject *now = nullptr;
            if (i >= 0 && i < size)
                now = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
            // Identity decides: an equal but different object in that place is a change.
            if (now != r.item.ptr())
                return false;
            break;
        }
        case DataRead::Kind::Length:
            if ((PyList_CheckExact(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)) != r.value)
                return false;
            break;
        case DataRead::Kind::NoneFixed: {
            PyObject *fixed = g.fixed_variables.ptr();
            // Holds while fixed_variables is exactly a dict and empty; a subclass of dict already
            // answers false.
            if (!PyDict_CheckExact(fixed) || PyDict_GET_SIZE(fixed) != 0)
                return false;
            break;
        }
        }
    }
    return true;
}

// Each read holds the dict it reads from: the code it may run (a key's __eq__, a mapping's
// methods) can assign the field anew, which releases the dict it held.

nb::object Givens::get_value(nb::handle name, nb::handle subscripts) const {
    return guarded([&]() -> nb::object {
        nb::object tensor = tensor_data;
        // A name in tensor_data hides the same name in jagged_data. The array gets the subscripts
        // as one tuple; nested lists get them one by one through walk.
        if (nb::object arr = mapping_find(tensor, name); arr.is_valid())
            return item(arr, subscripts);
        nb::object jagged = jagged_data;
        return walk(item(jagged, name), subscripts);
    });
}

Py_ssize_t Givens::get_length(nb::handle name, nb::handle subscripts, Py_ssize_t axis) const {
    return get_length(name, subscripts, nb::int_(axis));
}

// Measures what is left after the subscripts: an array of shape (4, 5, 6) with subscripts (1,)
// leaves (5, 6), so axis 0 gives 5. An axis beyond that shape is an IndexError and becomes a
// substitute error.
Py_ssize_t Givens::get_length(nb::handle name, nb::handle subscripts, nb::handle axis) const {
    nb::object tensor = tensor_data;
    if (nb::object arr = mapping_find(tensor, name); arr.is_valid()) {
        return guarded([&]() -> Py_ssize_t {
            nb::object sel = item(arr, subscripts);
            nb::object shape = sel.attr("shape");
            nb::object len = item(shape, axis);
            return nb::cast<Py_ssize_t>(len);
        });
    }
    // Python equality is used, so False passes as 0 too; the comparison can itself raise, which
    // gives a negative result.
    int is_zero = PyObject_RichCompareBool(axis.ptr(), nb::int_(0).ptr(), Py_EQ);
    if (is_zero < 0)
        throw nb::python_error();
    // Rows of a nested list may differ in length, so only the outermost axis of the selected part
    // has one length.
    if (!is_zero)
        raise_substitute_error("JaggedArray can not get length of axis " + text_of(axis));
    return guarded([&]() -> Py_ssize_t {
        nb::object jagged = jagged_data;
        nb::object v = walk(item(jagged, name), subscripts);
        Py_ssize_t n = PyObject_Length(v.ptr());
        if (n < 0)
            throw nb::python_error();
        return n;
    });
}

} // namespace ft

// --- what the placeholders need of the data -------------------------------------------

namespace ft {

namespace {

// A single real number: what arithmetic on the data can take (bool counts as 0 or 1).
bool is_number(nb::handle o) {
    double ignored;
    return real_number(o, ignored);
}

// Judged by attributes, not by class, so numpy scalars count as arrays with ndim 0.
bool is_array(nb::handle o) { return has_attribute(o, "ndim") && has_attribute(o, "dtype"); }

// The ndim test keeps out zero-dimensional arrays and numpy scalars, which have no entries to
// walk.
bool is_row(nb::handle o) {
    return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()) ||
           (is_array(o) && nb::cast<long>(o.attr("ndim")) > 0);
}

std::string path_text(const std::vector<Py_ssize_t> &path) {
    std::string out = "[";
    for (size_t k = 0; k < path.size(); ++k)
        out += (k ? ", " : "") + std::to_string(path[k]);
    return out + "]";
}

// What one placeholder demands of its data. dense judges an array by dtype and axes, jagged walks
// nested rows; both return quietly when the data fit and leave through fail otherwise.
struct PlaceholderData {
    std::string name;
    long ndim;

    // Callers pass TypeError where the kind of data is wrong and ValueError where only the number
    // of dimensions is.
    [[noreturn]] void fail(PyObject *exc, const std::string &given) const {
        std::string msg = "Placeholder `" + name + "` is used with " + std::to_string(ndim) +
                          (ndim == 1 ? " dimension" : " dimensions") + " but was given " + given +
                          "; instance data are numbers, arrays or (nested) lists of numbers";
        PyErr_SetString(exc, msg.c_str());
        throw nb::python_error();
    }

    // Element types come before the axis count, so an array wrong in both gets the TypeError.
    void dense(nb::handle arr) const {
        std::string kind = text_of(arr.attr("dtype").attr("kind"));
        long nd = nb::cast<long>(arr.attr("ndim"));
        nb::object shape = arr.attr("shape");
        if (kind == "O") {
            // numpy keeps what it cannot type as objects (a dict, None, a big int): each
            // must be a number
            if (nd == 0) {
                nb::object value = arr.attr("item")();
                if (!is_number(value))
                    fail(PyExc_TypeError, kind_text(value));
            } else {
                // ravel leaves a single axis, so one loop reaches the elements whatever the
                // array's shape.
                nb::object flat = arr.attr("ravel")().attr("tolist")();
                for (nb::handle value : flat)
                    if (!is_number(value))
                        fail(PyExc_TypeError, "an array of shape " + text_of(shape) +
                                                  " holding " + kind_text(value));
            }
        } else if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
            if (nd == 0)
                fail(PyExc_TypeError, kind_text(arr.attr("item")()));
            std::string of = kind == "U" ? "str" : kind == "S" ? "bytes" : kind == "c" ? "complex"
                                                                  : text_of(arr.attr("dtype"));
            fail(PyExc_TypeError, "an array of shape " + text_of(shape) + " of " + of);
        }
        if (nd != ndim)
            fail(PyExc_ValueError, nd == 0 ? "a single number"
                                           : "an array of shape " + text_of(shape));
    }

    // path holds the indices down to value, so its length is the level. Numbers must stand exactly
    // at level ndim, with rows above. For ndim 2, [[1, 2], [3]] passes despite uneven rows, while
    // [1, [2]] fails at entry [0], a number at level 1.
    void jagged(nb::handle value, std::vector<Py_ssize_t> &path) const {
        long level = (long)path.size();
        if (level == ndim) {
            if (is_number(value))
                return;
            if (is_row(value))
                fail(PyExc_ValueError, "a nested list whose entry " + path_text(path) +
                                           " is a list, deeper than it is used");
            fail(PyExc_TypeError, "a nested list whose entry " + path_text(path) + " is " +
                                      kind_text(value));
        }
        if (!is_row(value)) {
            if (is_number(value))
                fail(PyExc_ValueError, "a nested list whose entry " + path_text(path) +
                                           " is a number where a list is needed");
            // An empty path means the data as a whole are of the wrong kind, so the text names
            // that kind alone.
            fail(PyExc_TypeError, (path.empty() ? std::string("") : "a nested list whose entry " +
                                                                      path_text(path) + " is ") +
                                      kind_text(value));
        }
        // The new list holds its own references, so Python code run by the checks cannot pull
        // entries away during the loop.
        nb::object items = steal_or_throw(PySequence_List(value.ptr()));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t k = 0; k < n; ++k) {
            path.push_back(k);
            jagged(PyList_GET_ITEM(items.ptr(), k), path);
            // One vector serves the whole walk, so each entry must take its index off again before
            // the next. A throw skips this, but the caller then drops the path.
            path.pop_back();
        }
    }
};

} // namespace

void check_placeholder_data(nb::handle givens, nb::handle placeholders) {
    Givens &g = givens_ref(givens);
    // (name, ndim) pairs checked already: a placeholder is listed once per use
    nb::set seen;
    for (nb::handle ph : placeholders) {
        nb::object name = ph.attr("name");
        long ndim = nb::cast<long>(ph.attr("ndim"));
        nb::object use = nb::make_tuple(name, ndim);
        // The pair is the key: one name used with ndim 1 and with ndim 2 is checked once for each.
        if (seen.contains(use))
            continue;
        seen.add(use);
        PlaceholderData check{text_of(name), ndim};
        nb::object tensor = g.tensor_data;
        if (nb::object arr = mapping_find(tensor, name); arr.is_valid()) {
            check.dense(arr);
        } else {
            nb::object jagged = g.jagged_data;
            // A name found in neither mapping passes without an error here.
            if (nb::object v = mapping_find(jagged, name); v.is_valid()) {
                std::vector<Py_ssize_t> path;
                check.jagged(v, path);
            }
        }
    }
}

} // namespace ft
