// The variable map: one integer id per decision-variable entry of a compilation.
#pragma once
#include "ft/interop.hpp"
#include <memory>
#include <vector>

namespace ft {

struct IntegerBound {
    nb::object lower;
    nb::object upper;
};
// Bound record of a continuous entry; same two fields.
struct ContinuousBound {
    nb::object lower;
    nb::object upper;
};

// The ids of a binary array variable's entries by row-major position, as read from (or
// registered in) the variable map's dicts: valid while those dicts are unchanged since,
// which their stamps tell at every use, or changed by our registrations only. Any other
// change empties it.
struct DenseIds {
    nb::object label;
    std::vector<int64_t> dims;
    std::vector<int32_t> ids; // -1: not read yet
    nb::object var_map, entries; // the dicts the ids came from
    uint64_t var_map_stamp = 0, entries_stamp = 0;
};

struct VariableMap {
    nb::object var_map;          // dict: name -> dict: index tuple -> id
    Py_ssize_t var_num = 0;      // next free id
    nb::object integer_bound;    // dict: name -> dict: index tuple -> IntegerBound
    nb::object continuous_bound; // dict: name -> dict: index tuple -> ContinuousBound

    // Each returns the entry's id, registering it (and its bounds) on first sight.
    Py_ssize_t add_variable(nb::handle label, nb::handle subscripts);
    Py_ssize_t add_int_variable(nb::handle label, nb::handle subscripts, nb::handle lower,
                                nb::handle upper);
    Py_ssize_t add_cont_variable(nb::handle label, nb::handle subscripts, nb::handle lower,
                                 nb::handle upper);

    // add_variable for entry `at` (one id per dimension, each inside `dims`) of the binary
    // variable `label`, where `tuple()` gives the entry's index tuple; repeated entries
    // are answered from a DenseIds without reading the dicts.
    template <class Tuple>
    Py_ssize_t add_binary_entry(nb::handle label, const std::vector<int64_t> &dims,
                                const int64_t *at, Tuple &&tuple) {
        DenseIds *c = dense_ids(label, dims);
        if (!c) {
            nb::object name = nb::borrow(label);
            return add_variable(name, tuple());
        }
        size_t pos = 0;
        for (size_t k = 0; k < dims.size(); ++k)
            pos = pos * (size_t)dims[k] + (size_t)at[k];
        uint64_t clock = 0;
        if (dense_valid(*c)) {
            if (c->ids[pos] >= 0)
                return c->ids[pos];
            clock = dict_clock();
        } else {
            dense_clear(*c);
        }
        // held: the registration may run code that releases the caller's name
        nb::object name = nb::borrow(label);
        nb::handle key = tuple();
        bool stored = false;
        Py_ssize_t id = register_variable(name, key, stored);
        dense_taken(*c, pos, id, clock, stored, key);
        return id;
    }

    std::vector<std::shared_ptr<DenseIds>> dense_; // by label

  private:
    // add_variable, telling whether it stored the entry (else it found it)
    Py_ssize_t register_variable(nb::handle label, nb::handle subscripts, bool &stored);
    DenseIds *dense_ids(nb::handle label, const std::vector<int64_t> &dims);
    bool dense_valid(DenseIds &c);
    [[gnu::noinline]] bool dense_recheck(DenseIds &c, uint64_t stamp, uint64_t entries_stamp);
    void dense_clear(DenseIds &c);
    void dense_taken(DenseIds &c, size_t pos, Py_ssize_t id, uint64_t clock, bool stored,
                     nb::handle key);
};

// Imports formara_transpiler.core.variable_map so that the types are registered.
void require_variable_map();
VariableMap &varmap_ref(nb::handle obj);

} // namespace ft
