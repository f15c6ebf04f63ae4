// The relaxed binary problem (Assembler) and its assembly into HUBO and QUBO dictionaries
// under penalty weights chosen at call time; the stored models are only read.
#include "ft/binary.hpp"
#include "ft/checks.hpp"
#include "ft/interrupt.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"

#include <optional>

using namespace ft;

namespace {

nb::handle g_module;    // this module, kept alive by sys.modules
nb::handle g_hubo_impl; // the class's own get_hubo_dict function (a strong reference)

const double EQUAL_CONST_DETAILPARAM_DEFALUT[2] = {0.0, 1.0};
const double INEQ_CONST_DETAILPARAM_DEFALUT[2] = {1.0, 1.0};
const double PENALTY_DETAILPARAM_DEFAULT[2] = {1.0, 1.0};

struct Pair {
    double first, second;
};

Pair convert_pair(nb::handle pair) {
    PyObject *p = pair.ptr();
    if (!PySequence_Check(p)) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s",
                     (Py_ssize_t)2, type_name_of(pair).c_str());
        throw nb::python_error();
    }
    Py_ssize_t n = PySequence_Size(p);
    if (n < 0)
        throw nb::python_error();
    if (n != 2) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd",
                     (Py_ssize_t)2, n);
        throw nb::python_error();
    }
    nb::object a = steal_or_throw(PySequence_GetItem(p, 0));
    nb::object b = steal_or_throw(PySequence_GetItem(p, 1));
    double first = as_double(a);
    return {first, as_double(b)};
}

// The detail pair of one instance: the label's entry looked up with a default.
Pair detail_pair(nb::handle entry, nb::handle forall, const double *defaults) {
    nb::object pair;
    if (PyDict_CheckExact(entry.ptr())) {
        pair = dict_get(entry, forall);
        if (!pair.is_valid())
            return {defaults[0], defaults[1]};
    } else {
        nb::object fallback = nb::make_tuple(nb::int_((long)defaults[0]), nb::int_((long)defaults[1]));
        pair = entry.attr("get")(forall, fallback);
    }
    return convert_pair(pair);
}

// The value under `key` or, when the label lacks a value, the integer 1. Held from the
// lookup on: its own float conversion and the label's repr may empty the map.
nb::object multiplier(nb::handle multipliers, nb::handle label) {
    nb::object held = dict_get(multipliers, label);
    if (!held.is_valid())
        return py_long(1);
    double ignored;
    if (!real_number(held, ignored)) {
        std::string arg = "multipliers[" + text_of(nb::repr(label)) + "]";
        raise_incorrect_type(held, "a number", arg.c_str());
    }
    return held;
}

// The label's entry of the detail map, a new empty map when it lacks one.
nb::object detail_entry(nb::handle details, nb::handle label) {
    nb::object held = dict_get(details, label);
    if (held.is_valid()) {
        // a map from forall index tuple to pair; anything with `get` is read as one (the
        // label's repr and the attribute read may run code that empties `details`)
        if (!PyDict_CheckExact(held.ptr())) {
            std::string arg = "detail_parameters[" + text_of(nb::repr(label)) + "]";
            check_attributes(held, {"get"}, arg.c_str(), "dict");
        }
        return held;
    }
    nb::object fresh = steal_or_throw(PyDict_New());
    dict_store(details, label, fresh);
    return fresh;
}

// The QUBO form of a HUBO map: every one-id key (i,) written (i, i).
nb::object qubo_of(nb::handle hubo) {
    nb::object qubo = steal_or_throw(PyDict_New());
    for_items(hubo, [&](nb::handle key, nb::handle value) {
        if (PyTuple_Check(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) == 1) {
            PyObject *id = PyTuple_GET_ITEM(key.ptr(), 0);
            dict_store(qubo, nb::make_tuple(nb::handle(id), nb::handle(id)), value);
        } else {
            int single = 0;
            if (!PyTuple_Check(key.ptr())) {
                Py_ssize_t n = PyObject_Length(key.ptr());
                if (n < 0)
                    throw nb::python_error();
                single = n == 1;
            }
            if (single) {
                nb::object id = key[nb::int_(0)];
                dict_store(qubo, nb::make_tuple(id, id), value);
            } else {
                dict_store(qubo, key, value);
            }
        }
    });
    return qubo;
}

