"""Writes the type stubs (.pyi) of the package's C++ modules from the built modules.

    PYTHONPATH=src python tools/stubgen.py      # after `make dev`; rewrites src/**/<module>.pyi

Each stub lists what the module defines (functions, classes with their constructors,
methods, fields and enum members, with the signatures and docstrings the runtime shows)
and re-exports the package's classes and functions it takes from its siblings.

The types are kept in the stubs themselves: a rewrite takes every parameter, result and
field annotation that the stub being replaced gives for a name the module still has, and
the runtime's own annotation where the stub has none (a new function or parameter: the
rewrite prints what it left unannotated). The stub's own private definitions (type
variables such as `_Index = TypeVar("_Index", bound=tuple[int, ...])`, which let a
parameter typed dict take a dict whose value type is narrower) are kept as well.

Data classes are written with @dataclass (so that dataclasses.replace, dataclasses.fields,
copy.replace and class patterns type-check), classes whose instances have a layout of
their own with @disjoint_base; a class's stub also shows the operators that the class
defines itself (__sub__, __getitem__). tests/test_stubs.py checks that the stubs and the
modules agree, that every parameter, result and field is annotated, and that a rewrite
leaves the stubs unchanged; tests/test_type_checkers.py runs mypy's stubtest over both
packages.
"""
import ast
import builtins
import dataclasses
import enum
import importlib
import importlib.machinery
import inspect
import pathlib
import pkgutil
import sys
import textwrap
import typing

PACKAGE = "formara_transpiler"
# the aliases the modules' field annotations use, for a module that does not bind them
ALIASES = {"typ": "typing", "np": "numpy", "vf": "formara",
           "subs_expr": "formara_transpiler.core.substitute.substitutable_expr"}
# names the kept annotations may use, and where they come from
TYPING = {"Any", "Callable", "Iterable", "Iterator", "Literal", "Mapping", "Optional",
          "Sequence", "TypeVar", "Union"}
# decorators the stubs use, and where they come from
DECORATORS = {"dataclass": "dataclasses", "disjoint_base": "typing_extensions"}
# the operators a class's stub shows when the class defines them itself
OPERATORS = {"__sub__", "__getitem__"}
HEADER = "# Type stub of the C++ module {name}; written by tools/stubgen.py from the built module.\n"


def extension_modules():
    """The package's C++ modules, imported, in name order."""
    pkg = importlib.import_module(PACKAGE)
    found = []
    for info in pkgutil.walk_packages(pkg.__path__, PACKAGE + "."):
        mod = importlib.import_module(info.name)
        if any(str(getattr(mod, "__file__", "")).endswith(s)
               for s in importlib.machinery.EXTENSION_SUFFIXES):
            found.append(mod)
    return sorted(found, key=lambda m: m.__name__)


def package_classes(modules):
    """Class name -> defining module, for the classes of the C++ modules and of formara."""
    import formara
    index = {}
    for mod in list(modules) + [formara]:
        for name, obj in vars(mod).items():
            if isinstance(obj, type) and getattr(obj, "__module__", "").split(".")[0] in (PACKAGE, "formara"):
                index.setdefault(name, obj.__module__)
    return index


