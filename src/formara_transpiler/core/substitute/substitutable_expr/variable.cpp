// formara_transpiler.core.substitute.substitutable_expr.variable: the named leaves
// (elements, placeholders, decision variables), subscripted nodes and array lengths.
// Decision-variable entries receive their ids from the variable map here.
#include "ft/checks.hpp"
#include "ft/ndarray.hpp"
#include "ft/nodes.hpp"
#include "ft/pyutil.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

PyTypeObject *t_variable, *t_element, *t_decvar, *t_placeholder, *t_subscript, *t_length;
// Members of DecisionVarKind and Number (kept for the process's lifetime).
nb::handle k_binary, k_integer, k_continuous, number_cls;
nb::handle variable_map_cls; // VariableMap, for the scratch map of a shape's evaluation

nb::object checked(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

// What a read of the instance data or of the variable map starts from is held by the read
// itself (the fields of Givens and VariableMap, a node's own fields): the code that a
// lookup may run (a key's __eq__, a mapping's methods, a node of Python code) can assign
// the field anew, which releases what it held.

struct DecisionVariable : Variable {
    nb::object shape, kind, lower, upper;
    ~DecisionVariable() override { release_fields(upper, lower, kind, shape); }

    Poly substitute_poly(nb::handle, Ctx &ctx) override {
        ctx.read_opaque(); // (the fixed values)
        nb::object empty = checked(PyTuple_New(0));
        nb::object name = this->name, kind = this->kind;
        nb::object fixed = ctx.gv().fixed_variables;
        int has = PySequence_Contains(fixed.ptr(), name.ptr());
        if (has < 0)
            throw nb::python_error();
        if (has) {
            nb::object entries = checked(PyObject_GetItem(fixed.ptr(), name.ptr()));
            return Poly::of_constant(Num::steal(PyObject_GetItem(entries.ptr(), empty.ptr())));
        }
        Py_ssize_t id;
        if (same_kind(kind, k_binary)) {
            id = ctx.vm().add_variable(name, empty);
        } else if (same_kind(kind, k_integer)) {
            nb::object lower = this->lower;
            nb::object lc = constant_operand(sub_poly(lower, ctx), "integer bound").py();
            nb::object upper = this->upper;
            nb::object uc = constant_operand(sub_poly(upper, ctx), "integer bound").py();
            lc = entry_bound(lc, name, empty, "lower bound");
            uc = entry_bound(uc, name, empty, "upper bound");
            id = ctx.vm().add_int_variable(name, empty, lc, uc);
        } else if (same_kind(kind, k_continuous)) {
            raise_plain("Continuous variables are not supported yet.");
        } else {
            std::string t = text_of(nb::handle((PyObject *)Py_TYPE(kind.ptr())));
            raise_substitute_error("Unknown decision variable kind (" + t + ").");
        }
        return Poly::entry(id);
    }

    // (each field is read when its turn comes and held while the child is walked: `check`
    // may assign it anew)
    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override {
        extract_self(self, check, out);
        nb::object lower = this->lower;
        extract_child(lower, check, out);
        nb::object upper = this->upper;
        extract_child(upper, check, out);
    }

    // The id of entry `index` of an array variable (Subscript over this variable).
    Py_ssize_t entry_id(nb::handle self, const IndexTuple &ix, Ctx &ctx) {
        if (same_kind(kind, k_binary)) {
            const EvaluatedShape &shape = check_entry(self, ix, ctx);
            // (the shape's dimensions are read before any code runs; the name is held from
            // where a registration may run code)
            if (shape.known && ix.fits)
                return ctx.vm().add_binary_entry(this->name, shape.dims, ix.ids,
                                                 [&] { return ix.tuple(); });
            return other_entry_id(self, ix, ctx, true);
        }
        return other_entry_id(self, ix, ctx, false);
    }

    // entry_id for the entries that no DenseIds answers (`binary`: of a binary variable,
    // checked against its shape already).
    [[gnu::noinline]] Py_ssize_t other_entry_id(nb::handle self, const IndexTuple &ix, Ctx &ctx,
                                                bool binary) {
        ctx.read_opaque(); // (what a registration and the bounds read)
        bool integer = !binary && same_kind(kind, k_integer);
        if (!binary && !integer && !same_kind(kind, k_continuous))
            raise_substitute_error("Unknown decision variable kind (" + text_of(kind) + ").");
        if (!binary)
            check_entry(self, ix, ctx);
        VariableMap &vm = ctx.vm();
        // held: the entry is looked up and registered under the name as read here, and
        // the node itself while its bounds' substitution may displace it from the context
        nb::object name = this->name, keep = nb::borrow(self);
        if (binary)
            return vm.add_variable(name, ix.tuple());
        nb::handle index = ix.tuple();
        nb::object bounds = integer ? vm.integer_bound : vm.continuous_bound;
        nb::object entries = mapping_find(bounds, name);
        if (entries.is_valid() && mapping_find(entries, index).is_valid()) {
            nb::object var_map = vm.var_map;
            nb::object ids = checked(PyObject_GetItem(var_map.ptr(), name.ptr()));
            nb::object id = checked(PyObject_GetItem(ids.ptr(), index.ptr()));
            return registered_id(id, name, index);
        }
        const char *what = integer ? "integer bound" : "continuous bound";
        // both bounds are substituted before either is indexed: the upper bound's ids and
        // failures come before an index error of the lower bound's array
        nb::object lower = this->lower;
        nb::object lo = constant_operand(sub_poly(lower, ctx), what).py();
        nb::object upper = this->upper;
        nb::object up = constant_operand(sub_poly(upper, ctx), what).py();
        lo = entry_bound(lo, name, index, "lower bound");
        up = entry_bound(up, name, index, "upper bound");
        return integer ? vm.add_int_variable(name, index, lo, up)
                       : vm.add_cont_variable(name, index, lo, up);
    }

    // The variable's shape under this instance's data, evaluated again whenever the data
    // it may have read changed (or the shape was replaced); while it cannot be evaluated
    // (an open dimension, data it needs missing) nothing is checked against it, and the
    // compiler's own evaluation of the shapes reports the failure.
    const EvaluatedShape &evaluated_shape(nb::handle self, Ctx &ctx) {
        Givens &g = ctx.gv();
        if (g.recent_shape_key[0] == this) {
            EvaluatedShape *s = g.recent_shape[0];
            if (s->follows(g, shape.ptr()))
                return *s;
        } else if (g.recent_shape_key[1] == this) {
            EvaluatedShape *s = g.recent_shape[1];
            if (s->follows(g, shape.ptr())) {
                g.recent_shape_key[1] = g.recent_shape_key[0];
                g.recent_shape[1] = g.recent_shape[0];
                g.recent_shape_key[0] = this;
                g.recent_shape[0] = s;
                return *s;
            }
        }
        return shape_place(self, ctx);
    }

    // The rest of evaluated_shape, out of the line of its common case.
    [[gnu::noinline]] const EvaluatedShape &shape_place(nb::handle self, Ctx &ctx) {
        Givens &g = ctx.gv();
        EvaluatedShape *s;
        if (g.recent_shape_key[0] == this) {
            s = g.recent_shape[0];
        } else {
            if (g.recent_shape_key[1] == this) {
                s = g.recent_shape[1];
            } else {
                s = &g.shapes[this];
                if (!s->node.is_valid())
                    s->node = nb::borrow(self);
            }
            g.recent_shape_key[1] = g.recent_shape_key[0];
            g.recent_shape[1] = g.recent_shape[0];
            g.recent_shape_key[0] = this;
            g.recent_shape[0] = s;
        }
        if (s->follows(g, shape.ptr()))
            return *s;
        // (the table keeps its places: a substitution that runs inside the evaluation
        // below may evaluate the same shape into the same place)
        EvaluatedShape fresh = evaluate_shape(ctx);
        fresh.node = std::move(s->node);
        // what it replaces is released once the place is whole (a finalizer may run)
        std::swap(*s, fresh);
        return *s;
    }

    EvaluatedShape evaluate_shape(Ctx &ctx) {
        Givens &g = ctx.gv();
        EvaluatedShape s;
        s.shape = this->shape;
        nb::object name = this->name;
        // what the evaluation may read, as it stands before it runs: nothing when every
        // dimension is None or a number of ours
        PyObject *dims = s.shape.ptr();
        s.constant = PyTuple_CheckExact(dims);
        for (Py_ssize_t k = 0; s.constant && k < PyTuple_GET_SIZE(dims); ++k) {
            PyObject *entry = PyTuple_GET_ITEM(dims, k);
            SubstitutableExpr *e = entry == Py_None ? nullptr : native_expr(entry);
            s.constant = entry == Py_None || (e && e->node_kind == NodeKind::Number);
        }
        if (!s.constant)
            s.read_stamps(g);
        std::vector<Num> constants;
        ShapeReads reads;
        // a shape that is no tuple may change in place
        reads.opaque = !PyTuple_CheckExact(dims);
        nb::object scratch;
        Ctx sc(nb::handle(), ctx.gv_h);
        sc.recording = &reads;
        try {
            // a scratch map: what a dimension registers is not the model's
            scratch = variable_map_cls(nb::dict(), 0, nb::dict(), nb::dict());
            sc.vm_h = scratch;
            constants = shape_constants(s.shape, sc, name);
            s.known = true;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
        }
        // A decision variable's entry that the shape reads is registered, or refused
        // outside its own shape, where a value fixed later would be read: registered (the
        // scratch map was reached), the shape is evaluated at every use; refused (it
        // failed), while no value is fixed.
        if (sc.vm_ && sc.vm_->var_num != 0)
            reads.opaque = true;
        PyObject *fixed = g.fixed_variables.ptr();
        if (!s.known && PyDict_CheckExact(fixed) && PyDict_GET_SIZE(fixed) == 0) {
            DataRead none;
            none.kind = DataRead::Kind::NoneFixed;
            reads.reads.push_back(std::move(none));
        }
        if (!s.constant) {
            if (reads.opaque)
                s.tensor_stamp = 0;
            else
                s.reads = std::move(reads.reads);
        }
        s.quick_shape = s.reads.empty() ? s.shape.ptr() : nullptr;
        if (s.known)
            s.dims = shape_dims(constants, name);
        return s;
    }

    // Refuses an entry outside the shape: x[i + 1] past the end is no new variable, and
    // x[-1] is no other name for the last entry.
    const EvaluatedShape &check_entry(nb::handle self, const IndexTuple &ix, Ctx &ctx) {
        const EvaluatedShape &s = evaluated_shape(self, ctx);
        if (!s.known)
            return s;
        bool inside = ix.n == (int)s.dims.size();
        for (int k = 0; inside && k < ix.n; ++k) {
            int64_t d = s.dims[k], at;
            if (ix.fits) {
                at = ix.ids[k];
            } else {
                int overflow = 0;
                at = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(ix.tuple().ptr(), k), &overflow);
                if (overflow)
                    at = -1;
            }
            inside = d == -1 || (at >= 0 && at < d);
        }
        if (inside)
            return s;
        refuse_entry(s, ix);
    }

    [[noreturn, gnu::noinline]] void refuse_entry(const EvaluatedShape &s, const IndexTuple &ix) {
        // (a copy: making the message allocates, and a substitution run by the collector
        // may evaluate the shape anew)
        const std::vector<int64_t> dims = s.dims;
        std::string shape_text = text_of(dims_tuple(dims));
        std::string index_text = text_of(ix.tuple());
        if (ix.n != (int)dims.size())
            raise_substitute_error_as(
                PyExc_IndexError, "decision variable `" + text_of(name) + "` has shape " +
                                      shape_text + ", so it needs " +
                                      std::to_string(dims.size()) + " subscript(s); got " +
                                      index_text);
        raise_substitute_error_as(PyExc_IndexError,
                                  "subscripts " + index_text + " lie outside the shape " +
                                      shape_text + " of decision variable `" + text_of(name) +
                                      "`");
    }
};

