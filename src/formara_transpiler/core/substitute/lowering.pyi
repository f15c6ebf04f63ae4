# Type stub of the C++ module formara_transpiler.core.substitute.lowering; written by tools/stubgen.py from the built module.

import formara
import formara_transpiler.core.substitute.substitutable_expr as subs_expr
from formara_transpiler.exceptions import SubstituteError as SubstituteError


def is_scalar(expr: formara.Node) -> bool:
    """True when the formara expression `expr` is a single value: anything but an element,
    variable, placeholder or subscript, or one of those with no open axis left.
    """

def reify(expr: formara.Expression, el_map: dict[str, subs_expr.Element]) -> tuple[subs_expr.SubstitutableExpr, dict[str, subs_expr.Element]]:
    """Lowers the formara expression `expr` into a substitutable node; `el_map` maps element
    names to the elements already lowered. Returns the node and the updated map.
    """

def convert_to_subs_condition(expr: formara.Condition | None, el_map: dict[str, subs_expr.Element]) -> tuple[subs_expr.SubstitutableCondition, dict[str, subs_expr.Element]]:
    """Lowers the formara condition `expr` (None for none) into a substitutable condition;
    returns it with the updated element map.
    """
