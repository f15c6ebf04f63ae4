import importlib.util
import pathlib
import sys

import formara_transpiler

_TREE = "formara_transpiler.core.substitute.substitutable_expr"

# Until the node classes are built into this checkout, the lowering is tested against a
# stand-in namespace with the same constructor forms.
if not (pathlib.Path(formara_transpiler.__file__).parent / "core" / "substitute" / "substitutable_expr").is_dir():
    _spec = importlib.util.spec_from_file_location(_TREE, pathlib.Path(__file__).with_name("_tree_standin.py"))
    _standin = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_standin)
    sys.modules[_TREE] = _standin
