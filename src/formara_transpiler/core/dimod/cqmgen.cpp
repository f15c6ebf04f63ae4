// formara_transpiler.core.dimod.cqmgen: a compiled instance as a dimod constrained
// quadratic model (objective with weighted custom penalties) and its sample sets decoded.
//
// Building a dimod model term by term through its operators costs several Python calls
// per term, so the polynomials are walked here and every model is built in a handful of
// batched calls (variables, linear biases, interactions, offset). The walk reproduces the
// term-wise product semantics: a binary id repeated in a key counts once (x * x == x, as in
// dimod's product of a binary with itself, wherever the repeat stands in the key), an
// integer id repeated makes a self-interaction, and a term of degree above two after that
// is refused with its place.
#include "ft/checks.hpp"
#include "ft/npoly.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/signature.hpp"
#include "ft/records.hpp"
#include "ft/samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

using namespace ft;

namespace {

// The module's namespace: functions look their collaborators up there at each call, so
// that a caller who rebinds one of them is heard.
nb::handle g_module_dict;

nb::object global(const char *name) { return global_of(g_module_dict, name); }

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0)
        throw nb::python_error();
}

double as_double(PyObject *o) {
    if (PyFloat_CheckExact(o))
        return PyFloat_AS_DOUBLE(o);
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// --- variables -----------------------------------------------------------------------

enum class Kind : uint8_t { Binary, Integer };

struct VarInfo {
    bool known = false;
    Kind kind = Kind::Binary;
    // A binary quadratic model (what dimod.Binary makes) takes part in a product through
    // its reflected operator, which puts its own variable first.
    bool leads_product = true;
    nb::object label; // (name, index tuple)
    nb::object lower, upper;
};

// Id -> variable of the model. The transpiler fills it from the variable map; the public
// conversion fills it lazily from the caller's table of one-variable models. Ids are
// dense from 0 in a compiled instance's map, and sit in a vector while they are no more
// than twice as many as the entries known; any other id (a caller's map may hold 10**12,
// or a negative id) sits in a hash map, so that no id sizes the vector.
struct VarTable {
    std::vector<VarInfo> info;
    std::unordered_map<Py_ssize_t, VarInfo> apart; // ids beyond the vector's reach
    size_t known = 0;      // entries stored
    nb::handle models;     // dict id -> one-variable model, or null
    Py_ssize_t first = -1; // the id of the variable map's first entry, when it has one

    // The entry of `id`, or null. A reference into the table holds until the next store.
    VarInfo *find(Py_ssize_t id) {
        if (id >= 0 && (size_t)id < info.size() && info[(size_t)id].known)
            return &info[(size_t)id];
        if (apart.empty())
            return nullptr;
        auto it = apart.find(id);
        return it == apart.end() ? nullptr : &it->second;
    }
    // An id that find() gives.
    VarInfo &at(Py_ssize_t id) { return *find(id); }

    VarInfo &store(Py_ssize_t id, VarInfo v) {
        if (VarInfo *old = find(id))
            return *old = std::move(v);
        ++known;
        if (id >= 0 && (size_t)id <= 2 * known + 64) {
            if ((size_t)id >= info.size())
                info.resize((size_t)id + 1);
            return info[(size_t)id] = std::move(v);
        }
        return apart[id] = std::move(v);
    }

    // `id_obj` is the id's object, or null (made when needed).
    VarInfo &get(Py_ssize_t id, PyObject *id_obj) {
        if (VarInfo *v = find(id))
            return *v;
        nb::object made; // the id's object, for an id read from native terms
        if (!id_obj) {
            made = steal_or_throw(PyLong_FromSsize_t(id));
            id_obj = made.ptr();
        }
        if (!models.is_valid()) {
            PyErr_SetObject(PyExc_KeyError, id_obj);
            throw nb::python_error();
        }
        // held: describing it runs its code, which may drop it from the table
        nb::object model = dict_get(models, id_obj);
        if (!model.is_valid()) {
            PyErr_SetObject(PyExc_KeyError, id_obj);
            throw nb::python_error();
        }
        return store(id, describe(model));
    }

    // The one variable of a one-variable model, with its type and bounds.
    static VarInfo describe(nb::handle model) {
        nb::object vars = model.attr("variables");
        if (nb::len(vars) != 1) {
            PyErr_SetString(PyExc_ValueError,
                            "a variable table entry must be a model of exactly one variable");
            throw nb::python_error();
        }
        VarInfo v;
        v.known = true;
        v.label = vars[0];
        int bqm = PyObject_IsInstance(model.ptr(),
                                      global("dimod").attr("BinaryQuadraticModel").ptr());
        if (bqm < 0)
            throw nb::python_error();
        v.leads_product = bqm == 1;
        // A binary quadratic model has one vartype; a quadratic model one per variable.
        nb::object vt = model.attr("vartype");
        int is_vartype = PyObject_IsInstance(vt.ptr(), global("dimod").attr("Vartype").ptr());
        if (is_vartype < 0)
            throw nb::python_error();
        if (!is_vartype)
            vt = vt(v.label);
        std::string name = text_of(vt.attr("name"));
        if (name == "BINARY") {
            v.kind = Kind::Binary;
        } else if (name == "INTEGER") {
            v.kind = Kind::Integer;
            v.lower = model.attr("lower_bound")(v.label);
            v.upper = model.attr("upper_bound")(v.label);
        } else {
            PyErr_Format(PyExc_ValueError, "unsupported variable type %s", name.c_str());
            throw nb::python_error();
        }
        return v;
    }
};

// --- quadratic accumulator ------------------------------------------------------------

// The content of one quadratic model, in the order dimod would see it: variables in the
// order of first appearance, biases summed in term order.
struct QAcc {
    std::vector<Py_ssize_t> vars;
    std::unordered_map<Py_ssize_t, size_t> pos;
    std::vector<double> lin;
    std::vector<std::pair<size_t, size_t>> quad_keys;
    std::unordered_map<uint64_t, size_t> quad_pos;
    std::vector<double> quad;
    double offset = 0.0;

    size_t var(Py_ssize_t id) {
        auto it = pos.find(id);
        if (it != pos.end())
            return it->second;
        size_t p = vars.size();
        vars.push_back(id);
        lin.push_back(0.0);
        pos.emplace(id, p);
        return p;
    }
    void add_quad(size_t a, size_t b, double bias) {
        size_t lo = a < b ? a : b, hi = a < b ? b : a;
        uint64_t key = ((uint64_t)lo << 32) | (uint64_t)hi;
        auto it = quad_pos.find(key);
        if (it != quad_pos.end()) {
            quad[it->second] += bias;
            return;
        }
        quad_pos.emplace(key, quad.size());
        quad_keys.emplace_back(a, b);
        quad.push_back(bias);
    }
    // `other` added in place, as a quadratic model's update does.
    void merge(const QAcc &other) {
        std::vector<size_t> map(other.vars.size());
        for (size_t i = 0; i < other.vars.size(); ++i)
            map[i] = var(other.vars[i]);
        for (size_t i = 0; i < other.vars.size(); ++i)
            lin[map[i]] += other.lin[i];
        for (size_t q = 0; q < other.quad.size(); ++q)
            add_quad(map[other.quad_keys[q].first], map[other.quad_keys[q].second],
                     other.quad[q]);
        offset += other.offset;
    }
    void negate() {
        for (double &d : lin)
            d = -d;
        for (double &d : quad)
            d = -d;
        offset = -offset;
    }
};

const char *const MODEL = "a constrained quadratic model";

// Adds the polynomial's terms and constant to `acc`. Each key is the product of its ids'
// one-variable models, a binary's repeats counted once: what remains must be a constant, one
// variable or one interaction. The terms of a higher degree are summed by that product (the
// keys of terms that cancel, of a factor 0, of the lower powers that a power leaves
// behind): a product whose coefficients add up to zero is left out, any other is refused
// (naming `place`, when given) before dimod sees it. A coefficient that is not finite is
// refused too: dimod takes it, and then judges a sample that leaves its variable at 0 by
// inf * 0, NaN.
void walk(nb::handle expr, QAcc &acc, VarTable &table, const Place *place = nullptr) {
    // The terms are held while they are walked: a coefficient's conversion or the
    // description of a caller's one-variable model may read the polynomial's map, which
    // drops them from it.
    std::shared_ptr<const Terms> native = unread_terms_shared(expr);
    nb::object coeff_obj, constant_obj;
    if (SubstitutedExpression *p = poly_ptr(expr)) {
        if (!native)
            coeff_obj = p->coeff.dict();
        constant_obj = p->constant;
    } else {
        coeff_obj = expr.attr("coeff");
        constant_obj = expr.attr("constant");
    }
    // The products of degree above two met so far (factors ascending), in order of first
    // appearance, each with its coefficients' sum and the key to name when that sum is not
    // zero: the first of its keys whose own coefficient is not zero (`real`), else the first
    // key of all (as when inf and -inf leave NaN).
    struct Higher {
        nb::object key;
        bool real;
        int degree;
        nb::object sum;
    };
    std::vector<Higher> higher;
    std::map<std::vector<Py_ssize_t>, size_t> higher_at;
    // One term of n ids: id_at(i) gives the i-th id and its object (or null), coeff() the
    // coefficient as a double, coeff_object() as the number it is.
    auto term = [&](Py_ssize_t n, auto &&id_at, auto &&coeff, auto &&coeff_object) {
        auto key = [&] {
            nb::object key = steal_or_throw(PyTuple_New(n));
            for (Py_ssize_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(key.ptr(), i,
                                 steal_or_throw(PyLong_FromSsize_t(id_at(i).first)).release().ptr());
            return key;
        };
        // The factors in order of first appearance, a binary's repeats skipped: u, w, then
        // those of a term of higher degree (which is refused).
        int degree = 0;
        Py_ssize_t u = 0, w = 0;
        bool w_leads = false;
        std::vector<Py_ssize_t> more;
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto [id, id_obj] = id_at(i);
            // copied: describing the next id's model may move the table's entries
            const VarInfo &info = table.get(id, id_obj);
            const bool binary = info.kind == Kind::Binary, leads = info.leads_product;
            if (binary && ((degree >= 1 && id == u) || (degree >= 2 && id == w) ||
                           std::find(more.begin(), more.end(), id) != more.end()))
                continue; // x * x == x for a binary variable
            if (degree == 0) {
                u = id;
            } else if (degree == 1) {
                w = id;
                // a binary's model takes part in a product through its reflected operator,
                // which puts its own variable first
                w_leads = leads && w != u;
            } else {
                more.push_back(id);
            }
            ++degree;
        }
        if (degree > 2) {
            std::vector<Py_ssize_t> factors = {u, w};
            factors.insert(factors.end(), more.begin(), more.end());
            std::sort(factors.begin(), factors.end());
            nb::object c = coeff_object();
            auto [at, first] = higher_at.emplace(std::move(factors), higher.size());
            const bool real = !is_zero_coefficient(c);
            if (first) {
                higher.push_back({key(), real, degree, std::move(c)});
                return;
            }
            Higher &h = higher[at->second];
            h.sum = steal_or_throw(PyNumber_Add(h.sum.ptr(), c.ptr()));
            if (real && !h.real) {
                h.key = key();
                h.real = true;
            }
            return;
        }
        // The term's variables reach the sum in the order the product gave them.
        if (degree == 1) {
            acc.var(u);
        } else if (degree == 2) {
            acc.var(w_leads ? w : u);
            acc.var(w_leads ? u : w);
        }
        double c = coeff();
        if (!std::isfinite(c))
            refuse_coefficient(place ? place->text() : std::string(), key(), double_text(c), MODEL);
        if (degree == 0) {
            acc.offset += c;
        } else if (degree == 1) {
            acc.lin[acc.pos[u]] += c;
        } else {
            size_t a = acc.pos[u], b = acc.pos[w];
            // The product of two one-variable models carries zero linear biases.
            acc.lin[a] += 0.0 * c;
            if (b != a)
                acc.lin[b] += 0.0 * c;
            acc.add_quad(a, b, c);
        }
    };
    auto mapped_term = [&](PyObject *key, PyObject *value) {
        nb::object seq = steal_or_throw(PySequence_Fast(key, "a term key must be a tuple of ids"));
        // a list (a key that a map other than a dict gave) is read from a copy: an id's
        // __index__ or a coefficient's __float__ may change it while it is read
        if (PyList_CheckExact(seq.ptr()))
            seq = steal_or_throw(PyList_AsTuple(seq.ptr()));
        PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
        term(
            PySequence_Fast_GET_SIZE(seq.ptr()),
            [&](Py_ssize_t i) {
                Py_ssize_t id = PyLong_AsSsize_t(items[i]);
                if (id == -1 && PyErr_Occurred())
                    throw nb::python_error();
                return std::pair<Py_ssize_t, PyObject *>(id, items[i]);
            },
            [&] { return as_double(value); }, [&] { return nb::borrow(value); });
    };
    if (native) {
        for_each_term(*native, [&](const int64_t *ids, uint32_t n, const Num &value) {
            term(
                (Py_ssize_t)n,
                [&](Py_ssize_t i) {
                    return std::pair<Py_ssize_t, PyObject *>((Py_ssize_t)ids[i], nullptr);
                },
                [&] { return num_as_double(value); }, [&] { return value.py(); });
        });
    } else if (PyDict_Check(coeff_obj.ptr())) {
        // `coeff_obj` holds the map whatever replaces the polynomial's field; a map whose
        // size changes meanwhile (a handler at the Ctrl-C check, a coefficient's
        // conversion) stops the walk as the host's own loop would
        for_items(coeff_obj, [&](nb::handle k, nb::handle v) { mapped_term(k.ptr(), v.ptr()); });
    } else {
        for (nb::handle item : coeff_obj.attr("items")()) {
            auto [k, v] = unpack_pair(item); // held before a handler can run
            interrupt_point();
            mapped_term(k.ptr(), v.ptr());
        }
    }
    for (const Higher &h : higher)
        if (!is_zero_coefficient(h.sum))
            raise_value_error((place ? place->text() + ": " : std::string()) + "term " +
                              text_of(nb::repr(h.key)) + " has degree " +
                              std::to_string(h.degree) + "; " + MODEL +
                              " takes terms of degree 2 at most");
    acc.offset += as_double(constant_obj.ptr());
}

// A new dimod.QuadraticModel holding `acc`.
nb::object build_qm(const QAcc &acc, VarTable &table) {
    nb::object dimod = global("dimod");
    nb::object qm = dimod.attr("QuadraticModel")();
    size_t n = acc.vars.size();
    std::vector<nb::handle> labels(n);
    for (size_t i = 0; i < n; ++i)
        labels[i] = table.at(acc.vars[i]).label;
    // Runs of binaries go in with one call; integers carry their own bounds.
    size_t i = 0;
    while (i < n) {
        const VarInfo &info = table.at(acc.vars[i]);
        if (info.kind == Kind::Binary) {
            nb::list run;
            while (i < n && table.at(acc.vars[i]).kind == Kind::Binary)
                run.append(labels[i++]);
            qm.attr("add_variables_from")("BINARY", run);
        } else {
            qm.attr("add_variable")("INTEGER", info.label, nb::arg("lower_bound") = info.lower,
                                    nb::arg("upper_bound") = info.upper);
            ++i;
        }
    }
    if (n) {
        nb::object linear = steal_or_throw(PyList_New((Py_ssize_t)n));
        for (size_t k = 0; k < n; ++k) {
            interrupt_point();
            nb::object pair = nb::make_tuple(labels[k], steal_or_throw(PyFloat_FromDouble(acc.lin[k])));
            PyList_SET_ITEM(linear.ptr(), k, pair.release().ptr());
        }
        qm.attr("add_linear_from")(linear);
    }
    if (!acc.quad.empty()) {
        size_t m = acc.quad.size();
        nb::object quadratic = steal_or_throw(PyList_New((Py_ssize_t)m));
        for (size_t k = 0; k < m; ++k) {
            interrupt_point();
            nb::object triple =
                nb::make_tuple(labels[acc.quad_keys[k].first], labels[acc.quad_keys[k].second],
                               steal_or_throw(PyFloat_FromDouble(acc.quad[k])));
            PyList_SET_ITEM(quadratic.ptr(), k, triple.release().ptr());
        }
        qm.attr("add_quadratic_from")(quadratic);
    }
    qm.attr("offset") = steal_or_throw(PyFloat_FromDouble(acc.offset));
    return qm;
}

// The variable table of a compiled instance: binaries need nothing from dimod; integers
// are made as one-variable models so that dimod judges their bounds where it would.
void fill_table(nb::handle artifact, VarTable &table) {
    nb::object vm = artifact.attr("var_map");
    nb::object var_map = vm.attr("var_map");
    nb::object integer_bound = vm.attr("integer_bound");
    nb::object integer_ctor = global("dimod").attr("Integer");
    // The bounds' lookups and dimod's checks run Python code, which may change the maps
    // walked: a change of size stops the walk as the host's own loop would.
    for_items(var_map, [&](nb::handle name, nb::handle inner) {
        int is_int = PySequence_Contains(integer_bound.ptr(), name.ptr());
        if (is_int < 0)
            throw nb::python_error();
        nb::object bounds = is_int ? nb::object(integer_bound[name]) : nb::object();
        for_items(inner, [&](nb::handle index, nb::handle id_obj) {
            Py_ssize_t id = registered_id(id_obj, name, index);
            if (id < 0) {
                PyErr_Format(PyExc_ValueError, "negative variable id %zd", id);
                throw nb::python_error();
            }
            if (table.first < 0)
                table.first = id;
            VarInfo v;
            v.known = true;
            v.label = nb::make_tuple(name, index);
            if (is_int) {
                nb::object b = bounds[index];
                v.kind = Kind::Integer;
                v.leads_product = false; // dimod.Integer is a plain quadratic model
                v.lower = b.attr("lower");
                v.upper = b.attr("upper");
                try {
                    integer_ctor(v.label, nb::arg("lower_bound") = v.lower,
                                 nb::arg("upper_bound") = v.upper);
                } catch (nb::python_error &e) {
                    // dimod's text names no entry: an empty domain, a bound beyond 2**53
                    if (!e.matches(PyExc_ValueError))
                        throw;
                    raise_value_error("The integer entry " + entry_text(name, index) +
                                      " has the bounds " + text_of(v.lower) + " and " +
                                      text_of(v.upper) + ", which dimod refuses: " +
                                      text_of(e.value()));
                }
            } else {
                v.kind = Kind::Binary;
            }
            table.store(id, std::move(v));
        });
    });
}

// --- rows without variables ------------------------------------------------------------

// Some dimod releases (0.12.22, the newest for Python 3.10) evaluate a constraint or the
// objective of a constrained model that has no variables as 0, whatever its constant
// (a standalone quadratic model keeps it). Whether the `dimod` in use does is asked of it
// once: a constrained model with one such constraint of constant 1, its left side
// evaluated at the empty sample. The answer is kept with the module it came from, held so
// that no other object can take its place; a `dimod` bound in its stead is asked anew.
PyObject *g_probed_dimod = nullptr; // strong, released only when another module is probed
bool g_keeps_lone_constant = true;

bool keeps_lone_constant() {
    nb::object dimod = global("dimod");
    if (g_probed_dimod == dimod.ptr())
        return g_keeps_lone_constant;
    nb::object cqm = dimod.attr("ConstrainedQuadraticModel")();
    nb::object label = nb::str("c");
    cqm.attr("add_constraint_from_model")(dimod.attr("QuadraticModel")(nb::arg("offset") = 1),
                                          ">=", 0, label);
    nb::object lhs = nb::object(cqm.attr("constraints"))[label].attr("lhs");
    double value = as_double(lhs.attr("energy")(nb::dict()).ptr());
    PyObject *old = g_probed_dimod;
    g_probed_dimod = dimod.release().ptr();
    g_keeps_lone_constant = value == 1.0;
    Py_XDECREF(old);
    return g_keeps_lone_constant;
}

// A row or objective of the constrained model whose walk left no variable gets one at
// bias 0 where the `dimod` in use would drop its constant: the model's first variable, or
// the variable map's first entry while the model has none. It changes no value at any
// sample, and takes the type and bounds the table gives it. A model without any variable
// has nothing to carry the constant.
struct ConstantCarrier {
    const VarTable &table;
    Py_ssize_t model_first = -1; // the model's first variable, once it has one
    int keeps = -1;              // the probe's answer, asked at the first row in need

    void pad(QAcc &acc) {
        if (acc.vars.empty()) {
            if (keeps < 0)
                keeps = keeps_lone_constant() ? 1 : 0;
            Py_ssize_t id = model_first >= 0 ? model_first : table.first;
            if (!keeps && id >= 0)
                acc.var(id);
        }
        // the model takes its variables in the order of its rows' variables
        if (model_first < 0 && !acc.vars.empty())
            model_first = acc.vars[0];
    }
};

// --- the builder -----------------------------------------------------------------------

const char *DOC = "The constrained quadratic model of a compiled instance.\n\n"
                  "Attributes:\n"
                  "    artifact (CompiledInstance): the compiled instance that was transpiled.\n"
                  "    _model (dimod.ConstrainedQuadraticModel): one constraint per constraint "
                  "instance; the objective is set by get_model.\n"
                  "    _objective (dimod.QuadraticModel): the objective in minimisation form.\n"
                  "    custome_penalties (dict[str, dimod.BinaryQuadraticModel]): the unweighted "
                  "model of each custom penalty.\n";

nb::object transpile(nb::handle artifact) {
    check_attributes(artifact, {"var_map", "objective", "constraint", "penalty", "problem"},
                     "artifact", "CompiledInstance");
    refuse_continuous(artifact.attr("var_map"),
                      "constrained-quadratic backend (transpile_cqmgen_cqm)");
    VarTable table;
    fill_table(artifact, table);
    nb::object dimod = global("dimod");
    nb::object cqm = dimod.attr("ConstrainedQuadraticModel")();
    nb::object add_constraint = cqm.attr("add_constraint_from_model");

    nb::object constraints = artifact.attr("constraint");
    nb::object problem_constraints = artifact.attr("problem").attr("constraints");
    nb::object kinds = global("subs_expr").attr("ConstraintKind");
    nb::object k_eq = kinds.attr("EQUAL"), k_le = kinds.attr("LESSTHANEQUAL"),
               k_ge = kinds.attr("GREATERTHANEQUAL");
    nb::str sep("_");
    ConstantCarrier carrier{table};
    for (nb::handle item : constraints.attr("items")()) {
        auto [label, instances] = unpack_pair(item);
        nb::str label_text = nb::str(label);
        const char *sense = nullptr;
        for (nb::handle inst : instances.attr("items")()) {
            auto [index, poly] = unpack_pair(inst); // held before a handler can run
            interrupt_point();
            QAcc acc;
            Place place{"constraint", label, index};
            walk(poly, acc, table, &place);
            if (std::isnan(acc.offset)) // the constant (every coefficient is finite)
                refuse_nan_constant(place.text(), MODEL);
            carrier.pad(acc);
            nb::object qm = build_qm(acc, table);
            if (!sense) {
                nb::object kind = problem_constraints[label].attr("condition").attr("kind");
                if (objects_equal(kind, k_eq))
                    sense = "==";
                else if (objects_equal(kind, k_le))
                    sense = "<=";
                else if (objects_equal(kind, k_ge))
                    sense = ">=";
                else
                    throw nb::value_error("unknown condition");
            }
            nb::object text = steal_or_throw(PyUnicode_Concat(label_text.ptr(), sep.ptr()));
            nb::object index_text = steal_or_throw(PyObject_Str(index.ptr()));
            text = steal_or_throw(PyUnicode_Concat(text.ptr(), index_text.ptr()));
            // The model is ours alone, so dimod need not copy it.
            add_constraint(qm, sense, 0, text, nb::arg("copy") = false);
        }
    }

    nb::dict penalties;
    for (nb::handle item : artifact.attr("penalty").attr("items")()) {
        auto [label, instances] = unpack_pair(item);
        QAcc total;
        for (nb::handle inst : instances.attr("items")()) {
            auto [index, poly] = unpack_pair(inst); // held before a handler can run
            interrupt_point();
            QAcc acc;
            Place place{"penalty", label, index};
            walk(poly, acc, table, &place);
            total.merge(acc);
        }
        penalties[label] = build_qm(total, table);
    }

    QAcc objective;
    Place place{"objective", nb::handle(), nb::handle()};
    walk(artifact.attr("objective"), objective, table, &place);
    nb::object sense = artifact.attr("problem").attr("sense");
    if (!objects_equal(sense, global("ProblemSense").attr("MINIMIZE")))
        objective.negate();
    // get_model sets this objective, or a copy with the weighted penalties added
    carrier.pad(objective);
    nb::object objective_qm = build_qm(objective, table);
    return global("DimodBuilder")(artifact, cqm, objective_qm, penalties);
}

nb::object get_model(nb::handle self, nb::handle penalty_weight) {
    if (penalty_weight.is_valid())
        check_exact_type(penalty_weight, &PyDict_Type, "penalty_weight", true);
    nb::object weights = (!penalty_weight.is_valid() || penalty_weight.is_none())
                             ? nb::object(nb::dict())
                             : nb::borrow(penalty_weight);
    nb::object model = self.attr("_model");
    nb::object custom = self.attr("custome_penalties");
    if (nb::len(custom) == 0) {
        model.attr("set_objective")(self.attr("_objective"));
        return model;
    }
    nb::object objective = self.attr("_objective").attr("copy")();
    // A weight's arithmetic may change the weights: a change of size stops the walk as the
    // host's own loop would, instead of skipping or repeating an entry.
    for_items(weights, [&](nb::handle label, nb::handle weight) {
        nb::object penalty = mapping_find(custom, label);
        if (!penalty.is_valid()) {
            PyErr_SetObject(PyExc_KeyError, label.ptr());
            throw nb::python_error();
        }
        nb::object term = steal_or_throw(PyNumber_Multiply(weight.ptr(), penalty.ptr()));
        objective = steal_or_throw(PyNumber_InPlaceAdd(objective.ptr(), term.ptr()));
    });
    model.attr("set_objective")(objective);
    return model;
}


// --- decoding ----------------------------------------------------------------------------

struct LabelSlot {
    nb::object label, shape;
    Py_ssize_t dims;
};

struct RowTriples {
    std::vector<nb::object> index_lists; // flattened: dims lists per label
    std::vector<size_t> first;           // first index list of each label
    std::vector<nb::object> values;
};

RowTriples new_row(const std::vector<LabelSlot> &slots) {
    RowTriples row;
    row.first.reserve(slots.size());
    for (const LabelSlot &s : slots) {
        row.first.push_back(row.index_lists.size());
        for (Py_ssize_t k = 0; k < s.dims; ++k)
            row.index_lists.push_back(steal_or_throw(PyList_New(0)));
        row.values.push_back(steal_or_throw(PyList_New(0)));
    }
    return row;
}

void add_entry(RowTriples &row, const std::vector<LabelSlot> &slots, size_t slot,
               nb::handle subscripts, nb::handle value) {
    nb::object seq = steal_or_throw(PySequence_Fast(subscripts.ptr(), "subscripts must be a tuple"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k >= slots[slot].dims) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            throw nb::python_error();
        }
        append(row.index_lists[row.first[slot] + k], items[k]);
    }
    append(row.values[slot], value);
}

