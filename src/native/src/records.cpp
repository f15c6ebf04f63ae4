#include "ft/records.hpp"

namespace ft {

nb::object make_dataclass(nb::module_ &m, const char *name,
                          const std::vector<std::pair<const char *, const char *>> &fields,
                          nb::dict ns) {
    nb::list spec;
    for (auto &f : fields)
        spec.append(nb::make_tuple(nb::str(f.first), nb::str(f.second)));
    nb::object modname = m.attr("__name__");
    ns["__module__"] = modname;
    nb::object make = import("dataclasses").attr("make_dataclass");
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on, make_dataclass places the class in its caller's module unless told
    // otherwise, and its caller here is the import machinery: the generated methods
    // (__init__, __repr__, __eq__) would be made with that module's globals and carry
    // its name. Named, the module is the one being initialised (already in sys.modules),
    // as for a data class written in Python.
    nb::object cls = make(nb::str(name), spec, nb::arg("namespace") = ns,
                          nb::arg("module") = modname);
#else
    nb::object cls = make(nb::str(name), spec, nb::arg("namespace") = ns);
#endif
    cls.attr("__module__") = modname;
    cls.attr("__qualname__") = nb::str(name);
    m.attr(name) = cls;
    return cls;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle obj) {
    if (PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(obj.ptr(), 0)),
                nb::borrow(PyTuple_GET_ITEM(obj.ptr(), 1))};
    nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!it.is_valid()) {
        // the host's text for a value that cannot be iterated at all; the TypeError of an
        // __iter__ of the value's own is its own to show
        PyTypeObject *t = Py_TYPE(obj.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyType_GetSlot(t, Py_tp_iter) &&
            !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         type_name_of(obj).c_str());
        }
        throw nb::python_error();
    }
    nb::object items[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred())
                throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            throw nb::python_error();
        }
        items[k] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

void check_held_type(nb::handle value, PyTypeObject *type, const char *declared) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type)
        return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", declared,
                 type_name_of(value).c_str());
    throw nb::python_error();
}

nb::object import_from(const char *dotted, const char *name) {
    nb::object module = import(dotted);
    if (has_attribute(module, name))
        return module.attr(name);
    return import((std::string(dotted) + "." + name).c_str());
}

nb::object as_method(nb::object callable) {
    return nb::steal(PyInstanceMethod_New(callable.ptr()));
}

} // namespace ft
