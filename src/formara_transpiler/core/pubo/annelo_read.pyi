# Type stub of the C++ module formara_transpiler.core.pubo.annelo_read; written by tools/stubgen.py from the built module.

import formara
from typing import Any
from formara_transpiler.core.pubo.assembler import Assembler as Assembler
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.pubo.bitread import decode_from_dict_binary_result as decode_from_dict_binary_result


def decode_from_annelo(response: Any, assembler: Assembler, artifact: CompiledInstance) -> formara.SampleSet:
    """An evaluated formara.SampleSet of an annealer's response, with the response's
    occurrence counts and energies.
    """