void finish_row(RowTriples &row, const std::vector<LabelSlot> &slots,
                const std::vector<nb::object> &columns) {
    for (size_t i = 0; i < slots.size(); ++i) {
        nb::object idx = steal_or_throw(PyTuple_New(slots[i].dims));
        for (Py_ssize_t k = 0; k < slots[i].dims; ++k)
            PyTuple_SET_ITEM(idx.ptr(), k, row.index_lists[row.first[i] + k].inc_ref().ptr());
        nb::object triple = nb::make_tuple(idx, row.values[i], slots[i].shape);
        append(columns[i], triple);
    }
}

// Zero under the host's equality with 0.0: 0, 0.0, -0.0 and false; a NaN is kept.
bool is_zero(nb::handle value) {
    nb::object zero = steal_or_throw(PyFloat_FromDouble(0.0));
    return objects_equal(value, zero);
}

nb::object decode_from_cqm_result(nb::handle self, nb::handle sampleset) {
    check_attributes(sampleset, {"record"}, "sampleset", "dimod.SampleSet");
    nb::object artifact = self.attr("artifact");
    nb::object problem = artifact.attr("problem");
    nb::object shapes = artifact.attr("deci_var_shape");
    std::vector<LabelSlot> slots;
    nb::dict slot_of; // variable label -> position in `slots`
    nb::dict solution;
    std::vector<nb::object> columns;
    for (nb::handle item : shapes.attr("items")()) {
        auto [label, shape] = unpack_pair(item);
        Py_ssize_t dims = PyObject_Length(shape.ptr());
        if (dims < 0)
            throw nb::python_error();
        slot_of[label] = nb::int_(slots.size());
        slots.push_back({label, shape, dims});
        nb::object column = steal_or_throw(PyList_New(0));
        solution[label] = column;
        columns.push_back(column);
    }
    auto slot_index = [&](nb::handle label) -> Py_ssize_t {
        PyObject *p = PyDict_GetItemWithError(slot_of.ptr(), label.ptr());
        if (!p) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return -1;
        }
        return PyLong_AsSsize_t(p);
    };

    nb::object record_columns = sampleset.attr("record");
    Py_ssize_t array_rows = -1; // the rows of a dimod sample set's sample array
    if (is_dimod_sampleset(sampleset)) {
        // every row of the result describes the sample of its own record row, the record
        // whose columns give the row's count, feasibility and energy
        RecordSamples samples(sampleset, record_columns);
        array_rows = samples.size();
        size_t nvars = nb::len(samples.variables());
        std::vector<Py_ssize_t> col_slot(nvars);
        std::vector<nb::object> col_subs(nvars);
        for (size_t c = 0; c < nvars; ++c) {
            nb::object pair = samples.variable((Py_ssize_t)c);
            nb::object name = steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
            col_subs[c] = steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
            col_slot[c] = slot_index(name);
        }
        for (Py_ssize_t r = 0; r < samples.size(); ++r) {
            RowTriples row = new_row(slots);
            samples.row(r, [&](Py_ssize_t c, nb::handle value) {
                if ((size_t)c >= nvars) // a sample set whose `variables` lost labels
                    raise_error(PyExc_ValueError,
                                "the sample set's sample array has a nonzero value in column " +
                                    std::to_string(c) + ", but the sample set names only " +
                                    std::to_string(nvars) +
                                    (nvars == 1 ? " variable" : " variables"));
                if (col_slot[c] >= 0)
                    add_entry(row, slots, (size_t)col_slot[c], col_subs[c], value);
            });
            finish_row(row, slots, columns);
        }
    } else {
        for (nb::handle mapping : sampleset.attr("samples")()) {
            RowTriples row = new_row(slots);
            for (nb::handle item : mapping.attr("items")()) {
                auto [pair, value] = unpack_pair(item); // held before a handler can run
                interrupt_point();
                nb::object name = steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
                nb::object subs = steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
                if (is_zero(value))
                    continue;
                Py_ssize_t slot = slot_index(name);
                if (slot < 0)
                    continue;
                add_entry(row, slots, (size_t)slot, subs, value);
            }
            finish_row(row, slots, columns);
        }
    }

    nb::object vf = global("vf");
    nb::object occurrences = record_columns[nb::str("num_occurrences")].attr("tolist")();
    // The columns of a sample array's record pair with its rows by position.
    auto check_column = [&](nb::handle column, const char *name) {
        if (array_rows >= 0)
            check_record_column(array_rows, PyObject_Length(column.ptr()), name);
    };
    check_column(occurrences, "num_occurrences");
    nb::object energy = record_columns[nb::str("energy")];
    nb::object objective = objects_equal(problem.attr("sense"), global("ProblemSense").attr("MINIMIZE"))
                               ? energy
                               : steal_or_throw(PyNumber_Multiply(energy.ptr(), nb::int_(-1).ptr()));
    nb::object energy_list = energy.attr("tolist")();
    nb::object objective_list = objective.attr("tolist")();
    check_column(energy_list, "energy");
    check_column(objective_list, "energy");
    nb::object feasible = record_columns[nb::str("is_feasible")];
    if (array_rows >= 0) {
        // read once, as its length is checked
        feasible = steal_or_throw(PySequence_Tuple(feasible.ptr()));
        check_column(feasible, "is_feasible");
    }
    nb::object record = vf.attr("Record")(nb::arg("solution") = solution,
                                          nb::arg("num_occurrences") = occurrences);

    nb::object constraint = artifact.attr("constraint");
    nb::object problem_constraints = problem.attr("constraints");
    nb::object var_map = artifact.attr("var_map").attr("var_map");
    nb::object kinds = global("subs_expr").attr("ConstraintKind");
    nb::object k_eq = kinds.attr("EQUAL"), k_ge = kinds.attr("GREATERTHANEQUAL");
    nb::dict violations;
    std::vector<nb::object> violation_lists;
    for (nb::handle label : constraint) {
        nb::object lst = steal_or_throw(PyList_New(0));
        violations[label] = lst;
        violation_lists.push_back(lst);
    }
    nb::object zero = steal_or_throw(PyFloat_FromDouble(0.0));
    Py_ssize_t r = 0;
    for (nb::handle flag : feasible) {
        int ok = PyObject_IsTrue(flag.ptr());
        if (ok < 0)
            throw nb::python_error();
        if (ok) {
            for (nb::object &lst : violation_lists)
                append(lst, zero);
            ++r;
            continue;
        }
        nb::dict sample;
        nb::object sol = record.attr("solution");
        for (nb::handle item : sol.attr("items")()) {
            auto [label, lst] = unpack_pair(item);
            nb::object triple = steal_or_throw(PySequence_GetItem(lst.ptr(), r));
            nb::object seq = steal_or_throw(PySequence_Fast(triple.ptr(), "cannot unpack"));
            if (PySequence_Fast_GET_SIZE(seq.ptr()) != 3) {
                Py_ssize_t got = PySequence_Fast_GET_SIZE(seq.ptr());
                if (got < 3)
                    PyErr_Format(PyExc_ValueError,
                                 "not enough values to unpack (expected 3, got %zd)", got);
                else
                    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
                throw nb::python_error();
            }
            // held: a list triple may change while its subscripts are converted
            nb::object index_lists = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
            nb::object values = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
            // The index lists and the values, each read once into a tuple of our own: the
            // j-th value pairs with the j-th item of every index list while subscripts
            // convert and ids are looked up, code that may change the record's lists.
            nb::object lists = steal_or_throw(PySequence_Tuple(index_lists.ptr()));
            const Py_ssize_t dims = PyTuple_GET_SIZE(lists.ptr());
            std::vector<nb::object> subs(dims);
            for (Py_ssize_t k = 0; k < dims; ++k)
                subs[k] = steal_or_throw(PySequence_Tuple(PyTuple_GET_ITEM(lists.ptr(), k)));
            nb::object vals = steal_or_throw(PySequence_Tuple(values.ptr()));
            // Looked up at the first kept value only: a variable whose every entry is
            // fixed has a shape but no ids, and contributes nothing to the sample.
            nb::object ids;
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(vals.ptr()); ++j) {
                interrupt_point();
                if (!ids.is_valid())
                    ids = var_map[label];
                nb::object key = steal_or_throw(PyTuple_New(dims));
                for (Py_ssize_t k = 0; k < dims; ++k) {
                    if (j >= PyTuple_GET_SIZE(subs[k].ptr())) {
                        PyErr_SetString(PyExc_IndexError, "list index out of range");
                        throw nb::python_error();
                    }
                    PyTuple_SET_ITEM(key.ptr(), k,
                                     PyNumber_Long(PyTuple_GET_ITEM(subs[k].ptr(), j)));
                    if (!PyTuple_GET_ITEM(key.ptr(), k))
                        throw nb::python_error();
                }
                sample[ids[key]] = nb::handle(PyTuple_GET_ITEM(vals.ptr(), j));
            }
        }
        nb::object raw = global("eval_constraint")(sample, artifact);
        for (nb::handle item : raw.attr("items")()) {
            auto [label, instances] = unpack_pair(item);
            nb::object kind = problem_constraints[label].attr("condition").attr("kind");
            bool eq = objects_equal(kind, k_eq);
            // The model states such a row as `>= 0`: it is violated below zero.
            bool at_least = !eq && objects_equal(kind, k_ge);
            double total = 0.0;
            for (nb::handle v : instances.attr("values")()) {
                interrupt_point();
                double d = as_double(v.ptr());
                if (at_least)
                    d = -d;
                if (eq)
                    total += d < 0 ? -d : d;
                else if (d > 0)
                    total += d;
            }
            nb::object sum = steal_or_throw(PyFloat_FromDouble(total));
            PyObject *lst = PyDict_GetItemWithError(violations.ptr(), label.ptr());
            if (!lst) {
                if (!PyErr_Occurred())
                    PyErr_SetObject(PyExc_KeyError, label.ptr());
                throw nb::python_error();
            }
            append(lst, sum);
        }
        ++r;
    }

    nb::object evaluation = vf.attr("Evaluation")(
        nb::arg("energy") = energy_list,
        nb::arg("objective") = objective_list,
        nb::arg("constraint_violations") = violations);
    nb::object timing = vf.attr("MeasuringTime")();
    return vf.attr("SampleSet")(nb::arg("record") = record, nb::arg("evaluation") = evaluation,
                                nb::arg("measuring_time") = timing);
}

} // namespace

