// Shared Python interop: argument parsing, type checks, texts, enums, records, errors.
#include "ft/interop.hpp"
#include "ft/stack.hpp"
#include <memory>
#include <vector>

namespace ft {

// Gives the bindings one way to match arguments to names, check types, convert text, build enums
// and data-class-like records, and raise Python errors. The parse functions for tuples and for raw
// argument arrays both end in the parse_args that works on a pointer and a count. Failures set the
// Python error first and then throw nb::python_error. Text crosses over through text_of and
// py_text, which agree on lone surrogates, and the helpers for substitute errors end in
// raise_substitute_error.
void raise_arg_count(const char *fname, size_t nmin, size_t nmax, size_t found) {
    const char *how;
    size_t expected;
    if (found < nmin) {
        expected = nmin;
        how = "at least";
    } else {
        expected = nmax;
        how = "at most";
    }
    if (nmin == nmax)
        how = "exactly";
    // For a range of 1 to 3, none given reads "at least 1 positional argument" and four given
    // reads "at most 3 positional arguments". The precision of 8 just fits "at least", the longest
    // of the three phrases.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, how, (Py_ssize_t)expected, expected == 1 ? "" : "s",
                 (Py_ssize_t)found);
    throw nb::python_error();
}

// Writes one borrowed handle per name into out, which needs room for them all. The first nrequired
// names must be given; an optional one left out stays an invalid handle for the caller to handle.
void parse_args(const char *fname, std::initializer_list<const char *> names,
                size_t nrequired, PyObject *const *pos, size_t npos, PyObject *kwargs,
                nb::handle *out) {
    const size_t n = names.size();
    const char *const *nm = names.begin();
    if (npos > n)
        raise_arg_count(fname, nrequired, n, npos);
    for (size_t i = 0; i < n; ++i)
        out[i] = i < npos ? nb::handle(pos[i]) : nb::handle();
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    Py_ssize_t used = 0;
    // Names already filled by position are not looked up, so a keyword repeating one of them stays
    // out of used and is caught below.
    for (size_t i = npos; i < n && nkw > 0; ++i) {
        nb::object key = steal_or_throw(PyUnicode_FromString(nm[i]));
        PyObject *v = PyDict_GetItemWithError(kwargs, key.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        if (v) {
            out[i] = v;
            ++used;
        }
    }
    // Runs before the keyword report, so a call with both a missing argument and an unknown
    // keyword complains of the missing one. The count reported is the number of parameters filled
    // before the gap.
    for (size_t i = npos; i < nrequired; ++i)
        if (!out[i].is_valid())
            raise_arg_count(fname, nrequired, n, i);
    // Each hit stands for a different parameter name, so equal counts mean that no keyword is left
    // over.
    if (used == nkw)
        return;
    // Something in kwargs is not a parameter filled by keyword: report the first.
    PyObject *key, *value;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            throw nb::python_error();
        }
        // compared as text: a keyword need not be encodable (a lone surrogate)
        size_t idx = n;
        for (size_t i = 0; i < n; ++i)
            if (PyUnicode_CompareWithASCIIString(key, nm[i]) == 0) {
                idx = i;
                break;
            }
        // idx still at n means that no name matched.
        if (idx == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         fname, key);
            throw nb::python_error();
        }
        // The name was also filled by position. An index from npos on was taken by the lookup
        // above, so the search goes on to the next keyword.
        if (idx < npos) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         fname, key);
            throw nb::python_error();
        }
    }
}

void parse_args(const char *fname, std::initializer_list<const char *> names,
                size_t nrequired, const nb::args &args, const nb::kwargs &kwargs,
                nb::handle *out) {
    PyObject *t = args.ptr();
    // The address of the first slot turns the tuple into a plain array; for an empty tuple the
    // count is 0 and the slot is not read.
    parse_args(fname, names, nrequired, &PyTuple_GET_ITEM(t, 0), (size_t)PyTuple_GET_SIZE(t),
               kwargs.ptr(), out);
}

