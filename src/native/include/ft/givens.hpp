// The instance data of one compilation (Givens): dense and jagged placeholder values,
// fixed decision-variable values and the current element bindings.
#pragma once
#include "ft/interop.hpp"

namespace ft {

struct Givens {
    nb::object tensor_data;     // dict: name -> numpy array
    nb::object jagged_data;     // dict: name -> value as given (ragged nesting)
    nb::object fixed_variables; // the caller's dict: name -> index tuple -> value
    nb::object indices;         // dict: element name -> current integer value

    // Value of placeholder `name` at `subscripts` (a tuple); failed lookups raise
    // SubstituteError "IndexError: ..." / "KeyError: ..." with the lookup error as cause.
    nb::object get_value(nb::handle name, nb::handle subscripts) const;
    // Length along `axis` of the value selected by `subscripts`.
    Py_ssize_t get_length(nb::handle name, nb::handle subscripts, Py_ssize_t axis) const;
    // Same, for an axis given as any Python int (one beyond Py_ssize_t fails as the
    // host's tuple indexing does).
    Py_ssize_t get_length(nb::handle name, nb::handle subscripts, nb::handle axis) const;
};

// Imports formara_transpiler.core.givens so that the type is registered.
void require_givens();
Givens &givens_ref(nb::handle obj);

} // namespace ft
