// Checks of declared bounds, fixed values and backend inputs; see checks.hpp.
#include "ft/checks.hpp"
#include "ft/nodes.hpp"
#include "ft/pyutil.hpp"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace ft {

void raise_value_error(const std::string &message) { raise_error(PyExc_ValueError, message); }

std::string Place::text() const {
    std::string out = std::string("In ") + family;
    if (label.is_valid())
        out += " `" + text_of(label) + "` forall=" + text_of(nb::repr(index));
    return out;
}

bool finite_or_no_real(nb::handle value) {
    double d;
    return !real_number(value, d) || std::isfinite(d);
}

namespace {
std::string place_prefix(const std::string &where) { return where.empty() ? "" : where + ": "; }
} // namespace

void refuse_coefficient(const std::string &where, nb::handle key, const std::string &value,
                        const char *model) {
    raise_value_error(place_prefix(where) + "term " + text_of(nb::repr(key)) +
                      " has the coefficient " + value + "; " + model +
                      " takes finite coefficients only");
}

void refuse_nan_constant(const std::string &where, const char *model) {
    raise_value_error(place_prefix(where) +
                      "the constant is nan, which no solution satisfies or violates in " + model);
}

namespace {

// "str '3'", "list [1, 2]", "NoneType None": what the user gave, shortened.
std::string given_text(nb::handle value) {
    std::string repr = text_of(nb::repr(value));
    if (repr.size() > 60) {
        size_t cut = 57;
        while (cut > 0 && (repr[cut] & 0xC0) == 0x80) // not inside a character
            --cut;
        repr = repr.substr(0, cut) + "...";
    }
    return class_name(value) + " " + repr;
}

nb::object scratch_map() {
    return import("formara_transpiler.core.variable_map")
        .attr("VariableMap")(nb::dict(), 0, nb::dict(), nb::dict());
}

std::string kind_name(nb::handle node) {
    return text_of(nb::object(node.attr("kind")).attr("name"));
}

// An index entry as a long long; one beyond its range becomes the nearest end, which
// lies outside every shape all the same.
long long as_index(nb::handle v) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(steal_or_throw(PyNumber_Index(v.ptr())).ptr(),
                                               &overflow);
    if (i == -1 && PyErr_Occurred())
        throw nb::python_error();
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : i;
}

} // namespace

std::string entry_text(nb::handle name, nb::handle index) {
    std::string out = text_of(name);
    if (!PyTuple_Check(index.ptr()))
        return out + "[" + text_of(index) + "]";
    Py_ssize_t n = PyTuple_GET_SIZE(index.ptr());
    if (n == 0)
        return out;
    out += "[";
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i)
            out += ", ";
        out += text_of(PyTuple_GET_ITEM(index.ptr(), i));
    }
    return out + "]";
}

Py_ssize_t registered_id(nb::handle id, nb::handle name, nb::handle index) {
    nb::object exact;
    if (!PyLong_Check(id.ptr())) {
        if (!index_like(id))
            raise_error(PyExc_TypeError, "The id of " + entry_text(name, index) +
                                             " in the variable map must be an integer, got " +
                                             given_text(id) + ".");
        exact = steal_or_throw(PyNumber_Index(id.ptr()));
        id = exact;
    }
    Py_ssize_t value = PyLong_AsSsize_t(id.ptr());
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    return value;
}

