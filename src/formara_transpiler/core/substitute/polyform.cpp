// formara_transpiler.core.substitute.polyform: the polynomial over variable ids.
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

// Exposes a polynomial, held as a map from id tuples to coefficients plus a constant and an order,
// as a Python class. The module body binds the constructor, the attributes and the plain-data
// export, then installs the arithmetic methods and the classmethod that rebuilds an object from
// exported data. Arithmetic changes the receiving object in place and returns None, taking a
// direct path when the operand is a native polynomial and reading its attributes otherwise. Export
// and import mirror each other through two parallel lists, so the order in which keys and values
// are written carries the pairing.
double to_exponent(nb::handle x) {
    double v = PyFloat_AsDouble(x.ptr());
    // -1.0 is both a valid result and the error return of PyFloat_AsDouble, so only a pending
    // Python error tells the two apart.
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// A key as the list of its ids (any sequence; anything else raises TypeError).
nb::object key_list(nb::handle key) {
    // PySequence_List builds a new list, so the exported ids can be changed without touching the
    // key in the map.
    PyObject *ids = PySequence_List(key.ptr());
    if (!ids)
        throw nb::python_error();
    return nb::steal(ids);
}

// Entry i of coeff_key belongs to entry i of coeff_value: a map {(0, 1): 2.0} gives [[0, 1]] and
// [2.0]. Coefficients, constant and order go in as the objects held, not as copies.
nb::object to_serializable(SubstitutedExpression &self) {
    nb::list keys, values;
    // a mapping that is no dict (a caller replaced `coeff`) is read through its items();
    // a key's own iteration may run code that changes the map
    nb::object items = self.coeff.dict();
    for_items(items, [&](nb::handle k, nb::handle v) {
        // Both appends must stay together, since the pairing exists only through equal positions
        // in the two lists.
        keys.append(key_list(k));
        values.append(v);
    });
    nb::dict out;
    out["class"] = "SubstitutedExpression";
    out["coeff_key"] = keys;
    out["coeff_value"] = values;
    out["constant"] = self.constant;
    out["order"] = self.order;
    return out;
}

// Takes the dict layout that to_serializable writes, but does not read its "class" entry. Another
// mapping type, or a subclass of dict, fails the exact type check, and an absent entry raises
// KeyError.
nb::object from_serializable(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    nb::handle a[1];
    parse_args("from_serializable", {"data"}, 1, args, kwargs, a);
    check_exact_type(a[0], &PyDict_Type, "data");
    nb::dict data = nb::borrow<nb::dict>(a[0]);
    nb::object keys = data["coeff_key"], values = data["coeff_value"];
    nb::dict coeff;
    // The two iterators advance in step and the loop ends when either runs out, so surplus keys or
    // values are dropped without an error.
    nb::object it_k = nb::iter(keys), it_v = nb::iter(values);
    while (true) {
        nb::object k = next_item(it_k);
        if (!k.is_valid())
            break;
        nb::object v = next_item(it_v);
        if (!v.is_valid())
            break;
        // Exported keys are lists, which cannot be hashed, so each is turned into a tuple before
        // it serves as a dict key; [0, 1] becomes (0, 1). A key that is already a tuple is used as
        // it is.
        nb::object key = PyTuple_Check(k.ptr()) ? k : nb::steal(PySequence_Tuple(k.ptr()));
        if (!key.is_valid())
            throw nb::python_error();
        // When two keys are equal, the later value replaces the earlier one; the values are not
        // summed.
        coeff[key] = v;
    }
    nb::object constant = data["constant"], order = data["order"];
    // Calling cls rather than the C++ constructor lets a subclass build its own instance. It must
    // accept these three keyword names.
    return cls(nb::arg("coeff") = coeff, nb::arg("constant") = constant, nb::arg("order") = order);
}

// add, mul and power run once per node of every substitution: they are installed with
// the host's vectorcall convention rather than through nb::args/nb::kwargs.
PyObject *add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return fast_call([&] {
        nb::handle a[1];
        parse_fast_args("add", {"other"}, 1, args, nargs, kwnames, a);
        SubstitutedExpression &p = fast_self<SubstitutedExpression>(self);
        if (SubstitutedExpression *o = poly_ptr(a[0])) {
            poly_add(p, *o);
        } else {
            // duck-typed operand: the map first, then the constant, then the order
            poly_add_coeff(p, a[0].attr("coeff"));
            poly_add_constant(p, a[0].attr("constant"));
            poly_add_order(p, a[0].attr("order"));
        }
        return nb::none();
    });
}

PyObject *mul(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return fast_call([&] {
        nb::handle a[1];
        parse_fast_args("mul", {"other"}, 1, args, nargs, kwnames, a);
        SubstitutedExpression &p = fast_self<SubstitutedExpression>(self);
        if (SubstitutedExpression *o = poly_ptr(a[0])) {
            poly_mul(p, *o);
        } else {
            // All three attributes are read before p changes, unlike in add, so a failing
            // attribute read leaves the polynomial as it was.
            nb::object c = a[0].attr("coeff"), k = a[0].attr("constant"), ord = a[0].attr("order");
            poly_mul(p, c, k, ord);
        }
        return nb::none();
    });
}

