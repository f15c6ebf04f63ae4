// The compiled instance that every decoder and backend reads, and its in-place merge.
#include "ft/interop.hpp"
#include "ft/signature.hpp"
#include "ft/records.hpp"

namespace {

// Defines the CompiledInstance dataclass when the module loads and gives it an add method for
// merging a second instance into the receiver. The objective is summed through its own add, then
// constraints and penalties each go through merge_family, which also carries over the matching
// entries of the problem. The sense, var_map, data and deci_var_shape of the receiver stay as they
// are. Nothing here renumbers variable ids, so the two instances need to come from one variable
// map, as repeated fragment calls with the same map provide.
const char *DOC =
    "The object returned by compile_model.\n\n"
    "Attributes:\n"
    "    sense (ProblemSense): the direction of optimisation.\n"
    "    objective (SubstitutedExpression): the objective as a polynomial over variable ids.\n"
    "    constraint (dict[str, dict[tuple[int, ...], SubstitutedExpression]]): one polynomial\n"
    "        (left side minus right side) per constraint instance. The string keys are the\n"
    "        constraints' names; the tuple keys are the values of the forall index.\n"
    "    penalty (dict[str, dict[tuple[int, ...], SubstitutedExpression]]): one polynomial per\n"
    "        custom penalty instance, keyed like constraint.\n"
    "    var_map (VariableMap): the ids of the decision-variable entries.\n"
    "    data (Givens): the instance data the polynomials were substituted against.\n"
    "    problem (Problem): the substitutable problem the polynomials were made from.\n"
    "    deci_var_shape (dict[str, tuple[int | None, ...]]): the evaluated shape of each\n"
    "        decision variable.\n";

// Merges one family (constraints or penalties): a new label shares the source's inner map
// and problem entry, a known label sums instance by instance.
void merge_family(nb::handle self, nb::handle source, const char *field, const char *table) {
    // The map held by self, not a copy, so the writes below need no assignment back.
    nb::object mine = self.attr(field);
    for (nb::handle item : source.attr(field).attr("items")()) {
        auto [label, inner] = ft::unpack_pair(item);
        // A failed lookup, such as an unhashable label, gives -1, which must be caught first
        // because it would otherwise pass for "present".
        int known = PySequence_Contains(mine.ptr(), label.ptr());
        if (known < 0)
            throw nb::python_error();
        if (!known) {
            mine[label] = inner;
            self.attr("problem").attr(table)[label] =
                source.attr("problem").attr(table)[label];
            continue;
        }
        nb::object target = mine[label];
        // With {(0,): p, (1,): q} here and {(1,): r, (2,): s} in the source, (0,) keeps p, (1,)
        // becomes q + r and (2,) takes s.
        for (nb::handle entry : inner.attr("items")()) {
            auto [key, poly] = ft::unpack_pair(entry);
            int has = PySequence_Contains(target.ptr(), key.ptr());
            if (has < 0)
                throw nb::python_error();
            if (has)
                target[key].attr("add")(poly);
            else
                target[key] = poly;
        }
    }
}

} // namespace

NB_MODULE(artifact, m) {
    m.attr("dataclass") = ft::import("dataclasses").attr("dataclass");
    nb::object core = ft::import("formara_transpiler.core");
    m.attr("VariableMap") = core.attr("VariableMap");
    m.attr("Givens") = core.attr("Givens");
    m.attr("SubstitutedExpression") =
        ft::import("formara_transpiler.core.substitute").attr("SubstitutedExpression");
    nb::object reify = ft::import("formara_transpiler.core.compile.reify");
    m.attr("Problem") = reify.attr("Problem");
    m.attr("ProblemSense") = reify.attr("ProblemSense");

    nb::object add = nb::cpp_function(
        [](nb::args args, nb::kwargs kwargs) {
            // args[0] is the receiver (bound like a method); the rest is add's own call.
            if (nb::len(args) < 1)
                ft::raise_arg_count("add", 2, 2, 0);
            nb::handle self = args[0];
            // The receiver is cut off so that parse_args counts only what the caller wrote: (self,
            // source) leaves (source,). The slice is a new reference, hence steal.
            nb::tuple rest = nb::steal<nb::tuple>(
                PyTuple_GetSlice(args.ptr(), 1, PyTuple_GET_SIZE(args.ptr())));
            // Borrowed; args or kwargs keep the object alive for the length of the call.
            nb::handle source;
            ft::parse_args("add", {"source"}, 1, nb::borrow<nb::args>(rest), kwargs, &source);
            // The three merges run in turn without rollback: an error in a later one leaves the
            // earlier ones applied.
            self.attr("objective").attr("add")(source.attr("objective"));
            merge_family(self, source, "constraint", "constraints");
            merge_family(self, source, "penalty", "penalties");
        },
        nb::name("add"),
        "add(self, source)\n--\n\n"
        "Merges the compiled instance `source` into this one: its objective is added, its "
        "constraint and penalty instances join these (a label present in both raises).");
    // Serves as the class body: the docstring and the one method.
    nb::dict ns;
    ns["__doc__"] = nb::str(DOC);
    ns["add"] = ft::as_method(add);
    // The order of the fields is the positional order of the constructor; compile_model and
    // fragment pass them by keyword, so renaming one means changing both callers.
    ft::make_dataclass(m, "CompiledInstance",
                       {{"sense", "ProblemSense"},
                        {"objective", "SubstitutedExpression"},
                        {"constraint", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"},
                        {"penalty", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"},
                        {"var_map", "VariableMap"},
                        {"data", "Givens"},
                        {"problem", "Problem"},
                        {"deci_var_shape", "dict[str, tuple[typ.Union[int, None], ...]]"}},
                       ns);
    ft::publish_signatures(m);
}
