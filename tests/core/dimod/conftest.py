import pytest

from cqmhelp import DEMOS, compile_demo


@pytest.fixture(params=sorted(DEMOS))
def demo(request):
    return request.param, compile_demo(request.param)
