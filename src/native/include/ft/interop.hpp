// Python interop shared by every module: argument parsing with the host's messages,
// exact-type checks, text of doubles, real enum.Enum classes, record classes and the
// breadcrumb wrapping of SubstituteError.
#pragma once
#include "ft/interrupt.hpp"
#include <nanobind/nanobind.h>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace ft {

// Parses a call's positional and keyword arguments against `names` (all may be given by
// position or by name); the first `nrequired` are required. `out` receives one borrowed
// handle per name (a null handle for an optional one not given). Raises TypeError with
// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
// "%s() got an unexpected keyword argument '%U'" or
// "%s() got multiple values for keyword argument '%U'".
void parse_args(const char *fname, std::initializer_list<const char *> names,
                size_t nrequired, const nb::args &args, const nb::kwargs &kwargs,
                nb::handle *out);

// Same, for a vectorcall-style positional array and optional kwargs dict.
void parse_args(const char *fname, std::initializer_list<const char *> names,
                size_t nrequired, PyObject *const *pos, size_t npos, PyObject *kwargs,
                nb::handle *out);

// Same, for the host's vectorcall convention (keyword names in a tuple after the
// positional values), as a method installed by def_fast_method receives them.
void parse_fast_args(const char *fname, std::initializer_list<const char *> names,
                     size_t nrequired, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, nb::handle *out);

// Installs `def` (METH_FASTCALL | METH_KEYWORDS, static storage) as a method of the bound
// class `cls`. A call costs a fraction of one through nb::args/nb::kwargs, which matters
// for methods called once per term or node; the body should run under fast_call.
void def_fast_method(nb::handle cls, PyMethodDef *def);

// Runs `body` (returning nb::object) for a fast method: C++ exceptions become the
// pending Python error and a null result.
// The Python type bound for C++ class T, found once (hot paths create and unwrap millions
// of records, so the type lookup of a generic cast is worth skipping). Never released; null
// until the module that binds T has been loaded.
template <class T> PyTypeObject *bound_type() noexcept {
    static PyTypeObject *type = nullptr;
    if (!type) {
        nb::handle t = nb::type<T>();
        if (t.is_valid())
            type = (PyTypeObject *)t.inc_ref().ptr();
    }
    return type;
}

// The C++ record behind `obj` (exact type first, subclasses through nanobind's cast), or
// null when `obj` is None or no T.
template <class T> T *bound_ptr(nb::handle obj) noexcept {
    PyTypeObject *exact = bound_type<T>();
    if (exact && Py_TYPE(obj.ptr()) == exact && nb::inst_ready(obj))
        return nb::inst_ptr<T>(obj);
    T *p = nullptr;
    if (!obj.is_none() && nb::try_cast<T *>(obj, p, false))
        return p;
    return nullptr;
}

