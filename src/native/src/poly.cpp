// In-place arithmetic of SubstitutedExpression over Python dicts keyed by id tuples.
// mul and power run on the native polynomial engine (npoly) whenever it can hold both
// maps; what follows here is the path for maps it cannot (keys that are not ascending
// tuples of ints, maps that are not plain dicts) and add, which must change the
// receiver's dict itself. Coefficients keep the number objects that produced them; two
// exact floats take a double fast path, everything else goes through the host's number
// protocol.
#include "ft/poly.hpp"
#include "ft/npoly.hpp"
#include "ft/pyutil.hpp"
#include <algorithm>
#include <cmath>
#include <vector>

namespace ft {

namespace {

// Snapshot of a mapping's terms, for loops that must not see later changes.
std::vector<std::pair<nb::object, nb::object>> snapshot(nb::handle mapping) {
    std::vector<std::pair<nb::object, nb::object>> out;
    if (PyDict_Check(mapping.ptr()))
        out.reserve((size_t)PyDict_GET_SIZE(mapping.ptr()));
    for_items(mapping, [&](nb::handle k, nb::handle v) {
        out.emplace_back(nb::borrow(k), nb::borrow(v));
    });
    return out;
}

void dict_set(PyObject *d, PyObject *key, PyObject *value) {
    int rc = PyDict_Check(d) ? PyDict_SetItem(d, key, value) : PyObject_SetItem(d, key, value);
    if (rc < 0)
        throw nb::python_error();
}

nb::object py_int(long v) { return steal_or_throw(PyLong_FromLong(v)); }

// w ** 2; a finite float whose square overflows goes through the host's power so that it
// raises OverflowError as the host does, instead of giving inf.
nb::object float_square(nb::handle w) {
    static PyObject *two = PyLong_FromLong(2);
    if (PyFloat_CheckExact(w.ptr())) {
        double v = PyFloat_AS_DOUBLE(w.ptr()), sq = v * v;
        if (std::isfinite(sq) || !std::isfinite(v))
            return steal_or_throw(PyFloat_FromDouble(sq));
    }
    return steal_or_throw(PyNumber_Power(w.ptr(), two, Py_None));
}

} // namespace

nb::object num_add(nb::handle a, nb::handle b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return steal_or_throw(
            PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr())));
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}
nb::object num_mul(nb::handle a, nb::handle b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return steal_or_throw(
            PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) * PyFloat_AS_DOUBLE(b.ptr())));
    return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}
nb::object num_iadd(nb::handle a, nb::handle b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return steal_or_throw(
            PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr())));
    return steal_or_throw(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
}

void dict_accumulate(PyObject *d, PyObject *key, PyObject *value, bool owned) {
    if (PyDict_CheckExact(d)) {
        // a new key is stored by the lookup itself; a key already there is looked up
        // again to store the sum
        nb::object stored; // held: the in-place sum may run host code
        if (dict_store_new(d, key, value, owned, stored))
            return;
        nb::object sum = num_iadd(stored, value);
        if (PyDict_SetItem(d, key, sum.ptr()) < 0)
            throw nb::python_error();
        return;
    }
    nb::object stored = mapping_find(d, key);
    if (stored.is_valid()) {
        nb::object sum = num_iadd(stored, value);
        dict_set(d, key, sum.ptr());
    } else {
        dict_set(d, key, value);
    }
}

nb::object product_key(nb::handle a, nb::handle b) {
    PyObject *ta = a.ptr(), *tb = b.ptr();
    if (PyTuple_CheckExact(ta) && PyTuple_CheckExact(tb)) {
        Py_ssize_t na = PyTuple_GET_SIZE(ta), nb_ = PyTuple_GET_SIZE(tb);
        // small keys: sort (value, object) pairs on the stack
        struct Item { long long v; PyObject *o; };
        Item buf[16];
        std::vector<Item> heap;
        Item *items = buf;
        Py_ssize_t n = na + nb_;
        if (n > 16) {
            heap.resize((size_t)n);
            items = heap.data();
        }
        bool all_int = true;
        for (Py_ssize_t i = 0; i < n && all_int; ++i) {
            PyObject *o = i < na ? PyTuple_GET_ITEM(ta, i) : PyTuple_GET_ITEM(tb, i - na);
            if (!PyLong_CheckExact(o)) {
                all_int = false;
                break;
            }
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) {
                all_int = false;
                break;
            }
            items[i] = {v, o};
        }
        if (all_int) {
            std::sort(items, items + n, [](const Item &x, const Item &y) { return x.v < y.v; });
            PyObject *t = PyTuple_New(n);
            if (!t)
                throw nb::python_error();
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_INCREF(items[i].o);
                PyTuple_SET_ITEM(t, i, items[i].o);
            }
            return nb::steal(t);
        }
    }
    // general keys: tuple(sorted(a + b))
    nb::object joined = steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
    nb::object lst = steal_or_throw(PySequence_List(joined.ptr()));
    if (PyList_Sort(lst.ptr()) < 0)
        throw nb::python_error();
    return steal_or_throw(PyList_AsTuple(lst.ptr()));
}

