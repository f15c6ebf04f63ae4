// formara_transpiler.core.mip.linprog: a compiled instance as a `mip` model (one model
// variable per id, the objective, one named linear row per constraint instance) and the
// solved model back into the modeling library's sample set.
#include "ft/checks.hpp"
#include "ft/interop.hpp"
#include "ft/signature.hpp"
#include "ft/npoly.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"
#include "ft/tally.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

using namespace ft;

namespace {

// The module itself; names bound at load time are read from it at each use, so that a
// caller who rebinds them (as with any Python module) is honoured.
nb::handle g_module;

nb::object global(const char *name) { return g_module.attr(name); }

nb::object mip_attr(const char *name) { return global("mip").attr(name); }

int equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r;
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object get_item(nb::handle container, nb::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}

// The text of a label or subscript as mip takes it. mip writes names as UTF-8, which a
// text holding a lone surrogate (a name decoded from bytes that were not UTF-8) is not:
// such a label is refused here, by name, rather than deep inside mip.
std::string mip_text(nb::handle label, nb::handle of) {
    nb::str s = nb::str(label);
    Py_ssize_t size;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) {
        nb::chain_error(PyExc_ValueError,
                        "%R cannot name a mip variable or constraint: mip takes names as UTF-8 "
                        "and this text is not valid UTF-8",
                        of.ptr());
        throw nb::python_error();
    }
    return std::string(data, (size_t)size);
}

// label, then "_", then the subscripts joined with "_": x_1_10, y_ for a scalar.
nb::object entry_name(nb::handle label, nb::handle subscripts) {
    std::string name = mip_text(label, label);
    name += '_';
    nb::object items = steal_or_throw(PySequence_Tuple(subscripts.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k)
            name += '_';
        PyObject *s = PyTuple_GET_ITEM(items.ptr(), k);
        if (PyLong_CheckExact(s)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(s, &overflow);
            if (!overflow) {
                name += std::to_string(v);
                continue;
            }
        }
        name += mip_text(s, label);
    }
    return steal_or_throw(PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size()));
}

// --- linear expressions ---------------------------------------------------------------

// Where a term sits, for the message of a term the linear model cannot take.
std::string place_text(const std::string &where) { return where.empty() ? "" : where + ": "; }

[[noreturn]] void raise_nonlinear(nb::handle key, const std::string &where, const char *why) {
    std::string msg = place_text(where) + "term " + text_of(nb::repr(key)) + " " + why +
                      "; a mixed-integer model takes linear objectives and constraints only";
    raise_error(PyExc_ValueError, msg);
}

const char *const MODEL = "a mixed-integer model";