bool real_number(nb::handle value, double &out) {
    PyObject *v = value.ptr();
    if (PyFloat_Check(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_Check(v)) {
        out = PyLong_AsDouble(v);
        if (out == -1.0 && PyErr_Occurred()) {
            // beyond the range of a double (the one error an int's conversion, which runs
            // no code of its own, can raise): still a number
            if (!PyErr_ExceptionMatches(PyExc_OverflowError))
                throw nb::python_error();
            PyErr_Clear();
            out = long_sign(v) < 0 ? -HUGE_VAL : HUGE_VAL;
        }
        return true;
    }
    if (PyUnicode_Check(v) || PyBytes_Check(v))
        return false;
    // numpy arrays: numeric kinds only, and one value (a 0-d array of text converts to
    // float all the same); numpy's scalars of text types are host strings, caught above
    static PyTypeObject *ndarray =
        (PyTypeObject *)nb::object(import("numpy").attr("ndarray")).release().ptr();
    if (PyObject_TypeCheck(v, ndarray)) {
        if (truth(value.attr("ndim")))
            return false;
        nb::object kind = nb::object(value.attr("dtype")).attr("kind");
        std::string k = text_of(kind);
        if (k == "O") // one object held by numpy (a big int): judged as itself
            return real_number(value.attr("item")(), out);
        if (k != "b" && k != "i" && k != "u" && k != "f")
            return false;
    } else {
        // a scalar: numpy's boolean, integer and floating ones, or a real number of the
        // host's numeric tower (a Fraction); a Decimal or another object with a float
        // conversion does not mix with floats in arithmetic
        static PyObject *real_types = [] {
            nb::object np = import("numpy");
            return nb::make_tuple(np.attr("bool_"), np.attr("integer"), np.attr("floating"),
                                  import("numbers").attr("Real"))
                .release()
                .ptr();
        }();
        int is_real = PyObject_IsInstance(v, real_types);
        if (is_real < 0)
            throw nb::python_error();
        if (!is_real)
            return false;
    }
    if (!PyType_GetSlot(Py_TYPE(v), Py_nb_float) && !PyType_GetSlot(Py_TYPE(v), Py_nb_index))
        return false;
    // the conversion runs the value's own code: what it raises is the user's to see
    out = as_double(value);
    return true;
}

nb::object entry_bound(nb::handle constant, nb::handle name, nb::handle index,
                       const char *which) {
    auto refuse = [&](const std::string &why) {
        raise_substitute_error(std::string("The ") + which + " of " + entry_text(name, index) +
                               " " + why);
    };
    nb::object value = nb::borrow(constant);
    Py_ssize_t n = PyTuple_Check(index.ptr()) ? PyTuple_GET_SIZE(index.ptr()) : 0;
    if (n > 0) {
        // an array bound has one value per entry: numpy's array of the constant, indexed
        static PyObject *np_array =
            nb::object(import("numpy").attr("array")).release().ptr();
        nb::object array = steal_or_throw(PyObject_CallOneArg(np_array, constant.ptr()));
        Py_ssize_t ndim = nb::cast<Py_ssize_t>(array.attr("ndim"));
        if (ndim != 0) {
            // an array shorter than the variable holds no bound for this entry
            PyObject *item = PyObject_GetItem(array.ptr(), index.ptr());
            if (!item) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError))
                    throw nb::python_error();
                PyErr_Clear();
                raise_substitute_error_as(PyExc_IndexError,
                                          std::string("the ") + which + " of " +
                                              entry_text(name, index) + " is an array of shape " +
                                              text_of(array.attr("shape")) +
                                              ", which holds no entry at " +
                                              text_of(nb::repr(index)));
            }
            value = nb::steal(item);
        } else {
            // one value for every entry: judged as the user gave it, registered as an array
            double d;
            if (!real_number(constant, d))
                refuse("must be a number, got " + given_text(constant) + ".");
            value = array;
        }
    }
    double d;
    if (!real_number(value, d))
        refuse("must be a number, got " + given_text(value) + ".");
    if (std::isnan(d))
        refuse("must be a number, got nan.");
    return value;
}

