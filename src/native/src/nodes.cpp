// Dispatch between nodes of the substitutable tree, the element's index range and the
// polynomial helpers that every node module shares.
#include "ft/nodes.hpp"
#include "ft/checks.hpp"
#include "ft/ndarray.hpp"
#include "ft/pyutil.hpp"
#include "ft/stack.hpp"
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace ft {

namespace {

// Each module links its own copy of this library, so each copy finds the base classes
// once (they live as long as the process; never released).
PyTypeObject *g_expr = nullptr;
PyTypeObject *g_cond = nullptr;

void ensure_bases() {
    if (g_expr)
        return;
    nb::object m = import("formara_transpiler.core.substitute.substitutable_expr.expression");
    PyTypeObject *e = (PyTypeObject *)nb::object(m.attr("SubstitutableExpr")).release().ptr();
    g_cond = (PyTypeObject *)nb::object(m.attr("SubstitutableCondition")).release().ptr();
    g_expr = e;
}

nb::object checked(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

template <class F> auto with_condition_breadcrumb(nb::handle cond, F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error &e) {
        if (!condition_error(e))
            throw;
        rethrow_prefixed(e, text_of(cond) + " -> ");
    }
}

} // namespace

void register_node_bases(nb::handle expr_type, nb::handle cond_type) {
    g_expr = (PyTypeObject *)expr_type.inc_ref().ptr();
    g_cond = (PyTypeObject *)cond_type.inc_ref().ptr();
}

void bind_load_names(nb::handle m, std::initializer_list<const char *> siblings) {
    m.attr("SubstituteError") = substitute_error_type();
    m.attr("SubstitutedExpression") =
        import("formara_transpiler.core.substitute.polyform").attr("SubstitutedExpression");
    m.attr("VariableMap") = import("formara_transpiler.core.variable_map").attr("VariableMap");
    m.attr("Givens") = import("formara_transpiler.core.givens").attr("Givens");
    const char *pkg = "formara_transpiler.core.substitute.substitutable_expr.";
    for (const char *name : siblings) {
        bool from_variable = std::string(name) == "Element";
        nb::object mod = import((std::string(pkg) + (from_variable ? "variable" : "expression")).c_str());
        m.attr(name) = mod.attr(name);
    }
}

PyTypeObject *expr_base_type() {
    ensure_bases();
    return g_expr;
}
PyTypeObject *cond_base_type() {
    ensure_bases();
    return g_cond;
}

namespace {
bool known_native_expr(PyTypeObject *t);
} // namespace

SubstitutableExpr *expr_node(nb::handle h) {
    ensure_bases();
    PyTypeObject *t = Py_TYPE(h.ptr());
    if (t != g_expr && !known_native_expr(t) && !PyType_IsSubtype(t, g_expr))
        return nullptr;
    if (!nb::inst_ready(h))
        return nullptr;
    return nb::inst_ptr<SubstitutableExpr>(h);
}

namespace {
// The bound node classes seen so far (they live as long as the process): an instance of
// one of them needs no walk over the base classes.
struct KnownTypes {
    // open addressing by the type's address: asked once per node of every substitution
    static constexpr size_t kSlots = 64, kMost = 32;
    PyTypeObject *slots[kSlots] = {};
    size_t count = 0;
    static size_t home(PyTypeObject *t) {
        return (size_t)((((uintptr_t)t >> 4) * 0x9e3779b97f4a7c15ull) >> 58);
    }
    bool has(PyTypeObject *t) const {
        for (size_t s = home(t);; ++s) {
            PyTypeObject *k = slots[s & (kSlots - 1)];
            if (k == t)
                return true;
            if (!k)
                return false;
        }
    }
    void add(PyTypeObject *t) {
        if (count >= kMost || has(t))
            return;
        size_t s = home(t);
        while (slots[s & (kSlots - 1)])
            ++s;
        slots[s & (kSlots - 1)] = (PyTypeObject *)nb::handle((PyObject *)t).inc_ref().ptr();
        ++count;
    }
};
KnownTypes g_native_exprs, g_native_conds;
bool known_native_expr(PyTypeObject *t) { return g_native_exprs.has(t); }
} // namespace

SubstitutableExpr *native_expr(nb::handle h) {
    PyTypeObject *t = Py_TYPE(h.ptr());
    if (g_native_exprs.has(t)) {
        if (!nb::inst_ready(h))
            return nullptr;
        SubstitutableExpr *n = nb::inst_ptr<SubstitutableExpr>(h);
        return n->exact_type == t ? n : nullptr;
    }
    SubstitutableExpr *n = expr_node(h);
    if (!n || n->exact_type != t)
        return nullptr;
    g_native_exprs.add(t);
    return n;
}

SubstitutableCondition *cond_node(nb::handle h) {
    ensure_bases();
    PyTypeObject *t = Py_TYPE(h.ptr());
    if (t != g_cond && !PyType_IsSubtype(t, g_cond))
        return nullptr;
    if (!nb::inst_ready(h))
        return nullptr;
    return nb::inst_ptr<SubstitutableCondition>(h);
}

SubstitutableCondition *native_cond(nb::handle h) {
    PyTypeObject *t = Py_TYPE(h.ptr());
    if (g_native_conds.has(t)) {
        if (!nb::inst_ready(h))
            return nullptr;
        SubstitutableCondition *n = nb::inst_ptr<SubstitutableCondition>(h);
        return n->exact_type == t ? n : nullptr;
    }
    SubstitutableCondition *n = cond_node(h);
    if (!n || n->exact_type != t)
        return nullptr;
    g_native_conds.add(t);
    return n;
}

// --- base behaviour -------------------------------------------------------------------

std::string class_name(nb::handle obj) {
    return text_of(nb::handle((PyObject *)Py_TYPE(obj.ptr())).attr("__name__"));
}

void raise_not_implemented(const char *what, nb::handle self) {
    std::string msg = std::string(what) + " is not implemented for " + class_name(self);
    raise_error(PyExc_NotImplementedError, msg);
}

void raise_plain(const char *message) { raise_substitute_error(message); }

Poly SubstitutableExpr::substitute_poly(nb::handle self, Ctx &) {
    raise_not_implemented("substitute", self);
}

void SubstitutableExpr::extract_impl(nb::handle self, nb::handle, nb::handle) {
    raise_not_implemented("extract", self);
}

nb::object SubstitutableCondition::eval_impl(nb::handle self, Ctx &) {
    raise_not_implemented("substitute", self);
}

void SubstitutableCondition::extract_expr_impl(nb::handle self, nb::handle, nb::handle) {
    raise_not_implemented("extract_expr", self);
}

// --- dispatch -------------------------------------------------------------------------

// A node handed to these calls is mostly a parent's field or list item, which Python code
// run inside (a node of Python's, a key's __eq__, a finalizer) may replace: each call holds
// the node it works on until it is done with it.

Poly sub_poly(nb::handle child, Ctx &ctx) {
    ctx.check_stack();
    nb::object held = nb::borrow(child);
    if (SubstitutableExpr *n = ctx.node(held))
        return with_breadcrumb([&] { return n->substitute_poly(held, ctx); },
                               [&] { return text_of(held); });
    return python_value(held, ctx);
}

Poly python_value(nb::handle child, Ctx &ctx) {
    nb::object held = nb::borrow(child);
    ctx.read_opaque();
    return Poly::of_python(held.attr("substitute")(ctx.vm_h, ctx.gv_h));
}

nb::object sub_child(nb::handle child, Ctx &ctx) { return sub_poly(child, ctx).to_python(); }

namespace {
// The classes of plain leaves seen so far: a node of one is plain from its type alone.
PyTypeObject *g_plain_leaves[4];
} // namespace

bool plain_node(nb::handle child, const StackBounds &stack) {
    // an instance that was never initialised is plain too: evaluating it takes the usual
    // substitution, which reports it as the whole subtree's would
    PyTypeObject *t = Py_TYPE(child.ptr());
    for (PyTypeObject *leaf : g_plain_leaves)
        if (leaf == t)
            return true;
    check_stack(stack, kSubstituting);
    SubstitutableExpr *n = native_expr(child);
    if (!n)
        return false;
    if (n->plain_leaf())
        for (auto &leaf : g_plain_leaves)
            if (!leaf) {
                leaf = (PyTypeObject *)nb::handle((PyObject *)t).inc_ref().ptr();
                break;
            }
    return n->plain(stack);
}

namespace {
Num plain_num_of(SubstitutableExpr *n, nb::handle child, Ctx &ctx) {
    // an element that this substitution bound, the commonest subscript
    int64_t bound;
    if (bound_element(n, ctx, bound))
        return Num::of_int(bound);
    // a number, the other common leaf (the 1 of t + 1): its value, which cannot fail
    if (n->node_kind == NodeKind::Number)
        return Num::of_float(static_cast<Number *>(n)->value);
    ctx.check_stack();
    return with_breadcrumb([&] { return n->plain_value(child, ctx); },
                           [&] { return text_of(child); });
}
} // namespace

Num plain_num(nb::handle child, Ctx &ctx) {
    // the tree may have changed since plain_node looked at it (Python code run by a
    // number's arithmetic): anything else is substituted as usual
    nb::object held = nb::borrow(child);
    if (SubstitutableExpr *n = ctx.node(held))
        return plain_num_of(n, held, ctx);
    return constant_operand(sub_poly(held, ctx), "subscript");
}

Num SubstitutableExpr::plain_value(nb::handle self, Ctx &ctx) {
    return constant_operand(substitute_poly(self, ctx), "subscript");
}

nb::object eval_cond(nb::handle cond, Ctx &ctx) {
    ctx.check_stack();
    nb::object held = nb::borrow(cond);
    if (SubstitutableCondition *n = native_cond(held))
        return with_condition_breadcrumb(held, [&] { return n->eval_impl(held, ctx); });
    ctx.read_opaque();
    return held.attr("substitute")(ctx.vm_h, ctx.gv_h);
}

namespace {
// The bound TrueCondition class, once one of its instances was met: a sum's condition is
// asked at every step, and most sums have none.
PyTypeObject *g_true_condition = nullptr;
} // namespace

bool cond_holds(nb::handle cond, Ctx &ctx) {
    // (the TrueCondition is told by its type alone; anything else is held by eval_cond)
    PyTypeObject *t = Py_TYPE(cond.ptr());
    if (t == g_true_condition && nb::inst_ready(cond) &&
        nb::inst_ptr<SubstitutableCondition>(cond)->exact_type == t)
        return true;
    if (SubstitutableCondition *n = native_cond(cond))
        if (n->node_kind == NodeKind::TrueCondition) {
            g_true_condition = t;
            return true;
        }
    nb::object r = eval_cond(cond, ctx);
    return truth(r);
}

bool truth(nb::handle v) {
    if (v.ptr() == Py_True)
        return true;
    if (v.ptr() == Py_False)
        return false;
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0)
        throw nb::python_error();
    return t == 1;
}

