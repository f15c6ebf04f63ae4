// formara_transpiler.core.substitute.substitutable_expr.folding: the sum or product of
// an operand over the values of an element, filtered by a condition.
#include "ft/nodes.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

PyTypeObject *t_folding;
nb::handle k_sum, k_prod;

struct Folding : SubstitutableExpr {
    nb::object index, condition, operand, kind;
    ~Folding() override { release_fields(kind, operand, condition, index); }

    // What a substitution reads before its first step: the range (fixed under the
    // bindings of this moment) and the kind.
    struct Setup {
        bool native = false;
        std::pair<Py_ssize_t, Py_ssize_t> range{0, 0};
        nb::object values;
        bool sum = false, prod = false;
    };
    Setup setup(Ctx &ctx) {
        Setup s;
        // held: the range's own substitution may run code that replaces the index
        nb::object idx = index;
        SubstitutableExpr *e = native_expr(idx);
        s.native = e && e->node_kind == NodeKind::Element;
        if (s.native)
            s.range = static_cast<Element *>(e)->index_values(ctx);
        else {
            ctx.read_opaque();
            s.values = idx.attr("get_index_values")(ctx.vm_h, ctx.gv_h);
        }
        s.sum = same_kind(kind, k_sum);
        s.prod = !s.sum && same_kind(kind, k_prod);
        return s;
    }

    // body() at every value of the index for which the condition holds, bound to it.
    template <class Body> void each(Setup &s, Ctx &ctx, Body &&body) {
        // the name is read at the first binding: an empty range reads nothing of the index
        nb::object name;
        auto step = [&](nb::handle value) {
            interrupt_point();
            if (!name.is_valid())
                name = name_of(index);
            ctx.bind(name, value);
            if (cond_holds(condition, ctx))
                body();
        };
        if (s.native) {
            for (Py_ssize_t v = s.range.first; v < s.range.second; ++v) {
                nb::object pv = nb::steal(PyLong_FromSsize_t(v));
                if (!pv.is_valid())
                    throw nb::python_error();
                step(pv);
            }
        } else {
            for (nb::handle v : s.values)
                step(v);
        }
    }

    // The operand's value added into `total`; a sum of ours as the operand adds its steps
    // into `total` itself, as an inner sum.
    void add_operand(Ctx &ctx, NestedSum &total) {
        SubstitutableExpr *n = ctx.node(operand);
        if (n && n->exact_type == t_folding) {
            ctx.check_stack();
            nb::object child = nb::borrow(operand);
            with_breadcrumb([&] { static_cast<Folding *>(n)->sum_into(ctx, total); },
                            [&] { return text_of(child); });
            return;
        }
        total.add(sub_poly(operand, ctx));
    }

    // add_into(total, this node's value), where `total` is the innermost open sum.
    void sum_into(Ctx &ctx, NestedSum &total) {
        Setup s = setup(ctx);
        if (!s.sum) {
            total.add(reduce(s, ctx));
            return;
        }
        total.open();
        each(s, ctx, [&] { add_operand(ctx, total); });
        total.close();
    }

    // The value of a node that is not a sum.
    Poly reduce(Setup &s, Ctx &ctx) {
        Poly acc = Poly::of_constant(Num::of_int(s.prod ? 1 : 0));
        if (s.prod)
            each(s, ctx, [&] {
                Poly p = sub_poly(operand, ctx);
                mul_into(acc, p);
            });
        return acc;
    }

    Poly substitute_poly(nb::handle, Ctx &ctx) override {
        Setup s = setup(ctx);
        if (!s.sum)
            return reduce(s, ctx);
        NestedSum total;
        each(s, ctx, [&] { add_operand(ctx, total); });
        return total.finish();
    }

    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override {
        extract_self(self, check, out);
        extract_child(index, check, out);
        extract_expr_child(condition, check, out);
        extract_child(operand, check, out);
    }
};

std::string lower(std::string s) {
    for (char &ch : s)
        ch = (char)std::tolower((unsigned char)ch);
    return s;
}

} // namespace

NB_MODULE(folding, m) {
    require_polyform();
    require_givens();
    m.attr("typ") = import("typing");
    m.attr("enum") = import("enum");
    bind_load_names(m, {"SubstitutableExpr", "SubstitutableCondition", "Element"});
    nb::object k = make_enum(m, "ReductionOpeKind", {"SUM", "PROD"}, "The reduction of a Folding node.");
    k_sum = nb::object(k.attr("SUM")).release();
    k_prod = nb::object(k.attr("PROD")).release();

    auto cls = nb::class_<Folding, SubstitutableExpr>(
        m, "Folding", "The sum or product of an operand over the values of an element.");
    t_folding = (PyTypeObject *)cls.ptr();
    cls.def("__init__",
            [](Folding *self, nb::args args, nb::kwargs kwargs) {
                nb::handle a[4];
                parse_args("__init__", {"index", "condition", "operand", "kind"}, 4, args,
                           kwargs, a);
                new (self) Folding();
                self->exact_type = t_folding;
                self->index = nb::borrow(a[0]);
                self->condition = nb::borrow(a[1]);
                self->operand = nb::borrow(a[2]);
                self->kind = nb::borrow(a[3]);
            },
            "__init__(self, index, condition, operand, kind)\n--\n\n"
            "The ReductionOpeKind `kind` (SUM, PROD) of the expression node `operand` over "
            "the values of the Element `index` for which `condition` holds.")
        .def_rw("index", &Folding::index)
        .def_rw("condition", &Folding::condition)
        .def_rw("operand", &Folding::operand)
        .def_rw("kind", &Folding::kind)
        .def("__str__", [](Folding &self) {
            return py_text(lower(text_of(self.kind.attr("name"))) + "_{" + text_of(self.index) +
                           "}(" + text_of(self.operand) + ")");
        });
    ft::publish_signatures(m);
}
