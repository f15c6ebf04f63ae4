// Stamps of dict contents through the host's dict watchers (3.12 and later): every change
// of a watched dict gives it a new stamp, from one counter that never repeats a value.
#include "ft/interop.hpp"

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

int on_change(PyDict_WatchEvent event, PyObject *d, PyObject *, PyObject *) {
    Stamps *s = made_here;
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
    capsule = PyCapsule_New(s, kCapsule, nullptr);
    if (!capsule || PyDict_SetItemString(shared, kCapsule, capsule) < 0) {
        Py_XDECREF(capsule);
        PyErr_Clear();
        PyDict_ClearWatcher(watcher);
        PyErr_Clear();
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
    if (s->count == kWatched) {
        k = s->next_out;
        s->next_out = (s->next_out + 1) % kWatched;
        if (PyDict_Unwatch(s->watcher, s->dicts[k]) < 0)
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

} // namespace ft

#endif
