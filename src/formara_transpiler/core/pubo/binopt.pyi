# Type stub of the C++ module formara_transpiler.core.pubo.binopt; written by tools/stubgen.py from the built module.

import enum
from typing import TypeVar
from formara_transpiler.core.pubo.assembler import Assembler as Assembler
from formara_transpiler.core.pubo.binarizer import BinaryModel as BinaryModel
from formara_transpiler.core.compile.artifact import CompiledInstance as CompiledInstance
from formara_transpiler.core.pubo.binarizer import Int2BitwriterDecoder as Int2BitwriterDecoder
from formara_transpiler.core.pubo.binarizer import IntegerEncoder as IntegerEncoder
from formara_transpiler.core.pubo.binarizer import LogEncoder as LogEncoder
from formara_transpiler.core.compile.reify import ProblemSense as ProblemSense
from formara_transpiler.core.substitute.polyform import SubstitutedExpression as SubstitutedExpression
from formara_transpiler.core.pubo.bitwrite import binary_multiply_reduction as binary_multiply_reduction
from formara_transpiler.core.pubo.bitwrite import subs_ir_to_binary as subs_ir_to_binary
from formara_transpiler.core.utils import type_check_vars as type_check_vars

# A bound type variable lets {"y": LogEncoder()} built in a variable pass (a
# dict[str, LogEncoder]; dict is invariant). Coders that the map lacks are added to it.
_Coder = TypeVar('_Coder', bound=Int2BitwriterDecoder)


class RelaxationMethod(enum.Enum):
    """Relaxation method.

    SquaredPenalty: Squared penalty method
    AugmentedLagrangian: Augmented Lagrangian method (default)
    """
    SquaredPenalty = 'SquaredPenalty'
    AugmentedLagrangian = 'AugmentedLagrangian'

def transpile_binopt(artifact: CompiledInstance, *, normalize: bool = True, integer_encoders: dict[str, _Coder] | None = None, relax_method: RelaxationMethod = RelaxationMethod.AugmentedLagrangian, convert_to_penalty: dict[str, bool] | None = None, square_penalty: dict[str, bool] | None = None) -> Assembler:
    """Transpile to PUBO.

    Integer variables are encoded into binary variables (a LogEncoder for every integer
    variable that `integer_encoders` lacks; the map is completed in place), and every
    constraint is relaxed into the objective by the squared penalty or the augmented
    Lagrangian method (`relax_method`). Constraints mapped to False in
    `convert_to_penalty` are left out; those mapped to False in `square_penalty` keep only
    a linear term. With `normalize`, every model is divided by its own factor.

    Args:
        artifact (CompiledInstance): the compiled instance.
        normalize (bool): normalise every model. Defaults to True.
        integer_encoders (dict[str, Int2BitwriterDecoder] | None): coders by variable name.
        relax_method (RelaxationMethod): Defaults to RelaxationMethod.AugmentedLagrangian.
        convert_to_penalty (dict[str, bool] | None): constraints to keep.
        square_penalty (dict[str, bool] | None): constraints that get a squared term.

    Returns:
        Assembler: the relaxed binary problem; get_qubo_dict / get_hubo_dict assemble it.
    """
