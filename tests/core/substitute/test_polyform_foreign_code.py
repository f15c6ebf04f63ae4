"""Python code that the polynomial's own steps run (a coefficient's __add__ or __mul__, an
order's comparison, a constant's __pow__, a key's hash, equality or iteration) may replace
or empty the very maps and fields being read. The polynomial keeps what it reads alive for
as long as it uses it, and a map that changes size while it is walked stops the walk with
the host's RuntimeError, as a Python loop over its items does."""
from fractions import Fraction

import pytest

from formara_transpiler.core.substitute.polyform import SubstitutedExpression as P

from foreign import Hook, colliding

# What the scripts below share: a number whose arithmetic runs `Hook.effect` once, and
# polynomials whose maps stay native (a product no Python code has read).
PRELUDE = '''
from fractions import Fraction
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as P

from foreign import Hook

def native(coeff):
    p = P(dict(coeff), 0, 1)
    p.mul(P({(): 1}, 0, 0))
    return p

def many(n, first):
    # the terms (i,): `first` and then numbers that only the map keeps alive
    return {(i,): first if i == 0 else Fraction(i, 7) for i in range(n)}

def total(p):
    return sum(p.coeff.values()).v
'''

CRASHES = {
    # the coefficients' arithmetic gives a polynomial another map while it is read
    "add, the receiver's dict replaced": '''
        p = P({(0,): Hook(1), (1,): 2.0}, 0, 1)
        Hook.effect = lambda: setattr(p, "coeff", {})
        p.add(P({(0,): 2.0, (1,): 1.0}, 0, 1))
        assert p.coeff == {}
    ''',
    "add, the receiver's native terms replaced": '''
        p = native(many(50, Hook(1)))
        Hook.effect = lambda: setattr(p, "coeff", {})
        p.add(native({(i,): 1.0 for i in range(50)}))
        assert p.coeff == {}
    ''',
    "add, the operand's native terms replaced": '''
        p = native({(0,): Hook(1)})
        q = native(many(50, 2.0))
        Hook.effect = lambda: setattr(q, "coeff", {})
        p.add(q)
        assert total(p) == 1 + 2 + 175 and q.coeff == {}
    ''',
    "mul, the receiver's native terms replaced": '''
        p = native(many(50, Hook(1)))
        Hook.effect = lambda: setattr(p, "coeff", {})
        p.mul(native({(i,): 1.0 for i in range(60, 63)}))
        assert len(p.coeff) == 150 and total(p) == 176 * 3
    ''',
    "mul, the operand's native terms replaced": '''
        p = native({(i,): 1.0 for i in range(60, 63)})
        q = native(many(50, Hook(1)))
        Hook.effect = lambda: setattr(q, "coeff", {})
        p.mul(q)
        assert len(p.coeff) == 150 and total(p) == 176 * 3
    ''',
    "power, the native terms replaced": '''
        p = native(many(50, Hook(1)))
        Hook.effect = lambda: setattr(p, "coeff", {})
        p.power(2)
        assert len(p.coeff) == 50 * 51 // 2 + 50 and total(p) == 176 ** 2
    ''',
    # a field replaced by its own method, which then leaves the operation to the other
    # operand's (reflected) method
    "add, the constant's __add__ replaces it": '''
        class C:
            v = 1
            def __add__(self, o):
                p.constant = 0
                return NotImplemented
        class R:
            def __radd__(self, o):
                return o.v + 5
        p = P({}, C(), 0)
        p.add(P({}, R(), 0))
        assert p.constant == 6
    ''',
    "add, the order's comparison replaces it": '''
        class Mine:
            n = 1
            def __lt__(self, o):
                return self.n < 0
        class Other:
            def __gt__(self, o):
                p.order = 0
                return NotImplemented
        p = P({}, 0, Mine())
        p.add(P({}, 0, Other()))
        assert p.order == 0
    ''',
    "mul, the order's __add__ replaces it": '''
        class Mine:
            n = 1
            def __add__(self, o):
                p.order = 0
                return NotImplemented
        class Other:
            def __radd__(self, o):
                return o.n + 1
        # keys that are not ascending: the product of Python dicts
        p = P({(1, 0): 1.0}, 0, Mine())
        p.mul(P({(3, 2): 1.0}, 0, Other()))
        assert p.order == 2 and p.coeff == {(0, 1, 2, 3): 1.0}
    ''',
    "is_constant, the order's __eq__ replaces it": '''
        class Mine:
            __hash__ = None
            def __eq__(self, o):
                p.order = 0
                return NotImplemented
        p = P({}, 0, Mine())
        assert p.is_constant() is False and p.order == 0
    ''',
    "power, the constant's __pow__ replaces it": '''
        class C:
            def __pow__(self, o):
                p.constant = 0
                return NotImplemented
        p = P({}, C(), 0)
        try:
            p.power(2)
        except TypeError as e:
            assert "'C' and 'float'" in str(e), e
        else:
            raise AssertionError("no TypeError")
        assert p.constant == 0
    ''',
    # reading the map is no change: the dict read is the receiver's map from then on, and
    # receives the sum being made and the rest of the terms
    "add, the receiver's native terms read": '''
        seen = []
        p = native({(0,): Hook(1), (1,): 1.0, **{(i,): Fraction(i) for i in range(3, 50)}})
        Hook.effect = lambda: seen.append(p.coeff)
        p.add(native({(0,): 1.0, (1,): 1.0, (2,): 1.0}))
        assert p.coeff is seen[0]
        assert [(k, getattr(v, "v", v)) for k, v in list(p.coeff.items())[:4]] == [
            ((0,), 2.0), ((1,), 2.0), ((3,), 3), ((4,), 4)]
        assert list(p.coeff)[-1] == (2,) and sum(list(p.coeff.values())[2:-1]) == 1222
    ''',
    # an add into the receiver meanwhile writes into the same map, as in Python
    "add, Python code adds into the receiver meanwhile": '''
        p = native({(0,): Hook(1), (1,): 1.0, **{(i,): Fraction(i) for i in range(3, 20)}})
        # (enough new terms that the map's storage grows)
        Hook.effect = lambda: p.add(native({(1,): 10.0, **{(i,): 1.0 for i in range(50, 150)}}))
        p.add(native({(0,): 1.0, (1,): 1.0, (2,): 1.0}))
        assert [(k, getattr(v, "v", v)) for k, v in p.coeff.items()] == [
            ((0,), 2.0), ((1,), 12.0), *(((i,), i) for i in range(3, 20)),
            *(((i,), 1.0) for i in range(50, 150)), ((2,), 1.0)]
    ''',
    "to_serializable, a key's iteration empties the map": '''
        class Key(tuple):
            def __iter__(self):
                coeff.clear()
                return super().__iter__()
        coeff = {Key((0,)): Fraction(1), **{(i,): Fraction(i) for i in range(1, 50)}}
        p = P(coeff, 0, 1)
        try:
            out = p.to_serializable()
        except RuntimeError as e:
            assert str(e) == "dictionary changed size during iteration"
        else:
            raise AssertionError(f"no RuntimeError: {out}")
    ''',
}


