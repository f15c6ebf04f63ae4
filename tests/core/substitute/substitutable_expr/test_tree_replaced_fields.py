"""A node whose field (an operand, a side, a condition, an index) is replaced while the
node it held is still at work, by Python code that runs inside it: the node at work lives
until it is done, and the substitution, text form or extraction ends with what each node
held when it started on it."""
import pytest

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.polyform import SubstitutedExpression
from formara_transpiler.core.substitute.substitutable_expr import (
    MultipleOperator, MultipleOpeKind, Number, SubstitutableExpr)

PRELUDE = """
from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.substitute.substitutable_expr import *

ADD, SUM = MultipleOpeKind.ADD, ReductionOpeKind.SUM
EQUAL = ConstraintKind.EQUAL


class PyNode(SubstitutableExpr):
    # runs `effect` when substituted or printed, then stands for 1
    def __init__(self, effect):
        super().__init__()
        self.effect = effect

    def _substitute(self, var_map, givens):
        self.effect()
        return Number(1).substitute(var_map, givens)

    def __str__(self):
        self.effect()
        return "py"


class PyCond(SubstitutableCondition):
    # runs `effect` when tested, then fails
    def __init__(self, effect):
        super().__init__()
        self.effect = effect

    def _substitute(self, var_map, givens):
        self.effect()
        raise ValueError("refused")

    def __str__(self):
        return "pycond"


def crowded(node):
    # `node` followed by so many distinct numbers that the substitution meets more nodes
    # after it than it remembers: nothing but the parent keeps `node`'s parent alive
    return MultipleOperator([node] + [Number(0) for _ in range(300)], ADD)


at = {}


def replace(field, value):
    # the effect: at["parent"].<field> = value, once
    def effect():
        if value is not None:
            setattr(at["parent"], field, value)
        at["done"] = True
    return effect


def i_over(start, end):
    return Element("i", start=start, end=end)


vm, g = VariableMap({}, 0, {}, {}), Givens({}, {}, [])


def show(f):
    try:
        print(f())
    except Exception as e:
        print(type(e).__name__, e)
"""

# (what is replaced, the tree in at["parent"], what is run, what it prints)
CASES = [
    ("Dyadic.left",
     'Dyadic(crowded(PyNode(replace("left", Number(0)))), Number(2), BinaryOpeKind.POW)',
     'at["parent"].substitute(vm, g).constant', "1.0"),
    ("Dyadic.right",
     'Dyadic(Number(2), crowded(PyNode(replace("right", Number(0)))), BinaryOpeKind.POW)',
     'at["parent"].substitute(vm, g).constant', "2.0"),
    ("Monadic.operand",
     'Monadic(crowded(PyNode(replace("operand", Number(0)))), UnaryOpeKind.ABS)',
     'at["parent"].substitute(vm, g).constant', "1.0"),
    ("Folding.operand",
     'Folding(i_over(Number(0), Number(2)), TrueCondition(), '
     'crowded(PyNode(replace("operand", Number(5)))), SUM)',
     'at["parent"].substitute(vm, g).constant', "6.0"),
    ("Folding.condition",
     'Folding(i_over(Number(0), Number(2)), ConstraintCondition('
     'PyNode(replace("condition", TrueCondition())), Number(1), EQUAL), Number(1), SUM)',
     'at["parent"].substitute(vm, g).constant', "2.0"),
    ("Folding.index",
     'Folding(i_over(PyNode(replace("index", i_over(Number(0), Number(9)))), Number(3)), '
     'TrueCondition(), Number(1), SUM)',
     'at["parent"].substitute(vm, g).constant', "2.0"),
    ("ConstraintCondition.left",
     'ConstraintCondition(crowded(PyNode(replace("left", Number(0)))), Number(1), EQUAL)',
     'at["parent"].substitute(vm, g)', "True"),
    ("ConstraintCondition.right",
     'OtherConstraintCondition(Number(0), crowded(PyNode(replace("right", Number(0)))), '
     'OtherConstraintKind.LESSTHAN)',
     'at["parent"].substitute(vm, g)', "True"),
    ("Folding.condition by a condition of Python's",
     'Folding(i_over(Number(0), Number(2)), ConditionOperator('
     '[PyCond(replace("condition", TrueCondition()))], ConditionOperatorKind.AND), Number(1), SUM)',
     'at["parent"].substitute(vm, g)',
     "SubstituteError sum_{i}(1.0) -> (pycond) -> pycond -> refused"),
    ("Dyadic.left in a text form",
     'Dyadic(Monadic(PyNode(replace("left", Number(0))), UnaryOpeKind.ABS), Number(2), '
     'BinaryOpeKind.MOD)',
     'str(at["parent"])', "(abs(py) MOD 2.0)"),
    ("Folding.operand in a text form",
     'Folding(i_over(Number(0), Number(2)), TrueCondition(), Monadic(Folding(i_over(Number(0), '
     'Number(2)), TrueCondition(), PyNode(replace("operand", Number(0))), SUM), '
     'UnaryOpeKind.ABS), SUM)',
     'str(at["parent"])', "sum_{i}(abs(sum_{i}(py)))"),
    ("Folding.index in an extraction",
     'Folding(i_over(Number(0), Number(2)), TrueCondition(), Number(1), SUM)',
     '[type(n).__name__ for n in at["parent"].extract(lambda n: isinstance(n, Element) and '
     'replace("index", None if at.get("done") else i_over(Number(0), Number(1)))() is None)]',
     "['Element']"),
]


