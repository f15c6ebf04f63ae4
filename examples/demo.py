"""Compiles every demo model of this directory from its bundled instance data and prints
what came out: variables, objective terms, constraint and penalty instances, compile time."""
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from examples import EXAMPLES  # noqa: E402
from formara_transpiler.core import compile_model  # noqa: E402


def _count_instances(family):
    return sum(len(instances) for instances in family.values())


def _describe(name, compiled, seconds):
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


def main():
    for name in EXAMPLES:
        module = importlib.import_module(f"examples.{name}")
        problem = module.build_problem()
        instance = module.instance_data()
        start = time.perf_counter()
        compiled = compile_model(problem, instance)
        _describe(name, compiled, time.perf_counter() - start)


if __name__ == "__main__":
    main()
