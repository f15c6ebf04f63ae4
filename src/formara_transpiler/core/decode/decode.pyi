# Type stub of the C++ module formara_transpiler.core.decode.decode; written by tools/stubgen.py from the built module.

import formara
from typing import Any, Iterable, Mapping
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance


def dict_to_record(results: Iterable[Mapping[Any, Any]], artifact: CompiledInstance) -> formara.Record:
    """The record of `results` (sparse maps from variable id to value) under the variable map
    of the compiled instance `artifact`: per variable and sample the subscripts and values
    of the nonzero entries, the fixed values and the variable's shape.
    """