void list_extend(nb::handle out, nb::handle items) {
    if (PyList_CheckExact(items.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(out.ptr());
        if (PyList_SetSlice(out.ptr(), n, n, items.ptr()) < 0)
            throw nb::python_error();
        return;
    }
    out.attr("extend")(items);
}

void extract_self(nb::handle node, nb::handle check, nb::handle out) {
    nb::object held = nb::borrow(node);
    nb::object r = checked(PyObject_CallOneArg(check.ptr(), held.ptr()));
    if (truth(r) && PyList_Append(out.ptr(), held.ptr()) < 0)
        throw nb::python_error();
}

void extract_child(nb::handle child, nb::handle check, nb::handle out) {
    check_stack(kExtracting);
    nb::object held = nb::borrow(child);
    if (SubstitutableExpr *n = native_expr(held)) {
        n->extract_impl(held, check, out);
        return;
    }
    nb::object r = held.attr("extract")(check);
    list_extend(out, r);
}

void extract_expr_child(nb::handle cond, nb::handle check, nb::handle out) {
    check_stack(kExtracting);
    nb::object held = nb::borrow(cond);
    if (SubstitutableCondition *n = native_cond(held)) {
        n->extract_expr_impl(held, check, out);
        return;
    }
    nb::object r = held.attr("extract_expr")(check);
    list_extend(out, r);
}

nb::object name_of(nb::handle node) {
    if (SubstitutableExpr *n = expr_node(node)) {
        switch (n->node_kind) {
        case NodeKind::Variable:
        case NodeKind::Element:
        case NodeKind::DecisionVariable:
        case NodeKind::Placeholder:
            return static_cast<Variable *>(n)->name;
        default:
            break;
        }
    }
    return node.attr("name");
}

bool same_kind(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr())
        return true;
    // two members of one class that keeps object's equality (the kind enums): equal only
    // when identical, which the host would find through two calls
    static void *const object_richcompare = PyType_GetSlot(&PyBaseObject_Type, Py_tp_richcompare);
    PyTypeObject *t = Py_TYPE(a.ptr());
    if (t == Py_TYPE(b.ptr()) && PyType_GetSlot(t, Py_tp_richcompare) == object_richcompare)
        return false;
    return objects_equal(a, b);
}

