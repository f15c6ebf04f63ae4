"""The host's argument-count and keyword messages, shared by every public callable."""
import pytest

from formara_transpiler.core.givens import Givens
from formara_transpiler.core.substitute import SubstitutedExpression as SE


def poly():
    return SE({(0,): 1.0}, 0.0, 1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.add(), "add() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.add(poly(), poly()), "add() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.add(poly(), operand=1), "add() got an unexpected keyword argument 'operand'"),
        # a missing required argument is reported before an unknown keyword
        (lambda p: p.add(operand=poly()), "add() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.add(poly(), other=poly()), "add() got multiple values for keyword argument 'other'"),
        (lambda p: p.mul(), "mul() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.power(2, 3), "power() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.power(2, exponent=3), "power() got multiple values for keyword argument 'exponent'"),
        (lambda p: p.is_constant(1), "is_constant() takes exactly 0 positional arguments (1 given)"),
        (lambda p: p.is_constant(x=1), "is_constant() got an unexpected keyword argument 'x'"),
        (lambda p: p.to_serializable(None), "to_serializable() takes exactly 0 positional arguments (1 given)"),
        (lambda p: SE.from_serializable(), "from_serializable() takes exactly 1 positional argument (0 given)"),
        (lambda p: SE({}, 0.0), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda p: SE({}, 0.0, 0, 1), "__init__() takes exactly 3 positional arguments (4 given)"),
        # the count is of the arguments gathered before the first missing one
        (lambda p: SE({}, constant=0.0), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda p: SE(order=0), "__init__() takes exactly 3 positional arguments (0 given)"),
        (lambda p: SE({}, 0.0, 0, coeff={}), "__init__() got multiple values for keyword argument 'coeff'"),
        (lambda p: Givens({}, {}), "__init__() takes at least 3 positional arguments (2 given)"),
        (lambda p: Givens({}, {}, [], None, 1), "__init__() takes at most 4 positional arguments (5 given)"),
        (lambda p: Givens({}, {}, [], index={}), "__init__() got an unexpected keyword argument 'index'"),
        (lambda p: Givens({}, {}, [], {}).get_value("a"), "get_value() takes exactly 2 positional arguments (1 given)"),
        (lambda p: Givens({}, {}, []).get_length("a", (), axis=0, depth=1),
         "get_length() got an unexpected keyword argument 'depth'"),
    ],
)
def test_argument_messages(call, message):
    p = poly()
    with pytest.raises(TypeError) as e:
        call(p)
    assert str(e.value) == message
    assert p.coeff == {(0,): 1.0} and p.constant == 0.0


@pytest.mark.parametrize(
    "call",
    [
        lambda p, q: p.add(other=q),
        lambda p, q: p.mul(other=q),
        lambda p, q: p.power(exponent=2),
        lambda p, q: SE.from_serializable(data=q.to_serializable()),
    ],
)
def test_every_parameter_may_be_given_by_name(call):
    call(poly(), poly())