void poly_add_coeff(SubstitutedExpression &self, nb::handle coeff) {
    // held: the numbers' and keys' code may give the receiver another map meanwhile, and
    // the rest still goes into this one, as `coeff = self.coeff` would in Python
    nb::object d = self.coeff.dict();
    if (d.is(coeff)) {
        // adding a map to itself: double every entry in place, keys keep their places
        for (auto &kv : snapshot(coeff)) {
            interrupt_point();
            dict_accumulate(d.ptr(), kv.first.ptr(), kv.second.ptr());
        }
    } else {
        for_items(coeff, [&](nb::handle k, nb::handle v) { dict_accumulate(d.ptr(), k.ptr(), v.ptr()); });
    }
}

void poly_add_constant(SubstitutedExpression &self, nb::handle constant) {
    nb::object c = self.constant; // held while its __iadd__ may replace the field
    self.constant = num_iadd(c, constant);
}

void poly_add_order(SubstitutedExpression &self, nb::handle order) {
    nb::object mine = self.order; // held while a comparison may replace the field
    int gt = PyObject_RichCompareBool(order.ptr(), mine.ptr(), Py_GT);
    if (gt < 0)
        throw nb::python_error();
    if (gt)
        self.order = nb::borrow(order);
}

void poly_add(SubstitutedExpression &self, nb::handle coeff, nb::handle constant,
              nb::handle order) {
    poly_add_coeff(self, coeff);
    poly_add_constant(self, constant);
    poly_add_order(self, order);
}

namespace {
// Terms [from, end) of `ot` into the Python dict `d`.
void terms_into_dict(nb::handle d, const Terms &ot, size_t from) {
    const auto &es = ot.entries();
    for (size_t i = from; i < es.size(); ++i) {
        interrupt_point();
        const auto &e = es[i];
        nb::object key = terms_key(ot.ids(e), e.len);
        nb::object value = e.value().py();
        dict_accumulate(d.ptr(), key.ptr(), value.ptr(), true);
    }
}

// Adds the terms of `ot` into the receiver's native terms `st` (held by the caller, and
// the receiver's map when the add began). Python code that the arithmetic of
// objects runs (or a signal handler at the Ctrl-C check) may take the receiver's map
// meanwhile: before and after each term the map is checked. A change at the check, before
// the term, leaves the term and the rest to the map that took the place of `st`.
// A map that took the place of `st` (the dict made from it when Python code read it, or its
// copy when Python code added into it) is the one object that a Python add would write
// into: it receives the sum just made, which the change preceded (`coeff[key] += value`
// stores after its __add__), and the rest. A map put in its place otherwise leaves `st` to
// receive the rest: the map the add began with, as in Python.
void add_terms(SubstitutedExpression &self, std::shared_ptr<Terms> &st, const Terms &ot) {
    const auto &es = ot.entries();
    for (size_t i = 0; i < es.size(); ++i) {
        interrupt_point();
        const auto &e = es[i];
        if (__builtin_expect(!self.coeff.is_native(st.get()), 0) &&
            self.coeff.derived_from(st.get())) {
            // a signal handler at the check read the map or added into it: the map that
            // took the place of `st` receives this term and the rest
            if (std::shared_ptr<Terms> next = self.coeff.native_mut_shared()) {
                st = std::move(next);
            } else {
                nb::object d = self.coeff.dict();
                terms_into_dict(d, ot, i);
                return;
            }
        }
        st->accumulate(ot.ids(e), e.len, e.hash, e.value());
        if (__builtin_expect(!self.coeff.is_native(st.get()), 0) &&
            self.coeff.derived_from(st.get())) {
            Num sum = st->at((size_t)st->find(ot.ids(e), e.len, e.hash)).value();
            if (std::shared_ptr<Terms> next = self.coeff.native_mut_shared()) {
                long at = next->find(ot.ids(e), e.len, e.hash);
                if (at >= 0)
                    next->at((size_t)at).set_value(std::move(sum));
                else
                    next->append(ot.ids(e), e.len, e.hash, std::move(sum));
                st = std::move(next);
                continue;
            } else {
                nb::object d = self.coeff.dict();
                nb::object key = terms_key(ot.ids(e), e.len);
                nb::object value = sum.py();
                dict_set(d.ptr(), key.ptr(), value.ptr());
                terms_into_dict(d, ot, i + 1);
            }
            return;
        }
    }
}
} // namespace