// The polynomial's terms as a `mip.LinExpr` with the given constant and sense, built in
// one call from a {variable: coefficient} dict. Coefficients keep their number types; a
// variable met under several keys gets the sum of their coefficients, as a sum of terms
// would. A product of two different variables is refused rather than cut down to its
// first factor, and so is a power of a variable that is not binary (x*x == x holds for
// binaries only), since either would silently change the model, unless its coefficient is
// zero (terms that cancel, a factor 0); so is a coefficient that is not finite, which the
// solver would take for another model. `has_variable`,
// when given, tells whether some variable has a coefficient other than zero.
nb::object linear_expr(nb::handle poly, nb::handle variable, nb::handle constant,
                       const char *sense, const std::string &where,
                       bool *has_variable = nullptr) {
    std::vector<std::pair<nb::object, nb::object>> terms; // variable, coefficient
    std::unordered_map<PyObject *, size_t> slot;
    nb::object binary_type;
    // One term: n ids, the first one's object, whether the others equal it, the key (for
    // a message) and the coefficient.
    auto add = [&](Py_ssize_t n, PyObject *first, auto &&others_equal, auto &&key,
                   nb::handle c) {
        if (!finite_or_no_real(c))
            refuse_coefficient(where, key(), text_of(c), MODEL);
        if (n == 0)
            raise_nonlinear(key(), where, "holds no variable");
        // held: the comparisons below and mip's attribute read run code that may drop
        // it from the table
        nb::object var = dict_get(variable, first);
        if (!var.is_valid()) {
            PyErr_SetObject(PyExc_KeyError, first);
            throw nb::python_error();
        }
        if (n > 1) {
            // a product or a power whose coefficient is zero enters as zero times its first
            // variable: it changes nothing, whatever its factors
            const char *why = nullptr;
            if (!others_equal()) {
                why = "is a product of several variables";
            } else {
                if (!binary_type.is_valid())
                    binary_type = mip_attr("BINARY");
                if (!equal(var.attr("var_type"), binary_type))
                    why = "is a power of a variable that is not binary";
            }
            if (why && !is_zero_coefficient(c))
                raise_nonlinear(key(), where, why);
        }
        auto it = slot.find(var.ptr());
        if (it == slot.end()) {
            slot.emplace(var.ptr(), terms.size());
            terms.emplace_back(var, nb::borrow(c));
        } else {
            nb::object &acc = terms[it->second].second;
            acc = steal_or_throw(PyNumber_Add(acc.ptr(), c.ptr()));
        }
    };
    // the terms are held: a coefficient's conversion, a key's comparison in the table or
    // mip's attribute read may read the polynomial's map, which drops them from it
    if (std::shared_ptr<const Terms> native = unread_terms_shared(poly)) {
        IdObjects id_objects((int64_t)(4 * native->size() + 1024));
        for_each_term(*native, [&](const int64_t *ids, uint32_t n, const Num &value) {
            add(
                n, n ? id_objects.get(ids[0]) : nullptr,
                [&] {
                    for (uint32_t k = 1; k < n; ++k)
                        if (ids[k] != ids[0])
                            return false;
                    return true;
                },
                [&] { return terms_key(ids, n); }, value.py());
        });
    } else {
        nb::object coeff = poly_ptr(poly) ? poly_ptr(poly)->coeff.dict() : poly.attr("coeff");
        for_items(coeff, [&](nb::handle key, nb::handle c) {
            nb::object ids = steal_or_throw(PySequence_Tuple(key.ptr()));
            Py_ssize_t n = PyTuple_GET_SIZE(ids.ptr());
            PyObject *first = n ? PyTuple_GET_ITEM(ids.ptr(), 0) : nullptr;
            add(
                n, first,
                [&] {
                    for (Py_ssize_t k = 1; k < n; ++k)
                        if (!equal(PyTuple_GET_ITEM(ids.ptr(), k), first))
                            return false;
                    return true;
                },
                [&] { return nb::borrow(key); }, c);
        });
    }

    nb::dict expr;
    for (auto &t : terms)
        if (PyDict_SetItem(expr.ptr(), t.first.ptr(), t.second.ptr()) < 0)
            throw nb::python_error();
    if (has_variable) {
        *has_variable = false;
        for (auto &t : terms) {
            int zero = PyObject_Not(t.second.ptr());
            if (zero < 0) {
                // a coefficient with no single truth value (an array) is a variable's, and
                // mip is left to judge it; any other error is the caller's
                if (!no_single_truth_value())
                    throw nb::python_error();
            }
            if (zero != 1) {
                *has_variable = true;
                break;
            }
        }
    }
    nb::object linexpr = mip_attr("LinExpr");
    return linexpr(nb::arg("const") = constant, nb::arg("sense") = sense,
                   nb::arg("expr") = expr);
}

