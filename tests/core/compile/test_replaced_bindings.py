"""Code that runs while a forall is expanded or its instances are substituted may put a
new dict of element bindings into the instance data: the bindings that follow go there,
where the substitution reads them."""
import pytest

from formara_transpiler.core import Givens, VariableMap
from formara_transpiler.core.compile.compile import constraint_substitute, penalty_substitute
from formara_transpiler.core.compile.reify import Constraint, CustomPenalty
from formara_transpiler.core.compile.unroll import unroll
from formara_transpiler.core.substitute.polyform import SubstitutedExpression
from formara_transpiler.core.substitute.substitutable_expr import (
    ConstraintCondition, ConstraintKind, Element, Number, SubstitutableCondition,
    SubstitutableExpr, TrueCondition)


def i_over_three():
    return Element("i", start=Number(0), end=Number(3))


class Mover:
    """Records i's binding each time it is read; the first read puts a copy of the
    bindings dict in place of the dict."""
    def __init__(self):
        self.seen = []

    def read(self, givens):
        self.seen.append(givens.indices["i"])
        if len(self.seen) == 1:
            givens.indices = dict(givens.indices)


class MovingCondition(SubstitutableCondition):
    def __init__(self, mover):
        super().__init__()
        self.mover = mover

    def _substitute(self, var_map, givens):
        self.mover.read(givens)
        return True


class MovingNode(SubstitutableExpr):
    def __init__(self, mover):
        super().__init__()
        self.mover = mover

    def _substitute(self, var_map, givens):
        self.mover.read(givens)
        return SubstitutedExpression({}, 0, 0)


def in_forall_condition(mover, givens, vm):
    return unroll([(i_over_three(), MovingCondition(mover))], givens)


def in_constraint(mover, givens, vm):
    condition = ConstraintCondition(MovingNode(mover), Number(0), ConstraintKind.EQUAL)
    c = Constraint(name="c", condition=condition, forall=[(i_over_three(), TrueCondition())])
    return list(constraint_substitute(c, givens, vm))


def in_penalty(mover, givens, vm):
    p = CustomPenalty("p", MovingNode(mover), [(i_over_three(), TrueCondition())])
    return list(penalty_substitute(p, givens, vm))


@pytest.mark.parametrize("where, instances", [
    (in_forall_condition, [[0], [1], [2]]),
    (in_constraint, [(0,), (1,), (2,)]),
    (in_penalty, [(0,), (1,), (2,)]),
])
def test_bindings_go_to_the_dict_in_place(where, instances):
    mover = Mover()
    givens = Givens({}, {}, [])
    assert where(mover, givens, VariableMap({}, 0, {}, {})) == instances
    assert mover.seen == [0, 1, 2]
