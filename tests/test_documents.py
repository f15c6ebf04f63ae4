"""The documents' code runs as shown: the python blocks of each document are one doctest
session, in order, and every output they show is checked."""
import doctest
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = ["README.md", "docs/modelling.md"]


def python_blocks(path):
    text = path.read_text()
    return [(text.count("\n", 0, m.start()) + 2, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M)]


@pytest.mark.parametrize("name", DOCUMENTS)
def test_document_blocks_run_and_print_what_they_show(name):
    path = ROOT / name
    blocks = python_blocks(path)
    assert blocks
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    session = {"__name__": "__main__"}
    for line, source in blocks:
        assert ">>> " in source, f"{name}:{line}: a python block without checked output"
        test = parser.get_doctest(source, session, f"{name}:{line}", str(path), line - 1)
        runner.run(test, clear_globs=False)
        session = test.globs  # the next block continues this one's session
    failed, attempted = runner.summarize(verbose=False)
    assert failed == 0, f"{failed} of {attempted} examples of {name} failed (see the output above)"