@pytest.mark.parametrize("field, tree, run, printed", CASES, ids=[c[0] for c in CASES])
def test_a_field_replaced_while_its_node_is_at_work(fresh_python, field, tree, run, printed):
    # a few rounds, each with new nodes at other addresses (the pads keep the memory of
    # the rounds before): which node a substitution lets go of depends on the addresses
    out = fresh_python(PRELUDE + f'pads = []\nfor r in range(8):\n    pads.append([Number(0) for _ in range(13 * r + 1)])\n'
                       f'    at.clear()\n    at["parent"] = {tree}\n    show(lambda: {run})\n')
    assert out.splitlines() == [printed] * 8


def test_a_finalizer_that_empties_a_sum_while_a_subscript_reads_it(fresh_python):
    # the node the substitution let go of last, at a subscript's sum of many operands,
    # empties that sum's list as it goes
    out = fresh_python(PRELUDE + """
class Doomed(SubstitutableExpr):
    def _substitute(self, var_map, givens):
        return Number(1).substitute(var_map, givens)

    def __del__(self):
        at["inner"].operands.clear()


class Dropper(SubstitutableExpr):
    # takes the operand before it out of the tree: only the substitution keeps it now
    def _substitute(self, var_map, givens):
        at["outer"].operands[0] = Number(0)
        return Number(0).substitute(var_map, givens)


pads = []
for r in range(8):
    pads.append([Number(0) for _ in range(13 * r + 1)])
    t = Element("t", start=Number(0), end=Number(2))
    at["inner"] = MultipleOperator([t] + [Number(0) for _ in range(300)], ADD)
    x = DecisionVariable.create_binaryvar("x", (None,))
    at["outer"] = MultipleOperator([Monadic(Doomed(), UnaryOpeKind.ABS), Dropper(),
                                    Subscript(x, [at["inner"]])], ADD)
    vm = VariableMap({}, 0, {}, {})
    total = Folding(t, TrueCondition(), at["outer"], SUM).substitute(vm, g)
    # x[t] while the sum is whole, x[0] once it is empty
    print(set(vm.var_map["x"]) <= {(0,), (1,)}, total.constant)
""")
    assert out.splitlines() == ["True 1.0"] * 8


class Effect(SubstitutableExpr):
    def __init__(self, effect):
        super().__init__()
        self.effect = effect

    def _substitute(self, var_map, givens):
        self.effect()
        return SubstitutedExpression({}, 1, 0)


@pytest.mark.parametrize("change, total", [
    # a new list: the sum goes on over the list it started with
    (lambda op: setattr(op, "operands", [Number(100)]), 4),
    # the same list changed: read as the host's own loop over a list reads it
    (lambda op: op.operands.append(Number(10)), 14),
    (lambda op: op.operands.clear(), 1),
    (lambda op: op.operands.__setitem__(1, Number(7)), 10),
])
def test_operands_changed_while_one_is_substituted(vm, givens, change, total):
    at = {}
    op = MultipleOperator([Effect(lambda: change(at["op"])), Number(1), Number(2)],
                          MultipleOpeKind.ADD)
    at["op"] = op
    assert op.substitute(vm, givens).constant == total
