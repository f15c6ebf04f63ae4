"""What help(), inspect.signature and the shipped type stubs show of the C++ modules:
every public function, method and constructor has its real parameters and a docstring,
and each module's .pyi (installed next to it) agrees with the module."""
import ast
import dataclasses
import enum
import importlib
import importlib.machinery
import importlib.util
import inspect
import pathlib
import pkgutil
import pydoc

import pytest

import formara_transpiler


def extension_modules():
    found = []
    for info in pkgutil.walk_packages(formara_transpiler.__path__, "formara_transpiler."):
        mod = importlib.import_module(info.name)
        if str(getattr(mod, "__file__", "")).endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            found.append(mod)
    return sorted(found, key=lambda m: m.__name__)


MODULES = extension_modules()


def own(mod, obj):
    return getattr(obj, "__module__", None) == mod.__name__


def runtime_names(mod):
    """The module's public classes and functions: its own and the package's it re-exports."""
    names = set()
    for name, obj in vars(mod).items():
        if name.startswith("_") or inspect.ismodule(obj) or not callable(obj):
            continue
        origin = getattr(obj, "__module__", "") or ""
        if own(mod, obj) or origin.split(".")[0] in ("formara_transpiler", "formara"):
            names.add(name)
    return names


def methods(cls):
    """name -> raw class attribute for the public methods and the constructor."""
    out = {}
    for name, raw in vars(cls).items():
        if name.startswith("_") and name != "__init__":
            continue
        func = raw.__func__ if isinstance(raw, (classmethod, staticmethod)) else raw
        if callable(func) and not isinstance(func, type):
            out[name] = raw
    return out


def runtime_callables():
    """(qualified name, callable, its class or None) of every public function, method and
    constructor."""
    for mod in MODULES:
        for name, obj in vars(mod).items():
            if name.startswith("_") or not own(mod, obj):
                continue
            if isinstance(obj, type):
                if issubclass(obj, enum.Enum):
                    continue
                for mname in methods(obj):
                    yield f"{mod.__name__}.{name}.{mname}", getattr(obj, mname), obj
            elif callable(obj):
                yield f"{mod.__name__}.{name}", obj, None


CALLABLES = list(runtime_callables())


def own_doc(fn, owner):
    """The callable's own docstring, none inherited (which help() would find on some host
    versions only: object.__init__'s); a dataclass's generated constructor is documented
    by its class, as for any dataclass."""
    doc = fn.__doc__
    if not doc and dataclasses.is_dataclass(owner) and fn is vars(owner).get("__init__"):
        doc = vars(owner).get("__doc__")
    return inspect.cleandoc(doc or "")


@pytest.mark.parametrize("qualname, fn, owner", CALLABLES, ids=[q for q, _, _ in CALLABLES])
def test_every_public_callable_shows_parameters_and_a_docstring(qualname, fn, owner):
    sig = inspect.signature(fn)
    kinds = [p.kind for p in sig.parameters.values()]
    assert kinds[-2:] != [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD], qualname
    assert own_doc(fn, owner).strip(), qualname


CLASSES = [(f"{m.__name__}.{n}", c) for m in MODULES for n, c in vars(m).items()
           if isinstance(c, type) and not n.startswith("_") and own(m, c)]


@pytest.mark.parametrize("qualname, cls", CLASSES, ids=[q for q, _ in CLASSES])
def test_every_public_class_has_its_own_docstring(qualname, cls):
    assert (vars(cls).get("__doc__") or "").strip(), qualname


def test_help_shows_the_signature_and_the_text():
    from formara_transpiler.core import compile_model
    from formara_transpiler.core.mip import MIPBuilder
    from formara_transpiler.core.pubo import transpile_binopt

    text = pydoc.render_doc(compile_model, renderer=pydoc.plaintext)
    assert "compile_model(problem, instance, fixed_variables=None)" in text
    assert "CompiledInstance" in text
    assert "decode_from_mip(self, status, model)" in pydoc.render_doc(MIPBuilder, renderer=pydoc.plaintext)
    assert str(inspect.signature(transpile_binopt)).startswith("(artifact, *, normalize=True,")


@pytest.mark.parametrize("qualname, shown", [("Renamed.operation", "<function Renamed.operation>"),
                                               (5, "<function>"), (None, "<function>")])
def test_text_form_of_a_native_function_with_its_name_replaced(qualname, shown):
    from formara_transpiler.core.substitute.substitutable_expr import dyadic

    fn = vars(dyadic.Dyadic)["operation"]
    kept = fn.__qualname__
    try:
        fn.__qualname__ = qualname
        assert repr(fn) == shown
    finally:
        fn.__qualname__ = kept
    assert repr(fn) == "<function Dyadic.operation>"


def test_signatures_leave_the_argument_messages_alone():
    from formara_transpiler.core import compile_model
    from formara_transpiler.core.givens import Givens

    with pytest.raises(TypeError, match=r"^compile_model\(\) takes at least 2 positional arguments \(0 given\)$"):
        compile_model()
    givens = Givens({}, {}, [])
    with pytest.raises(TypeError, match=r"^get_value\(\) got an unexpected keyword argument 'x'$"):
        givens.get_value("a", (), x=1)


# --- stubs against the runtime ---------------------------------------------------------


def stub_of(mod):
    path = pathlib.Path(mod.__file__).with_name(mod.__name__.rsplit(".", 1)[1] + ".pyi")
    assert path.is_file(), f"no stub {path.name} next to {mod.__name__}"
    return ast.parse(path.read_text())


