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

    Poly substitute_poly(nb::handle, Ctx &ctx) override {
        // the range is fixed under the bindings of this moment
        SubstitutableExpr *e = native_expr(index);
        bool native = e && e->node_kind == NodeKind::Element;
        std::pair<Py_ssize_t, Py_ssize_t> range{0, 0};
        nb::object values;
        if (native)
            range = static_cast<Element *>(e)->index_values(ctx);
        else
            values = index.attr("get_index_values")(ctx.vm_h, ctx.gv_h);

        bool sum = same_kind(kind, k_sum);
        bool prod = !sum && same_kind(kind, k_prod);
        Poly acc = Poly::of_constant(Num::of_int(prod ? 1 : 0));
        if (!sum && !prod)
            return acc;
        // the name is read at the first binding: an empty range reads nothing of the index
        nb::object name;

        auto step = [&](nb::handle value) {
            interrupt_point();
            if (!name.is_valid())
                name = name_of(index);
            ctx.bind(name, value);
            if (!cond_holds(condition, ctx))
                return;
            Poly p = sub_poly(operand, ctx);
            if (sum)
                add_into(acc, p);
            else
                mul_into(acc, p);
        };
        if (native) {
            for (Py_ssize_t v = range.first; v < range.second; ++v) {
                nb::object pv = nb::steal(PyLong_FromSsize_t(v));
                if (!pv.is_valid())
                    throw nb::python_error();
                step(pv);
            }
        } else {
            for (nb::handle v : values)
                step(v);
        }
        return acc;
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
