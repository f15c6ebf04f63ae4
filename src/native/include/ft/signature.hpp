// Signatures and docstrings of the bound functions, methods and constructors, so that
// help() and inspect.signature show what each one takes while our own argument parsing
// keeps producing its exact messages.
#pragma once
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace ft {

// Every public function, method and constructor is bound with a docstring in the host's
// builtin format: "name(params) -> result\n--\n\ntext". `params` is Python syntax (names,
// defaults, `/` and `*` marks, no annotations; methods and constructors list `self`
// first), and the result annotation is optional (the type stubs show it). Fast methods (PyMethodDef) take the same text without the
// result, and the host reads it itself.

// A callable that forwards every call to the bound function `fn` unchanged and shows the
// signature and text of `fn`'s docstring: __text_signature__ (read by inspect.signature
// and help()), __doc__, __name__, __qualname__, __module__. It binds like a method when
// stored in a class. `fn` may be a function object of ours, or a class method or instance
// method around one; a `fn` whose docstring carries no signature is returned unchanged.
nb::object with_signature(nb::handle fn, nb::handle module_name, const char *qualprefix);

// Gives every function of module `m`, and every method of the classes defined there,
// the form above. Called once at the end of a module's initialisation.
void publish_signatures(nb::module_ &m);

} // namespace ft
