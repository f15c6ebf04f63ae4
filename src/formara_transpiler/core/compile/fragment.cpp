// Compiles one expression, constraint or custom penalty term against the caller's
// instance data, fixed variables and variable map, so that several items share one
// numbering of decision-variable entries.
#include "ft/checks.hpp"
#include "ft/interop.hpp"
#include "ft/signature.hpp"
#include "ft/nodes.hpp"
#include "ft/records.hpp"

namespace {

// Wraps a single item in an unnamed formara problem and takes it through nearly the same steps as
// compile_model: conversion, placeholder data, checks, then substitution of objective, constraints
// and penalties. Each substitution gets the caller's var_map, so successive calls with one map
// agree on ids. The steps are looked up on the module at call time, so its initialiser must have
// published them before fragment runs. Unlike compile_model, it neither turns trivial constraints
// into fixed values nor evaluates variable shapes.
nb::handle g_module;

nb::object attr(const char *name) { return g_module.attr(name); }

nb::object fragment(nb::handle expr, nb::handle givens, nb::handle fixed_variables,
                    nb::handle var_map) {
    ft::check_exact_type(givens, &PyDict_Type, "givens");
    ft::check_exact_type(fixed_variables, &PyDict_Type, "fixed_variables");

    nb::object problem = attr("vf").attr("Problem")(nb::str(""));
    // The equivalent of `problem += expr`: formara itself decides whether the item becomes
    // objective, constraint or penalty. The operator may return the same object or another, so its
    // result has to replace problem.
    PyObject *sum = PyNumber_InPlaceAdd(problem.ptr(), expr.ptr());
    if (!sum)
        throw nb::python_error();
    problem = nb::steal(sum);

    nb::object subs = attr("convert_problem_to_substutitable")(problem);
    nb::list names;
    // read once: the names given to Givens are those of the placeholders checked, whatever
    // the code that building the data runs (a value's conversion) does to the list found
    nb::object placeholders = ft::steal_or_throw(PySequence_Tuple(
        nb::object(attr("_get_ph_vars")(subs)).ptr()));
    for (nb::handle ph : placeholders)
        names.append(ph.attr("name"));
    nb::object data = attr("Givens")(nb::borrow(givens), nb::borrow(fixed_variables), names);
    // This check and the next come before var_map is handed to a substitution, so an item refused
    // here adds no ids to the caller's map.
    ft::check_placeholder_data(data, placeholders);
    // A piece of a problem: fixed values of variables that it does not use are allowed.
    ft::check_fixed_values(fixed_variables, attr("_checked_decision_variables")(subs, data), data,
                           true);

    // Unlike compile_model, a failing objective keeps only the node breadcrumb.
    nb::object objective = ft::substitute_expr(subs.attr("objective"), var_map, data);

    nb::dict constraints;
    nb::object csub = attr("constraint_substitute");
    // No constraint is set aside as trivial: x[0] == 3 becomes the polynomial of x[0] - 3 instead
    // of fixing the entry. Constraints follow the objective and precede penalties, as in
    // compile_model; since substitution hands out new ids, reordering these steps can change the
    // numbering.
    for (nb::handle item : subs.attr("constraints").attr("items")()) {
        nb::object label = item[nb::int_(0)], c = item[nb::int_(1)];
        constraints[label] = csub(c, data, var_map);
    }
    nb::dict penalties;
    nb::object psub = attr("penalty_substitute");
    for (nb::handle item : subs.attr("penalties").attr("items")()) {
        nb::object label = item[nb::int_(0)], p = item[nb::int_(1)];
        penalties[label] = psub(p, data, var_map);
    }
    // The result holds the caller's own var_map, so ids added by later calls show up in it too.
    return attr("CompiledInstance")(
        nb::arg("sense") = subs.attr("sense"), nb::arg("objective") = objective,
        nb::arg("constraint") = constraints, nb::arg("penalty") = penalties,
        nb::arg("var_map") = nb::borrow(var_map), nb::arg("data") = data,
        nb::arg("problem") = subs, nb::arg("deci_var_shape") = nb::dict());
}

const char *DOC = "fragment(expr, givens, fixed_variables, var_map) -> CompiledInstance\n--\n\n"
                  "Compiles from an expression, constraint or penalty, not from a problem.\n\n"
                  "Args:\n"
                  "    expr: a formara expression, Constraint or CustomPenaltyTerm.\n"
                  "    givens (dict): the instance data, placeholder name to value.\n"
                  "    fixed_variables (dict): variable name to index tuple to fixed value.\n"
                  "    var_map (VariableMap): the caller's variable map, extended in place.\n\n"
                  "Returns:\n"
                  "    CompiledInstance: the compiled item; deci_var_shape is empty.\n";

} // namespace

NB_MODULE(fragment, m) {
    // A handle takes no reference of its own; attr depends on it being set here, before fragment
    // can be called.
    g_module = m;
    m.attr("typ") = ft::import("typing");
    m.attr("vf") = ft::import("formara");
    nb::object core = ft::import("formara_transpiler.core");
    m.attr("VariableMap") = core.attr("VariableMap");
    m.attr("Givens") = core.attr("Givens");
    m.attr("subs_expr") = ft::import_from("formara_transpiler.core", "substitutable_expr");
    nb::object substitute = ft::import("formara_transpiler.core.substitute");
    m.attr("reify") = substitute.attr("reify");
    m.attr("SubstitutedExpression") = substitute.attr("SubstitutedExpression");
    // Not the value published as `reify` above, which comes from the substitute module; this local
    // only supplies the names below.
    nb::object reify = ft::import("formara_transpiler.core.compile.reify");
    for (const char *n : {"Constraint", "CustomPenalty", "convert_problem_to_substutitable"})
        m.attr(n) = reify.attr(n);
    m.attr("CompiledInstance") =
        ft::import("formara_transpiler.core.compile.artifact").attr("CompiledInstance");
    // Functions taken from compile still look up their own steps, such as unroll, in compile's
    // namespace, so replacing a name on this module does not reach inside them.
    nb::object compile = ft::import("formara_transpiler.core.compile.compile");
    for (const char *n : {"constraint_substitute", "penalty_substitute", "_get_ph_vars",
                          "_decision_variables", "_checked_decision_variables"})
        m.attr(n) = compile.attr(n);

    m.def(
        "fragment",
        [](nb::args args, nb::kwargs kwargs) {
            nb::handle a[4];
            // All four arguments are required, whereas compile_model lets fixed_variables be left
            // out.
            ft::parse_args("fragment", {"expr", "givens", "fixed_variables", "var_map"}, 4, args,
                           kwargs, a);
            return fragment(a[0], a[1], a[2], a[3]);
        },
        DOC);
    ft::publish_signatures(m);
}
