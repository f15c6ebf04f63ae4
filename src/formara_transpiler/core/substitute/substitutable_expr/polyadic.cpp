// formara_transpiler.core.substitute.substitutable_expr.polyadic: sums, products, maxima
// and minima of a list of operand nodes.
#include "ft/nodes.hpp"
#include "ft/signature.hpp"
#include <memory>
#include <new>
#include <vector>

using namespace ft;

namespace {

PyTypeObject *t_multiple;
nb::handle k_add, k_mul, k_max, k_min;

// The operands' values of one substitution: the usual two or three on the stack, in
// storage that is constructed only for the operands there are.
class Operands {
  public:
    Operands() = default;
    Operands(const Operands &) = delete;
    Operands &operator=(const Operands &) = delete;
    ~Operands() {
        for (size_t i = 0; i < n_ && i < kInline; ++i)
            slot(i)->~Poly();
    }
    // Appends make()'s value, made in its place (no move for the inline operands).
    template <class Make> void emplace(Make &&make) {
        if (n_ < kInline)
            new (slot(n_)) Poly(make());
        else
            more_.push_back(make());
        ++n_;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    Poly &operator[](size_t i) { return i < kInline ? *slot(i) : more_[i - kInline]; }

  private:
    static constexpr size_t kInline = 4;
    Poly *slot(size_t i) { return reinterpret_cast<Poly *>(inline_) + i; }
    alignas(Poly) unsigned char inline_[kInline * sizeof(Poly)];
    std::vector<Poly> more_;
    size_t n_ = 0;
};

// The operands of a product as factors: a leaf's value without a polynomial, any other
// value as a polynomial in storage of its own (the usual few inline).
class Factors {
  public:
    Factors() = default;
    Factors(const Factors &) = delete;
    Factors &operator=(const Factors &) = delete;
    ~Factors() {
        for (size_t i = 0; i < made_; ++i)
            slot(i)->~Poly();
    }
    void add(nb::handle child, Ctx &ctx) {
        factors_.push_back(Factor());
        Factor &f = factors_.back();
        sub_factor(child, ctx, f, [&](auto &&make) -> Poly * {
            if (made_ < kInline) {
                Poly *p = new (slot(made_)) Poly(make());
                ++made_;
                return p;
            }
            more_.push_back(std::make_unique<Poly>(make()));
            return more_.back().get();
        });
    }
    size_t size() const { return factors_.size(); }
    Factor *data() { return factors_.data(); }

  private:
    static constexpr size_t kInline = 4;
    Poly *slot(size_t i) { return reinterpret_cast<Poly *>(inline_) + i; }
    alignas(Poly) unsigned char inline_[kInline * sizeof(Poly)];
    size_t made_ = 0;
    std::vector<std::unique_ptr<Poly>> more_;
    SmallVec<Factor, 4> factors_;
};

struct MultipleOperator : SubstitutableExpr {
    nb::object operands, kind;
    ~MultipleOperator() override { release_fields(kind, operands); }

