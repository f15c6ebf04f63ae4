"""Result objects that solvers' answers are decoded into: samples, their evaluation and timings.

They hold exactly the objects they are given (lists, dicts, numpy arrays), without copying or converting.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Union

import numpy as np

# A sequence with one value per sample: a list or a one-dimensional numpy array, as the backend made it.
_PerSample = Union[Sequence[Any], "np.ndarray[Any, Any]"]
# One sample's entries of one variable: (index lists, one per axis; values; the variable's shape).
_Entries = tuple[tuple[list[int], ...], Sequence[Any], tuple[int, ...]]


def _summary(value: Any) -> str:
    if isinstance(value, dict):
        return f"{{{', '.join(repr(k) for k in value)}}}"
    if hasattr(value, "__len__"):
        return f"<{type(value).__name__} of {len(value)}>"
    return repr(value)


class Record:
    """The decoded samples.

    Attributes: `solution` (dict variable name -> list with one entry per sample; each entry is a triple
    (index lists, values, shape) listing the non-zero entries of that sample) and `num_occurrences` (list with
    one count per sample).
    """

    def __init__(self, solution: dict[str, list[_Entries]], num_occurrences: _PerSample) -> None:
        self.solution = solution
        self.num_occurrences = num_occurrences

    def __len__(self) -> int:
        return len(self.num_occurrences)

    def __repr__(self) -> str:
        return f"Record(solution={_summary(self.solution)}, num_occurrences={self.num_occurrences!r})"


class Evaluation:
    """How good each sample is.

    Attributes, one value per sample where they are lists: `objective` (objective values in the problem's
    sense), `constraint_violations` (dict label -> summed violation per sample), `energy` (the solver's own
    energies, or None), `constraint_forall` (dict label -> the forall index rows of its instances, or None),
    `constraint_values` (list with, per sample, a dict label -> violation per instance, or None), `penalty`
    (dict label -> penalty value per sample, or None). A backend that does not report a field leaves it None.
    """

    def __init__(self, *, objective: _PerSample, constraint_violations: dict[str, _PerSample],
                 energy: _PerSample | None = None, constraint_forall: dict[str, Any] | None = None,
                 constraint_values: list[dict[str, Any]] | None = None,
                 penalty: dict[str, _PerSample] | None = None) -> None:
        self.energy = energy
        self.objective = objective
        self.constraint_violations = constraint_violations
        self.constraint_forall = constraint_forall
        self.constraint_values = constraint_values
        self.penalty = penalty

    def __repr__(self) -> str:
        return (f"Evaluation(objective={self.objective!r}, "
                f"constraint_violations={_summary(self.constraint_violations)})")


class MeasuringTime:
    """Time measurements of a solve, in seconds; None where nothing was measured (the decoders measure nothing).

    Attributes: `solve_time`, `system_time`.
    """

    def __init__(self, *, solve_time: float | None = None, system_time: float | None = None) -> None:
        self.solve_time = solve_time
        self.system_time = system_time

    def __repr__(self) -> str:
        return f"MeasuringTime(solve_time={self.solve_time!r}, system_time={self.system_time!r})"


class SampleSet:
    """What a solve returns: `record` (a `Record`), `evaluation` (an `Evaluation`) and `measuring_time`.

    All three are plain attributes and may be replaced. `len(sample_set)` is the number of samples.
    """

    def __init__(self, *, record: Record, evaluation: Evaluation, measuring_time: MeasuringTime | None = None) -> None:
        self.record = record
        self.evaluation = evaluation
        self.measuring_time: MeasuringTime = MeasuringTime() if measuring_time is None else measuring_time

    def __len__(self) -> int:
        return len(self.record)

    def __repr__(self) -> str:
        return f"SampleSet(record={self.record!r}, evaluation={self.evaluation!r})"
