// The substitutable tree in C++: the node base classes shared by every node module, and
// the entry points through which the compiler, the evaluation and the backends
// substitute and search trees. Between two of our own nodes a substitution is a direct
// virtual call; an instance of a Python subclass (which may override `_substitute`,
// `extract`, `get_index_values`...) is always reached through its Python methods.
#pragma once
#include "ft/givens.hpp"
#include "ft/interop.hpp"
#include "ft/npoly.hpp"
#include "ft/poly.hpp"
#include "ft/stack.hpp"
#include "ft/varmap.hpp"
#include <nanobind/stl/string.h>
#include <memory>
#include <utility>
#include <vector>

namespace ft {

// --- entry points ----------------------------------------------------------------

// node.substitute(var_map, givens): the node's SubstitutedExpression, with the usual
// breadcrumb on a SubstituteError.
nb::object substitute_expr(nb::handle node, nb::handle var_map, nb::handle givens);

// cond.substitute(var_map, givens=givens) tested for truth.
bool substitute_cond(nb::handle cond, nb::handle var_map, nb::handle givens);

// The element bindings that `givens` holds now (Givens.indices): code run by a
// substitution may have put another dict there, which the next binding must go to.
nb::object current_bindings(nb::handle givens);

// Element.get_index_values as a half-open C++ range [first, second).
std::pair<Py_ssize_t, Py_ssize_t> element_range(nb::handle element, nb::handle var_map,
                                                nb::handle givens);

struct SubstitutableExpr;

// --- substitution context ----------------------------------------------------------

// How the walks name themselves when the stack runs low (check_stack).
inline constexpr const char *kSubstituting = "while substituting an expression";
inline constexpr const char *kExtracting = "while extracting nodes";

// The two arguments of one substitution, with their C++ records unwrapped on first use.
struct Ctx {
    nb::handle vm_h, gv_h;
    VariableMap *vm_ = nullptr;
    Givens *gv_ = nullptr;

    Ctx(nb::handle vm, nb::handle gv) : vm_h(vm), gv_h(gv) {}
    // What cannot be read again without running code was read (Ctx::recording).
    void read_opaque() {
        if (recording)
            recording->opaque = true;
    }
    // One level deeper into the tree: RecursionError when the stack runs low.
    void check_stack() const { ft::check_stack(stack_, kSubstituting); }
    const StackBounds &stack() const { return stack_; }
    // (its node table may point into itself)
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    VariableMap &vm() {
        if (!vm_)
            vm_ = unwrap<VariableMap>(vm_h, "VariableMap");
        return *vm_;
    }
    Givens &gv() {
        if (!gv_)
            gv_ = unwrap<Givens>(gv_h, "Givens");
        return *gv_;
    }

    // Binds element `name` to `value` in the bindings dict (Givens.indices), keeping the
    // int values that this substitution bound beside it.
    void bind(nb::handle name, nb::handle value);
    // The int that element `name` (the same object as bound) is bound to, when this
    // substitution bound it and the dict is unchanged since; false means: read the dict.
    bool bound_int(PyObject *name, int64_t &out) {
        PyObject *d = gv().indices.ptr();
        if (d != bound_dict_.ptr() || dict_stamp(d) != bound_stamp_ || bound_stamp_ == 0)
            return false;
        for (int k = 0; k < nbound_; ++k)
            if (bound_[k].name.ptr() == name) {
                out = bound_[k].value;
                return true;
            }
        return false;
    }

    // native_expr(h), remembered for the nodes this substitution met last (each held, so
    // that its address names it and its C++ part stays where it is). Runs no Python code.
    SubstitutableExpr *node(nb::handle h) {
        NodeSlot *pair = &slots_[node_set(h, bits_)];
        if (pair[0].key.ptr() == h.ptr())
            return pair[0].node;
        if (pair[1].key.ptr() == h.ptr())
            return pair[1].node;
        return learn_node(h);
    }

    // The array of dense placeholder `name` (Givens.tensor_data[name]) or null, kept
    // while the tensor data dict is unchanged.
    nb::object dense_array(nb::handle name);
    // The same, only when this substitution keeps it already (no lookup, no code run):
    // borrowed from what the substitution keeps, valid until its next dense_array.
    PyObject *kept_array(nb::handle name) {
        PyObject *td = gv().tensor_data.ptr();
        if (td != arrays_dict_.ptr() || arrays_stamp_ == 0 || dict_stamp(td) != arrays_stamp_)
            return nullptr;
        for (int k = 0; k < narrays_; ++k)
            if (arrays_[k].name.ptr() == name.ptr())
                return arrays_[k].array.ptr();
        return nullptr;
    }

