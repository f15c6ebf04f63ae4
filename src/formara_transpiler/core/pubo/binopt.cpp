// Transpilation of a compiled instance into the binary backend's Assembler: integers
// become bits, constraint instances become linear and squared penalty terms (with slack
// bits for inequalities under the squared penalty method), every model is normalised.
#include "ft/binary.hpp"
#include "ft/interrupt.hpp"
#include "ft/checks.hpp"
#include "ft/poly.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"

#include <cmath>
#include <vector>

using namespace ft;

namespace {

nb::handle g_module; // this module, kept alive by sys.modules
nb::handle g_subs_ir_to_binary; // bitwrite's function, as this module bound it at load

// Looks the name up on the module at each call, so rebinding a module attribute from Python takes
// effect at the next use. encode_to_binary relies on this to notice a replaced
// `subs_ir_to_binary`.
nb::object attr(const char *name) { return g_module.attr(name); }

// Truth value by Python's own rules. PyObject_IsTrue gives -1 when the object's `__bool__` or
// `__len__` raises, and that pending exception is passed on instead of being read as true.
bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// --------------------------------------------------------------- integer detection

nb::object integer_test() {
    // The enum member is fetched inside the predicate, once per node tested, so nothing
    // Python-side is captured by the closure.
    return nb::cpp_function([](nb::handle node) {
        nb::object integer = attr("subs_expr").attr("DecisionVarKind").attr("INTEGER");
        return objects_equal(node.attr("kind"), integer);
    });
}

nb::object integer_nodes(nb::handle tree) {
    nb::object decision_variable = attr("subs_expr").attr("DecisionVariable");
    return tree.attr("extract_type")(decision_variable, integer_test());
}

// Tells whether a syntax tree mentions an integer variable. encode_to_binary uses the answer to
// choose between the integer encoder and the identity one.
bool expr_has_integer(nb::handle expr) { return nb::len(integer_nodes(expr)) > 0; }

// Adds the integer decision variables of `tree` to `integer_list` (name -> node), each
// name at the place of its first appearance.
void collect_integers(nb::handle integer_list, nb::handle tree) {
    // A name that is already present keeps its first node. The insertion order carries through to
    // the `bitwriter` map that transpile builds at the end.
    for (nb::handle node : integer_nodes(tree)) {
        nb::object name = node.attr("name");
        if (!dict_has(integer_list, name))
            dict_store(integer_list, name, node);
    }
}

// Stands in for the integer encoder's `encode` when a tree holds no integers: it takes the same
// (coeff, cons) arguments and hands them back unchanged as a pair.
nb::object identity_encoder() {
    return nb::cpp_function([](nb::args args, nb::kwargs kwargs) {
        nb::handle a[2];
        parse_args("identity", {"coeff", "cons"}, 2, args, kwargs, a);
        return nb::make_tuple(a[0], a[1]);
    });
}

// Turns a compiled polynomial into a binary model. Whether integers are involved is decided from
// the syntax tree `tree`, not from `expr`. Without integers, and with terms held natively, the
// reduction runs here; in the other cases the module's current `subs_ir_to_binary` does the work.
nb::object encode_to_binary(nb::handle expr, nb::handle encoder, nb::handle tree) {
    bool integer = expr_has_integer(tree);
    nb::object convert = attr("subs_ir_to_binary");
    // The identity test keeps the shortcut honest: if `subs_ir_to_binary` has been rebound on this
    // module, the replacement must be called, so the native path is skipped.
    if (!integer && convert.is(g_subs_ir_to_binary)) {
        // the identity encoder on terms that never became a dict: reduce them natively
        SubstitutedExpression *p = poly_ptr(expr);
        // held: the reduction's arithmetic on object values may replace the map
        if (std::shared_ptr<const Terms> terms =
                p && !expr.is_none() ? p->coeff.native_shared() : nullptr) {
            // After `share`, the model and the compiled expression refer to the same terms. Later
            // steps that change a model therefore have to replace its map or obtain it through
            // `native_mut`, or the artifact would change with it.
            CoeffMap reduced;
            if (reduces_to_itself(*terms))
                reduced.share(p->coeff); // no copy of a map the reduction would not change
            else
                reduced.set(reduce_terms(*terms));
            return make_binary_model(std::move(reduced), p->constant);
        }
    }
    // `encode` is looked up only when the tree has integers, so an encoder without that attribute
    // is no obstacle for a purely binary expression.
    nb::object how = integer ? encoder.attr("encode") : identity_encoder();
    return convert(expr, how);
}

// --------------------------------------------------------------- relaxation

std::pair<nb::object, nb::object> square_coeff(nb::handle coeff, nb::handle constant) {
    // Expands (coeff + constant)^2 by raising a temporary polynomial to the power 2. Only an exact
    // dict is accepted, and the constant is converted to float first. Repeated variables are not
    // merged here; squared_term does that with `binary_multiply_reduction`.
    check_exact_type(coeff, &PyDict_Type, "coeff");
    SubstitutedExpression square{CoeffMap(nb::borrow(coeff)), py_float(as_double(constant)),
                                 py_long(1)};
    poly_power(square, 2.0);
    return {square.coeff.dict(), square.constant};
}

// Python-object route of squared_model. For a bit x, x^2 equals x, so (3x + 2)^2 = 9x^2 + 12x + 4
// reduces to 21x + 4.
nb::object squared_term(nb::handle coeff, nb::handle constant) {
    auto [c, k] = square_coeff(coeff, constant);
    return attr("BinaryModel")(attr("binary_multiply_reduction")(c), k);
}

// The squared term of a model: its reduced square.
nb::object squared_model(nb::handle model, nb::handle constant) {
    // The constant is a separate argument because the slack branch of convert_to_penalty squares
    // the terms with a constant other than the model's own. `squared_terms` hands the constant of
    // the square back through `k`, so it has to run before the model is built.
    if (std::shared_ptr<const Terms> t = held_model_terms(model)) {
        nb::object k;
        double c = as_double(constant);
        Terms sq = squared_terms(*t, c, k);
        return make_binary_model(CoeffMap(std::move(sq)), k);
    }
    return squared_term(model.attr("coeff"), constant);
}

// Placeholder for the half of a (linear, squared) pair that a method does not use. A new dict is
// made per call, so no two placeholders share a map.
nb::object empty_model() { return attr("BinaryModel")(steal_or_throw(PyDict_New()), py_float(0.0)); }

// A new map with the same keys in the same order and every value times -1.
nb::object negated_coeff(nb::handle coeff) {
    nb::object minus_one = py_long(-1);
    nb::object negated = steal_or_throw(PyDict_New());
    for_items(coeff, [&](nb::handle k, nb::handle v) { dict_store(negated, k, num_mul(v, minus_one)); });
    return negated;
}

// Negates a model's terms in place of its map (a new map) and its constant.
void negate_model(nb::handle model) {
    // The map is replaced, not edited, because encode_to_binary may have left it shared with the
    // compiled expression. Flipping values in place would negate the artifact's own terms too.
    if (std::shared_ptr<const Terms> t = held_model_terms(model))
        binary_model_ptr(model)->coeff.set(negated_terms(*t));
    else
        model.attr("coeff") = negated_coeff(model.attr("coeff"));
    // The constant has to turn with the terms: 2x + 3 becomes -2x - 3. Leaving it out would shift
    // the value instead of negating it.
    model.attr("constant") = num_mul(model.attr("constant"), py_long(-1));
}

// A constraint built with GREATERTHANEQUAL holds when left - right >= 0, as the other
// backends and the evaluation read it; every other kind but EQUAL is `<= 0`.
bool is_at_least(nb::handle kind) {
    return objects_equal(kind, attr("subs_expr").attr("ConstraintKind").attr("GREATERTHANEQUAL"));
}

// The host numeric library's sum of a float64 array (first element, then a pairwise sum
// of the rest), so that the slack bounds come out bit for bit as the library gives them.
double pairwise_sum(const double *a, size_t n) {
    // Floating-point addition is not associative, so the block sizes and the grouping below are
    // part of the result. Any rearrangement, such as a plain loop, may change the last bits of the
    // slack bounds.
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = a[j];
        // Eight running sums take every eighth element. With n = 20 the loop runs once for
        // elements 8 to 15, and elements 16 to 19 are added one by one after the eight sums are
        // joined.
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    // The split is rounded down to a multiple of 8, so the left part consists of whole blocks. For
    // n = 200, half is 100, which becomes 96, and the parts have 96 and 104 elements.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double array_sum(const std::vector<double> &v) {
    // The guard is needed because `v[0]` is read next; no negative coefficient at all is a normal
    // case and gives 0.0. A single element leaves a length of 0 for pairwise_sum, which adds 0.0.
    if (v.empty())
        return 0.0;
    return v[0] + pairwise_sum(v.data() + 1, v.size() - 1);
}

// Returns a (linear, squared) pair for one constraint model. The squared penalty fills only the
// second half; the augmented Lagrangian fills both. For an inequality under the squared penalty
// there are two side effects: `var_num` of `bitwriter` moves forward and the slack terms are
// written into `model` itself.
nb::object convert_to_penalty(nb::handle model, nb::handle method, nb::handle bitwriter,
                              nb::handle condition) {
    nb::object methods = attr("RelaxationMethod");
    if (objects_equal(method, methods.attr("SquaredPenalty"))) {
        nb::object kind = condition.attr("kind");
        nb::object equal = attr("subs_expr").attr("ConstraintKind").attr("EQUAL");
        if (objects_equal(kind, equal)) {
            // An equality needs no slack: (g + c)^2 is zero exactly when g + c = 0, so the model
            // is squared with its own constant.
            nb::object sq = squared_model(model, model.attr("constant"));
            return nb::make_tuple(empty_model(), sq);
        }
        // g + c <= 0 becomes (g + s - slack_lower)^2 with s stepping from 0 down to
        // -(slack_upper - slack_lower) over 2^bit_num values. g + c >= 0 is -g - c <= 0:
        // the bounds come from the negated model and the slack and the constant change
        // sign with it, so the square (the same either way) vanishes exactly where
        // g + c >= 0 can be met.
        const double sign = is_at_least(kind) ? -1.0 : 1.0;
        // held while object values are converted; the map is looked at again before the
        // slack bits are written, as the float conversions and the reads of `bitwriter`
        // and of the constant may have replaced it
        std::shared_ptr<const Terms> native = held_model_terms(model);
        nb::object coeff = native ? nb::object() : nb::object(model.attr("coeff"));
        std::vector<double> negatives;
        Py_ssize_t n = 0;
        auto visit = [&](double value) {
            // Values are judged after the sign change, so for `>=` the positive coefficients are
            // the ones collected. Every term is counted in `n`, whatever its sign, since `n` sets
            // the number of slack bits.
            double v = sign * value;
            if (v < 0.0)
                negatives.push_back(v);
            ++n;
        };
        if (native)
            for (const auto &e : native->entries()) {
                // Converting a value may run Python code, and the map may be long, so the loop
                // gives interrupts a chance at each term.
                interrupt_point();
                visit(num_as_double(e.value()));
            }
        else
            for_items(coeff, [&](nb::handle, nb::handle value) { visit(as_double(value)); });
        // The sum of the negative coefficients is a lower bound on what the terms can reach with
        // bits of 0 and 1. For 2x - 3y it is -3, reached at x = 0, y = 1.
        double slack_lower = array_sum(negatives);
        // The largest value the terms may take while g + c <= 0 still holds. For x + y - 1 <= 0
        // the constant is -1, so the limit is 1.
        double slack_upper = -(sign * as_double(model.attr("constant")));
        // The number of slack bits follows from the number of terms, not from the width of the
        // range: 1 term gives 1 bit, 3 terms give 2, 4 terms give 3. A model without terms gets
        // none.
        long long bit_num = (long long)std::ceil(std::log2((double)n + 1.0));
        nb::object start = bitwriter.attr("var_num");
        long long v = PyLong_AsLongLong(start.ptr());
        // -1 is both a possible value and the error signal of PyLong_AsLongLong, so the pending
        // exception has to be checked as well.
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        // Done before `var_num` or the model is touched, so a refusal at this point leaves both as
        // they were.
        check_new_ids(v, (size_t)bit_num);
        // Dividing by 2^bit_num - 1 makes all slack bits together cover the whole range. For x + y
        // - 1 <= 0 there are two bits, the range is 0 to 1 and the step is 1/3. Without bits the
        // divisor would be 0, hence the separate case.
        double step = bit_num >= 1
                          ? (slack_upper - slack_lower) / (std::ldexp(1.0, (int)bit_num) - 1.0)
                          : 0.0;
        // Bit i gets the index v + i and the weight step * 2^i, entered with a minus sign for `<=`
        // and a plus sign for `>=`. In the example x + y - 1 <= 0 the new terms are -1/3 and -2/3;
        // with x = 1, y = 0 and both bits set, the sum is 0.
        std::vector<std::pair<nb::object, nb::object>> slack;
        for (long long i = 0; i < bit_num; ++i)
            slack.emplace_back(nb::make_tuple(py_long(v + i)),
                               py_float(sign * (-step * std::ldexp(1.0, (int)i))));
        // Claims the indices v to v + bit_num - 1. transpile passes the same encoder for all
        // constraints, so without this step the next inequality would reuse these bits and tie two
        // constraints together.
        bitwriter.attr("var_num") = steal_or_throw(
            PyNumber_Add(start.ptr(), py_long(bit_num).ptr()));
        native.reset(); // not to count as a second holder: the terms change in place
        // A valid `coeff` means the values were read from a Python dict, so the dict route is
        // kept. If the native terms are no longer available, the map is fetched afresh rather than
        // using the one seen earlier.
        Terms *terms = coeff.is_valid() ? nullptr : binary_model_ptr(model)->coeff.native_mut();
        if (!terms)
            coeff = model.attr("coeff");
        if (terms) {
            for (long long i = 0; i < bit_num; ++i) {
                int64_t id = v + i;
                uint64_t h = Terms::hash(&id, 1);
                Num value = Num::of(slack[(size_t)i].second);
                // An index already present has its value overwritten and a new one is appended,
                // which matches what the dict assignment in the other branch does.
                long at = terms->find(&id, 1, h);
                if (at >= 0)
                    terms->at((size_t)at).set_value(value);
                else
                    terms->append(&id, 1, h, value);
            }
        } else {
            for (auto &term : slack)
                coeff[term.first] = term.second;
        }
        // The model's own constant is not used here, since it already went into slack_upper. For x
        // + y - 1 >= 0: slack_lower is -2, slack_upper -1, the slack weights are 1/3 and 2/3 and
        // the constant is -2. Then x = y = 1 gives 0 without slack, while x = y = 0 reaches at
        // best (1 - 2)^2 = 1.
        nb::object sq = squared_model(model, py_float(sign * -slack_lower));
        return nb::make_tuple(empty_model(), sq);
    }
    if (objects_equal(method, methods.attr("AugmentedLagrangian"))) {
        nb::object constant = model.attr("constant");
        // the linear term grows with the violation: g + c for `<=`, -(g + c) for `>=`
        bool at_least = is_at_least(condition.attr("kind"));
        // The linear half is a separate model object; on the dict route it also gets its own map,
        // by copy or by negation. No slack bits are introduced by this method, so `bitwriter` is
        // not used.
        nb::object linear;
        if (std::shared_ptr<const Terms> t = held_model_terms(model)) {
            CoeffMap copy;
            if (at_least)
                copy.set(negated_terms(*t));
            else
                copy.share(binary_model_ptr(model)->coeff);
            linear = make_binary_model(std::move(copy),
                                       at_least ? num_mul(constant, py_long(-1)) : constant);
        } else {
            nb::object coeff = model.attr("coeff");
            linear = at_least ? attr("BinaryModel")(negated_coeff(coeff),
                                                    num_mul(constant, py_long(-1)))
                              : attr("BinaryModel")(steal_or_throw(PyObject_CallMethod(
                                                        coeff.ptr(), "copy", nullptr)),
                                                    constant);
        }
        // The unnegated model can be squared for `>=` as well, because (-(g + c))^2 equals (g +
        // c)^2.
        return nb::make_tuple(linear, squared_model(model, constant));
    }
    // Reached only when `method` equals neither member of RelaxationMethod.
    std::string msg = "method " + text_of(method) + " is not supported.";
    raise_error(PyExc_TypeError, msg);
}

// --------------------------------------------------------------- transpilation

nb::object normalized(nb::handle model, bool normalize) {
    // Returns the factor to be recorded for the model. With normalisation off the model is left
    // alone and 1.0 is recorded, so the norm maps have an entry either way.
    return normalize ? model.attr("normalize")() : py_float(1.0);
}

// Checks its arguments, completes the coders, then encodes the objective, the constraints and the
// custom penalties in that order. One encoder serves them all and hands out slack indices along
// the way, so the order of the steps influences which index a slack bit gets.
nb::object transpile(nb::handle artifact, nb::handle normalize_opt, nb::handle integer_encoders,
                     nb::handle relax_method, nb::handle convert_opt, nb::handle square_opt) {
    check_exact_type(integer_encoders, &PyDict_Type, "integer_encoders", true);
    check_exact_type(convert_opt, &PyDict_Type, "convert_to_penalty", true);
    check_exact_type(square_opt, &PyDict_Type, "square_penalty", true);
    // None becomes an empty dict. Below, a label missing from either map counts as true, so an
    // empty map means that each constraint is kept and squared.
    nb::object convert = convert_opt.is_none() ? steal_or_throw(PyDict_New()) : nb::borrow(convert_opt);
    nb::object square = square_opt.is_none() ? steal_or_throw(PyDict_New()) : nb::borrow(square_opt);

    nb::object builtins = import("builtins");
    nb::object none_type = nb::borrow((PyObject *)Py_TYPE(Py_None));
    attr("type_check_vars")(
        nb::make_tuple("artifact", artifact, attr("CompiledInstance")),
        nb::make_tuple("normalize", normalize_opt, builtins.attr("bool")),
        nb::make_tuple("integer_encoders", integer_encoders,
                       nb::make_tuple(builtins.attr("dict"), none_type)),
        nb::make_tuple("relax_method", relax_method, attr("RelaxationMethod")));
    bool normalize = truthy(normalize_opt);

    nb::object coders = integer_encoders.is_none() ? steal_or_throw(PyDict_New())
                                                   : nb::borrow(integer_encoders);
    nb::object var_map = artifact.attr("var_map");
    // Everything the encoding cannot take is refused before the caller's coders are
    // completed: continuous entries, integer entries without whole numbers between their
    // bounds, coders of the wrong type.
    refuse_continuous(var_map, "binary backend (transpile_binopt)");
    nb::object integer_bound = var_map.attr("integer_bound");
    nb::object coder_class = attr("Int2BitwriterDecoder");
    // The result of `integer_domain` is not used; the call is made for the exception it raises on
    // bounds that cannot be encoded. This loop finishes before the first coder is added, so a
    // refusal leaves the caller's dict unchanged.
    for_items(integer_bound, [&](nb::handle name, nb::handle records) {
        for_items(records, [&](nb::handle index, nb::handle record) {
            integer_domain(record.attr("lower"), record.attr("upper"), name, index);
        });
        // held: the name's repr may empty the caller's map
        if (nb::object coder = dict_get(coders, name); coder.is_valid()) {
            std::string arg = "integer_encoders[" + text_of(nb::repr(name)) + "]";
            check_instance(coder, coder_class, arg.c_str(), "Int2BitwriterDecoder");
        }
    });
    nb::object log_encoder = attr("LogEncoder");
    // Each missing variable gets a LogEncoder instance of its own. When the caller passed a dict,
    // `coders` is that same dict, so the additions are visible to the caller; with None they go to
    // a private one.
    for (nb::handle name : integer_bound)
        if (!dict_has(coders, name))
            dict_store(coders, name, log_encoder());
    nb::object encoder = attr("IntegerEncoder")(var_map, coders);

    nb::object problem = artifact.attr("problem");
    nb::object integer_list = steal_or_throw(PyDict_New());
    nb::object objective_tree = problem.attr("objective");
    // The syntax tree supplies the integer variables, while the polynomial that gets encoded is
    // the artifact's compiled objective.
    collect_integers(integer_list, objective_tree);

    nb::object objective = encode_to_binary(artifact.attr("objective"), encoder, objective_tree);
    nb::object maximize = attr("ProblemSense").attr("MAXIMIZE");
    if (objects_equal(artifact.attr("sense"), maximize)) {
        // minimise -(g + c): the constant is negated with the terms, so that the energy of
        // the assembled dictionary is the negated objective
        negate_model(objective);
    }
    // Comes after the negation for maximisation, so the recorded factor belongs to the objective
    // as it is handed to the Assembler.
    nb::object obj_norm = normalized(objective, normalize);

    nb::object linear_penalty = steal_or_throw(PyDict_New());
    nb::object penalty = steal_or_throw(PyDict_New());
    nb::object const_norm = steal_or_throw(PyDict_New());
    nb::object constraints = problem.attr("constraints");
    for_items(artifact.attr("constraint"), [&](nb::handle label, nb::handle instances) {
        // A constraint left out gets no entry in any of the three maps. Its integer variables are
        // not collected either, so they reach `bitwriter` only if the objective, a penalty or a
        // kept constraint uses them.
        if (nb::object keep = dict_get(convert, label); keep.is_valid() && !truthy(keep))
            return;
        nb::object squared_map = steal_or_throw(PyDict_New());
        nb::object linear_map = steal_or_throw(PyDict_New());
        nb::object norm_map = steal_or_throw(PyDict_New());
        // The inner maps are stored while empty and filled afterwards through the same objects. A
        // label without instances therefore still appears, with empty maps.
        dict_store(penalty, label, squared_map);
        dict_store(linear_penalty, label, linear_map);
        dict_store(const_norm, label, norm_map);
        nb::object square_flag = dict_get(square, label);
        bool relax = !square_flag.is_valid() || truthy(square_flag);
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            nb::object condition = constraints[label].attr("condition");
            // left - right is built only to search both sides for integers at once; the polynomial
            // to encode is `poly`.
            nb::object tree = steal_or_throw(PyNumber_Subtract(
                condition.attr("left").ptr(), condition.attr("right").ptr()));
            collect_integers(integer_list, tree);
            nb::object model = encode_to_binary(poly, encoder, tree);
            // Must come before the relaxation: the slack bounds and the square are computed from
            // the normalised coefficients, and the slack terms must not take part in the factor.
            dict_store(norm_map, forall, normalized(model, normalize));
            nb::object linear, squared;
            if (relax) {
                // The encoder doubles as the bitwriter, so slack bits are numbered from its
                // `var_num`.
                auto terms = unpack_pair(convert_to_penalty(model, relax_method, encoder, condition));
                linear = terms.first;
                squared = terms.second;
            } else {
                // the model itself, turned to grow with the violation of a `>=`
                if (is_at_least(condition.attr("kind")))
                    negate_model(model);
                linear = model;
                squared = empty_model();
            }
            dict_store(squared_map, forall, squared);
            dict_store(linear_map, forall, linear);
        });
    });

    nb::object custom_penalty = steal_or_throw(PyDict_New());
    nb::object pena_norm = steal_or_throw(PyDict_New());
    nb::object penalties = problem.attr("penalties");
    // Custom penalties are encoded and normalised like constraints but are neither relaxed nor
    // negated: the expression goes to the Assembler as one model per instance.
    for_items(artifact.attr("penalty"), [&](nb::handle label, nb::handle instances) {
        nb::object models = steal_or_throw(PyDict_New());
        nb::object norm_map = steal_or_throw(PyDict_New());
        dict_store(custom_penalty, label, models);
        dict_store(pena_norm, label, norm_map);
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            nb::object tree = penalties[label].attr("expression");
            collect_integers(integer_list, tree);
            nb::object model = encode_to_binary(poly, encoder, tree);
            dict_store(norm_map, forall, normalized(model, normalize));
            dict_store(models, forall, model);
        });
    });

    nb::object bitwriter = steal_or_throw(PyDict_New());
    // Each integer name maps to the same encoder object. The names stand in order of first
    // appearance: objective, then kept constraints, then custom penalties.
    dict_for_each(integer_list, [&](nb::handle, nb::handle node) {
        dict_store(bitwriter, node.attr("name"), encoder);
    });

    // `constraint_expr` receives all constraints of the problem, including those that
    // `convert_to_penalty` left out, whereas the penalty maps hold only the kept labels.
    return attr("Assembler")(
        nb::arg("objective") = objective, nb::arg("linear_penalty") = linear_penalty,
        nb::arg("penalty") = penalty, nb::arg("custom_penalty") = custom_penalty,
        nb::arg("bitwriter") = bitwriter, nb::arg("constraint_expr") = constraints,
        nb::arg("obj_norm") = obj_norm, nb::arg("const_norm") = const_norm,
        nb::arg("pena_norm") = pena_norm);
}

