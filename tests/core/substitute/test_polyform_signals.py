"""A signal handler runs at the Ctrl-C checks of the polynomial's long loops, and it may
read, replace, empty or add into the very maps being walked. Whatever it does, the
operation ends with the result that it gives without the handler (the maps read before the
change) or that of the changed maps, or with the host's RuntimeError for a dict whose size
changed while it was walked: never a crash, never a mixture of the two."""
import textwrap

import pytest

# Each case: objects made afresh for every attempt, the handler's effect, the call during
# which it runs (at the first Ctrl-C check that the call meets), and what must hold after.
# `error` is what the call raised (None if it returned).
PRELUDE = '''
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as P

from foreign import at_native_check

N = 300_000

def native(coeff, constant=0):
    # a polynomial whose map stays native (a product no Python code has read)
    p = P(dict(coeff), constant, 1)
    p.mul(P({(): 1}, 0, 0))
    return p

def same(p, q):
    return (p.coeff, p.constant, p.order) == (q.coeff, q.constant, q.order)

class Halt(Exception):
    pass

class Halting:
    """A coefficient whose product raises Halt: a power stops at its first product."""
    def __mul__(self, o):
        raise Halt
    __rmul__ = __mul__

SIZE_CHANGED = "dictionary changed size during iteration"
'''

TEMPLATE = '''
for attempt in range(40):
{setup}
    with at_native_check({effect}) as fired:
        try:
            {call}
            error = None
        except Exception as e:
            error = e
    if fired:
{check}
        break
else:
    raise AssertionError("the handler never ran inside the call")
print("done")
'''

CASES = {
    "mul, the receiver's dict, held by it alone, replaced while it is read": (
        '''
        p = P({(i,): 1.0 for i in range(N)}, 0.0, 1)
        q = native({(N,): 2.0})
        ''',
        'lambda: setattr(p, "coeff", {})',
        "p.mul(q)",
        '''
        expected = P({(i,): 1.0 for i in range(N)}, 0.0, 1)
        expected.mul(native({(N,): 2.0}))
        assert error is None and same(p, expected), error
        ''',
    ),
    "mul, the receiver's dict emptied while it is read": (
        '''
        coeff = {(i,): 1.0 for i in range(N)}
        p = P(coeff, 0.0, 1)
        q = native({(N,): 2.0})
        ''',
        "coeff.clear",
        "p.mul(q)",
        '''
        if error is None:  # the handler ran once the map was read
            expected = P({(i,): 1.0 for i in range(N)}, 0.0, 1)
            expected.mul(native({(N,): 2.0}))
            assert same(p, expected)
        else:
            assert isinstance(error, RuntimeError) and str(error) == SIZE_CHANGED, repr(error)
        ''',
    ),
    "power, the receiver's dict, held by it alone, replaced while it is read": (
        # (the first product raises: a square of N terms is not made)
        '''
        p = P({(0, N): Halting(), **{(i, N + i): 1.0 for i in range(1, N)}}, 0.0, 2)
        ''',
        'lambda: setattr(p, "coeff", {})',
        "p.power(2)",
        '''
        assert isinstance(error, Halt) and p.coeff == {}, repr(error)
        ''',
    ),
    "power, the receiver's dict emptied while it is read": (
        '''
        coeff = {(0, N): Halting(), **{(i, N + i): 1.0 for i in range(1, N)}}
        p = P(coeff, 0.0, 2)
        ''',
        "coeff.clear",
        "p.power(2)",
        '''
        assert isinstance(error, RuntimeError) and str(error) == SIZE_CHANGED, repr(error)
        ''',
    ),
    "add, the handler adds into the receiver's native terms": (
        # every key of the operand gets the handler's term too, the one being added
        # when it runs included
        '''
        p = native({(i,): 1 for i in range(N)})
        q = native({(i,): 2 for i in range(N)})
        ''',
        "lambda: p.add(native({(i,): 4 for i in range(N)}))",
        "p.add(q)",
        '''
        assert error is None, repr(error)
        assert len(p.coeff) == N and set(p.coeff.values()) == {7}
        ''',
    ),
    "coeff, read again while its dict is made": (
        '''
        p = native({(i,): 1.0 for i in range(N)})
        seen = []
        ''',
        "lambda: seen.append(p.coeff)",
        'd = getattr(p, "coeff")',
        '''
        assert error is None, repr(error)
        assert d is seen[0] and p.coeff is d and len(d) == N
        ''',
    ),
    "coeff, replaced while its dict is made": (
        '''
        p = native({(i,): 1.0 for i in range(N)})
        ''',
        'lambda: setattr(p, "coeff", {(7,): 2.0})',
        'd = getattr(p, "coeff")',
        '''
        assert error is None, repr(error)
        assert d == {(7,): 2.0} and p.coeff is d
        ''',
    ),
}


def script(setup, effect, call, check):
    return PRELUDE + TEMPLATE.format(
        setup=textwrap.indent(textwrap.dedent(setup).strip("\n"), "    "),
        effect=effect, call=call,
        check=textwrap.indent(textwrap.dedent(check).strip("\n"), "        "))


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_signal_handler_that_changes_the_maps_being_walked(fresh_python, case):
    assert fresh_python(script(*case)).strip() == "done"