    Poly substitute_poly(nb::handle, Ctx &ctx) override {
        // every operand is substituted before the kind is looked at, so entries inside
        // receive their ids whatever the kind does with them
        nb::object seq = nb::borrow(operands);
        if (!PyList_CheckExact(seq.ptr()))
            seq = nb::steal(PySequence_List(seq.ptr()));
        if (!seq.is_valid())
            throw nb::python_error();
        Operands polys;
        if (kind.ptr() == k_mul.ptr()) {
            // a product: its leaves need no polynomial of their own
            Factors factors;
            // (each operand is held by the call that substitutes it)
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i)
                factors.add(PyList_GET_ITEM(seq.ptr(), i), ctx);
            if (kind.ptr() == k_mul.ptr()) {
                if (factors.size() == 0)
                    return Poly::of_constant(Num::of_int(1));
                return multiply(factors.data(), factors.size());
            }
            // Python code run by an operand changed the kind: the values as polynomials
            for (size_t i = 0; i < factors.size(); ++i)
                polys.emplace([&] { return factors.data()[i].take(); });
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
                nb::handle child = PyList_GET_ITEM(seq.ptr(), i);
                polys.emplace([&] { return sub_poly(child, ctx); });
            }
        }
        bool add = same_kind(kind, k_add);
        if (add || same_kind(kind, k_mul)) {
            if (polys.empty())
                return Poly::of_constant(Num::of_int(add ? 0 : 1));
            Poly &acc = polys[0];
            for (size_t i = 1; i < polys.size(); ++i) {
                if (add)
                    add_into(acc, polys[i]);
                else
                    mul_into(acc, std::move(polys[i]));
            }
            return std::move(acc);
        }
        bool max = same_kind(kind, k_max);
        if (!max && !same_kind(kind, k_min))
            raise_plain("Unknown MultipleOpeKind");
        const char *what = max ? "MAX" : "MIN";
        if (polys.empty())
            return Poly::of_constant(Num::of_int(0));
        std::vector<Num> values;
        values.reserve(polys.size());
        for (size_t i = 0; i < polys.size(); ++i)
            values.push_back(constant_operand(polys[i], what));
        // the host's max/min: a later value replaces only when strictly beyond
        size_t best = 0;
        for (size_t i = 1; i < values.size(); ++i)
            if (max ? num_gt(values[i], values[best]) : num_lt(values[i], values[best]))
                best = i;
        return Poly::of_constant(values[best]);
    }

    // a sum or product of plain numbers, as in x[t + 1]
    bool plain(const StackBounds &stack) const override {
        if ((kind.ptr() != k_add.ptr() && kind.ptr() != k_mul.ptr()) ||
            !PyList_CheckExact(operands.ptr()))
            return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operands.ptr()); ++i)
            if (!plain_node(PyList_GET_ITEM(operands.ptr(), i), stack))
                return false;
        return true;
    }

    // The constant that substitute_poly would give: every operand's value first, then the
    // polynomials' constant arithmetic (a product tests both factors for zero, as theirs
    // does).
    Num plain_value(nb::handle self, Ctx &ctx) override {
        bool add = kind.ptr() == k_add.ptr();
        nb::object seq = nb::borrow(operands);
        if ((!add && kind.ptr() != k_mul.ptr()) || !PyList_CheckExact(seq.ptr()))
            return SubstitutableExpr::plain_value(self, ctx);
        SmallVec<Num, 4> values;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i)
            values.push_back(plain_num(PyList_GET_ITEM(seq.ptr(), i), ctx));
        if (values.empty())
            return Num::of_int(add ? 0 : 1);
        Num acc = std::move(values[0]);
        for (size_t i = 1; i < values.size(); ++i) {
            if (add) {
                acc = num_add(acc, values[i], true);
            } else {
                num_nonzero(acc);
                num_nonzero(values[i]);
                acc = constant_mul(acc, values[i], true);
            }
        }
        return acc;
    }

    // plain_value of a sum or product of quick operands: ints and floats, whose host
    // arithmetic runs no other code and raises nothing, so each operand can be combined
    // as soon as it is read; an int result that overflows 64 bits is left to the host
    bool quick_value(Ctx &ctx, int depth, Num &out) override {
        const bool add = kind.ptr() == k_add.ptr();
        if ((!add && kind.ptr() != k_mul.ptr()) || !PyList_CheckExact(operands.ptr()))
            return false;
        // no code runs in here (meeting a node neither), so the list stays as it is
        const Py_ssize_t n = PyList_GET_SIZE(operands.ptr());
        if (n == 0 || !quick_child(PyList_GET_ITEM(operands.ptr(), 0), ctx, depth, out))
            return false;
        for (Py_ssize_t i = 1; i < n; ++i) {
            Num v;
            if (!quick_child(PyList_GET_ITEM(operands.ptr(), i), ctx, depth, v))
                return false;
            int64_t r;
            if (out.tag() == Num::Tag::Int && v.tag() == Num::Tag::Int &&
                (add ? __builtin_add_overflow(out.int_value(), v.int_value(), &r)
                     : __builtin_mul_overflow(out.int_value(), v.int_value(), &r)))
                return false;
            // a product's rule, zero beside inf included, is the polynomials' own
            out = add ? num_add(out, v, true) : constant_mul(out, v, true);
        }
        return true;
    }

    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override {
        extract_self(self, check, out);
        nb::object items = nb::steal(PySequence_List(operands.ptr()));
        if (!items.is_valid())
            throw nb::python_error();
        for (nb::handle o : items)
            extract_child(o, check, out);
    }
};