void parse_fast_args(const char *fname, std::initializer_list<const char *> names,
                     size_t nrequired, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, nb::handle *out) {
    nb::object kwargs;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        // keywords are rare on these paths: gather them into a dict for parse_args
        kwargs = nb::steal(PyDict_New());
        if (!kwargs.is_valid())
            throw nb::python_error();
        // Keyword values follow the positional ones in args, in the order of kwnames: with nargs 2
        // and kwnames ("c",), args[2] is the value of c.
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i)
            if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                throw nb::python_error();
    }
    // The dict ends with this call, but the handles in out stay valid because the caller's args
    // array still holds the values.
    parse_args(fname, names, nrequired, args, (size_t)nargs, kwargs.ptr(), out);
}

// The descriptor keeps the pointer to def, not a copy, so def must live as long as the method can
// be used.
void def_fast_method(nb::handle cls, PyMethodDef *def) {
    nb::object descr = nb::steal(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), def));
    if (!descr.is_valid())
        throw nb::python_error();
    setattr(cls, def->ml_name, descr);
}

void raise_incorrect_type(nb::handle value, const char *expected, const char *argname) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, expected, type_name_of(value).c_str());
    throw nb::python_error();
}

// A subclass is refused, so True does not pass for int; None passes only with allow_none.
void check_exact_type(nb::handle value, PyTypeObject *type, const char *argname,
                      bool allow_none) {
    if (Py_TYPE(value.ptr()) == type || (allow_none && value.is_none()))
        return;
    raise_incorrect_type(value, type_name(type).c_str(), argname);
}

// Subclasses pass here, and a class may answer through its own __instancecheck__, which can raise.
void check_instance(nb::handle value, nb::handle cls, const char *argname, const char *expected) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    if (!r)
        raise_incorrect_type(value, expected, argname);
}

void check_attributes(nb::handle value, std::initializer_list<const char *> attributes,
                      const char *argname, const char *expected) {
    for (const char *a : attributes) {
        if (!has_attribute(value, a))
            raise_incorrect_type(value, expected, argname);
    }
}

// Fetches the attribute, so a property's code runs. An AttributeError means absent; any other
// error is passed on, not taken as a no.
bool has_attribute(nb::handle value, const char *name) {
    PyObject *found = PyObject_GetAttrString(value.ptr(), name);
    if (found) {
        Py_DECREF(found);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Gives the text of Python's repr, the shortest that reads back as the same double, with ".0"
// added to whole numbers: 1 becomes "1.0".
std::string double_text(double value) {
    char *s = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s)
        throw nb::python_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

std::string text_of(nb::handle obj) {
    // the text forms of our nodes recurse through here, one level per node
    check_stack("while getting the str of an object");
    // held: the text forms of our nodes are handed their fields, which the code of a
    // text form that runs inside may replace
    nb::object held = nb::borrow(obj);
    nb::str s = nb::str(held);
    // Sized, so a text with an embedded NUL keeps its tail.
    Py_ssize_t size;
    if (const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size))
        return std::string(data, (size_t)size);
    // Lone surrogates (what a name decoded from bytes that were not UTF-8 holds) pass as
    // their three-byte forms, which py_text turns back into the same code points.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw nb::python_error();
    PyErr_Clear();
    nb::object bytes = steal_or_throw(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr()));
}

nb::str py_text(const std::string &text) {
    return nb::steal<nb::str>(steal_or_throw(PyUnicode_DecodeUTF8(
        text.data(), (Py_ssize_t)text.size(), "surrogatepass")).release());
}

// Setting a str object keeps a NUL or a lone surrogate in the message, which a C string would not
// carry.
void raise_error(PyObject *type, const std::string &message) {
    PyErr_SetObject(type, py_text(message).ptr());
    throw nb::python_error();
}

std::string kind_text(nb::handle obj) {
    if (obj.is_none())
        return "None";
    std::string t = type_name_of(obj);
    // The test for empty is needed: strchr also finds the terminating NUL, so an empty name would
    // count as starting with a vowel. An int gives "an int", a dict "a dict".
    bool vowel = !t.empty() && std::strchr("aeiou", t[0]) != nullptr;
    return (vowel ? "an " : "a ") + t;
}

