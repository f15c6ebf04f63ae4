// Compiled polynomials to binary models: an encoder replaces integer ids by their bits,
// then x*x = x merges the monomials that differ only by repeated binary ids.
#include "ft/poly.hpp"
#include "ft/signature.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"

#include <algorithm>
#include <vector>

using namespace ft;

namespace {

// Rewrites polynomial coefficient maps for binary variables. subs_ir_to_binary takes the
// coefficients and constant from its input, passes them through the caller's encoder, and builds a
// BinaryModel from the merged result. The merging is done by reduce, which normalises each key
// with reduced_key and sums the coefficients that land on the same key; binary_multiply_reduction
// offers that step alone. Merging is valid only if every id left in the keys takes the values 0
// and 1, so encoding must come first: for an integer x = 2, x*x is 4, not 2.
nb::handle g_module; // this module, kept alive by sys.modules

// The tuple of the distinct ids of `key` in ascending order; a key that already is one
// is returned itself.
nb::object reduced_key(nb::handle key) {
    PyObject *k = key.ptr();
    if (PyTuple_CheckExact(k)) {
        Py_ssize_t n = PyTuple_GET_SIZE(k);
        struct Item { long long v; PyObject *o; };
        // Keys of up to 16 ids are handled on the stack; longer ones take a heap buffer.
        Item buf[16];
        std::vector<Item> heap;
        Item *items = buf;
        if (n > 16) {
            heap.resize((size_t)n);
            items = heap.data();
        }
        bool ints = true, ascending = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *o = PyTuple_GET_ITEM(k, i);
            int overflow = 0;
            // Only exact ints that fit a long long take the fast path. A bool, another type or a
            // larger int leads to the general path at the end; an overflow is reported through the
            // flag, with no Python exception left pending.
            long long v = PyLong_CheckExact(o) ? PyLong_AsLongLongAndOverflow(o, &overflow) : 0;
            if (!PyLong_CheckExact(o) || overflow) {
                ints = false;
                break;
            }
            // An equal neighbour also clears the flag, so a key that passes is both sorted and
            // free of repeats. The empty tuple passes too.
            if (i && v <= items[i - 1].v)
                ascending = false;
            items[i] = {v, o};
        }
        if (ints) {
            if (ascending)
                return nb::borrow(key);
            // For (7, 3, 7) the sort gives 3, 7, 7 and unique leaves 3, 7, so the result is (3,
            // 7).
            std::sort(items, items + n, [](const Item &a, const Item &b) { return a.v < b.v; });
            Item *end = std::unique(items, items + n,
                                    [](const Item &a, const Item &b) { return a.v == b.v; });
            Py_ssize_t m = end - items;
            nb::object t = steal_or_throw(PyTuple_New(m));
            for (Py_ssize_t i = 0; i < m; ++i) {
                // The items are borrowed from the key, while PyTuple_SET_ITEM steals a reference,
                // so each needs one of its own.
                Py_INCREF(items[i].o);
                PyTuple_SET_ITEM(t.ptr(), i, items[i].o);
            }
            return t;
        }
    }
    // any other collection of comparable ids: tuple(sorted(set(key)))
    nb::object distinct = steal_or_throw(PySet_New(k));
    nb::object listed = steal_or_throw(PySequence_List(distinct.ptr()));
    if (PyList_Sort(listed.ptr()) < 0)
        throw nb::python_error();
    return steal_or_throw(PyList_AsTuple(listed.ptr()));
}

nb::object reduce(nb::handle coeff) {
    nb::object out = steal_or_throw(PyDict_New());
    dict_for_each(coeff, [&](nb::handle key, nb::handle value) {
        nb::object k = reduced_key(key);
        nb::object held = dict_get(out, k);
        // Starting from 0.0 turns int coefficients into floats: {(1, 1): 2, (1,): 3} first stores
        // 2.0 under (1,), then 5.0. A sum that cancels to 0.0 keeps its entry.
        nb::object sum = num_add(value, held.is_valid() ? held : nb::handle(float_zero()));
        dict_store(out, k, sum);
    });
    return out;
}

nb::object binary_multiply_reduction(nb::args args, nb::kwargs kwargs) {
    nb::handle coeff;
    parse_args("binary_multiply_reduction", {"coeff"}, 1, args, kwargs, &coeff);
    check_exact_type(coeff, &PyDict_Type, "coeff");
    return reduce(coeff);
}

nb::object subs_ir_to_binary(nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    parse_args("subs_ir_to_binary", {"subs_ir", "encoder"}, 2, args, kwargs, a);
    nb::handle subs_ir = a[0], encoder = a[1];
    nb::object coeff, constant;
    // A native polynomial is read straight from its fields; other objects need `coeff` and
    // `constant` attributes. None takes the second branch and fails there with an AttributeError.
    if (SubstitutedExpression *p = poly_ptr(subs_ir); p && !subs_ir.is_none()) {
        coeff = p->coeff.dict();
        constant = p->constant;
    } else {
        coeff = subs_ir.attr("coeff");
        constant = subs_ir.attr("constant");
    }
    auto [encoded, encoded_constant] = unpack_pair(encoder(coeff, constant));
    check_exact_type(encoded, &PyDict_Type, "coeff");
    // The encoder's constant goes to the model as it is; a term under the empty key stays in the
    // map and is not added to it.
    return g_module.attr("BinaryModel")(reduce(encoded), encoded_constant);
}

} // namespace

NB_MODULE(bitwrite, m) {
    g_module = m;
    m.attr("typ") = import("typing");
    m.attr("SubstitutedExpression") =
        import("formara_transpiler.core.substitute").attr("SubstitutedExpression");
    m.attr("BinaryModel") = import("formara_transpiler.core.pubo.binarizer").attr("BinaryModel");
    require_polyform();

    m.def("subs_ir_to_binary", &subs_ir_to_binary,
          "subs_ir_to_binary(subs_ir, encoder) -> BinaryModel\n--\n\nThe binary model of a compiled polynomial: "
          "`encoder(coeff, constant)` rewrites its terms, then repeated binary ids merge.");
    m.def("binary_multiply_reduction", &binary_multiply_reduction,
          "binary_multiply_reduction(coeff) -> dict\n--\n\nA new map whose keys are the distinct ids of "
          "each key in ascending order (x*x = x for binary x), coefficients summed as floats.");
    ft::publish_signatures(m);
}
