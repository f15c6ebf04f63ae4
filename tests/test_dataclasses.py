"""The package's data classes, made in C++ through the host's `dataclasses`, are placed like data classes
written in Python: the class and the methods that `dataclasses` generates carry the class's own module,
and help() names that module, on every host version."""
import dataclasses
import importlib
import inspect
import pydoc

import pytest

from formara_transpiler.core.compile import artifact, reify
from formara_transpiler.core.dimod import cqmgen
from formara_transpiler.core.mip import linprog
from formara_transpiler.core.pubo import assembler
from test_stubs import MODULES


@dataclasses.dataclass
class Written:
    a: int


# what `dataclasses` generates for a class written in Python, in that class's module: __init__, __repr__, __eq__
GENERATED = sorted(name for name, f in vars(Written).items() if inspect.isfunction(f) and f.__module__ == __name__)

CLASSES = [reify.Constraint, reify.CustomPenalty, reify.Problem, artifact.CompiledInstance, assembler.Assembler,
           linprog.MIPBuilder, cqmgen.DimodBuilder]


def test_the_seven_are_all_the_package_makes():
    # the record classes of C++ types (IntegerBound, SubstitutedExpression, ...) have native methods
    found = {c for m in MODULES for c in vars(m).values() if isinstance(c, type) and dataclasses.is_dataclass(c)
             and c.__module__ == m.__name__ and inspect.isfunction(vars(c).get("__init__"))}
    assert found == set(CLASSES)
    assert GENERATED == ["__eq__", "__init__", "__repr__"]


def placement(func):
    """Module of the function, and of the globals its code runs with (inside a wrapper, such as __repr__'s)."""
    return func.__module__, inspect.unwrap(func).__globals__.get("__name__")


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__qualname__ for c in CLASSES])
@pytest.mark.parametrize("name", GENERATED)
def test_generated_methods_carry_the_class_module(cls, name):
    assert placement(vars(Written)[name]) == (__name__, __name__)
    module = cls.__module__
    assert getattr(importlib.import_module(module), cls.__qualname__) is cls
    func = vars(cls)[name]
    assert placement(func) == (module, module)
    assert func.__qualname__ == f"{cls.__qualname__}.{name}"
    text = pydoc.render_doc(getattr(cls, name), renderer=pydoc.plaintext)
    assert f"in module {module}" in text and "importlib" not in text


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__qualname__ for c in CLASSES])
def test_help_of_the_class_names_its_module_only(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert f"in module {cls.__module__}" in text
    assert "importlib" not in text and "_bootstrap" not in text