// Any int passes, bool included, and so does an object with __index__, except numpy's own bool
// type. numpy is imported only when a value that is not an int gets this far.
bool index_like(nb::handle obj) {
    if (PyLong_Check(obj.ptr()))
        return true;
    if (!PyIndex_Check(obj.ptr()))
        return false;
    static PyObject *numpy_bool = nullptr; // held for the process
    if (!numpy_bool)
        numpy_bool = nb::object(import("numpy").attr("bool_")).release().ptr();
    return Py_TYPE(obj.ptr()) != (PyTypeObject *)numpy_bool;
}

// Gives the bare __name__; tp_name of a static type may carry the module path in front.
std::string type_name(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030B0000
    nb::object name = steal_or_throw(PyType_GetName(type));
#else
    nb::object name = steal_or_throw(PyObject_GetAttrString((PyObject *)type, "__name__"));
#endif
    return text_of(name);
}

nb::object import(const char *dotted) { return nb::module_::import_(dotted); }

nb::object make_enum(nb::module_ &m, const char *name,
                     std::initializer_list<const char *> members, const char *doc) {
    nb::list items;
    long k = 1;
    for (const char *mname : members)
        items.append(nb::make_tuple(nb::str(mname), k++));
    // module and qualname are given so that pickle can find the class by its path; otherwise Enum
    // guesses the module from the calling frame. Values count from 1 in the order of members.
    nb::object enum_cls = import("enum").attr("Enum");
    nb::object cls = enum_cls(nb::str(name), items, nb::arg("module") = m.attr("__name__"),
                              nb::arg("qualname") = nb::str(name));
    if (doc)
        cls.attr("__doc__") = nb::str(doc);
    m.attr(name) = cls;
    return cls;
}

namespace {
nb::object record_tuple(nb::handle self, const std::vector<std::string> &fields) {
    nb::tuple t = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)fields.size()));
    // PyTuple_SET_ITEM takes over the reference, hence the release.
    for (size_t i = 0; i < fields.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), i, nb::object(self.attr(fields[i].c_str())).release().ptr());
    return t;
}
} // namespace