// --- numbers, variables and elements ---

Poly Number::substitute_poly(nb::handle self, Ctx &ctx) {
    return Poly::of_constant(plain_value(self, ctx));
}

Num Number::plain_value(nb::handle, Ctx &) { return Num::of_float(value); }

void Number::extract_impl(nb::handle self, nb::handle check, nb::handle out) {
    extract_self(self, check, out);
}

void Variable::extract_impl(nb::handle self, nb::handle check, nb::handle out) {
    extract_self(self, check, out);
}

namespace {
// The value of an exact int that fits 64 bits.
bool plain_int(PyObject *v, int64_t &out) {
    if (!PyLong_CheckExact(v))
        return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    out = x;
    return !overflow;
}
} // namespace

void Ctx::read_bindings(PyObject *d) {
    auto forget = [this] {
        for (int k = 0; k < nbound_; ++k)
            bound_[k].name = nb::object();
        nbound_ = bound_next_ = 0;
    };
    forget();
    bound_stamp_ = 0;
    bound_dict_ = nb::object();
    if (!PyDict_CheckExact(d) || PyDict_GET_SIZE(d) > kMostRead)
        return;
    const uint64_t stamp = dict_stamp(d);
    if (stamp == 0)
        return;
    // reading entries runs no code: the stamp holds for what is read
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &k, &v)) {
        int64_t value;
        if (!PyUnicode_CheckExact(k) || !plain_int(v, value)) {
            forget();
            return;
        }
        if (nbound_ < kBound)
            bound_[nbound_++] = Bound{nb::borrow(k), value};
    }
    bound_dict_ = nb::borrow(d);
    bound_stamp_ = stamp;
}

