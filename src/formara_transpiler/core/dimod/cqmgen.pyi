# Type stub of the C++ module formara_transpiler.core.dimod.cqmgen; written by tools/stubgen.py from the built module.

import dimod
import formara
import sys
import numpy as np
from dataclasses import dataclass
from typing import Any, TypeVar
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.compile.reify import ProblemSense as ProblemSense
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.decode.evaluate import eval_constraint as eval_constraint

# A bound type variable lets {"p": 2} built in a variable pass (a dict[str, int]; dict is
# invariant). A weight is a number, numpy's integers and floats included.
_Weight = TypeVar('_Weight', bound=float | np.integer[Any] | np.floating[Any])


@dataclass
class DimodBuilder:
    """The constrained quadratic model of a compiled instance.

    Attributes:
        artifact (CompiledInstance): the compiled instance that was transpiled.
        _model (dimod.ConstrainedQuadraticModel): one constraint per constraint instance; the objective is set by get_model.
        _objective (dimod.QuadraticModel): the objective in minimisation form.
        custome_penalties (dict[str, dimod.BinaryQuadraticModel]): the unweighted model of each custom penalty.
    """
    artifact: CompiledInstance
    _model: dimod.ConstrainedQuadraticModel
    _objective: dimod.QuadraticModel
    custome_penalties: dict[str, dimod.BinaryQuadraticModel]
    def __init__(self, artifact: CompiledInstance, _model: dimod.ConstrainedQuadraticModel, _objective: dimod.QuadraticModel, custome_penalties: dict[str, dimod.BinaryQuadraticModel]) -> None: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, *, artifact: CompiledInstance = ..., _model: dimod.ConstrainedQuadraticModel = ..., _objective: dimod.QuadraticModel = ..., custome_penalties: dict[str, dimod.BinaryQuadraticModel] = ...) -> DimodBuilder: ...
    def get_model(self, penalty_weight: dict[str, _Weight] | None = None) -> dimod.ConstrainedQuadraticModel:
        """The constrained quadratic model; the custom penalties named in `penalty_weight`
        (label -> weight) are added to its objective with their weights.
        """
    def decode_from_cqm_result(self, sampleset: dimod.SampleSet) -> formara.SampleSet:
        """The samples of the dimod `sampleset` as an evaluated formara SampleSet (objective
        and constraint violations; no penalty values, no fixed entries).
        """

def transpile_cqmgen_cqm(artifact: CompiledInstance) -> DimodBuilder:
    """The DimodBuilder of a compiled instance: its constraints in a dimod
    ConstrainedQuadraticModel, its objective in minimisation form and its custom penalties,
    each as a dimod QuadraticModel.
    """
