"""numpy's bools where an index, a count or an id is read. numpy 2.2 (the newest for Python
3.10) still reads np.True_ as the index 1 with a DeprecationWarning, later numpy refuses it
as an index: the package takes it alike on every version, as the later ones do, and never
through the warning (which a test run with warnings as errors turns into a failure)."""
import warnings

import numpy as np
import pytest

import formara as fm
from formara_transpiler.core import VariableMap, compile_model
from formara_transpiler.core.compile.fragment import fragment

T, F = np.True_, np.False_


def counted():
    m, k, v = fm.Placeholder("m"), fm.Placeholder("k", ndim=1), fm.Placeholder("v", ndim=1)
    z = fm.BinaryVar("z", shape=(m,))
    j = fm.Element("j", belong_to=m)
    p = fm.Problem("counted")
    p += fm.sum(j, v[k[j]] * z[k[j]])
    return p


def over_elements():
    adj = fm.Placeholder("adj", ndim=2)
    x = fm.BinaryVar("x", shape=(3,))
    u = fm.Element("u", belong_to=adj[0])
    p = fm.Problem("over")
    p += fm.sum(u, x[u])
    return p


def ranged():
    r = fm.Placeholder("r", ndim=1)
    x = fm.BinaryVar("x", shape=(3,))
    i = fm.Element("i", belong_to=fm.Range(r[0], r[1]))
    p = fm.Problem("ranged")
    p += fm.sum(i, x[i])
    return p


# a model, data with numpy bools, the same data with ints
CASES = {
    "a count and subscripts": (counted, {"m": T, "k": [F], "v": [4, 5]}, {"m": 1, "k": [0], "v": [4, 5]}),
    "subscripts in an array": (counted, {"m": 2, "k": np.array([True, False]), "v": [4, 5]},
                               {"m": 2, "k": [1, 0], "v": [4, 5]}),
    "element values": (over_elements, {"adj": [[T, F, 2]]}, {"adj": [[1, 0, 2]]}),
    "a bool array of element values": (over_elements, {"adj": np.array([[True, False]])},
                                       {"adj": [[1, 0]]}),
    "range bounds": (ranged, {"r": [F, T]}, {"r": [0, 1]}),
}


@pytest.mark.parametrize("build, bools, ints", CASES.values(), ids=CASES.keys())
def test_numpy_bools_in_data_read_as_numbers_without_a_warning(build, bools, ints):
    want = compile_model(build(), ints)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = compile_model(build(), bools)
    assert got.objective.coeff == want.objective.coeff
    assert got.objective.constant == want.objective.constant
    assert got.var_map.var_map == want.var_map.var_map


def test_a_numpy_bool_is_no_id_or_next_free_id():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as caught:
            VariableMap({}, T, {}, {})
        assert str(caught.value) == "Argument 'var_num' has incorrect type (expected int, got bool)"
        x = fm.BinaryVar("x", shape=(2,))
        with pytest.raises(TypeError) as caught:
            fragment(x[1], {}, {}, VariableMap({"x": {(1,): T}}, 2, {}, {}))
        assert str(caught.value) == ("The id of x[1] in the variable map must be an integer, "
                                     "got bool np.True_.")
