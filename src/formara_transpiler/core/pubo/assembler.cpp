// The relaxed binary problem (Assembler) and its assembly into HUBO and QUBO dictionaries
// under penalty weights chosen at call time; the stored models are only read.
#include "ft/binary.hpp"
#include "ft/checks.hpp"
#include "ft/interrupt.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"

#include <algorithm>
#include <cstring>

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
                     (Py_ssize_t)2, Py_TYPE(p)->tp_name);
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
        PyObject *held = dict_lookup(entry, forall);
        if (!held)
            return {defaults[0], defaults[1]};
        pair = nb::borrow(held);
    } else {
        nb::object fallback = nb::make_tuple(nb::int_((long)defaults[0]), nb::int_((long)defaults[1]));
        pair = entry.attr("get")(forall, fallback);
    }
    return convert_pair(pair);
}

// The value under `key` or, when the label lacks a value, the integer 1.
nb::object multiplier(nb::handle multipliers, nb::handle label) {
    PyObject *held = dict_lookup(multipliers, label);
    if (!held)
        return py_long(1);
    double ignored;
    if (!real_number(held, ignored)) {
        std::string arg = "multipliers[" + text_of(nb::repr(label)) + "]";
        raise_incorrect_type(held, "a number", arg.c_str());
    }
    return nb::borrow(held);
}

