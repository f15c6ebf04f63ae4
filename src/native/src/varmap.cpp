// Id registration of decision-variable entries.
#include "ft/varmap.hpp"
#include "ft/checks.hpp"
#include <algorithm>

namespace ft {

void require_variable_map() { import("formara_transpiler.core.variable_map"); }

VariableMap &varmap_ref(nb::handle obj) { return nb::cast<VariableMap &>(obj); }

namespace {

PyObject *get(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

void set(PyObject *d, PyObject *key, PyObject *value) {
    if (PyDict_SetItem(d, key, value) < 0)
        throw nb::python_error();
}

// The inner map of `label` in `outer`, created when missing.
PyObject *inner(PyObject *outer, PyObject *label) {
    PyObject *m = get(outer, label);
    if (m)
        return m;
    nb::object fresh = own_dict();
    set(outer, label, fresh.ptr());
    return fresh.ptr();
}

template <class Bound>
Py_ssize_t register_entry(VariableMap &vm, nb::handle label, nb::handle subscripts,
                          PyObject *bounds, nb::handle lower, nb::handle upper) {
    PyObject *vars = vm.var_map.ptr();
    PyObject *entries = get(vars, label.ptr());
    if (entries) {
        if (PyObject *id = get(entries, subscripts.ptr()))
            return registered_id(nb::borrow(id), label, subscripts);
    }
    // an unhashable index tuple must fail before any inner map is created
    if (PyObject_Hash(subscripts.ptr()) == -1 && PyErr_Occurred())
        throw nb::python_error();
    Py_ssize_t id = vm.var_num;
    nb::object pid = nb::steal(PyLong_FromSsize_t(id));
    if (bounds) {
        nb::object rec = nb::cast(Bound{nb::borrow(lower), nb::borrow(upper)}, nb::rv_policy::move);
        set(inner(bounds, label.ptr()), subscripts.ptr(), rec.ptr());
    }
    if (!entries)
        entries = inner(vars, label.ptr());
    set(entries, subscripts.ptr(), pid.ptr());
    vm.var_num = id + 1;
    return id;
}

} // namespace

namespace {
// Entries of one variable whose ids a DenseIds keeps; a larger variable reads the dicts.
constexpr size_t kMostDense = size_t(1) << 22;
} // namespace

namespace {
// Equal dimension lists, compared in place: they are a few numbers, read for every entry
// of a variable that a loop subscripts.
bool same_dims(const std::vector<int64_t> &a, const std::vector<int64_t> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k])
            return false;
    return true;
}
} // namespace

DenseIds *VariableMap::dense_ids(nb::handle label, const std::vector<int64_t> &dims) {
    for (auto &c : dense_)
        if (c->label.ptr() == label.ptr())
            return same_dims(c->dims, dims) ? c.get() : nullptr;
    if (!PyUnicode_CheckExact(label.ptr()) || dict_stamp(var_map.ptr()) == 0)
        return nullptr;
    for (auto &c : dense_) {
        int eq = PyObject_RichCompareBool(c->label.ptr(), label.ptr(), Py_EQ);
        if (eq < 0)
            throw nb::python_error();
        if (eq)
            return same_dims(c->dims, dims) ? c.get() : nullptr;
    }
    size_t size = 1;
    for (int64_t d : dims) {
        if (d <= 0 || size > kMostDense / (size_t)d)
            return nullptr;
        size *= (size_t)d;
    }
    auto c = std::make_shared<DenseIds>();
    c->label = nb::borrow(label);
    c->dims = dims;
    c->ids.assign(size, -1);
    dense_.push_back(c);
    return c.get();
}

bool VariableMap::dense_valid(DenseIds &c) {
    PyObject *vars = var_map.ptr();
    if (!c.entries.is_valid() || vars != c.var_map.ptr())
        return false;
    const uint64_t entries_stamp = dict_stamp(c.entries.ptr());
    if (entries_stamp != c.entries_stamp)
        return false;
    const uint64_t stamp = dict_stamp(vars);
    if (stamp == c.var_map_stamp)
        return true;
    if (stamp == 0)
        return false;
    // other names registered since: still ours while the name maps to the same dict, and
    // nothing changed while the lookup (which may run code of other keys) looked
    if (get(vars, c.label.ptr()) != c.entries.ptr() || dict_stamp(vars) != stamp ||
        dict_stamp(c.entries.ptr()) != entries_stamp)
        return false;
    c.var_map_stamp = stamp;
    return true;
}

void VariableMap::dense_clear(DenseIds &c) {
    // ids are kept only beside the dicts they came from
    if (!c.entries.is_valid())
        return;
    std::fill(c.ids.begin(), c.ids.end(), -1);
    c.entries = nb::object();
}

void VariableMap::dense_taken(DenseIds &c, size_t pos, Py_ssize_t id, uint64_t clock,
                              nb::handle key) {
    const bool fits = id >= 0 && id <= INT32_MAX;
    PyObject *vars = var_map.ptr();
    if (c.entries.is_valid()) {
        // The ids held stay valid when the entry was there (nothing changed) or when the
        // dicts changed once since the clock, by the registration: the lookups of the key
        // may run code of other keys, which may change the dicts too.
        const uint64_t entries_stamp = dict_stamp(c.entries.ptr());
        if (clock != 0 && vars == c.var_map.ptr() && dict_stamp(vars) == c.var_map_stamp &&
            (entries_stamp == c.entries_stamp || entries_stamp == clock + 1)) {
            c.entries_stamp = entries_stamp;
            if (fits)
                c.ids[pos] = (int32_t)id;
        } else {
            dense_clear(c);
        }
        return;
    }
    // Held afresh: the dicts as read now, and the id read back from them while neither
    // changed (the lookups may run code of other keys).
    if (!fits || !PyDict_CheckExact(vars))
        return;
    const uint64_t vars_stamp = dict_stamp(vars);
    if (vars_stamp == 0)
        return;
    PyObject *entries = get(vars, c.label.ptr());
    if (!entries || !PyDict_CheckExact(entries))
        return;
    nb::object held = nb::borrow(entries);
    const uint64_t entries_stamp = dict_stamp(entries);
    if (entries_stamp == 0)
        return;
    PyObject *found = get(entries, key.ptr());
    if (!found || !PyLong_CheckExact(found) || PyLong_AsSsize_t(found) != id ||
        dict_stamp(vars) != vars_stamp || dict_stamp(entries) != entries_stamp)
        return;
    c.var_map = nb::borrow(vars);
    c.entries = std::move(held);
    c.var_map_stamp = vars_stamp;
    c.entries_stamp = entries_stamp;
    c.ids[pos] = (int32_t)id;
}

Py_ssize_t VariableMap::add_variable(nb::handle label, nb::handle subscripts) {
    return register_entry<IntegerBound>(*this, label, subscripts, nullptr, {}, {});
}

Py_ssize_t VariableMap::add_int_variable(nb::handle label, nb::handle subscripts,
                                         nb::handle lower, nb::handle upper) {
    return register_entry<IntegerBound>(*this, label, subscripts, integer_bound.ptr(), lower,
                                        upper);
}

Py_ssize_t VariableMap::add_cont_variable(nb::handle label, nb::handle subscripts,
                                          nb::handle lower, nb::handle upper) {
    return register_entry<ContinuousBound>(*this, label, subscripts, continuous_bound.ptr(),
                                           lower, upper);
}

} // namespace ft
