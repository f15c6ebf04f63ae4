// Host data classes and small protocol helpers for the modules that build records in C++
// (the substitutable problem, the compiled instance): real `dataclasses` classes, so the
// records behave exactly like the host's own, plus pair unpacking and chained errors.
#pragma once
#include "ft/interop.hpp"
#include <string>
#include <utility>
#include <vector>

namespace ft {

// dataclasses.make_dataclass(name, [(field, annotation text), ...], namespace=ns) with
// default options; the class is placed in module `m` (its __module__ and attribute).
nb::object make_dataclass(nb::module_ &m, const char *name,
                          const std::vector<std::pair<const char *, const char *>> &fields,
                          nb::dict ns = nb::dict());

// `a, b = obj` with the host's unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle obj);


// TypeError "Expected %s, got %.200s" for a value that must be exactly `type` or None.
void check_held_type(nb::handle value, PyTypeObject *type, const char *declared);

// `from <dotted> import <name>`: the attribute, or else the submodule of that name.
nb::object import_from(const char *dotted, const char *name);

// A function object that binds like a method when stored in a class namespace.
nb::object as_method(nb::object callable);

} // namespace ft