// Installs the data class methods on an existing class. The closures share names, a copy of the
// field list, because they outlive this call.
void make_record(nb::handle cls, std::initializer_list<const char *> fields) {
    auto names = std::make_shared<std::vector<std::string>>(fields.begin(), fields.end());
    nb::object eq = nb::cpp_function(
        [names](nb::handle self, nb::handle other) -> nb::object {
            // Only the exact same type compares by fields; NotImplemented lets the other operand
            // answer, so a record and one of a subclass are not equal by this method.
            if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr()))
                return nb::borrow(Py_NotImplemented);
            return nb::bool_(record_tuple(self, *names).equal(record_tuple(other, *names)));
        },
        nb::is_method(), nb::name("__eq__"));
    nb::object repr = nb::cpp_function(
        [names](nb::handle self) -> nb::str {
            // data classes print the qualified name of the instance's class
            std::string out = text_of(self.type().attr("__qualname__"));
            // Fields x = 1 and y = 'a' on a class Point print as Point(x=1, y='a').
            out += "(";
            for (size_t i = 0; i < names->size(); ++i) {
                if (i)
                    out += ", ";
                out += (*names)[i];
                out += "=";
                out += text_of(nb::repr(self.attr((*names)[i].c_str())));
            }
            out += ")";
            return py_text(out);
        },
        nb::is_method(), nb::name("__repr__"));
    // copy, deepcopy and pickle rebuild a record from its fields, as for the host's own
    nb::object reduce = nb::cpp_function(
        [names](nb::handle self) {
            nb::list values;
            for (auto &f : *names)
                values.append(self.attr(f.c_str()));
            // Rebuilding calls the class with the values by position, so its constructor must
            // accept the fields in this order.
            return nb::make_tuple(self.type(), nb::tuple(values));
        },
        nb::is_method(), nb::name("__reduce__"));
    nb::list match;
    for (auto &f : *names)
        match.append(nb::str(f.c_str()));
    setattr(cls, "__eq__", eq);
    setattr(cls, "__reduce__", reduce);
    setattr(cls, "__repr__", repr);
    // Python drops the hash by itself only when a class body defines __eq__; here __eq__ is set
    // afterwards, so the record is made unhashable by hand.
    setattr(cls, "__hash__", nb::none());
    setattr(cls, "__match_args__", nb::tuple(match));
    // Field records, so that dataclasses.is_dataclass / fields / asdict / replace see the
    // class as the data class it stands for.
    nb::object dataclasses = import("dataclasses");
    nb::object field_kind = dataclasses.attr("_FIELD");
    nb::object any = import("typing").attr("Any");
    nb::dict record_fields;
    for (auto &f : *names) {
        nb::object field = dataclasses.attr("field")();
        field.attr("name") = nb::str(f.c_str());
        field.attr("type") = any;
        // dataclasses.fields returns just the entries that carry this marker object; without it
        // the record would seem to have no fields.
        field.attr("_field_type") = field_kind;
        record_fields[nb::str(f.c_str())] = field;
    }
    setattr(cls, "__dataclass_fields__", record_fields);
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 on a data class has __replace__, which copy.replace calls: a copy with the
    // named fields changed, as dataclasses.replace makes it.
    setattr(cls, "__replace__", nb::cpp_function(
        [](nb::handle self, nb::kwargs changes) {
            // dataclasses.replace calls the class with the fields as keywords, so the constructor
            // must know them by name.
            return import("dataclasses").attr("replace")(self, **changes);
        },
        nb::is_method(), nb::name("__replace__"),
        "__replace__(self, /, **changes)\n--\n\n"
        "A copy of the record with the fields named in `changes` set to their values."));
#endif
}

nb::handle substitute_error_type() {
    // Looked up at first use and held for the process. If the import throws, the pointer stays
    // null and the next call tries again.
    static PyObject *type = nullptr;
    if (!type)
        type = nb::object(import("formara_transpiler.exceptions").attr("SubstituteError")).release().ptr();
    return type;
}

void raise_substitute_error(const std::string &message, nb::handle cause, nb::handle context) {
    nb::object err = nb::handle(substitute_error_type())(py_text(message));
    // PyException_SetCause takes over a reference, hence inc_ref; it also makes tracebacks show
    // the cause in place of the context.
    if (cause.is_valid() && !cause.is_none())
        PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
    // Raising chains the error to whatever the caller's own `except` block is handling, so
    // the context is set only once the error is raised, as a host `raise` inside an
    // `except` block for `context` would leave it.
    PyErr_SetObject(substitute_error_type().ptr(), err.ptr());
    // err is already an instance of the type, so it is the very object raised and a context set
    // now shows on it.
    if (context.is_valid() && !context.is_none())
        PyException_SetContext(err.ptr(), context.inc_ref().ptr());
    throw nb::python_error();
}

// Makes the error a plain raise would have given, without raising it, and wraps it: ValueError
// with "bad" becomes a substitute error reading "ValueError: bad", with the ValueError as cause
// and context.
void raise_substitute_error_as(PyObject *exc_type, const std::string &message) {
    nb::object inner = steal_or_throw(
        PyObject_CallOneArg(exc_type, nb::str(message.c_str(), message.size()).ptr()));
    std::string name = type_name((PyTypeObject *)exc_type);
    raise_substitute_error(name + ": " + message, inner, inner);
}

bool is_substitute_error(const nb::python_error &e) {
    return e.matches(substitute_error_type());
}

// Whatever the type of e, a new substitute error takes its place: prefix "row 3: " before
// "KeyError: 'x'" reads "row 3: KeyError: 'x'".
void rethrow_prefixed(nb::python_error &e, const std::string &prefix) {
    // no cause, the caught error as context
    raise_substitute_error(prefix + text_of(e.value()), nb::handle(), e.value());
}

} // namespace ft