template <class F> PyObject *fast_call(F &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// A type's `__name__` (its name without the module, on every host version), for messages.
std::string type_name(PyTypeObject *type);
inline std::string type_name_of(nb::handle obj) { return type_name(Py_TYPE(obj.ptr())); }

// The C++ object behind `self` of a fast method; raises TypeError when the instance
// was never initialised (a subclass whose __init__ skipped ours).
template <class T> T &fast_self(PyObject *self) {
    if (!nb::inst_ready(self)) {
        PyErr_Format(PyExc_TypeError, "%.200s object is not initialized",
                     type_name(Py_TYPE(self)).c_str());
        throw nb::python_error();
    }
    return *nb::inst_ptr<T>(self);
}

// Raises the TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
[[noreturn]] void raise_arg_count(const char *fname, size_t nmin, size_t nmax, size_t found);

// Raises "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" unless
// `value` is exactly of `type` (or None when `allow_none`).
void check_exact_type(nb::handle value, PyTypeObject *type, const char *argname,
                      bool allow_none = false);
// The same message unless `value` is an instance of `cls` (subclasses included); the
// message names `expected`.
void check_instance(nb::handle value, nb::handle cls, const char *argname, const char *expected);
// The same message unless `value` has every attribute of `attributes` (what the caller
// reads of it: a duck-typed stand-in passes, None or a swapped argument does not).
void check_attributes(nb::handle value, std::initializer_list<const char *> attributes,
                      const char *argname, const char *expected);
[[noreturn]] void raise_incorrect_type(nb::handle value, const char *expected,
                                       const char *argname);

// The text of a double as the host prints it (repr of a float): 3.0, 1e-05, 1e+16.
std::string double_text(double value);

// str(obj) as UTF-8, lone surrogates included (encoded as their code points are), so that
// messages and texts joined in C++ keep the host's strings exactly; py_text makes the
// host's string of such a text again.
std::string text_of(nb::handle obj);
nb::str py_text(const std::string &text);

// Raises `type` (a host exception class) with `message`, a text made with text_of.
[[noreturn]] void raise_error(PyObject *type, const std::string &message);

// What a value is, for a message: "None", "a list", "an int".
std::string kind_text(nb::handle obj);

// Whether `obj` stands for an int (a host int, or any object with __index__) where an
// index, a count or an id is read. numpy's bool is not one: numpy 2.2 (the newest for
// Python 3.10) still gives it an __index__ that warns and reads it as 0 or 1, numpy 2.3
// and later none; it is taken alike on every version, as the later ones take it.
bool index_like(nb::handle obj);


// Creates a real enum.Enum subclass `name` in module `m`, members numbered 1, 2, 3...
// in the order given, with the docstring `doc` when given, binds it as m.<name> and
// returns it.
nb::object make_enum(nb::module_ &m, const char *name,
                     std::initializer_list<const char *> members, const char *doc = nullptr);

// Gives a bound class the record protocol of a host data class over `fields`:
// field-wise equality between objects of the same class, the text form
// "Name(field=value, ...)", no hashing, __match_args__.
void make_record(nb::handle cls, std::initializer_list<const char *> fields);

// Imports a module by dotted name (cached by the host's import system).
nb::object import(const char *dotted);

// --- SubstituteError -------------------------------------------------------------

// formara_transpiler.exceptions.SubstituteError (looked up once, then cached).
nb::handle substitute_error_type();

// Raises SubstituteError(message) with an optional explicit cause and the error it was
// raised while handling (its context).
[[noreturn]] void raise_substitute_error(const std::string &message,
                                         nb::handle cause = nb::handle(),
                                         nb::handle context = nb::handle());

// Raises SubstituteError "<name of exc_type>: <message>" whose cause (and context) is a new
// `exc_type(message)`: a failure that the system itself detects during substitution,
// reported as the instance data reports a failed lookup.
[[noreturn]] void raise_substitute_error_as(PyObject *exc_type, const std::string &message);

// True when the error carried by `e` is a SubstituteError (subclasses included).
bool is_substitute_error(const nb::python_error &e);

// Re-raises `e`: a SubstituteError becomes a new SubstituteError whose message is
// `prefix` followed by the caught text, without a cause but with the caught error as its
// context; any other error passes unchanged.
[[noreturn]] void rethrow_prefixed(nb::python_error &e, const std::string &prefix);

// Runs `f()`; a SubstituteError that passes gets "<text> -> " in front, where `text`
// is computed only on failure by `text_fn()`.
template <class F, class T>
auto with_breadcrumb(F &&f, T &&text_fn) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error &e) {
        if (!is_substitute_error(e))
            throw;
        rethrow_prefixed(e, text_fn() + " -> ");
    }
}

// A stamp of a dict's contents that changes whenever the dict changes, so that what C++
// read from the dict stays valid while the stamp is the same; no two changes of any dicts
// give the same stamp. Zero for anything but a dict, and where no stamp can be had: a
// cache never trusts zero. On 3.10 and 3.11 the stamp is the dict's version tag (the host
// gives every change of any dict the next value of one counter); from 3.12 on, it comes
// from the host's dict watchers (one watcher for all modules of the package, one counter
// for the changes of the dicts it watches).
//
// A stamp read after a change of ours is only ours when no other code ran inside it: a
// key's __eq__ or the finalizer of a replaced value may change any dict meanwhile. Where
// that can happen, read dict_clock() before the change and count the change as ours only
// when our own store was made (the host's answer says so) and the dict's stamp afterwards
// is dict_clock() + 1; a lookup that found the key, and so stored nothing, must leave the
// stamp as it was.
#if PY_VERSION_HEX < 0x030C0000
inline uint64_t dict_stamp(PyObject *d) noexcept {
    if (!PyDict_Check(d))
        return 0;
    return ((PyDictObject *)d)->ma_version_tag;
}
#else
// The dicts watched and their stamps (src/native/src/dict_stamp.cpp), one table per
// interpreter; the places found last are read here inline, as the hot loops read the same
// few dicts over and over.
struct DictStamps {
    static constexpr int kWatched = 32, kRecent = 4;
    int watcher = -1;
    uint64_t last = 0;
    int count = 0;
    int next_out = 0;
    int recent[kRecent] = {};
    PyObject *dicts[kWatched] = {};
    uint64_t stamps[kWatched] = {};
    // Where the host's watchers miss some changes (3.13.0 misses those that an attribute
    // assignment makes to an object's __dict__), only the dicts the package made get
    // stamps: these, watched from birth to death.
    bool own_only = false;
    std::vector<PyObject *> *own = nullptr;
};
// The table, once this module has looked it up (null before, and where there is none).
extern DictStamps *dict_stamps_seen;
uint64_t dict_stamp_lookup(PyObject *d) noexcept;

inline uint64_t dict_stamp(PyObject *d) noexcept {
    if (const DictStamps *s = dict_stamps_seen)
        for (int r = 0; r < DictStamps::kRecent; ++r) {
            int k = s->recent[r];
            if (s->dicts[k] == d && k < s->count)
                return s->stamps[k];
        }
    return dict_stamp_lookup(d);
}
#endif

