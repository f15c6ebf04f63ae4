# Type stub of the C++ module formara_transpiler.core.mip.linprog; written by tools/stubgen.py from the built module.

import formara
import mip
import sys
from dataclasses import dataclass
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.compile.reify import ProblemSense as ProblemSense
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.decode.decode import dict_to_record as dict_to_record
from formara_transpiler.core.decode.evaluate import evaluate as evaluate


@dataclass
class MIPBuilder:
    """A compiled instance with the mip model built from it; decodes the solved model."""
    artifact: CompiledInstance
    model: mip.Model
    def __init__(self, artifact: CompiledInstance, model: mip.Model) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, artifact: CompiledInstance = ..., model: mip.Model = ...) -> MIPBuilder: ...
    def get_model(self) -> mip.Model:
        """The mip model built from the compiled instance (the same object every call)."""
    def decode_from_mip(self, status: mip.OptimizationStatus, model: mip.Model) -> formara.SampleSet:
        """The solutions that the solved `model` holds (one sample each) as an evaluated
        SampleSet: with `status` (mip.OptimizationStatus) OPTIMAL each sample's objective
        value and zero violations, otherwise every sample evaluated in full.
        """

def transpile_linprog(artifact: CompiledInstance, relax_list: list[str] | None = None, solver_name: str = 'CBC', mip_model: mip.Model | None = None) -> MIPBuilder:
    """Builds a mip model from the compiled instance `artifact` and returns its MIPBuilder.
    `relax_list` names decision variables made continuous; `solver_name` picks the mip
    solver, `mip_model` an existing model to fill instead.
    """