  private:
    StackBounds stack_ = thread_stack(); // a substitution runs on one thread
    struct NodeSlot {
        nb::object key;
        SubstitutableExpr *node = nullptr;
    };
    // Pairs of slots: a node has two places, so that the few nodes of a tree that share a
    // pair do not keep displacing each other. 16 pairs inside the context, for the many
    // small substitutions; a substitution that keeps meeting nodes it does not hold (a
    // large tree, or one whose nodes crowd a pair) moves to 256 pairs of its own.
    static constexpr int kSmallBits = 5, kLargeBits = 9, kLearnedBeforeLarge = 64;
    NodeSlot small_[size_t(1) << kSmallBits];
    std::unique_ptr<NodeSlot[]> large_;
    NodeSlot *slots_ = small_;
    int bits_ = kSmallBits;
    int learned_ = 0;
    static size_t node_set(nb::handle h, int bits) {
        return (size_t)((((uintptr_t)h.ptr() >> 4) * 0x9e3779b97f4a7c15ull) >> (64 - bits)) & ~size_t(1);
    }
    SubstitutableExpr *learn_node(nb::handle h);
    // Nodes displaced from the slots that nothing else held: released with the context,
    // so that meeting a node never runs a finalizer (which could change the tree being
    // walked), and the walks that only read nodes need not hold them.
    std::vector<nb::object> displaced_;

    struct Kept {
        nb::object name, array;
    };
    static constexpr int kArrays = 4;
    Kept arrays_[kArrays];
    int narrays_ = 0;
    nb::object arrays_dict_;
    uint64_t arrays_stamp_ = 0;

    // The bindings dict as this substitution knows it: while its stamp is bound_stamp_,
    // it holds str keys and int values only (so that storing an element's int runs no
    // code but the host's), and the names in bound_ have these values.
    struct Bound {
        nb::object name;
        int64_t value;
    };
    static constexpr int kBound = 8;
    static constexpr Py_ssize_t kMostRead = 64; // a larger dict is not read through
    Bound bound_[kBound];
    int nbound_ = 0;
    int bound_next_ = 0; // the place a new name takes when all are taken
    nb::object bound_dict_;   // the dict they were bound in
    uint64_t bound_stamp_ = 0; // its stamp after the last bind
    void read_bindings(PyObject *d);

  public:
    // Set while the substitution evaluates a decision variable's shape: its reads of the
    // data's contents are recorded there (record_read), and anything that it cannot check
    // again makes it opaque.
    ShapeReads *recording = nullptr;

  private:
    // A wrong object is the host's type error, not a C++ exception: a condition turns it
    // into a SubstituteError like any other ordinary error.
    template <class T> static T *unwrap(nb::handle h, const char *what) {
        T *p = nullptr;
        if (!nb::try_cast<T *>(h, p) || !p) {
            PyErr_Format(PyExc_TypeError, "expected %s, got %.200s", what, type_name_of(h).c_str());
            throw nb::python_error();
        }
        return p;
    }
};

// What the C++ code needs to know about a node's class without a Python lookup.
enum class NodeKind : unsigned char {
    Other,
    Number,
    Variable,
    Element,
    DecisionVariable,
    Placeholder,
    Subscript,
    TrueCondition,
};

// --- node bases --------------------------------------------------------------------

// Base of every expression node (Python: SubstitutableExpr). `exact_type` is the bound
// class the constructor ran for; an instance whose Python type differs is a Python
// subclass and is dispatched through Python.
struct SubstitutableExpr {
    PyTypeObject *exact_type = nullptr;
    NodeKind node_kind = NodeKind::Other;

