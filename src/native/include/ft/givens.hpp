// The instance data of one compilation (Givens): dense and jagged placeholder values,
// fixed decision-variable values and the current element bindings.
#pragma once
#include "ft/interop.hpp"
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ft {

// The shape of one decision variable under one instance's data, evaluated on the first
// subscript that reaches it. `known` is false while the shape cannot be evaluated (a
// dimension left open, data it needs missing); -1 stands for an open dimension.
struct EvaluatedShape {
    nb::object node; // held, so that its address keys the table for the data's lifetime
    bool known = false;
    std::vector<int64_t> dims;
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
