"""Stand-in for the substitutable-tree namespace, used only while the node classes are not
built in this checkout: plain classes with the constructor forms and fields the lowering
relies on, so that the lowering's own behaviour can be tested on its own."""
import enum


def _exact(value, tp, argname):
    if type(value) is not tp:
        raise TypeError(
            f"Argument '{argname}' has incorrect type (expected {tp.__name__}, got {type(value).__name__})"
        )


class SubstitutableExpr:
    pass


class SubstitutableCondition:
    pass


class Number(SubstitutableExpr):
    def __init__(self, value):
        self.value = float(value)


class Variable(SubstitutableExpr):
    def __init__(self, name, ndim):
        _exact(name, str, "name")
        _exact(ndim, int, "ndim")
        self.name = name
        self.ndim = ndim

    def __str__(self):
        return self.name


class Placeholder(Variable):
    def __getitem__(self, item):
        return Subscript(self, [item])


class Element(Variable):
    def __init__(self, name, start, end):
        self.start = start
        self.end = end
        super().__init__(name, 1)


class DecisionVarKind(enum.Enum):
    BINARY = 1
    INTEGER = 2
    CONTINUOUS = 3


class DecisionVariable(Variable):
    def __init__(self, name, shape, kind, lower, upper):
        _exact(shape, tuple, "shape")
        self.shape = shape
        self.kind = kind
        self.lower = lower
        self.upper = upper
        super().__init__(name, len(shape))

    @classmethod
    def create_binaryvar(cls, name, shape):
        _exact(name, str, "name")
        return cls(name, shape, DecisionVarKind.BINARY, Number(0), Number(1))

    @classmethod
    def create_intvar(cls, name, shape, lower, upper):
        _exact(name, str, "name")
        return cls(name, shape, DecisionVarKind.INTEGER, lower, upper)

    @classmethod
    def create_contvar(cls, name, shape, lower, upper):
        _exact(name, str, "name")
        return cls(name, shape, DecisionVarKind.CONTINUOUS, lower, upper)


class Subscript(SubstitutableExpr):
    def __init__(self, variable, subscripts):
        _exact(subscripts, list, "subscripts")
        self.variable = variable
        self.subscripts = subscripts

    def __getitem__(self, item):
        return Subscript(self.variable, self.subscripts + [item])


class ArrayLength(SubstitutableExpr):
    def __init__(self, array, axis):
        _exact(axis, int, "axis")
        self.array = array
        self.axis = axis


class MultipleOpeKind(enum.Enum):
    ADD = 1
    MUL = 2
    MAX = 3
    MIN = 4


class MultipleOperator(SubstitutableExpr):
    def __init__(self, operands, kind):
        _exact(operands, list, "operands")
        self.operands = operands
        self.kind = kind


class UnaryOpeKind(enum.Enum):
    CEIL = 1
    FLOOR = 2
    ROUND = 3
    ABS = 4
    LN = 5
    LOG10 = 6
    LOG2 = 7


class Monadic(SubstitutableExpr):
    def __init__(self, operand, kind):
        self.operand = operand
        self.kind = kind


class BinaryOpeKind(enum.Enum):
    POW = 1
    MOD = 2


class Dyadic(SubstitutableExpr):
    def __init__(self, left, right, kind):
        self.left = left
        self.right = right
        self.kind = kind


class ReductionOpeKind(enum.Enum):
    SUM = 1
    PROD = 2


class Folding(SubstitutableExpr):
    def __init__(self, index, condition, operand, kind):
        self.index = index
        self.condition = condition
        self.operand = operand
        self.kind = kind


class TrueCondition(SubstitutableCondition):
    pass


class ConstraintKind(enum.Enum):
    EQUAL = 1
    LESSTHANEQUAL = 2
    GREATERTHANEQUAL = 3


class OtherConstraintKind(enum.Enum):
    NOTEQUAL = 1
    LESSTHAN = 2
    GREATERTHAN = 3


class ConditionOperatorKind(enum.Enum):
    AND = 1
    OR = 2
    XOR = 3


class ConstraintCondition(SubstitutableCondition):
    def __init__(self, left, right, kind):
        self.left = left
        self.right = right
        self.kind = kind


class OtherConstraintCondition(SubstitutableCondition):
    def __init__(self, left, right, kind):
        self.left = left
        self.right = right
        self.kind = kind


class ConditionOperator(SubstitutableCondition):
    def __init__(self, terms, kind):
        self.terms = terms
        self.kind = kind
