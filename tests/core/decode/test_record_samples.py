"""The decoders that take a dimod sample set read its sample array's nonzero entries
through the array's own nonzero() and tolist(): a SampleSet subclass, or a sample array of
the user's own, decides what these return. Rows and columns that are not two lists (or
tuples) of ints of one length, within the array and in row-major order, are refused by
name; never read past their end; nor are record columns of another row count than the
sample array, whose rows they pair with. Each case runs in a fresh interpreter under the
allocator's debug hooks, for both decoders."""
import textwrap

import pytest

PRELUDE = '''
import dimod
import numpy as np
import formara as fm
from formara_transpiler.core import compile_model
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.pubo import decode_from_annelo, transpile_binopt

x = fm.BinaryVar("x", shape=(2,))
problem = fm.Problem("p")
problem += x[0] + 2 * x[1]
artifact = compile_model(problem, {}, {})

if DECODER == "cqm":
    builder = transpile_cqmgen_cqm(artifact)
    real = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    decode = builder.decode_from_cqm_result
else:
    asm = transpile_binopt(artifact, normalize=False)
    qubo, constant = asm.get_qubo_dict()
    bqm = dimod.BinaryQuadraticModel.from_qubo(qubo, offset=constant)
    real = dimod.ExactSolver().sample(bqm)
    decode = lambda response: decode_from_annelo(response, asm, artifact)


class Indexes:
    """One of the index arrays that nonzero() gives: tolist() returns `items` as they are."""
    def __init__(self, items):
        self.items = items

    def tolist(self):
        return self.items


class Array:
    """A sample array of the real sample set's rows whose nonzero() gives `rows` and `cols`
    and whose values at them are `values` (the real ones when not given)."""
    def __init__(self, rows, cols, values=None, more=(), length=None):
        self.rows, self.cols, self.values, self.more = rows, cols, values, more
        self.length = len(real.record.sample) if length is None else length

    def __len__(self):
        return self.length

    def nonzero(self):
        return (Indexes(self.rows), Indexes(self.cols)) + self.more

    def __getitem__(self, key):
        if self.values is not None:
            return self.values
        return real.record.sample[np.array(self.rows, dtype=np.intp), np.array(self.cols, dtype=np.intp)]


class Record:
    """The real record, with the sample array replaced, and the columns named in `short`
    without their last row."""
    def __init__(self, sample, short=()):
        self.sample, self.short = sample, short

    def __getattr__(self, name):
        return self[name] if name in real.record.dtype.names else getattr(real.record, name)

    def __getitem__(self, key):
        column = real.record[key]
        return column[:-1] if key in self.short else column

    def __iter__(self):
        return iter(real.record)


def sample_set(array, short=()):
    class Own(dimod.SampleSet):
        def __init__(self):
            pass
        record = property(lambda self: Record(array, short))
        variables = property(lambda self: real.variables)
    return Own()


def refused(array, error, short=()):
    try:
        decode(sample_set(array, short))
    except error as e:
        return str(e)
    raise AssertionError("no " + error.__name__)
'''

NONZERO = "the sample array's nonzero entries"

REFUSED = {
    # the issue's reproduction: more rows than columns were read past the columns' end
    "fewer columns than rows": ("Array([0] * 64, [0], [1] * 64)", ValueError,
                                NONZERO + " have 64 row indexes but 1 column index"),
    "more columns than rows": ("Array([0], [0, 1], [1])", ValueError,
                               NONZERO + " have 1 row index but 2 column indexes"),
    "a row index of 0.5": ("Array([0.5], [0], [1])", TypeError,
                           "the row indexes of " + NONZERO + " hold 0.5 (a float), not an int"),
    # read as the index 1 by numpy 2.2 (Python 3.10) only, with a DeprecationWarning
    "a row index that is a numpy bool": ("Array([np.True_], [0], [1])", TypeError,
                                         "the row indexes of " + NONZERO +
                                         " hold np.True_ (a bool), not an int"),
    "a column index that is a text": ("Array([0], ['1'], [1])", TypeError,
                                      "the column indexes of " + NONZERO +
                                      " hold '1' (a str), not an int"),
    "rows that are a text": ("Array('00', [0, 1], [1, 1])", TypeError,
                             "the row indexes of " + NONZERO + " are a str, not a list of ints"),
    "columns that are None": ("Array([0], None, [1])", TypeError,
                              "the column indexes of " + NONZERO + " are None, not a list of ints"),
    "a row past the last": ("Array([0, len(real)], [0, 0], [1, 1])", ValueError,
                            "the sample array's nonzero entry (4, 0) lies outside its 4 rows"),
    "a negative row": ("Array([-1], [0], [1])", ValueError,
                       "the sample array's nonzero entry (-1, 0) lies outside its 4 rows"),
    "a negative column": ("Array([0], [-1], [1])", ValueError,
                          "the sample array's nonzero entry (0, -1) has a negative column"),
    "rows out of order": ("Array([1, 0], [0, 0], [1, 1])", ValueError,
                          NONZERO + " are not in row-major order: (0, 0) follows (1, 0)"),
    "fewer values than entries": ("Array([0, 0], [0, 1], [1])", ValueError,
                                  "the sample array gave 1 value for its 2 nonzero entries"),
    "three index arrays": ("Array([0], [0], [1], (Indexes([0]),))", ValueError,
                           "the sample array's nonzero() gave 3 index arrays, "
                           "not 2 (rows and columns)"),
}