struct Placeholder : Variable {
    Poly substitute_poly(nb::handle self, Ctx &ctx) override {
        return Poly::of_constant(plain_value(self, ctx));
    }
    bool plain(const StackBounds &) const override { return true; }
    bool plain_leaf() const override { return true; }
    Num plain_value(nb::handle, Ctx &ctx) override {
        nb::object empty = checked(PyTuple_New(0));
        nb::object name = this->name;
        if (ctx.recording) {
            IndexTuple none;
            none.fits = true;
            record_read(ctx, name, none, false, 0);
        }
        return Num::of(ctx.gv().get_value(name, empty));
    }
};

struct Subscript : SubstitutableExpr {
    nb::object variable, subscripts;
    ~Subscript() override { release_fields(subscripts, variable); }

    Poly substitute_poly(nb::handle self, Ctx &ctx) override {
        Factor f;
        value(ctx, f);
        return f.take();
    }
    bool factor(nb::handle, Ctx &ctx, Factor &out) override {
        value(ctx, out);
        return true;
    }

    // The decision variable's entry (or its fixed value), or the placeholder's value.
    void value(Ctx &ctx, Factor &out) {
        IndexTuple ix = index_of(subscripts, ctx);
        // The node's C++ part is used below while other code may run, which may assign
        // this node's `variable` anew: a node of ours is held by the context (which nothing
        // but the substitution's own walk changes, and which entry_id holds against),
        // any other node by value_of_other.
        nb::handle variable = this->variable;
        if (SubstitutableExpr *v = ctx.node(variable))
            value_of(v, variable, ix, ctx, out);
        else
            value_of_other(variable, ix, ctx, out);
    }

