// The callable that shows a bound function's signature and text: a thin forwarder with
// an attribute dict, shared by every module.
#include "ft/signature.hpp"
#include "ft/interop.hpp"
#include <nanobind/stl/string.h>
#include <structmember.h>
#include <string>

namespace ft {
namespace {

// CPython's own mark between a text signature and the prose: "f(x)\n--\n\nAdds." splits into the
// head "f(x)" and the text "Adds.".
constexpr const char *kSeparator = "\n--\n\n";

// Instance layout. impl and dict are owned references, released in signed_clear; the interpreter
// finds vectorcall and dict through the offsets published in signed_members.
struct SignedFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *impl;
    PyObject *dict;
};

// nargsf goes on untouched, with its flag bits, because the args array is the caller's own; a null
// result carries the callee's error through.
PyObject *signed_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    return PyObject_Vectorcall(((SignedFunction *)self)->impl, args, nargsf, kwnames);
}

// Binds like a host function: through an instance (or a class, for class methods) it
// becomes a bound method; through its class it is itself.
PyObject *signed_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *signed_repr(PyObject *self) {
    // the attribute dict is the user's to change: its __qualname__ is read held, and
    // only a text is shown as one
    PyObject *d = ((SignedFunction *)self)->dict;
    PyObject *name = nullptr;
    if (d) {
        // a key of the user's that collides with the name may raise in its __eq__: that
        // error is the repr's
        static PyObject *key = PyUnicode_InternFromString("__qualname__");
        name = PyDict_GetItemWithError(d, key);
        if (!name && PyErr_Occurred())
            return nullptr;
        Py_XINCREF(name);
    }
    PyObject *r = name && PyUnicode_Check(name) ? PyUnicode_FromFormat("<function %U>", name)
                                                : PyUnicode_FromString("<function>");
    Py_XDECREF(name);
    return r;
}

int signed_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((SignedFunction *)self)->impl);
    Py_VISIT(((SignedFunction *)self)->dict);
    return 0;
}

// Also run by signed_dealloc. Py_CLEAR nulls each field before dropping its reference, so code run
// by that release never meets a dangling pointer, and a second call does nothing.
int signed_clear(PyObject *self) {
    Py_CLEAR(((SignedFunction *)self)->impl);
    Py_CLEAR(((SignedFunction *)self)->dict);
    return 0;
}

void signed_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracked first, so that a collection started while the fields are released cannot visit a
    // half-dismantled object. The type goes last: an instance of a heap type owns a reference to
    // it, and tp_free is still needed from it.
    PyObject_GC_UnTrack(self);
    signed_clear(self);
    ((freefunc)PyType_GetSlot(tp, Py_tp_free))(self);
    Py_DECREF(tp);
}

// PyType_FromSpec takes both offsets from members with these special names; without them instances
// would have no vectorcall entry and no attribute dict.
PyMemberDef signed_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(SignedFunction, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(SignedFunction, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot signed_slots[] = {
    {Py_tp_members, (void *)signed_members},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)signed_descr_get},
    {Py_tp_repr, (void *)signed_repr},
    {Py_tp_traverse, (void *)signed_traverse},
    {Py_tp_clear, (void *)signed_clear},
    {Py_tp_dealloc, (void *)signed_dealloc},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without creating a
// bound method, so it must stay in agreement with what signed_descr_get binds.
PyType_Spec signed_spec = {
    "formara_transpiler.native_function", sizeof(SignedFunction), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    signed_slots};

// One type for all modules: the first module to load creates it and leaves it on the
// package, the others take it from there.
PyTypeObject *signed_type() {
    // Holds a reference that is not given back, so the type outlives even the removal of the
    // package attribute.
    static PyObject *type = nullptr;
    if (type)
        return (PyTypeObject *)type;
    nb::object pkg = import("formara_transpiler");
    if (has_attribute(pkg, "_native_function")) {
        type = nb::object(pkg.attr("_native_function")).release().ptr();
    } else {
        nb::object t = steal_or_throw(PyType_FromSpec(&signed_spec));
        pkg.attr("_native_function") = t;
        type = t.release().ptr();
    }
    return (PyTypeObject *)type;
}

// A forwarder's own dict has no __nb_signature__, so one that is already wrapped fails this test
// and is not wrapped again.
bool is_bound_function(nb::handle fn) { return has_attribute(fn, "__nb_signature__"); }

// Gives a null object when the docstring is missing or has no separator; with_signature then keeps
// the original callable. Only the first overload's docstring is read.
nb::object make_signed(nb::handle impl, nb::handle module_name, const char *qualprefix) {
    nb::object overloads = impl.attr("__nb_signature__");
    nb::object raw_doc = overloads[0][1];
    if (raw_doc.is_none())
        return nb::object();
    std::string doc = nb::cast<std::string>(raw_doc);
    size_t sep = doc.find(kSeparator);
    if (sep == std::string::npos)
        return nb::object();
    std::string name = nb::cast<std::string>(impl.attr("__name__"));
    std::string head = doc.substr(0, sep);
    // With name "f" and head "f(x, y)" the first two characters must be "f(". That makes it valid
    // to cut the name off below, leaving "(x, y)" as the text signature.
    if (head.compare(0, name.size() + 1, name + "(") != 0) {
        PyErr_Format(PyExc_ValueError, "docstring of %s does not start with its signature",
                     name.c_str());
        throw nb::python_error();
    }
    nb::dict d;
    d["__name__"] = nb::str(name.c_str());
    d["__qualname__"] = nb::str((qualprefix + name).c_str());
    d["__module__"] = module_name;
    d["__doc__"] = nb::str(doc.substr(sep + std::char_traits<char>::length(kSeparator)).c_str());
    d["__text_signature__"] = nb::str(head.substr(name.size()).c_str());

    PyTypeObject *tp = signed_type();
    // The allocation is zeroed and already tracked by the collector. The fields may be null until
    // they are set, which Py_VISIT accepts.
    auto *f = (SignedFunction *)PyType_GenericAlloc(tp, 0);
    if (!f)
        throw nb::python_error();
    f->vectorcall = signed_vectorcall;
    f->impl = nb::borrow(impl).release().ptr();
    f->dict = d.release().ptr();
    return nb::steal((PyObject *)f);
}

} // namespace

