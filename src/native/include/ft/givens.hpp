// The instance data of one compilation (Givens): dense and jagged placeholder values,
// fixed decision-variable values and the current element bindings.
#pragma once
#include "ft/interop.hpp"
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ft {

// The shape of one decision variable under one instance's data, evaluated on the first
// subscript that reaches it and again whenever what it was evaluated from changed. `known`
// is false while the shape cannot be evaluated (a dimension left open, data it needs
// missing); -1 stands for an open dimension.
struct Givens;
struct EvaluatedShape {
    nb::object node; // held, so that its address keys the table for the data's lifetime
    nb::object shape; // the variable's shape tuple it was evaluated from
    bool known = false;
    std::vector<int64_t> dims;
    // Of numbers only (nothing read from the data); otherwise the stamps of the data
    // before the evaluation (zero: none to be had, evaluated at every use), an empty
    // exact dict of jagged data standing for itself.
    bool constant = false, jagged_empty = false;
    uint64_t tensor_stamp = 0, jagged_stamp = 0;
    mutable int tensor_hint = 0; // (dict_stamp_hinted)

    inline void read_stamps(const Givens &g);
    // Whether the shape evaluated now would give this: the same shape tuple, and data
    // unchanged since (a stamp is never the same for two dicts or two contents).
    inline bool follows(const Givens &g, PyObject *shape_now) const;
};

struct Givens {
    nb::object tensor_data;     // dict: name -> numpy array
    nb::object jagged_data;     // dict: name -> value as given (ragged nesting)
    nb::object fixed_variables; // the caller's dict: name -> index tuple -> value
    nb::object indices;         // dict: element name -> current integer value

    // Decision variable (its C++ node) -> its evaluated shape; read on every subscript
    // of a decision variable, with the two looked up last kept in front of the table (a
    // term of a product often holds two nodes of one variable).
    std::unordered_map<const void *, EvaluatedShape> shapes;
    const void *recent_shape_key[2] = {nullptr, nullptr};
    EvaluatedShape *recent_shape[2] = {nullptr, nullptr};

    // Value of placeholder `name` at `subscripts` (a tuple); failed lookups raise
    // SubstituteError "IndexError: ..." / "KeyError: ..." with the lookup error as cause.
    nb::object get_value(nb::handle name, nb::handle subscripts) const;
    // Length along `axis` of the value selected by `subscripts`.
    Py_ssize_t get_length(nb::handle name, nb::handle subscripts, Py_ssize_t axis) const;
    // Same, for an axis given as any Python int (one beyond Py_ssize_t fails as the
    // host's tuple indexing does).
    Py_ssize_t get_length(nb::handle name, nb::handle subscripts, nb::handle axis) const;
};

inline void EvaluatedShape::read_stamps(const Givens &g) {
    PyObject *jd = g.jagged_data.ptr();
    jagged_empty = PyDict_CheckExact(jd) && PyDict_GET_SIZE(jd) == 0;
    jagged_stamp = jagged_empty ? 0 : dict_stamp(jd);
    tensor_stamp = dict_stamp_hinted(g.tensor_data.ptr(), tensor_hint);
}

inline bool EvaluatedShape::follows(const Givens &g, PyObject *shape_now) const {
    if (shape.ptr() != shape_now)
        return false;
    if (constant)
        return true;
    if (tensor_stamp == 0 || dict_stamp_hinted(g.tensor_data.ptr(), tensor_hint) != tensor_stamp)
        return false;
    PyObject *jd = g.jagged_data.ptr();
    if (jagged_empty)
        return PyDict_CheckExact(jd) && PyDict_GET_SIZE(jd) == 0;
    return jagged_stamp != 0 && dict_stamp(jd) == jagged_stamp;
}

// Refuses instance data that the placeholders `placeholders` (a list of Placeholder
// nodes, each with its `name` and `ndim`) cannot be read from: a value that is not a
// number, an array or a (nested, possibly jagged) list of numbers raises TypeError, and
// one whose dimensions differ from the placeholder's raises ValueError, naming the
// placeholder, the dimensions it is used with and what it was given.
void check_placeholder_data(nb::handle givens, nb::handle placeholders);

// Imports formara_transpiler.core.givens so that the type is registered.
void require_givens();
Givens &givens_ref(nb::handle obj);

} // namespace ft
