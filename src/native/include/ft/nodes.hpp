// What the compiler, the evaluation and the backends call on substitutable trees from
// C++. The node classes themselves live under substitutable_expr; these entry points
// reach our own nodes by direct C++ calls and honour Python subclasses that override
// `_substitute`.
#pragma once
#include "ft/interop.hpp"
#include <utility>

namespace ft {

// node.substitute(var_map, givens): the node's SubstitutedExpression, with the usual
// breadcrumb on a SubstituteError.
nb::object substitute_expr(nb::handle node, nb::handle var_map, nb::handle givens);

// cond.substitute(var_map, givens=givens) tested for truth.
bool substitute_cond(nb::handle cond, nb::handle var_map, nb::handle givens);

// Element.get_index_values as a half-open C++ range [first, second).
std::pair<Py_ssize_t, Py_ssize_t> element_range(nb::handle element, nb::handle var_map,
                                                nb::handle givens);

} // namespace ft