def stub_parameters(func, mod, drop_first):
    """(name, kind, default) of a stub function's parameters; defaults evaluated against
    the runtime module (for names such as an enum member)."""
    a = func.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    P = inspect.Parameter
    for i, (arg, d) in enumerate(zip(positional, defaults)):
        kind = P.POSITIONAL_ONLY if i < len(a.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        out.append((arg.arg, kind, d))
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, None))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, P.KEYWORD_ONLY, d))
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, None))
    if drop_first:
        out = out[1:]
    evaluated = []
    for name, kind, d in out:
        value = P.empty if d is None else eval(compile(ast.Expression(d), "<stub>", "eval"), vars(mod))
        evaluated.append((name, kind, value))
    return evaluated


def runtime_parameters(fn, drop_first):
    params = list(inspect.signature(fn).parameters.values())
    if drop_first:
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def defs(body):
    return {n.name: n for n in body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}


def decorated(node, name):
    return any(isinstance(d, ast.Name) and d.id == name for d in node.decorator_list)


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_stub_lists_the_module_names(mod):
    tree = stub_of(mod)
    names = set(defs(tree.body))
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            names |= {a.asname for a in node.names if a.asname == a.name}
    assert names == runtime_names(mod)


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_stub_signatures_match_the_module(mod):
    for name, node in defs(stub_of(mod).body).items():
        obj = getattr(mod, name)
        if isinstance(node, ast.FunctionDef):
            assert stub_parameters(node, mod, False) == runtime_parameters(obj, False), name
            continue
        if issubclass(obj, enum.Enum):
            members = [t.id for n in node.body if isinstance(n, ast.Assign) for t in n.targets]
            assert members == [m.name for m in obj], name
            continue
        stub_methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        # the operators a stub shows (a - b, a[i]) are the class's own; stubtest compares them
        operators = {m for m in stub_methods if m.startswith("__") and m != "__init__"}
        assert operators <= set(vars(obj)), name
        stub_methods = {m: n for m, n in stub_methods.items() if m not in operators}
        assert set(stub_methods) == set(methods(obj)), name
        for mname, mnode in stub_methods.items():
            is_class = decorated(mnode, "classmethod")
            assert is_class == isinstance(vars(obj)[mname], classmethod), f"{name}.{mname}"
            got = stub_parameters(mnode, mod, True)
            want = runtime_parameters(getattr(obj, mname), not is_class)
            assert got == want, f"{name}.{mname}"
        fields = [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]
        if dataclasses.is_dataclass(obj):
            assert fields == [f.name for f in dataclasses.fields(obj)], name
        else:
            props = [a for a, v in vars(obj).items() if not a.startswith("_") and isinstance(v, property)]
            assert fields == props, name


def load_stubgen():
    path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "stubgen.py"
    spec = importlib.util.spec_from_file_location("stubgen", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def stubgen():
    return load_stubgen()


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_stubgen_rewrites_the_stub_unchanged(stubgen, mod):
    """The stubs are what tools/stubgen.py writes from the modules and the stubs themselves:
    a rewrite after a binding changed keeps every type, decorator and type variable (one
    that a rewrite would drop fails here)."""
    path = stubgen.stub_path(mod)
    written = stubgen.Stub(mod, stubgen.Kept(path), stubgen.package_classes(MODULES)).render()
    assert written == path.read_text()


def unannotated(func, is_method):
    """What the stub function `func` leaves without a type: its parameters (the receiver of
    a method excepted) and its result."""
    a = func.args
    params = [p for p in a.posonlyargs + a.args + [a.vararg] + a.kwonlyargs + [a.kwarg] if p is not None]
    if is_method and not decorated(func, "staticmethod"):
        params = params[1:]
    missing = [p.arg for p in params if p.annotation is None]
    return missing + (["return"] if func.returns is None else [])


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_stub_annotates_every_parameter_result_and_field(mod):
    missing = []
    for name, node in defs(stub_of(mod).body).items():
        if isinstance(node, ast.FunctionDef):
            missing += [f"{name}({m})" for m in unannotated(node, False)]
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                missing += [f"{name}.{item.name}({m})" for m in unannotated(item, True)]
    assert missing == []


@pytest.mark.parametrize("root", ["formara_transpiler", "formara"])
def test_package_is_marked_typed(root):
    pkg = importlib.import_module(root)
    assert (pathlib.Path(pkg.__file__).parent / "py.typed").is_file()


def reexports(path):
    """The names an __init__ takes from its submodules by `from ... import`."""
    tree = ast.parse(path.read_text())
    return [a.asname or a.name for n in tree.body if isinstance(n, ast.ImportFrom) for a in n.names]


def package_inits():
    """__init__.py path -> package name, for both packages."""
    found = {}
    for root in ("formara_transpiler", "formara"):
        base = pathlib.Path(importlib.import_module(root).__file__).parent
        for path in sorted(base.rglob("__init__.py")):
            found[path] = ".".join((root,) + path.parent.relative_to(base).parts)
    return found


INITS_MODULES = package_inits()
INITS = list(INITS_MODULES)


@pytest.mark.parametrize("path", INITS, ids=[INITS_MODULES[p] for p in INITS])
def test_package_exports_what_it_imports(path):
    """A type checker treats a name an __init__ imports as private unless __all__ lists it
    or the import names it twice (`import x as x`, kept for the names that shadow builtins)."""
    tree = ast.parse(path.read_text())
    aliased = {a.name for n in tree.body if isinstance(n, ast.ImportFrom) for a in n.names if a.asname == a.name}
    names = reexports(path)
    if not names:
        return
    module = importlib.import_module(INITS_MODULES[path])
    exported = getattr(module, "__all__", None)
    assert exported is not None, f"{path}: no __all__"
    assert [n for n in names if n not in exported and n not in aliased] == []
    assert [n for n in exported if not hasattr(module, n)] == []