NB_MODULE(cqmgen, m) {
    require_polyform();
    g_module_dict = nb::handle(PyModule_GetDict(m.ptr()));
    m.attr("typ") = import("typing");
    m.attr("dataclass") = import("dataclasses").attr("dataclass");
    m.attr("dimod") = import("dimod");
    m.attr("np") = import("numpy");
    m.attr("vf") = import("formara");
    m.attr("CompiledInstance") = import("formara_transpiler.core").attr("CompiledInstance");
    nb::object substitute = import("formara_transpiler.core.substitute");
    m.attr("SubstitutedExpression") = substitute.attr("SubstitutedExpression");
    m.attr("eval_constraint") =
        import("formara_transpiler.core.decode.evaluate").attr("eval_constraint");
    m.attr("subs_expr") = substitute.attr("substitutable_expr");
    m.attr("ProblemSense") = import("formara_transpiler.core.compile.reify").attr("ProblemSense");

    nb::object get_model_fn = nb::cpp_function(
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            parse_args("get_model", {"self", "penalty_weight"}, 1, args, kwargs, a);
            return get_model(a[0], a[1]);
        },
        nb::name("get_model"),
        "get_model(self, penalty_weight=None) -> dimod.ConstrainedQuadraticModel\n--\n\n"
        "The constrained quadratic model; the custom penalties named in `penalty_weight` "
        "(label -> weight) are added to its objective with their weights.");
    nb::object decode_fn = nb::cpp_function(
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            parse_args("decode_from_cqm_result", {"self", "sampleset"}, 2, args, kwargs, a);
            return decode_from_cqm_result(a[0], a[1]);
        },
        nb::name("decode_from_cqm_result"),
        "decode_from_cqm_result(self, sampleset) -> formara.SampleSet\n--\n\n"
        "The samples of the dimod `sampleset` as an evaluated formara SampleSet (objective "
        "and constraint violations; no penalty values, no fixed entries).");
    nb::dict ns;
    ns["__doc__"] = nb::str(DOC);
    ns["get_model"] = as_method(get_model_fn);
    ns["decode_from_cqm_result"] = as_method(decode_fn);
    make_dataclass(m, "DimodBuilder",
                   {{"artifact", "CompiledInstance"},
                    {"_model", "dimod.ConstrainedQuadraticModel"},
                    {"_objective", "dimod.QuadraticModel"},
                    {"custome_penalties", "dict[str, dimod.BinaryQuadraticModel]"}},
                   ns);

    m.def(
        "transpile_cqmgen_cqm",
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[1];
            parse_args("transpile_cqmgen_cqm", {"artifact"}, 1, args, kwargs, a);
            return transpile(a[0]);
        },
        ("transpile_cqmgen_cqm(artifact) -> DimodBuilder\n--\n\n"
         "The DimodBuilder of a compiled instance: its constraints in a dimod "
                "ConstrainedQuadraticModel, its objective in minimisation form and its "
                "custom penalties, each as a dimod QuadraticModel."));
    m.def(
        "_expr_conversion",
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            parse_args("_expr_conversion", {"expr", "var_map"}, 2, args, kwargs, a);
            check_exact_type(a[1], &PyDict_Type, "var_map");
            VarTable table;
            table.models = a[1];
            QAcc acc;
            walk(a[0], acc, table);
            return build_qm(acc, table);
        },
        ("A polynomial over variable ids as a dimod QuadraticModel; var_map gives the "
                "one-variable model of every id."));
    ft::publish_signatures(m);
}
