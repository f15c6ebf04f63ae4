// formara_transpiler.core.decode.evaluate: objective values, constraint violations and
// penalty values of sparse samples against a compiled instance.
//
// Evaluating many samples is a hot path, so `evaluate` flattens every polynomial once
// into id slots and double coefficients and evaluates each sample on a dense vector of
// its values. The flattening only takes what double arithmetic reproduces exactly: host
// floats and ints, and numpy float64 and integer scalars (which only turn the value into a
// numpy float64 of the same double), with int ids; any other polynomial or sample goes
// through the generic polynomial value, and a replaced `tally`, `_tally`, `calc_expr` or
// `eval_constraint` sends the whole call through those functions.
#include "ft/checks.hpp"
#include "ft/npoly.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/signature.hpp"
#include "ft/tally.hpp"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

using namespace ft;

namespace {

nb::object as_float(double d) { return steal_or_throw(PyFloat_FromDouble(d)); }

// Objects looked up once at load time; handles only (they outlive the interpreter's
// teardown order otherwise).
struct Cache {
    nb::handle module, tally_module, tally_fn, tally_impl, calc_expr_fn, eval_constraint_fn;
    nb::handle np_array, np_empty, np_float64, np_absolute, np_add_reduce;
    nb::handle builtin_sum, vf, subs_expr, record_cls;
    std::vector<PyTypeObject *> np_scalars; // float64 and the integer and bool scalars
};
Cache C;

// 1: a host number that float arithmetic converts to a double; 2: a numpy scalar whose
// arithmetic with host floats is double arithmetic giving a numpy float64; 0: neither.
int number_kind(PyObject *v, double &out) {
    if (plain_double(v, out))
        return 1;
    PyTypeObject *t = Py_TYPE(v);
    for (PyTypeObject *n : C.np_scalars)
        if (t == n) {
            // numpy's own conversion of its own scalar (never fails; were it to, its error
            // is the caller's)
            out = as_double(v);
            return 2;
        }
    return 0;
}

// The module's global `name`, held, or a null object when there is none; an error of the
// lookup (a key's comparison in the module's dict) is raised.
nb::object module_value(nb::handle module, const char *name) {
    nb::object key = steal_or_throw(PyUnicode_InternFromString(name));
    return dict_get(PyModule_GetDict(module.ptr()), key);
}

nb::object global(nb::handle module, const char *name) {
    return global_of(PyModule_GetDict(module.ptr()), name);
}

// True while `tally` and `_tally` are the ones this package defines, so that calling
// the polynomial value directly is indistinguishable from calling through them.
bool own_tally() {
    return module_value(C.module, "tally").is(C.tally_fn) &&
           module_value(C.tally_module, "_tally").is(C.tally_impl);
}

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0)
        throw nb::python_error();
}

