// Float kernels of polynomial multiplication and squaring; see poly_table.hpp.
#include "poly_table.hpp"
#include <cmath>
#include <cstdint>
#include <vector>

namespace ft::detail {

namespace {

struct Id {
    long long v;
    PyObject *o; // borrowed from an operand's key, which outlives the kernel
};

// The terms of one operand: key ids in a pool, the key object and the coefficient.
struct Terms {
    struct Term {
        uint32_t off, len;
        PyObject *key;
        double w;
    };
    std::vector<Id> pool;
    std::vector<Term> terms;

    // False when some key is not an exact tuple of exact ints within long long, or some
    // coefficient is not an exact float.
    bool read(PyObject *dict) {
        if (!PyDict_CheckExact(dict))
            return false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        terms.reserve((size_t)PyDict_GET_SIZE(dict));
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (!PyFloat_CheckExact(v) || !PyTuple_CheckExact(k))
                return false;
            Py_ssize_t n = PyTuple_GET_SIZE(k);
            uint32_t off = (uint32_t)pool.size();
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *o = PyTuple_GET_ITEM(k, i);
                if (!PyLong_CheckExact(o))
                    return false;
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (overflow || (x == -1 && PyErr_Occurred())) {
                    PyErr_Clear();
                    return false;
                }
                pool.push_back({x, o});
            }
            terms.push_back({off, (uint32_t)n, k, PyFloat_AS_DOUBLE(v)});
        }
        return true;
    }
    const Id *ids(const Term &t) const { return pool.data() + t.off; }
};

// A constant as the double that the host's float arithmetic would convert it to.
bool constant_double(PyObject *c, double &out) {
    if (PyFloat_CheckExact(c)) {
        out = PyFloat_AS_DOUBLE(c);
        return true;
    }
    if (PyLong_CheckExact(c)) {
        out = PyLong_AsDouble(c);
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

// Open-addressing map from id sequences to accumulated doubles, in insertion order.
class TermTable {
  public:
    explicit TermTable(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2)
            cap <<= 1;
        slots_.assign(cap, Slot{0, -1});
        mask_ = cap - 1;
        entries_.reserve(expected);
        pool_.reserve(expected * 2);
    }

    // Adds `value` under the key `ids[0..n)`: a new entry stores `value` itself
    // (or `value + 0.0` when `plus_zero`, as mul's step 2 does), an existing one becomes
    // `value + stored` / `stored + value`; both orders give the same double.
    void gain(const Id *ids, uint32_t n, PyObject *key, double value, bool plus_zero = false) {
        uint64_t h = hash(ids, n);
        size_t s = (size_t)h & mask_;
        while (true) {
            const Slot slot = slots_[s];
            if (slot.entry < 0)
                break;
            // the slot holds the hash, so a probe reads the entry only on a likely match
            if (slot.hash == (uint32_t)(h >> 32)) {
                Entry &en = entries_[(size_t)slot.entry];
                if (en.hash == h && en.len == n && same(pool_.data() + en.off, ids, n)) {
                    en.value += value;
                    return;
                }
            }
            s = (s + 1) & mask_;
        }
        slots_[s] = Slot{(uint32_t)(h >> 32), (int32_t)entries_.size()};
        entries_.push_back({h, (uint32_t)pool_.size(), n, key, plus_zero ? value + 0.0 : value});
        pool_.insert(pool_.end(), ids, ids + n);
        if (entries_.size() * 2 > slots_.size())
            grow();
    }

    nb::object to_dict() const {
        nb::object d = nb::steal(_PyDict_NewPresized((Py_ssize_t)entries_.size()));
        if (!d.is_valid())
            throw nb::python_error();
        for (const Entry &en : entries_) {
            nb::object key;
            if (en.key) {
                key = nb::borrow(en.key);
            } else {
                PyObject *t = PyTuple_New(en.len);
                if (!t)
                    throw nb::python_error();
                for (uint32_t i = 0; i < en.len; ++i) {
                    PyObject *o = pool_[en.off + i].o;
                    Py_INCREF(o);
                    PyTuple_SET_ITEM(t, i, o);
                }
                // a tuple of ints can take part in no cycle: the collector would untrack
                // it on its first pass anyway, and keeping it out spares every pass over
                // the young generation while a large map is built
                PyObject_GC_UnTrack(t);
                key = nb::steal(t);
            }
            nb::object v = nb::steal(PyFloat_FromDouble(en.value));
            if (!v.is_valid() || PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) < 0)
                throw nb::python_error();
        }
        return d;
    }

  private:
    struct Entry {
        uint64_t hash;
        uint32_t off, len;
        PyObject *key; // the operand's key object when the entry was first written under it
        double value;
    };
    std::vector<Id> pool_;
    std::vector<Entry> entries_;
    struct Slot {
        uint32_t hash;
        int32_t entry;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;

    static uint64_t hash(const Id *ids, uint32_t n) {
        uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t x = (uint64_t)ids[i].v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            x ^= x >> 31;
            x *= 0xbf58476d1ce4e5b9ull;
            x ^= x >> 29;
            h ^= x;
        }
        return h;
    }
    static bool same(const Id *a, const Id *b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            if (a[i].v != b[i].v)
                return false;
        return true;
    }
    void grow() {
        std::vector<Slot> slots(slots_.size() * 2, Slot{0, -1});
        size_t mask = slots.size() - 1;
        for (size_t e = 0; e < entries_.size(); ++e) {
            size_t s = (size_t)entries_[e].hash & mask;
            while (slots[s].entry >= 0)
                s = (s + 1) & mask;
            slots[s] = Slot{(uint32_t)(entries_[e].hash >> 32), (int32_t)e};
        }
        slots_.swap(slots);
        mask_ = mask;
    }
};