    // an instance of a subclass of ours, or no node
    [[gnu::noinline]] void value_of_other(nb::handle variable, const IndexTuple &ix, Ctx &ctx,
                                          Factor &out) {
        nb::object keep = nb::borrow(variable);
        value_of(expr_node(keep), keep, ix, ctx, out);
    }

    // The fixed value of the entry, when the instance data fix it (the mappings held, as
    // their lookups may run code that releases them).
    [[gnu::noinline]] static bool fixed_value(DecisionVariable *dv, Ctx &ctx,
                                              const IndexTuple &ix, Factor &out) {
        ctx.read_opaque();
        nb::object fixed = ctx.gv().fixed_variables, name = dv->name;
        if (nb::object entries = mapping_find(fixed, name); entries.is_valid())
            if (nb::object val = mapping_find(entries, ix.tuple()); val.is_valid()) {
                out.kind = Factor::Kind::Number;
                out.number = Num::of(val);
                return true;
            }
        return false;
    }

    void value_of(SubstitutableExpr *v, nb::handle variable, const IndexTuple &ix, Ctx &ctx,
                  Factor &out) {
        if (v && v->node_kind == NodeKind::DecisionVariable) {
            auto *dv = static_cast<DecisionVariable *>(v);
            PyObject *fixed = ctx.gv().fixed_variables.ptr();
            if ((!PyDict_CheckExact(fixed) || PyDict_GET_SIZE(fixed) != 0) &&
                fixed_value(dv, ctx, ix, out))
                return;
            out.id = dv->entry_id(variable, ix, ctx);
            out.kind = Factor::Kind::Entry;
            return;
        }
        if (v && v->node_kind == NodeKind::Placeholder) {
            out.number = placeholder_value(ctx, static_cast<Placeholder *>(v)->name, ix);
            out.kind = Factor::Kind::Number;
            return;
        }
        raise_plain("Unknown variable type.");
    }

    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override {
        extract_self(self, check, out);
        nb::object variable = this->variable;
        extract_child(variable, check, out);
        nb::object items = checked(PySequence_List(subscripts.ptr()));
        for (nb::handle s : items)
            extract_child(s, check, out);
    }
};