void set_item(nb::handle d, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

// --- one value: a double, or the object the polynomial value gave -----------------

struct Val {
    double d = 0.0;
    bool np = false; // the double stands for a numpy float64
    nb::object o;    // valid when the value is neither

    static Val of(nb::object obj) {
        Val v;
        if (PyFloat_CheckExact(obj.ptr()))
            v.d = PyFloat_AS_DOUBLE(obj.ptr());
        else if ((PyObject *)Py_TYPE(obj.ptr()) == C.np_float64.ptr()) {
            v.d = PyFloat_AS_DOUBLE(obj.ptr());
            v.np = true;
        } else
            v.o = std::move(obj);
        return v;
    }
    bool is_double() const { return !o.is_valid(); }
    nb::object obj() const {
        if (o.is_valid())
            return o;
        return np ? nb::borrow(C.np_float64)(as_float(d)) : as_float(d);
    }
};

nb::list list_of(const std::vector<Val> &vals) {
    nb::list out = nb::steal<nb::list>(PyList_New((Py_ssize_t)vals.size()));
    for (size_t i = 0; i < vals.size(); ++i)
        PyList_SET_ITEM(out.ptr(), (Py_ssize_t)i, vals[i].obj().release().ptr());
    return out;
}

// --- flattened polynomials ----------------------------------------------------------

struct Term {
    double coeff;
    uint32_t begin, end; // range in Plan::ids
};

// acc plus every term's coefficient times the product of its ids' values, in order. Not
// inlined into a loop that also calls out, so that acc stays in a register. `Checked`
// takes each term by term_value (a variable at 0 makes its term 0 whatever the
// coefficient), which the plain loop leaves out because it costs a multiple of its time:
// a caller goes over the terms again with it when the plain sum comes out NaN.
template <bool Checked>
[[gnu::noinline]] double add_terms(double acc, const Term *term, const Term *stop,
                                   const uint32_t *id, const double *x) {
    for (; term != stop; ++term) {
        double p = 1.0;
        for (uint32_t j = term->begin; j < term->end; ++j)
            p *= x[id[j]];
        if constexpr (Checked)
            acc += term_value(term->coeff, p);
        else
            acc += term->coeff * p;
    }
    return acc;
}

struct PolyPlan {
    nb::object poly;     // for the generic value
    nb::object constant; // a polynomial without terms gives it back as stored
    double constant_d = 0.0;
    bool flat = false, termless = false;
    bool np = false; // the constant or a coefficient is a numpy scalar
    uint32_t begin = 0, end = 0; // range in Plan::terms
};

struct Plan {
    std::vector<nb::object> id_objs; // one id object per slot, for the sample lookup
    std::unordered_map<long long, uint32_t> slot_of;
    std::vector<uint32_t> ids;
    std::vector<Term> terms;
    std::vector<PolyPlan> polys;

    size_t add(nb::handle poly) {
        PolyPlan pp;
        pp.poly = nb::borrow(poly);
        nb::object coeff;
        if (SubstitutedExpression *p = poly_ptr(poly)) {
            pp.constant = p->constant;
            // held while they are walked: a signal handler may read the map meanwhile
            if (std::shared_ptr<const Terms> native = p->coeff.native_shared()) {
                pp.flat = flatten_native(pp, *native);
                polys.push_back(std::move(pp));
                return polys.size() - 1;
            }
            coeff = p->coeff.dict();
        } else {
            pp.constant = poly.attr("constant");
            coeff = poly.attr("coeff");
        }
        if (PyDict_CheckExact(coeff.ptr()))
            pp.flat = flatten(pp, coeff);
        polys.push_back(std::move(pp));
        return polys.size() - 1;
    }

    // The slot of an id, numbered on first sight.
    uint32_t slot(long long key, PyObject *id_obj) {
        auto it = slot_of.find(key);
        if (it == slot_of.end()) {
            it = slot_of.emplace(key, (uint32_t)id_objs.size()).first;
            id_objs.push_back(id_obj ? nb::borrow(id_obj) : steal_or_throw(PyLong_FromLongLong(key)));
        }
        return it->second;
    }

    // Flattens a polynomial's terms: `walk(term)` calls term(kind, coefficient, add_ids)
    // for every term in order (with a Ctrl-C check per term), where add_ids(push) calls
    // push(id, id object or null) for each id of the key and returns false when an id is
    // not a plain integer; a kind of 0 or a false term() stops the walk. False (and
    // nothing kept) when a term cannot be flattened.
    template <class Walk> bool flatten_terms(PolyPlan &pp, bool empty, Walk &&walk) {
        if (empty) {
            pp.termless = true;
            return true;
        }
        int kind = number_kind(pp.constant.ptr(), pp.constant_d);
        if (!kind)
            return false;
        pp.np = kind == 2;
        size_t nterms = terms.size(), nids = ids.size();
        bool ok = walk([&](int ckind, double coeff, auto &&add_ids) {
            pp.np = pp.np || ckind == 2;
            if (!ckind)
                return false;
            Term t;
            t.coeff = coeff;
            t.begin = (uint32_t)ids.size();
            if (!add_ids([&](long long key, PyObject *id_obj) { ids.push_back(slot(key, id_obj)); }))
                return false;
            t.end = (uint32_t)ids.size();
            terms.push_back(t);
            return true;
        });
        if (!ok) {
            terms.resize(nterms);
            ids.resize(nids);
            return false;
        }
        pp.begin = (uint32_t)nterms;
        pp.end = (uint32_t)terms.size();
        return true;
    }

    // Terms that never became a Python map (held by the caller).
    bool flatten_native(PolyPlan &pp, const Terms &native) {
        return flatten_terms(pp, native.size() == 0, [&](auto &&term) {
            for (const auto &e : native.entries()) {
                interrupt_point();
                const Num v = e.value();
                double c = 0.0;
                int ckind = v.tag() == Num::Tag::Float ? (c = v.double_value(), 1)
                            : v.tag() == Num::Tag::F64 ? (c = v.double_value(), 2)
                            : v.tag() == Num::Tag::I64 ? (c = (double)v.int_value(), 2)
                            : v.tag() == Num::Tag::Int ? (c = (double)v.int_value(), 1)
                                                       : number_kind(v.object(), c);
                const int64_t *key = native.ids(e);
                bool ok = term(ckind, c, [&](auto &&push) {
                    for (uint32_t i = 0; i < e.len; ++i)
                        push(key[i], nullptr);
                    return true;
                });
                if (!ok)
                    return false;
            }
            return true;
        });
    }

    // A map of terms: held by the walk, which also holds each entry across its Ctrl-C
    // check; a signal handler that changes the map's size there ends the walk with the
    // host's RuntimeError (for_items) rather than a value of the terms read so far.
    bool flatten(PolyPlan &pp, nb::handle coeff) {
        return flatten_terms(pp, PyDict_GET_SIZE(coeff.ptr()) == 0, [&](auto &&term) {
            return for_items_while(coeff, [&](nb::handle k, nb::handle v) {
                double c = 0.0;
                int ckind = PyTuple_CheckExact(k.ptr()) ? number_kind(v.ptr(), c) : 0;
                return term(ckind, c, [&](auto &&push) {
                    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(k.ptr()); i < n; ++i) {
                        PyObject *id = PyTuple_GET_ITEM(k.ptr(), i);
                        int overflow = 0;
                        long long key =
                            PyLong_CheckExact(id) ? PyLong_AsLongLongAndOverflow(id, &overflow) : 0;
                        if (!PyLong_CheckExact(id) || overflow)
                            return false;
                        push(key, id);
                    }
                    return true;
                });
            });
        });
    }

    // The sample's values per slot; false when one is not a number of the double path.
    // `any_np` tells whether a value is a numpy scalar, `xnp` which.
    bool load(PyObject *sample, std::vector<double> &x, std::vector<char> &xnp,
              bool &any_np) const {
        x.resize(id_objs.size());
        xnp.assign(id_objs.size(), 0);
        any_np = false;
        for (size_t s = 0; s < id_objs.size(); ++s) {
            interrupt_point();
            PyObject *v = PyDict_GetItemWithError(sample, id_objs[s].ptr());
            if (!v) {
                if (PyErr_Occurred())
                    throw nb::python_error();
                x[s] = 0.0;
                continue;
            }
            int kind = number_kind(v, x[s]);
            if (!kind)
                return false;
            xnp[s] = kind == 2;
            any_np = any_np || kind == 2;
        }
        return true;
    }

    // x is null when the sample left the double path; xnp is null when no value of the
    // sample is a numpy scalar.
    Val value(size_t index, PyObject *sample, const double *x, const char *xnp) const {
        const PolyPlan &pp = polys[index];
        if (!pp.flat || !x)
            return Val::of(tally_value(sample, pp.poly));
        if (pp.termless)
            return Val::of(pp.constant);
        // the host's order: constant first, then every term in map order, each product
        // starting from 1.0
        double acc = pp.constant_d;
        const uint32_t *id = ids.data();
        const Term *term = terms.data();
        // in blocks of terms, with no call inside a block (see interrupt_points)
        for (uint32_t t = pp.begin; t < pp.end;) {
            uint32_t stop = pp.end - t > interrupt_block ? t + interrupt_block : pp.end;
            double sum = add_terms<false>(acc, term + t, term + stop, id, x);
            if (sum != sum && acc == acc) // a NaN that inf * 0 may have made
                sum = add_terms<true>(acc, term + t, term + stop, id, x);
            acc = sum;
            interrupt_points(stop - t);
            t = stop;
        }
        Val out;
        out.d = acc;
        out.np = pp.np;
        if (!out.np && xnp)
            for (uint32_t j = terms[pp.begin].begin; j < terms[pp.end - 1].end && !out.np; ++j)
                out.np = xnp[id[j]];
        return out;
    }
};

