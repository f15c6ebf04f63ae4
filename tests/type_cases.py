"""Calls as users write them, for tests/test_type_checkers.py: the type checkers find no error
in this module except on the lines marked `# refused`, and find one on each of those; at run
time the unmarked code runs, and each refused line (a top-level statement) raises TypeError.

The accepted forms are the ones a nested dict type makes hard (a map built in a variable
first, of a narrower type than the parameter's), the records as data classes, the
operators of the substitutable nodes, and numpy's numbers where the runtime takes them
(integers as index entries and ids, integers and floats as values and weights, an array as
a detail pair); the refused ones are arguments that the runtime refuses: a mapping or
sequence that is not exactly a dict or a list, swapped arguments, an assembler given as
the bit writer, a key or a shape that is not a tuple, a numpy bool, float index or complex
number where a number or an index is due.
"""
import copy
import dataclasses
import sys
from types import MappingProxyType

import dimod
import numpy as np

import formara as fm
from formara_transpiler.core import CompiledInstance, VariableMap, compile_model
from formara_transpiler.core.compile.fragment import fragment
from formara_transpiler.core.decode import evaluate
from formara_transpiler.core.decode.evaluate import calc_expr
from formara_transpiler.core.decode.tally import tally
from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm
from formara_transpiler.core.givens import Givens
from formara_transpiler.core.mip import transpile_linprog
from formara_transpiler.core.pubo import LogEncoder, transpile_binopt
from formara_transpiler.core.pubo.binarizer import BinaryModel, IntegerEncoder
from formara_transpiler.core.pubo.bitread import decode_from_dict_binary_result
from formara_transpiler.core.substitute import SubstitutedExpression
from formara_transpiler.core.substitute.substitutable_expr import (
    MultipleOperator, Number, Placeholder, Subscript)
from formara_transpiler.core.variable_map import IntegerBound


def build_problem() -> fm.Problem:
    w = fm.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = fm.BinaryVar("x", shape=(n,))
    y = fm.IntegerVar("y", lower_bound=0, upper_bound=3)
    i = fm.Element("i", belong_to=n)
    problem = fm.Problem("cases")
    problem += fm.sum(i, w[i] * x[i]) + y
    problem += fm.Constraint("one", fm.sum(i, x[i]) + y >= 1)
    problem += fm.CustomPenaltyTerm("spread", (fm.sum(i, x[i]) - 1) ** 2)
    return problem


problem = build_problem()
data = {"w": [1.0, 2.0, 3.0]}

# --- item 1 and 2: maps and lists as built in variables ------------------------------------
fixed = {"x": {(0,): 1}}
compiled = compile_model(problem, data, fixed)
compile_model(problem, data, {"x": {(0,): 1, (1,): 0.0}})
compile_model(problem, {"w": [1, 2]})
several: dict[str, dict[tuple[int, ...], float]] = {"x": {(0,): 1}, "y": {(): 2}}
compile_model(problem, data, several)

assembler = transpile_binopt(compiled)
detail = {"one": {(): (1.0, 1.0)}}
assembler.get_qubo_dict(detail_parameters=detail)
pairs = {"one": {(): [2, 1]}}  # a detail pair is any sequence of two numbers
multipliers = {"one": 2}
assembler.get_hubo_dict(multipliers=multipliers, detail_parameters=pairs)
assembler.get_qubo_dict(multipliers={"one": 2.0}, detail_parameters={"one": {(): (1, 1)}})

encoders = {"y": LogEncoder()}
transpile_binopt(compiled, integer_encoders=encoders)
switches = {"one": True}
transpile_binopt(compiled, convert_to_penalty=switches, square_penalty={"one": False})

transpile_linprog(compiled, relax_list=["x"])
cqm_builder = transpile_cqmgen_cqm(compiled)
weights = {"spread": 2}
cqm_builder.get_model(weights)
cqm_builder.get_model(penalty_weight={"spread": 0.5})

qubo, constant = assembler.get_qubo_dict()
samples = [{i: 0 for key in qubo for i in key}]
decode_from_dict_binary_result(samples, assembler.bitwriter, compiled)
decode_from_dict_binary_result((pairs_ for pairs_ in [[(0, 1)]]), assembler.bitwriter, compiled)
sample = {0: 1}
evaluate([sample], compiled)
calc_expr(sample, compiled)
tally(sample, compiled.objective)

poly = SubstitutedExpression.from_serializable(compiled.objective.to_serializable())
coeff = {(0, 1): 1}
SubstitutedExpression(coeff, 0, 2)
BinaryModel(coeff, 0.0)
IntegerEncoder(compiled.var_map, encoders)
givens = Givens({"w": [1.0]}, fixed, ["w"])
k = fm.Element("k", belong_to=3)
fragment(fm.sum(k, fm.BinaryVar("z", shape=(3,))[k]), {}, fixed, VariableMap({}, 0, {}, {}))
ids = {"x": {(0,): 0}}
VariableMap(ids, 1, {}, {})