void poly_add(SubstitutedExpression &self, const SubstitutedExpression &other) {
    // hold the operand's fields: `other` may be `self`, and Python code run by the
    // numbers' arithmetic may replace them
    nb::object k = other.constant, o = other.order;
    if (std::shared_ptr<const Terms> ot = other.coeff.native_shared()) {
        // (held here, the receiver's terms are a copy when `other` is `self`)
        if (std::shared_ptr<Terms> st = self.coeff.native_mut_shared()) {
            add_terms(self, st, *ot);
        } else {
            // the receiver's dict is the truth: the operand's terms go into it
            nb::object d = self.coeff.dict();
            terms_into_dict(d, *ot, 0);
        }
        poly_add_constant(self, k);
        poly_add_order(self, o);
        return;
    }
    nb::object c = const_cast<SubstitutedExpression &>(other).coeff.dict();
    poly_add(self, c, k, o);
}

namespace {
// The native terms of a map: `native` itself, or those of an exact dict the engine can
// hold (copied into `scratch`); null otherwise.
const Terms *terms_view(const Terms *native, nb::handle dict, Terms &scratch) {
    if (native)
        return native;
    return terms_of_dict(dict, scratch) ? &scratch : nullptr;
}
} // namespace

void poly_mul(SubstitutedExpression &self, nb::handle coeff, nb::handle constant,
              nb::handle order) {
    nb::object a_const = self.constant;
    Terms A_, B_;
    // the receiver's terms held: the arithmetic of objects may run Python code, which may
    // replace the receiver's map meanwhile
    std::shared_ptr<const Terms> a_held = self.coeff.native_shared();
    const Terms *A = a_held.get();
    nb::object a_coeff = A ? nb::object() : self.coeff.dict();
    if (!A)
        A = terms_view(nullptr, a_coeff, A_);
    if (A) {
        const Terms *B = (a_coeff.is_valid() && coeff.is(a_coeff)) ? A : terms_view(nullptr, coeff, B_);
        if (B) {
            Terms N = mul_terms(*A, Num::of(a_const), *B, Num::of(constant));
            self.coeff.set(std::move(N));
            self.constant = constant_mul(Num::of(self.constant), Num::of(constant), true).py();
            self.order = num_add(Num::of(self.order), Num::of(order), true).py();
            return;
        }
        a_coeff = self.coeff.dict();
        a_held.reset();
    }
    bool a_nz = is_nonzero(a_const);
    bool b_nz = is_nonzero(constant);
    nb::object n = steal_or_throw(PyDict_New());
    PyObject *N = n.ptr();
    if (a_nz)
        for_items(coeff, [&](nb::handle k, nb::handle v) {
            nb::object p = num_mul(v, a_const);
            dict_set(N, k.ptr(), p.ptr());
        });
    if (b_nz)
        for_items(a_coeff, [&](nb::handle k, nb::handle v) {
            nb::object p = num_mul(v, constant);
            nb::object stored = dict_get(n, k);
            nb::object s = num_add(p, stored.is_valid() ? stored : nb::handle(float_zero()));
            dict_set(N, k.ptr(), s.ptr());
        });
    auto bterms = snapshot(coeff);
    for_items(a_coeff, [&](nb::handle ka, nb::handle va) {
        for (auto &kv : bterms) {
            interrupt_point();
            nb::object key = product_key(ka, kv.first);
            nb::object p = num_mul(va, kv.second);
            dict_accumulate(N, key.ptr(), p.ptr(), true);
        }
    });
    self.coeff.set(n);
    self.constant = constant_mul(Num::of(self.constant), Num::of(constant), true).py();
    nb::object mine = self.order; // held while its __iadd__ may replace the field
    self.order = num_iadd(mine, order);
}

