// Binary models and integer-to-binary encoding: the polynomial over binary ids with its
// normalisation, the integer coders and the integer encoder that writes integers as bits.
#include "ft/binary.hpp"
#include "ft/interrupt.hpp"
#include "ft/checks.hpp"
#include "ft/bits.hpp"
#include "ft/signature.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"

#include <cmath>
#include <vector>

using namespace ft;

namespace {

// ---------------------------------------------------------------- BinaryModel

nb::object normalize(nb::args args, nb::kwargs kwargs) {
    nb::handle self;
    nb::args rest = split_receiver(args, "normalize", 2, &self);
    nb::handle factor;
    parse_args("normalize", {"factor"}, 0, rest, kwargs, &factor);

    BinaryModel *model = binary_model_ptr(self);
    // held: the float conversions of object values and the reads of the constant may
    // replace the map; the terms read are the ones divided
    std::shared_ptr<const Terms> native = held_model_terms(self);
    std::vector<double> values;
    std::vector<nb::object> keys; // of a map read from Python, in the order of `values`
    if (native) {
        if (native->size() == 0)
            return py_float(0.0);
        values.reserve(native->size());
        for (const auto &e : native->entries()) {
            interrupt_point();
            values.push_back(num_as_double(e.value()));
        }
    } else {
        nb::object coeff = self.attr("coeff");
        const bool dict = PyDict_CheckExact(coeff.ptr());
        Py_ssize_t n = PyDict_Check(coeff.ptr()) ? PyDict_GET_SIZE(coeff.ptr())
                                                   : (Py_ssize_t)nb::len(coeff);
        if (n == 0)
            return py_float(0.0);
        // a dict's items are a new list of our own; any other map's items() may hand out
        // a list that it keeps and changes whenever Python code runs (a value's __float__,
        // the factor's, the constant's comparison): its pairs are read once, from a tuple,
        // and the keys and values read are the ones divided
        nb::object items = steal_or_throw(PyMapping_Items(coeff.ptr()));
        if (!dict)
            items = steal_or_throw(PyList_AsTuple(items.ptr()));
        PyObject **item = PySequence_Fast_ITEMS(items.ptr());
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
        values.reserve((size_t)count);
        keys.reserve((size_t)count);
        for (Py_ssize_t i = 0; i < count; ++i) {
            auto [key, value] = unpack_pair(item[i]);
            keys.push_back(std::move(key));
            values.push_back(as_double(value));
        }
    }

    nb::object constant = self.attr("constant");
    double divisor;
    if (!factor.is_valid() || factor.is_none()) {
        // the largest magnitude as the numeric library takes it: a NaN wins, so that
        // the constant becomes the divisor
        double m = 0.0;
        for (double v : values) {
            double a = std::fabs(v);
            if (std::isnan(a) || a > m)
                m = std::isnan(m) ? m : a;
        }
        nb::object mm = py_float(m);
        int gt = PyObject_RichCompareBool(mm.ptr(), constant.ptr(), Py_GT);
        if (gt < 0)
            throw nb::python_error();
        divisor = gt ? m : as_double(constant);
    } else {
        nb::object f = steal_or_throw(PyNumber_Float(factor.ptr()));
        divisor = PyFloat_AS_DOUBLE(f.ptr());
    }
    if (divisor == 0.0)
        return py_float(0.0);

    // a new map: whoever holds the old one keeps the undivided values
    nb::object d = py_float(divisor);
    if (native) {
        Terms divided(*native);
        for (size_t i = 0; i < divided.size(); ++i) {
            interrupt_point();
            divided.at(i).set_value(Num::of_float(values[i] / divisor));
        }
        nb::object new_constant = steal_or_throw(PyNumber_TrueDivide(constant.ptr(), d.ptr()));
        model->coeff.set(std::move(divided));
        model->constant = new_constant;
        return d;
    }
    nb::object divided = steal_or_throw(PyDict_New());
    for (size_t i = 0; i < keys.size(); ++i)
        dict_store(divided, keys[i], py_float(values[i] / divisor));
    nb::object new_constant = steal_or_throw(PyNumber_TrueDivide(constant.ptr(), d.ptr()));
    self.attr("coeff") = divided;
    self.attr("constant") = new_constant;
    return d;
}

// ---------------------------------------------------------------- coders

void check_bounds(nb::handle lower, nb::handle upper) {
    check_exact_type(lower, &PyLong_Type, "lower");
    check_exact_type(upper, &PyLong_Type, "upper");
}

nb::object abstract_encode(nb::args args, nb::kwargs kwargs) {
    nb::handle self;
    nb::args rest = split_receiver(args, "encode", 3, &self);
    nb::handle b[2];
    parse_args("encode", {"lower", "upper"}, 2, rest, kwargs, b);
    check_bounds(b[0], b[1]);
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

// Weights 1, 2, ..., 2^(b-1) and a last weight that makes them add up to upper - lower.
nb::object log_encode(nb::args args, nb::kwargs kwargs) {
    nb::handle cls;
    nb::args rest = split_receiver(args, "encode", 3, &cls);
    nb::handle b[2];
    parse_args("encode", {"lower", "upper"}, 2, rest, kwargs, b);
    nb::handle lower = b[0], upper = b[1];
    check_bounds(lower, upper);
    nb::object d = steal_or_throw(PyNumber_Subtract(upper.ptr(), lower.ptr()));
    nb::object one = py_long(1);
    int ge = PyObject_RichCompareBool(d.ptr(), one.ptr(), Py_GE);
    if (ge < 0)
        throw nb::python_error();
    double dd = ge ? PyLong_AsDouble(d.ptr()) : 1.0;
    if (dd == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    long long bits = (long long)std::floor(std::log2(dd));
    nb::list weights;
    nb::object power = py_long(1);
    for (long long i = 0; i < bits; ++i) {
        weights.append(power);
        power = steal_or_throw(PyNumber_Lshift(power.ptr(), one.ptr()));
    }
    nb::object last = steal_or_throw(PyNumber_Subtract(d.ptr(), power.ptr()));
    last = steal_or_throw(PyNumber_Add(last.ptr(), one.ptr()));
    weights.append(last);
    return nb::make_tuple(weights, lower);
}

nb::object decode(nb::args args, nb::kwargs kwargs) {
    nb::handle cls;
    nb::args rest = split_receiver(args, "decode", 4, &cls);
    nb::handle a[3];
    parse_args("decode", {"bit_string", "bit_coeff", "constant"}, 3, rest, kwargs, a);
    double constant = as_double(a[2]);
    check_exact_type(a[0], &PyDict_Type, "bit_string");
    check_exact_type(a[1], &PyDict_Type, "bit_coeff");
    return decode_bits(a[0], a[1], constant);
}

// ---------------------------------------------------------------- IntegerEncoder

struct IntegerEncoder {
    nb::object bound;           // dict: id -> IntegerBound
    nb::object encoder_decoder; // dict: id -> coder
    nb::object encoded_int;     // dict: id -> (bit map, offset)
    nb::object var_num;         // int: next free id
};

// The (bit map, offset) of an integer id, handed out on first use and cached after.
// The encoder's maps are fields that Python may set at any time (a key's __eq__ during a
// lookup, a coder's encode): each is held while it is read.
std::pair<nb::object, nb::object> expansion(IntegerEncoder &enc, nb::handle id) {
    nb::object cache = enc.encoded_int;
    if (nb::object cached = mapping_find(cache, id); cached.is_valid())
        return unpack_pair(cached);
    nb::object record = nb::object(enc.bound)[id];
    nb::object coder = nb::object(enc.encoder_decoder)[id];
    // the whole numbers between the bounds: fractional bounds are rounded inward
    auto [lower, upper] = integer_domain(record.attr("lower"), record.attr("upper"),
                                         nb::handle(), nb::handle());
    auto [weights, offset] = unpack_pair(coder.attr("encode")(lower, upper));
    nb::object var_num = enc.var_num;
    long long next = PyLong_AsLongLong(var_num.ptr());
    if (next == -1 && PyErr_Occurred())
        throw nb::python_error();
    std::vector<nb::object> ws;
    nb::object it = steal_or_throw(PyObject_GetIter(weights.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr()))
        ws.push_back(nb::steal(raw));
    if (PyErr_Occurred())
        throw nb::python_error();
    check_new_ids(next, ws.size());
    nb::object bits = steal_or_throw(PyDict_New());
    for (size_t i = 0; i < ws.size(); ++i)
        dict_store(bits, nb::make_tuple(py_long(next + (long long)i)), ws[i]);
    // the next free id may lie past the largest, which the host's int holds
    enc.var_num = steal_or_throw(PyNumber_Add(
        var_num.ptr(), steal_or_throw(PyLong_FromSize_t(ws.size())).ptr()));
    nb::object pair = nb::make_tuple(bits, offset);
    cache = enc.encoded_int; // the coder's encode may have set another map
    mapping_store(cache, id, pair);
    return {bits, offset};
}

// The polynomial with every integer id replaced by its expansion. A term with integer
// ids moves the keys of its product in front of everything gathered so far, a term
// without them accumulates in place; rather than rebuilding the running map for every
// such term, values are summed in one map and the key order is laid out at the end:
// the products' keys from the latest term backwards, then the remaining keys in the
// order they first came.
nb::object encode_poly(IntegerEncoder &enc, nb::handle coeff, double constant) {
    nb::object acc = steal_or_throw(PyDict_New());
    nb::object running_constant = py_float(constant);
    std::vector<nb::object> blocks; // coefficient maps of the multiplied-out terms
    nb::object one = py_long(1);
    nb::object fzero = py_float(0.0);
    std::vector<PyObject *> ints, bins; // held by the key's item sequence
    nb::object bound = enc.bound;

    dict_for_each(coeff, [&](nb::handle term, nb::handle value) {
        nb::object ids = steal_or_throw(PySequence_Fast(term.ptr(), "term must be iterable"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(ids.ptr());
        PyObject **items = PySequence_Fast_ITEMS(ids.ptr());
        ints.clear();
        bins.clear();
        for (Py_ssize_t i = 0; i < n; ++i)
            (mapping_has(bound, items[i]) ? ints : bins).push_back(items[i]);
        if (ints.empty()) {
            dict_accumulate(acc.ptr(), term.ptr(), value.ptr());
            return;
        }
        std::vector<std::pair<nb::object, nb::object>> parts;
        parts.reserve(ints.size());
        for (PyObject *id : ints)
            parts.push_back(expansion(enc, id));
        SubstitutedExpression t;
        t.order = one;
        if (bins.empty()) {
            t.coeff.set(steal_or_throw(PyDict_New()));
            t.constant = nb::borrow(value);
        } else {
            nb::object key = steal_or_throw(PyTuple_New((Py_ssize_t)bins.size()));
            for (size_t i = 0; i < bins.size(); ++i) {
                Py_INCREF(bins[i]);
                PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)i, bins[i]);
            }
            nb::object single = steal_or_throw(PyDict_New());
            dict_store(single, key, value);
            t.coeff.set(single);
            t.constant = fzero;
        }
        for (auto &p : parts)
            poly_mul(t, p.first, p.second, one);
        nb::object product = t.coeff.dict();
        dict_for_each(product, [&](nb::handle k, nb::handle v) {
            dict_accumulate(acc.ptr(), k.ptr(), v.ptr());
        });
        running_constant = num_iadd(t.constant, running_constant);
        blocks.push_back(product);
    });

    if (blocks.empty())
        return nb::make_tuple(acc, running_constant);
    nb::object out = steal_or_throw(PyDict_New());
    auto take = [&](nb::handle k, nb::handle v) {
        if (!dict_has(out, k))
            dict_store(out, k, v);
    };
    // a key that the sums no longer find (its hash changed since: an id's code ran while
    // later terms were written) is left to the walk over the sums, which has its value
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b)
        dict_for_each(*b, [&](nb::handle k, nb::handle) {
            if (nb::object v = dict_get(acc, k); v.is_valid())
                take(k, v);
        });
    dict_for_each(acc, take);
    return nb::make_tuple(out, running_constant);
}

void encoder_init(IntegerEncoder *self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    parse_args("IntegerEncoder", {"var_map", "encoder_decoder"}, 2, args, kwargs, a);
    nb::handle var_map = a[0], coders = a[1];
    check_exact_type(coders, &PyDict_Type, "encoder_decoder");
    nb::object integer_bound = var_map.attr("integer_bound");
    nb::object ids = var_map.attr("var_map");
    nb::object bound = steal_or_throw(PyDict_New());
    nb::object by_id = steal_or_throw(PyDict_New());
    for (nb::handle name : integer_bound) {
        nb::object records = integer_bound[name];
        nb::object coder = coders[name];
        nb::object inner_ids = ids[name];
        for (nb::handle subscripts : records) {
            nb::object id = inner_ids[subscripts];
            bound[id] = records[subscripts];
            by_id[id] = coder;
        }
    }
    nb::object var_num = var_map.attr("var_num");
    new (self) IntegerEncoder{bound, by_id, steal_or_throw(PyDict_New()), var_num};
}

} // namespace

NB_MODULE(binarizer, m) {
    m.attr("typ") = import("typing");
    m.attr("np") = import("numpy");
    nb::object abc = import("abc");
    m.attr("abc") = abc;
    m.attr("dataclass") = import("dataclasses").attr("dataclass");
    nb::object core = import("formara_transpiler.core");
    m.attr("VariableMap") = core.attr("VariableMap");
    m.attr("IntegerBound") = core.attr("IntegerBound");
    m.attr("SubstitutedExpression") =
        import("formara_transpiler.core.substitute").attr("SubstitutedExpression");
    require_polyform();

    // The map of a model that the backend built stays native until Python reads `coeff`.
    auto model = nb::class_<BinaryModel>(m, "BinaryModel",
                                         "A polynomial over binary variable ids: `coeff` maps a "
                                         "tuple of distinct ascending ids to its coefficient, "
                                         "`constant` is the constant term.");
    model.def("__init__",
              [](BinaryModel *self, nb::args args, nb::kwargs kwargs) {
                  nb::handle a[2];
                  parse_args("__init__", {"coeff", "constant"}, 2, args, kwargs, a);
                  new (self) BinaryModel{CoeffMap(nb::borrow(a[0])), nb::borrow(a[1])};
              },
              "__init__(self, coeff, constant)\n--\n\n"
              "A binary model over `coeff` (a dict from tuples of distinct ascending ids to "
              "coefficients, held as given) and the constant term `constant`.")
        .def_prop_rw(
            "coeff", [](BinaryModel &self) { return self.coeff.dict(); },
            [](BinaryModel &self, nb::object value) { self.coeff.set(std::move(value)); },
            nb::for_setter(nb::arg("value").none()))
        .def_rw("constant", &BinaryModel::constant, nb::for_setter(nb::arg("value").none()));
    model.attr("normalize") = as_method(nb::cpp_function(
        normalize, nb::name("normalize"),
        "normalize(self, factor=None) -> float\n--\n\n"
        "Divides the coefficients and the constant by `factor`, in place; when `factor` is "
        "None, by the largest coefficient magnitude or the constant, whichever is larger. "
        "Returns the divisor (0.0 when nothing was divided)."));
    make_record(model, {"coeff", "constant"});

    // The coder base: `encode` is abstract (also for subclasses that do not override it),
    // `decode` is a class-level operation that every coder shares.
    nb::object encode_impl = with_signature(
        nb::cpp_function(abstract_encode, nb::name("encode"),
                         "encode(self, lower, upper) -> tuple\n--\n\n"
                         "The bit weights and the offset that write an integer in [lower, "
                         "upper]: (list of weights, offset)."),
        m.attr("__name__"), "Int2BitwriterDecoder.");
    encode_impl.attr("__isabstractmethod__") = nb::bool_(true);
    nb::object classmethod = import("builtins").attr("classmethod");
    nb::object decode_fn = classmethod(nb::cpp_function(
        decode, nb::name("decode"),
        "decode(cls, bit_string, bit_coeff, constant)\n--\n\n"
        "The integer written by the bits `bit_string` (bit id -> value) with the weights "
        "`bit_coeff` ((bit id,) -> weight) above the offset `constant`."));
    nb::dict base_ns;
    base_ns["__module__"] = m.attr("__name__");
    base_ns["__qualname__"] = nb::str("Int2BitwriterDecoder");
    base_ns["__doc__"] = nb::str("Writes an integer between two bounds as weighted bits and "
                                 "reads it back.");
    base_ns["encode"] = encode_impl;
    base_ns["decode"] = decode_fn;
    nb::object meta = abc.attr("ABCMeta");
    nb::object base = meta(nb::str("Int2BitwriterDecoder"), nb::make_tuple(), base_ns);
    m.attr("Int2BitwriterDecoder") = base;

    nb::dict log_ns;
    log_ns["__module__"] = m.attr("__name__");
    log_ns["__qualname__"] = nb::str("LogEncoder");
    log_ns["__doc__"] = nb::str("Logarithmic coder: bits of weight 1, 2, 4, ... and a last bit "
                                "that reaches exactly the upper bound.");
    log_ns["encode"] = classmethod(nb::cpp_function(
        log_encode, nb::name("encode"),
        "encode(cls, lower, upper) -> tuple\n--\n\n"
        "Weights 1, 2, 4, ... and a last weight that makes them add up to upper - lower, "
        "with `lower` as the offset: (list of weights, offset)."));
    m.attr("LogEncoder") = meta(nb::str("LogEncoder"), nb::make_tuple(base), log_ns);

    nb::class_<IntegerEncoder>(m, "IntegerEncoder",
                               "Writes the integer variables of one transpilation as bits "
                               "numbered from the variable map's next free id.")
        .def("__init__", &encoder_init,
             "__init__(self, var_map, encoder_decoder)\n--\n\n"
             "An encoder whose bits take ids from the VariableMap `var_map`; "
             "`encoder_decoder` maps each integer variable's name to its coder (an "
             "Int2BitwriterDecoder).")
        .def_rw("bound", &IntegerEncoder::bound)
        .def_rw("encoder_decoder", &IntegerEncoder::encoder_decoder)
        .def_rw("encoded_int", &IntegerEncoder::encoded_int)
        .def_rw("var_num", &IntegerEncoder::var_num)
        .def("encode",
             [](IntegerEncoder &self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[2];
                 parse_args("encode", {"coeff", "constant"}, 2, args, kwargs, a);
                 double constant = as_double(a[1]);
                 check_exact_type(a[0], &PyDict_Type, "coeff");
                 return encode_poly(self, a[0], constant);
             },
             "encode(self, coeff, constant) -> tuple\n--\n\n"
             "The terms `coeff` (id tuple -> coefficient) and `constant` with every integer "
             "id written in bits: (new coeff, new constant).")
        .def("encode_method", [](IntegerEncoder &self, nb::args args, nb::kwargs kwargs) {
            nb::handle id;
            parse_args("encode_method", {"int_index"}, 1, args, kwargs, &id);
            auto [bits, offset] = expansion(self, id);
            return make_poly(bits, offset, py_long(1));
        },
        "encode_method(self, int_index) -> SubstitutedExpression\n--\n\n"
        "The integer with id `int_index` written as a linear polynomial over its bits.");
    ft::publish_signatures(m);
}
