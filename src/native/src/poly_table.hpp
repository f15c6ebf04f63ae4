// Float kernels for polynomial multiplication and squaring: terms whose keys are tuples
// of ints and whose coefficients are floats accumulate in a C++ table (first-occurrence
// order, the same sequence of double operations as the generic path) and become a
// Python dict once at the end. Private to poly.cpp.
#pragma once
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace ft::detail {

// The product map of mul's steps 1-3, or a null object when the operands do not fit the
// float kernel (nothing has been changed then). `a_nz`/`b_nz`: the constants' zero tests.
nb::object float_mul_map(nb::handle a_coeff, nb::handle a_const, bool a_nz,
                         nb::handle b_coeff, nb::handle b_const, bool b_nz);

// The map of the square of power's expansion, or a null object when the terms do not fit
// the float kernel or a square overflows (the generic path then raises as the host does).
nb::object float_square_map(nb::handle coeff, nb::handle constant);

} // namespace ft::detail
