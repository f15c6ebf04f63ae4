// formara_transpiler.core.substitute.substitutable_expr.dyadic: powers and remainders.
#include "ft/nodes.hpp"
#include "ft/signature.hpp"
#include <cmath>
#include <complex>

using namespace ft;

namespace {

// Evaluates binary nodes that raise a polynomial to a constant power or take the remainder of two
// constants. The general route substitutes both operands to polynomials and then branches on the
// kind. Remainders also have shorter routes that work on plain numbers without building
// polynomials, and the quickest of them may decline, leaving the value to be found another way.
// The Python class offers the same two operations on bare floats as well, apart from any bindings.
PyTypeObject *t_dyadic;
// Own references released by the module body, so they stay valid for the life of the process. Some
// methods compare against k_mod by pointer, others through same_kind.
nb::handle k_pow, k_mod;

double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// Whether the polynomial's map has any entry (the test of the polynomial's own power).
bool has_entries(const Poly &p) {
    if (p.native())
        return p.terms.size() > 0;
    Py_ssize_t n = PyObject_Length(poly_coeff(p.py).ptr());
    if (n < 0)
        throw nb::python_error();
    return n > 0;
}

struct Dyadic : SubstitutableExpr {
    nb::object left, right, kind;
    ~Dyadic() override { release_fields(kind, right, left); }

    // Both operands are substituted, left first, before the kind is examined. The exponent and
    // both sides of a remainder must reduce to constants; only the base of a power may keep terms.
    Poly substitute_poly(nb::handle, Ctx &ctx) override {
        Poly l = sub_poly(left, ctx);
        Poly r = sub_poly(right, ctx);
        if (same_kind(kind, k_pow)) {
            Num e = constant_operand(r, "POW exponent");
            // Three forms of base follow from this: a native polynomial, a Python object wrapping
            // the C++ class (p is set), and any other object, which is driven through its power
            // method.
            SubstitutedExpression *p = l.native() ? nullptr : poly_ptr(l.py);
            if (l.native() || p) {
                // Named so that the Python object stays alive while as_double reads it through a
                // handle that owns nothing.
                nb::object eo = e.py();
                double x = as_double(eo);
                // the polynomial's power truncates fractional and ignores negative
                // exponents of a base with entries: that would be a wrong model. Entries
                // whose coefficients are zero count here, since the power treats them as
                // terms: (x - x) ** 0.5 would otherwise become 1
                if (has_entries(l) && !(x >= 0.0 && std::trunc(x) == x))
                    raise_substitute_error(
                        "POW needs a whole exponent of at least 0 when its base has "
                        "decision-variable terms, got " + double_text(x));
                if (p)
                    poly_power(*p, x);
                else
                    power_into(l, x);
            } else {
                // The return value is ignored, so such an object must change itself in place, as
                // the bound power method does; l is then returned as the result.
                l.py.attr("power")(e.py());
            }
            return l;
        }
        if (same_kind(kind, k_mod)) {
            Num a = constant_operand(l, "MOD");
            Num b = constant_operand(r, "MOD");
            return Poly::of_constant(num_mod(a, b));
        }
        raise_plain("Unknown BinaryOpeKind");
    }

    // a remainder of plain numbers, as in x[(t + 1) % n]
    bool plain(const StackBounds &stack) const override {
        // The kind is matched by identity, so a POW node is never plain. Both operands have to be
        // plain under the same stack.
        return kind.ptr() == k_mod.ptr() && plain_node(left, stack) && plain_node(right, stack);
    }
    Num plain_value(nb::handle self, Ctx &ctx) override {
        // The kind can be reassigned from Python, so it is tested again here and anything but MOD
        // goes to the base class.
        if (kind.ptr() != k_mod.ptr())
            return SubstitutableExpr::plain_value(self, ctx);
        Num a = plain_num(left, ctx);
        Num b = plain_num(right, ctx);
        return num_mod(a, b);
    }

