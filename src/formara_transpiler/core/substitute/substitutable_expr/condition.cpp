// formara_transpiler.core.substitute.substitutable_expr.condition: comparisons of two
// expressions and the logical combination of conditions. A comparison substitutes both
// sides under the current bindings and compares their constants.
#include "ft/nodes.hpp"
#include "ft/signature.hpp"
#include <cctype>

using namespace ft;

namespace {

// Provides condition nodes that yield a truth value under a set of bindings. A comparison reduces
// both operands to constants and hands them to Python's rich comparison, while a connective
// evaluates its child conditions in order and combines the results. Both can also pass an
// expression search on to their children and print themselves in infix form. The module body
// creates the kind enums and stores their members in file-level handles, against which the nodes
// match their own kind at each use.
PyTypeObject *t_constraint, *t_other, *t_operator;
// Filled once by the module body and read by op() and which(). They are bare handles, so they stay
// valid only because member() gives up its reference without dropping it.
nb::handle k_eq, k_le, k_ge, k_ne, k_lt, k_and, k_or, k_xor;

// Shared behaviour of both comparison classes; a subclass supplies only the mapping from kind to
// operator and the message for a kind it does not know. The kind attribute is writable from
// Python, so it is looked up on each use instead of being stored as an operator.
struct Comparison : SubstitutableCondition {
    nb::object left, right, kind;
    ~Comparison() override { release_fields(kind, right, left); }

    // the host comparison operator of the kind, or -1 for an unknown kind
    virtual int op() const = 0;
    virtual const char *unknown() const = 0;

    nb::object eval_impl(nb::handle, Ctx &ctx) override {
        // Both operands are substituted, left first, before the kind is checked, so an error in an
        // operand is raised ahead of the one for an unknown kind.
        nb::object lc = constant_operand(sub_poly(left, ctx), "comparison").py();
        nb::object rc = constant_operand(sub_poly(right, ctx), "comparison").py();
        int o = op();
        if (o < 0)
            raise_plain(unknown());
        PyObject *res = PyObject_RichCompare(lc.ptr(), rc.ptr(), o);
        if (!res)
            throw nb::python_error();
        // PyObject_RichCompare returns a new reference to whatever the operands' comparison method
        // produced, which need not be a bool; steal takes over that reference.
        return nb::steal(res);
    }

    // A condition does not offer itself to the search; only its two operands are visited, left
    // before right.
    void extract_expr_impl(nb::handle, nb::handle check, nb::handle out) override {
        extract_child(left, check, out);
        extract_child(right, check, out);
    }

    std::string text() const {
        // Indexed by CPython's operator codes, which run Py_LT 0, Py_LE 1, Py_EQ 2, Py_NE 3, Py_GT
        // 4, Py_GE 5, so the order of the strings must not change. Py_LE, for example, picks "<=".
        // An unknown kind prints as its own text instead of raising.
        static const char *const symbols[] = {"<", "<=", "==", "!=", ">", ">="};
        int o = op();
        std::string s = o < 0 ? text_of(kind) : symbols[o];
        return "(" + text_of(left) + " " + s + " " + text_of(right) + ")";
    }
};

struct ConstraintCondition : Comparison {
    int op() const override {
        if (same_kind(kind, k_eq))
            return Py_EQ;
        if (same_kind(kind, k_le))
            return Py_LE;
        if (same_kind(kind, k_ge))
            return Py_GE;
        return -1;
    }
    const char *unknown() const override { return "Unknown ConstraintKind"; }
};

// Neither comparison class maps a kind to Py_GT, so a strict a > b has to be built as b < a.
struct OtherConstraintCondition : Comparison {
    int op() const override {
        if (same_kind(kind, k_ne))
            return Py_NE;
        if (same_kind(kind, k_lt))
            return Py_LT;
        return -1;
    }
    const char *unknown() const override { return "Unknown OtherConstraintKind"; }
};

// Combines a list of conditions. The kind is resolved to a small code by which(), and the
// evaluation and the printed words both depend on that numbering.
struct ConditionOperator : SubstitutableCondition {
    nb::object terms, kind;
    ~ConditionOperator() override { release_fields(kind, terms); }

    // 0 and, 1 or, 2 xor, -1 unknown
    int which() const {
        if (same_kind(kind, k_and))
            return 0;
        if (same_kind(kind, k_or))
            return 1;
        if (same_kind(kind, k_xor))
            return 2;
        return -1;
    }

    nb::object eval_impl(nb::handle, Ctx &ctx) override {
        int w = which();
        if (w < 0)
            raise_plain("Unknown ConditionOperatorKind");
        // Works on a copy of the list, so evaluating a term cannot disturb the iteration by
        // changing terms, and each item stays referenced until the loop ends. The copy also
        // accepts any iterable assigned to terms after construction.
        nb::object items = nb::steal(PySequence_List(terms.ptr()));
        if (!items.is_valid())
            throw nb::python_error();
        // and / or stop at the first term that decides, as the host's operators do;
        // xor holds for an odd number of true terms
        bool parity = false;
        for (nb::handle t : items) {
            bool v = cond_holds(t, ctx);
            if (w == 0 && !v)
                return nb::bool_(false);
            if (w == 1 && v)
                return nb::bool_(true);
            // Each true term flips the flag: true, true, true ends as true, while true, true ends
            // as false.
            parity ^= v;
        }
        // Reached by and when no term was false, by or when none was true, and by xor after the
        // whole list. With no terms the results are true for and, false for or and false for xor.
        return nb::bool_(w == 0 ? true : w == 1 ? false : parity);
    }

