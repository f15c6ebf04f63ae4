// The polynomial over variable ids (SubstitutedExpression) and its in-place arithmetic.
// Fields hold the Python objects themselves: `coeff` a dict keyed by id tuples in
// insertion order, `constant` and `order` whatever number objects produced them.
#pragma once
#include "ft/interop.hpp"
#include <memory>

namespace ft {

class Terms;

// A coefficient map that stays native until Python code reads it: the terms a C++
// producer made, or the Python dict. The dict is made from the terms on the first read
// and from then on it is the truth (callers may hold and mutate it), so the terms are
// dropped. Native terms are never changed in place while shared.
class CoeffMap {
  public:
    CoeffMap() = default;
    explicit CoeffMap(nb::object dict) : dict_(std::move(dict)) {}
    explicit CoeffMap(Terms &&terms);

    // The Python map (made from the native terms on first use).
    const nb::object &dict();
    // (What a map replaced held is released only once the new one is in place: a
    // finalizer that runs then sees the new map.)
    void set(nb::object dict) {
        nb::object old = std::move(dict_);
        std::shared_ptr<Terms> old_terms = std::move(native_);
        dict_ = std::move(dict);
        derived_from_ = nullptr;
    }
    void set(Terms &&terms);
    void share(const CoeffMap &other) {
        native_ = other.native_;
        dict_ = other.dict_;
        derived_from_ = nullptr;
    }
    // The native terms while no Python map has been made, else null.
    const Terms *native() const { return dict_.is_valid() ? nullptr : native_.get(); }
    // The same, shared: the terms stay alive with the pointer whatever becomes of the map
    // (Python code may replace or read it meanwhile), and, being shared, are not changed
    // in place by anyone (native_mut copies them).
    std::shared_ptr<const Terms> native_shared() const {
        return dict_.is_valid() ? nullptr : native_;
    }
    // The native terms for a change in place (copied first when shared).
    Terms *native_mut();
    // The same, held by the caller too: any change in place by others (an add that
    // Python code runs meanwhile) goes to a copy.
    std::shared_ptr<Terms> native_mut_shared() {
        return native_mut() ? native_ : nullptr;
    }
    // Whether the map is still the native terms `t`.
    bool is_native(const Terms *t) const { return !dict_.is_valid() && native_.get() == t; }
    // Whether the map, no longer the terms `t` (which the caller holds), took their place
    // as the dict made from them or as their copy for a change in place.
    bool derived_from(const Terms *t) const { return derived_from_ == t; }
    // Number of entries (native or len(dict)).
    Py_ssize_t size() const;

  private:
    nb::object dict_;
    std::shared_ptr<Terms> native_;
    // the terms that the map was made from (a dict) or copied from (compared only, never
    // read)
    const Terms *derived_from_ = nullptr;
};

struct SubstitutedExpression {
    CoeffMap coeff;
    nb::object constant;
    nb::object order;
};

// Bound by module formara_transpiler.core.substitute.polyform; call this in the init of
// any module that creates or unwraps polynomials (imports polyform).
void require_polyform();

// A new Python SubstitutedExpression owning the given objects (no copy).
nb::object make_poly(nb::object coeff, nb::object constant, nb::object order);
// The same over native terms (a dict is made only when Python code reads `coeff`).
nb::object make_poly(Terms &&terms, nb::object constant, nb::object order);
// A polynomial with an empty map: constant `value`, order 0.
nb::object make_constant_poly(nb::object value);

// The C++ record behind a Python SubstitutedExpression (subclasses included); raises
// TypeError when `obj` is not one.
SubstitutedExpression &poly_ref(nb::handle obj);
// Nullptr when `obj` is not a SubstitutedExpression.
SubstitutedExpression *poly_ptr(nb::handle obj) noexcept;

// In-place operations; the receiver changes, the operand is only read.
// add: the receiver's map object itself changes.
void poly_add(SubstitutedExpression &self, nb::handle coeff, nb::handle constant,
              nb::handle order);
void poly_add(SubstitutedExpression &self, const SubstitutedExpression &other);
// The three steps of add, for operands read one field at a time.
void poly_add_coeff(SubstitutedExpression &self, nb::handle coeff);
void poly_add_constant(SubstitutedExpression &self, nb::handle constant);
void poly_add_order(SubstitutedExpression &self, nb::handle order);
// mul: the receiver gets a new map object.
void poly_mul(SubstitutedExpression &self, nb::handle coeff, nb::handle constant,
              nb::handle order);
void poly_mul(SubstitutedExpression &self, const SubstitutedExpression &other);
// power with a double exponent, by the polynomial's rules (expansion for >= 2, truncation).
void poly_power(SubstitutedExpression &self, double exponent);

// The monomial key of a product: the ascending sort of both keys' ids.
nb::object product_key(nb::handle a, nb::handle b);

// Adds `value` into dict `d` under `key` (in-place addition of the stored value, or a
// new entry at the end); a float-float sum takes a fast path. `owned`: the caller made
// `value` and holds its only reference (a new key then takes one lookup, not two).
void dict_accumulate(PyObject *d, PyObject *key, PyObject *value, bool owned = false);

// a + b, a * b with a fast path for two exact floats (new references).
nb::object num_add(nb::handle a, nb::handle b);
nb::object num_mul(nb::handle a, nb::handle b);
nb::object num_iadd(nb::handle a, nb::handle b);

} // namespace ft
