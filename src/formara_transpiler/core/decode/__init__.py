"""Decoding and evaluation: the value of a polynomial on a sparse sample, the evaluation
of samples against a compiled instance and the records of decoded samples."""
from formara_transpiler.core.decode.evaluate import evaluate
from formara_transpiler.core.decode.decode import dict_to_record

__all__ = [
    "evaluate", "dict_to_record",
]
