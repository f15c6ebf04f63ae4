import pytest

from formara_transpiler.exceptions import SubstituteError


@pytest.mark.parametrize(
    "message",
    ["x[i] -> Placeholder `n` is needed", "KeyError: 'zz'", "", "a -> b -> \"c\" -> 'd'"],
)
def test_text_is_the_message(message):
    e = SubstituteError(message)
    assert str(e) == message
    assert f"{e}" == message
    assert e.args == (message,)


def test_family():
    assert issubclass(SubstituteError, Exception)
    assert not issubclass(SubstituteError, (IndexError, KeyError))


def test_raised_and_caught_by_type():
    with pytest.raises(SubstituteError, match="^boom$"):
        raise SubstituteError("boom")