// The map H being assembled: a Python dict, or native terms that become the HUBO or
// QUBO dict in one pass at the end. Both give the same keys, order and number types.
struct DictHubo {
    nb::object hubo = steal_or_throw(PyDict_New());

    // H[key] = coefficient for every nonzero coefficient of the objective.
    bool objective(nb::handle model) {
        for_items(model.attr("coeff"), [&](nb::handle key, nb::handle value) {
            if (is_nonzero(value))
                dict_store(hubo, key, value);
        });
        return true;
    }

    // H[key] = coefficient * weight + H.get(key, 0) for every nonzero coefficient.
    bool add_weighted(nb::handle model, nb::handle weight) {
        static PyObject *int_zero = PyLong_FromLong(0);
        for_items(model.attr("coeff"), [&](nb::handle key, nb::handle value) {
            if (!is_nonzero(value))
                return;
            nb::object product = num_mul(value, weight);
            nb::object held = dict_get(hubo, key);
            nb::object sum;
            if (held.is_valid())
                sum = num_add(product, held);
            else if (PyFloat_CheckExact(product.ptr()))
                sum = py_float(PyFloat_AS_DOUBLE(product.ptr()) + 0.0);
            else
                sum = num_add(product, int_zero);
            dict_store(hubo, key, sum);
        });
        return true;
    }
};

// H written from the models' native terms straight into the dict that is returned: the
// objective's entries, then each weighted model's; a key that H holds already takes its
// new value in place, where the dict keeps its position. H has no native copy, so the
// models' terms and the growing dict are all that the assembly holds.
class NativeHubo {
  public:
    explicit NativeHubo(bool qubo_keys) : qubo_keys_(qubo_keys) {}

    // Room in H for the terms of the penalty maps besides the objective (an upper bound:
    // their keys may coincide), so that a small H is made at its final size. Only plain
    // dicts of our models are counted; anything else is read (and any error raised) by
    // the assembly itself, in its order. Nothing here runs Python code.
    void expect_models(std::initializer_list<nb::handle> maps) {
        for (nb::handle labels : maps) {
            if (!PyDict_CheckExact(labels.ptr()))
                continue;
            PyObject *label, *instances;
            Py_ssize_t pos = 0;
            while (PyDict_Next(labels.ptr(), &pos, &label, &instances)) {
                if (!PyDict_CheckExact(instances))
                    continue;
                PyObject *forall, *model;
                Py_ssize_t at = 0;
                while (PyDict_Next(instances, &at, &forall, &model))
                    if (BinaryModel *m = binary_model_ptr(model))
                        if (const Terms *t = m->coeff.native())
                            room_ += t->size();
            }
        }
    }

    // H[key] = coefficient for every nonzero coefficient (H is empty: all keys are new).
    bool objective(nb::handle model) {
        std::shared_ptr<const Terms> t = hold(model);
        if (!t)
            return false;
        out_.emplace(t->size() + room_, qubo_keys_);
        for (const auto &e : t->entries()) {
            const Num v = e.value();
            if (!num_nonzero(v))
                continue;
            if (twice_one_id(t->ids(e), e.len))
                return false;
            out_->put(t->ids(e), e.len, v);
        }
        return true;
    }