void Ctx::bind(nb::handle name, nb::handle value) {
    PyObject *d = gv().indices.ptr();
    int64_t v = 0;
    // A str key and an int value stored in a dict of str keys and int values run no code
    // but the host's: the stamp after the store is this store's. Any other store may run
    // code of the keys or of the value replaced, which may change the dict: it is read
    // again after.
    const bool plain = d == bound_dict_.ptr() && bound_stamp_ != 0 &&
                       dict_stamp(d) == bound_stamp_ && PyUnicode_CheckExact(name.ptr()) &&
                       plain_int(value.ptr(), v);
    if (!plain) {
        // held: code that the store runs (a key's __eq__, a replaced value's finalizer)
        // may assign Givens.indices anew, which releases the dict being stored into
        nb::object held = nb::borrow(d);
        const int stored = PyDict_CheckExact(d) ? PyDict_SetItem(d, name.ptr(), value.ptr())
                                                : PyObject_SetItem(d, name.ptr(), value.ptr());
        if (stored < 0)
            throw nb::python_error();
        read_bindings(d);
        return;
    }
    if (PyDict_SetItem(d, name.ptr(), value.ptr()) < 0)
        throw nb::python_error();
    int at = -1;
    for (int k = 0; k < nbound_ && at < 0; ++k)
        if (bound_[k].name.ptr() == name.ptr())
            at = k;
    for (int k = 0; k < nbound_ && at < 0; ++k)
        if (PyUnicode_Compare(bound_[k].name.ptr(), name.ptr()) == 0)
            at = k;
    if (at < 0) {
        if (nbound_ < kBound)
            at = nbound_++;
        else
            at = bound_next_, bound_next_ = (bound_next_ + 1) % kBound;
    }
    // the name as the elements bound last give it, which their reads compare first
    bound_[at] = Bound{nb::borrow(name), v};
    bound_stamp_ = dict_stamp(d);
}

SubstitutableExpr *Ctx::learn_node(nb::handle h) {
    SubstitutableExpr *n = native_expr(h);
    if (n) {
        if (!large_ && ++learned_ > kLearnedBeforeLarge) {
            large_.reset(new NodeSlot[size_t(1) << kLargeBits]);
            slots_ = large_.get();
            bits_ = kLargeBits;
        }
        // the newest in the first place, the one it displaces in the second
        NodeSlot *pair = &slots_[node_set(h, bits_)];
        if (pair[1].key.is_valid() && Py_REFCNT(pair[1].key.ptr()) == 1)
            displaced_.push_back(std::move(pair[1].key));
        pair[1] = std::move(pair[0]);
        NodeSlot &slot = pair[0];
        slot.key = nb::borrow(h);
        slot.node = n;
    }
    return n;
}

nb::object Ctx::dense_array(nb::handle name) {
    // (only an exact dict's arrays are kept)
    if (PyObject *arr = kept_array(name))
        return nb::borrow(arr);
    // held: the lookup may run code of other keys, which may assign the field anew
    nb::object held = gv().tensor_data;
    PyObject *td = held.ptr();
    if (!PyDict_CheckExact(td))
        return nb::object();
    const uint64_t stamp = dict_stamp(td);
    const bool kept = stamp != 0 && td == arrays_dict_.ptr() && stamp == arrays_stamp_;
    nb::object arr = dict_get(held, name);
    if (!arr.is_valid())
        return arr;
    // kept while nothing but the host ran for the lookup: a str key, and the dict
    // unchanged and still the data's
    // (nor while a shape is evaluated: its reads are each recorded)
    if (stamp == 0 || !PyUnicode_CheckExact(name.ptr()) || dict_stamp(td) != stamp ||
        gv().tensor_data.ptr() != td || recording)
        return arr;
    if (!kept) {
        for (int k = 0; k < narrays_; ++k)
            arrays_[k] = Kept();
        narrays_ = 0;
        arrays_dict_ = nb::borrow(td);
        arrays_stamp_ = stamp;
    }
    if (narrays_ < kArrays)
        arrays_[narrays_++] = Kept{nb::borrow(name), arr};
    return arr;
}

namespace {
// The element's binding; an unbound element is a key error (UnboundElementError, whose
// text says what is missing), deliberately not a SubstituteError.
Num binding(Element &e, Ctx &ctx) {
    int64_t bound;
    if (ctx.bound_int(e.name.ptr(), bound))
        return Num::of_int(bound);
    ctx.read_opaque();
    // held: the lookup may run code of other keys, which may assign Givens.indices or the
    // element's name anew
    nb::object indices = ctx.gv().indices, name = e.name;
    if (PyDict_CheckExact(indices.ptr())) {
        if (nb::object v = dict_get(indices, name); v.is_valid())
            return Num::of(v);
        static PyObject *unbound = nullptr;
        if (!unbound)
            unbound = nb::object(import("formara_transpiler.exceptions").attr("UnboundElementError"))
                          .release()
                          .ptr();
        PyErr_SetObject(unbound, name.ptr());
        throw nb::python_error();
    }
    return Num::steal(PyObject_GetItem(indices.ptr(), name.ptr()));
}
} // namespace

Poly Element::substitute_poly(nb::handle self, Ctx &ctx) {
    return Poly::of_constant(plain_value(self, ctx));
}

Num Element::plain_value(nb::handle, Ctx &ctx) { return binding(*this, ctx); }

void Element::extract_impl(nb::handle self, nb::handle check, nb::handle out) {
    extract_self(self, check, out);
    extract_child(start, check, out);
    extract_child(end, check, out);
}

namespace {
Py_ssize_t as_ssize(nb::handle v) {
    Py_ssize_t r = PyLong_AsSsize_t(v.ptr());
    if (r == -1 && PyErr_Occurred())
        throw nb::python_error();
    return r;
}
} // namespace

