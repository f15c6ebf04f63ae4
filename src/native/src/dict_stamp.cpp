// Stamps of dict contents: the version tags on 3.10 and 3.11, the host's dict watchers
// from 3.12 on (every change of a watched dict gives it a new stamp, from one counter that
// never repeats a value); the dicts the package made; stores decided by the host's answer.
#include "ft/interop.hpp"
#include "ft/pyutil.hpp"
#include <algorithm>

#if PY_VERSION_HEX >= 0x030C0000

namespace ft {
namespace {

using Stamps = DictStamps;
constexpr int kWatched = DictStamps::kWatched, kRecent = DictStamps::kRecent;

// a place of the table, newest first among the places found last
void remember(Stamps *s, int k) {
    for (int r = kRecent - 1; r > 0; --r)
        s->recent[r] = s->recent[r - 1];
    s->recent[0] = k;
}

int find(Stamps *s, PyObject *d) {
    for (int k = 0; k < s->count; ++k)
        if (s->dicts[k] == d) {
            remember(s, k);
            return k;
        }
    return -1;
}

// One table per interpreter, shared by every module of the package through a capsule in the
// interpreter's dict (each module has its own copy of this file, and the host allows only a
// few watchers): never freed, as the watcher that refers to it is never cleared.
constexpr const char *kCapsule = "formara_transpiler.dict_stamps";

// The registry of the module that made it: its callback is the one the host calls.
Stamps *made_here = nullptr;

bool is_own(const Stamps *s, PyObject *d) {
    return s->own && std::find(s->own->begin(), s->own->end(), d) != s->own->end();
}

int on_change(PyDict_WatchEvent event, PyObject *d, PyObject *, PyObject *) {
    Stamps *s = made_here;
    if (s && s->own_only && event == PyDict_EVENT_DEALLOCATED) {
        auto at = std::find(s->own->begin(), s->own->end(), d);
        if (at != s->own->end()) {
            *at = s->own->back();
            s->own->pop_back();
        }
    }
    int k = s ? find(s, d) : -1;
    if (k < 0)
        return 0;
    if (event == PyDict_EVENT_DEALLOCATED) {
        --s->count;
        s->dicts[k] = s->dicts[s->count];
        s->stamps[k] = s->stamps[s->count];
        if (s->next_out >= s->count)
            s->next_out = 0;
    } else {
        s->stamps[k] = ++s->last;
    }
    return 0;
}

// Null where the interpreter keeps no dict of its own or no watcher can be had (then every
// stamp is zero). Errors are cleared: a stamp is an optimisation, never a failure.
Stamps *registry() {
    static Stamps *found = nullptr;
    static bool looked = false;
    if (looked)
        return found;
    looked = true;
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared)
        return nullptr;
    PyObject *capsule = PyDict_GetItemString(shared, kCapsule);
    if (capsule) {
        found = (Stamps *)PyCapsule_GetPointer(capsule, kCapsule);
        if (!found)
            PyErr_Clear();
        return found;
    }
    int watcher = PyDict_AddWatcher(on_change);
    if (watcher < 0) {
        PyErr_Clear();
        return nullptr;
    }
    Stamps *s = new Stamps();
    s->watcher = watcher;
    // 3.13.0 tells no watcher of what an attribute assignment does to an object's __dict__
    // (mended in 3.13.1); one build serves every 3.13, so the host's own number decides
    s->own_only = Py_Version >= 0x030D0000 && Py_Version < 0x030D0100;
    if (s->own_only)
        s->own = new std::vector<PyObject *>();
    capsule = PyCapsule_New(s, kCapsule, nullptr);
    if (!capsule || PyDict_SetItemString(shared, kCapsule, capsule) < 0) {
        Py_XDECREF(capsule);
        PyErr_Clear();
        PyDict_ClearWatcher(watcher);
        PyErr_Clear();
        delete s->own;
        delete s;
        return nullptr;
    }
    Py_DECREF(capsule);
    made_here = s;
    return found = s;
}

} // namespace

DictStamps *dict_stamps_seen = nullptr;

