// The substitutable problem (Constraint, CustomPenalty, Problem, ProblemSense) and its
// construction from a formara problem through the two public lowering entries.
#include "ft/interop.hpp"
#include "ft/signature.hpp"
#include "ft/records.hpp"

namespace {

nb::handle g_module; // this module, kept alive by sys.modules

// Reads the module attribute afresh on each call, so a conversion uses the class or function the
// module holds at that moment, not one saved at load.
nb::object attr(const char *name) { return g_module.attr(name); }

// Lowers an element-quantified `forall` list: every entry's element is lowered for its
// registration in the element map, the pair takes what the map then holds.
nb::list lower_forall(nb::handle forall, nb::object &el_map, nb::handle reify,
                      nb::handle convert_cond) {
    // `el_map` is both input and output: it is replaced after each lowering, so the caller goes on
    // with the map as the last entry left it. An empty `forall` leaves it untouched and gives an
    // empty list.
    nb::list pairs;
    nb::object it = nb::steal(PyObject_GetIter(forall.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object zero = nb::int_(0), one = nb::int_(1);
        // the element is read once: its lowering may run code (a model object's own) that
        // changes the entry, and the pair takes what the lowering of this element registered
        nb::object lowered = entry[zero];
        // Only the map half of the result is used; the lowered node is dropped in favour of the
        // map's entry under the same name.
        nb::object res = reify(lowered, el_map);
        el_map = ft::unpack_pair(res).second;
        nb::object element = el_map[lowered.attr("name")];
        // The condition is lowered after its own element is registered, so the map it receives
        // already holds this element and those of the earlier entries. Swapping the two steps
        // would hide the element from its own condition.
        auto [cond, next_map] = ft::unpack_pair(convert_cond(entry[one], el_map));
        el_map = next_map;
        pairs.append(nb::make_tuple(element, cond));
    }
    // PyIter_Next returns null both at the end and on failure; without this test an iterator that
    // raised would pass for a shorter list.
    if (PyErr_Occurred())
        throw nb::python_error();
    return pairs;
}

nb::object convert_problem(nb::handle problem) {
    nb::object vf = attr("vf");
    int ok = PyObject_IsInstance(problem.ptr(), vf.attr("Problem").ptr());
    if (ok < 0)
        throw nb::python_error();
    if (!ok) {
        std::string msg = "The input must be a Problem object, not " +
                          ft::text_of(nb::handle((PyObject *)Py_TYPE(problem.ptr())));
        ft::raise_error(PyExc_ValueError, msg);
    }
    nb::object reify = attr("reify");
    nb::object convert_cond = attr("convert_to_subs_condition");
    nb::object subs_expr = attr("subs_expr");

    // One map is threaded through the objective, then each constraint, then each penalty. Each
    // lowering returns the map for the next one, so a step that failed to store it back would lose
    // the registrations made there.
    nb::object el_map = nb::dict();
    auto [objective, map1] = ft::unpack_pair(reify(problem.attr("objective"), el_map));
    el_map = map1;

    nb::dict constraints;
    nb::object constraint_cls = attr("Constraint");
    nb::object condition_cls = subs_expr.attr("ConstraintCondition");
    for (nb::handle item : problem.attr("constraints").attr("items")()) {
        auto [label, constraint] = ft::unpack_pair(item);
        // The quantifiers go first because the expression below is lowered with the map they fill.
        nb::list pairs = lower_forall(constraint.attr("forall"), el_map, reify, convert_cond);
        auto [cond, map2] = ft::unpack_pair(convert_cond(constraint.attr("expression"), el_map));
        el_map = map2;
        // The conversion may yield another kind of condition, which a constraint cannot hold, so
        // the result's type is tested rather than the input's.
        int is_cc = PyObject_IsInstance(cond.ptr(), condition_cls.ptr());
        if (is_cc < 0)
            throw nb::python_error();
        if (!is_cc) {
            std::string msg = "The condition must be ConstraintCondition, not " +
                              ft::text_of(nb::handle((PyObject *)Py_TYPE(cond.ptr())));
            ft::raise_error(PyExc_ValueError, msg);
        }
        // The mapping's key serves as both dictionary key and `name`; a name stored on the source
        // constraint is not consulted.
        constraints[label] = constraint_cls(nb::arg("name") = label, nb::arg("condition") = cond,
                                            nb::arg("forall") = pairs);
    }

    nb::dict penalties;
    nb::object penalty_cls = attr("CustomPenalty");
    for (nb::handle item : problem.attr("custom_penalty_terms").attr("items")()) {
        auto [label, term] = ft::unpack_pair(item);
        nb::list pairs = lower_forall(term.attr("forall"), el_map, reify, convert_cond);
        // A penalty is a plain expression, so it goes through `reify` and skips the condition type
        // test made for constraints.
        auto [expr, map2] = ft::unpack_pair(reify(term.attr("expression"), el_map));
        el_map = map2;
        // The arguments are positional and must follow the field order of the CustomPenalty
        // dataclass declared below: name, expression, forall.
        penalties[label] = penalty_cls(label, expr, pairs);
    }

    nb::object name = problem.attr("name");
    ft::check_held_type(name, &PyUnicode_Type, "unicode");

    nb::object sense_enum = attr("ProblemSense");
    // A rich comparison may return any object, not just a bool, so its truth is taken in a
    // separate step that can also fail.
    nb::object cmp = nb::steal(PyObject_RichCompare(
        problem.attr("sense").ptr(), vf.attr("ProblemSense").attr("MINIMIZE").ptr(), Py_EQ));
    if (!cmp.is_valid())
        throw nb::python_error();
    int minimize = PyObject_IsTrue(cmp.ptr());
    if (minimize < 0)
        throw nb::python_error();
    // A sense that does not compare equal to MINIMIZE becomes MAXIMIZE; no third value is rejected
    // here.
    nb::object sense = sense_enum.attr(minimize ? "MINIMIZE" : "MAXIMIZE");

    return attr("Problem")(nb::arg("name") = name, nb::arg("sense") = sense,
                           nb::arg("objective") = objective,
                           nb::arg("constraints") = constraints,
                           nb::arg("penalties") = penalties);
}

} // namespace

NB_MODULE(reify, m) {
    // Set before anything else because `attr` reads through this handle. The attribute names
    // stored below must match the strings `convert_problem` looks up.
    g_module = m;
    ft::import("dataclasses");
    ft::import("enum");
    m.attr("vf") = ft::import("formara");
    nb::object substitute = ft::import("formara_transpiler.core.substitute");
    m.attr("subs_expr") = ft::import_from("formara_transpiler.core.substitute", "substitutable_expr");
    m.attr("convert_to_subs_condition") = substitute.attr("convert_to_subs_condition");
    m.attr("reify") = substitute.attr("reify");

    const char *forall_text = "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]";
    ft::make_dataclass(m, "Constraint",
                       {{"name", "str"},
                        {"condition", "subs_expr.ConstraintCondition"},
                        {"forall", forall_text}});
    ft::make_dataclass(m, "CustomPenalty",
                       {{"name", "str"},
                        {"expression", "subs_expr.SubstitutableExpr"},
                        {"forall", forall_text}});
    // The member names must stay the same as the two strings `convert_problem` chooses between.
    ft::make_enum(m, "ProblemSense", {"MINIMIZE", "MAXIMIZE"},
                  "The direction of optimisation of a Problem.");
    ft::make_dataclass(m, "Problem",
                       {{"name", "str"},
                        {"sense", "ProblemSense"},
                        {"objective", "subs_expr.SubstitutableExpr"},
                        {"constraints", "dict[str, Constraint]"},
                        {"penalties", "dict[str, CustomPenalty]"}});

    m.def("convert_problem_to_substutitable", [](nb::args args, nb::kwargs kwargs) {
        nb::handle problem;
        ft::parse_args("convert_problem_to_substutitable", {"problem"}, 1, args, kwargs,
                       &problem);
        return convert_problem(problem);
    }, "convert_problem_to_substutitable(problem) -> Problem\n--\n\n"
       "Lowers the formara problem `problem` into the substitutable Problem: its objective, "
       "constraints and penalties as substitutable nodes with their forall lists.");
    ft::publish_signatures(m);
}