namespace {
template <class W> Py_ssize_t whole_ssize(const WholeNumber &w, W &&what) {
    if (w.big.is_valid())
        raise_substitute_error_as(PyExc_ValueError,
                                  what() + " is " + text_of(w.big) + ", too large for a range");
    return (Py_ssize_t)w.value;
}
} // namespace

std::pair<Py_ssize_t, Py_ssize_t> Element::index_values(Ctx &ctx) {
    // each held while it is substituted, which may assign the element's fields anew
    nb::object start = this->start;
    Num sc = child_constant_num(start, ctx, "element range");
    nb::object end = this->end;
    Num ec = child_constant_num(end, ctx, "element range");
    // a count or range end of 2.5 is a mistake in the data, not a count of 2
    auto what = [&](const char *which, nb::handle node) {
        return std::string("the ") + which + " of element `" + text_of(name) + "` (" +
               text_of(node) + ")";
    };
    auto start_text = [&] { return what("start", start); };
    auto end_text = [&] { return what("end", end); };
    WholeNumber s = whole_number(sc, start_text), e = whole_number(ec, end_text);
    return {whole_ssize(s, start_text), whole_ssize(e, end_text)};
}

std::pair<Py_ssize_t, Py_ssize_t> element_range(nb::handle elem, nb::handle var_map,
                                                nb::handle givens) {
    Ctx ctx(var_map, givens);
    nb::object element = nb::borrow(elem);
    SubstitutableExpr *n = native_expr(element);
    if (n && n->node_kind == NodeKind::Element)
        return static_cast<Element *>(n)->index_values(ctx);
    nb::object r = element.attr("get_index_values")(var_map, givens);
    if (!PyRange_Check(r.ptr())) {
        PyErr_Format(PyExc_TypeError, "get_index_values() returned %.200s, not a range",
                     type_name_of(r).c_str());
        throw nb::python_error();
    }
    nb::object step = r.attr("step");
    if (as_ssize(step) != 1) {
        PyErr_SetString(PyExc_ValueError, "get_index_values() returned a range with a step");
        throw nb::python_error();
    }
    nb::object a = r.attr("start"), b = r.attr("stop");
    return {as_ssize(a), as_ssize(b)};
}

// --- entry points ---------------------------------------------------------------------

nb::object current_bindings(nb::handle givens) {
    Givens *g = nullptr;
    if (nb::try_cast<Givens *>(givens, g) && g)
        return g->indices;
    return givens.attr("indices");
}

nb::object substitute_expr(nb::handle node, nb::handle var_map, nb::handle givens) {
    Ctx ctx(var_map, givens);
    return sub_child(node, ctx);
}

bool substitute_cond(nb::handle c, nb::handle var_map, nb::handle givens) {
    Ctx ctx(var_map, givens);
    nb::object cond = nb::borrow(c);
    if (native_cond(cond))
        return cond_holds(cond, ctx);
    nb::object r = cond.attr("substitute")(var_map, nb::arg("givens") = givens);
    return truth(r);
}

// --- polynomials ----------------------------------------------------------------------

nb::object poly_constant(nb::handle poly) {
    if (SubstitutedExpression *p = poly_ptr(poly))
        return p->constant;
    return poly.attr("constant");
}

nb::object poly_coeff(nb::handle poly) {
    if (SubstitutedExpression *p = poly_ptr(poly))
        return p->coeff.dict();
    return poly.attr("coeff");
}

bool poly_has_terms(nb::handle poly_arg) {
    nb::object poly = nb::borrow(poly_arg);
    if (SubstitutedExpression *p = poly_ptr(poly)) {
        // a coefficient's comparison may run code that reads or changes the polynomial:
        // its terms are looked up again at each entry (read as a dict once it is one)
        for (size_t i = 0;; ++i) {
            const Terms *t = p->coeff.native();
            if (!t)
                break;
            if (i >= t->entries().size())
                return false;
            if (num_is_term(t->entries()[i].value()))
                return true;
        }
    }
    nb::object coeff = poly_coeff(poly);
    PyObject *c = coeff.ptr();
    if (PyDict_Check(c)) {
        if (PyDict_GET_SIZE(c) == 0)
            return false;
        // a coefficient's comparison may change the map: the walk ends as the host's
        // loop would
        return !for_items_while(c, [](nb::handle, nb::handle v) { return !num_is_term(Num::of(v)); });
    }
    nb::object values = coeff.attr("values")();
    for (nb::handle v : values)
        if (num_is_term(Num::of(v)))
            return true;
    return false;
}

nb::object constant_operand(nb::handle poly, const char *operation) {
    if (poly_has_terms(poly))
        raise_substitute_error(std::string(operation) +
                               " needs a constant operand, got an expression with "
                               "decision-variable terms");
    return poly_constant(poly);
}

Num constant_operand(const Poly &poly, const char *operation) {
    if (poly.has_terms())
        raise_substitute_error(std::string(operation) +
                               " needs a constant operand, got an expression with "
                               "decision-variable terms");
    return poly.constant_value();
}

void poly_add_any(nb::handle acc, nb::handle rhs) {
    SubstitutedExpression *a = poly_ptr(acc), *b = poly_ptr(rhs);
    if (a && b) {
        poly_add(*a, *b);
        return;
    }
    acc.attr("add")(rhs);
}

