# Type stub of the C++ module formara_transpiler.core.substitute.substitutable_expr.variable; written by tools/stubgen.py from the built module.

import enum
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr
from typing import TypeVar
from typing_extensions import disjoint_base
from formara_transpiler.core.givens import Givens as Givens
from formara_transpiler.core.substitute.substitutable_expr.expression import Number as Number
from formara_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr as SubstitutableExpr
from formara_transpiler.exceptions import SubstituteError as SubstituteError
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.variable_map import VariableMap as VariableMap

# A bound type variable lets a list built in a variable pass ([Number(1), Number(2)] is a
# list[Number]; list is invariant).
_Expr = TypeVar('_Expr', bound=SubstitutableExpr)


@disjoint_base
class Variable(SubstitutableExpr):
    """A named leaf: its text is its name."""
    name: str
    ndim: int
    def __init__(self, name: str, ndim: int) -> None:
        """A leaf named `name` (a str) with `ndim` (an int) axes."""

@disjoint_base
class Element(Variable):
    """An index over [start, end); its value is its binding in the instance data."""
    start: SubstitutableExpr
    end: SubstitutableExpr
    def __init__(self, name: str, start: SubstitutableExpr, end: SubstitutableExpr) -> None:
        """The element `name` (a str) running over [start, end); the bounds are expression
        nodes evaluated at substitution.
        """
    def get_index_values(self, var_map: VariableMap, givens: Givens) -> range:
        """The values the element runs over under the instance data of `givens`."""

class DecisionVarKind(enum.Enum):
    """The domain of a DecisionVariable."""
    BINARY = 1
    INTEGER = 2
    CONTINUOUS = 3

@disjoint_base
class DecisionVariable(Variable):
    """A decision variable: its entries receive ids from the variable map unless the instance
    data fixes them.
    """
    shape: tuple[SubstitutableExpr, ...]
    kind: DecisionVarKind
    lower: SubstitutableExpr | None
    upper: SubstitutableExpr | None
    def __init__(self, name: str, shape: tuple[SubstitutableExpr, ...], kind: DecisionVarKind, lower: SubstitutableExpr | None, upper: SubstitutableExpr | None) -> None:
        """The decision variable `name` (a str) of `shape` (a tuple of expression nodes), of
        DecisionVarKind `kind`, with bound nodes `lower` and `upper`.
        """
    @classmethod
    def create_binaryvar(cls, name: str, shape: tuple[SubstitutableExpr, ...]) -> DecisionVariable:
        """A binary variable: bounds 0 and 1."""
    @classmethod
    def create_intvar(cls, name: str, shape: tuple[SubstitutableExpr, ...], lower: SubstitutableExpr, upper: SubstitutableExpr) -> DecisionVariable:
        """An integer variable with bound nodes `lower` and `upper`."""
    @classmethod
    def create_contvar(cls, name: str, shape: tuple[SubstitutableExpr, ...], lower: SubstitutableExpr, upper: SubstitutableExpr) -> DecisionVariable:
        """A continuous variable with bound nodes `lower` and `upper`."""

class Placeholder(Variable):
    """A named value of the instance data."""
    def __init__(self, name: str, ndim: int) -> None:
        """The instance-data value named `name` (a str) with `ndim` (an int) axes."""
    def __getitem__(self, *args: SubstitutableExpr) -> Subscript: ...

@disjoint_base
class Subscript(SubstitutableExpr):
    """A placeholder or decision variable indexed by expression nodes."""
    variable: Variable
    subscripts: list[SubstitutableExpr]
    def __init__(self, variable: Variable, subscripts: list[_Expr]) -> None:
        """`variable` (a placeholder or decision variable node) indexed by the list of
        expression nodes `subscripts`.
        """
    def __getitem__(self, *args: SubstitutableExpr) -> Subscript: ...

@disjoint_base
class ArrayLength(SubstitutableExpr):
    """The length of an instance-data array along one axis."""
    array: SubstitutableExpr
    axis: int
    def __init__(self, array: SubstitutableExpr, axis: int) -> None:
        """The length of `array` (a placeholder or subscript node) along `axis` (an int)."""
