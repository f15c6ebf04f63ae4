// The instance data of one compilation (Givens): dense and jagged placeholder values,
// fixed decision-variable values and the current element bindings.
#pragma once
#include "ft/interop.hpp"
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ft {

// One read of the data's contents that the evaluation of a shape made, which the data can
// change in place while their dicts stay as they are: an element of a numpy array (read as
// float64 or int64), the item at one index of a list or tuple (the item itself: the numbers
// it may be are immutable; null when the index lay outside), a list's or tuple's length, or
// (NoneFixed) that the fixed values are an empty dict.
struct DataRead {
    enum class Kind : unsigned char { Double, Int64, Item, Length, NoneFixed };
    static constexpr int kMaxIndices = 8;
    Kind kind = Kind::Item;
    int n = 0;                // Double, Int64: the indices in `at`
    int64_t at[kMaxIndices];  // Item: its one index, as written (negative: from the end)
    nb::object held;          // the array, list or tuple read
    nb::object item;          // Item
    int64_t value = 0;        // Double (its bits), Int64, Length
};

// What the evaluation of a shape read beyond the dicts' entries, as it goes: `opaque` when
// it read something that cannot be checked again without running code (a node of Python
// code, an element's binding, a fixed value, data of another kind), which leaves the shape
// evaluated at every use.
struct ShapeReads {
    std::vector<DataRead> reads;
    bool opaque = false;
};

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
    // The values and list lengths it read (ShapeReads): checked again at every use. A
    // shape of numbers and numpy arrays' lengths reads none, which only a new array under
    // the name (a new stamp) changes: `quick_shape` is its shape tuple, and null for a
    // shape with reads, so that the common test stays one comparison.
    std::vector<DataRead> reads;
    PyObject *quick_shape = nullptr;

    inline void read_stamps(const Givens &g);
    // Whether the shape evaluated now would give this: the same shape tuple, and data
    // unchanged since (a stamp is never the same for two dicts or two contents).
    inline bool follows(const Givens &g, PyObject *shape_now) const;

  private:
    inline bool stamps_follow(const Givens &g) const;
    // follows() for a shape with reads, out of the line of the common case: each read
    // gives what it gave (reads no Python code).
    bool follows_reads(const Givens &g, PyObject *shape_now) const;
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

inline bool EvaluatedShape::stamps_follow(const Givens &g) const {
    if (tensor_stamp == 0 || dict_stamp_hinted(g.tensor_data.ptr(), tensor_hint) != tensor_stamp)
        return false;
    PyObject *jd = g.jagged_data.ptr();
    if (jagged_empty)
        return PyDict_CheckExact(jd) && PyDict_GET_SIZE(jd) == 0;
    return jagged_stamp != 0 && dict_stamp(jd) == jagged_stamp;
}

inline bool EvaluatedShape::follows(const Givens &g, PyObject *shape_now) const {
    if (quick_shape == shape_now)
        return constant || stamps_follow(g);
    return !quick_shape && follows_reads(g, shape_now);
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