void poly_mul_any(nb::handle acc, nb::handle rhs) {
    SubstitutedExpression *a = poly_ptr(acc), *b = poly_ptr(rhs);
    if (a && b) {
        poly_mul(*a, *b);
        return;
    }
    acc.attr("mul")(rhs);
}

nb::object entry_poly(Py_ssize_t id) {
    nb::object key = checked(PyTuple_New(1));
    PyTuple_SET_ITEM(key.ptr(), 0, checked(PyLong_FromSsize_t(id)).release().ptr());
    nb::object coeff = checked(PyDict_New());
    nb::object one = checked(PyLong_FromLong(1));
    if (PyDict_SetItem(coeff.ptr(), key.ptr(), one.ptr()) < 0)
        throw nb::python_error();
    return make_poly(std::move(coeff), checked(PyLong_FromLong(0)), std::move(one));
}

nb::object int_poly(long value) {
    return make_poly(checked(PyDict_New()), checked(PyLong_FromLong(value)),
                     checked(PyLong_FromLong(0)));
}

bool quick_child(nb::handle child, Ctx &ctx, int depth, Num &out) {
    if (depth >= kQuickDepth)
        return false;
    // neither meeting a node nor a quick value runs code: the parent's hold suffices
    SubstitutableExpr *n = ctx.node(child);
    return n && n->quick_value(ctx, depth + 1, out);
}

namespace {
// child_constant_num of a child that the caller holds.
Num held_constant_num(nb::handle held, Ctx &ctx, const char *operation) {
    // the numbers that subscripts and ranges are made of: same values and errors as their
    // substitution, without a polynomial per node
    if (SubstitutableExpr *n = ctx.node(held)) {
        if (n->node_kind == NodeKind::Element)
            return plain_num_of(n, held, ctx);
        Num quick;
        if (n->quick_value(ctx, 1, quick))
            return quick;
        if (n->plain(ctx.stack()))
            return plain_num_of(n, held, ctx);
    }
    return constant_operand(sub_poly(held, ctx), operation);
}
} // namespace

Num child_constant_num(nb::handle child, Ctx &ctx, const char *operation) {
    nb::object held = nb::borrow(child);
    return held_constant_num(held, ctx, operation);
}

nb::object child_constant(nb::handle child, Ctx &ctx, const char *operation) {
    return child_constant_num(child, ctx, operation).py();
}

namespace {

PyTypeObject *ndarray_type() {
    static PyObject *t = nullptr;
    if (!t)
        t = nb::object(import("numpy").attr("ndarray")).release().ptr();
    return (PyTypeObject *)t;
}

WholeNumber whole_of_int(nb::object i) {
    WholeNumber r;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow)
        r.big = std::move(i);
    else
        r.value = v;
    return r;
}

nb::object whole_object(const WholeNumber &w) {
    return w.big.is_valid() ? w.big : steal_or_throw(PyLong_FromLongLong(w.value));
}

} // namespace

WholeNumber whole_slow(const Num &v, const std::string &what) {
    if (v.tag() == Num::Tag::Float || v.tag() == Num::Tag::F64) {
        double d = v.double_value();
        if (std::isfinite(d) && d == std::trunc(d))
            return whole_of_int(steal_or_throw(PyLong_FromDouble(d)));
        raise_substitute_error_as(PyExc_ValueError,
                                  what + " is " + double_text(d) + ", not a whole number");
    }
    nb::object o = v.py();
    if (PyObject_TypeCheck(o.ptr(), ndarray_type())) {
        // a zero-dimensional array stands for its one value
        nb::object ndim = o.attr("ndim");
        if (PyLong_AsLong(ndim.ptr()) != 0)
            raise_substitute_error_as(PyExc_TypeError,
                                      what + " is an array of shape " +
                                          text_of(o.attr("shape")) + ", not a single number");
        return whole_slow(Num::of(o.attr("item")()), what);
    }
    if (index_like(o))
        return whole_of_int(steal_or_throw(PyNumber_Index(o.ptr())));
    double d;
    if (real_number(o, d)) {
        if (std::isfinite(d) && d == std::trunc(d))
            return whole_of_int(steal_or_throw(PyNumber_Long(o.ptr())));
        raise_substitute_error_as(PyExc_ValueError,
                                  what + " is " + text_of(o) + ", not a whole number");
    }
    raise_substitute_error_as(PyExc_TypeError,
                              what + " is " + kind_text(o) + ", not a single number");
}