void check_fixed_values(nb::handle fixed, nb::handle variables, nb::handle data,
                        bool allow_unknown) {
    nb::object scratch;
    for_items(fixed, [&](nb::handle name, nb::handle entries) {
        // held: the node is used while code runs (its shape's substitution, a key's __eq__
        // in this very lookup), which may drop it from `variables`
        nb::object node = PyDict_Check(variables.ptr()) ? dict_get(variables, name) : nb::object();
        if (!node.is_valid()) {
            if (allow_unknown)
                return;
            raise_value_error("Fixed values are given for `" + text_of(name) +
                              "`, which is no decision variable of the problem.");
        }
        if (!scratch.is_valid())
            scratch = scratch_map();
        Ctx ctx(scratch, data);
        std::vector<int64_t> dims = shape_dims(shape_constants(node.attr("shape"), ctx, name), name);
        std::string kind = kind_name(node);
        for_items(entries, [&](nb::handle index, nb::handle value) {
            std::string entry = "Fixed value of " + entry_text(name, index) + ": ";
            Py_ssize_t n = PyTuple_Check(index.ptr()) ? PyTuple_GET_SIZE(index.ptr()) : -1;
            if (n != (Py_ssize_t)dims.size())
                raise_value_error("Fixed value of `" + text_of(name) + "` at index " +
                                  text_of(nb::repr(index)) + ": `" + text_of(name) + "` has " +
                                  std::to_string(dims.size()) +
                                  " dimension(s), so its index needs as many entries.");
            for (Py_ssize_t i = 0; i < n; ++i) {
                long long k = as_index(PyTuple_GET_ITEM(index.ptr(), i));
                if (k < 0 || (dims[i] != -1 && k >= dims[i]))
                    raise_value_error(entry + "the index lies outside the shape " +
                                      text_of(dims_tuple(dims)) + " of `" + text_of(name) + "`.");
            }
            double v;
            if (!real_number(value, v))
                raise_value_error(entry + "must be a number, got " + given_text(value) + ".");
            if (!std::isfinite(v))
                raise_value_error(entry + text_of(value) + " is not a finite number.");
            if (kind == "BINARY") {
                if (v != 0.0 && v != 1.0)
                    raise_value_error(entry + text_of(value) + " lies outside the domain of the "
                                      "binary variable `" + text_of(name) + "` (0 or 1).");
                return;
            }
            bool integer = kind == "INTEGER";
            if (integer && v != std::floor(v))
                raise_value_error(entry + text_of(value) + " is not a whole number, as the "
                                  "integer variable `" + text_of(name) + "` needs.");
            double lo, up;
            nb::object lc = poly_constant(substitute_expr(node.attr("lower"), scratch, data));
            nb::object uc = poly_constant(substitute_expr(node.attr("upper"), scratch, data));
            real_number(entry_bound(lc, name, index, "lower bound"), lo);
            real_number(entry_bound(uc, name, index, "upper bound"), up);
            if (v < lo || v > up)
                raise_value_error(entry + text_of(value) + " lies outside the bounds [" +
                                  double_text(lo) + ", " + double_text(up) + "] of the " +
                                  (integer ? "integer" : "continuous") + " variable `" +
                                  text_of(name) + "`.");
        });
    });
}

void check_compiled_instance(nb::handle value, const char *argname) {
    check_attributes(value, {"var_map", "objective", "constraint", "penalty", "problem"}, argname,
                     "CompiledInstance");
}

void check_samples(nb::handle value, const char *argname) {
    // one sample (a dict) where the samples belong would be walked as its ids
    if ((!PyType_GetSlot(Py_TYPE(value.ptr()), Py_tp_iter) && !PySequence_Check(value.ptr())) ||
        PyDict_Check(value.ptr()))
        raise_incorrect_type(value, "an iterable of samples", argname);
}

void refuse_continuous(nb::handle var_map, const char *backend) {
    nb::object bounds = var_map.attr("continuous_bound");
    for_items(bounds, [&](nb::handle name, nb::handle entries) {
        if (nb::len(entries) == 0)
            return;
        raise_value_error(std::string("The ") + backend + " takes binary and integer "
                          "variables only; `" + text_of(name) + "` is continuous. The "
                          "mixed-integer backend (transpile_linprog) takes continuous "
                          "variables.");
    });
}

std::pair<nb::object, nb::object> integer_domain(nb::handle lower_h, nb::handle upper_h,
                                                 nb::handle name, nb::handle index) {
    // held: judging them runs their code, which may drop them from the record they came from
    nb::object lower = nb::borrow(lower_h), upper = nb::borrow(upper_h);
    auto entry = [&]() {
        return name.is_valid() ? "the integer entry " + entry_text(name, index)
                               : std::string("an integer entry");
    };
    double lo, up;
    if (!real_number(lower, lo) || !real_number(upper, up) || std::isnan(lo) || std::isnan(up))
        raise_value_error("The bounds of " + entry() + " must be numbers, got " +
                          given_text(lower) + " and " + given_text(upper) + ".");
    if (std::isinf(lo) || std::isinf(up))
        raise_value_error("The binary encoding needs finite bounds; " + entry() + " has [" +
                          double_text(lo) + ", " + double_text(up) + "].");
    // whole bounds are taken as they are (large ones without a trip through double)
    nb::object lo_i = lo == std::floor(lo) ? steal_or_throw(PyNumber_Long(lower.ptr()))
                                           : py_long((long long)std::ceil(lo));
    nb::object up_i = up == std::floor(up) ? steal_or_throw(PyNumber_Long(upper.ptr()))
                                           : py_long((long long)std::floor(up));
    int empty = PyObject_RichCompareBool(lo_i.ptr(), up_i.ptr(), Py_GT);
    if (empty < 0)
        throw nb::python_error();
    if (empty)
        raise_value_error("The domain of " + entry() + " is empty: no whole number lies between "
                          "its bounds " + double_text(lo) + " and " + double_text(up) + ".");
    return {lo_i, up_i};
}

} // namespace ft
