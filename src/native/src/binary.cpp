// Native operations on binary models; see binary.hpp.
#include "ft/binary.hpp"

namespace ft {

void require_binarizer() { import("formara_transpiler.core.pubo.binarizer"); }

namespace {
PyTypeObject *model_type() {
    static PyTypeObject *type = nullptr;
    if (!type) {
        nb::handle t = nb::type<BinaryModel>();
        if (t.is_valid())
            type = (PyTypeObject *)t.inc_ref().ptr();
    }
    return type;
}
} // namespace

BinaryModel *binary_model_ptr(nb::handle obj) noexcept {
    PyTypeObject *exact = model_type();
    if (exact && Py_TYPE(obj.ptr()) == exact && nb::inst_ready(obj))
        return nb::inst_ptr<BinaryModel>(obj);
    BinaryModel *p = nullptr;
    if (!obj.is_none() && nb::try_cast<BinaryModel *>(obj, p, false))
        return p;
    return nullptr;
}

nb::object make_binary_model(CoeffMap coeff, nb::object constant) {
    if (!model_type())
        require_binarizer();
    nb::object o = nb::inst_alloc(model_type());
    new (nb::inst_ptr<BinaryModel>(o)) BinaryModel{std::move(coeff), std::move(constant)};
    nb::inst_mark_ready(o);
    return o;
}

Terms reduce_terms(const Terms &terms) {
    static const Num fzero = Num::of_float(0.0);
    Terms out;
    out.reserve(terms.size(), terms.id_count());
    int64_t buf[16];
    std::vector<int64_t> big;
    for (const auto &e : terms.entries()) {
        const int64_t *ids = terms.ids(e);
        int64_t *key = e.len <= 16 ? buf : (big.resize(e.len), big.data());
        uint32_t n = 0;
        for (uint32_t i = 0; i < e.len; ++i)
            if (n == 0 || key[n - 1] != ids[i])
                key[n++] = ids[i];
        uint64_t h = n == e.len ? e.hash : Terms::hash(key, n);
        long at = out.find(key, n, h);
        if (at >= 0) {
            Num &held = out.at((size_t)at).value;
            held = num_add(e.value, held, false);
        } else {
            out.append(key, n, h, num_add(e.value, fzero, false));
        }
    }
    return out;
}

Terms squared_terms(const Terms &terms, double c, nb::object &constant) {
    Poly square = power_terms(terms, Num::of_float(c), Num::of_int(1), 2.0);
    constant = square.constant.py();
    return reduce_terms(square.terms);
}

Terms negated_terms(const Terms &terms) {
    static const Num minus_one = Num::of_int(-1);
    Terms out(terms);
    for (size_t i = 0; i < out.size(); ++i) {
        Num &v = out.at(i).value;
        v = num_mul(v, minus_one, false);
    }
    return out;
}

} // namespace ft
