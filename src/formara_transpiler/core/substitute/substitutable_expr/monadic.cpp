// formara_transpiler.core.substitute.substitutable_expr.monadic: rounding, absolute
// value and logarithms of a constant operand.
#include "ft/nodes.hpp"
#include "ft/signature.hpp"
#include <cctype>
#include <cmath>

using namespace ft;

namespace {

// Compared with an instance's type in substitute_poly to tell a plain Monadic from a Python
// subclass.
PyTypeObject *t_monadic;
// References released on purpose at module initialisation, so the members stay alive for the life
// of the process.
nb::handle kinds[7]; // CEIL, FLOOR, ROUND, ABS, LN, LOG10, LOG2
// Entry 3 stays null; operation() must handle ABS before it indexes this table.
nb::handle fns[7];   // the host's functions for each kind, ABS excepted

// The position links `names`, `kinds`, `fns` and the literal 3 in operation(), so a reordering has
// to touch all of them.
const char *const names[7] = {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"};

std::string lower(std::string s) {
    for (char &ch : s)
        ch = (char)std::tolower((unsigned char)ch);
    return s;
}

struct Monadic : SubstitutableExpr {
    nb::object operand, kind;
    ~Monadic() override { release_fields(kind, operand); }

    // Converts to a double, finds the kind by a linear scan and calls the host function, whose
    // exceptions pass through. ABS of -2.5 gives 2.5 here; ROUND of 2.5 gives 2, as Python rounds
    // halves to even.
    nb::object operation(nb::handle value) const {
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        for (int i = 0; i < 7; ++i) {
            if (!same_kind(kind, kinds[i]))
                continue;
            if (i == 3)
                return nb::float_(std::fabs(v));
            return fns[i](nb::float_(v));
        }
        // Reached when `kind` matches none of the seven members; the field is writable from Python
        // and its value is not checked on assignment.
        PyErr_SetString(PyExc_NotImplementedError, "");
        throw nb::python_error();
    }

    // the operation's name in messages: the kind in small letters
    std::string operation_name() const {
        // Compares by identity alone, and an unknown kind gets a generic name instead of an error,
        // since this only feeds a message.
        for (int i = 0; i < 7; ++i)
            if (kind.ptr() == kinds[i].ptr())
                return lower(names[i]);
        return "unary operator";
    }

    Poly substitute_poly(nb::handle self, Ctx &ctx) override {
        Poly p = sub_poly(operand, ctx);
        // The operand must have reduced to a constant by now. The temporary name string lives
        // until the end of this statement, so its c_str() is valid throughout the call.
        nb::object c = constant_operand(p, operation_name().c_str()).py();
        // An exact Monadic takes the direct C++ call; a subclass goes through the attribute, so an
        // overridden `operation` is used.
        nb::object r = Py_TYPE(self.ptr()) == t_monadic ? operation(c)
                                                        : nb::object(self.attr("operation")(c));
        return Poly::of_constant(Num::of(r));
    }

    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override {
        // The node is offered to `check` before its operand, which puts outer matches ahead of
        // inner ones.
        extract_self(self, check, out);
        extract_child(operand, check, out);
    }
};

} // namespace

NB_MODULE(monadic, m) {
    require_polyform();
    nb::object math = import("math");
    m.attr("math") = math;
    m.attr("enum") = import("enum");
    m.attr("typ") = import("typing");
    bind_load_names(m, {"SubstitutableExpr"});
    nb::object k = make_enum(m, "UnaryOpeKind", {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"},
                            "The operation of a Monadic node.");
    for (int i = 0; i < 7; ++i)
        kinds[i] = nb::object(k.attr(names[i])).release();
    fns[0] = nb::object(math.attr("ceil")).release();
    fns[1] = nb::object(math.attr("floor")).release();
    // round comes from builtins, as the math module has no such function.
    fns[2] = nb::object(import("builtins").attr("round")).release();
    fns[4] = nb::object(math.attr("log")).release();
    fns[5] = nb::object(math.attr("log10")).release();
    fns[6] = nb::object(math.attr("log2")).release();

    auto cls = nb::class_<Monadic, SubstitutableExpr>(
        m, "Monadic", "A rounding, absolute value or logarithm of a constant operand.");
    t_monadic = (PyTypeObject *)cls.ptr();
    cls.def("__init__",
            [](Monadic *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[2];
                parse_args("__init__", {"operand", "kind"}, 2, args, kwargs, a);
                new (self) Monadic();
                self->exact_type = t_monadic;
                self->operand = nb::borrow(a[0]);
                self->kind = nb::borrow(a[1]);
            },
            "__init__(self, operand, kind)\n--\n\n"
            "The UnaryOpeKind `kind` of the expression node `operand`, which must substitute "
            "to a constant.")
        .def_rw("operand", &Monadic::operand)
        .def_rw("kind", &Monadic::kind)
        .def("operation",
             [](Monadic &self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[1];
                 parse_args("operation", {"value"}, 1, args, kwargs, a);
                 return self.operation(a[0]);
             },
             "operation(self, value)\n--\n\n"
             "The operation applied to the number `value`.")
        .def("__str__", [](Monadic &self) {
            // Built from the member's `name`, so a CEIL over an operand printed as x reads
            // ceil(x).
            return py_text(lower(text_of(self.kind.attr("name"))) + "(" + text_of(self.operand) +
                           ")");
        });
    ft::publish_signatures(m);
}
