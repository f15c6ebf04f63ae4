"""The main job: compiles every demo model of this directory from its bundled instance data
and prints what came out (variables, objective terms, constraint and penalty instances,
compile time), then takes models through each backend to a solver and back: the mixed-integer
model to CBC, the QUBO and the constrained quadratic model to dimod's exact solvers, and
decodes the answers into evaluated sample sets."""
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import formara as fm  # noqa: E402
from examples import EXAMPLES  # noqa: E402
from formara_transpiler.core import CompiledInstance, compile_model  # noqa: E402
from formara_transpiler.core.substitute import SubstitutedExpression  # noqa: E402


def _count_instances(family: dict[str, dict[tuple[int, ...], SubstitutedExpression]]) -> int:
    return sum(len(instances) for instances in family.values())


def _describe(name: str, compiled: CompiledInstance, seconds: float) -> None:
    var_map = compiled.var_map
    print(f"== {name} ({compiled.sense.name.lower()})")
    print(f"   variables:            {var_map.var_num} ids over {len(compiled.deci_var_shape)} "
          f"decision variable(s), shapes {dict(compiled.deci_var_shape)}")
    objective = compiled.objective
    print(f"   objective terms:      {len(objective.coeff)} (order {objective.order}, "
          f"constant {objective.constant})")
    for label, instances in compiled.constraint.items():
        kind = compiled.problem.constraints[label].condition.kind.name
        print(f"   constraint {label!r}: {len(instances)} instance(s), {kind}")
    dropped = [label for label in compiled.problem.constraints if label not in compiled.constraint]
    if dropped:
        print(f"   fixed by trivial constraints: {dropped} -> {compiled.data.fixed_variables}")
    print(f"   constraint instances: {_count_instances(compiled.constraint)}")
    for label, instances in compiled.penalty.items():
        print(f"   penalty {label!r}: {len(instances)} instance(s)")
    print(f"   penalty instances:    {_count_instances(compiled.penalty)}")
    print(f"   compile time:         {seconds * 1e3:.2f} ms")


def _solution_text(sample_set: fm.SampleSet, k: int = 0) -> str:
    parts = []
    for label, entries in sample_set.record.solution.items():
        indices, values, _shape = entries[k]
        if not indices:
            parts.append(f"{label}={values[0]:g}" if values else f"{label}=0")
            continue
        cells = ", ".join(f"{label}[{', '.join(str(i) for i in idx)}]={v:g}"
                          for idx, v in zip(zip(*indices), values))
        parts.append(cells)
    return "; ".join(parts)


def _report(title: str, sample_set: fm.SampleSet, k: int = 0) -> None:
    ev = sample_set.evaluation
    violations = {label: float(v[k]) for label, v in ev.constraint_violations.items()}
    print(f"== {title}")
    print(f"   objective:  {float(ev.objective[k]):g}")
    print(f"   violations: {violations}")
    if ev.penalty:
        print(f"   penalties:  { {label: float(v[k]) for label, v in ev.penalty.items()} }")
    print(f"   solution:   {_solution_text(sample_set, k)}")


def _solve_with_mip(name: str, compiled: CompiledInstance) -> None:
    from formara_transpiler.core.mip import transpile_linprog

    builder = transpile_linprog(compiled)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    _report(f"{name} -> mip (CBC, {status.name.lower()})", builder.decode_from_mip(status, model))


def _solve_qubo(name: str, compiled: CompiledInstance, multipliers: dict[str, float]) -> None:
    import dimod
    from formara_transpiler.core.pubo import (RelaxationMethod, decode_from_dict_binary_result,
                                              transpile_binopt)

    assembler = transpile_binopt(compiled, normalize=False,
                                 relax_method=RelaxationMethod.SquaredPenalty)
    qubo, constant = assembler.get_qubo_dict(multipliers=multipliers)
    bqm = dimod.BinaryQuadraticModel.from_qubo(qubo, offset=constant)
    lowest = dimod.ExactSolver().sample(bqm).lowest()
    result = decode_from_dict_binary_result(lowest.samples(), assembler.bitwriter, compiled)
    _report(f"{name} -> QUBO ({len(qubo)} entries) -> dimod.ExactSolver, "
            f"{len(lowest)} ground state(s), first shown", result)


def _solve_cqm(name: str, compiled: CompiledInstance, penalty_weight: dict[str, float] | None = None) -> None:
    import dimod
    from formara_transpiler.core.dimod.cqmgen import transpile_cqmgen_cqm

    builder = transpile_cqmgen_cqm(compiled)
    cqm = builder.get_model(penalty_weight)
    answers = dimod.ExactCQMSolver().sample_cqm(cqm)
    feasible = answers.filter(lambda row: row.is_feasible)
    best = feasible.lowest() if len(feasible) else answers.lowest()
    decoded = builder.decode_from_cqm_result(best)
    _report(f"{name} -> CQM ({len(cqm.variables)} variables, {len(cqm.constraints)} constraints)"
            f" -> dimod.ExactCQMSolver, best feasible", decoded)


def main() -> None:
    compiled: dict[str, CompiledInstance] = {}
    for name in EXAMPLES:
        module = importlib.import_module(f"examples.{name}")
        problem = module.build_problem()
        instance = module.instance_data()
        start = time.perf_counter()
        compiled[name] = compile_model(problem, instance)
        _describe(name, compiled[name], time.perf_counter() - start)

    print()
    _solve_with_mip("knapsack", compiled["knapsack"])
    _solve_with_mip("integer_bounds", compiled["integer_bounds"])
    _solve_qubo("tsp", compiled["tsp"], {"one_city_per_step": 20, "one_step_per_city": 20})
    _solve_cqm("graph_coloring", compiled["graph_coloring"])
    _solve_cqm("custom_penalty", compiled["custom_penalty"], {"choose_k": 10.0})


if __name__ == "__main__":
    main()