std::vector<Num> shape_constants(nb::handle shape, Ctx &ctx, nb::handle name) {
    std::vector<Num> out;
    nb::object items = steal_or_throw(PySequence_Tuple(shape.ptr()));
    for (nb::handle entry : items) {
        if (entry.is_none()) {
            out.push_back(Num::of(entry));
            continue;
        }
        Num c = sub_poly(entry, ctx).constant_value();
        // only a None written in the shape leaves a dimension open, not one read from data
        if (c.tag() == Num::Tag::Obj && c.object() == Py_None)
            raise_substitute_error_as(PyExc_TypeError,
                                      "dimension " + std::to_string(out.size()) + " of `" +
                                          text_of(name) + "` is None, not a single number");
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<int64_t> shape_dims(const std::vector<Num> &constants, nb::handle name) {
    std::vector<int64_t> dims;
    for (size_t k = 0; k < constants.size(); ++k) {
        const Num &c = constants[k];
        if (c.tag() == Num::Tag::Obj && c.object() == Py_None) {
            dims.push_back(-1);
            continue;
        }
        auto what = [&] {
            return "dimension " + std::to_string(k) + " of `" + text_of(name) + "`";
        };
        WholeNumber w = whole_number(c, what);
        if (w.big.is_valid()) // beyond any index: never a bound that refuses one
            w.value = PyObject_RichCompareBool(w.big.ptr(), nb::int_(0).ptr(), Py_LT) == 1
                          ? INT64_MIN
                          : INT64_MAX;
        // a negative length is no shape (and -1 would read as an open dimension)
        if (w.value < 0)
            raise_substitute_error_as(PyExc_ValueError,
                                      what() + " is " + text_of(whole_object(w)) +
                                          ", a negative length");
        dims.push_back(w.value);
    }
    return dims;
}

nb::object dims_tuple(const std::vector<int64_t> &dims) {
    nb::object t = steal_or_throw(PyTuple_New((Py_ssize_t)dims.size()));
    for (size_t k = 0; k < dims.size(); ++k) {
        nb::object d = dims[k] == -1 ? nb::none() : steal_or_throw(PyLong_FromLongLong(dims[k]));
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)k, d.release().ptr());
    }
    return t;
}

IndexTuple index_of(nb::handle subscripts, Ctx &ctx) {
    nb::object seq = nb::borrow(subscripts);
    if (!PyList_CheckExact(seq.ptr())) {
        if (!PyTuple_CheckExact(seq.ptr()))
            ctx.read_opaque();
        seq = checked(PySequence_List(seq.ptr()));
    }
    // a subscript's substitution may run Python code that changes the list: hold items
    Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    // x[i / 2] is a mistake, not x[0]: a subscript must be a whole number
    // (every item is held here: `items` below, or the copy of the list)
    auto whole = [&](nb::handle item) {
        Num k = held_constant_num(item, ctx, "subscript");
        return whole_number(k, [&] { return "subscript " + text_of(item); });
    };
    IndexTuple ix;
    ix.n = (int)n;
    if (n <= IndexTuple::kMax) {
        ix.fits = true;
        // the elements that this substitution bound run no Python code (nor does meeting
        // a node): read in place
        Py_ssize_t first = 0;
        for (; first < n; ++first) {
            int64_t bound;
            if (!bound_element(ctx.node(PyList_GET_ITEM(seq.ptr(), first)), ctx, bound))
                break;
            ix.ids[first] = bound;
        }
        if (first == n)
            return ix;
        nb::object items[IndexTuple::kMax];
        for (Py_ssize_t i = first; i < n; ++i)
            items[i] = nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
        for (Py_ssize_t i = first; i < n; ++i) {
            WholeNumber w = whole(items[i]);
            if (!w.big.is_valid()) {
                ix.ids[i] = w.value;
                continue;
            }
            // keep the big int: the rest of the tuple is made here
            ix.fits = false;
            ix.tuple_ = checked(PyTuple_New(n));
            for (Py_ssize_t j = 0; j < i; ++j)
                PyTuple_SET_ITEM(ix.tuple_.ptr(), j,
                                 checked(PyLong_FromLongLong(ix.ids[j])).release().ptr());
            PyTuple_SET_ITEM(ix.tuple_.ptr(), i, w.big.release().ptr());
            for (Py_ssize_t j = i + 1; j < n; ++j)
                PyTuple_SET_ITEM(ix.tuple_.ptr(), j, whole_object(whole(items[j])).release().ptr());
            break;
        }
        return ix;
    }
    nb::object items = checked(PyList_GetSlice(seq.ptr(), 0, n));
    ix.tuple_ = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(ix.tuple_.ptr(), i,
                         whole_object(whole(PyList_GET_ITEM(items.ptr(), i))).release().ptr());
    return ix;
}

nb::handle IndexTuple::tuple() const {
    if (!tuple_.is_valid()) {
        nb::object t = checked(PyTuple_New(n));
        for (int i = 0; i < n; ++i)
            PyTuple_SET_ITEM(t.ptr(), i, checked(PyLong_FromLongLong(ids[i])).release().ptr());
        tuple_ = std::move(t);
    }
    return tuple_;
}

nb::object index_tuple(nb::handle subscripts, Ctx &ctx) {
    return nb::borrow(index_of(subscripts, ctx).tuple());
}

namespace {
// Whether `d` is an exact dict of str keys only: looking up a str in it runs no code.
bool str_keyed(PyObject *d) {
    if (!PyDict_CheckExact(d))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k))
            return false;
    return true;
}

bool is_sequence(PyObject *o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }
Py_ssize_t sequence_size(PyObject *o) {
    return PyList_CheckExact(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
}
} // namespace