// Returns fn itself when there is nothing to show, so callers detect a replacement by identity.
nb::object with_signature(nb::handle fn, nb::handle module_name, const char *qualprefix) {
    PyObject *o = fn.ptr();
    if (PyObject_TypeCheck(o, &PyClassMethod_Type)) {
        nb::object inner = fn.attr("__func__");
        if (!is_bound_function(inner))
            return nb::borrow(fn);
        nb::object s = make_signed(inner, module_name, qualprefix);
        // Wrapped again as a class method, since the forwarder alone would bind an instance rather
        // than the class.
        return s.is_valid() ? steal_or_throw(PyClassMethod_New(s.ptr())) : nb::borrow(fn);
    }
    // The instance-method wrapper is dropped for good when a forwarder is made: signed_descr_get
    // does the binding itself. The inner function is borrowed from fn, which keeps it alive.
    nb::handle inner = PyObject_TypeCheck(o, &PyInstanceMethod_Type)
                           ? nb::handle(PyInstanceMethod_Function(o))
                           : fn;
    if (!is_bound_function(inner))
        return nb::borrow(fn);
    nb::object s = make_signed(inner, module_name, qualprefix);
    return s.is_valid() ? s : nb::borrow(fn);
}

// Works on what the module holds at the time of the call, so functions and classes must be
// registered before it; later additions keep their plain form.
void publish_signatures(nb::module_ &m) {
    nb::object modname = m.attr("__name__");
    // Copied into a list because the loop writes to the same module dict.
    nb::list names = nb::list(nb::handle(PyModule_GetDict(m.ptr())).attr("keys")());
    for (nb::handle key : names) {
        if (nb::cast<std::string>(key)[0] == '_')
            continue;
        nb::object value = m.attr(key);
        if (PyType_Check(value.ptr())) {
            if (!value.attr("__module__").equal(modname))
                continue; // a class of another module, published there
            std::string prefix = nb::cast<std::string>(value.attr("__qualname__")) + ".";
            // Read from the class's own dict rather than by attribute access: class methods arrive
            // unbound, still as classmethod objects, and inherited members are left to the class
            // that defines them.
            nb::object own = value.attr("__dict__");
            for (nb::handle attr : nb::list(own.attr("keys")())) {
                std::string an = nb::cast<std::string>(attr);
                if (an[0] == '_' && an != "__init__")
                    continue;
                nb::object member = own[attr];
                nb::object wrapped = with_signature(member, modname, prefix.c_str());
                if (!wrapped.is(member))
                    nb::setattr(value, attr, wrapped);
            }
        } else if (is_bound_function(value) || PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
            nb::object wrapped = with_signature(value, modname, "");
            if (!wrapped.is(value))
                nb::setattr(m, key, wrapped);
        }
    }
}

} // namespace ft
