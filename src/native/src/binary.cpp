// Native operations on binary models; see binary.hpp.
#include "ft/binary.hpp"
#include "ft/interrupt.hpp"
#include "ft/pyutil.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace ft {

void require_binarizer() { import("formara_transpiler.core.pubo.binarizer"); }

BinaryModel *binary_model_ptr(nb::handle obj) noexcept { return bound_ptr<BinaryModel>(obj); }

std::shared_ptr<const Terms> held_model_terms(nb::handle model) noexcept {
    BinaryModel *m = binary_model_ptr(model);
    return m ? m->coeff.native_shared() : nullptr;
}

nb::object make_binary_model(CoeffMap coeff, nb::object constant) {
    if (!bound_type<BinaryModel>())
        require_binarizer();
    nb::object o = nb::inst_alloc(bound_type<BinaryModel>());
    new (nb::inst_ptr<BinaryModel>(o)) BinaryModel{std::move(coeff), std::move(constant)};
    nb::inst_mark_ready(o);
    return o;
}

namespace {
// The distinct ids of an ascending key, in `out`; their number.
uint32_t distinct_ids(const int64_t *ids, uint32_t len, int64_t *out) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < len; ++i)
        if (n == 0 || out[n - 1] != ids[i])
            out[n++] = ids[i];
    return n;
}
} // namespace

Terms reduce_terms(const Terms &terms) {
    static const Num fzero = Num::of_float(0.0);
    // Only a key with a repeated id can fall on another key. The reduced forms of those
    // keys (few: the squares of single terms, say) are the only keys looked up; every
    // other key is new and is appended as it comes.
    std::vector<int64_t> buf;
    auto room = [&](uint32_t n) {
        if (buf.size() < n)
            buf.resize(n);
        return buf.data();
    };
    Terms targets; // reduced keys of keys with a repeated id; value: unused
    for (const auto &e : terms.entries()) {
        interrupt_point();
        int64_t *key = room(e.len);
        uint32_t n = distinct_ids(terms.ids(e), e.len, key);
        if (n != e.len) {
            uint64_t h = Terms::hash(key, n);
            if (targets.find(key, n, h) < 0)
                targets.append(key, n, h, Num());
        }
    }
    std::vector<long> where(targets.size(), -1); // a target's position in `out`
    Terms out;
    out.reserve_all(terms.size(), terms.id_count());
    for (const auto &e : terms.entries()) {
        interrupt_point();
        int64_t *key = room(e.len);
        uint32_t n = distinct_ids(terms.ids(e), e.len, key);
        uint64_t h = n == e.len ? e.hash : Terms::hash(key, n);
        long t = targets.size() ? targets.find(key, n, h) : -1;
        if (t < 0) {
            out.push(key, n, h, num_add(e.value(), fzero, false));
        } else if (where[(size_t)t] < 0) {
            where[(size_t)t] = (long)out.size();
            out.push(key, n, h, num_add(e.value(), fzero, false));
        } else {
            Terms::Entry &held = out.at((size_t)where[(size_t)t]);
            held.set_value(num_add(e.value(), held.value(), false));
        }
    }
    return out;
}

bool reduces_to_itself(const Terms &terms) {
    for (const auto &e : terms.entries()) {
        const int64_t *ids = terms.ids(e);
        for (uint32_t i = 1; i < e.len; ++i)
            if (ids[i] == ids[i - 1])
                return false;
        const Num v = e.value();
        if (v.tag() != Num::Tag::Float && v.tag() != Num::Tag::F64)
            return false;
        // -0.0 + 0.0 is 0.0; a numpy float64 that is not normal takes numpy's own sum
        double d = v.double_value();
        if (std::signbit(d) && d == 0.0)
            return false;
        if (v.tag() == Num::Tag::F64 && !std::isnormal(d) && d != 0.0)
            return false;
        if (v.tag() == Num::Tag::Float && std::isnan(d))
            return false;
    }
    return true;
}

namespace {
// Every key is one id and no value is an object: the square of such terms is reduced in
// one pass (reduced_linear_square).
bool linear_by_value(const Terms &terms) {
    for (const auto &e : terms.entries())
        if (e.len != 1 || e.value().tag() == Num::Tag::Obj)
            return false;
    return true;
}

// What the power with the exponent 2 and then the reduction give for linear terms
// sum w_i x_i (distinct ids) and the constant c, without the square as a map between.
// The square's keys are, for each i, (i,) from 2 w_i c, the pairs (i, j) of the later
// j, and (i, i) from w_i², which the reduction folds into (i,) in first place: so the
// reduced map is (i,) holding w_i² + (2 w_i c + 0.0), then (i, j) holding 2 w_i w_j + 0.0.
Terms reduced_linear_square(const Terms &terms, const Num &c) {
    static const Num two = Num::of_int(2), fzero = Num::of_float(0.0);
    const auto &es = terms.entries();
    const size_t m = es.size();
    Terms out;
    out.reserve_all(m * (m + 1) / 2, m * m);
    for (size_t i = 0; i < m; ++i) {
        const int64_t a = *terms.ids(es[i]);
        const Num wi = es[i].value();
        const Num w2 = num_mul(two, wi, false);
        const Num linear = num_add(constant_mul(w2, c, false, false), fzero, false);
        out.push(&a, 1, es[i].hash, num_add(num_square(wi), linear, false));
        for (size_t j = i + 1; j < m; ++j) {
            interrupt_point();
            const int64_t b = *terms.ids(es[j]);
            const int64_t key[2] = {std::min(a, b), std::max(a, b)};
            out.push(key, 2, Terms::hash(key, 2),
                     num_add(num_mul(w2, es[j].value(), false), fzero, false));
        }
    }
    return out;
}
} // namespace

Terms squared_terms(const Terms &terms, double c, nb::object &constant) {
    if (linear_by_value(terms)) {
        const Num cn = Num::of_float(c);
        Terms out = reduced_linear_square(terms, cn);
        constant = constant_square(cn).py();
        return out;
    }
    Poly square = power_terms(terms, Num::of_float(c), Num::of_int(1), 2.0);
    constant = square.constant.py();
    return reduce_terms(square.terms);
}

Terms negated_terms(const Terms &terms) {
    static const Num minus_one = Num::of_int(-1);
    Terms out(terms);
    for (size_t i = 0; i < out.size(); ++i) {
        interrupt_point();
        Terms::Entry &v = out.at(i);
        v.set_value(num_mul(v.value(), minus_one, false));
    }
    return out;
}

void check_new_ids(long long first, size_t count) {
    constexpr long long largest = std::numeric_limits<long long>::max();
    if (count == 0 || first <= largest - (long long)std::min<size_t>(count - 1, (size_t)largest))
        return;
    // the last id, first + count - 1, in the host's arbitrary precision
    nb::object last = steal_or_throw(PyNumber_Add(
        py_long(first).ptr(), steal_or_throw(PyLong_FromSize_t(count - 1)).ptr()));
    raise_error(PyExc_OverflowError,
                std::to_string(count) + (count == 1 ? " new id" : " new ids") + " from " +
                    std::to_string(first) + " on would reach " + text_of(nb::str(last)) +
                    ", past the largest id " + std::to_string(largest));
}

} // namespace ft
