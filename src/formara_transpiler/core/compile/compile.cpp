// compile_model: a formara problem with instance data becomes a CompiledInstance. The
// per-instance work (binding elements, substituting each forall instance) runs here in
// C++; the other steps are looked up in this module's namespace at call time.
#include "ft/checks.hpp"
#include "ft/interop.hpp"
#include "ft/signature.hpp"
#include "ft/nodes.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"

#include <cctype>
#include <vector>

namespace {

nb::handle g_module;

nb::object attr(const char *name) { return g_module.attr(name); }

// "forall={'i': 0}" for the instance's bindings, "" without forall.
std::string forall_text(nb::handle forall, nb::handle values) {
    nb::dict bound;
    nb::object it_f = nb::steal(PyObject_GetIter(forall.ptr()));
    nb::object it_v = nb::steal(PyObject_GetIter(values.ptr()));
    if (!it_f.is_valid() || !it_v.is_valid())
        throw nb::python_error();
    while (true) {
        nb::object entry = nb::steal(PyIter_Next(it_f.ptr()));
        if (!entry.is_valid())
            break;
        nb::object value = nb::steal(PyIter_Next(it_v.ptr()));
        if (!value.is_valid())
            break;
        bound[entry[nb::int_(0)].attr("name")] = value;
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    if (nb::len(bound) == 0)
        return std::string();
    return "forall=" + ft::text_of(bound);
}

// The element names of a forall list, in order, for binding each instance's values.
std::vector<nb::object> element_names(nb::handle forall) {
    std::vector<nb::object> names;
    for (nb::handle entry : forall)
        names.push_back(entry[nb::int_(0)].attr("name"));
    return names;
}

// The forall list of a constraint or penalty as it stands now, read once for the steps that
// pair with one another (the expansion's values with the element names, the names with the
// text of an instance): a copy of a list, which the code that a range, a condition or a
// substitution runs may change; anything else as it is.
nb::object forall_now(nb::handle forall) {
    if (!PyList_CheckExact(forall.ptr()))
        return nb::borrow(forall);
    return ft::steal_or_throw(PyList_GetSlice(forall.ptr(), 0, PY_SSIZE_T_MAX));
}

// The values of one instance, read once into a tuple: its bindings and its key are the
// same values, whatever the code that binding and substituting run does to the list the
// expansion handed out.
nb::object instance_values(nb::handle values) {
    PyObject *seq = values.ptr();
    // (a value list without a length fails as its binding did)
    if (!PyList_Check(seq) && !PyTuple_Check(seq) && PySequence_Size(seq) < 0)
        throw nb::python_error();
    return ft::steal_or_throw(PySequence_Tuple(seq));
}

// Binds the element names to the instance's values (a tuple of instance_values).
void bind_instance(nb::handle bindings, const std::vector<nb::object> &names, nb::handle values) {
    PyObject *t = values.ptr();
    const Py_ssize_t m = std::min<Py_ssize_t>(PyTuple_GET_SIZE(t), (Py_ssize_t)names.size());
    for (Py_ssize_t k = 0; k < m; ++k)
        if (PyObject_SetItem(bindings.ptr(), names[k].ptr(), PyTuple_GET_ITEM(t, k)) < 0)
            throw nb::python_error();
}

// Substitutes one instance; a SubstituteError gets `prefix` + forall text, with the
// substitution's error as cause.
template <class F>
nb::object substitute_instance(F &&f, const std::string &prefix, nb::handle forall,
                               nb::handle values) {
    try {
        return f();
    } catch (nb::python_error &e) {
        if (!ft::is_substitute_error(e))
            throw;
        nb::object caught = nb::borrow(e.value());
        std::string msg = prefix + forall_text(forall, values) + ": " + ft::text_of(caught);
        ft::raise_substitute_error(msg, caught, caught);
    }
}

nb::object constraint_substitute(nb::handle constraint, nb::handle data, nb::handle var_map) {
    nb::dict result;
    nb::object label = constraint.attr("name");
    std::string label_text = ft::text_of(label);
    try {
        nb::object field = constraint.attr("forall");
        nb::object forall = forall_now(field);
        nb::object expanded = attr("unroll")(field, data);
        std::vector<nb::object> names = element_names(forall);
        nb::object condition = constraint.attr("condition");
        nb::object left = condition.attr("left"), right = condition.attr("right");
        std::string prefix = "In constraint `" + label_text + "` ";
        for (nb::handle listed : expanded) {
            ft::interrupt_point();
            nb::object values = instance_values(listed);
            bind_instance(ft::current_bindings(data), names, values);
            nb::object tree = nb::steal(PyNumber_Subtract(left.ptr(), right.ptr()));
            if (!tree.is_valid())
                throw nb::python_error();
            nb::object poly = substitute_instance(
                [&] { return ft::substitute_expr(tree, var_map, data); }, prefix, forall, values);
            result[values] = poly;
        }
    } catch (nb::python_error &e) {
        if (!ft::is_substitute_error(e))
            throw;
        nb::object caught = nb::borrow(e.value());
        ft::raise_substitute_error("In constraint `" + label_text + "`: " +
                                               ft::text_of(caught),
                                           nb::handle(), caught);
    }
    return result;
}

nb::object penalty_substitute(nb::handle penalty, nb::handle data, nb::handle var_map) {
    nb::dict result;
    nb::object label = penalty.attr("name");
    std::string prefix = "In penalty `" + ft::text_of(label) + "` ";
    nb::object field = penalty.attr("forall");
    nb::object forall = forall_now(field);
    nb::object expanded = attr("unroll")(field, data);
    std::vector<nb::object> names = element_names(forall);
    for (nb::handle listed : expanded) {
        ft::interrupt_point();
        nb::object values = instance_values(listed);
        bind_instance(ft::current_bindings(data), names, values);
        nb::object poly = substitute_instance(
            [&] { return ft::substitute_expr(penalty.attr("expression"), var_map, data); },
            prefix, forall, values);
        result[values] = poly;
    }
    return result;
}

nb::object fixed_vars_from_trivial_constraint(nb::handle problem, nb::handle givens) {
    nb::object fixed = givens.attr("fixed_variables");
    nb::dict nontrivial;
    nb::object rule = attr("convert_to_fixed_vars");
    for (nb::handle item : problem.attr("constraints").attr("items")()) {
        auto [label, constraint] = ft::unpack_pair(item);
        nb::object values = rule(constraint, givens);
        if (values.is_none()) {
            nontrivial[label] = constraint;
            continue;
        }
        for (nb::handle entry : values.attr("items")()) {
            auto [name, inner] = ft::unpack_pair(entry);
            int known = PySequence_Contains(fixed.ptr(), name.ptr());
            if (known < 0)
                throw nb::python_error();
            // Values already fixed win over the constraint's: the caller's over every
            // trivial constraint, an earlier constraint over a later one.
            if (known)
                inner.attr("update")(fixed[name]);
            fixed[name] = inner;
        }
    }
    return nb::make_tuple(fixed, nontrivial);
}

nb::object eval_deci_var_shape(nb::handle problem, nb::handle data) {
    nb::object variables = attr("_decision_variables")(problem);
    nb::dict table;
    nb::object scratch = attr("VariableMap")(nb::dict(), 0, nb::dict(), nb::dict());
    for (nb::handle item : variables.attr("items")()) {
        auto [name, variable] = ft::unpack_pair(item);
        ft::Ctx ctx(scratch, data);
        std::vector<ft::Num> constants = ft::shape_constants(variable.attr("shape"), ctx, name);
        table[name] = ft::dims_tuple(ft::shape_dims(constants, name));
    }
    return table;
}

// problem.objective, every constraint's left - right, every penalty's expression.
template <class F> void scan_trees(nb::handle problem, F &&visit) {
    visit(problem.attr("objective"));
    for (nb::handle c : problem.attr("constraints").attr("values")()) {
        nb::object cond = c.attr("condition");
        nb::object tree = nb::steal(
            PyNumber_Subtract(cond.attr("left").ptr(), cond.attr("right").ptr()));
        if (!tree.is_valid())
            throw nb::python_error();
        visit(tree);
    }
    for (nb::handle p : problem.attr("penalties").attr("values")())
        visit(p.attr("expression"));
}

nb::object get_ph_vars(nb::handle problem) {
    nb::object placeholder = attr("subs_expr").attr("Placeholder");
    nb::object result;
    bool first = true;
    scan_trees(problem, [&](nb::handle tree) {
        nb::object found = tree.attr("extract_type")(placeholder);
        if (first) {
            result = found;
            first = false;
        } else {
            result.attr("extend")(found);
        }
    });
    ft::check_held_type(result, &PyList_Type, "list");
    return result;
}

// Every decision-variable node of the problem's trees, in scan order, with repeats.
nb::object decision_variable_nodes(nb::handle problem) {
    nb::object dv_cls = attr("subs_expr").attr("DecisionVariable");
    nb::object check = nb::cpp_function(
        [dv_cls](nb::handle x) {
            int r = PyObject_IsInstance(x.ptr(), dv_cls.ptr());
            if (r < 0)
                throw nb::python_error();
            return r == 1;
        },
        nb::name("check"));
    auto extract_deci_var = [&](nb::handle expr) {
        nb::object found = expr.attr("extract")(check);
        ft::check_held_type(found, &PyList_Type, "list");
        return found;
    };
    nb::object collected;
    bool first = true;
    scan_trees(problem, [&](nb::handle tree) {
        nb::object found = extract_deci_var(tree);
        if (first) {
            collected = found;
            first = false;
        } else {
            collected.attr("extend")(found);
        }
    });
    return collected;
}

nb::object decision_variables(nb::handle problem) {
    nb::dict result;
    for (nb::handle node : decision_variable_nodes(problem))
        result[node.attr("name")] = node;
    return result;
}

// --- one name, one declaration ----------------------------------------------------------

// The value of a shape entry or bound of a declaration, or a null object when it cannot be
// evaluated yet (the steps that need it report that later).
nb::object declared_value(nb::handle node, nb::handle scratch, nb::handle data, bool dim) {
    try {
        if (dim) {
            ft::Ctx ctx(scratch, data);
            nb::str unnamed("");
            std::vector<ft::Num> constant = ft::shape_constants(nb::make_tuple(node), ctx, unnamed);
            return nb::object(ft::dims_tuple(ft::shape_dims(constant, unnamed))[0]);
        }
        return ft::poly_constant(ft::substitute_expr(node, scratch, data));
    } catch (nb::python_error &e) {
        // what the problem's data cannot give here (an element bound only inside a forall,
        // say) is a SubstituteError; any other error is raised by a value's own code
        if (!ft::is_substitute_error(e))
            throw;
        return nb::object();
    }
}

// Two declared parts agree when they print alike or evaluate to the same value; parts
// that cannot be evaluated yet count as agreeing.
bool same_part(nb::handle a, nb::handle b, nb::handle scratch, nb::handle data, bool dim) {
    if (a.is_none() || b.is_none())
        return a.is_none() && b.is_none();
    if (ft::text_of(a) == ft::text_of(b))
        return true;
    nb::object va = declared_value(a, scratch, data, dim);
    nb::object vb = declared_value(b, scratch, data, dim);
    if (!va.is_valid() || !vb.is_valid())
        return true;
    return ft::truth(attr("np").attr("array_equal")(va, vb));
}

std::string declaration_text(nb::handle node, nb::handle scratch, nb::handle data) {
    std::string out = ft::text_of(nb::object(node.attr("kind")).attr("name"));
    for (char &c : out)
        c = (char)std::tolower((unsigned char)c);
    out += ", shape (";
    Py_ssize_t n = 0;
    for (nb::handle entry : node.attr("shape")) {
        if (n++)
            out += ", ";
        nb::object v = entry.is_none() ? nb::object() : declared_value(entry, scratch, data, true);
        out += v.is_valid() ? ft::text_of(v) : ft::text_of(entry);
    }
    return out + (n == 1 ? ",)" : ")");
}

// Refuses two different decision variables under one name (different kinds, numbers of
// dimensions, shapes or bounds), which substitution would merge into one; returns the
// map of _decision_variables.
nb::object checked_decision_variables(nb::handle problem, nb::handle data) {
    nb::dict first, result;
    nb::object scratch;
    for (nb::handle node : decision_variable_nodes(problem)) {
        nb::object name = node.attr("name");
        result[name] = node;
        nb::object seen = ft::dict_get(first, name);
        if (!seen.is_valid()) {
            first[name] = node;
            continue;
        }
        if (seen.ptr() == node.ptr())
            continue;
        if (!scratch.is_valid())
            scratch = attr("VariableMap")(nb::dict(), 0, nb::dict(), nb::dict());
        bool same = ft::same_kind(seen.attr("kind"), node.attr("kind"));
        nb::list sa = nb::borrow<nb::list>(ft::steal_or_throw(PySequence_List(
                     nb::object(seen.attr("shape")).ptr())));
        nb::list sb = nb::borrow<nb::list>(ft::steal_or_throw(PySequence_List(
                     nb::object(node.attr("shape")).ptr())));
        same = same && nb::len(sa) == nb::len(sb);
        for (size_t i = 0; same && i < nb::len(sa); ++i)
            same = same_part(sa[i], sb[i], scratch, data, true);
        bool bounds = true;
        for (const char *b : {"lower", "upper"})
            bounds = bounds && same_part(seen.attr(b), node.attr(b), scratch, data, false);
        if (same && bounds)
            continue;
        std::string a = declaration_text(seen, scratch, data);
        std::string b = declaration_text(node, scratch, data);
        std::string how = a == b ? a + ", with different bounds" : a + " and " + b;
        ft::raise_value_error("The name `" + ft::text_of(name) + "` is given to two "
                              "different decision variables (" + how + "); each decision "
                              "variable needs a name of its own.");
    }
    return result;
}

nb::object compile_model(nb::handle problem, nb::handle instance, nb::handle fixed_arg) {
    ft::check_exact_type(instance, &PyDict_Type, "instance");
    if (fixed_arg.is_valid())
        ft::check_exact_type(fixed_arg, &PyDict_Type, "fixed_variables", true);
    nb::object fixed = (!fixed_arg.is_valid() || fixed_arg.is_none()) ? nb::object(nb::dict())
                                                                      : nb::borrow(fixed_arg);

    nb::object subs = attr("convert_problem_to_substutitable")(problem);
    nb::list names;
    // read once: the names given to Givens are those of the placeholders checked, whatever
    // the code that building the data runs (a value's conversion) does to the list found
    nb::object placeholders = ft::steal_or_throw(PySequence_Tuple(
        nb::object(attr("_get_ph_vars")(subs)).ptr()));
    for (nb::handle ph : placeholders)
        names.append(ph.attr("name"));
    nb::object data =
        attr("Givens")(nb::borrow(instance), fixed, names, nb::arg("indices") = ft::own_dict());
    ft::check_placeholder_data(data, placeholders);
    // Before any value is fixed or substituted: one declaration per name, fixed values
    // that belong to an entry of the problem.
    ft::check_fixed_values(fixed, checked_decision_variables(subs, data), data, false);
    nb::object var_map = attr("VariableMap")(ft::own_dict(), nb::arg("var_num") = 0,
                                             nb::arg("integer_bound") = nb::dict(),
                                             nb::arg("continuous_bound") = nb::dict());

    auto [fixed_now, nontrivial] =
        ft::unpack_pair(attr("fixed_vars_from_trivial_constraint")(subs, data));
    data.attr("fixed_variables") = fixed_now;

    nb::object objective;
    try {
        objective = ft::substitute_expr(subs.attr("objective"), var_map, data);
    } catch (nb::python_error &e) {
        if (!ft::is_substitute_error(e))
            throw;
        nb::object caught = nb::borrow(e.value());
        ft::raise_substitute_error("In objective: " + ft::text_of(caught), nb::handle(),
                                           caught);
    }

    nb::dict constraints;
    nb::object csub = attr("constraint_substitute");
    for (nb::handle item : nontrivial.attr("items")()) {
        auto [label, c] = ft::unpack_pair(item);
        constraints[label] = csub(c, data, var_map);
    }
    nb::dict penalties;
    nb::object psub = attr("penalty_substitute");
    for (nb::handle item : subs.attr("penalties").attr("items")()) {
        auto [label, p] = ft::unpack_pair(item);
        penalties[label] = psub(p, data, var_map);
    }

    nb::object sense = subs.attr("sense");
    nb::object shapes = attr("eval_deci_var_shape")(subs, data);
    return attr("CompiledInstance")(
        nb::arg("sense") = sense, nb::arg("objective") = objective,
        nb::arg("constraint") = constraints, nb::arg("penalty") = penalties,
        nb::arg("var_map") = var_map, nb::arg("data") = data, nb::arg("problem") = subs,
        nb::arg("deci_var_shape") = shapes);
}

} // namespace

NB_MODULE(compile, m) {
    g_module = m;
    ft::require_polyform();
    m.attr("typ") = ft::import("typing");
    m.attr("np") = ft::import("numpy");
    m.attr("vf") = ft::import("formara");
    nb::object core = ft::import("formara_transpiler.core");
    m.attr("VariableMap") = core.attr("VariableMap");
    m.attr("Givens") = core.attr("Givens");
    m.attr("SubstituteError") = ft::import("formara_transpiler.exceptions").attr("SubstituteError");
    nb::object substitute = ft::import("formara_transpiler.core.substitute");
    m.attr("subs_expr") = ft::import_from("formara_transpiler.core.substitute", "substitutable_expr");
    m.attr("SubstitutedExpression") = substitute.attr("SubstitutedExpression");
    m.attr("CompiledInstance") =
        ft::import("formara_transpiler.core.compile.artifact").attr("CompiledInstance");
    nb::object reify = ft::import("formara_transpiler.core.compile.reify");
    for (const char *n : {"convert_problem_to_substutitable", "Problem", "Constraint", "CustomPenalty"})
        m.attr(n) = reify.attr(n);
    m.attr("convert_to_fixed_vars") =
        ft::import("formara_transpiler.core.compile.trivial_constraint").attr("convert_to_fixed_vars");
    m.attr("unroll") = ft::import("formara_transpiler.core.compile.unroll").attr("unroll");

    m.def("compile_model", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[3];
        ft::parse_args("compile_model", {"problem", "instance", "fixed_variables"}, 2, args,
                       kwargs, a);
        return compile_model(a[0], a[1], a[2]);
    }, "compile_model(problem, instance, fixed_variables=None) -> CompiledInstance\n--\n\n"
       "Compiles a formara problem against its instance data (a dict keyed by placeholder "
       "name) and optional fixed values ({variable name: {index tuple: value}}) into a "
       "CompiledInstance: one id per decision-variable entry, one polynomial per "
       "constraint and penalty instance.");
#define FT_DEF(NAME, N, CALL, DOC, ...)                                                    \
    m.def(NAME, [](nb::args args, nb::kwargs kwargs) {                                     \
        nb::handle a[N];                                                                   \
        ft::parse_args(NAME, {__VA_ARGS__}, N, args, kwargs, a);                           \
        return CALL;                                                                       \
    }, DOC)
    FT_DEF("fixed_vars_from_trivial_constraint", 2, fixed_vars_from_trivial_constraint(a[0], a[1]),
           "fixed_vars_from_trivial_constraint(problem, givens) -> tuple\n--\n\n"
           "Finds the constraints of `problem` that pin single entries to constants under the "
           "instance data `givens`; returns the fixed values (those of `givens` and the ones "
           "they give, variable name -> index tuple -> value) and the other constraints by "
           "label.",
           "problem", "givens");
    FT_DEF("constraint_substitute", 3, constraint_substitute(a[0], a[1], a[2]),
           "constraint_substitute(constraint, data, var_map) -> dict\n--\n\n"
           "The polynomial (left side minus right side) of every forall instance of the "
           "substitutable `constraint` under `data` (Givens): forall index tuple -> "
           "SubstitutedExpression; `var_map` receives the new ids.",
           "constraint", "data", "var_map");
    FT_DEF("penalty_substitute", 3, penalty_substitute(a[0], a[1], a[2]),
           "penalty_substitute(penalty, data, var_map) -> dict\n--\n\n"
           "The polynomial of every forall instance of the substitutable custom `penalty` "
           "under `data` (Givens): forall index tuple -> SubstitutedExpression.",
           "penalty", "data", "var_map");
    FT_DEF("eval_deci_var_shape", 2, eval_deci_var_shape(a[0], a[1]),
           "eval_deci_var_shape(problem, data) -> dict\n--\n\n"
           "The evaluated shape of every decision variable of `problem` under `data`: "
           "name -> tuple of lengths.",
           "problem", "data");
    FT_DEF("_decision_variables", 1, decision_variables(a[0]),
           "The decision variables of a substitutable problem.", "problem");
    // The one-name check, for fragment: one piece may not declare a name twice either.
    FT_DEF("_checked_decision_variables", 2, checked_decision_variables(a[0], a[1]),
           "_decision_variables of `problem`, after a ValueError for a name given to two "
           "different decision variables under `data`.",
           "problem", "data");
    FT_DEF("_get_ph_vars", 1, get_ph_vars(a[0]),
           "The placeholder names of a substitutable problem.", "problem");
    // The fixed-value test, for the trivial-constraint rule: a value it would fix must
    // pass what a caller's fixed value passes.
    FT_DEF("_check_fixed_values", 3,
           (ft::check_fixed_values(a[0], a[1], a[2], false), nb::none()),
           "Raises ValueError for a fixed value of `fixed` that no entry of `variables` "
           "(name -> DecisionVariable) can take under `data`.",
           "fixed", "variables", "data");
#undef FT_DEF
    ft::publish_signatures(m);
}