    void extract_expr_impl(nb::handle, nb::handle check, nb::handle out) override {
        nb::object items = nb::steal(PySequence_List(terms.ptr()));
        if (!items.is_valid())
            throw nb::python_error();
        for (nb::handle t : items)
            extract_expr_child(t, check, out);
    }

    std::string text() const {
        static const char *const words[] = {" and ", " or ", " xor "};
        int w = which();
        // The words are indexed by the code from which(), so their order must follow it; an
        // unknown kind is printed as its own text between the terms.
        std::string sep = w < 0 ? " " + text_of(kind) + " " : words[w];
        std::string out = "(";
        bool first = true;
        for (nb::handle t : terms) {
            if (!first)
                out += sep;
            first = false;
            out += text_of(t);
        }
        return out + ")";
    }
};

template <class T>
void bind_comparison(nb::module_ &m, const char *name, const char *doc, PyTypeObject *&type) {
    auto cls = nb::class_<T, SubstitutableCondition>(m, name, doc);
    // Set before any instance can be built, since the constructor below copies it into exact_type.
    type = (PyTypeObject *)cls.ptr();
    cls.def("__init__",
            [&type](T *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[3];
                parse_args("__init__", {"left", "right", "kind"}, 3, args, kwargs, a);
                new (self) T();
                self->exact_type = type;
                self->left = nb::borrow(a[0]);
                self->right = nb::borrow(a[1]);
                self->kind = nb::borrow(a[2]);
            },
            "__init__(self, left, right, kind)\n--\n\n"
            "The comparison `kind` (a member of this module's kind enum) of the expression "
            "nodes `left` and `right`.")
        .def_rw("left", &T::left)
        .def_rw("right", &T::right)
        .def_rw("kind", &T::kind)
        .def("__str__", [](T &self) { return py_text(self.text()); });
}

// The released reference is never dropped, so the enum member lives as long as the process, even
// if the module's attribute is later replaced.
nb::handle member(nb::handle e, const char *name) {
    return nb::object(e.attr(name)).release();
}

} // namespace

// The imports run first because nanobind needs a base class to be registered before a class
// derived from it is bound.
NB_MODULE(condition, m) {
    require_polyform();
    import("formara_transpiler.core.substitute.substitutable_expr.expression");
    nb::object ck = make_enum(m, "ConstraintKind", {"EQUAL", "LESSTHANEQUAL", "GREATERTHANEQUAL"},
                              "The comparison of a ConstraintCondition.");
    nb::object ok = make_enum(m, "OtherConstraintKind", {"NOTEQUAL", "LESSTHAN"},
                              "The comparison of an OtherConstraintCondition.");
    nb::object lk = make_enum(m, "ConditionOperatorKind", {"AND", "OR", "XOR"},
                              "The connective of a ConditionOperator.");
    k_eq = member(ck, "EQUAL");
    k_le = member(ck, "LESSTHANEQUAL");
    k_ge = member(ck, "GREATERTHANEQUAL");
    k_ne = member(ok, "NOTEQUAL");
    k_lt = member(ok, "LESSTHAN");
    k_and = member(lk, "AND");
    k_or = member(lk, "OR");
    k_xor = member(lk, "XOR");

    bind_comparison<ConstraintCondition>(
        m, "ConstraintCondition",
        "An equality or less-or-equal comparison of two expressions (a constraint's condition).",
        t_constraint);
    bind_comparison<OtherConstraintCondition>(
        m, "OtherConstraintCondition", "A not-equal or strict less-than comparison.", t_other);

    auto cls = nb::class_<ConditionOperator, SubstitutableCondition>(
        m, "ConditionOperator", "The conjunction, disjunction or exclusive or of conditions.");
    t_operator = (PyTypeObject *)cls.ptr();
    cls.def("__init__",
            [](ConditionOperator *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[2];
                parse_args("__init__", {"terms", "kind"}, 2, args, kwargs, a);
                // Checked before the node is built, so a tuple or a list subclass is refused here.
                // The writable terms attribute does not repeat this check.
                check_exact_type(a[0], &PyList_Type, "terms");
                new (self) ConditionOperator();
                self->exact_type = t_operator;
                self->terms = nb::borrow(a[0]);
                self->kind = nb::borrow(a[1]);
            },
            "__init__(self, terms, kind)\n--\n\n"
            "The ConditionOperatorKind `kind` of the list of conditions `terms`.")
        .def_rw("terms", &ConditionOperator::terms)
        .def_rw("kind", &ConditionOperator::kind)
        .def("__str__", [](ConditionOperator &self) { return py_text(self.text()); });
    ft::publish_signatures(m);
}