PyObject *power(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return fast_call([&] {
        nb::handle a[1];
        parse_fast_args("power", {"exponent"}, 1, args, nargs, kwnames, a);
        SubstitutedExpression &p = fast_self<SubstitutedExpression>(self);
        // to_exponent can throw, so the conversion belongs inside the fast_call lambda: the
        // interpreter calls this function through a C signature, which a C++ exception must not
        // cross.
        poly_power(p, to_exponent(a[0]));
        return nb::none();
    });
}

} // namespace

NB_MODULE(polyform, m) {
    import("dataclasses");
    auto cls = nb::class_<SubstitutedExpression>(m, "SubstitutedExpression",
                                                 "Polynomial over variable ids: `coeff` maps "
                                                 "ascending id tuples to coefficients, plus "
                                                 "`constant` and the tracked degree `order`.");
    cls.def("__init__",
            [](SubstitutedExpression *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[3];
                parse_args("__init__", {"coeff", "constant", "order"}, 3, args, kwargs, a);
                // nanobind hands over uninitialised storage, so the object is built with placement
                // new. This comes after argument parsing, so a bad call throws before any member
                // exists. The handles in a own nothing, hence the borrow for each stored field.
                new (self) SubstitutedExpression{CoeffMap(nb::borrow(a[0])), nb::borrow(a[1]),
                                                 nb::borrow(a[2])};
            },
            "__init__(self, coeff, constant, order)\n--\n\n"
            "A polynomial over `coeff` (a dict from ascending id tuples to coefficients, held "
            "as given), the constant term `constant` and the degree `order`.")
        .def_prop_rw(
            "coeff", [](SubstitutedExpression &self) { return self.coeff.dict(); },
            [](SubstitutedExpression &self, nb::object value) { self.coeff.set(std::move(value)); },
            nb::for_setter(nb::arg("value").none()))
        .def_rw("constant", &SubstitutedExpression::constant, nb::for_setter(nb::arg("value").none()))
        .def_rw("order", &SubstitutedExpression::order, nb::for_setter(nb::arg("value").none()))
        .def("is_constant",
             [](SubstitutedExpression &self, nb::args args, nb::kwargs kwargs) {
                 parse_args("is_constant", {}, 0, args, kwargs, nullptr);
                 nb::object order = self.order; // held while its __eq__ may replace it
                 int zero = PyObject_RichCompareBool(order.ptr(), nb::int_(0).ptr(), Py_EQ);
                 if (zero < 0)
                     throw nb::python_error();
                 // The map is measured after the comparison, so it is seen as any __eq__ code left
                 // it. An entry with a zero coefficient still counts: order 0 with {(1,): 0.0}
                 // gives False.
                 return zero == 1 && self.coeff.size() == 0;
             },
             "is_constant(self) -> bool\n--\n\n"
             "True when the polynomial has degree 0 and no terms.")
        .def("to_serializable",
             [](SubstitutedExpression &self, nb::args args, nb::kwargs kwargs) {
                 parse_args("to_serializable", {}, 0, args, kwargs, nullptr);
                 return to_serializable(self);
             },
             "to_serializable(self) -> dict\n--\n\n"
             "The polynomial as plain data: {'coeff_key': [id lists], 'coeff_value': "
             "[coefficients], 'constant': ..., 'order': ...}.");
    // The table is static because CPython method descriptors keep a pointer to their PyMethodDef.
    // The flags must agree with the four-parameter signature of the functions, since the cast
    // hides that signature from the compiler. No terminating empty entry is needed, as the loop
    // below visits the array elements themselves.
    static PyMethodDef fast_methods[] = {
        {"add", (PyCFunction)(void (*)(void))add, METH_FASTCALL | METH_KEYWORDS,
         "add($self, other)\n--\n\n"
         "Adds the polynomial `other` in place: the same `coeff` dict receives its terms."},
        {"mul", (PyCFunction)(void (*)(void))mul, METH_FASTCALL | METH_KEYWORDS,
         "mul($self, other)\n--\n\n"
         "Multiplies by the polynomial `other` in place; `coeff` becomes a new dict."},
        {"power", (PyCFunction)(void (*)(void))power, METH_FASTCALL | METH_KEYWORDS,
         "power($self, exponent)\n--\n\n"
         "Raises the polynomial to the power `exponent` (a non-negative whole number) in place."},
    };
    for (PyMethodDef &def : fast_methods)
        def_fast_method(cls, &def);
    // Python's own classmethod does the binding, so the wrapped function receives the class it was
    // called on as its first argument c.
    nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
    cls.attr("from_serializable") = classmethod(nb::cpp_function(
        [](nb::handle c, nb::args args, nb::kwargs kwargs) {
            return from_serializable(c, args, kwargs);
        },
        nb::name("from_serializable"),
        "from_serializable(cls, data) -> SubstitutedExpression\n--\n\n"
        "The polynomial written by to_serializable."));
    // These names match the keywords of __init__, which from_serializable also uses; renaming a
    // field means changing all of these places.
    make_record(cls, {"coeff", "constant", "order"});
    ft::publish_signatures(m);
}