struct ArrayLength : SubstitutableExpr {
    nb::object array;
    Py_ssize_t axis = 0;
    ~ArrayLength() override { release_fields(array); }

    Poly substitute_poly(nb::handle self, Ctx &ctx) override {
        return Poly::of_constant(plain_value(self, ctx));
    }
    // a length is a number whatever the array's subscripts are, as in x[(t + 1) % n]
    bool plain(const StackBounds &) const override { return true; }
    bool plain_leaf() const override { return true; }
    Num plain_value(nb::handle, Ctx &ctx) override {
        nb::object array = this->array; // held while its C++ part is read
        SubstitutableExpr *a = ctx.node(array);
        if (!a)
            a = expr_node(array); // an instance of a subclass of ours
        Py_ssize_t len;
        if (a && a->node_kind == NodeKind::Placeholder) {
            IndexTuple empty;
            empty.fits = true;
            len = placeholder_length(ctx, static_cast<Placeholder *>(a)->name, empty, axis);
        } else if (a && a->node_kind == NodeKind::Subscript) {
            auto *s = static_cast<Subscript *>(a);
            if (!expr_node(s->variable))
                ctx.read_opaque(); // (its name is its attribute's)
            nb::object subscripts = s->subscripts;
            IndexTuple ix = index_of(subscripts, ctx);
            len = placeholder_length(ctx, name_of(s->variable), ix, axis);
        } else {
            raise_plain("Unknown variable type.");
        }
        return Num::of_int(len);
    }
    // the length of a placeholder's array that this substitution keeps already
    bool quick_value(Ctx &ctx, int, Num &out) override {
        SubstitutableExpr *a = ctx.node(array);
        if (!a || a->node_kind != NodeKind::Placeholder)
            return false;
        PyObject *arr = ctx.kept_array(static_cast<Placeholder *>(a)->name);
        Py_ssize_t len;
        if (!arr || !ndarray_length(arr, nullptr, 0, axis, len))
            return false;
        out = Num::of_int(len);
        return true;
    }