// The label's entry of the detail map, a new empty map when it lacks one.
nb::object detail_entry(nb::handle details, nb::handle label) {
    PyObject *held = dict_lookup(details, label);
    if (held) {
        // a map from forall index tuple to pair; anything with `get` is read as one
        if (!PyDict_CheckExact(held)) {
            std::string arg = "detail_parameters[" + text_of(nb::repr(label)) + "]";
            check_attributes(held, {"get"}, arg.c_str(), "dict");
        }
        return nb::borrow(held);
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
            PyObject *held = dict_lookup(hubo, key);
            nb::object sum;
            if (held)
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

// H assembled natively without a copy of any key: its entries are, model after model,
// the entries of each model whose key H did not hold yet. A segment names the model's
// terms (kept alive here) and which of its entries are new in H, with their values; an
// index over positions in H finds a key among those of the earlier models.
class NativeHubo {
  public:
    // H[key] = coefficient for every nonzero coefficient (H is empty: all keys are new).
    bool objective(nb::handle model) {
        const Terms *t = hold(model);
        if (!t)
            return false;
        Segment &seg = open(t);
        for (uint32_t i = 0; i < t->size(); ++i) {
            interrupt_point();
            const Num &v = t->entries()[i].value;
            if (num_nonzero(v))
                seg.add(i, v);
        }
        return true;
    }

    // H[key] = coefficient * weight + H.get(key, 0) for every nonzero coefficient; the
    // model's keys are distinct, so each is looked up among the earlier models' keys only.
    bool add_weighted(nb::handle model, nb::handle weight) {
        static const Num int_zero = Num::of_int(0);
        const Terms *t = hold(model);
        if (!t)
            return false;
        const Num w = Num::of(weight);
        index_all();
        Segment &seg = open(t);
        for (uint32_t i = 0; i < t->size(); ++i) {
            interrupt_point();
            const auto &e = t->entries()[i];
            if (!num_nonzero(e.value))
                continue;
            Num product = num_mul(e.value, w, false);
            long at = find(t->ids(e), e.len, e.hash);
            if (at >= 0) {
                Num &held = value_at((size_t)at);
                held = num_add(product, held, false);
            } else if (product.tag() == Num::Tag::Float) {
                seg.add(i, Num::of_float(product.double_value() + 0.0));
            } else {
                seg.add(i, num_add(product, int_zero, false));
            }
        }
        return true;
    }

    // The dict of H in its order; the index is given back first.
    nb::object dict(bool qubo_keys) {
        slots_.clear();
        slots_.shrink_to_fit();
        DictWriter out(count(), qubo_keys);
        for (auto &seg : segs_) {
            for (size_t k = 0; k < seg.entry.size(); ++k) {
                const auto &e = seg.terms->entries()[seg.entry[k]];
                out.put(seg.terms->ids(e), e.len, seg.value[k]);
            }
            seg = Segment{seg.terms, {}, {}};
        }
        return out.dict();
    }

  private:
    struct Segment {
        const Terms *terms;
        std::vector<uint32_t> entry; // the model's entries that are new in H
        std::vector<Num> value;      // and their values in H
        void add(uint32_t i, Num v) {
            entry.push_back(i);
            value.push_back(std::move(v));
        }
    };
    std::vector<std::shared_ptr<const Terms>> keep_;
    std::vector<Segment> segs_;
    std::vector<size_t> start_; // H position of each segment's first entry
    std::vector<IndexSlot> slots_; // over positions in H
    size_t mask_ = 0, indexed_ = 0;

    // The model's terms, native or read from its dict when every key is a tuple of ints
    // (null otherwise: the assembly then runs on Python dicts). Held until the table goes,
    // so that Python code run meanwhile cannot take them away.
    const Terms *hold(nb::handle model) {
        BinaryModel *m = binary_model_ptr(model);
        if (m)
            if (std::shared_ptr<const Terms> t = m->coeff.native_shared()) {
                keep_.push_back(t);
                return t.get();
            }
        nb::object coeff = m ? m->coeff.dict() : nb::object(model.attr("coeff"));
        auto scratch = std::make_shared<Terms>();
        if (!terms_of_dict(coeff, *scratch, false))
            return nullptr;
        keep_.push_back(scratch);
        return scratch.get();
    }

    size_t count() const {
        return segs_.empty() ? 0 : start_.back() + segs_.back().entry.size();
    }

    Segment &open(const Terms *t) {
        start_.push_back(count());
        segs_.push_back(Segment{t, {}, {}});
        return segs_.back();
    }

    const Terms::Entry &entry_at(size_t at, size_t &seg_index, size_t &k) const {
        seg_index = (size_t)(std::upper_bound(start_.begin(), start_.end(), at) - start_.begin()) - 1;
        k = at - start_[seg_index];
        const Segment &seg = segs_[seg_index];
        return seg.terms->entries()[seg.entry[k]];
    }

    Num &value_at(size_t at) {
        size_t s, k;
        entry_at(at, s, k);
        return segs_[s].value[k];
    }

    // Indexes every entry of H (after a model is through).
    void index_all() {
        const size_t total = count();
        size_t from = indexed_;
        if (total * 2 > slots_.size()) {
            size_t cap = 16;
            while (cap < total * 2)
                cap <<= 1;
            slots_.assign(cap, IndexSlot{0, -1});
            mask_ = cap - 1;
            from = 0;
        }
        for (size_t s = 0; s < segs_.size(); ++s) {
            const Segment &seg = segs_[s];
            if (start_[s] + seg.entry.size() <= from)
                continue;
            for (size_t k = from > start_[s] ? from - start_[s] : 0; k < seg.entry.size(); ++k)
                index_insert(slots_, mask_, seg.terms->entries()[seg.entry[k]].hash, start_[s] + k);
        }
        indexed_ = total;
    }

    long find(const int64_t *ids, uint32_t n, uint64_t h) const {
        if (slots_.empty())
            return -1;
        const uint32_t tag = (uint32_t)(h >> 32);
        for (size_t s = (size_t)h & mask_;; s = (s + 1) & mask_) {
            const IndexSlot slot = slots_[s];
            if (slot.at < 0)
                return -1;
            if (slot.tag != tag)
                continue;
            size_t seg, k;
            const Terms::Entry &e = entry_at((size_t)slot.at, seg, k);
            if (e.hash == h && e.len == n &&
                (n == 0 || std::memcmp(segs_[seg].terms->ids(e), ids, n * sizeof(int64_t)) == 0))
                return slot.at;
        }
    }
};

// The objective plus every weighted penalty into `acc`; the constant term is returned
// through `constant`. False as soon as `acc` cannot read a model (of the caller's maps
// only the detail map has changed then, by new empty entries that a second run leaves).
template <class Acc>
bool assemble(Acc &acc, nb::handle self, nb::handle mults, nb::handle detail,
              nb::object &constant) {
    nb::object objective = self.attr("objective");
    if (!acc.objective(objective))
        return false;
    constant = objective.attr("constant");

    nb::object equal = g_module.attr("subs_expr").attr("ConstraintKind").attr("EQUAL");
    nb::object constraint_expr = self.attr("constraint_expr");
    nb::object linear_penalty = self.attr("linear_penalty");
    bool ok = true;
    for_items(self.attr("penalty"), [&](nb::handle label, nb::handle instances) {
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

    for_items(self.attr("custom_penalty"), [&](nb::handle label, nb::handle instances) {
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
    {
        NativeHubo native;
        if (assemble(native, self, mults, detail, constant))
            return nb::make_tuple(native.dict(qubo), constant);
    }
    DictHubo dict;
    assemble(dict, self, mults, detail, constant);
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