// dict_stamp of one dict read over and over, trying first the place of the table where it
// was found last: `hint`, kept by the caller (any value at first).
#if PY_VERSION_HEX < 0x030C0000
inline uint64_t dict_stamp_hinted(PyObject *d, int &) noexcept { return dict_stamp(d); }
#else
inline uint64_t dict_stamp_hinted(PyObject *d, int &hint) noexcept {
    const DictStamps *s = dict_stamps_seen;
    if (s && (unsigned)hint < (unsigned)s->count && s->dicts[hint] == d)
        return s->stamps[hint];
    const uint64_t stamp = dict_stamp(d);
    if ((s = dict_stamps_seen))
        for (int k = 0; k < s->count; ++k)
            if (s->dicts[k] == d) {
                hint = k;
                break;
            }
    return stamp;
}
#endif

// The clock that stamps come from, as it stands (zero where there is none). On 3.12 and
// later it counts the changes of watched dicts only: read the stamps of the dicts that
// matter (which watches them) before the clock.
uint64_t dict_clock() noexcept;

// A new empty dict, made by the package: on a host whose watchers miss changes of some
// dicts, such a dict still gets stamps (see DictStamps::own_only).
nb::object own_dict();

// Stores `value` under `key` of the exact dict `d` unless the key is there already; true
// when it stored, else `found` is the value there. Decided by the host's answer, never
// by the dict's size, which a key's __eq__ may change meanwhile. `owned`: the caller made
// `value` and holds its only reference. An error (a key's __eq__ raising) leaves the dict
// holding what it held.
bool dict_store_new(PyObject *d, PyObject *key, PyObject *value, bool owned, nb::object &found);
// The same for a dict that the package made and holds alone, whose every key is an exact
// tuple of exact ints (the QUBO/HUBO maps as they are written): comparing such keys runs
// no code but the host's and the store replaces no value, so nothing else can change the
// dict meanwhile and one probe tells a new key by its size. `found` is borrowed from `d`.
bool own_dict_store_new(PyObject *d, PyObject *key, PyObject *value, PyObject *&found);

// Keeps the cyclic collector from running while a bulk of objects that take part in no
// cycle (key tuples of ints) is made: the collections that their allocations would start
// have nothing to find. The collector's state is restored however the scope ends.
class GcPause {
  public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

  private:
    int was_enabled_;
};

// a == b by the host's equality (which may run code of either, and that code may let go
// of what held the other); its error is raised.
inline bool objects_equal(nb::handle a, nb::handle b) {
    nb::object ha = nb::borrow(a), hb = nb::borrow(b);
    int r = PyObject_RichCompareBool(ha.ptr(), hb.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// After a truth test failed (PyObject_IsTrue, PyObject_RichCompareBool): true, the error
// cleared, when it is the ValueError of a value that has no single truth value (what the
// host and numpy raise for an array), which the zero tests count as non-zero; false, the
// error still pending, for every other error (a user's own, KeyboardInterrupt), which the
// caller raises.
inline bool no_single_truth_value() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        return false;
    PyErr_Clear();
    return true;
}

// The host's hasattr(value, name): only an AttributeError reads as a missing attribute;
// any other error of the lookup (a property's own, KeyboardInterrupt) propagates.
bool has_attribute(nb::handle value, const char *name);

// A new reference from the C API as an object; a null result raises the pending error.
inline nb::object steal_or_throw(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

// The next item of an iterator, or a null object at its end; an error the iterator
// raises is thrown.
inline nb::object next_item(nb::handle iterator) {
    interrupt_point();
    PyObject *o = PyIter_Next(iterator.ptr());
    if (!o && PyErr_Occurred())
        throw nb::python_error();
    return nb::steal(o);
}

// Calls f(key, value) for the pairs of a mapping in its order, while f returns true: the C
// API for dicts, items() for anything else; false when f stopped the walk. The mapping and
// the pair are held before anything can run (the Ctrl-C check runs the host's signal
// handlers, `f` may run any code), so `f` may replace the entry it reads or whatever held
// the mapping. A dict whose size changed meanwhile (by `f`, or by a handler at the check)
// ends the walk with the host's RuntimeError, as a Python loop over its items does, instead
// of reading on in a table that is no longer the one it began with.
template <class F> bool for_items_while(nb::handle mapping, F &&f) {
    nb::object held = nb::borrow(mapping);
    PyObject *m = held.ptr();
    if (PyDict_Check(m)) {
        const Py_ssize_t size = PyDict_GET_SIZE(m);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(m, &pos, &k, &v)) {
            nb::object kk = nb::borrow(k), vv = nb::borrow(v);
            interrupt_point();
            if (PyDict_GET_SIZE(m) == size && !f(kk, vv))
                return false;
            if (PyDict_GET_SIZE(m) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw nb::python_error();
            }
        }
        return true;
    }
    for (nb::handle item : held.attr("items")()) {
        nb::object pair = nb::borrow(item);
        interrupt_point();
        nb::object k = pair[0], v = pair[1];
        if (!f(k, v))
            return false;
    }
    return true;
}

// for_items_while over every pair.
template <class F> void for_items(nb::handle mapping, F &&f) {
    for_items_while(mapping, [&](nb::handle k, nb::handle v) {
        f(k, v);
        return true;
    });
}

} // namespace ft
