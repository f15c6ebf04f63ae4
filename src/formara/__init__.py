"""formara: write optimisation models in Python.

Placeholders stand for instance data, elements for indices, decision variables for the unknowns; Python's
operators build expressions and comparisons, and a `Problem` collects the objective, constraints and custom
penalty terms. See docs/modelling.md.
"""

from formara.condition import (
    AndOp,
    Condition,
    EqualOp,
    GreaterThanEqualOp,
    GreaterThanOp,
    LessThanEqualOp,
    LessThanOp,
    NotEqualOp,
    OrOp,
    XorOp,
)
from formara.expression import (
    AbsOp,
    AddOp,
    CeilOp,
    Expression,
    FloorOp,
    LnOp,
    Log2Op,
    Log10Op,
    MaxOp,
    MinOp,
    ModOp,
    MulOp,
    Node,
    NumberLit,
    PowOp,
)
# The functions named like builtins are re-exported by name (`as`), outside __all__ (see below).
from formara.functions import abs as abs, ceil as ceil, floor as floor, log as log  # noqa: A004
from formara.functions import max as max, min as min  # noqa: A004
from formara.functions import ln, log2, log10
from formara.problem import Constraint, CustomPenaltyTerm, Problem, ProblemSense
from formara.reduction import ProdOp, SumOp, prod
from formara.reduction import sum as sum  # noqa: A004
from formara.sampleset import Evaluation, MeasuringTime, Record, SampleSet
from formara.variables import (
    ArrayLength,
    BinaryVar,
    ContinuousVar,
    Element,
    IntegerVar,
    Placeholder,
    Range,
    Subscript,
)

# The functions named like builtins (sum, max, min, abs, ...) are left out so that `import *` shadows nothing.
__all__ = [
    "AbsOp", "AddOp", "AndOp", "ArrayLength", "BinaryVar", "CeilOp", "Condition", "Constraint", "ContinuousVar",
    "CustomPenaltyTerm", "Element", "EqualOp", "Evaluation", "Expression", "FloorOp", "GreaterThanEqualOp",
    "GreaterThanOp", "IntegerVar", "LessThanEqualOp", "LessThanOp", "LnOp", "Log10Op", "Log2Op", "MaxOp",
    "MeasuringTime", "MinOp", "ModOp", "MulOp", "Node", "NotEqualOp", "NumberLit", "OrOp", "Placeholder", "PowOp",
    "Problem", "ProblemSense", "ProdOp", "Range", "Record", "SampleSet", "Subscript", "SumOp", "XorOp",
    "ln", "log2", "log10", "prod",
]