// The ascending sort of the ids of two keys, into `buf`.
uint32_t product_ids(const Id *a, uint32_t na, const Id *b, uint32_t nb_, std::vector<Id> &buf) {
    uint32_t n = na + nb_;
    buf.resize(n);
    Id *out = buf.data();
    for (uint32_t i = 0; i < na; ++i)
        out[i] = a[i];
    for (uint32_t i = 0; i < nb_; ++i)
        out[na + i] = b[i];
    for (uint32_t i = 1; i < n; ++i) { // keys are short: insertion sort
        Id x = out[i];
        uint32_t j = i;
        while (j > 0 && out[j - 1].v > x.v) {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = x;
    }
    return n;
}

} // namespace

nb::object float_mul_map(nb::handle a_coeff, nb::handle a_const, bool a_nz,
                         nb::handle b_coeff, nb::handle b_const, bool b_nz) {
    double ac = 0.0, bc = 0.0;
    if ((a_nz && !constant_double(a_const.ptr(), ac)) || (b_nz && !constant_double(b_const.ptr(), bc)))
        return nb::object();
    Terms A, B;
    if (!A.read(a_coeff.ptr()) || !B.read(b_coeff.ptr()))
        return nb::object();
    TermTable N(A.terms.size() * B.terms.size() + A.terms.size() + B.terms.size());
    if (a_nz)
        for (auto &t : B.terms)
            N.gain(B.ids(t), t.len, t.key, t.w * ac);
    if (b_nz)
        for (auto &t : A.terms)
            N.gain(A.ids(t), t.len, t.key, t.w * bc, true);
    std::vector<Id> buf;
    for (auto &ta : A.terms)
        for (auto &tb : B.terms) {
            uint32_t n = product_ids(A.ids(ta), ta.len, B.ids(tb), tb.len, buf);
            N.gain(buf.data(), n, nullptr, ta.w * tb.w);
        }
    return N.to_dict();
}

nb::object float_square_map(nb::handle coeff, nb::handle constant) {
    double c;
    if (!constant_double(constant.ptr(), c))
        return nb::object();
    Terms T;
    if (!T.read(coeff.ptr()))
        return nb::object();
    const size_t m = T.terms.size();
    TermTable S(m * (m + 1) / 2 + m);
    std::vector<Id> buf;
    for (size_t i = 0; i < m; ++i) {
        const auto &ti = T.terms[i];
        const double w2 = 2.0 * ti.w;
        S.gain(T.ids(ti), ti.len, ti.key, w2 * c);
        for (size_t j = i + 1; j < m; ++j) {
            const auto &tj = T.terms[j];
            uint32_t n = product_ids(T.ids(ti), ti.len, T.ids(tj), tj.len, buf);
            S.gain(buf.data(), n, nullptr, w2 * tj.w);
        }
        double sq = ti.w * ti.w;
        if (!std::isfinite(sq) && std::isfinite(ti.w))
            return nb::object(); // the host's power raises OverflowError here
        uint32_t n = product_ids(T.ids(ti), ti.len, T.ids(ti), ti.len, buf);
        S.gain(buf.data(), n, nullptr, sq);
    }
    return S.to_dict();
}

} // namespace ft::detail