    // H[key] = coefficient * weight + H.get(key, 0) for every nonzero coefficient; the
    // model's keys are distinct, so each is looked up among the earlier models' keys only.
    bool add_weighted(nb::handle model, nb::handle weight) {
        static const Num int_zero = Num::of_int(0);
        std::shared_ptr<const Terms> t = hold(model);
        if (!t)
            return false;
        const Num w = Num::of(weight);
        out_->expect(t->size());
        PyObject *h = out_->dict().ptr();
        for (const auto &e : t->entries()) {
            interrupt_point();
            const Num v = e.value();
            if (!num_nonzero(v))
                continue;
            const int64_t *ids = t->ids(e);
            if (twice_one_id(ids, e.len))
                return false;
            Num product = num_mul(v, w, false);
            nb::object key = out_->key(ids, e.len);
            PyObject *held;
            if (product.tag() == Num::Tag::Float || product.tag() == Num::Tag::Int) {
                // the value of a new key is known without the host: one probe inserts it
                // or finds the value held
                Num fresh = product.tag() == Num::Tag::Float
                                ? Num::of_float(product.double_value() + 0.0)
                                : num_add(product, int_zero, false);
                nb::object v = out_->value_object(fresh);
                if (own_dict_store_new(h, key.ptr(), v.ptr(), held))
                    continue;
            } else {
                held = dict_lookup(h, key);
                if (!held) {
                    dict_store(h, key, out_->value_object(num_add(product, int_zero, false)));
                    continue;
                }
            }
            Num sum = num_add(product, Num::of(held), false);
            dict_store(h, key, out_->value_object(sum));
        }
        return true;
    }

    nb::object dict() { return out_->dict(); }

  private:
    bool qubo_keys_;
    size_t room_ = 0;
    std::optional<DictWriter> out_;

    // With QUBO keys, (i,) is written (i, i): a model that holds the key (i, i) itself
    // would meet it there, where H keeps the two apart. The assembly then runs on dicts.
    bool twice_one_id(const int64_t *ids, uint32_t n) const {
        return qubo_keys_ && n == 2 && ids[0] == ids[1];
    }

    // The model's terms, native or read from its dict when every key is a tuple of ints
    // (null otherwise: the assembly then runs on Python dicts). Held while the model is
    // added, so that Python code run meanwhile cannot take them away.
    static std::shared_ptr<const Terms> hold(nb::handle model) {
        BinaryModel *m = binary_model_ptr(model);
        if (m)
            if (std::shared_ptr<const Terms> t = m->coeff.native_shared())
                return t;
        nb::object coeff = m ? m->coeff.dict() : nb::object(model.attr("coeff"));
        auto scratch = std::make_shared<Terms>();
        if (!terms_of_dict(coeff, *scratch, false))
            return nullptr;
        return scratch;
    }
};

// The fields of an Assembler that the assembly reads, each read once (a property's
// error is raised once, in this order) and held while its maps are walked: code that runs
// meanwhile may set the fields anew.
struct Fields {
    nb::object objective, constraint_expr, linear_penalty, penalty, custom_penalty;
    explicit Fields(nb::handle self)
        : objective(self.attr("objective")), constraint_expr(self.attr("constraint_expr")),
          linear_penalty(self.attr("linear_penalty")), penalty(self.attr("penalty")),
          custom_penalty(self.attr("custom_penalty")) {}
};