void poly_mul(SubstitutedExpression &self, const SubstitutedExpression &other) {
    nb::object k = other.constant, o = other.order;
    // both maps' terms held while the numbers' code may replace either map
    std::shared_ptr<const Terms> b_held = other.coeff.native_shared();
    if (const Terms *B = b_held.get()) {
        Terms A_;
        std::shared_ptr<const Terms> a_held = self.coeff.native_shared();
        const Terms *A = a_held.get();
        if (!A) {
            // held while it is read: a signal handler may give the receiver another map
            nb::object a_coeff = self.coeff.dict();
            A = terms_view(nullptr, a_coeff, A_);
        }
        if (A) {
            Terms N = mul_terms(*A, Num::of(self.constant), *B, Num::of(k));
            self.coeff.set(std::move(N));
            self.constant = constant_mul(Num::of(self.constant), Num::of(k), true).py();
            self.order = num_add(Num::of(self.order), Num::of(o), true).py();
            return;
        }
    }
    nb::object c = const_cast<SubstitutedExpression &>(other).coeff.dict();
    poly_mul(self, c, k, o);
}

void poly_power(SubstitutedExpression &self, double x) {
    Py_ssize_t size = self.coeff.size();
    if (size == 0) {
        nb::object ex = steal_or_throw(PyFloat_FromDouble(x));
        nb::object c = self.constant; // held while its __ipow__ may replace the field
        self.constant = steal_or_throw(PyNumber_InPlacePower(c.ptr(), ex.ptr(), Py_None));
        return;
    }
    double n = std::trunc(x);
    if (n == 0.0) {
        self.coeff.set(steal_or_throw(PyDict_New()));
        self.constant = py_int(1);
        self.order = py_int(0);
        return;
    }
    if (!(n >= 2.0))
        return;
    Terms T_;
    std::shared_ptr<const Terms> held = self.coeff.native_shared();
    const Terms *T = held.get();
    if (!T) {
        // held while it is read: a signal handler may give the receiver another map
        nb::object coeff = self.coeff.dict();
        T = terms_view(nullptr, coeff, T_);
    }
    if (T) {
        Poly square = power_terms(*T, Num::of(self.constant), Num::of(self.order), n);
        self.coeff.set(std::move(square.terms));
        self.constant = square.constant.py();
        self.order = square.order.py();
        return;
    }
    nb::object c = self.constant;
    nb::object two = py_int(2);
    auto terms = snapshot(self.coeff.dict());
    nb::object s = steal_or_throw(PyDict_New());
    PyObject *S = s.ptr();
    const size_t m = terms.size();
    for (size_t i = 0; i < m; ++i) {
        nb::handle ki = terms[i].first, wi = terms[i].second;
        nb::object w2 = num_mul(two, wi);
        dict_accumulate(S, ki.ptr(), constant_mul(Num::of(w2), Num::of(c), false, false).py().ptr(),
                        true);
        for (size_t j = i + 1; j < m; ++j) {
            interrupt_point();
            nb::object key = product_key(ki, terms[j].first);
            dict_accumulate(S, key.ptr(), num_mul(w2, terms[j].second).ptr(), true);
        }
        nb::object key = product_key(ki, ki);
        dict_accumulate(S, key.ptr(), float_square(wi).ptr(), true);
    }
    nb::object order = self.order;
    SubstitutedExpression square{
        CoeffMap(s), steal_or_throw(PyNumber_Power(c.ptr(), two.ptr(), Py_None)),
        steal_or_throw(PyNumber_Multiply(two.ptr(), order.ptr()))};
    nb::object big = steal_or_throw(PyLong_FromDouble(n));
    long long count = PyLong_AsLongLong(big.ptr());
    if (count == -1 && PyErr_Occurred())
        throw nb::python_error();
    for (long long k = 2; k < count; ++k)
        poly_mul(square, self);
    self.coeff.set(square.coeff.dict());
    self.constant = square.constant;
    self.order = square.order;
}

} // namespace ft