// --- evaluation accumulators --------------------------------------------------------

struct Label {
    nb::object label;
    nb::object keys; // list of the instances' forall index tuples
    std::vector<size_t> polys;
};

// How a constraint's raw value (left side minus right side) is violated.
enum class Sense { Equal, AtMost, AtLeast };

// Violations of one constraint's instances: |raw| for an equality, the part above zero
// for `<=` and the part below zero for `>=` (a condition built with GREATERTHANEQUAL
// holds when its raw value is at least zero); returns the array and its numpy sum. The
// array of values is made before `sense_of` reads the constraint's kind.
template <class SenseOf>
std::pair<nb::object, nb::object> violations(const std::vector<Val> &vals, SenseOf sense_of) {
    bool plain = true;
    for (const Val &v : vals)
        plain = plain && v.is_double();
    nb::object arr = plain ? nb::borrow(C.np_empty)((Py_ssize_t)vals.size())
                           : nb::borrow(C.np_array)(list_of(vals));
    const Sense sense = sense_of();
    const bool equal = sense == Sense::Equal, at_least = sense == Sense::AtLeast;
    if (plain) {
        Py_buffer view;
        if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0)
            throw nb::python_error();
        double *out = static_cast<double *>(view.buf);
        for (size_t i = 0; i < vals.size(); ++i) {
            double d = at_least ? -vals[i].d : vals[i].d;
            out[i] = equal ? std::fabs(d) : (d <= 0 ? 0.0 : d);
        }
        PyBuffer_Release(&view);
    } else {
        if (at_least)
            arr = steal_or_throw(PyNumber_Negative(arr.ptr()));
        if (equal) {
            arr = nb::borrow(C.np_absolute)(arr);
        } else {
            nb::object zero = nb::int_(0);
            nb::object mask = steal_or_throw(PyObject_RichCompare(arr.ptr(), zero.ptr(), Py_LE));
            set_item(arr, mask, nb::float_(0.0));
        }
    }
    nb::object total = nb::borrow(C.np_add_reduce)(arr, nb::none());
    return {arr, total};
}