// The objective plus every weighted penalty into `acc`; the constant term is returned
// through `constant`. False as soon as `acc` cannot read a model (of the caller's maps
// only the detail map has changed then, by new empty entries that a second run leaves).
template <class Acc>
bool assemble(Acc &acc, const Fields &self, nb::handle mults, nb::handle detail,
              nb::object &constant) {
    const nb::object &objective = self.objective;
    if (!acc.objective(objective))
        return false;
    constant = objective.attr("constant");

    nb::object equal = g_module.attr("subs_expr").attr("ConstraintKind").attr("EQUAL");
    const nb::object &constraint_expr = self.constraint_expr;
    const nb::object &linear_penalty = self.linear_penalty;
    bool ok = true;
    for_items(self.penalty, [&](nb::handle label, nb::handle instances) {
        if (!ok)
            return;
        nb::object a = multiplier(mults, label);
        nb::object entry = detail_entry(detail, label);
        if (!is_nonzero(a))
            return;
        // the kind is read at the label's first instance: a label without instances
        // needs no constraint
        const double *defaults = nullptr;
        for_items(instances, [&](nb::handle forall, nb::handle squared) {
            if (!ok)
                return;
            if (!defaults) {
                nb::object kind = constraint_expr[label].attr("condition").attr("kind");
                int eq = PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_EQ);
                if (eq < 0)
                    throw nb::python_error();
                defaults = eq ? EQUAL_CONST_DETAILPARAM_DEFALUT : INEQ_CONST_DETAILPARAM_DEFALUT;
            }
            Pair pair = detail_pair(entry, forall, defaults);
            nb::object s = num_mul(a, py_float(pair.second));
            if (is_nonzero(s)) {
                if (!(ok = acc.add_weighted(squared, s)))
                    return;
                nb::object part = num_mul(squared.attr("constant"), s);
                nb::object as_float = steal_or_throw(PyNumber_Float(part.ptr()));
                constant = num_add(constant, as_float);
            }
            nb::object t = num_mul(a, py_float(pair.first));
            if (is_nonzero(t)) {
                nb::object linear = linear_penalty[label][forall];
                if (!(ok = acc.add_weighted(linear, t)))
                    return;
                constant = num_add(constant, num_mul(linear.attr("constant"), t));
            }
        });
    });
    if (!ok)
        return false;

    for_items(self.custom_penalty, [&](nb::handle label, nb::handle instances) {
        if (!ok)
            return;
        nb::object a = multiplier(mults, label);
        nb::object entry = detail_entry(detail, label);
        for_items(instances, [&](nb::handle forall, nb::handle model) {
            if (!ok)
                return;
            Pair pair = detail_pair(entry, forall, PENALTY_DETAILPARAM_DEFAULT);
            nb::object u = num_mul(a, py_float(pair.first));
            if (!(ok = acc.add_weighted(model, u)))
                return;
            constant = num_add(constant, num_mul(model.attr("constant"), u));
        });
    });
    return ok;
}

// The assembled map as a new dict (`qubo`: one-id keys written (i, i)) and the constant.
nb::object assembled(nb::handle self, nb::handle multipliers, nb::handle details, bool qubo) {
    check_exact_type(multipliers, &PyDict_Type, "multipliers", true);
    check_exact_type(details, &PyDict_Type, "detail_parameters", true);
    nb::object mults = multipliers.is_none() ? steal_or_throw(PyDict_New()) : nb::borrow(multipliers);
    nb::object detail = details.is_none() ? steal_or_throw(PyDict_New()) : nb::borrow(details);
    nb::object constant;
    const Fields fields(self);
    {
        NativeHubo native(qubo);
        native.expect_models({fields.penalty, fields.linear_penalty, fields.custom_penalty});
        if (assemble(native, fields, mults, detail, constant))
            return nb::make_tuple(native.dict(), constant);
    }
    DictHubo dict;
    assemble(dict, fields, mults, detail, constant);
    return nb::make_tuple(qubo ? qubo_of(dict.hubo) : dict.hubo, constant);
}

nb::object get_hubo_dict(nb::handle self, nb::handle multipliers, nb::handle details) {
    return assembled(self, multipliers, details, false);
}

nb::object get_qubo_dict(nb::handle self, nb::handle multipliers, nb::handle details) {
    // a subclass (or instance) with its own get_hubo_dict is asked for the HUBO map;
    // otherwise the QUBO keys are written in the one pass of the assembly
    nb::object method = self.attr("get_hubo_dict");
    if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == g_hubo_impl.ptr() &&
        PyMethod_GET_SELF(method.ptr()) == self.ptr())
        return assembled(self, multipliers, details, true);
    nb::object result = method(nb::arg("multipliers") = multipliers,
                               nb::arg("detail_parameters") = details);
    auto [hubo, constant] = unpack_pair(result);
    return nb::make_tuple(qubo_of(hubo), constant);
}

