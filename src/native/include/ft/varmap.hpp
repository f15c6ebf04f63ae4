// The variable map: one integer id per decision-variable entry of a compilation.
#pragma once
#include "ft/interop.hpp"

namespace ft {

struct IntegerBound {
    nb::object lower;
    nb::object upper;
};
// Bound record of a continuous entry; same two fields.
struct ContinuousBound {
    nb::object lower;
    nb::object upper;
};

struct VariableMap {
    nb::object var_map;          // dict: name -> dict: index tuple -> id
    Py_ssize_t var_num = 0;      // next free id
    nb::object integer_bound;    // dict: name -> dict: index tuple -> IntegerBound
    nb::object continuous_bound; // dict: name -> dict: index tuple -> ContinuousBound

    // Each returns the entry's id, registering it (and its bounds) on first sight.
    Py_ssize_t add_variable(nb::handle label, nb::handle subscripts);
    Py_ssize_t add_int_variable(nb::handle label, nb::handle subscripts, nb::handle lower,
                                nb::handle upper);
    Py_ssize_t add_cont_variable(nb::handle label, nb::handle subscripts, nb::handle lower,
                                 nb::handle upper);
};

// Imports formara_transpiler.core.variable_map so that the types are registered.
void require_variable_map();
VariableMap &varmap_ref(nb::handle obj);

} // namespace ft