    void extract_impl(nb::handle self, nb::handle check, nb::handle out) override {
        extract_self(self, check, out);
        nb::object array = this->array;
        extract_child(array, check, out);
    }
};

nb::handle check_str(nb::handle v, const char *arg) {
    check_exact_type(v, &PyUnicode_Type, arg);
    return v;
}

nb::object new_subscript(nb::handle variable, nb::handle subscripts) {
    return nb::handle((PyObject *)t_subscript)(variable, subscripts);
}

// create_binaryvar / create_intvar / create_contvar
nb::object factory(nb::handle cls, const char *fname, bool bounded, nb::handle kind,
                   nb::args args, nb::kwargs kwargs) {
    nb::handle a[4];
    if (bounded)
        parse_args(fname, {"name", "shape", "lower", "upper"}, 4, args, kwargs, a);
    else
        parse_args(fname, {"name", "shape"}, 2, args, kwargs, a);
    check_str(a[0], "name");
    check_exact_type(a[1], &PyTuple_Type, "shape");
    if (bounded)
        return cls(a[0], a[1], kind, a[2], a[3]);
    nb::object lo = number_cls(0), up = number_cls(1);
    return cls(a[0], a[1], kind, nb::arg("lower") = lo, nb::arg("upper") = up);
}

} // namespace

