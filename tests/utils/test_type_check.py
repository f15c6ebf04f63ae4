import typing

import numpy as np
import pytest

from formara_transpiler.utils.type_check import raise_type_error

FIXED = dict[str, dict[tuple[int, ...], typing.Union[float, int]]]


@pytest.mark.parametrize(
    "value, tp",
    [
        ({}, FIXED),
        ({"x": {(): 1, (0, 1): 2.5}}, FIXED),
        ({"x": {(0,): np.float64(1.0), (1,): np.int32(2)}}, FIXED),
        ((1, "a"), tuple[int, str]),
        ((), tuple[int, ...]),
        (None, typing.Optional[dict]),
        ({"a": [1, 2]}, dict[str, list[int]]),
        (3, typing.Any),
        (1.5, float | None),
    ],
)
def test_conforming_values_return_none(value, tp):
    assert raise_type_error("v", value, tp) is None


@pytest.mark.parametrize(
    "value, tp",
    [
        ([], FIXED),
        ({1: {}}, FIXED),
        ({"x": {0: 1.0}}, FIXED),
        ({"x": {("a",): 1.0}}, FIXED),
        ({"x": {(0,): "1"}}, FIXED),
        ((1, 2), tuple[int, str]),
        ((1,), tuple[int, int]),
        ("a", typing.Optional[dict]),
        ({"a": [1, "b"]}, dict[str, list[int]]),
        (1.5, int),
    ],
)
def test_non_conforming_values_raise_type_error_naming_the_argument(value, tp):
    with pytest.raises(TypeError, match="fixed_vars"):
        raise_type_error("fixed_vars", value, tp)
