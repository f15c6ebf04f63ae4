// formara_transpiler.core.decode.decode: sparse samples over variable ids to the
// modeling library's record, one (index lists, values, shape) triple per variable and
// sample, with the fixed values that never got an id.
#include "ft/interop.hpp"
#include "ft/pyutil.hpp"
#include "ft/signature.hpp"

#include <vector>

using namespace ft;

namespace {

struct Entry {
    nb::object subscripts; // our own tuple (see own_subscripts)
    nb::object key;        // the id for a variable entry, the value for a fixed one
    bool keep = false;     // fixed entries: whether the value is nonzero
};

struct Var {
    nb::object label;
    Py_ssize_t dims = 0;
    std::vector<Entry> entries, fixed;
    nb::object shape;
    nb::object triples; // the label's list in the record solution
};

// deci_var_shape[label] with None reported as 0. A label missing from the table (an
// instance made by partial compilation has none) reports 0 for every dimension.
nb::object shape_of(nb::handle shapes, nb::handle label, Py_ssize_t dims) {
    int has = PySequence_Contains(shapes.ptr(), label.ptr());
    if (has < 0)
        throw nb::python_error();
    nb::list out;
    if (!has) {
        for (Py_ssize_t k = 0; k < dims; ++k)
            out.append(nb::int_(0));
    } else {
        nb::object shape = steal_or_throw(PyObject_GetItem(shapes.ptr(), label.ptr()));
        for (nb::handle item : shape)
            out.append(item.is_none() ? nb::object(nb::int_(0)) : nb::borrow(item));
    }
    return steal_or_throw(PyList_AsTuple(out.ptr()));
}

// An entry's subscripts as a tuple of our own, read once: a map other than a dict may give
// a list that it keeps, and the samples' lookups and zero tests, which run between the
// walk of the map and the reads of the subscripts, may change it. (A tuple is itself.)
nb::object own_subscripts(nb::handle subscripts) {
    return steal_or_throw(PySequence_Tuple(subscripts.ptr()));
}

nb::object sample_value(PyObject *sample, PyObject *id) {
    if (PyDict_CheckExact(sample)) {
        PyObject *v = PyDict_GetItemWithError(sample, id);
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v ? v : float_zero());
    }
    return nb::borrow(sample).attr("get")(nb::handle(id), nb::handle(float_zero()));
}

// `subscripts`: an entry's own tuple, of at least `dims` items.
void add_entry(nb::handle lists, Py_ssize_t dims, nb::handle subscripts, nb::handle values,
               nb::handle value) {
    for (Py_ssize_t k = 0; k < dims; ++k) {
        if (k >= PyTuple_GET_SIZE(subscripts.ptr())) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            throw nb::python_error();
        }
        if (PyList_Append(PyTuple_GET_ITEM(lists.ptr(), k),
                          PyTuple_GET_ITEM(subscripts.ptr(), k)) < 0)
            throw nb::python_error();
    }
    if (PyList_Append(values.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

nb::object dict_to_record(nb::handle results, nb::handle artifact) {
    nb::object var_map = artifact.attr("var_map").attr("var_map");
    nb::object fixed = artifact.attr("data").attr("fixed_variables");
    nb::object shapes = artifact.attr("deci_var_shape");

    std::vector<Var> vars;
    nb::dict index_of; // label -> position in vars
    nb::dict solution;
    for_items(var_map, [&](nb::handle label, nb::handle entries) {
        Var v;
        v.label = nb::borrow(label);
        bool first = true;
        for_items(entries, [&](nb::handle subscripts, nb::handle id) {
            nb::object own = own_subscripts(subscripts);
            if (first)
                v.dims = PyTuple_GET_SIZE(own.ptr());
            first = false;
            v.entries.push_back({std::move(own), nb::borrow(id)});
        });
        v.shape = shape_of(shapes, label, v.dims);
        v.triples = nb::list();
        solution[label] = v.triples;
        index_of[label] = nb::int_(vars.size());
        vars.push_back(std::move(v));
    });
    // Fixed entries follow the solver's entries of the same label. A variable whose
    // every entry is fixed has no id; it is reported too when the model uses it (it then
    // has a shape), so that the record holds every value of the model's variables.
    for_items(fixed, [&](nb::handle label, nb::handle entries) {
        PyObject *pos = PyDict_GetItemWithError(index_of.ptr(), label.ptr());
        if (!pos && PyErr_Occurred())
            throw nb::python_error();
        Var *v = nullptr;
        if (pos) {
            v = &vars[nb::cast<size_t>(nb::handle(pos))];
        } else {
            int has = PySequence_Contains(shapes.ptr(), label.ptr());
            if (has < 0)
                throw nb::python_error();
            if (!has)
                return;
            Var nv;
            nv.label = nb::borrow(label);
            nv.dims = -1;
            vars.push_back(std::move(nv));
            v = &vars.back();
        }
        for_items(entries, [&](nb::handle subscripts, nb::handle value) {
            nb::object own = own_subscripts(subscripts);
            if (v->dims < 0)
                v->dims = PyTuple_GET_SIZE(own.ptr());
            v->fixed.push_back({std::move(own), nb::borrow(value), is_nonzero(value)});
        });
        if (!pos) {
            if (v->dims < 0)
                v->dims = 0;
            v->shape = shape_of(shapes, label, v->dims);
            v->triples = nb::list();
            solution[label] = v->triples;
        }
    });

    size_t count = 0;
    nb::object it = steal_or_throw(PyObject_GetIter(results.ptr()));
    while (true) {
        nb::object sample = next_item(it);
        if (!sample.is_valid())
            break;
        ++count;
        for (Var &v : vars) {
            nb::object lists = steal_or_throw(PyTuple_New(v.dims));
            for (Py_ssize_t k = 0; k < v.dims; ++k)
                PyTuple_SET_ITEM(lists.ptr(), k, steal_or_throw(PyList_New(0)).release().ptr());
            nb::list values;
            for (const Entry &e : v.entries) {
                interrupt_point();
                nb::object value = sample_value(sample.ptr(), e.key.ptr());
                if (is_nonzero(value))
                    add_entry(lists, v.dims, e.subscripts, values, value);
            }
            for (const Entry &e : v.fixed)
                if (e.keep)
                    add_entry(lists, v.dims, e.subscripts, values, e.key);
            if (PyList_Append(v.triples.ptr(), nb::make_tuple(lists, values, v.shape).ptr()) < 0)
                throw nb::python_error();
        }
    }
    nb::list counts;
    for (size_t i = 0; i < count; ++i)
        counts.append(nb::int_(1));
    return import("formara").attr("Record")(nb::arg("solution") = solution,
                                            nb::arg("num_occurrences") = counts);
}

} // namespace

NB_MODULE(decode, m) {
    m.attr("typ") = import("typing");
    m.attr("vf") = import("formara");
    m.attr("CompiledInstance") = import("formara_transpiler.core.compile").attr("CompiledInstance");
    m.def(
        "dict_to_record",
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            parse_args("dict_to_record", {"results", "artifact"}, 2, args, kwargs, a);
            return dict_to_record(a[0], a[1]);
        },
        "dict_to_record(results, artifact) -> formara.Record\n--\n\n"
        "The record of `results` (sparse maps from variable id to value) under the variable "
        "map of the compiled instance `artifact`: per variable and sample the subscripts and "
        "values of the nonzero entries, the fixed values and the variable's shape.");
    ft::publish_signatures(m);
}