// Whether the row `constant (sense) 0` of no variable holds.
bool row_holds(nb::handle constant, const char *sense) {
    nb::object zero = nb::borrow(float_zero());
    int op = sense[0] == '=' ? Py_EQ : sense[0] == '<' ? Py_LE : Py_GE;
    int r = PyObject_RichCompareBool(constant.ptr(), zero.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// --- transpile_linprog ------------------------------------------------------------------

nb::object new_builder(nb::handle artifact, nb::handle model) {
    return global("MIPBuilder")(nb::arg("artifact") = artifact, nb::arg("model") = model);
}

nb::object transpile(nb::handle artifact, nb::handle relax_list, nb::handle solver_name,
                     nb::handle mip_model) {
    check_attributes(artifact, {"var_map", "objective", "constraint", "problem"}, "artifact",
                     "CompiledInstance");
    check_exact_type(relax_list, &PyList_Type, "relax_list", true);
    nb::object mip = global("mip");

    nb::object model;
    if (mip_model.is_none()) {
        nb::object problem = artifact.attr("problem");
        nb::object sense = equal(problem.attr("sense"), global("ProblemSense").attr("MINIMIZE"))
                               ? mip.attr("MINIMIZE")
                               : mip.attr("MAXIMIZE");
        model = mip.attr("Model")(nb::arg("name") = problem.attr("name"),
                                  nb::arg("sense") = sense,
                                  nb::arg("solver_name") = solver_name);
    } else {
        model = nb::borrow(mip_model);
    }
    nb::object relax = relax_list.is_none() ? nb::object(nb::list()) : nb::borrow(relax_list);

    // Variables, in the variable map's order; the id-to-variable map lives for this call.
    nb::dict variable;
    nb::object var_map = artifact.attr("var_map");
    nb::object integer_bound = var_map.attr("integer_bound");
    nb::object continuous_bound = var_map.attr("continuous_bound");
    nb::object add_var = model.attr("add_var");
    nb::object zero = nb::int_(0), one = nb::int_(1);
    for_items(var_map.attr("var_map"), [&](nb::handle label, nb::handle ids) {
        nb::object type;
        if (contains(relax, label))
            type = mip.attr("CONTINUOUS");
        auto add = [&](nb::handle subscripts, nb::handle id, nb::handle lb, nb::handle ub) {
            nb::object v = add_var(entry_name(label, subscripts), nb::arg("lb") = lb,
                                   nb::arg("ub") = ub, nb::arg("var_type") = type);
            if (PyDict_SetItem(variable.ptr(), id.ptr(), v.ptr()) < 0)
                throw nb::python_error();
        };
        auto walk_bounds = [&](nb::handle table) {
            for_items(get_item(table, label), [&](nb::handle subscripts, nb::handle bound) {
                add(subscripts, get_item(ids, subscripts), bound.attr("lower"),
                    bound.attr("upper"));
            });
        };
        if (contains(integer_bound, label)) {
            if (!type.is_valid())
                type = mip.attr("INTEGER");
            walk_bounds(integer_bound);
        } else if (contains(continuous_bound, label)) {
            if (!type.is_valid())
                type = mip.attr("CONTINUOUS");
            walk_bounds(continuous_bound);
        } else {
            if (!type.is_valid())
                type = mip.attr("BINARY");
            for_items(ids, [&](nb::handle subscripts, nb::handle id) {
                add(subscripts, id, zero, one);
            });
        }
    });

    // The compiled constant never reaches the model; the decoder reports the compiled
    // objective's value, constant included.
    model.attr("objective") =
        linear_expr(artifact.attr("objective"), variable, nb::borrow(float_zero()), "",
                    Place{"objective", nb::handle(), nb::handle()}.text());

    nb::object constraints = artifact.attr("problem").attr("constraints");
    nb::object kinds = global("subs_expr").attr("ConstraintKind");
    nb::object k_equal = kinds.attr("EQUAL");
    nb::object k_ge = kinds.attr("GREATERTHANEQUAL");
    nb::object zero_f = nb::borrow(float_zero());
    // A variable fixed at 0 for the rows that hold no variable and cannot hold: CBC aborts
    // on a row without entries, and over this one it finds the model infeasible.
    nb::object stand_in;
    for_items(artifact.attr("constraint"), [&](nb::handle label, nb::handle instances) {
        nb::object kind = get_item(constraints, label).attr("condition").attr("kind");
        // The polynomial is left side minus right side, so the row reads
        // linear part (sense) -constant, i.e. linear part + constant (sense) 0.
        const char *sense = equal(kind, k_equal) ? "=" : equal(kind, k_ge) ? ">" : "<";
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            nb::object constant;
            if (SubstitutedExpression *p = poly_ptr(poly))
                constant = p->constant;
            else
                constant = poly.attr("constant");
            std::string where = Place{"constraint", label, forall}.text();
            // 0.0 + constant: the row's constant as a float, as `expr == -constant` makes it.
            nb::object row_const = steal_or_throw(PyNumber_Add(zero_f.ptr(), constant.ptr()));
            double value;
            if (real_number(row_const, value) && std::isnan(value))
                refuse_nan_constant(where, MODEL);
            bool has_variable;
            nb::object row = linear_expr(poly, variable, row_const, sense, where, &has_variable);
            if (!has_variable) {
                // fixed entries or terms that cancel: a row that holds is left out
                if (row_holds(row_const, sense))
                    return;
                if (!stand_in.is_valid())
                    stand_in = add_var(nb::arg("lb") = zero, nb::arg("ub") = zero,
                                       nb::arg("var_type") = mip.attr("CONTINUOUS"));
                nb::dict expr;
                expr[stand_in] = one;
                row = mip_attr("LinExpr")(nb::arg("const") = row_const, nb::arg("sense") = sense,
                                          nb::arg("expr") = expr);
            }
            nb::object pair = nb::make_tuple(row, entry_name(label, forall));
            model = steal_or_throw(PyNumber_InPlaceAdd(model.ptr(), pair.ptr()));
        });
    });
    return new_builder(artifact, model);
}

// --- decode_from_mip --------------------------------------------------------------------

struct Expected {
    nb::object name;
    nb::object id;
};

