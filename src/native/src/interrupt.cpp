/*
 * Runs pending Python signal handlers, rethrowing a handler's exception through C++.
 */
#include "ft/interrupt.hpp"
#include <nanobind/nanobind.h>

namespace ft {

void check_signals() {
    if (PyErr_CheckSignals() < 0)
        throw nanobind::python_error();
}

} // namespace ft