    // plain_value of a remainder of quick operands by a divisor that is not zero (ints
    // and floats: the host's remainder runs no other code)
    bool quick_value(Ctx &ctx, int depth, Num &out) override {
        if (kind.ptr() != k_mod.ptr())
            return false;
        Num a, b;
        // Operands are evaluated left first and the right one is skipped if the left declines.
        // Returning false leaves out unwritten.
        if (!quick_child(left, ctx, depth, a) || !quick_child(right, ctx, depth, b))
            return false;
        // An integer divisor of 0 or -1 is declined: in C++ a remainder by 0 is undefined, and so
        // is that of the lowest integer by -1. A float divisor is declined only at zero, which
        // covers -0.0 as well. With 7 and 3 the test passes and num_mod gives the result.
        if (b.tag() == Num::Tag::Int ? b.int_value() == 0 || b.int_value() == -1
                                     : b.double_value() == 0.0)
            return false;
        out = num_mod(a, b);
        return true;
    }

    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override {
        // The node offers itself before its operands, so matches are met parent first, then left,
        // then right.
        extract_self(self, check, out);
        extract_child(left, check, out);
        extract_child(right, check, out);
    }
};

} // namespace

NB_MODULE(dyadic, m) {
    require_polyform();
    m.attr("typ") = import("typing");
    m.attr("enum") = import("enum");
    bind_load_names(m, {"SubstitutableExpr"});
    nb::object k = make_enum(m, "BinaryOpeKind", {"POW", "MOD"}, "The operation of a Dyadic node.");
    k_pow = nb::object(k.attr("POW")).release();
    k_mod = nb::object(k.attr("MOD")).release();

    auto cls = nb::class_<Dyadic, SubstitutableExpr>(m, "Dyadic",
                                                     "A power or remainder of two operands.");
    t_dyadic = (PyTypeObject *)cls.ptr();
    cls.def("__init__",
            [](Dyadic *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[3];
                parse_args("__init__", {"left", "right", "kind"}, 3, args, kwargs, a);
                // Parsing comes first, so a bad call throws before the node exists. After that
                // each argument is borrowed, because the handles in a hold no reference of their
                // own.
                new (self) Dyadic();
                self->exact_type = t_dyadic;
                self->left = nb::borrow(a[0]);
                self->right = nb::borrow(a[1]);
                self->kind = nb::borrow(a[2]);
            },
            "__init__(self, left, right, kind)\n--\n\n"
            "The BinaryOpeKind `kind` (POW, MOD) of the expression nodes `left` and `right`.")
        .def_rw("left", &Dyadic::left)
        .def_rw("right", &Dyadic::right)
        .def_rw("kind", &Dyadic::kind)
        .def("operation",
             [](Dyadic &self, nb::args args, nb::kwargs kwargs) -> nb::object {
                 nb::handle a[2];
                 parse_args("operation", {"left", "right"}, 2, args, kwargs, a);
                 double x = as_double(a[0]), y = as_double(a[1]);
                 if (same_kind(self.kind, k_pow)) {
                     // Complex arithmetic gives a negative base with a fractional exponent a
                     // value, where the real pow would return NaN: -1 to the power 0.5 comes out
                     // near 1j and is returned as a complex.
                     std::complex<double> z = std::pow(std::complex<double>(x, 0.0),
                                                       std::complex<double>(y, 0.0));
                     // Only an imaginary part of exactly zero yields a float, as for 2 to the
                     // power 3; any rounding residue keeps the result complex.
                     if (z.imag() == 0.0)
                         return nb::float_(z.real());
                     return nb::steal(PyComplex_FromDoubles(z.real(), z.imag()));
                 }
                 if (same_kind(self.kind, k_mod))
                     return nb::float_(std::fmod(x, y));
                 PyErr_SetString(PyExc_NotImplementedError, "");
                 throw nb::python_error();
             },
             "operation(self, left, right)\n--\n\n"
             "`left` to the power `right`, or the remainder of `left` by `right`, as floats.")
        .def("__str__", [](Dyadic &self) {
            // Prints the kind by its name, as in (a MOD b), so a kind object without a name
            // attribute makes str() raise.
            return py_text("(" + text_of(self.left) + " " + text_of(self.kind.attr("name")) + " " +
                           text_of(self.right) + ")");
        });
    ft::publish_signatures(m);
}