// The model variables that transpile_linprog creates, in creation order, with their ids.
std::vector<Expected> expected_variables(nb::handle var_map_obj) {
    std::vector<Expected> out;
    nb::object integer_bound = var_map_obj.attr("integer_bound");
    nb::object continuous_bound = var_map_obj.attr("continuous_bound");
    for_items(var_map_obj.attr("var_map"), [&](nb::handle label, nb::handle ids) {
        nb::object table;
        if (contains(integer_bound, label))
            table = get_item(integer_bound, label);
        else if (contains(continuous_bound, label))
            table = get_item(continuous_bound, label);
        else
            table = nb::borrow(ids);
        for_items(table, [&](nb::handle subscripts, nb::handle) {
            out.push_back({entry_name(label, subscripts), get_item(ids, subscripts)});
        });
    });
    return out;
}

nb::object decode(nb::handle self, nb::handle status, nb::handle model) {
    check_attributes(model, {"vars", "num_solutions"}, "model", "mip.Model");
    nb::object artifact = self.attr("artifact");
    nb::object mip = global("mip");

    // Model variable position to id. The builder created the variables in the order of
    // the variable map, so a name found at its own position maps straight to its id; any
    // other variable is looked up by name, which also serves labels holding "_" and a
    // model that was handed in with variables of its own (those have no id and are left
    // out of the samples).
    std::vector<Expected> expected = expected_variables(artifact.attr("var_map"));
    nb::dict by_name;
    bool by_name_ready = false;
    nb::object vars = model.attr("vars");
    std::vector<std::pair<nb::object, nb::object>> columns; // variable, id
    Py_ssize_t pos = 0;
    for (nb::handle v : vars) {
        nb::object name = v.attr("name");
        nb::object id;
        if ((size_t)pos < expected.size() && equal(expected[pos].name, name)) {
            id = expected[pos].id;
        } else {
            if (!by_name_ready) {
                for (auto it = expected.rbegin(); it != expected.rend(); ++it)
                    by_name[it->name] = it->id;
                by_name_ready = true;
            }
            PyObject *found = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
            if (!found && PyErr_Occurred())
                throw nb::python_error();
            if (found)
                id = nb::borrow(found);
        }
        if (id.is_valid())
            columns.emplace_back(nb::borrow(v), id);
        ++pos;
    }

    // One sample per reported solution. The first holds each variable's `x`; the others
    // read the solver's own pool entry, so that every sample matches its objective value.
    // The samples are held here too: the list goes out to `dict_to_record` (which a caller
    // may rebind and keep it), and code that the objective's values run may change it.
    nb::list samples;
    std::vector<nb::object> held_samples;
    Py_ssize_t nsol = nb::cast<Py_ssize_t>(model.attr("num_solutions"));
    for (Py_ssize_t i = 0; i < nsol; ++i) {
        nb::dict sample;
        nb::object index = nb::int_(i);
        for (auto &c : columns) {
            interrupt_point();
            nb::object x;
            if (i > 0)
                x = c.first.attr("xi")(index);
            if (!x.is_valid() || x.is_none())
                x = c.first.attr("x");
            if (PyDict_SetItem(sample.ptr(), c.second.ptr(), x.ptr()) < 0)
                throw nb::python_error();
        }
        samples.append(sample);
        held_samples.push_back(sample);
    }

    nb::object record = global("dict_to_record")(samples, artifact);

    nb::object objective_values;
    nsol = nb::cast<Py_ssize_t>(model.attr("num_solutions"));
    if (nsol != 1) {
        objective_values = model.attr("objective_values");
        check_held_type(objective_values, &PyList_Type, "list");
    } else {
        nb::list one;
        one.append(model.attr("objective_value"));
        objective_values = one;
    }

    nb::object vf = global("vf");
    nb::object evaluation;
    if (equal(status, mip.attr("OptimizationStatus").attr("OPTIMAL"))) {
        // Each solution's objective is the compiled objective's value on its sample, the
        // objective the user wrote (constant included): the solver's own figures leave the
        // constant out, and a solver may report a pool's figures with the sign of its
        // internal minimisation. The model's list is still read above for its type.
        nb::object objective = artifact.attr("objective");
        nb::list objectives;
        for (const nb::object &sample : held_samples)
            objectives.append(
                steal_or_throw(PyNumber_Float(tally_value(sample, objective).ptr())));
        objective_values = objectives;

        nb::object np_array = global("np").attr("array");
        nb::dict violations, forall_rows;
        nb::list values;
        for (Py_ssize_t i = 0; i < nsol; ++i)
            values.append(nb::dict());
        for_items(artifact.attr("constraint"), [&](nb::handle label, nb::handle instances) {
            nb::list zeros_per_solution;
            for (Py_ssize_t i = 0; i < nsol; ++i)
                zeros_per_solution.append(nb::float_(0.0));
            violations[label] = zeros_per_solution;
            nb::list rows, zeros;
            for_items(instances, [&](nb::handle forall, nb::handle) {
                rows.append(steal_or_throw(PySequence_List(forall.ptr())));
                zeros.append(nb::float_(0.0));
            });
            forall_rows[label] = np_array(rows);
            for (Py_ssize_t i = 0; i < nsol; ++i)
                values[i][label] = np_array(zeros);
        });
        evaluation = vf.attr("Evaluation")(
            nb::arg("objective") = objective_values, nb::arg("constraint_violations") = violations,
            nb::arg("constraint_forall") = forall_rows, nb::arg("constraint_values") = values);
    } else {
        evaluation = global("evaluate")(samples, artifact);
    }
    nb::object timing = vf.attr("MeasuringTime")();
    return vf.attr("SampleSet")(nb::arg("record") = record, nb::arg("evaluation") = evaluation,
                                nb::arg("measuring_time") = timing);
}

