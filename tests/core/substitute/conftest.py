import importlib
import importlib.util
import pathlib
import sys

import formara_transpiler

_TREE = "formara_transpiler.core.substitute.substitutable_expr"


def _standin():
    spec = importlib.util.spec_from_file_location(_TREE, pathlib.Path(__file__).with_name("_tree_standin.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# While the node classes are only partly built in this checkout, the lowering is tested
# against the real classes where they exist and a stand-in with the same constructor forms
# for the others.
if not (pathlib.Path(formara_transpiler.__file__).parent / "core" / "substitute" / "substitutable_expr").is_dir():
    sys.modules[_TREE] = _standin()
else:
    _real = importlib.import_module(_TREE)
    _fake = _standin()
    for _name, _value in vars(_fake).items():
        if not _name.startswith("_") and not hasattr(_real, _name):
            setattr(_real, _name, _value)