class Kept:
    """The annotations of an existing stub: qualified function name -> {parameter: text,
    "return": text}, qualified class name -> {field: text}."""

    def __init__(self, path):
        self.functions, self.fields = {}, {}
        self.private = []  # the stub's own module-level private definitions: (name, source, value)
        if path.is_file():
            text = path.read_text()
            body = ast.parse(text).body
            self.read(body, "")
            lines = text.splitlines()
            for node in body:
                if (isinstance(node, ast.Assign) and len(node.targets) == 1
                        and isinstance(node.targets[0], ast.Name) and node.targets[0].id.startswith("_")):
                    first = node.lineno - 1
                    while first > 0 and lines[first - 1].startswith("#"):  # its comment goes with it
                        first -= 1
                    self.private.append((node.targets[0].id, "\n".join(lines[first:node.end_lineno]),
                                         ast.unparse(node.value)))

    def read(self, body, prefix):
        for node in body:
            if isinstance(node, ast.FunctionDef):
                a = node.args
                found = {arg.arg: ast.unparse(arg.annotation)
                         for arg in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg]
                         if arg is not None and arg.annotation is not None}
                if node.returns is not None:
                    found["return"] = ast.unparse(node.returns)
                self.functions[prefix + node.name] = found
            elif isinstance(node, ast.ClassDef):
                self.fields[prefix + node.name] = {
                    n.target.id: ast.unparse(n.annotation) for n in node.body
                    if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
                self.read(node.body, prefix + node.name + ".")


def is_own(obj, module):
    return getattr(obj, "__module__", None) == module.__name__


def public(name):
    return not name.startswith("_")


def members(cls):
    """(name, raw class attribute) of the methods a stub shows: public ones and __init__."""
    for name, raw in vars(cls).items():
        if not (public(name) or name == "__init__"):
            continue
        func = raw.__func__ if isinstance(raw, (classmethod, staticmethod)) else raw
        if callable(func) and not isinstance(func, type):
            yield name, raw, func


def default_text(value):
    if isinstance(value, enum.Enum):
        return f"{type(value).__name__}.{value.name}"
    return repr(value)


def annotation_text(t):
    if isinstance(t, str):
        return t
    if isinstance(t, type):
        return t.__qualname__ if t.__module__ != "builtins" else t.__name__
    return repr(t).replace("typing.", "typ.")


def signature_text(func):
    """The parameters and result of `func` as Python source, e.g. "(a, b=None) -> int"."""
    text = getattr(func, "__text_signature__", None)
    if text:
        return text.replace("$", "")
    try:
        sig = inspect.signature(func)
    except ValueError:  # a C++ operator: its signature as the binding library writes it
        head = func.__nb_signature__[0][0]
        return head[head.index("("):]
    parts, star_done, slash_pending = [], False, False
    for p in sig.parameters.values():
        if p.kind is p.POSITIONAL_ONLY:
            slash_pending = True
        elif slash_pending:
            parts.append("/")
            slash_pending = False
        if p.kind is p.KEYWORD_ONLY and not star_done:
            parts.append("*")
            star_done = True
        if p.kind is p.VAR_POSITIONAL:
            star_done = True
            parts.append("*" + p.name)
        elif p.kind is p.VAR_KEYWORD:
            parts.append("**" + p.name)
        elif p.default is p.empty:
            parts.append(p.name)
        else:
            parts.append(f"{p.name}={default_text(p.default)}")
    if slash_pending:
        parts.append("/")
    return "(" + ", ".join(parts) + ")"


def parameters_text(args):
    """The parameter list of an ast.arguments as stub source: "a: int, /, *, b: str = 'x'"."""
    def one(arg, default, prefix=""):
        text = prefix + arg.arg
        if arg.annotation is not None:
            text += ": " + ast.unparse(arg.annotation)
        if default is not None:
            text += (" = " if arg.annotation is not None else "=") + ast.unparse(default)
        return text
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    parts = [one(a, d) for a, d in zip(positional, defaults)]
    if args.posonlyargs:
        parts.insert(len(args.posonlyargs), "/")
    if args.vararg:
        parts.append(one(args.vararg, None, "*"))
    elif args.kwonlyargs:
        parts.append("*")
    parts += [one(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        parts.append(one(args.kwarg, None, "**"))
    return ", ".join(parts)


def doc_lines(obj, indent):
    doc = inspect.getdoc(obj)
    name = getattr(obj, "__name__", "")
    if not doc or (name.startswith("__") and doc.startswith(name + "(")):
        return []  # none, or only the signature that a C++ operator shows in place of one
    doc = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    pad = " " * indent
    lines = []
    for line in doc.splitlines():  # long lines wrapped, indented ones kept as they are
        if len(line) + indent > 92 and not line.startswith(" "):
            lines.extend(textwrap.wrap(line, 92 - indent))
        else:
            lines.append(line)
    if len(lines) == 1:
        return [f'{pad}"""{lines[0]}"""']
    return [f'{pad}"""{lines[0]}'] + [(pad + l) if l else "" for l in lines[1:]] + [f'{pad}"""']


class Stub:
    def __init__(self, module, kept, classes):
        self.module = module
        self.kept = kept
        self.classes = classes
        self.missing = []
        self.lines = []
        self.names_used = set()
        self.defined = set()
        self.bases_from = {}

    def use(self, source):
        """Notes the names an annotation or default expression refers to."""
        for node in ast.walk(ast.parse(source, mode="eval")):
            if isinstance(node, ast.Name):
                self.names_used.add(node.id)

    def function(self, name, raw, func, indent, is_init=False, qualname=None):
        pad = " " * indent
        qualname = qualname or name
        kept = self.kept.functions.get(qualname, {})
        tree = ast.parse(f"def _{signature_text(func)}: ...").body[0]
        args = tree.args
        receiver = indent > 0 and not isinstance(raw, staticmethod)
        every = args.posonlyargs + args.args + [args.vararg] + args.kwonlyargs + [args.kwarg]
        for k, a in enumerate(arg for arg in every if arg is not None):
            if a.arg in kept:
                a.annotation = ast.parse(kept[a.arg], mode="eval").body
            if a.annotation is not None:
                self.use(ast.unparse(a.annotation))
            elif not (receiver and k == 0):
                self.missing.append(f"{qualname}({a.arg})")
        for d in args.defaults + [d for d in args.kw_defaults if d is not None]:
            self.use(ast.unparse(d))
        if "return" in kept:
            tree.returns = ast.parse(kept["return"], mode="eval").body
        elif tree.returns is None and is_init:
            tree.returns = ast.Constant(None)
        if tree.returns is not None:
            self.use(ast.unparse(tree.returns))
        else:
            self.missing.append(f"{qualname} -> ?")
        text = f"({parameters_text(args)})"
        if tree.returns is not None:
            text += " -> " + ast.unparse(tree.returns)
        if isinstance(raw, classmethod):
            self.lines.append(f"{pad}@classmethod")
        elif isinstance(raw, staticmethod):
            self.lines.append(f"{pad}@staticmethod")
        if getattr(func, "__isabstractmethod__", False):
            self.names_used.add("abc")
            self.lines.append(f"{pad}@abc.abstractmethod")
        body = doc_lines(func, indent + 4)
        if body:
            self.lines.append(f"{pad}def {name}{text}:")
            self.lines.extend(body)
        else:
            self.lines.append(f"{pad}def {name}{text}: ...")

    def klass(self, name, cls):
        bases = [b for b in cls.__bases__ if b is not object]
        heads = []
        for b in bases:
            if b.__module__ == "enum":
                heads.append(f"enum.{b.__name__}")
                self.names_used.add("enum")
            elif b.__module__ == "builtins":
                heads.append(b.__name__)
            else:
                heads.append(b.__name__)
                if b.__module__ != self.module.__name__:
                    self.bases_from.setdefault(b.__module__, set()).add(b.__name__)
        if type(cls).__name__ == "ABCMeta" and not issubclass(cls, enum.Enum) and not any(
                type(b).__name__ == "ABCMeta" for b in bases):
            heads.append("metaclass=abc.ABCMeta")
            self.names_used.add("abc")
        if dataclasses.is_dataclass(cls):
            self.names_used.add("dataclass")
            self.lines.append("@dataclass")
        if disjoint_base(cls):
            self.names_used.add("disjoint_base")
            self.lines.append("@disjoint_base")
        self.lines.append(f"class {name}" + (f"({', '.join(heads)})" if heads else "") + ":")
        start = len(self.lines)
        self.lines.extend(doc_lines(cls, 4) if cls.__doc__ and "__doc__" in vars(cls) else [])
        if issubclass(cls, enum.Enum):
            for member in cls:
                self.lines.append(f"    {member.name} = {member.value!r}")
        elif dataclasses.is_dataclass(cls):
            kept = self.kept.fields.get(name, {})
            fields = [(f.name, annotation_text(f.type)) for f in dataclasses.fields(cls)]
            # a field the runtime declares as Any keeps the stub's narrower type
            fields = [(f, kept.get(f, ft) if ft in ("Any", "typ.Any") else ft) for f, ft in fields]
            for fname, ftype in fields:
                self.use(ftype)
                self.lines.append(f"    {fname}: {ftype}")
            # the constructor may take more than the field holds (a dict of a narrower value type)
            taken = self.kept.functions.get(f"{name}.__init__", {})
            params = [(fname, taken.get(fname, ftype)) for fname, ftype in fields]
            for _, ptype in params:
                self.use(ptype)
            params_text = ", ".join(f"{fname}: {ptype}" for fname, ptype in params)
            self.lines.append(f"    def __init__(self, {params_text}) -> None: ...")
            # what a data class has from 3.13 on; written out, since a checker that sees the
            # constructor above makes none
            self.names_used.add("sys")
            changes = ", ".join(f"{fname}: {ftype} = ..." for fname, ftype in fields)
            self.lines.append("    if sys.version_info >= (3, 13):")
            self.lines.append(f"        def __replace__(self, *, {changes}) -> {name}: ...")
        else:
            kept = self.kept.fields.get(name, {})
            for attr, raw in vars(cls).items():
                if public(attr) and isinstance(raw, property):
                    ftype = kept.get(attr, "Any")
                    if attr not in kept:
                        self.missing.append(f"{name}.{attr}")
                    self.use(ftype)
                    self.lines.append(f"    {attr}: {ftype}")
        if not issubclass(cls, enum.Enum):
            for attr, raw, func in members(cls):
                if dataclasses.is_dataclass(cls) and attr == "__init__":
                    continue
                self.function(attr, raw, func, 4, is_init=(attr == "__init__"),
                              qualname=f"{name}.{attr}")
            for attr in sorted(OPERATORS & set(vars(cls))):
                raw = vars(cls)[attr]
                self.function(attr, raw, raw, 4, qualname=f"{name}.{attr}")
        if len(self.lines) == start:
            self.lines.append("    ...")
        self.lines.append("")

    def imports(self):
        mod = self.module
        plain, aliased = set(), []
        froms = {k: set(v) for k, v in self.bases_from.items()}
        for name in sorted(self.names_used - self.defined):
            if name in ("abc", "enum"):
                plain.add(name)
            elif name in DECORATORS:
                froms.setdefault(DECORATORS[name], set()).add(name)
            elif name in TYPING:
                froms.setdefault("typing", set()).add(name)
            elif hasattr(builtins, name):
                continue
            elif hasattr(mod, name):
                obj = getattr(mod, name)
                if inspect.ismodule(obj):
                    if obj.__name__ == name:
                        plain.add(name)
                    else:
                        aliased.append(f"import {obj.__name__} as {name}")
                else:
                    froms.setdefault(obj.__module__, set()).add(name)
            elif name in ALIASES:
                aliased.append(f"import {ALIASES[name]} as {name}")
            elif name in self.classes:
                froms.setdefault(self.classes[name], set()).add(name)
            else:
                try:
                    importlib.import_module(name)
                except ImportError:
                    sys.exit(f"{mod.__name__}: annotation name {name!r} is not known")
                plain.add(name)
        out = [f"import {n}" for n in sorted(plain)] + sorted(aliased)
        for origin in sorted(froms):
            out.append(f"from {origin} import {', '.join(sorted(froms[origin]))}")
        return out

    def type_variable(self, name, tv):
        """A module's type variable (made in C++, so its __module__ names no module of ours)."""
        args = [repr(name)] + [annotation_text(c) for c in tv.__constraints__]
        if tv.__bound__ is not None:
            bound = tv.__bound__
            args.append("bound=" + repr(bound.__forward_arg__ if isinstance(bound, typing.ForwardRef)
                                        else annotation_text(bound)))
        self.names_used.add("TypeVar")
        self.defined.add(name)
        return f"{name} = TypeVar({', '.join(args)})"

    def render(self):
        mod = self.module
        body_names = [n for n in vars(mod) if public(n)]
        typevars = [self.type_variable(n, getattr(mod, n)) for n in body_names
                    if isinstance(getattr(mod, n), typing.TypeVar)]
        for name, source, value in self.kept.private:
            self.defined.add(name)
            self.use(value)
            typevars.append(source)
        reexports = []
        for name in sorted(body_names):
            obj = getattr(mod, name)
            if inspect.ismodule(obj) or is_own(obj, mod):
                continue
            origin = getattr(obj, "__module__", "") or ""
            if origin.split(".")[0] in (PACKAGE, "formara") and (callable(obj)):
                reexports.append(f"from {origin} import {name} as {name}")
                self.defined.add(name)
        for name in body_names:
            obj = getattr(mod, name)
            if is_own(obj, mod) and isinstance(obj, type):
                self.defined.add(name)
        for name in body_names:
            obj = getattr(mod, name)
            if not is_own(obj, mod):
                continue
            if isinstance(obj, type):
                self.klass(name, obj)
            elif callable(obj):
                self.function(name, obj, obj, 0)
                self.lines.append("")
        head = [HEADER.format(name=mod.__name__).rstrip("\n")]
        head += doc_lines(mod, 0)
        imports = self.imports() + reexports
        if typevars:
            imports += [""] + typevars
        text = "\n".join(head + [""] + imports + ["", ""] + self.lines).rstrip() + "\n"
        return text


def disjoint_base(cls):
    """Whether instances of `cls` have a layout of their own (a C++ class's), so that no
    class can derive from it and from another such class: its size differs from its base's
    beyond the slots for a __dict__ and weak references."""
    base = cls.__base__
    if base is None or issubclass(cls, enum.Enum):
        return False
    if cls.__itemsize__ or base.__itemsize__:
        return cls.__basicsize__ != base.__basicsize__ or cls.__itemsize__ != base.__itemsize__
    size, word = cls.__basicsize__, object.__basicsize__ // 2
    if not base.__weakrefoffset__ and cls.__weakrefoffset__ and cls.__weakrefoffset__ + word == size:
        size -= word
    if not base.__dictoffset__ and cls.__dictoffset__ > 0 and cls.__dictoffset__ + word == size:
        size -= word
    return size != base.__basicsize__


def stub_path(module):
    return pathlib.Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")


def main(argv):
    root = pathlib.Path(__file__).resolve().parent.parent / "src"
    modules = extension_modules()
    classes = package_classes(modules)
    for mod in modules:
        path = stub_path(mod)
        if root not in path.resolve().parents:
            sys.exit(f"{mod.__name__} is not imported from {root}: run with PYTHONPATH=src after make dev")
        stub = Stub(mod, Kept(path), classes)
        path.write_text(stub.render())
        print(path.relative_to(root.parent))
        for what in stub.missing:
            print(f"    not annotated: {what}")


if __name__ == "__main__":
    main(sys.argv[1:])