uint64_t dict_stamp_lookup(PyObject *d) noexcept {
    if (!PyDict_Check(d))
        return 0;
    Stamps *s = registry();
    if (!s)
        return 0;
    dict_stamps_seen = s;
    int k = find(s, d);
    if (k >= 0)
        return s->stamps[k];
    if (s->own_only && !is_own(s, d))
        return 0;
    if (s->count == kWatched) {
        k = s->next_out;
        s->next_out = (s->next_out + 1) % kWatched;
        // the package's own dicts stay watched, so that their end is seen
        if (!s->own_only && PyDict_Unwatch(s->watcher, s->dicts[k]) < 0)
            PyErr_Clear();
    } else {
        k = s->count++;
    }
    if (PyDict_Watch(s->watcher, d) < 0) {
        PyErr_Clear();
        // the place stays empty: move the last one in
        --s->count;
        s->dicts[k] = s->dicts[s->count];
        s->stamps[k] = s->stamps[s->count];
        return 0;
    }
    s->dicts[k] = d;
    s->stamps[k] = ++s->last;
    remember(s, k);
    return s->stamps[k];
}

uint64_t dict_clock() noexcept {
    Stamps *s = registry();
    return s ? s->last : 0;
}

nb::object own_dict() {
    nb::object d = steal_or_throw(PyDict_New());
    Stamps *s = registry();
    if (s && s->own_only) {
        if (PyDict_Watch(s->watcher, d.ptr()) < 0)
            PyErr_Clear();
        else
            s->own->push_back(d.ptr());
    }
    return d;
}

} // namespace ft

#else

namespace ft {

uint64_t dict_clock() noexcept {
    // a new dict takes the counter's next value
    PyObject *d = PyDict_New();
    if (!d) {
        PyErr_Clear();
        return 0;
    }
    uint64_t now = dict_stamp(d);
    Py_DECREF(d);
    return now;
}

nb::object own_dict() { return steal_or_throw(PyDict_New()); }

} // namespace ft

#endif

namespace ft {

bool dict_store_new(PyObject *d, PyObject *key, PyObject *value, bool owned, nb::object &found) {
#if PY_VERSION_HEX >= 0x030D0000
    (void)owned;
    PyObject *there = nullptr;
    int r = PyDict_SetDefaultRef(d, key, value, &there);
    if (r < 0)
        throw nb::python_error();
    found = nb::steal(there);
    return r == 0;
#else
    // The host answers with the value under the key after the call: the one given when it
    // stored it. A number of the caller's own making that nothing else refers to can be
    // in no dict, so one probe decides.
    if (owned && Py_REFCNT(value) == 1 && (PyFloat_CheckExact(value) || PyLong_CheckExact(value))) {
        PyObject *there = PyDict_SetDefault(d, key, value);
        if (!there)
            throw nb::python_error();
        if (there == value)
            return true;
        found = nb::borrow(there);
        return false;
    }
    // Any other value may be the one under the key already (an add of shared numbers): a
    // lookup tells a key there, and only a key that was absent is stored. Nothing but the
    // value given ever enters the dict, so an error of either step (a key's __eq__) leaves
    // the dict as it was. (Code that the store's own comparisons run could put this very
    // value under the key meanwhile; it then stays there once, as if stored here.)
    found = dict_get(nb::handle(d), nb::handle(key));
    if (found.is_valid())
        return false;
    PyObject *there = PyDict_SetDefault(d, key, value);
    if (!there)
        throw nb::python_error();
    if (there == value)
        return true;
    found = nb::borrow(there);
    return false;
#endif
}

bool own_dict_store_new(PyObject *d, PyObject *key, PyObject *value, PyObject *&found) {
#if PY_VERSION_HEX >= 0x030D0000
    nb::object there;
    bool stored = dict_store_new(d, key, value, true, there);
    // the dict keeps its value alive: nothing else can change it meanwhile
    found = there.ptr();
    return stored;
#else
    Py_ssize_t before = PyDict_GET_SIZE(d);
    PyObject *there = PyDict_SetDefault(d, key, value);
    if (!there)
        throw nb::python_error();
    found = there;
    return PyDict_GET_SIZE(d) != before;
#endif
}

} // namespace ft