    virtual ~SubstitutableExpr() = default;
    // The node's own substitution (`_substitute`); `self` is the Python object.
    virtual Poly substitute_poly(nb::handle self, Ctx &ctx);
    // The node's value as a factor of a product, when the node is a leaf that can give it
    // without a polynomial (false, having done nothing, otherwise).
    virtual bool factor(nb::handle self, Ctx &ctx, Factor &out) { return false; }
    // The same as a Python SubstitutedExpression.
    nb::object substitute_impl(nb::handle self, Ctx &ctx) {
        return substitute_poly(self, ctx).to_python();
    }
    // Appends the subtree's nodes that pass `check` to the list `out` (`extract`).
    virtual void extract_impl(nb::handle self, nb::handle check, nb::handle out);
    // Whether the subtree is a plain number: our own numbers, elements and scalar
    // placeholders, and sums, products and remainders of such subtrees (no decision
    // variable, no instance of a Python subclass). Reads no Python attribute.
    virtual bool plain(const StackBounds &stack) const { return false; }
    // Whether every node of this class is plain whatever its fields (a leaf).
    virtual bool plain_leaf() const { return false; }
    // The constant of a plain subtree: the value, number type and errors of its
    // substitution's constant, without a polynomial per node.
    virtual Num plain_value(nb::handle self, Ctx &ctx);
    // plain_value where it is an int or a float that only reads what this substitution
    // holds already and cannot fail: elements it bound, numbers, lengths of arrays it
    // keeps, and sums, products and remainders of these (x[(t + 1) % n]). False, having
    // run no code and changed nothing but `out`, for anything else: the caller then
    // evaluates the subtree as usual. `depth` counts the levels above, which stay few.
    virtual bool quick_value(Ctx &ctx, int depth, Num &out) { return false; }
};

// The deepest subtree that quick_value walks (a deeper one is evaluated as usual, with
// its checks of the stack).
inline constexpr int kQuickDepth = 16;
// quick_value of the node `child` (one of ours), or false.
bool quick_child(nb::handle child, Ctx &ctx, int depth, Num &out);

// Base of every condition (Python: SubstitutableCondition).
struct SubstitutableCondition {
    PyTypeObject *exact_type = nullptr;
    NodeKind node_kind = NodeKind::Other;