const char *TRANSPILE_DOC =
    "Transpile to PUBO.\n\n"
    "Integer variables are encoded into binary variables (a LogEncoder for every integer\n"
    "variable that `integer_encoders` lacks; the map is completed in place), and every\n"
    "constraint is relaxed into the objective by the squared penalty or the augmented\n"
    "Lagrangian method (`relax_method`). Constraints mapped to False in\n"
    "`convert_to_penalty` are left out; those mapped to False in `square_penalty` keep only\n"
    "a linear term. With `normalize`, every model is divided by its own factor.\n\n"
    "Args:\n"
    "    artifact (CompiledInstance): the compiled instance.\n"
    "    normalize (bool): normalise every model. Defaults to True.\n"
    "    integer_encoders (dict[str, Int2BitwriterDecoder] | None): coders by variable name.\n"
    "    relax_method (RelaxationMethod): Defaults to RelaxationMethod.AugmentedLagrangian.\n"
    "    convert_to_penalty (dict[str, bool] | None): constraints to keep.\n"
    "    square_penalty (dict[str, bool] | None): constraints that get a squared term.\n\n"
    "Returns:\n"
    "    Assembler: the relaxed binary problem; get_qubo_dict / get_hubo_dict assemble it.\n";

} // namespace

NB_MODULE(binopt, m) {
    // Has to be set before any function of this module runs, because attr() resolves names through
    // it. The attributes assigned below are the ones those functions look up by name.
    g_module = m;
    m.attr("typ") = import("typing");
    m.attr("copy") = import("copy");
    nb::object enum_mod = import("enum");
    m.attr("enum") = enum_mod;
    m.attr("np") = import("numpy");
    m.attr("type_check_vars") = import("formara_transpiler.core.utils").attr("type_check_vars");
    m.attr("CompiledInstance") = import("formara_transpiler.core.compile").attr("CompiledInstance");
    m.attr("ProblemSense") = import("formara_transpiler.core.compile.reify").attr("ProblemSense");
    m.attr("SubstitutedExpression") =
        import("formara_transpiler.core.substitute").attr("SubstitutedExpression");
    m.attr("subs_expr") = import_from("formara_transpiler.core.substitute", "substitutable_expr");
    nb::object binarizer = import("formara_transpiler.core.pubo.binarizer");
    for (const char *name : {"BinaryModel", "IntegerEncoder", "LogEncoder", "Int2BitwriterDecoder"})
        m.attr(name) = binarizer.attr(name);
    m.attr("Assembler") = import("formara_transpiler.core.pubo.assembler").attr("Assembler");
    nb::object bitwrite = import("formara_transpiler.core.pubo.bitwrite");
    m.attr("subs_ir_to_binary") = bitwrite.attr("subs_ir_to_binary");
    // A plain handle that owns no reference and serves only for the identity test in
    // encode_to_binary. It is taken right after the attribute is set, so the two match until
    // someone rebinds the attribute.
    g_subs_ir_to_binary = m.attr("subs_ir_to_binary");
    m.attr("binary_multiply_reduction") = bitwrite.attr("binary_multiply_reduction");
    require_polyform();

    nb::list members;
    members.append(nb::make_tuple("SquaredPenalty", "SquaredPenalty"));
    members.append(nb::make_tuple("AugmentedLagrangian", "AugmentedLagrangian"));
    // An Enum made by a call cannot reliably tell where it was defined; passing the module and the
    // qualified name lets its members be pickled and found again by import.
    nb::object methods = enum_mod.attr("Enum")("RelaxationMethod", members,
                                                nb::arg("module") = m.attr("__name__"),
                                                nb::arg("qualname") = "RelaxationMethod");
    methods.attr("__doc__") = nb::str("Relaxation method.\n\n"
                                      "    SquaredPenalty: Squared penalty method\n"
                                      "    AugmentedLagrangian: Augmented Lagrangian method (default)\n");
    m.attr("RelaxationMethod") = methods;

    // The default value in the signature text below is an expression that names RelaxationMethod,
    // so that name has to be resolvable when the shell function is created.
    nb::dict globals;
    globals["RelaxationMethod"] = methods;
    // The shell gives Python a real signature with keyword-only options and forwards them by
    // position. The forwarding list, the indices a[0] to a[5] and the parameters of transpile must
    // stay in the same order.
    m.attr("transpile_binopt") = python_shell(
        m, "transpile_binopt", "transpile_binopt",
        "artifact, *, normalize=True, integer_encoders=None, "
        "relax_method=RelaxationMethod.AugmentedLagrangian, convert_to_penalty=None, "
        "square_penalty=None",
        "artifact, normalize, integer_encoders, relax_method, convert_to_penalty, square_penalty",
        nb::cpp_function([](nb::args a) {
            return transpile(a[0], a[1], a[2], a[3], a[4], a[5]);
        }),
        globals, TRANSPILE_DOC);

    m.def("_expr_has_integer", [](nb::args args, nb::kwargs kwargs) {
        nb::handle expr;
        parse_args("_expr_has_integer", {"expr"}, 1, args, kwargs, &expr);
        return expr_has_integer(expr);
    });
    // The third argument is the syntax tree searched for integers, not the expression being
    // encoded; passing a tree without integers for an integer expression would select the identity
    // encoder.
    m.def("_encode_to_binary", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[3];
        parse_args("_encode_to_binary", {"expr", "encoder", "syntax_tree"}, 3, args, kwargs, a);
        return encode_to_binary(a[0], a[1], a[2]);
    });
    m.def("_square_coeff", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[2];
        parse_args("_square_coeff", {"coeff", "constant"}, 2, args, kwargs, a);
        auto [c, k] = square_coeff(a[0], a[1]);
        return nb::make_tuple(c, k);
    });
    // Has the same side effects as the internal call: for inequalities under the squared penalty,
    // the model passed in gains slack terms and the bitwriter's `var_num` is advanced.
    m.def("_convert_to_penalty", [](nb::args args, nb::kwargs kwargs) {
        nb::handle a[4];
        parse_args("_convert_to_penalty",
                   {"binary_model", "method", "bitwriter", "condition_expr"}, 4, args, kwargs, a);
        return convert_to_penalty(a[0], a[1], a[2], a[3]);
    });
}
