# Type stub of the C++ module formara_transpiler.core.pubo.bitread; written by tools/stubgen.py from the built module.

import formara
from typing import Any, Iterable, Mapping, TypeVar
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.pubo.binarizer import IntegerEncoder as IntegerEncoder
from formara_transpiler.core.decode.decode import dict_to_record as dict_to_record
from formara_transpiler.core.decode.evaluate import evaluate as evaluate

# A bound type variable lets {0: ("x", (0,))} built in a variable pass (its values are
# tuple[str, tuple[int]]; dict is invariant).
_Entry = TypeVar('_Entry', bound=tuple[str, tuple[int, ...]])


def decode_from_dict_binary_result(samples: Iterable[Mapping[Any, Any] | Iterable[tuple[Any, Any]]], bitwriter: dict[str, IntegerEncoder], artifact: CompiledInstance) -> formara.SampleSet:
    """An evaluated formara.SampleSet of binary samples (maps from binary id to value)."""

def bitread(results: Iterable[Mapping[Any, Any] | Iterable[tuple[Any, Any]]], bitwriter: dict[str, IntegerEncoder], inverse_varmap: dict[int, _Entry]) -> list[dict[int, float]]:
    """One sparse sample over the compiled instance's ids per binary sample: its nonzero
    values of known ids and the nonzero values of the integers rebuilt from their bits.
    """