std::string join_texts(nb::handle items, const char *sep) {
    std::string out;
    bool first = true;
    for (nb::handle o : items) {
        if (!first)
            out += sep;
        first = false;
        out += text_of(o);
    }
    return out;
}

} // namespace

NB_MODULE(polyadic, m) {
    require_polyform();
    m.attr("typ") = import("typing");
    m.attr("enum") = import("enum");
    bind_load_names(m, {"SubstitutableExpr"});
    nb::object kinds = make_enum(m, "MultipleOpeKind", {"ADD", "MUL", "MAX", "MIN"},
                                 "The operation of a MultipleOperator node.");
    k_add = nb::object(kinds.attr("ADD")).release();
    k_mul = nb::object(kinds.attr("MUL")).release();
    k_max = nb::object(kinds.attr("MAX")).release();
    k_min = nb::object(kinds.attr("MIN")).release();

    auto cls = nb::class_<MultipleOperator, SubstitutableExpr>(
        m, "MultipleOperator", "The sum, product, maximum or minimum of a list of operands.");
    t_multiple = (PyTypeObject *)cls.ptr();
    cls.def("__init__",
            [](MultipleOperator *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[2];
                parse_args("__init__", {"operands", "kind"}, 2, args, kwargs, a);
                check_exact_type(a[0], &PyList_Type, "operands");
                new (self) MultipleOperator();
                self->exact_type = t_multiple;
                self->operands = nb::borrow(a[0]);
                self->kind = nb::borrow(a[1]);
            },
            "__init__(self, operands, kind)\n--\n\n"
            "The MultipleOpeKind `kind` (ADD, MUL, MAX, MIN) of the list of expression "
            "nodes `operands`.")
        .def_rw("operands", &MultipleOperator::operands)
        .def_rw("kind", &MultipleOperator::kind)
        .def("operation",
             [](MultipleOperator &self, nb::args args, nb::kwargs kwargs) -> nb::object {
                 nb::handle a[1];
                 parse_args("operation", {"values"}, 1, args, kwargs, a);
                 check_exact_type(a[0], &PyList_Type, "values");
                 if (same_kind(self.kind, k_add))
                     return import("builtins").attr("sum")(a[0]);
                 if (same_kind(self.kind, k_mul)) {
                     nb::object r = nb::int_(1);
                     for (nb::handle v : a[0])
                         r = num_mul(r, v);
                     return r;
                 }
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw nb::python_error();
             },
             "operation(self, values)\n--\n\n"
             "The operator applied to the numbers `values`: their sum or product (other "
             "kinds raise NotImplementedError).")
        .def("__str__", [](MultipleOperator &self) {
            if (same_kind(self.kind, k_add))
                return py_text("(" + join_texts(self.operands, "+") + ")");
            if (same_kind(self.kind, k_mul))
                return py_text("(" + join_texts(self.operands, "*") + ")");
            return py_text(text_of(self.kind.attr("name")) + "(" +
                           join_texts(self.operands, ", ") + ")");
        });
    ft::publish_signatures(m);
}
