// The binary model (BinaryModel: a coefficient map over binary ids and a constant) as the
// binary backend's modules share it, and the native forms of its operations: the
// multilinear reduction (x*x = x), the square of a constraint and the negation.
#pragma once
#include "ft/npoly.hpp"
#include "ft/poly.hpp"

namespace ft {

struct BinaryModel {
    CoeffMap coeff;
    nb::object constant;
};

// Bound by module formara_transpiler.core.pubo.binarizer.
void require_binarizer();
// The C++ record behind a Python BinaryModel, or nullptr.
BinaryModel *binary_model_ptr(nb::handle obj) noexcept;
// The native terms of a BinaryModel that no Python code has read, else null; shared, so
// that they outlive a change of the model's `coeff` by Python code that runs while they
// are read (arithmetic on object values, a float conversion, an attribute).
std::shared_ptr<const Terms> held_model_terms(nb::handle model) noexcept;
// A new Python BinaryModel over a map (dict or native terms) and a constant.
nb::object make_binary_model(CoeffMap coeff, nb::object constant);

// binary_multiply_reduction of native terms (keys ascending): every key's distinct ids,
// values summed onto the float 0.0 in first-occurrence order.
Terms reduce_terms(const Terms &terms);
// Whether the reduction gives back `terms` unchanged: no key repeats an id and every value
// is a float (host or numpy) that adding 0.0 leaves as it is. The reduced map may then
// share the terms.
bool reduces_to_itself(const Terms &terms);
// The reduced square of the polynomial with terms `terms` and constant `c` (a double):
// the power of SubstitutedExpression with the exponent 2, then the reduction. Returns
// the terms and puts the square's constant into `constant`.
Terms squared_terms(const Terms &terms, double c, nb::object &constant);
// Every value times the int -1, keys and order kept.
Terms negated_terms(const Terms &terms);

// Refuses, with the host's OverflowError, `count` new ids from `first` on (the bits of an
// integer's encoding, a constraint's slack bits) whose last one would pass the largest
// 64-bit id. Called before any of them is written or the next free id moves.
void check_new_ids(long long first, size_t count);

} // namespace ft