# --- item 3: records are data classes, nodes have their operators ------------------------
emptied: CompiledInstance = dataclasses.replace(compiled, constraint={})
names = [f.name for f in dataclasses.fields(compiled)]
if sys.version_info >= (3, 13):
    copy.replace(IntegerBound(0, 3), upper=4)


def width(bound: IntegerBound) -> int:
    match bound:
        case IntegerBound(lower, upper):
            return upper - lower
    return 0


width(IntegerBound(0, 3))
difference: MultipleOperator = Number(1) - Number(2)
entry: Subscript = Placeholder("a", 2)[Number(0)]
deeper: Subscript = entry[Number(1)]

# --- numpy numbers where the runtime takes them: index entries, values, weights, pairs ---
mask = np.array([True, False, True])
compile_model(problem, data, {"x": {(k,): 1 for k in np.flatnonzero(mask)}})
compile_model(problem, data, {"x": {(0,): np.int64(1)}})
assembler.get_qubo_dict(multipliers={"one": np.int32(3)})
assembler.get_hubo_dict(detail_parameters={"one": {(): np.array([2.0, 1.0])}})
cqm_builder.get_model(penalty_weight={"spread": np.float32(0.5)})
chosen = {"x": {(k,): np.uint8(1) for k in np.flatnonzero(mask)}}
compile_model(problem, data, chosen)
compile_model(problem, data, {"x": {(k,): 0.0 for k in np.arange(2)}})
compile_model(problem, data, {"y": {(): np.int64(2)}})
compile_model(problem, data, {"x": {(np.intp(1),): np.float32(1)}})
fragment(fm.sum(k, fm.BinaryVar("z", shape=(3,))[k]), {}, chosen, VariableMap({}, 0, {}, {}))
Givens({"w": [1.0]}, chosen, ["w"])
levels = {"one": np.float64(2.5), "spread": np.float64(1)}
assembler.get_qubo_dict(multipliers=levels)
assembler.get_hubo_dict(multipliers={"one": np.float16(0.5)},
                        detail_parameters={"one": {(np.int64(0),): (np.float32(1), np.int8(2))}})
assembler.get_qubo_dict(detail_parameters={"one": {(): np.arange(1, 3)}})
assembler.get_qubo_dict(detail_parameters={"one": {(): np.ones(2, dtype=np.float32)}})
for scale in np.linspace(0.5, 2.0, 3):
    assembler.get_qubo_dict(multipliers={"one": scale})
cqm_builder.get_model({"spread": np.float64(2.0)})
cqm_builder.get_model(penalty_weight={"spread": np.int64(3)})
picked = {k: 1 for k in np.flatnonzero(mask)}
calc_expr(picked, compiled)
tally({0: np.int8(1), 2: np.int8(0)}, compiled.objective)

# --- wrong calls ---------------------------------------------------------------------------
compile_model(problem, MappingProxyType(data))  # refused
compile_model(data, problem)  # refused
compile_model(problem, data, {"x": {0: 1}})  # refused
compile_model(problem, data, {"x": {(0.0,): 1}})  # refused
compile_model(problem, data, MappingProxyType(fixed))  # refused
transpile_linprog(compiled, relax_list=("x",))  # refused
assembler.get_qubo_dict(multipliers=MappingProxyType(multipliers))  # refused
assembler.get_qubo_dict(multipliers={"one": "2"})  # refused
assembler.get_qubo_dict(detail_parameters={"one": 1})  # refused
assembler.get_hubo_dict(detail_parameters=MappingProxyType(detail))  # refused
transpile_binopt(compiled, integer_encoders={"y": 3})  # refused
transpile_binopt(compiled, integer_encoders={"y": LogEncoder})  # refused
transpile_binopt(compiled, integer_encoders=MappingProxyType(encoders))  # refused
transpile_binopt(compiled, convert_to_penalty=MappingProxyType(switches))  # refused
cqm_builder.get_model(MappingProxyType(weights))  # refused
decode_from_dict_binary_result(samples, assembler, compiled)  # refused
decode_from_dict_binary_result(samples, MappingProxyType(assembler.bitwriter), compiled)  # refused
evaluate(compiled, samples)  # refused
calc_expr(MappingProxyType(sample), compiled)  # refused
tally(MappingProxyType(sample), compiled.objective)  # refused
SubstitutedExpression.from_serializable(MappingProxyType(compiled.objective.to_serializable()))  # refused
IntegerEncoder(compiled.var_map, LogEncoder)  # refused
Givens({"w": [1.0]}, fixed, ("w",))  # refused
fragment(k, MappingProxyType({}), fixed, VariableMap({}, 0, {}, {}))  # refused
fm.BinaryVar("v", shape=3)  # refused
compile_model(problem, data, {"x": {(0,): np.True_}})  # refused
compile_model(problem, data, {"x": {(np.float64(0),): 1}})  # refused
assembler.get_qubo_dict(multipliers={"one": np.complex128(1)})  # refused
assembler.get_qubo_dict(detail_parameters={"one": {(): np.array(["1", "2"], dtype=np.str_)}})  # refused
cqm_builder.get_model({"spread": np.complex64(1)})  # refused
dimod.ExactSolver()  # keeps the import used
