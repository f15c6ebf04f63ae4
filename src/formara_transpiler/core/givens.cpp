// formara_transpiler.core.givens: the validated instance data of one compilation.
#include "ft/givens.hpp"
#include "ft/pyutil.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

// Cached for the life of the process (never released, so nothing runs at shutdown).
nb::handle np_array;         // numpy.array
nb::handle fixed_vars_type;  // dict[str, dict[tuple[int, ...], Union[float, int]]]
nb::handle raise_type_error; // formara_transpiler.utils.type_check.raise_type_error

// numpy.array(value) into `tensor`, or the value unchanged into `jagged` when numpy
// refuses it as a rectangular array.
void convert_into(nb::handle name, nb::handle value, nb::dict &tensor, nb::dict &jagged) {
    try {
        tensor[name] = np_array(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        jagged[name] = value;
    }
}

void init_givens(Givens *self, nb::handle givens, nb::handle fixed_vars, nb::handle ph_names,
                 nb::handle indices) {
    check_exact_type(givens, &PyDict_Type, "givens");
    check_exact_type(fixed_vars, &PyDict_Type, "fixed_vars");
    check_exact_type(ph_names, &PyList_Type, "ph_names");
    check_exact_type(indices, &PyDict_Type, "indices", true);

    // The caller's list is read once, into a tuple of ours: comparing a name runs its code
    // (a str subclass's __eq__), and converting a value runs the value's, either of which
    // may change the list, while the names converted below must be the names collected
    // here. The caller's dict is read entry by entry, each entry held.
    nb::dict collected;
    nb::dict src = nb::borrow<nb::dict>(givens);
    nb::object names = steal_or_throw(PyList_AsTuple(ph_names.ptr()));
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    for (Py_ssize_t k = 0; k < count; ++k) {
        nb::handle name = PyTuple_GET_ITEM(names.ptr(), k);
        nb::object v = dict_get(src, name);
        if (!v.is_valid()) {
            std::string msg = "Placeholder `" + text_of(name) + "` is needed in givens.";
            raise_error(PyExc_ValueError, msg);
        }
        collected[name] = v;
    }
    dict_for_each(src, [&](nb::handle k, nb::handle v) {
        if (PyUnicode_Check(k.ptr()) && !collected.contains(k))
            collected[k] = v;
    });

    // A name listed again (the model uses a placeholder more than once) was converted the
    // first time: converting its value again would only replace the entry by an equal one.
    nb::dict tensor = nb::borrow<nb::dict>(own_dict()), jagged = nb::borrow<nb::dict>(own_dict());
    for (Py_ssize_t k = 0; k < count; ++k) {
        nb::handle name = PyTuple_GET_ITEM(names.ptr(), k);
        if (!tensor.contains(name) && !jagged.contains(name))
            convert_into(name, collected[name], tensor, jagged);
    }
    dict_for_each(collected, [&](nb::handle k, nb::handle v) {
        if (!tensor.contains(k) && !jagged.contains(k))
            convert_into(k, v, tensor, jagged);
    });

    raise_type_error(nb::str("fixed_vars"), fixed_vars, fixed_vars_type);

    new (self) Givens{tensor, jagged, nb::borrow(fixed_vars),
                      indices.is_valid() && !indices.is_none() ? nb::borrow(indices)
                                                               : own_dict()};
}

} // namespace

NB_MODULE(givens, m) {
    nb::module_ typ = nb::module_::import_("typing");
    nb::module_::import_("formara");
    nb::module_ np = nb::module_::import_("numpy");
    raise_type_error =
        nb::object(import("formara_transpiler.utils.type_check").attr("raise_type_error")).release();
    substitute_error_type();
    np_array = nb::object(np.attr("array")).release();
    nb::object Union = typ.attr("Union");
    nb::object inner_key = nb::borrow(reinterpret_cast<PyObject *>(&PyTuple_Type))[nb::make_tuple(
        nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)), nb::ellipsis())];
    nb::object number = Union[nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)),
                                             nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)))];
    nb::handle dict_t(reinterpret_cast<PyObject *>(&PyDict_Type));
    fixed_vars_type =
        nb::object(dict_t[nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)),
                                         dict_t[nb::make_tuple(inner_key, number)])])
            .release();

    nb::class_<Givens>(
        m, "Givens",
        "Instance data of one compilation. The constructor validates the user's input and "
        "converts it into valid instance data.\n\n"
        "Attributes:\n"
        "    tensor_data (dict[str, numpy.ndarray]): dense values by placeholder name.\n"
        "    jagged_data (dict[str, list]): ragged values by placeholder name, as given.\n"
        "    fixed_variables (dict[str, dict[tuple[int, ...], float]]): fixed values of "
        "decision-variable entries.\n"
        "    indices (dict[str, int]): current element values; changes during compilation.")
        .def("__init__",
             [](Givens *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[4];
                 parse_args("__init__", {"givens", "fixed_vars", "ph_names", "indices"}, 3, args,
                            kwargs, a);
                 init_givens(self, a[0], a[1], a[2], a[3].is_valid() ? a[3] : nb::none());
             },
             "__init__(self, givens, fixed_vars, ph_names, indices=None)\n--\n\n"
             "Validates the user's instance data `givens` (placeholder name -> number, array "
             "or nested list) and fixed values `fixed_vars` (variable name -> index tuple -> "
             "value) against the placeholder names `ph_names`; `indices` starts the element "
             "values (empty when None).")
        .def_rw("tensor_data", &Givens::tensor_data, nb::for_setter(nb::arg("value").none()))
        .def_rw("jagged_data", &Givens::jagged_data, nb::for_setter(nb::arg("value").none()))
        .def_rw("fixed_variables", &Givens::fixed_variables, nb::for_setter(nb::arg("value").none()))
        .def_rw("indices", &Givens::indices, nb::for_setter(nb::arg("value").none()))
        .def("get_value",
             [](Givens &self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[2];
                 parse_args("get_value", {"uuid", "subscripts"}, 2, args, kwargs, a);
                 check_exact_type(a[0], &PyUnicode_Type, "uuid");
                 check_exact_type(a[1], &PyTuple_Type, "subscripts");
                 return self.get_value(a[0], a[1]);
             },
             "get_value(self, uuid, subscripts)\n--\n\n"
             "The value of placeholder `uuid` (a str) at `subscripts` (a tuple of ints; "
             "empty for the whole value): a number or an array.")
        .def("get_length", [](Givens &self, nb::args args, nb::kwargs kwargs) {
            nb::handle a[3];
            parse_args("get_length", {"name", "subscripts", "axis"}, 3, args, kwargs, a);
            check_exact_type(a[0], &PyUnicode_Type, "name");
            check_exact_type(a[1], &PyTuple_Type, "subscripts");
            check_exact_type(a[2], &PyLong_Type, "axis");
            return self.get_length(a[0], a[1], a[2]);
        },
        "get_length(self, name, subscripts, axis) -> int\n--\n\n"
        "The length along `axis` (an int) of placeholder `name` (a str) taken at "
        "`subscripts` (a tuple of ints).");
    publish_signatures(m);
}
