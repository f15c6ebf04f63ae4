"""Python code that a tally runs (a coefficient's __mul__, the __eq__ of a sample's key, a
key's iteration) may replace or empty the polynomial's map while its terms are summed: the
terms stay alive for the whole tally, and a map that changes size while it is walked stops
the walk with the host's RuntimeError, as a Python loop over its items does."""
import textwrap

import pytest

from formara_transpiler.core.decode.tally import tally
from formara_transpiler.core.substitute import SubstitutedExpression as P

PRELUDE = '''
from fractions import Fraction
from formara_transpiler.core.decode.tally import tally
from formara_transpiler.core.substitute import SubstitutedExpression as P

from foreign import Hook

# a polynomial whose map stays native (a product no Python code has read), with terms
# (i,) whose numbers only the map keeps alive
p = P({(i,): Hook(1) if i == 0 else Fraction(i, 7) for i in range(50)}, 0, 1)
p.mul(P({(): 1}, 0, 0))
'''

CRASHES = {
    "a coefficient's __mul__ replaces the map": '''
        Hook.effect = lambda: setattr(p, "coeff", {})
        assert tally({i: 1 for i in range(50)}, p).v == 176
    ''',
    "a sample key's __eq__ replaces the map": '''
        armed = []
        class Key:
            # the hash of id 3, equal to nothing
            def __hash__(self):
                return hash(3)
            def __eq__(self, other):
                if armed:
                    p.coeff = {}
                return False
        sample = {Key(): 1, **{i: 1 for i in range(50)}}
        armed.append(True)
        assert tally(sample, p).v == 176
    ''',
}


@pytest.mark.parametrize("script", CRASHES.values(), ids=CRASHES.keys())
def test_code_that_replaces_the_terms_being_summed(fresh_python, script):
    fresh_python(PRELUDE + textwrap.dedent(script) + "\nprint('done')\n")


class Emptying:
    """A coefficient whose product empties `Emptying.coeff`."""
    coeff = None

    def __mul__(self, o):
        Emptying.coeff.clear()
        return 1.0

    __rmul__ = __mul__


class EmptyingKey(tuple):
    """A key whose iteration empties `Emptying.coeff`."""

    def __iter__(self):
        Emptying.coeff.clear()
        return super().__iter__()


@pytest.mark.parametrize("first", [
    pytest.param(((0,), Emptying()), id="a coefficient"),
    pytest.param((EmptyingKey((0,)), 1.0), id="a key"),
])
def test_a_map_emptied_while_it_is_summed(first):
    key, value = first
    coeff = {key: value, **{(i,): 1.0 for i in range(1, 10)}}
    Emptying.coeff = coeff
    try:
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            tally({i: 1 for i in range(10)}, P(coeff, 0.0, 1))
    finally:
        Emptying.coeff = None


def test_a_signal_handler_that_empties_the_map_being_summed(fresh_python):
    # the handler runs at a Ctrl-C check of the walk, holding nothing of the entry it was at
    out = fresh_python('''
        from formara_transpiler.core.decode.tally import tally
        from formara_transpiler.core.substitute.polyform import SubstitutedExpression as P

        from foreign import at_native_check

        for attempt in range(40):
            p = P({(i, i + 1): float(i) + 0.5 for i in range(300_000)}, 0.0, 2)
            coeff = p.coeff
            with at_native_check(coeff.clear) as fired:
                try:
                    value = tally({}, p)
                except RuntimeError as e:
                    value = e
            if fired:
                break
        else:
            raise AssertionError("the handler never ran inside the call")
        assert isinstance(value, RuntimeError), value
        print(value)
    ''')
    assert out.strip() == "dictionary changed size during iteration"
