// Id registration of decision-variable entries.
#include "ft/varmap.hpp"
#include "ft/checks.hpp"
#include <algorithm>

namespace ft {

void require_variable_map() { import("formara_transpiler.core.variable_map"); }

VariableMap &varmap_ref(nb::handle obj) { return nb::cast<VariableMap &>(obj); }

namespace {

// A dict's value for `key`, held, or null (a missing key).
nb::object get(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(v);
}

void set(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

// The inner map of `label` in `outer`, created when missing.
nb::object inner(nb::handle outer, nb::handle label) {
    nb::object m = get(outer, label);
    if (m.is_valid())
        return m;
    nb::object fresh = own_dict();
    set(outer, label, fresh);
    return fresh;
}

// Every dict read here is held for as long as it is used: comparing keys may run code
// (a key's __eq__) that assigns the map's fields or replaces an inner map, releasing the
// dict being read.
template <class Bound>
Py_ssize_t register_entry(VariableMap &vm, nb::handle label, nb::handle subscripts,
                          nb::object VariableMap::*bounds_field, nb::handle lower, nb::handle upper,
                          bool &stored) {
    stored = false;
    nb::object vars = vm.var_map;
    nb::object bounds = bounds_field ? vm.*bounds_field : nb::object();
    nb::object entries = get(vars, label);
    if (entries.is_valid()) {
        if (nb::object id = get(entries, subscripts); id.is_valid())
            return registered_id(id, label, subscripts);
    }
    // an unhashable index tuple must fail before any inner map is created
    if (PyObject_Hash(subscripts.ptr()) == -1 && PyErr_Occurred())
        throw nb::python_error();
    // the id is taken before the stores, whose code may register other entries
    Py_ssize_t id = vm.var_num;
    if (id == PY_SSIZE_T_MAX) // the next free id would not fit
        raise_error(PyExc_OverflowError, "the variable map's next free id " + std::to_string(id) +
                                             " is the largest id: no id follows it");
    nb::object pid = steal_or_throw(PyLong_FromSsize_t(id));
    vm.var_num = id + 1;
    try {
        if (bounds.is_valid()) {
            nb::object rec =
                nb::cast(Bound{nb::borrow(lower), nb::borrow(upper)}, nb::rv_policy::move);
            set(inner(bounds, label), subscripts, rec);
        }
        if (!entries.is_valid())
            entries = inner(vars, label);
        set(entries, subscripts, pid);
    } catch (...) {
        if (vm.var_num == id + 1)
            vm.var_num = id;
        throw;
    }
    stored = true;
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
    return dense_recheck(c, stamp, entries_stamp);
}

bool VariableMap::dense_recheck(DenseIds &c, uint64_t stamp, uint64_t entries_stamp) {
    // other names registered since: still ours while the name maps to the same dict, and
    // nothing changed while the lookup (which may run code of other keys) looked; the
    // dicts are held, as that code may release them
    nb::object held_vars = c.var_map, held_entries = c.entries;
    nb::object now = get(held_vars, c.label);
    if (now.ptr() != held_entries.ptr() || var_map.ptr() != held_vars.ptr() ||
        c.var_map.ptr() != held_vars.ptr() || c.entries.ptr() != held_entries.ptr() ||
        dict_stamp(held_vars.ptr()) != stamp || dict_stamp(held_entries.ptr()) != entries_stamp)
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
                              bool stored, nb::handle key) {
    const bool fits = id >= 0 && id <= INT32_MAX;
    if (c.entries.is_valid()) {
        // The ids held stay valid when the entry was found and nothing changed, or when
        // it was stored and the store was the one change since the clock: the lookups of
        // the key may run code of other keys, which may change the dicts too.
        const uint64_t entries_stamp = dict_stamp(c.entries.ptr());
        const bool ours = stored ? clock != 0 && entries_stamp == clock + 1
                                 : entries_stamp == c.entries_stamp;
        if (ours && var_map.ptr() == c.var_map.ptr() &&
            dict_stamp(c.var_map.ptr()) == c.var_map_stamp) {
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
    nb::object vars = var_map;
    if (!fits || !PyDict_CheckExact(vars.ptr()))
        return;
    const uint64_t vars_stamp = dict_stamp(vars.ptr());
    if (vars_stamp == 0)
        return;
    nb::object entries = get(vars, c.label);
    if (!entries.is_valid() || !PyDict_CheckExact(entries.ptr()))
        return;
    const uint64_t entries_stamp = dict_stamp(entries.ptr());
    if (entries_stamp == 0)
        return;
    nb::object found = get(entries, key);
    if (!found.is_valid() || !PyLong_CheckExact(found.ptr()))
        return;
    Py_ssize_t read = PyLong_AsSsize_t(found.ptr());
    if (read == -1 && PyErr_Occurred()) {
        PyErr_Clear(); // beyond any id of ours
        return;
    }
    if (read != id || dict_stamp(vars.ptr()) != vars_stamp ||
        dict_stamp(entries.ptr()) != entries_stamp || var_map.ptr() != vars.ptr())
        return;
    c.var_map = std::move(vars);
    c.entries = std::move(entries);
    c.var_map_stamp = vars_stamp;
    c.entries_stamp = entries_stamp;
    c.ids[pos] = (int32_t)id;
}

Py_ssize_t VariableMap::register_variable(nb::handle label, nb::handle subscripts,
                                          bool &stored) {
    return register_entry<IntegerBound>(*this, label, subscripts, nullptr, {}, {}, stored);
}

Py_ssize_t VariableMap::add_variable(nb::handle label, nb::handle subscripts) {
    bool stored;
    return register_variable(label, subscripts, stored);
}

Py_ssize_t VariableMap::add_int_variable(nb::handle label, nb::handle subscripts,
                                         nb::handle lower, nb::handle upper) {
    bool stored;
    return register_entry<IntegerBound>(*this, label, subscripts, &VariableMap::integer_bound, lower, upper,
                                        stored);
}

Py_ssize_t VariableMap::add_cont_variable(nb::handle label, nb::handle subscripts,
                                          nb::handle lower, nb::handle upper) {
    bool stored;
    return register_entry<ContinuousBound>(*this, label, subscripts, &VariableMap::continuous_bound, lower,
                                           upper, stored);
}

} // namespace ft