bool kind_is(nb::handle kind, const char *member) {
    nb::object m = C.subs_expr.attr("ConstraintKind").attr(member);
    int r = PyObject_RichCompareBool(kind.ptr(), m.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

Sense constraint_sense(nb::handle artifact, nb::handle label) {
    nb::object cons = artifact.attr("problem").attr("constraints");
    nb::object kind = steal_or_throw(PyObject_GetItem(cons.ptr(), label.ptr()))
                          .attr("condition")
                          .attr("kind");
    if (kind_is(kind, "EQUAL"))
        return Sense::Equal;
    return kind_is(kind, "GREATERTHANEQUAL") ? Sense::AtLeast : Sense::AtMost;
}

struct Accumulator {
    nb::handle artifact;
    nb::list objective, per_sample;
    nb::dict violation_sums, forall_rows, penalty_sums;

    explicit Accumulator(nb::handle a) : artifact(a) {
        for_items(artifact.attr("constraint"),
                  [&](nb::handle label, nb::handle) { violation_sums[label] = nb::list(); });
        for_items(artifact.attr("penalty"),
                  [&](nb::handle label, nb::handle) { penalty_sums[label] = nb::list(); });
    }

    void begin_sample(const Val &obj) {
        append(objective, obj.obj());
        append(per_sample, nb::dict());
    }

    void constraint(size_t i, nb::handle label, nb::handle keys, const std::vector<Val> &vals) {
        if (i == 0) {
            nb::list rows;
            for (nb::handle key : keys)
                append(rows, steal_or_throw(PySequence_List(key.ptr())));
            forall_rows[label] = nb::borrow(C.np_array)(rows);
        }
        auto [arr, total] = violations(vals, [&] { return constraint_sense(artifact, label); });
        append(steal_or_throw(PyObject_GetItem(violation_sums.ptr(), label.ptr())), total);
        set_item(per_sample[per_sample.size() - 1], label, arr);
    }

    void penalty(nb::handle label, const std::vector<Val> &vals) {
        nb::object total = nb::borrow(C.builtin_sum)(list_of(vals));
        append(steal_or_throw(PyObject_GetItem(penalty_sums.ptr(), label.ptr())), total);
    }

    nb::object finish() {
        nb::object obj = nb::borrow(C.np_array)(objective, nb::arg("dtype") = C.np_float64);
        return C.vf.attr("Evaluation")(
            nb::arg("objective") = obj, nb::arg("constraint_violations") = violation_sums,
            nb::arg("constraint_forall") = forall_rows, nb::arg("constraint_values") = per_sample,
            nb::arg("penalty") = penalty_sums);
    }
};

std::vector<Val> values_of(nb::handle instances, std::vector<nb::object> *keys = nullptr) {
    std::vector<Val> vals;
    for_items(instances, [&](nb::handle k, nb::handle v) {
        if (keys)
            keys->push_back(nb::borrow(k));
        vals.push_back(Val::of(nb::borrow(v)));
    });
    return vals;
}

nb::object copy_sample(nb::handle sample) {
    return steal_or_throw(PyObject_CallOneArg((PyObject *)&PyDict_Type, sample.ptr()));
}

// Through the module's own functions, for when one of them has been replaced.
nb::object evaluate_through_functions(nb::handle samples, nb::handle artifact) {
    Accumulator acc(artifact);
    nb::object it = steal_or_throw(PyObject_GetIter(samples.ptr()));
    for (size_t i = 0;; ++i) {
        nb::object sample = next_item(it);
        if (!sample.is_valid())
            break;
        nb::object copy = copy_sample(sample);
        nb::object raw = global(C.module, "calc_expr")(copy, artifact);
        acc.begin_sample(Val::of(raw.attr("objective")));
        for_items(raw.attr("constraint"), [&](nb::handle label, nb::handle instances) {
            std::vector<nb::object> keys;
            std::vector<Val> vals = values_of(instances, &keys);
            nb::list key_list;
            for (auto &k : keys)
                append(key_list, k);
            acc.constraint(i, label, key_list, vals);
        });
        for_items(raw.attr("penalty"), [&](nb::handle label, nb::handle instances) {
            acc.penalty(label, values_of(instances));
        });
    }
    return acc.finish();
}

nb::object evaluate_flat(nb::handle samples, nb::handle artifact) {
    Accumulator acc(artifact);
    // Flattened when the first sample has been copied, the point where the evaluation
    // first reads the objective: no samples, no reads beyond the accumulators' labels.
    Plan plan;
    size_t objective = 0;
    std::vector<Label> constraints, penalties;
    bool planned = false;
    auto gather = [&](nb::handle mapping) {
        std::vector<Label> labels;
        for_items(mapping, [&](nb::handle label, nb::handle instances) {
            Label l{nb::borrow(label), nb::list(), {}};
            for_items(instances, [&](nb::handle key, nb::handle poly) {
                append(l.keys, key);
                l.polys.push_back(plan.add(poly));
            });
            labels.push_back(std::move(l));
        });
        return labels;
    };

    std::vector<double> x;
    std::vector<char> xnp;
    std::vector<Val> vals;
    nb::object it = steal_or_throw(PyObject_GetIter(samples.ptr()));
    for (size_t i = 0;; ++i) {
        nb::object sample = next_item(it);
        if (!sample.is_valid())
            break;
        nb::object copy = copy_sample(sample);
        if (!planned) {
            objective = plan.add(artifact.attr("objective"));
            constraints = gather(artifact.attr("constraint"));
            penalties = gather(artifact.attr("penalty"));
            planned = true;
        }
        PyObject *s = copy.ptr();
        bool any_np = false;
        const double *xs = plan.load(s, x, xnp, any_np) ? x.data() : nullptr;
        const char *xn = any_np ? xnp.data() : nullptr;
        acc.begin_sample(plan.value(objective, s, xs, xn));
        for (const Label &l : constraints) {
            vals.clear();
            for (size_t p : l.polys)
                vals.push_back(plan.value(p, s, xs, xn));
            acc.constraint(i, l.label, l.keys, vals);
        }
        for (const Label &l : penalties) {
            vals.clear();
            for (size_t p : l.polys)
                vals.push_back(plan.value(p, s, xs, xn));
            acc.penalty(l.label, vals);
        }
    }
    return acc.finish();
}

// --- the raw values of one sample ---------------------------------------------------

// The value of one polynomial as `tally` gives it.
struct Tally {
    bool own = own_tally();
    nb::object fn = own ? nb::object() : global(C.module, "tally");
    nb::object operator()(nb::handle sample, nb::handle poly) const {
        return own ? tally_value(sample, poly) : fn(sample, poly);
    }
};

nb::dict raw_instances(nb::handle sample, nb::handle mapping, const Tally &tally) {
    nb::dict result;
    for_items(mapping, [&](nb::handle label, nb::handle instances) {
        nb::dict inner;
        for_items(instances, [&](nb::handle key, nb::handle poly) {
            inner[key] = tally(sample, poly);
        });
        result[label] = inner;
    });
    return result;
}

struct CalculatedExpression {
    nb::object objective, constraint, penalty;
};

} // namespace

NB_MODULE(evaluate, m) {
    m.attr("typ") = import("typing");
    m.attr("dataclass") = import("dataclasses").attr("dataclass");
    nb::object np = import("numpy");
    m.attr("np") = np;
    nb::object vf = import("formara");
    m.attr("vf") = vf;
    m.attr("CompiledInstance") = import("formara_transpiler.core").attr("CompiledInstance");
    nb::object subs_expr = import("formara_transpiler.core.substitute").attr("substitutable_expr");
    m.attr("subs_expr") = subs_expr;
    nb::object tally_module = import("formara_transpiler.core.decode.tally");
    m.attr("tally") = tally_module.attr("tally");

    C.module = m;
    C.tally_module = tally_module.release();
    C.tally_fn = nb::object(m.attr("tally")).release();
    C.tally_impl = nb::object(nb::handle(C.tally_module).attr("_tally")).release();
    C.np_array = nb::object(np.attr("array")).release();
    C.np_empty = nb::object(np.attr("empty")).release();
    C.np_float64 = nb::object(np.attr("float64")).release();
    for (const char *name : {"float64", "int8", "int16", "int32", "int64", "uint8", "uint16",
                             "uint32", "uint64", "bool_"})
        C.np_scalars.push_back((PyTypeObject *)np.attr(name).ptr());
    C.np_absolute = nb::object(np.attr("absolute")).release();
    C.np_add_reduce = nb::object(np.attr("add").attr("reduce")).release();
    C.builtin_sum = nb::object(import("builtins").attr("sum")).release();
    C.vf = vf.release();
    C.subs_expr = subs_expr.release();

    m.def(
        "evaluate",
        [](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::handle a[2];
            parse_args("evaluate", {"samples", "artifact"}, 2, args, kwargs, a);
            check_samples(a[0], "samples");
            bool own = own_tally() &&
                       module_value(C.module, "calc_expr").is(C.calc_expr_fn) &&
                       module_value(C.module, "eval_constraint").is(C.eval_constraint_fn);
            try {
                return own ? evaluate_flat(a[0], a[1])
                           : evaluate_through_functions(a[0], a[1]);
            } catch (nb::python_error &e) {
                // what is read of the instance, and when, stays as it is: the instance is
                // judged only once a read of it failed (a dict, a swapped argument)
                if (e.matches(PyExc_AttributeError))
                    check_compiled_instance(a[1], "artifact");
                throw;
            }
        },
        "evaluate(samples, artifact) -> formara.Evaluation\n--\n\n"
        "Evaluates every sample of `samples` (sparse maps from variable id to value) against "
        "the compiled instance `artifact`: objective values, constraint violations and "
        "penalty values as a formara.Evaluation.");

    auto cls = nb::class_<CalculatedExpression>(
        m, "CalculatedExpression",
        "Raw values of one sample: `objective`, `constraint` (label -> forall index tuple -> "
        "left side minus right side) and `penalty` (label -> forall index tuple -> value).");
    cls.def("__init__",
            [](CalculatedExpression *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[3];
                parse_args("__init__", {"objective", "constraint", "penalty"}, 3, args, kwargs,
                           a);
                new (self) CalculatedExpression{nb::borrow(a[0]), nb::borrow(a[1]),
                                                nb::borrow(a[2])};
            },
            "__init__(self, objective, constraint, penalty)\n--\n\n"
            "The raw values of one sample, held as given.")
        .def_rw("objective", &CalculatedExpression::objective)
        .def_rw("constraint", &CalculatedExpression::constraint)
        .def_rw("penalty", &CalculatedExpression::penalty);
    make_record(cls, {"objective", "constraint", "penalty"});
    C.record_cls = cls;

    m.def(
        "calc_expr",
        [](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::handle a[2];
            parse_args("calc_expr", {"sample", "artifact"}, 2, args, kwargs, a);
            check_exact_type(a[0], &PyDict_Type, "sample");
            Tally tally;
            nb::object objective = tally(a[0], a[1].attr("objective"));
            nb::object constraint = global(C.module, "eval_constraint")(a[0], a[1]);
            nb::object penalty = raw_instances(a[0], a[1].attr("penalty"), tally);
            return C.record_cls(nb::arg("objective") = objective,
                                nb::arg("constraint") = constraint,
                                nb::arg("penalty") = penalty);
        },
        "calc_expr(sample, artifact) -> CalculatedExpression\n--\n\n"
        "Raw values of one sample (a dict from variable id to value) as a "
        "CalculatedExpression.");
    m.def(
        "eval_constraint",
        [](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::handle a[2];
            parse_args("eval_constraint", {"sample", "artifact"}, 2, args, kwargs, a);
            check_exact_type(a[0], &PyDict_Type, "sample");
            Tally tally;
            return raw_instances(a[0], a[1].attr("constraint"), tally);
        },
        "eval_constraint(sample, artifact) -> dict\n--\n\n"
        "Raw value (left side minus right side) of every constraint instance on one sample "
        "(a dict from variable id to value): label -> forall index tuple -> value.");
    // the functions compared against below are the published ones
    publish_signatures(m);
    C.calc_expr_fn = nb::object(m.attr("calc_expr")).release();
    C.eval_constraint_fn = nb::object(m.attr("eval_constraint")).release();
}