// Mirrors Givens::get_value / get_length and the reads of numpy arrays in place: the name
// looked up in the tensor data, else in the jagged data, then walked down by the index.
void record_read(Ctx &ctx, nb::handle name, const IndexTuple &index, bool length,
                 Py_ssize_t axis) {
    ShapeReads &rec = *ctx.recording;
    // held, as the reads hold them
    nb::object tensor = ctx.gv().tensor_data, jagged = ctx.gv().jagged_data;
    if (!PyUnicode_CheckExact(name.ptr()) || !index.fits || !str_keyed(tensor.ptr())) {
        rec.opaque = true;
        return;
    }
    if (nb::object arr = dict_get(tensor, name); arr.is_valid()) {
        Py_ssize_t len;
        if (length) {
            // an array's lengths change with the array under the name only (its stamp)
            if (!ndarray_length(arr.ptr(), index.ids, index.n, axis, len))
                rec.opaque = true;
            return;
        }
        DataRead r;
        double d;
        if (ndarray_double_at(arr.ptr(), index.ids, index.n, d)) {
            r.kind = DataRead::Kind::Double;
            std::memcpy(&r.value, &d, sizeof d);
        } else if (ndarray_int64_at(arr.ptr(), index.ids, index.n, r.value)) {
            r.kind = DataRead::Kind::Int64;
        } else {
            rec.opaque = true;
            return;
        }
        r.n = index.n;
        std::copy(index.ids, index.ids + index.n, r.at);
        r.held = std::move(arr);
        rec.reads.push_back(std::move(r));
        return;
    }
    // (a jagged length along another axis is refused whatever the data hold)
    if (length && axis != 0)
        return;
    if (!str_keyed(jagged.ptr())) {
        rec.opaque = true;
        return;
    }
    nb::object v = dict_get(jagged, name);
    if (!v.is_valid())
        return; // a missing name, as long as the dicts are unchanged
    for (int k = 0; k < index.n; ++k) {
        PyObject *c = v.ptr();
        if (!is_sequence(c)) {
            rec.opaque = true;
            return;
        }
        DataRead r;
        r.kind = DataRead::Kind::Item;
        r.at[0] = index.ids[k];
        Py_ssize_t size = sequence_size(c);
        int64_t i = r.at[0] < 0 ? r.at[0] + size : r.at[0];
        if (i >= 0 && i < size)
            r.item = nb::borrow(PyList_CheckExact(c) ? PyList_GET_ITEM(c, i) : PyTuple_GET_ITEM(c, i));
        nb::object next = r.item;
        r.held = std::move(v);
        rec.reads.push_back(std::move(r));
        if (!next.is_valid())
            return; // an index outside
        v = std::move(next);
    }
    PyObject *leaf = v.ptr();
    if (length && is_sequence(leaf)) {
        DataRead r;
        r.kind = DataRead::Kind::Length;
        r.value = sequence_size(leaf);
        r.held = std::move(v);
        rec.reads.push_back(std::move(r));
    } else if (length || !(PyFloat_CheckExact(leaf) || PyLong_CheckExact(leaf) || PyBool_Check(leaf))) {
        rec.opaque = true;
    }
}

namespace {
// placeholder_value past the arrays that the substitution keeps
// (the only one while a shape is evaluated: nothing is kept then)
[[gnu::noinline]] Num held_placeholder_value(Ctx &ctx, nb::object name, const IndexTuple &index) {
    if (ctx.recording)
        record_read(ctx, name, index, false, 0);
    if (index.fits)
        if (nb::object arr = ctx.dense_array(name); arr.is_valid()) {
            double v;
            if (ndarray_double_at(arr.ptr(), index.ids, index.n, v))
                return Num::of_f64(v);
            int64_t i;
            if (Num::i64_usable() && ndarray_int64_at(arr.ptr(), index.ids, index.n, i))
                return Num::of_i64(i);
        }
    return Num::of(ctx.gv().get_value(name, index.tuple()));
}
} // namespace

// An array that the substitution keeps is read in place (the reads run no code); any other
// read holds the name, which the code it may run could release.
Num placeholder_value(Ctx &ctx, nb::handle name_h, const IndexTuple &index) {
    if (index.fits)
        if (PyObject *arr = ctx.kept_array(name_h)) {
            double v;
            if (ndarray_double_at(arr, index.ids, index.n, v))
                return Num::of_f64(v);
            int64_t i;
            if (Num::i64_usable() && ndarray_int64_at(arr, index.ids, index.n, i))
                return Num::of_i64(i);
        }
    return held_placeholder_value(ctx, nb::borrow(name_h), index);
}

Py_ssize_t placeholder_length(Ctx &ctx, nb::handle name_h, const IndexTuple &index,
                              Py_ssize_t axis) {
    if (index.fits)
        if (PyObject *arr = ctx.kept_array(name_h)) {
            Py_ssize_t len;
            if (ndarray_length(arr, index.ids, index.n, axis, len))
                return len;
        }
    nb::object name = nb::borrow(name_h);
    if (ctx.recording)
        record_read(ctx, name, index, true, axis);
    if (index.fits)
        if (nb::object arr = ctx.dense_array(name); arr.is_valid()) {
            Py_ssize_t len;
            if (ndarray_length(arr.ptr(), index.ids, index.n, axis, len))
                return len;
        }
    return ctx.gv().get_length(name, index.tuple(), axis);
}

} // namespace ft
