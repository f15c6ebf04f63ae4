// The polynomial as substitution builds it in C++: the same terms, constant and order as
// a SubstitutedExpression, combined by the same algorithms in the same insertion orders,
// with no Python object per intermediate result. Numbers keep the type that the host's
// arithmetic would give them; a combination whose result type or value is not certain
// goes through the host's number protocol. A value becomes a Python SubstitutedExpression
// only where Python code needs one (`to_python`).
#pragma once
#include "ft/poly.hpp"
#include "ft/smallvec.hpp"
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace ft {

// A number of a polynomial: a host int within int64, a host float, a numpy float64, a
// numpy int64, or any other object (kept as the object itself).
class Num {
  public:
    // (a term of Terms keeps the tag in Terms::kTagBits bits: at most 8 tags)
    enum class Tag : uint8_t { Int, Float, F64, Obj, I64 };

    Num() : tag_(Tag::Int), i_(0) {}
    static Num of_int(int64_t v) { Num n; n.i_ = v; return n; }
    static Num of_float(double v) { Num n; n.tag_ = Tag::Float; n.d_ = v; return n; }
    static Num of_f64(double v) { Num n; n.tag_ = Tag::F64; n.d_ = v; return n; }
    // A numpy int64 (only where the running numpy's int64 is one we can make and read;
    // see i64_usable).
    static Num of_i64(int64_t v) { Num n; n.tag_ = Tag::I64; n.i_ = v; return n; }
    // Whether numpy int64 values are held by value (checked once against numpy itself).
    static bool i64_usable();
    // The number that `o` is (a borrowed reference).
    static Num of(nb::handle o);
    // Same for a new reference, which it consumes; a null pointer throws the pending error.
    static Num steal(PyObject *o);

    Num(const Num &o) : tag_(o.tag_), i_(o.i_) {
        if (tag_ == Tag::Obj)
            Py_INCREF(o_);
    }
    Num(Num &&o) noexcept : tag_(o.tag_), i_(o.i_) { o.tag_ = Tag::Int; }
    Num &operator=(const Num &o) {
        Num t(o);
        swap(t);
        return *this;
    }
    Num &operator=(Num &&o) noexcept {
        Num t(std::move(o));
        swap(t);
        return *this;
    }
    ~Num() {
        if (tag_ == Tag::Obj)
            Py_DECREF(o_);
    }
    void swap(Num &o) noexcept {
        std::swap(tag_, o.tag_);
        std::swap(i_, o.i_);
    }

    // The value as a tag and 8 bytes, for a holder that keeps the tag apart (a term of
    // Terms): take() hands the bits over with an object's reference and leaves the int
    // 0; of_bits() makes the number of such bits (a new reference for an object).
    uint64_t take() noexcept {
        uint64_t b;
        std::memcpy(&b, &i_, sizeof b);
        tag_ = Tag::Int;
        i_ = 0;
        return b;
    }
    static Num of_bits(Tag t, uint64_t bits) noexcept {
        Num n;
        n.tag_ = t;
        std::memcpy(&n.i_, &bits, sizeof bits);
        if (t == Tag::Obj)
            Py_INCREF(n.o_);
        return n;
    }

    Tag tag() const { return tag_; }
    // The value of an Int or an I64.
    int64_t int_value() const { return i_; }
    double double_value() const { return d_; }
    PyObject *object() const { return o_; }
    // A new Python object of the same type and value.
    nb::object py() const;

  private:
    Tag tag_;
    union {
        int64_t i_;
        double d_;
        PyObject *o_;
    };
};

// a + b / a += b, a * b / a *= b with the host's result types and values.
Num num_add(const Num &a, const Num &b, bool inplace);
Num num_mul(const Num &a, const Num &b, bool inplace);
// The number that stands for `a` in a product with a zero (an absent constant, a
// variable's value 0): `a` itself, but for a float that is not finite (inf, NaN) 1.0 of
// its type and sign, whose product with the zero is the zero that a finite number gives.
Num num_beside_zero(const Num &a);
// a * b where b is a polynomial's constant, and so is a unless `a_constant` is false (a
// coefficient): a zero constant contributes no product term, so a float that is not
// finite beside it gives a zero, not NaN (num_beside_zero). Every other product, a zero
// coefficient's included, is num_mul's.
Num constant_mul(const Num &a, const Num &b, bool inplace, bool a_constant = true);
// float(a) as the host converts a number for a C double.
double num_as_double(const Num &a);
// a ** 2 (the host's power with the int 2).
Num num_square(const Num &a);
// The constant of a polynomial's square: the host's power itself, also for a float (whose
// overflow it raises).
Num constant_square(const Num &c);
// a % b
Num num_mod(const Num &a, const Num &b);
// Truth of a != 0.0 / of a > b / of a < b.
bool num_nonzero(const Num &a);
bool num_gt(const Num &a, const Num &b);
bool num_lt(const Num &a, const Num &b);
// Whether a coefficient counts as a term (not a plain zero; see constant_operand).
bool num_is_term(const Num &a);

// A slot of an open-addressing index over positions in some table: the high half of the
// key's hash beside the position (-1: free), so that a probe reads an entry only on a
// likely match.
struct IndexSlot {
    uint32_t tag;
    int32_t at;
};
// Puts position `at` of a key with hash `hash` into the first free slot of its probe
// sequence (`mask`: the table's size minus one, a power of two).
inline void index_insert(std::vector<IndexSlot> &slots, size_t mask, uint64_t hash, size_t at) {
    size_t s = (size_t)hash & mask;
    while (slots[s].at >= 0)
        s = (s + 1) & mask;
    slots[s] = IndexSlot{(uint32_t)(hash >> 32), (int32_t)at};
}

// Insertion-ordered map from monomial keys (ascending id sequences) to numbers.
class Terms {
  public:
    // Bits of a term's word for its coefficient's tag (every Num::Tag fits).
    static constexpr uint32_t kTagBits = 3;
    // A term: its key's hash, its ids at `off` in the pool, its coefficient. The
    // coefficient's tag shares a word with the key's length, so that a term takes 24
    // bytes (with a Num it took 32); value() and set_value() read and write it.
    class Entry {
      public:
        uint64_t hash;
        uint32_t off;
        uint32_t len : 29;

        Entry(uint64_t h, uint32_t off_, uint32_t n, Num v) noexcept
            : hash(h), off(off_), len(n), tag_((uint32_t)v.tag()), bits_(v.take()) {}
        Entry(const Entry &o) noexcept
            : hash(o.hash), off(o.off), len(o.len), tag_(o.tag_), bits_(o.bits_) {
            if (holds_object())
                Py_INCREF(object());
        }
        Entry(Entry &&o) noexcept
            : hash(o.hash), off(o.off), len(o.len), tag_(o.tag_), bits_(o.bits_) {
            o.tag_ = (uint32_t)Num::Tag::Int;
        }
        Entry &operator=(const Entry &o) noexcept {
            Entry t(o);
            swap(t);
            return *this;
        }
        Entry &operator=(Entry &&o) noexcept {
            Entry t(std::move(o));
            swap(t);
            return *this;
        }
        ~Entry() {
            if (holds_object())
                Py_DECREF(object());
        }

        // The coefficient (a new reference for an object).
        Num value() const noexcept { return Num::of_bits((Num::Tag)tag_, bits_); }
        void set_value(Num v) noexcept {
            PyObject *old = holds_object() ? object() : nullptr;
            tag_ = (uint32_t)v.tag();
            bits_ = v.take();
            Py_XDECREF(old);
        }

      private:
        uint32_t tag_ : kTagBits;
        uint64_t bits_;

        bool holds_object() const { return tag_ == (uint32_t)Num::Tag::Obj; }
        PyObject *object() const {
            PyObject *o;
            std::memcpy(&o, &bits_, sizeof o);
            return o;
        }
        void swap(Entry &o) noexcept {
            std::swap(hash, o.hash);
            std::swap(off, o.off);
            uint32_t l = len, t = tag_;
            len = o.len;
            tag_ = o.tag_;
            o.len = l;
            o.tag_ = t;
            std::swap(bits_, o.bits_);
        }
    };
    // The longest key a term holds.
    static constexpr uint32_t kMaxKey = (1u << 29) - 1;

    size_t size() const { return entries_.size(); }
    // (a range of Entry with size() and [])
    const auto &entries() const { return entries_; }
    Entry &at(size_t i) { return entries_[i]; }
    const int64_t *ids(const Entry &e) const { return pool_.data() + e.off; }
    // The number of ids of all keys together.
    size_t id_count() const { return pool_.size(); }
    // Room for n entries whose keys hold `ids` ids together.
    void reserve(size_t n, size_t ids = 0);
    // Room for n entries holding `ids` ids together, however many (the index grows as
    // needed).
    void reserve_all(size_t n, size_t ids);

    // Position of the key, or -1.
    long find(const int64_t *ids, uint32_t n, uint64_t h) const;
    // Appends a key that is not present.
    void append(const int64_t *ids, uint32_t n, uint64_t h, Num value);
    // The stored value plus `value` (in place) under the key, or `value` appended.
    void accumulate(const int64_t *ids, uint32_t n, uint64_t h, const Num &value);

    static uint64_t hash(const int64_t *ids, uint32_t n);
    // Appends a key that the caller knows is not present, without indexing it: entries
    // pushed so are indexed on the next lookup (or the next batch).
    void push(const int64_t *ids, uint32_t n, uint64_t h, Num value);
    // A batch of lookups against the entries present now, with pushes of new keys in
    // between: returns the number of entries now, the `limit` of find_before.
    size_t begin_batch();
    long find_before(const int64_t *ids, uint32_t n, uint64_t h, size_t limit) const;
    // Frees the lookup index and spare capacity of a finished map; the index is rebuilt
    // on the next lookup.
    void compact();
    // Frees the lookup index only (rebuilt on the next lookup).
    void drop_index();
    // Makes the map the single entry `ids` -> value, in the storage it has.
    void assign_single(const int64_t *ids, uint32_t n, uint64_t h, Num value);
    // Position of the key; when absent, `value` is appended under it first (`added`).
    size_t find_or_append(const int64_t *ids, uint32_t n, uint64_t h, const Num &value,
                          bool &added);
    // Drops the entries from position n on (their index is rebuilt on the next lookup).
    void truncate(size_t n);

  private:
    // one entry of up to two ids inline: most polynomials that substitution makes are one
    // entry or one number
    SmallVec<int64_t, 2> pool_;
    SmallVec<Entry, 1> entries_;
    // open addressing over entries: the high half of the key's hash beside the entry's
    // position, so that a probe reads an entry only on a likely match; empty while the
    // map is small enough to scan
    using Slot = IndexSlot;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t indexed_ = 0; // entries [0, indexed_) have their slot (when there are slots)

    void index(size_t capacity);
    void ensure_index() const;
    void slot_in(size_t entry);
    // Appends the term (ids, n) -> value to the entries and the pool.
    void add_entry(const int64_t *ids, uint32_t n, uint64_t h, Num value);
};
static_assert(sizeof(Terms::Entry) == 24, "a term takes 24 bytes");
static_assert((unsigned)Num::Tag::I64 < (1u << Terms::kTagBits) &&
                  (unsigned)Num::Tag::Obj < (1u << Terms::kTagBits),
              "a term holds every tag of a number");

// A substituted polynomial: native, or a Python polynomial object that Python code (a
// subclass node) returned, which is then used as it is.
struct Poly {
    nb::object py;
    Terms terms;
    Num constant, order;

    bool native() const { return !py.is_valid(); }
    static Poly of_python(nb::object obj);
    // No terms, the constant `c`, order the int 0.
    static Poly of_constant(Num c);
    // The single term (id,) with the int coefficient 1, constant 0 and order 1.
    static Poly entry(int64_t id);
    // The Python SubstitutedExpression (the object itself when the value came from Python);
    // its map stays native until Python code reads it.
    nb::object to_python() const &;
    nb::object to_python() &&;
    // Whether some coefficient counts as a term (num_is_term); reads a Python value too.
    bool has_terms() const;
    // Its constant (the Python value's `constant` field when it came from Python).
    Num constant_value() const;
};

// The terms of a Python map, when the engine can represent them: `map` an exact dict
// whose keys are exact tuples of exact ints within int64 in ascending order. False (and
// `out` unspecified) otherwise. The walk checks for Ctrl-C, where the host runs signal
// handlers: a dict whose size they change stops it with the host's RuntimeError
// ("dictionary changed size during iteration"), as does a handler's own error.
// With `ascending` false any tuple of such ints is taken as it is (a map that is only
// read and summed into, never multiplied).
bool terms_of_dict(nb::handle map, Terms &out, bool ascending = true);
// A new Python dict of the terms in their order (new key tuples, the numbers' objects).
// With `qubo_keys` every one-id key (i,) is written (i, i).
nb::object terms_to_dict(const Terms &terms, bool qubo_keys = false);
// Writes terms into a new Python dict one at a time (as terms_to_dict does): new key
// tuples sharing one int object per id, the numbers' objects as values.
// Int objects for the ids of native terms, for readers that look ids up in Python maps:
// one object per id, made on first use and shared after (ids are dense from 0, so ids up
// to `dense_limit` sit in a vector; others are made at every use).
class IdObjects {
  public:
    explicit IdObjects(int64_t dense_limit) : limit_(dense_limit) {}
    // Room for `more` further ids in the vector.
    void widen(int64_t more) { limit_ += more; }
    // A borrowed reference, valid until the next call.
    PyObject *get(int64_t id) {
        if (id < 0 || id > limit_) {
            apart_ = steal_or_throw(PyLong_FromLongLong(id));
            return apart_.ptr();
        }
        if ((size_t)id >= objects_.size())
            objects_.resize((size_t)id + 1);
        nb::object &o = objects_[(size_t)id];
        if (!o.is_valid())
            o = steal_or_throw(PyLong_FromLongLong(id));
        return o.ptr();
    }

  private:
    int64_t limit_;
    std::vector<nb::object> objects_;
    nb::object apart_;
};

class DictWriter {
  public:
    DictWriter(size_t entries, bool qubo_keys);
    void put(const int64_t *ids, uint32_t n, const Num &value);
    // The key tuple and the value object as put writes them, for a caller that looks a
    // key up before it writes.
    nb::object key(const int64_t *ids, uint32_t n);
    nb::object value_object(const Num &value);
    // Room for `entries` more entries among those whose ids share their int objects.
    void expect(size_t entries) { ids_.widen((int64_t)(4 * entries)); }
    const nb::object &dict() const { return dict_; }

  private:
    PyObject *id_object(int64_t id);
    GcPause pause_;
    nb::object dict_;
    bool qubo_keys_;
    IdObjects ids_;
    // the float objects made last, by value
    struct Recent {
        uint64_t bits = 0;
        Num::Tag tag = Num::Tag::Int;
        nb::object object;
    };
    static constexpr size_t kRecent = 256;
    Recent recent_[kRecent];
};
// The key tuple of `n` ids.
nb::object terms_key(const int64_t *ids, uint32_t n);

// The native terms of the polynomial `poly` while Python code has not read its map, else
// null (also for any other object), held: the readers of compiled polynomials (evaluation,
// the backends, the decoders) walk these when present instead of having the dict made, and
// read the map otherwise. A reader may run Python code while it walks them (a coefficient's
// or a sample value's arithmetic, a call into a solver library), which may read or replace
// the polynomial's map and so drop the terms from it: the held terms stay alive and as they
// are (a change in place copies shared terms first).
inline std::shared_ptr<const Terms> unread_terms_shared(nb::handle poly) {
    SubstitutedExpression *p = poly_ptr(poly);
    return p ? p->coeff.native_shared() : nullptr;
}

// Calls fn(ids, n, value) for every term in map order, with an interrupt point per term.
template <class F> void for_each_term(const Terms &terms, F &&fn) {
    for (const auto &e : terms.entries()) {
        interrupt_point();
        fn(terms.ids(e), e.len, e.value());
    }
}

// Steps 1-3 of mul: the new map of A (constant ac) times B (constant bc). Tests ac, then
// bc, for zero.
Terms mul_terms(const Terms &A, const Num &ac, const Terms &B, const Num &bc);
// Steps 3-5 of power for terms T (constant c, order `order`) and the truncated exponent
// n >= 2: the square, times the receiver n-2 times. Raises OverflowError for an infinite n
// after the square was built.
Poly power_terms(const Terms &T, const Num &c, const Num &order, double n);

// The receiver's in-place add / mul / power, by SubstitutedExpression's algorithms. A
// Python value on either side makes the receiver a Python value and runs the Python
// operation.
void add_into(Poly &acc, const Poly &other);
void mul_into(Poly &acc, const Poly &other);
// The same, free to take the operand's storage.
void mul_into(Poly &acc, Poly &&other);
// One factor of a product as substitution hands it over: a polynomial, or, without one
// being made, what a leaf of the tree gives: a decision variable's entry (the term (id,)
// with the int 1, constant the int 0, order 1) or a number (order 0).
struct Factor {
    enum class Kind : uint8_t { Poly, Entry, Number };
    Kind kind = Kind::Number;
    Poly *poly = nullptr; // Kind::Poly (the product takes its value)
    int64_t id = 0;       // Kind::Entry
    Num number;           // Kind::Number

    static Factor constant(Num n) {
        Factor f;
        f.number = std::move(n);
        return f;
    }
    // The polynomial it stands for (a Poly factor's value is taken).
    Poly take();
};
// factors[0] * factors[1] * ... * factors[count - 1] (count >= 1), left to right: what one
// mul_into per factor gives, with the first factor's value as the receiver.
Poly multiply(Factor *factors, size_t count);
// A sum of sums, sum_i(sum_j(... p ...)), formed with the terms of every level in one
// map. Each inner sum is what add_into would make of its operands in a polynomial of its
// own, which is then added into the sum around it: the same numbers are added in the
// same order (an inner sum's partial values of keys that the levels around it already
// hold are kept apart until it closes), and the terms come in the same order. A Python
// value that arrives turns its level, and then the levels around it, into a polynomial
// of their own, which add_into carries on with.
class NestedSum {
  public:
    // Opens the outermost sum (constant the int 0).
    NestedSum();
    NestedSum(const NestedSum &) = delete;
    NestedSum &operator=(const NestedSum &) = delete;
    // An inner sum starts (constant the int 0, order 0).
    void open();
    // add_into(innermost open sum, p).
    void add(Poly &&p);
    // The innermost sum is added into the one around it.
    void close();
    // The outermost sum, once every inner one is closed.
    Poly finish();

  private:
    // a key that a level around holds, with this level's sum of it so far; `pos`: the
    // size of the map when this level met it first
    struct Logged {
        size_t entry;
        Num partial;
        size_t pos;
    };
    struct Level {
        size_t start = 0; // the keys this level added first sit in the map from here on
        Num constant, order;
        std::vector<Logged> log;
        std::unordered_map<size_t, size_t> logged; // entry -> position in log
        bool apart = false;                        // its own polynomial in `value`
        Poly value;
    };
    Terms map_;
    std::vector<Level> levels_; // [0, depth_) open, the rest kept for their storage
    size_t depth_ = 0;

    Level &push_level();
    // The key's value `v` added into level L (the innermost open one).
    void term(Level &L, const int64_t *ids, uint32_t n, uint64_t h, const Num &v);
    // Level L's partial value of entry e, plus v (or v, first met).
    void log_into(Level &L, size_t e, const Num &v, size_t pos);
    // The innermost open level as a polynomial of its own (its keys leave the map).
    Poly take(Level &L);
};

// Power of a native value (see poly_power).
void power_into(Poly &p, double exponent);

} // namespace ft
