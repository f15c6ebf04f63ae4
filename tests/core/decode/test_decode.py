import numpy as np
import pytest

import formara as fm
from formara_transpiler.core.decode import dict_to_record


@pytest.fixture
def art(Artifact):
    """x of shape (3, 2) with ids 0 and 1 at (0, 1) and (2, 0); a scalar s with id 2."""
    return Artifact(var_map={"x": {(0, 1): 0, (2, 0): 1}, "s": {(): 2}},
                    shapes={"x": (3, 2), "s": ()})


def test_layout(art):
    rec = dict_to_record([{0: 1, 1: 0, 7: 3, 2: 2.5}], art)
    assert isinstance(rec, fm.Record)
    assert rec.solution == {"x": [(([0], [1]), [1], (3, 2))], "s": [((), [2.5], ())]}
    assert rec.num_occurrences == [1]
    assert type(rec.solution["x"][0][1][0]) is int


def test_no_samples(art):
    rec = dict_to_record([], art)
    assert rec.solution == {"x": [], "s": []} and rec.num_occurrences == []


@pytest.mark.parametrize("sample", [{}, {0: 0, 1: -0.0, 2: False}, {5: 1.0}])
def test_nothing_kept(art, sample):
    rec = dict_to_record([sample], art)
    assert rec.solution == {"x": [(([], []), [], (3, 2))], "s": [((), [], ())]}


def test_values_as_given_nan_kept(art):
    rec = dict_to_record(iter([{0: np.float64(2.0), 1: float("nan")}, {1: 3}]), art)
    (idx0, vals0, _), (idx1, vals1, _) = rec.solution["x"]
    assert idx0 == ([0, 2], [1, 0]) and type(vals0[0]) is np.float64 and np.isnan(vals0[1])
    assert idx1 == ([2], [0]) and vals1 == [3]
    assert rec.num_occurrences == [1, 1]
    # every sample has its own lists
    assert idx0[0] is not idx1[0]


def test_fixed_values_follow_solver_values(Artifact):
    art = Artifact(var_map={"x": {(0, 0): 0, (1, 1): 1}},
                   fixed={"x": {(1, 0): 1, (0, 1): 0}, "y": {(0,): 5}},
                   shapes={"x": (None, 2)})
    rec = dict_to_record([{0: 1.0, 1: 1.0}, {}], art)
    assert rec.solution == {"x": [(([0, 1, 1], [0, 1, 0]), [1.0, 1.0, 1], (0, 2)),
                                  (([1], [0]), [1], (0, 2))]}


def test_variable_fixed_in_full_is_reported(Artifact):
    # no entry has an id, but the model uses the variable: its fixed values are kept
    art = Artifact(var_map={"x": {(0,): 0}}, fixed={"z": {(0,): 2, (1,): 0}},
                   shapes={"x": (1,), "z": (2,)})
    rec = dict_to_record([{0: 1}], art)
    assert rec.solution == {"x": [(([0],), [1], (1,))], "z": [(([0],), [2], (2,))]}


def test_shape_missing_from_table(Artifact):
    art = Artifact(var_map={"x": {(0, 1): 0}})
    assert dict_to_record([{0: 1}], art).solution == {"x": [(([0], [1]), [1], (0, 0))]}


def test_sample_read_through_get(art):
    class Sparse:
        def get(self, key, default):
            return {0: 4}.get(key, default)

    rec = dict_to_record([Sparse()], art)
    assert rec.solution["x"] == [(([0], [1]), [4], (3, 2))]
    with pytest.raises(AttributeError):
        dict_to_record([object()], art)


class KeptItems:
    """A map whose items() hands out the one list of pairs it keeps."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize("emptied", ["variable map", "fixed values"])
def test_subscripts_are_read_once(Artifact, emptied):
    # the subscripts are lists that the maps keep, and reading a sample empties one of
    # them: the record holds the subscripts as the maps gave them
    solver_subs, fixed_subs = [0, 1], [2, 0]
    art = Artifact(var_map={"x": KeptItems([(solver_subs, 0)])},
                   fixed={"x": KeptItems([(fixed_subs, 5)])}, shapes={"x": (3, 2)})

    class Sparse:
        def get(self, key, default):
            (solver_subs if emptied == "variable map" else fixed_subs).clear()
            return {0: 4}.get(key, default)

    rec = dict_to_record([Sparse(), Sparse()], art)
    assert rec.solution == {"x": [(([0, 2], [1, 0]), [4, 5], (3, 2))] * 2}
