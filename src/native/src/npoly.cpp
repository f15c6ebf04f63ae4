// Numbers and polynomials of substitution in C++; see npoly.hpp.
//
// Which combinations are computed here: int with int (falling back on overflow), int or
// float with float (the host converts the int to the nearest double, as C does), and
// any of these with a numpy float64, which numpy computes in double precision and
// returns as a float64. numpy reports floating-point events (overflow, invalid
// operations, underflow) through its error handling, so a float64 result that is not a
// normal number (or an exact zero of a sum or of a zero factor) is recomputed by numpy.
#include "ft/npoly.hpp"
#include "ft/nodes.hpp"
#include <algorithm>
#include <cmath>
#include <cstring>

namespace ft {

namespace {

nb::object checked(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

// numpy's scalars of float64 and int64: a header and the value, as numpy declares them.
template <class T> struct Scalar {
    PyObject_HEAD
    T value;
};

// The allocator of `type` when its instances are laid out as Scalar<T> (fixed size), else
// null; numpy's own check of the values follows in the callers.
template <class T> allocfunc scalar_alloc(nb::handle type) {
    if (nb::cast<Py_ssize_t>(type.attr("__basicsize__")) != (Py_ssize_t)sizeof(Scalar<T>) ||
        nb::cast<Py_ssize_t>(type.attr("__itemsize__")) != 0)
        return nullptr;
    return (allocfunc)PyType_GetSlot((PyTypeObject *)type.ptr(), Py_tp_alloc);
}

template <class T> PyObject *make_scalar(PyTypeObject *type, allocfunc alloc, T v) {
    PyObject *o = alloc(type, 0);
    if (!o)
        throw nb::python_error();
    ((Scalar<T> *)o)->value = v;
    return o;
}

// numpy.float64, and its allocator when a value written into a Scalar<double> is the one
// numpy and the host read (the type derives from the host float). Found once per module
// copy, never released.
struct F64Type {
    PyTypeObject *type = nullptr;
    allocfunc alloc = nullptr;
};

F64Type &f64() {
    static F64Type t;
    if (!t.type) {
        nb::object cls = import("numpy").attr("float64");
        PyTypeObject *type = (PyTypeObject *)cls.ptr();
        allocfunc alloc = PyType_IsSubtype(type, &PyFloat_Type) ? scalar_alloc<double>(cls) : nullptr;
        if (alloc) {
            const double probe = -1234.5678e-9;
            nb::object made = nb::steal(make_scalar(type, alloc, probe));
            nb::object given = cls(nb::float_(probe));
            if (PyFloat_AsDouble(made.ptr()) != probe ||
                PyObject_RichCompareBool(made.ptr(), given.ptr(), Py_EQ) != 1 ||
                !nb::repr(made).equal(nb::repr(given)))
                alloc = nullptr;
            if (PyErr_Occurred())
                PyErr_Clear();
        }
        t.alloc = alloc;
        t.type = (PyTypeObject *)cls.release().ptr();
    }
    return t;
}

PyObject *new_f64(double v) {
    F64Type &t = f64();
    if (t.alloc)
        return make_scalar(t.type, t.alloc, v);
    nb::object f = checked(PyFloat_FromDouble(v));
    return checked(PyObject_CallOneArg((PyObject *)t.type, f.ptr())).release().ptr();
}

// numpy.int64 when its scalars are laid out as a header and the value (checked against
// numpy: read, made, and combined with host numbers as this file assumes), else null.
struct I64Type {
    bool checked = false;
    PyTypeObject *type = nullptr;
    allocfunc alloc = nullptr;
};

using I64Scalar = Scalar<int64_t>;

I64Type &i64() {
    static I64Type t;
    if (t.checked)
        return t;
    t.checked = true;
    nb::object np = import("numpy");
    nb::object cls = np.attr("int64");
    PyTypeObject *type = (PyTypeObject *)cls.ptr();
    allocfunc alloc = scalar_alloc<int64_t>(cls);
    if (!alloc)
        return t;
    const int64_t probe = -1234567890123456789LL;
    nb::object given = cls(nb::int_(probe));
    if (Py_TYPE(given.ptr()) != type || ((I64Scalar *)given.ptr())->value != probe)
        return t;
    nb::object made = nb::steal(make_scalar(type, alloc, probe));
    // the results this file gives without numpy: int64 with an int or an int64 stays int64,
    // with a float or a float64 becomes float64
    nb::object f64 = np.attr("float64");
    nb::object three = nb::steal(make_scalar(type, alloc, (int64_t)3));
    bool same = PyObject_RichCompareBool(made.ptr(), given.ptr(), Py_EQ) == 1 &&
                nb::str(made).equal(nb::str(given)) &&
                (three + nb::int_(2)).type().is(cls) && (three * three).type().is(cls) &&
                (nb::int_(2) * three).type().is(cls) &&
                (three + nb::float_(0.5)).type().is(f64) &&
                (nb::float_(0.5) * three).type().is(f64) &&
                (three * f64(0.5)).type().is(f64);
    if (PyErr_Occurred())
        PyErr_Clear();
    if (same) {
        t.alloc = alloc;
        t.type = (PyTypeObject *)cls.release().ptr();
    }
    return t;
}

PyTypeObject *i64_type() { return i64().type; }

bool is_int(Num::Tag t) { return t == Num::Tag::Int || t == Num::Tag::I64; }
bool is_real(Num::Tag t) { return t != Num::Tag::Obj; }
double as_double(const Num &n) {
    return is_int(n.tag()) ? (double)n.int_value() : n.double_value();
}

// numpy raises no floating-point event for this float64 result.
bool quiet(double r, bool sum, double a, double b) {
    if (std::isnormal(r))
        return true;
    return r == 0.0 && (sum || a == 0.0 || b == 0.0);
}

[[gnu::noinline]] Num python_binary(const Num &a, const Num &b, binaryfunc plain, binaryfunc inplace,
                  bool use_inplace) {
    nb::object x = a.py(), y = b.py();
    return Num::steal((use_inplace ? inplace : plain)(x.ptr(), y.ptr()));
}

} // namespace

Num Num::of(nb::handle h) {
    PyObject *o = h.ptr();
    if (PyFloat_CheckExact(o))
        return of_float(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow)
            return of_int(v);
    } else if (Py_TYPE(o) == f64().type) {
        return of_f64(PyFloat_AS_DOUBLE(o));
    } else if (PyTypeObject *t = i64_type(); t && Py_TYPE(o) == t) {
        return of_i64(((I64Scalar *)o)->value);
    }
    Num n;
    n.tag_ = Tag::Obj;
    Py_INCREF(o);
    n.o_ = o;
    return n;
}

Num Num::steal(PyObject *o) {
    nb::object keep = checked(o);
    return of(keep);
}

nb::object Num::py() const {
    switch (tag_) {
    case Tag::Int:
        return checked(PyLong_FromLongLong(i_));
    case Tag::Float:
        return checked(PyFloat_FromDouble(d_));
    case Tag::F64:
        return nb::steal(new_f64(d_));
    case Tag::I64:
        return nb::steal(make_scalar(i64().type, i64().alloc, i_));
    default:
        return nb::borrow(o_);
    }
}

bool Num::i64_usable() { return i64_type() != nullptr; }

namespace {
// a (op) b for + and *: `checked_int` is the overflow-checking int operation, `real`
// the double one, `sum` tells which numpy events are possible.
template <class IntOp, class RealOp>
Num arithmetic(const Num &a, const Num &b, bool inplace, IntOp checked_int, RealOp real,
               bool sum, binaryfunc plain, binaryfunc in_place) {
    using T = Num::Tag;
    if (a.tag() == T::Float && b.tag() == T::Float) // the usual case first
        return Num::of_float(real(a.double_value(), b.double_value()));
    if (a.tag() == T::Int && b.tag() == T::Int) {
        int64_t r;
        if (!checked_int(a.int_value(), b.int_value(), &r))
            return Num::of_int(r);
    } else if (a.tag() == T::I64 || b.tag() == T::I64) {
        // numpy int64: with an int or an int64 an int64 (numpy reports and wraps an
        // overflow itself), with a float or a float64 a float64
        if (is_int(a.tag()) && is_int(b.tag())) {
            int64_t r;
            if (!checked_int(a.int_value(), b.int_value(), &r))
                return Num::of_i64(r);
        } else if (is_real(a.tag()) && is_real(b.tag())) {
            double x = as_double(a), y = as_double(b), r = real(x, y);
            if (quiet(r, sum, x, y))
                return Num::of_f64(r);
        }
    } else if (is_real(a.tag()) && is_real(b.tag())) {
        double x = as_double(a), y = as_double(b), r = real(x, y);
        if (a.tag() != T::F64 && b.tag() != T::F64)
            return Num::of_float(r);
        if (quiet(r, sum, x, y))
            return Num::of_f64(r);
    }
    return python_binary(a, b, plain, in_place, inplace);
}
} // namespace

Num num_add(const Num &a, const Num &b, bool inplace) {
    return arithmetic(
        a, b, inplace, [](int64_t x, int64_t y, int64_t *r) { return __builtin_add_overflow(x, y, r); },
        [](double x, double y) { return x + y; }, true, PyNumber_Add, PyNumber_InPlaceAdd);
}

Num num_mul(const Num &a, const Num &b, bool inplace) {
    return arithmetic(
        a, b, inplace, [](int64_t x, int64_t y, int64_t *r) { return __builtin_mul_overflow(x, y, r); },
        [](double x, double y) { return x * y; }, false, PyNumber_Multiply,
        PyNumber_InPlaceMultiply);
}

Num num_beside_zero(const Num &a) {
    if ((a.tag() != Num::Tag::Float && a.tag() != Num::Tag::F64) ||
        std::isfinite(a.double_value()))
        return a;
    const double unit = std::copysign(1.0, a.double_value());
    return a.tag() == Num::Tag::F64 ? Num::of_f64(unit) : Num::of_float(unit);
}

Num constant_mul(const Num &a, const Num &b, bool inplace, bool a_constant) {
    // a constant that is zero (an absent one, mostly) contributes no product: inf * 0
    // would put a NaN where the model has nothing
    const bool a_held = a.tag() == Num::Tag::Float || a.tag() == Num::Tag::F64;
    const bool b_held = b.tag() == Num::Tag::Float || b.tag() == Num::Tag::F64;
    if (a_held && !std::isfinite(a.double_value()) && !num_is_term(b))
        return num_mul(num_beside_zero(a), b, inplace);
    if (a_constant && b_held && !std::isfinite(b.double_value()) && !num_is_term(a))
        return num_mul(a, num_beside_zero(b), inplace);
    return num_mul(a, b, inplace);
}

double num_as_double(const Num &a) {
    switch (a.tag()) {
    case Num::Tag::Int:
    case Num::Tag::I64:
        return (double)a.int_value();
    case Num::Tag::Float:
    case Num::Tag::F64:
        return a.double_value();
    default: {
        double d = PyFloat_AsDouble(a.object());
        if (d == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        return d;
    }
    }
}

Num num_square(const Num &a) {
    if (a.tag() == Num::Tag::Int) {
        int64_t r;
        if (!__builtin_mul_overflow(a.int_value(), a.int_value(), &r))
            return Num::of_int(r);
    } else if (a.tag() == Num::Tag::Float) {
        // a finite float whose square overflows raises the host's OverflowError below
        double v = a.double_value(), sq = v * v;
        if (std::isfinite(sq) || !std::isfinite(v))
            return Num::of_float(sq);
    }
    static PyObject *two = PyLong_FromLong(2);
    nb::object x = a.py();
    return Num::steal(PyNumber_Power(x.ptr(), two, Py_None));
}

Num num_mod(const Num &a, const Num &b) {
    using T = Num::Tag;
    if (a.tag() == T::Int && b.tag() == T::Int) {
        int64_t x = a.int_value(), y = b.int_value();
        if (y != 0 && !(y == -1 && x == INT64_MIN)) {
            int64_t r = x % y;
            if (r != 0 && ((r < 0) != (y < 0)))
                r += y;
            return Num::of_int(r);
        }
    } else if ((a.tag() == T::Float || b.tag() == T::Float) && a.tag() != T::F64 &&
               b.tag() != T::F64 && a.tag() != T::I64 && b.tag() != T::I64 &&
               is_real(a.tag()) && is_real(b.tag())) {
        // the host's float remainder: the sign of the divisor, a signed zero
        double x = as_double(a), y = as_double(b);
        if (y != 0.0) {
            double m = std::fmod(x, y);
            if (m != 0.0) {
                if ((y < 0) != (m < 0))
                    m += y;
            } else {
                m = std::copysign(0.0, y);
            }
            return Num::of_float(m);
        }
    }
    nb::object x = a.py(), y = b.py();
    return Num::steal(PyNumber_Remainder(x.ptr(), y.ptr()));
}

Num constant_square(const Num &c) {
    if (c.tag() == Num::Tag::Int)
        return num_square(c);
    static PyObject *two = PyLong_FromLong(2);
    nb::object cp = c.py();
    return Num::steal(PyNumber_Power(cp.ptr(), two, Py_None));
}

namespace {
// Truth of a != 0 for a number held by value; -1 for an object.
int value_nonzero(const Num &a) {
    switch (a.tag()) {
    case Num::Tag::Int:
    case Num::Tag::I64:
        return a.int_value() != 0;
    case Num::Tag::Float:
    case Num::Tag::F64:
        return a.double_value() != 0.0;
    default:
        return -1;
    }
}
} // namespace

bool num_nonzero(const Num &a) {
    int known = value_nonzero(a);
    if (known >= 0)
        return known == 1;
    static PyObject *zero = PyFloat_FromDouble(0.0);
    int r = PyObject_RichCompareBool(a.object(), zero, Py_NE);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

namespace {
bool compare(const Num &a, const Num &b, int op) {
    using T = Num::Tag;
    if (a.tag() == b.tag() && a.tag() != T::Obj) {
        if (is_int(a.tag()))
            return op == Py_GT ? a.int_value() > b.int_value() : a.int_value() < b.int_value();
        return op == Py_GT ? a.double_value() > b.double_value()
                           : a.double_value() < b.double_value();
    }
    nb::object x = a.py(), y = b.py();
    int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}
} // namespace

bool num_gt(const Num &a, const Num &b) { return compare(a, b, Py_GT); }
bool num_lt(const Num &a, const Num &b) { return compare(a, b, Py_LT); }

bool num_is_term(const Num &a) {
    int known = value_nonzero(a);
    if (known >= 0)
        return known == 1;
    PyObject *v = a.object();
    if (PyLong_CheckExact(v))
        return PyObject_IsTrue(v) == 1;
    static PyObject *zero = PyLong_FromLong(0);
    nb::object ne = checked(PyObject_RichCompare(v, zero, Py_NE));
    int t = PyObject_IsTrue(ne.ptr());
    if (t < 0) {
        // an array coefficient, say: not a plain zero, so it counts as a term
        if (no_single_truth_value())
            return true;
        throw nb::python_error();
    }
    return t == 1;
}

// --- terms ---------------------------------------------------------------------------

namespace {
constexpr size_t kScan = 8; // maps up to this size are searched without an index

// Room for a product key: on the stack for the usual short keys.
class KeyBuffer {
  public:
    int64_t *room(size_t n) {
        if (n <= 16)
            return small_;
        big_.resize(n);
        return big_.data();
    }

  private:
    int64_t small_[16];
    std::vector<int64_t> big_;
};

// Equal id sequences of length n. The empty key may sit in an empty pool, whose data is
// a null pointer that memcmp must not receive.
bool same_ids(const int64_t *a, const int64_t *b, uint32_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(int64_t)) == 0;
}

// The ascending merge of two ascending keys (the sort of their concatenation).
const int64_t *product_ids(const int64_t *a, uint32_t na, const int64_t *b, uint32_t nb_,
                          KeyBuffer &buf) {
    int64_t *out = buf.room(na + nb_);
    std::merge(a, a + na, b, b + nb_, out);
    return out;
}
} // namespace

uint64_t Terms::hash(const int64_t *ids, uint32_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t x = (uint64_t)ids[i] + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        x ^= x >> 31;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 29;
        h ^= x;
    }
    return h;
}

void Terms::reserve(size_t n, size_t ids) {
    // The callers' figures are upper bounds (products that fall on one key count once per
    // pair): past a million entries let the table grow instead of reserving for them all.
    constexpr size_t kMostReserved = size_t(1) << 20;
    if (n > kMostReserved) {
        ids = ids / n * kMostReserved;
        n = kMostReserved;
    }
    entries_.reserve(n);
    pool_.reserve(ids);
    if (n > kScan && slots_.empty())
        index(n * 2);
}

void Terms::compact() {
    drop_index();
    // a copy to give back a little spare room costs more than the room is worth
    if (entries_.capacity() > entries_.size() + entries_.size() / 4 + 16)
        entries_.shrink_to_fit();
    if (pool_.capacity() > pool_.size() + pool_.size() / 4 + 32)
        pool_.shrink_to_fit();
}

void Terms::drop_index() {
    if (slots_.capacity() == 0 && mask_ == 0 && indexed_ == 0)
        return;
    slots_.clear();
    slots_.shrink_to_fit();
    mask_ = 0;
    indexed_ = 0;
}

void Terms::assign_single(const int64_t *ids, uint32_t n, uint64_t h, Num value) {
    // the key may lie in this map's own pool: copy it out before the pool changes
    int64_t key[16];
    std::vector<int64_t> big;
    const int64_t *src = ids;
    if (n <= 16) {
        std::copy(ids, ids + n, key);
        src = key;
    } else {
        big.assign(ids, ids + n);
        src = big.data();
    }
    drop_index();
    entries_.clear();
    pool_.clear();
    add_entry(src, n, h, std::move(value));
}

void Terms::reserve_all(size_t n, size_t ids) {
    entries_.reserve(n);
    pool_.reserve(ids);
}

void Terms::ensure_index() const {
    Terms *self = const_cast<Terms *>(this);
    const size_t size = entries_.size();
    if (slots_.empty()) {
        if (size > kScan)
            self->index(size * 2);
        return;
    }
    if (indexed_ == size)
        return;
    if (size * 2 > slots_.size()) {
        self->index(size * 2);
        return;
    }
    for (size_t e = indexed_; e < size; ++e)
        self->slot_in(e);
    self->indexed_ = size;
}

void Terms::slot_in(size_t e) { index_insert(slots_, mask_, entries_[e].hash, e); }

void Terms::add_entry(const int64_t *ids, uint32_t n, uint64_t h, Num value) {
    // the pool is addressed by 32-bit offsets and a key's length has 29 bits
    if (n > kMaxKey || pool_.size() + n > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many variables in the terms of one polynomial");
        throw nb::python_error();
    }
    entries_.push_back(Entry(h, (uint32_t)pool_.size(), n, std::move(value)));
    pool_.append(ids, n);
}

void Terms::push(const int64_t *ids, uint32_t n, uint64_t h, Num value) {
    add_entry(ids, n, h, std::move(value));
}

size_t Terms::begin_batch() {
    ensure_index();
    return entries_.size();
}

long Terms::find_before(const int64_t *ids, uint32_t n, uint64_t h, size_t limit) const {
    auto same = [&](const Entry &e) {
        return e.hash == h && e.len == n && same_ids(pool_.data() + e.off, ids, n);
    };
    if (slots_.empty()) {
        for (size_t i = 0; i < limit; ++i)
            if (same(entries_[i]))
                return (long)i;
        return -1;
    }
    const uint32_t tag = (uint32_t)(h >> 32);
    for (size_t s = (size_t)h & mask_;; s = (s + 1) & mask_) {
        const Slot slot = slots_[s];
        if (slot.at < 0)
            return -1;
        if (slot.tag == tag && same(entries_[(size_t)slot.at]))
            return slot.at;
    }
}

long Terms::find(const int64_t *ids, uint32_t n, uint64_t h) const {
    ensure_index();
    return find_before(ids, n, h, entries_.size());
}

void Terms::append(const int64_t *ids, uint32_t n, uint64_t h, Num value) {
    ensure_index();
    add_entry(ids, n, h, std::move(value));
    if (!slots_.empty()) {
        if (entries_.size() * 2 > slots_.size()) {
            index(slots_.size() * 2);
        } else {
            slot_in(entries_.size() - 1);
            indexed_ = entries_.size();
        }
    } else if (entries_.size() > kScan) {
        index(entries_.size() * 4);
    }
}

void Terms::accumulate(const int64_t *ids, uint32_t n, uint64_t h, const Num &value) {
    bool added;
    const size_t e = find_or_append(ids, n, h, value, added);
    if (!added) {
        Entry &stored = entries_[e];
        stored.set_value(num_add(stored.value(), value, true));
    }
}

size_t Terms::find_or_append(const int64_t *ids, uint32_t n, uint64_t h, const Num &value,
                             bool &added) {
    ensure_index();
    added = false;
    if (!slots_.empty() && (entries_.size() + 1) * 2 <= slots_.size()) {
        const uint32_t tag = (uint32_t)(h >> 32);
        size_t s = (size_t)h & mask_;
        for (;; s = (s + 1) & mask_) {
            const Slot slot = slots_[s];
            if (slot.at < 0)
                break;
            const Entry &e = entries_[(size_t)slot.at];
            if (slot.tag == tag && e.hash == h && e.len == n &&
                same_ids(pool_.data() + e.off, ids, n))
                return (size_t)slot.at;
        }
        add_entry(ids, n, h, value);
        slots_[s] = Slot{tag, (int32_t)entries_.size() - 1};
        indexed_ = entries_.size();
        added = true;
        return entries_.size() - 1;
    }
    long i = find(ids, n, h);
    if (i >= 0)
        return (size_t)i;
    append(ids, n, h, value);
    added = true;
    return entries_.size() - 1;
}

void Terms::truncate(size_t n) {
    if (n >= entries_.size())
        return;
    pool_.truncate(entries_[n].off);
    entries_.truncate(n);
    drop_index();
}

void Terms::index(size_t capacity) {
    size_t cap = 16;
    while (cap < capacity)
        cap <<= 1;
    slots_.assign(cap, Slot{0, -1});
    mask_ = cap - 1;
    for (size_t e = 0; e < entries_.size(); ++e)
        slot_in(e);
    indexed_ = entries_.size();
}

// --- coefficient maps -------------------------------------------------------------------

CoeffMap::CoeffMap(Terms &&terms) : native_(std::make_shared<Terms>(std::move(terms))) {
    native_->compact();
}

void CoeffMap::set(Terms &&terms) {
    auto fresh = std::make_shared<Terms>(std::move(terms));
    fresh->compact();
    // the old map goes once the new one is in place (its finalizers may read this one)
    nb::object old = std::move(dict_);
    native_.swap(fresh);
    derived_from_ = nullptr;
}

const nb::object &CoeffMap::dict() {
    while (!dict_.is_valid() && native_) {
        // held while the dict is made: its Ctrl-C checks run the host's signal handlers,
        // which may read, replace or add into this very map
        std::shared_ptr<Terms> held = native_;
        nb::object made = terms_to_dict(*held);
        if (native_ != held)
            continue; // a map made or set meanwhile is the one; new terms are made again
        dict_ = std::move(made);
        derived_from_ = held.get();
        native_.reset();
    }
    return dict_;
}

Terms *CoeffMap::native_mut() {
    if (dict_.is_valid() || !native_)
        return nullptr;
    if (native_.use_count() > 1) {
        derived_from_ = native_.get();
        native_ = std::make_shared<Terms>(*native_);
    }
    return native_.get();
}

Py_ssize_t CoeffMap::size() const {
    if (const Terms *t = native())
        return (Py_ssize_t)t->size();
    if (PyDict_Check(dict_.ptr()))
        return PyDict_GET_SIZE(dict_.ptr());
    Py_ssize_t n = PyObject_Length(dict_.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

// --- polynomials ------------------------------------------------------------------------

Poly Poly::of_python(nb::object obj) {
    Poly p;
    p.py = std::move(obj);
    return p;
}

Poly Poly::of_constant(Num c) {
    Poly p;
    p.constant = std::move(c);
    return p;
}

Poly Poly::entry(int64_t id) {
    Poly p;
    p.terms.push(&id, 1, Terms::hash(&id, 1), Num::of_int(1));
    p.order = Num::of_int(1);
    return p;
}

DictWriter::DictWriter(size_t entries, bool qubo_keys)
    : dict_(checked(PyDict_New())), qubo_keys_(qubo_keys),
      ids_((int64_t)(4 * entries + 1024)) {}

PyObject *DictWriter::id_object(int64_t id) {
    // one int object per id, shared by every key that holds it (ids are dense from 0)
    PyObject *o = ids_.get(id);
    Py_INCREF(o);
    return o;
}

nb::object DictWriter::key(const int64_t *ids, uint32_t n) {
    const bool twice = qubo_keys_ && n == 1;
    PyObject *t = PyTuple_New(twice ? 2 : n);
    if (!t)
        throw nb::python_error();
    nb::object key = nb::steal(t);
    for (uint32_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(t, i, id_object(ids[i]));
    if (twice)
        PyTuple_SET_ITEM(t, 1, id_object(ids[0]));
    // a tuple of ints can take part in no cycle: the collector would untrack it on its
    // first pass anyway, and keeping it out spares every pass over the young generation
    // while a large map is built
    PyObject_GC_UnTrack(t);
    return key;
}

[[gnu::flatten]] void DictWriter::put(const int64_t *ids, uint32_t n, const Num &value) {
    interrupt_point();
    nb::object k = key(ids, n);
    nb::object v = value_object(value);
    if (PyDict_SetItem(dict_.ptr(), k.ptr(), v.ptr()) < 0)
        throw nb::python_error();
}

nb::object DictWriter::value_object(const Num &value) {
    // numbers are immutable: a value that recurs (the same weight on every pair of a
    // one-hot constraint, say) is one object, as a hand-written dict would share it
    if (value.tag() != Num::Tag::Float && value.tag() != Num::Tag::F64)
        return value.py();
    uint64_t bits;
    double d = value.double_value();
    std::memcpy(&bits, &d, sizeof bits);
    uint64_t h = (bits ^ (bits >> 29)) * 0xbf58476d1ce4e5b9ull;
    Recent &slot = recent_[(h >> 56) & (kRecent - 1)];
    if (slot.object.is_valid() && slot.bits == bits && slot.tag == value.tag())
        return slot.object;
    slot = Recent{bits, value.tag(), value.py()};
    return slot.object;
}

nb::object terms_to_dict(const Terms &terms, bool qubo_keys) {
    DictWriter out(terms.size(), qubo_keys);
    for (const auto &e : terms.entries())
        out.put(terms.ids(e), e.len, e.value());
    return out.dict();
}

nb::object terms_key(const int64_t *ids, uint32_t n) {
    nb::object t = checked(PyTuple_New(n));
    for (uint32_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(t.ptr(), i, checked(PyLong_FromLongLong(ids[i])).release().ptr());
    return t;
}

bool terms_of_dict(nb::handle map, Terms &out, bool ascending) {
    // held: the Ctrl-C check runs the host's signal handlers, which may drop the dict
    // from wherever the caller read it
    nb::object held = nb::borrow(map);
    PyObject *d = held.ptr();
    if (!PyDict_CheckExact(d))
        return false;
    out = Terms();
    out.reserve((size_t)PyDict_GET_SIZE(d), (size_t)PyDict_GET_SIZE(d));
    KeyBuffer buf;
    Py_ssize_t pos = 0;
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k))
            return false;
        Py_ssize_t n = PyTuple_GET_SIZE(k);
        int64_t *ids = buf.room((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *o = PyTuple_GET_ITEM(k, i);
            if (!PyLong_CheckExact(o))
                return false;
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            // products merge keys, which the sort of a concatenation equals only for
            // ascending ones
            if (overflow || (ascending && i > 0 && x < ids[i - 1]))
                return false;
            ids[i] = x;
        }
        // (the first number that is no host int or float has numpy's types looked up, an
        // import that may run code: the value is held meanwhile)
        out.append(ids, (uint32_t)n, Terms::hash(ids, (uint32_t)n), Num::of(nb::borrow(v)));
        // the entry is read: the check comes after it, with nothing borrowed left
        interrupt_point();
        if (PyDict_GET_SIZE(d) != size) {
            // changed by code run meanwhile: stopped as the host's own loop stops
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw nb::python_error();
        }
    }
    return true;
}

nb::object Poly::to_python() const & {
    if (!native())
        return py;
    return make_poly(Terms(terms), constant.py(), order.py());
}

nb::object Poly::to_python() && {
    if (!native())
        return py;
    return make_poly(std::move(terms), constant.py(), order.py());
}

bool Poly::has_terms() const {
    if (!native())
        return poly_has_terms(py);
    for (const auto &e : terms.entries())
        if (num_is_term(e.value()))
            return true;
    return false;
}

Num Poly::constant_value() const {
    if (!native())
        return Num::of(poly_constant(py));
    return constant;
}

void add_into(Poly &acc, const Poly &other) {
    if (!acc.native() || !other.native()) {
        nb::object a = std::move(acc).to_python();
        nb::object b = other.to_python();
        acc = Poly::of_python(a);
        poly_add_any(a, b);
        return;
    }
    for (const auto &e : other.terms.entries()) {
        interrupt_point();
        acc.terms.accumulate(other.terms.ids(e), e.len, e.hash, e.value());
    }
    acc.constant = num_add(acc.constant, other.constant, true);
    if (num_gt(other.order, acc.order))
        acc.order = other.order;
}

namespace {
// mul_terms once the constants were tested for zero (a_nz: ac is nonzero, b_nz: bc).
[[gnu::noinline]] Terms mul_terms_tested(const Terms &A, const Num &ac, bool a_nz, const Terms &B, const Num &bc,
                       bool b_nz) {
    Terms N;
    N.reserve(A.size() * B.size() + (a_nz ? B.size() : 0) + (b_nz ? A.size() : 0),
              A.id_count() * B.size() + B.id_count() * A.size() + A.id_count() + B.id_count());
    if (a_nz)
        for (const auto &e : B.entries()) {
            interrupt_point_sized(e.len);
            N.append(B.ids(e), e.len, e.hash, num_mul(e.value(), ac, false));
        }
    if (b_nz) {
        static const Num fzero = Num::of_float(0.0);
        for (const auto &e : A.entries()) {
            interrupt_point_sized(e.len);
            Num p = num_mul(e.value(), bc, false);
            long i = N.find(A.ids(e), e.len, e.hash);
            if (i >= 0) {
                Terms::Entry &stored = N.at((size_t)i);
                stored.set_value(num_add(p, stored.value(), false));
            } else {
                N.append(A.ids(e), e.len, e.hash, num_add(p, fzero, false));
            }
        }
    }
    KeyBuffer buf;
    for (const auto &ea : A.entries())
        for (const auto &eb : B.entries()) {
            uint32_t n = ea.len + eb.len;
            interrupt_point_sized(n);
            const int64_t *key = product_ids(A.ids(ea), ea.len, B.ids(eb), eb.len, buf);
            N.accumulate(key, n, Terms::hash(key, n),
                         num_mul(ea.value(), eb.value(), false));
        }
    return N;
}
} // namespace

Terms mul_terms(const Terms &A, const Num &ac, const Terms &B, const Num &bc) {
    bool a_nz = num_nonzero(ac);
    bool b_nz = num_nonzero(bc);
    return mul_terms_tested(A, ac, a_nz, B, bc, b_nz);
}

void mul_into(Poly &acc, const Poly &other) {
    if (!acc.native() || !other.native()) {
        nb::object a = std::move(acc).to_python();
        nb::object b = other.to_python();
        acc = Poly::of_python(a);
        poly_mul_any(a, b);
        return;
    }
    // a factor without terms scales the other's terms in place: the values and order
    // that mul_terms gives (both constants tested for zero, in its order), without a new map
    if (other.terms.size() == 0) {
        static const Num fzero = Num::of_float(0.0);
        num_nonzero(acc.constant);
        if (num_nonzero(other.constant)) {
            for (size_t i = 0; i < acc.terms.size(); ++i) {
                Terms::Entry &v = acc.terms.at(i);
                v.set_value(num_add(num_mul(v.value(), other.constant, false), fzero, false));
            }
        } else {
            acc.terms = Terms();
        }
    } else if (acc.terms.size() == 1 && other.terms.size() == 1) {
        // one term times one term: what mul_terms gives, in the receiver's storage
        const auto &ea = acc.terms.entries()[0];
        const auto &eb = other.terms.entries()[0];
        bool a_nz = num_nonzero(acc.constant);
        bool b_nz = num_nonzero(other.constant);
        if (a_nz || b_nz) {
            acc.terms = mul_terms_tested(acc.terms, acc.constant, a_nz, other.terms,
                                         other.constant, b_nz);
        } else {
            KeyBuffer buf;
            uint32_t n = ea.len + eb.len;
            const int64_t *key =
                product_ids(acc.terms.ids(ea), ea.len, other.terms.ids(eb), eb.len, buf);
            Num v = num_mul(ea.value(), eb.value(), false);
            acc.terms.assign_single(key, n, Terms::hash(key, n), std::move(v));
        }
    } else {
        acc.terms = mul_terms(acc.terms, acc.constant, other.terms, other.constant);
    }
    acc.constant = constant_mul(acc.constant, other.constant, true);
    acc.order = num_add(acc.order, other.order, true);
}

[[gnu::noinline]] void mul_into(Poly &acc, Poly &&other) {
    if (acc.native() && other.native() && acc.terms.size() == 0 && other.terms.size() > 0) {
        // a constant times a polynomial: the operand's terms times the constant (scaled in
        // the receiver, which a failure leaves to be dropped with the operand)
        if (num_nonzero(acc.constant)) {
            num_nonzero(other.constant);
            acc.terms = std::move(other.terms);
            for (size_t i = 0; i < acc.terms.size(); ++i) {
                Terms::Entry &v = acc.terms.at(i);
                v.set_value(num_mul(v.value(), acc.constant, false));
            }
        } else {
            num_nonzero(other.constant);
            acc.terms = Terms();
        }
        acc.constant = constant_mul(acc.constant, other.constant, true);
        acc.order = num_add(acc.order, other.order, true);
        return;
    }
    mul_into(acc, static_cast<const Poly &>(other));
}

[[gnu::noinline]] Poly Factor::take() {
    switch (kind) {
    case Kind::Poly:
        return std::move(*poly);
    case Kind::Entry:
        return Poly::entry(id);
    default:
        return Poly::of_constant(number);
    }
}

// (compiled with every call inlined but for the general product's: a product of a few
// factors makes a few small calls per factor)
[[gnu::flatten]] Poly multiply(Factor *fs, size_t count) {
    // While the product has at most one term and each factor too, mul_into's cases reduce
    // to arithmetic on that term: it is carried here as (key, value) beside the constant
    // and the order. The same numbers are tested for zero, multiplied and added in the
    // same order as by one mul_into per factor.
    static const Num fzero = Num::of_float(0.0), int0 = Num::of_int(0), int1 = Num::of_int(1);
    auto small = [](const Factor &f) {
        return f.kind != Factor::Kind::Poly || (f.poly->native() && f.poly->terms.size() <= 1);
    };
    KeyBuffer key, next;
    uint32_t n = 0;
    bool has = false;
    Num value, c, order;
    // factor f's term (ids, len, value), constant and order
    const int64_t *f_ids = nullptr;
    uint32_t f_len = 0;
    Num f_value;
    const Num *f_c = nullptr, *f_order = nullptr;
    auto view = [&](Factor &f) {
        switch (f.kind) {
        case Factor::Kind::Entry:
            f_ids = &f.id;
            f_len = 1;
            f_value = Num::of_int(1);
            f_c = &int0;
            f_order = &int1;
            return true;
        case Factor::Kind::Number:
            f_c = &f.number;
            f_order = &int0;
            return false;
        default: {
            const Poly &p = *f.poly;
            f_c = &p.constant;
            f_order = &p.order;
            if (p.terms.size() == 0)
                return false;
            const auto &e = p.terms.entries()[0];
            f_ids = p.terms.ids(e);
            f_len = e.len;
            f_value = e.value();
            return true;
        }
        }
    };
    size_t i = 0;
    Poly acc;
    bool general = !small(fs[0]);
    if (general) {
        acc = fs[0].take();
        i = 1;
    } else {
        has = view(fs[0]);
        if (has) {
            n = f_len;
            std::copy(f_ids, f_ids + n, key.room(n));
            value = f_value;
        }
        c = *f_c;
        order = *f_order;
        for (i = 1; i < count && small(fs[i]); ++i) {
            Factor &f = fs[i];
            const bool f_has = view(f);
            // the key so far is copied once per factor: a long one counts (ordinary
            // products of a few short factors skip the count)
            if (n >= 32)
                interrupt_point_sized(n);
            if (!has && f_has) {
                // a constant times a one-term polynomial
                if (num_nonzero(c)) {
                    num_nonzero(*f_c);
                    n = f_len;
                    std::copy(f_ids, f_ids + n, key.room(n));
                    value = num_mul(f_value, c, false);
                    has = true;
                } else {
                    num_nonzero(*f_c);
                }
            } else if (!f_has) {
                // a factor without terms scales the term
                num_nonzero(c);
                if (num_nonzero(*f_c)) {
                    if (has)
                        value = num_add(num_mul(value, *f_c, false), fzero, false);
                } else {
                    has = false;
                }
            } else {
                const bool a_nz = num_nonzero(c);
                const bool b_nz = num_nonzero(*f_c);
                if (a_nz || b_nz) {
                    // several terms: the general product, with the tests made
                    Terms a, b;
                    a.push(key.room(n), n, Terms::hash(key.room(n), n), std::move(value));
                    b.push(f_ids, f_len, Terms::hash(f_ids, f_len), f_value);
                    acc.terms = mul_terms_tested(a, c, a_nz, b, *f_c, b_nz);
                    general = true;
                } else {
                    const int64_t *k = key.room(n);
                    int64_t *out = next.room(n + f_len);
                    std::merge(k, k + n, f_ids, f_ids + f_len, out);
                    n += f_len;
                    std::copy(out, out + n, key.room(n));
                    value = num_mul(value, f_value, false);
                }
            }
            c = constant_mul(c, *f_c, true);
            order = num_add(order, *f_order, true);
            if (general) {
                ++i;
                break;
            }
        }
        if (!general && has) {
            const int64_t *k = key.room(n);
            acc.terms.push(k, n, Terms::hash(k, n), std::move(value));
        }
        acc.constant = std::move(c);
        acc.order = std::move(order);
    }
    for (; i < count; ++i)
        mul_into(acc, fs[i].take());
    return acc;
}

// --- sums of sums -----------------------------------------------------------------------

NestedSum::NestedSum() { push_level(); }

NestedSum::Level &NestedSum::push_level() {
    if (depth_ == levels_.size())
        levels_.emplace_back();
    Level &L = levels_[depth_++];
    L.start = map_.size();
    L.constant = Num::of_int(0);
    L.order = Num::of_int(0);
    L.log.clear();
    L.logged.clear();
    L.apart = false;
    L.value = Poly();
    return L;
}

void NestedSum::open() { push_level(); }

[[gnu::noinline]] void NestedSum::log_into(Level &L, size_t e, const Num &v, size_t pos) {
    auto found = L.logged.find(e);
    if (found != L.logged.end()) {
        Logged &g = L.log[found->second];
        g.partial = num_add(g.partial, v, true);
        return;
    }
    L.logged.emplace(e, L.log.size());
    L.log.push_back(Logged{e, v, pos});
}

void NestedSum::term(Level &L, const int64_t *ids, uint32_t n, uint64_t h, const Num &v) {
    bool added;
    const size_t e = map_.find_or_append(ids, n, h, v, added);
    if (added)
        return;
    if (e >= L.start) {
        // a key this level added first: its value is this level's own
        Terms::Entry &stored = map_.at(e);
        stored.set_value(num_add(stored.value(), v, true));
        return;
    }
    log_into(L, e, v, map_.size());
}

// (compiled with its calls inlined but for the rare ones: one call per term of a sum)
[[gnu::flatten]] void NestedSum::add(Poly &&p) {
    Level &L = levels_[depth_ - 1];
    if (!L.apart && !p.native()) {
        L.value = take(L);
        L.apart = true;
    }
    if (L.apart) {
        add_into(L.value, p);
        return;
    }
    for (const auto &e : p.terms.entries()) {
        interrupt_point();
        term(L, p.terms.ids(e), e.len, e.hash, e.value());
    }
    L.constant = num_add(L.constant, p.constant, true);
    if (num_gt(p.order, L.order))
        L.order = p.order;
}

[[gnu::noinline]] Poly NestedSum::take(Level &L) {
    // the level's terms in the order it met them: its own keys (the map from L.start on)
    // with the logged ones among them where they were met
    Poly p;
    Terms &t = p.terms;
    const auto &es = map_.entries();
    const size_t end = map_.size();
    t.reserve_all(end - L.start + L.log.size(), 0);
    size_t next = L.start;
    auto own_until = [&](size_t limit) {
        for (; next < limit && next < end; ++next) {
            const auto &e = es[next];
            t.push(map_.ids(e), e.len, e.hash, e.value());
        }
    };
    for (const Logged &g : L.log) {
        own_until(g.pos);
        const auto &e = es[g.entry];
        t.push(map_.ids(e), e.len, e.hash, g.partial);
    }
    own_until(end);
    map_.truncate(L.start);
    L.log.clear();
    L.logged.clear();
    p.constant = L.constant;
    p.order = L.order;
    return p;
}

void NestedSum::close() {
    Level &L = levels_[depth_ - 1];
    Level &P = levels_[depth_ - 2];
    if (L.apart || P.apart) {
        Poly v = L.apart ? std::move(L.value) : take(L);
        L.value = Poly();
        --depth_;
        add(std::move(v));
        return;
    }
    // add_into(P, L): the keys P holds receive L's values in L's order; the others are
    // P's from now on (those L added first are in the map already)
    for (const Logged &g : L.log) {
        interrupt_point();
        if (g.entry >= P.start) {
            Terms::Entry &stored = map_.at(g.entry);
            stored.set_value(num_add(stored.value(), g.partial, true));
        } else {
            log_into(P, g.entry, g.partial, g.pos);
        }
    }
    P.constant = num_add(P.constant, L.constant, true);
    if (num_gt(L.order, P.order))
        P.order = L.order;
    L.log.clear();
    L.logged.clear();
    --depth_;
}

Poly NestedSum::finish() {
    Level &L = levels_[0];
    depth_ = 0;
    if (L.apart)
        return std::move(L.value);
    Poly p;
    p.terms = std::move(map_);
    p.constant = std::move(L.constant);
    p.order = std::move(L.order);
    return p;
}

Poly power_terms(const Terms &T, const Num &c, const Num &order, double n) {
    const Num two = Num::of_int(2);
    const auto &es = T.entries();
    const size_t m = es.size();
    Poly square;
    // Keys of one id each (a linear polynomial) give only new keys: (i,), the pairs and
    // (i, i) are all distinct, so the square's terms are appended without lookups.
    bool linear = true;
    for (const auto &e : es)
        linear = linear && e.len == 1;
    if (linear)
        square.terms.reserve_all(m * (m + 1) / 2 + m, m * (m + 1) + m);
    else
        square.terms.reserve(m * (m + 1) / 2 + m, (m + 2) * T.id_count());
    auto put = [&](const int64_t *key, uint32_t len, uint64_t h, const Num &value) {
        if (linear)
            square.terms.push(key, len, h, value);
        else
            square.terms.accumulate(key, len, h, value);
    };
    KeyBuffer buf;
    for (size_t i = 0; i < m; ++i) {
        const auto &ti = es[i];
        const int64_t *ki = T.ids(ti);
        Num w2 = num_mul(two, ti.value(), false);
        put(ki, ti.len, ti.hash, constant_mul(w2, c, false, false));
        for (size_t j = i + 1; j < m; ++j) {
            const auto &tj = es[j];
            uint32_t len = ti.len + tj.len;
            interrupt_point_sized(len);
            const int64_t *key = product_ids(ki, ti.len, T.ids(tj), tj.len, buf);
            put(key, len, Terms::hash(key, len), num_mul(w2, tj.value(), false));
        }
        uint32_t len = 2 * ti.len;
        interrupt_point_sized(len);
        const int64_t *key = product_ids(ki, ti.len, ki, ti.len, buf);
        put(key, len, Terms::hash(key, len), num_square(ti.value()));
    }
    square.constant = constant_square(c);
    square.order = num_mul(two, order, false);
    nb::object big = checked(PyLong_FromDouble(n));
    long long count = PyLong_AsLongLong(big.ptr());
    if (count == -1 && PyErr_Occurred())
        throw nb::python_error();
    for (long long k = 2; k < count; ++k) {
        square.terms = mul_terms(square.terms, square.constant, T, c);
        square.constant = constant_mul(square.constant, c, true);
        square.order = num_add(square.order, order, true);
    }
    return square;
}

void power_into(Poly &p, double x) {
    if (p.terms.size() == 0) {
        nb::object c = p.constant.py();
        nb::object ex = checked(PyFloat_FromDouble(x));
        p.constant = Num::steal(PyNumber_InPlacePower(c.ptr(), ex.ptr(), Py_None));
        return;
    }
    double n = std::trunc(x);
    if (n == 0.0) {
        p.terms = Terms();
        p.constant = Num::of_int(1);
        p.order = Num::of_int(0);
        return;
    }
    if (!(n >= 2.0))
        return;
    Poly square = power_terms(p.terms, p.constant, p.order, n);
    p.terms = std::move(square.terms);
    p.constant = std::move(square.constant);
    p.order = std::move(square.order);
}

} // namespace ft