const char *DOC =
    "The relaxed binary problem of a transpilation.\n\n"
    "Attributes:\n"
    "    objective (BinaryModel): the objective, to be minimised.\n"
    "    linear_penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): the linear term of\n"
    "        each constraint instance.\n"
    "    penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): the squared term of each\n"
    "        constraint instance.\n"
    "    custom_penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): each custom penalty\n"
    "        instance.\n"
    "    bitwriter (dict[str, IntegerEncoder]): the integer encoder of each integer variable.\n"
    "    constraint_expr (dict[str, Constraint]): the substitutable constraint of each label.\n"
    "    obj_norm (float): the objective's normalisation factor.\n"
    "    const_norm (dict[str, dict[tuple[int, ...], float]]): the normalisation factor of\n"
    "        each constraint instance.\n"
    "    pena_norm (dict[str, dict[tuple[int, ...], float]]): the normalisation factor of\n"
    "        each custom penalty instance.\n";

} // namespace

NB_MODULE(assembler, m) {
    g_module = m;
    m.attr("typ") = import("typing");
    m.attr("dataclass") = import("dataclasses").attr("dataclass");
    nb::object binarizer = import("formara_transpiler.core.pubo.binarizer");
    m.attr("BinaryModel") = binarizer.attr("BinaryModel");
    m.attr("IntegerEncoder") = binarizer.attr("IntegerEncoder");
    m.attr("subs_expr") = import_from("formara_transpiler.core.substitute", "substitutable_expr");
    m.attr("Constraint") = import("formara_transpiler.core.compile.reify").attr("Constraint");

    const char *params = "self, *, multipliers=None, detail_parameters=None";
    const char *call = "self, multipliers, detail_parameters";
    nb::dict ns;
    ns["__doc__"] = nb::str(DOC);
    ns["get_qubo_dict"] = python_shell(
        m, "get_qubo_dict", "Assembler.get_qubo_dict", params, call,
        nb::cpp_function([](nb::args a) { return get_qubo_dict(a[0], a[1], a[2]); }), nb::dict(),
        "The QUBO map (one-id keys written (i, i)) and the constant term.\n\n"
        "multipliers: label -> multiplier (1 where absent). detail_parameters: label ->\n"
        "forall index tuple -> (linear weight, squared weight); labels it lacks are added.");
    nb::object hubo_impl = python_shell(
        m, "get_hubo_dict", "Assembler.get_hubo_dict", params, call,
        nb::cpp_function([](nb::args a) { return get_hubo_dict(a[0], a[1], a[2]); }), nb::dict(),
        "The HUBO map (monomial key -> coefficient) and the constant term: the objective plus\n"
        "every penalty weighted by its label's multiplier and its instance's detail pair.");
    ns["get_hubo_dict"] = hubo_impl;
    g_hubo_impl = hubo_impl.release();
    make_dataclass(m, "Assembler",
                   {{"objective", "BinaryModel"},
                    {"linear_penalty", "dict[str, dict[tuple[int, ...], BinaryModel]]"},
                    {"penalty", "dict[str, dict[tuple[int, ...], BinaryModel]]"},
                    {"custom_penalty", "dict[str, dict[tuple[int, ...], BinaryModel]]"},
                    {"bitwriter", "dict[str, IntegerEncoder]"},
                    {"constraint_expr", "dict[str, Constraint]"},
                    {"obj_norm", "float"},
                    {"const_norm", "dict[str, dict[tuple[int, ...], float]]"},
                    {"pena_norm", "dict[str, dict[tuple[int, ...], float]]"}},
                   ns);
}
