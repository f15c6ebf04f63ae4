// Checks of what the user declared, fixed and handed to a backend, shared by the compiler,
// the partial compile, the decision-variable nodes and the backends: each mistake is
// refused where it is first seen, with a message that names the entry it concerns.
#pragma once
#include "ft/interop.hpp"
#include <utility>

namespace ft {

// Raises ValueError(message): the error of a value the user gave that cannot be taken.
[[noreturn]] void raise_value_error(const std::string &message);

// "x[0, 1]" for an entry of an array variable, "x" for a scalar one.
std::string entry_text(nb::handle name, nb::handle index);

// The id that a variable map holds for entry `index` of variable `name`, as a C++ integer:
// a host int, or what converts to one exactly (operator.index: a numpy integer). Anything
// else raises TypeError naming the entry; an id beyond the C++ range, the host's
// OverflowError.
Py_ssize_t registered_id(nb::handle id, nb::handle name, nb::handle index);

// A real number: a host int, bool or float, a numpy scalar or 0-d array of a boolean,
// integer or floating type (or holding one real number as an object), or another real
// number of the host's numeric tower (a Fraction; not a Decimal, a complex or a string).
// `out` receives its value as a double. An error of the value's own conversion (its
// __float__ or __index__) propagates.
bool real_number(nb::handle value, double &out);

// The bound of an integer or continuous entry as registered: `constant` is the bound's
// substituted constant; an array-valued bound (one value per entry) is taken at `index`.
// A bound that is no single number (None, a string, a list where one value belongs, an
// array with more dimensions than the variable) or NaN raises SubstituteError naming
// `which` ("lower bound", "upper bound") and the entry, as does an array bound without
// an entry at `index` ("IndexError: ..."); numpy's other indexing errors pass.
nb::object entry_bound(nb::handle constant, nb::handle name, nb::handle index, const char *which);

// Refuses (ValueError) every fixed value of `fixed` (name -> index tuple -> value) that
// cannot belong to the decision variables `variables` (name -> DecisionVariable node):
// a name of no variable (unless `allow_unknown`), an index of the wrong length or
// outside the evaluated shape, a value that is not finite or outside the entry's domain
// (binary 0 or 1; integer whole and within its bounds; continuous within its bounds).
void check_fixed_values(nb::handle fixed, nb::handle variables, nb::handle data,
                        bool allow_unknown);

// TypeError naming `argname` unless `value` has what the decoders and evaluation read of
// a CompiledInstance (a duck-typed stand-in passes; None, a dict or a swapped argument
// does not).
void check_compiled_instance(nb::handle value, const char *argname);

// TypeError naming `argname` unless `value` can be iterated (samples walked once); a dict
// is one sample, not many.
void check_samples(nb::handle value, const char *argname);

// ValueError naming the first continuous variable of `var_map` when it has continuous
// entries, which `backend` (its name and entry point) cannot take.
void refuse_continuous(nb::handle var_map, const char *backend);

// The whole numbers of an integer entry's domain, its bounds rounded inward (lower up,
// upper down) as host ints; ValueError naming the entry when the domain is empty or
// unbounded (the binary encoding needs finitely many values).
std::pair<nb::object, nb::object> integer_domain(nb::handle lower, nb::handle upper,
                                                 nb::handle name, nb::handle index);

// Where a backend met a polynomial, for its messages: "In objective", "In constraint `c`
// forall=(0, 1)", "In penalty `p` forall=()". The text is made only when asked for.
struct Place {
    const char *family; // "objective", "constraint", "penalty"
    nb::handle label, index; // null for the objective
    std::string text() const;
};

// Whether `value` is no real number that a solver would take as inf or NaN: a finite real
// number, or something else altogether (left to the solver to judge). An int too large
// for a double counts as infinite.
bool finite_or_no_real(nb::handle value);
// ValueError: term `key` of the polynomial at `where` (a Place's text, or empty) has the
// coefficient `value` (its text), which is not finite and which `model` ("a mixed-integer
// model") cannot take: a solver given one answers for another model (inf * 0 is NaN to it).
[[noreturn]] void refuse_coefficient(const std::string &where, nb::handle key,
                                     const std::string &value, const char *model);
// ValueError: the constraint row at `where` has a NaN constant, which no solution can
// satisfy or violate in `model`.
[[noreturn]] void refuse_nan_constant(const std::string &where, const char *model);

} // namespace ft