# The record's columns pair with the sample array's rows by position: a sample set of the
# user's own whose columns have more or fewer rows gave lists of different lengths, or a
# bare IndexError. (A real dimod record never does.) The last item names the columns that
# lose their last row.
ROWS = "the sample set's sample array has {} but its \"{}\" column has {}"
REFUSED.update({
    "fewer rows than the columns": ("Array([0, 1, 2], [0, 1, 0], [1, 1, 1], length=3)", ValueError,
                                    ROWS.format("3 rows", "num_occurrences", 4)),
    "more rows than the columns": ("Array([0, 4], [0, 1], [1, 1], length=5)", ValueError,
                                   ROWS.format("5 rows", "num_occurrences", 4)),
    "one row": ("Array([0], [1], [1], length=1)", ValueError,
                ROWS.format("1 row", "num_occurrences", 4)),
    "a short energy column": ("Array([0, 1], [0, 1], [1, 1])", ValueError,
                              ROWS.format("4 rows", "energy", 3), ("energy",)),
    "a short feasibility column": ("Array([0, 1], [0, 1], [1, 1])", ValueError,
                                   ROWS.format("4 rows", "is_feasible", 3), ("is_feasible",)),
})
CQM_ONLY = {"a short feasibility column"}  # the annealer decoder reads no such column


@pytest.mark.parametrize("decoder, case", [(decoder, case) for case in REFUSED
                                           for decoder in ("cqm", "annelo")
                                           if decoder == "cqm" or case not in CQM_ONLY])
def test_sample_arrays_that_do_not_fit_are_refused_before_they_are_read(fresh_python, decoder, case):
    array, error, message, *short = REFUSED[case]
    short = tuple(short[0]) if short else ()
    out = fresh_python(f"DECODER = {decoder!r}\n" + PRELUDE +
                       f"print(refused({array}, {error.__name__}, {short!r}))\n")
    assert out == message + "\n"


ACCEPTED = {
    # what a real numpy array's nonzero() gives, as tuples, or as numpy's own integers
    "tuples": "tuple(rows), tuple(cols)",
    "numpy integers": "[np.int64(r) for r in rows], [np.uint8(c) for c in cols]",
}


@pytest.mark.parametrize("decoder", ["cqm", "annelo"])
@pytest.mark.parametrize("case", list(ACCEPTED))
def test_sample_array_indexes_as_tuples_or_numpy_integers(fresh_python, decoder, case):
    fresh_python(f"DECODER = {decoder!r}\n" + PRELUDE + textwrap.dedent(f'''
        rows, cols = (a.tolist() for a in np.nonzero(real.record.sample))
        assert len(rows) > 1
        got = decode(sample_set(Array({ACCEPTED[case]})))
        want = decode(real)
        assert got.record.solution == want.record.solution, (got.record.solution, want.record.solution)
        assert list(got.evaluation.objective) == list(want.evaluation.objective)
    '''))


# The labels run code of their own while the rows are read: the annealer decoder hashes
# each entry's label into its sample, the constrained-quadratic decoder iterates each
# entry's subscripts. Here that code empties the list of values that the sample array
# handed out and keeps.
CHANGING_VALUES = '''
class Id(int):
    def __hash__(self):
        values.clear()
        return int.__hash__(self)


class Subscripts(tuple):
    def __iter__(self):
        values.clear()
        return tuple.__iter__(self)


def hooked(label):
    return Id(label) if DECODER == "annelo" else (label[0], Subscripts(label[1]))


class Own(dimod.SampleSet):
    def __init__(self):
        pass
    record = property(lambda self: Record(array))
    variables = property(lambda self: [hooked(label) for label in real.variables])


rows, cols = (a.tolist() for a in np.nonzero(real.record.sample))
values = list(real.record.sample[rows, cols])
array = Array(rows, cols, values)
assert len(rows) > 1
got, want = decode(Own()), decode(real)
assert got.record.solution == want.record.solution, (got.record.solution, want.record.solution)
assert list(got.evaluation.objective) == list(want.evaluation.objective)
'''


@pytest.mark.parametrize("decoder", ["cqm", "annelo"])
def test_sample_array_values_are_read_once(fresh_python, decoder):
    fresh_python(f"DECODER = {decoder!r}\n" + PRELUDE + CHANGING_VALUES)
