# Type stub of the C++ module formara_transpiler.core.substitute.lowering; written by tools/stubgen.py from the built module.

from formara_transpiler.exceptions import SubstituteError as SubstituteError


def is_scalar(expr) -> bool:
    """True when the formara expression `expr` is a single value: anything but an element,
    variable, placeholder or subscript, or one of those with no open axis left.
    """

def reify(expr, el_map) -> tuple:
    """Lowers the formara expression `expr` into a substitutable node; `el_map` maps element
    names to the elements already lowered. Returns the node and the updated map.
    """

def convert_to_subs_condition(expr, el_map) -> tuple:
    """Lowers the formara condition `expr` (None for none) into a substitutable condition;
    returns it with the updated element map.
    """
