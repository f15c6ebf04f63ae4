"""The binary backend: binary models, integer-to-binary encoding, penalty relaxation of
constraints, HUBO/QUBO assembly and the decoding of binary samples and annealer responses."""
from formara_transpiler.core.pubo.binarizer import (
    BinaryModel, Int2BitwriterDecoder, LogEncoder, IntegerEncoder)
from formara_transpiler.core.pubo.bitwrite import subs_ir_to_binary, binary_multiply_reduction
from formara_transpiler.core.pubo.assembler import Assembler
from formara_transpiler.core.pubo.binopt import RelaxationMethod, transpile_binopt
from formara_transpiler.core.pubo.bitread import bitread, decode_from_dict_binary_result
from formara_transpiler.core.pubo.annelo_read import decode_from_annelo

__all__ = [
    "BinaryModel", "Int2BitwriterDecoder", "LogEncoder", "IntegerEncoder",
    "subs_ir_to_binary", "binary_multiply_reduction", "Assembler", "RelaxationMethod",
    "transpile_binopt", "bitread", "decode_from_dict_binary_result", "decode_from_annelo",
]