const char *BUILDER_DOC =
    "A compiled instance with the mip model built from it; decodes the solved model.";

} // namespace

NB_MODULE(linprog, m) {
    g_module = m;
    require_polyform();
    m.attr("typ") = import("typing");
    m.attr("dataclass") = import("dataclasses").attr("dataclass");
    m.attr("mip") = import("mip");
    m.attr("np") = import("numpy");
    m.attr("vf") = import("formara");
    m.attr("CompiledInstance") = import("formara_transpiler.core").attr("CompiledInstance");
    m.attr("SubstitutedExpression") =
        import("formara_transpiler.core.substitute").attr("SubstitutedExpression");
    m.attr("dict_to_record") = import_from("formara_transpiler.core.decode.decode", "dict_to_record");
    m.attr("evaluate") = import_from("formara_transpiler.core.decode.evaluate", "evaluate");
    m.attr("ProblemSense") = import_from("formara_transpiler.core.compile.reify", "ProblemSense");
    m.attr("subs_expr") = import("formara_transpiler.core.substitute").attr("substitutable_expr");

    nb::dict ns;
    ns["__doc__"] = nb::str(BUILDER_DOC);
    ns["get_model"] = as_method(nb::cpp_function(
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[1];
            parse_args("get_model", {"self"}, 1, args, kwargs, a);
            return a[0].attr("model");
        },
        nb::name("get_model"),
        "get_model(self) -> mip.Model\n--\n\n"
        "The mip model built from the compiled instance (the same object every call)."));
    ns["decode_from_mip"] = as_method(nb::cpp_function(
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[3];
            parse_args("decode_from_mip", {"self", "status", "model"}, 3, args, kwargs, a);
            return decode(a[0], a[1], a[2]);
        },
        nb::name("decode_from_mip"),
        "decode_from_mip(self, status, model) -> formara.SampleSet\n--\n\n"
        "The solutions that the solved `model` holds (one sample each) as an evaluated "
        "SampleSet: with `status` (mip.OptimizationStatus) OPTIMAL each sample's objective "
        "value and zero violations, otherwise every sample evaluated in full."));
    make_dataclass(m, "MIPBuilder", {{"artifact", "CompiledInstance"}, {"model", "mip.Model"}},
                   ns);

    m.def(
        "transpile_linprog",
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[4];
            parse_args("transpile_linprog", {"artifact", "relax_list", "solver_name", "mip_model"},
                       1, args, kwargs, a);
            nb::object none = nb::none();
            nb::object cbc = nb::str("CBC");
            return transpile(a[0], a[1].is_valid() ? a[1] : none,
                             a[2].is_valid() ? a[2] : cbc, a[3].is_valid() ? a[3] : none);
        },
        "transpile_linprog(artifact, relax_list=None, solver_name='CBC', mip_model=None) "
        "-> MIPBuilder\n--\n\n"
        "Builds a mip model from the compiled instance `artifact` and returns its "
        "MIPBuilder. `relax_list` names decision variables made continuous; `solver_name` "
        "picks the mip solver, `mip_model` an existing model to fill instead.");
    m.def(
        "_expr_linprog",
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            parse_args("_expr_linprog", {"expr", "variable"}, 2, args, kwargs, a);
            check_exact_type(a[1], &PyDict_Type, "variable");
            return linear_expr(a[0], a[1], nb::borrow(float_zero()), "", "");
        },
        "The linear part of a polynomial as a mip linear expression.");
    ft::publish_signatures(m);
}