    virtual ~SubstitutableCondition() = default;
    // The condition's own evaluation (`_substitute`), returned unconverted.
    virtual nb::object eval_impl(nb::handle self, Ctx &ctx);
    // Appends the expression nodes inside that pass `check` (`extract_expr`).
    virtual void extract_expr_impl(nb::handle self, nb::handle check, nb::handle out);
};

// The constant leaf.
struct Number : SubstitutableExpr {
    double value = 0.0;
    Poly substitute_poly(nb::handle self, Ctx &ctx) override;
    bool factor(nb::handle self, Ctx &ctx, Factor &out) override {
        out = Factor::constant(plain_value(self, ctx));
        return true;
    }
    bool plain(const StackBounds &) const override { return true; }
    bool plain_leaf() const override { return true; }
    Num plain_value(nb::handle self, Ctx &ctx) override;
    bool quick_value(Ctx &, int, Num &out) override {
        out = Num::of_float(value);
        return true;
    }
    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override;
};

// A named leaf: elements, placeholders and decision variables.
struct Variable : SubstitutableExpr {
    nb::object name; // exactly str
    nb::object ndim; // exactly int
    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override;
};

// An index running over [start, end); its value is its binding in Givens.indices.
struct Element : Variable {
    nb::object start, end;
    ~Element() override { release_fields(end, start); }
    Poly substitute_poly(nb::handle self, Ctx &ctx) override;
    bool plain(const StackBounds &) const override { return true; }
    bool plain_leaf() const override { return true; }
    Num plain_value(nb::handle self, Ctx &ctx) override;
    bool quick_value(Ctx &ctx, int, Num &out) override;
    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override;
    // The index values under the current bindings (start's and end's constants, int()).
    std::pair<Py_ssize_t, Py_ssize_t> index_values(Ctx &ctx);
};

// The value of node `n` when it is an element that this substitution bound (Ctx::bound_int).
inline bool bound_element(SubstitutableExpr *n, Ctx &ctx, int64_t &out) {
    return n && n->node_kind == NodeKind::Element &&
           ctx.bound_int(static_cast<Element *>(n)->name.ptr(), out);
}
inline bool Element::quick_value(Ctx &ctx, int, Num &out) {
    int64_t v;
    if (!ctx.bound_int(name.ptr(), v))
        return false;
    out = Num::of_int(v);
    return true;
}

// Binds in node module `m` what every node module takes from outside at load:
// SubstituteError, SubstitutedExpression, VariableMap and Givens, each under its name,
// and then each of `siblings` from the expression module or the variable module.
void bind_load_names(nb::handle m, std::initializer_list<const char *> siblings = {});

// --- dispatch helpers ----------------------------------------------------------------

// Called by the expression module once its two base classes exist.
void register_node_bases(nb::handle expr_type, nb::handle cond_type);
// The base classes (imports the expression module on first use).
PyTypeObject *expr_base_type();
PyTypeObject *cond_base_type();

// The C++ node behind any initialised instance of SubstitutableExpr (Python subclasses
// included), or nullptr.
SubstitutableExpr *expr_node(nb::handle h);
// Same, only for instances of an exact bound class (safe to call virtually).
SubstitutableExpr *native_expr(nb::handle h);
SubstitutableCondition *cond_node(nb::handle h);
SubstitutableCondition *native_cond(nb::handle h);

// child.substitute(var_map, givens): the breadcrumb is added here for native children.
nb::object sub_child(nb::handle child, Ctx &ctx);
// The same as a polynomial value (native for our own nodes).
Poly sub_poly(nb::handle child, Ctx &ctx);
// child.substitute(var_map, givens) through Python, for a node that is not ours.
Poly python_value(nb::handle child, Ctx &ctx);
// The same as a factor of a product (SubstitutableExpr::factor for a leaf of ours); any
// other value is a polynomial made by room(make), which constructs make() in storage of
// the caller's and returns its address.
// The child is held while it works, as by sub_poly.
template <class Room> void sub_factor(nb::handle child, Ctx &ctx, Factor &out, Room &&room) {
    out.kind = Factor::Kind::Poly;
    nb::object held = nb::borrow(child);
    if (SubstitutableExpr *n = ctx.node(held)) {
        with_breadcrumb(
            [&] {
                // a leaf's factor goes no deeper than its subscripts, which check for
                // themselves
                if (!n->factor(held, ctx, out)) {
                    ctx.check_stack();
                    out.poly = room([&] { return n->substitute_poly(held, ctx); });
                }
            },
            [&] { return text_of(held); });
        return;
    }
    ctx.check_stack();
    out.poly = room([&] { return python_value(held, ctx); });
}
// True when `child` is an instance of one of our node classes whose subtree is plain (the
// stack checked against `stack` at every level below a leaf).
bool plain_node(nb::handle child, const StackBounds &stack);
// The constant of `child`, a subtree that plain_node accepted, with the breadcrumb that
// sub_poly adds.
Num plain_num(nb::handle child, Ctx &ctx);
// cond.substitute(var_map, givens), result unconverted; every ordinary error becomes a
// SubstituteError carrying the condition's text.
nb::object eval_cond(nb::handle cond, Ctx &ctx);
// Whether a condition's error is an ordinary one, which becomes a SubstituteError: any
// Exception but a RecursionError, which reaches the caller as it is (a tree too deep for
// the stack is no mistake in the condition).
inline bool condition_error(const nb::python_error &e) {
    return e.matches(PyExc_Exception) && !e.matches(PyExc_RecursionError);
}
// True when the condition holds (a native TrueCondition is not even called).
bool cond_holds(nb::handle cond, Ctx &ctx);

// Extend `out` with child.extract(check) / cond.extract_expr(check).
void extract_child(nb::handle child, nb::handle check, nb::handle out);
void extract_expr_child(nb::handle cond, nb::handle check, nb::handle out);
// Appends `node` to `out` when check(node) is true.
void extract_self(nb::handle node, nb::handle check, nb::handle out);
// out.extend(items) for any iterable.
void list_extend(nb::handle out, nb::handle items);

// The `name` of a variable-like node: the C++ field for our nodes, else getattr.
nb::object name_of(nb::handle node);
// type(obj).__name__
std::string class_name(nb::handle obj);
// NotImplementedError("<what> is not implemented for <class name>")
[[noreturn]] void raise_not_implemented(const char *what, nb::handle self);
// Raises SubstituteError(message) with no cause.
[[noreturn]] void raise_plain(const char *message);

// --- polynomial helpers ---------------------------------------------------------------

// The fields of a polynomial result: direct for ours, getattr for anything else.
nb::object poly_constant(nb::handle poly);
nb::object poly_coeff(nb::handle poly);
// True when the polynomial has a term with a non-zero coefficient.
bool poly_has_terms(nb::handle poly);
// The constant of a polynomial whose terms an operation would drop: a polynomial with
// decision-variable terms raises SubstituteError
// "<operation> needs a constant operand, got an expression with decision-variable terms".
nb::object constant_operand(nb::handle poly, const char *operation);
Num constant_operand(const Poly &poly, const char *operation);
// In-place add / mul of `rhs` into `acc` (our records directly, else their methods).
void poly_add_any(nb::handle acc, nb::handle rhs);
void poly_mul_any(nb::handle acc, nb::handle rhs);
// The polynomial of one decision-variable entry: {(id,): 1}, constant 0, order 1.
nb::object entry_poly(Py_ssize_t id);
// A constant polynomial with an int constant and order 0.
nb::object int_poly(long value);
// constant_operand(child.substitute(var_map, givens), operation), reading numbers,
// element bindings and scalar placeholders without building their polynomials.
nb::object child_constant(nb::handle child, Ctx &ctx, const char *operation);
Num child_constant_num(nb::handle child, Ctx &ctx, const char *operation);

// --- whole numbers -----------------------------------------------------------------------

// A subscript, a range end or a dimension as a whole number: `value` when it fits int64,
// else the host int in `big`.
struct WholeNumber {
    int64_t value = 0;
    nb::object big;
};
// True, with `out` set, for an int within int64 or a finite float without a fractional
// part that fits (the common case: no Python call).
inline bool whole_fast(const Num &v, int64_t &out) {
    switch (v.tag()) {
    case Num::Tag::Int:
    case Num::Tag::I64:
        out = v.int_value();
        return true;
    case Num::Tag::Float:
    case Num::Tag::F64: {
        double d = v.double_value();
        if (d > -9.2e18 && d < 9.2e18 && d == (double)(int64_t)d) {
            out = (int64_t)d;
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}
// Every other case: the whole number that `v` is (a number of another type, a
// zero-dimensional array), or SubstituteError "ValueError: <what> is 2.5, not a whole
// number" / "TypeError: <what> is a list, not a single number".
WholeNumber whole_slow(const Num &v, const std::string &what);
// Same; `what()` gives the text naming the value, made only on failure.
template <class W> WholeNumber whole_number(const Num &v, W &&what) {
    WholeNumber r;
    if (whole_fast(v, r.value))
        return r;
    return whole_slow(v, what());
}

// --- decision-variable shapes ----------------------------------------------------------------

// The constants of the entries of a decision variable's `shape` (expression nodes; None
// for an open dimension, kept as None), substituted in order against `ctx`; an entry that
// evaluates to None raises SubstituteError "TypeError: dimension 0 of `x` is None, ...".
std::vector<Num> shape_constants(nb::handle shape, Ctx &ctx, nb::handle name);
// Those constants as dimensions (-1 for None); one that is not a whole number raises
// SubstituteError "ValueError: dimension 0 of `x` is 2.5, not a whole number" (or the
// TypeError form), a negative one "ValueError: dimension 0 of `x` is -1, a negative length".
std::vector<int64_t> shape_dims(const std::vector<Num> &constants, nb::handle name);
// The dimensions as a host tuple, None for an open one.
nb::object dims_tuple(const std::vector<int64_t> &dims);

// The index tuple of a list of subscript nodes: each one's substituted constant as a whole
// number (whole_number).
nb::object index_tuple(nb::handle subscripts, Ctx &ctx);
// The same tuple with its entries also as int64 (`fits` false when one does not fit or
// there are more than kMax).
struct IndexTuple {
    static constexpr int kMax = 8;
    int64_t ids[kMax];
    int n = 0;
    bool fits = false;
    // The Python tuple, made on first use when every entry fits.
    nb::handle tuple() const;

    mutable nb::object tuple_;
};
static_assert(IndexTuple::kMax <= DataRead::kMaxIndices, "a recorded read holds any index");
IndexTuple index_of(nb::handle subscripts, Ctx &ctx);
// While a shape is evaluated (Ctx::recording), before placeholder `name` is read at
// `index` (its value; with `length`, its length along `axis`): records what the read will
// find in the data's contents, or makes the recording opaque when that cannot be told
// without running code. Reads nothing when the read will fail whatever the contents are.
void record_read(Ctx &ctx, nb::handle name, const IndexTuple &index, bool length,
                 Py_ssize_t axis);
// The value of placeholder `name` at `index` (Givens.get_value, without the host's
// indexing for an element of a float64 array).
Num placeholder_value(Ctx &ctx, nb::handle name, const IndexTuple &index);
// Givens.get_length(name, index, axis), read from the array's shape where it can be.
Py_ssize_t placeholder_length(Ctx &ctx, nb::handle name, const IndexTuple &index,
                              Py_ssize_t axis);
// a == b for kind members (identity first, then the host's equality).
bool same_kind(nb::handle a, nb::handle b);
// Truth of a host value.
bool truth(nb::handle v);

} // namespace ft