NB_MODULE(variable, m) {
    require_polyform();
    require_variable_map();
    require_givens();
    m.attr("typ") = import("typing");
    m.attr("enum") = import("enum");
    m.attr("np") = import("numpy");
    nb::object expression =
        import("formara_transpiler.core.substitute.substitutable_expr.expression");
    number_cls = nb::object(expression.attr("Number")).release();
    bind_load_names(m, {"SubstitutableExpr", "Number"});
    variable_map_cls =
        nb::object(import("formara_transpiler.core.variable_map").attr("VariableMap")).release();

    auto variable = nb::class_<Variable, SubstitutableExpr>(
        m, "Variable", "A named leaf: its text is its name.");
    t_variable = (PyTypeObject *)variable.ptr();
    variable
        .def("__init__",
             [](Variable *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[2];
                 parse_args("__init__", {"name", "ndim"}, 2, args, kwargs, a);
                 check_str(a[0], "name");
                 check_exact_type(a[1], &PyLong_Type, "ndim");
                 new (self) Variable();
                 self->exact_type = t_variable;
                 self->node_kind = NodeKind::Variable;
                 self->name = nb::borrow(a[0]);
                 self->ndim = nb::borrow(a[1]);
             },
             "__init__(self, name, ndim)\n--\n\n"
             "A leaf named `name` (a str) with `ndim` (an int) axes.")
        .def_rw("name", &Variable::name)
        .def_rw("ndim", &Variable::ndim)
        .def("__str__", [](Variable &self) { return nb::str(self.name); });

    auto element = nb::class_<Element, Variable>(
        m, "Element", "An index over [start, end); its value is its binding in the instance data.");
    t_element = (PyTypeObject *)element.ptr();
    element
        .def("__init__",
             [](Element *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[3];
                 parse_args("__init__", {"name", "start", "end"}, 3, args, kwargs, a);
                 check_str(a[0], "name");
                 new (self) Element();
                 self->exact_type = t_element;
                 self->node_kind = NodeKind::Element;
                 self->start = nb::borrow(a[1]);
                 self->end = nb::borrow(a[2]);
                 self->name = nb::borrow(a[0]);
                 self->ndim = nb::int_(1);
             },
             "__init__(self, name, start, end)\n--\n\n"
             "The element `name` (a str) running over [start, end); the bounds are "
             "expression nodes evaluated at substitution.")
        .def_rw("start", &Element::start)
        .def_rw("end", &Element::end)
        .def("get_index_values", [](Element &self, nb::args args, nb::kwargs kwargs) {
            nb::handle a[2];
            parse_args("get_index_values", {"var_map", "givens"}, 2, args, kwargs, a);
            Ctx ctx(a[0], a[1]);
            auto r = self.index_values(ctx);
            return nb::handle((PyObject *)&PyRange_Type)(r.first, r.second);
        },
        "get_index_values(self, var_map, givens) -> range\n--\n\n"
        "The values the element runs over under the instance data of `givens`.");

    nb::object kinds = make_enum(m, "DecisionVarKind", {"BINARY", "INTEGER", "CONTINUOUS"},
                                 "The domain of a DecisionVariable.");
    k_binary = nb::object(kinds.attr("BINARY")).release();
    k_integer = nb::object(kinds.attr("INTEGER")).release();
    k_continuous = nb::object(kinds.attr("CONTINUOUS")).release();

    auto decvar = nb::class_<DecisionVariable, Variable>(
        m, "DecisionVariable",
        "A decision variable: its entries receive ids from the variable map unless the "
        "instance data fixes them.");
    t_decvar = (PyTypeObject *)decvar.ptr();
    decvar
        .def("__init__",
             [](DecisionVariable *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[5];
                 parse_args("__init__", {"name", "shape", "kind", "lower", "upper"}, 5, args,
                            kwargs, a);
                 check_str(a[0], "name");
                 check_exact_type(a[1], &PyTuple_Type, "shape");
                 new (self) DecisionVariable();
                 self->exact_type = t_decvar;
                 self->node_kind = NodeKind::DecisionVariable;
                 self->shape = nb::borrow(a[1]);
                 self->kind = nb::borrow(a[2]);
                 self->lower = nb::borrow(a[3]);
                 self->upper = nb::borrow(a[4]);
                 self->name = nb::borrow(a[0]);
                 self->ndim = nb::int_(PyTuple_GET_SIZE(a[1].ptr()));
             },
             "__init__(self, name, shape, kind, lower, upper)\n--\n\n"
             "The decision variable `name` (a str) of `shape` (a tuple of expression nodes), "
             "of DecisionVarKind `kind`, with bound nodes `lower` and `upper`.")
        .def_rw("shape", &DecisionVariable::shape)
        .def_rw("kind", &DecisionVariable::kind)
        .def_rw("lower", &DecisionVariable::lower)
        .def_rw("upper", &DecisionVariable::upper);
    nb::object classmethod = import("builtins").attr("classmethod");
    decvar.attr("create_binaryvar") = classmethod(nb::cpp_function(
        [](nb::handle cls, nb::args args, nb::kwargs kwargs) {
            return factory(cls, "create_binaryvar", false, k_binary, args, kwargs);
        },
        nb::name("create_binaryvar"),
        "create_binaryvar(cls, name, shape) -> DecisionVariable\n--\n\n"
        "A binary variable: bounds 0 and 1."));
    decvar.attr("create_intvar") = classmethod(nb::cpp_function(
        [](nb::handle cls, nb::args args, nb::kwargs kwargs) {
            return factory(cls, "create_intvar", true, k_integer, args, kwargs);
        },
        nb::name("create_intvar"),
        "create_intvar(cls, name, shape, lower, upper) -> DecisionVariable\n--\n\n"
        "An integer variable with bound nodes `lower` and `upper`."));
    decvar.attr("create_contvar") = classmethod(nb::cpp_function(
        [](nb::handle cls, nb::args args, nb::kwargs kwargs) {
            return factory(cls, "create_contvar", true, k_continuous, args, kwargs);
        },
        nb::name("create_contvar"),
        "create_contvar(cls, name, shape, lower, upper) -> DecisionVariable\n--\n\n"
        "A continuous variable with bound nodes `lower` and `upper`."));

    auto placeholder = nb::class_<Placeholder, Variable>(
        m, "Placeholder", "A named value of the instance data.");
    t_placeholder = (PyTypeObject *)placeholder.ptr();
    placeholder
        .def("__init__",
             [](Placeholder *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[2];
                 parse_args("__init__", {"name", "ndim"}, 2, args, kwargs, a);
                 check_str(a[0], "name");
                 check_exact_type(a[1], &PyLong_Type, "ndim");
                 new (self) Placeholder();
                 self->exact_type = t_placeholder;
                 self->node_kind = NodeKind::Placeholder;
                 self->name = nb::borrow(a[0]);
                 self->ndim = nb::borrow(a[1]);
             },
             "__init__(self, name, ndim)\n--\n\n"
             "The instance-data value named `name` (a str) with `ndim` (an int) axes.")
        .def("__getitem__", [](nb::handle self, nb::args subscript) {
            nb::list items;
            for (nb::handle s : subscript)
                items.append(s);
            return new_subscript(self, items);
        });

    auto subscript = nb::class_<Subscript, SubstitutableExpr>(
        m, "Subscript", "A placeholder or decision variable indexed by expression nodes.");
    t_subscript = (PyTypeObject *)subscript.ptr();
    subscript
        .def("__init__",
             [](Subscript *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[2];
                 parse_args("__init__", {"variable", "subscripts"}, 2, args, kwargs, a);
                 check_exact_type(a[1], &PyList_Type, "subscripts");
                 new (self) Subscript();
                 self->exact_type = t_subscript;
                 self->node_kind = NodeKind::Subscript;
                 self->variable = nb::borrow(a[0]);
                 self->subscripts = nb::borrow(a[1]);
             },
             "__init__(self, variable, subscripts)\n--\n\n"
             "`variable` (a placeholder or decision variable node) indexed by the list of "
             "expression nodes `subscripts`.")
        .def_rw("variable", &Subscript::variable)
        .def_rw("subscripts", &Subscript::subscripts)
        .def("__getitem__",
             [](Subscript &self, nb::args subscript) {
                 nb::list items;
                 for (nb::handle s : self.subscripts)
                     items.append(s);
                 for (nb::handle s : subscript)
                     items.append(s);
                 return new_subscript(self.variable, items);
             })
        .def("__str__", [](Subscript &self) {
            std::string out = text_of(self.variable) + "[";
            bool first = true;
            for (nb::handle s : self.subscripts) {
                if (!first)
                    out += ", ";
                first = false;
                out += text_of(s);
            }
            out += "]";
            return py_text(out);
        });

    auto length = nb::class_<ArrayLength, SubstitutableExpr>(
        m, "ArrayLength", "The length of an instance-data array along one axis.");
    t_length = (PyTypeObject *)length.ptr();
    length
        .def("__init__",
             [](ArrayLength *self, nb::args args, nb::kwargs kwargs) {
                 nb::handle a[2];
                 parse_args("__init__", {"array", "axis"}, 2, args, kwargs, a);
                 check_exact_type(a[1], &PyLong_Type, "axis");
                 Py_ssize_t axis = PyLong_AsSsize_t(a[1].ptr());
                 if (axis == -1 && PyErr_Occurred())
                     throw nb::python_error();
                 new (self) ArrayLength();
                 self->exact_type = t_length;
                 self->array = nb::borrow(a[0]);
                 self->axis = axis;
             },
             "__init__(self, array, axis)\n--\n\n"
             "The length of `array` (a placeholder or subscript node) along `axis` (an int).")
        .def_rw("array", &ArrayLength::array)
        .def_rw("axis", &ArrayLength::axis);
    ft::publish_signatures(m);
}