@pytest.mark.parametrize("script", CRASHES.values(), ids=CRASHES.keys())
def test_code_that_replaces_what_is_being_read(fresh_python, script):
    import textwrap
    fresh_python(PRELUDE + textwrap.dedent(script) + "\nprint('done')\n")


@pytest.fixture(autouse=True)
def disarmed():
    yield
    Hook.effect = None


def native(coeff):
    # a polynomial whose map stays native: a product no Python code has read
    p = P(dict(coeff), 0, 1)
    p.mul(P({(): 1}, 0, 0))
    return p


def add_with_a_key_that_empties_the_operand():
    p = P({(0,): 1.0}, 0, 1)
    q = P({}, 0, 1)
    q.coeff[colliding((0,), lambda: q.coeff.clear())] = 1.0
    q.coeff.update({(i,): 1.0 for i in range(1, 10)})
    p.add(q)


def mul_with_a_coefficient_that_empties_the_receiver():
    # keys that are not ascending: the product of Python dicts
    coeff = {(i + 1, 0): 1.0 for i in range(10)}
    coeff[(0, 0)] = Hook(1)
    Hook.effect = coeff.clear
    P(coeff, 1.0, 2).mul(P({(9, 8): 2.0}, 0.0, 2))


def mul_with_a_key_that_empties_the_receiver():
    # a key that is a tuple subclass: the product's key is its own sum with the other key
    class Key(tuple):
        def __add__(self, other):
            coeff.clear()
            return tuple(self) + other

    coeff = {Key((0,)): 1.0, **{(i,): 1.0 for i in range(1, 10)}}
    P(coeff, 0.0, 1).mul(P({(20,): 2.0}, 0.0, 1))


@pytest.mark.parametrize("operation", [
    add_with_a_key_that_empties_the_operand,
    mul_with_a_coefficient_that_empties_the_receiver,
    mul_with_a_key_that_empties_the_receiver,
])
def test_a_map_that_changes_size_while_it_is_walked(operation):
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        operation()


class Refused(Exception):
    pass


def failing_key(like, after):
    """A key with the hash of `like` that equals nothing; its comparisons after the first
    `after` raise Refused."""
    seen = [0]

    class Key:
        def __hash__(self):
            return hash(like)

        def __eq__(self, other):
            seen[0] += 1
            if seen[0] > after:
                raise Refused
            return False

        def __repr__(self):
            return "Key"

    return Key()


@pytest.mark.parametrize("after", [0, 1, 2])
@pytest.mark.parametrize("operand", [
    pytest.param(lambda: P({(5,): 2.5}, 0.0, 1), id="a dict"),
    pytest.param(lambda: native({(5,): Fraction(5, 2)}), id="native terms"),
    pytest.param(lambda: P({(5,): 2}, 0.0, 1), id="a shared int"),
])
def test_a_store_that_fails_leaves_the_map_as_it_was(operand, after):
    # the key's comparisons with (5,) raise from the `after`-th on, wherever the add stands
    key = failing_key((5,), after)
    p = P({key: 1.0}, 0.0, 1)
    q = operand()
    try:
        p.add(q)
    except Refused:
        assert list(p.coeff.items()) == [(key, 1.0)]
    else:
        assert list(p.coeff.items()) == [(key, 1.0), ((5,), q.coeff[(5,)])]
