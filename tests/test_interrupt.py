"""Ctrl-C reaches a long C++ computation: the interpreter raises KeyboardInterrupt soon after
the signal instead of when (or whether) the work ends, and the caller's objects are left as
any other error leaves them."""
import signal
import subprocess
import sys
import time

import pytest

MODEL = """
import formara as fm
from formara_transpiler.core import compile_model
n, c = fm.Placeholder("n"), fm.Placeholder("c")
x = fm.BinaryVar("x", shape=(3,))
i = fm.Element("i", belong_to=n)
problem = fm.Problem("p")
"""

# Each script prints "ready" just before a call that would run for hours, and "interrupted"
# when that call raised KeyboardInterrupt and left its receiver as it was.
SCRIPTS = {
    "forall expansion": MODEL + """
problem += fm.Constraint("none", x[0] == 1, forall=[(i, i < 0)])
print("ready", flush=True)
try:
    compile_model(problem, {"n": 10**12, "c": 1.0}, {})
except KeyboardInterrupt:
    print("interrupted")
""",
    "reduction": MODEL + """
problem += fm.sum(i, c * x[0])
print("ready", flush=True)
try:
    compile_model(problem, {"n": 10**12, "c": 1.0}, {})
except KeyboardInterrupt:
    print("interrupted")
""",
    # each step of the power copies a key longer than the last, 64 ids longer
    "power of a product": MODEL + """
y = fm.BinaryVar("y", shape=(64,))
term = y[0]
for k in range(1, 64):
    term = term * y[k]
problem += term ** 10**7
print("ready", flush=True)
try:
    compile_model(problem, {"n": 1, "c": 1.0}, {})
except KeyboardInterrupt:
    print("interrupted")
""",
    "polynomial power": """
from formara_transpiler.core.substitute import SubstitutedExpression
coeff = {(0,): 0.5, (1,): 0.5}
p = SubstitutedExpression(coeff, 0.0, 1)
print("ready", flush=True)
try:
    p.power(10**6)
except KeyboardInterrupt:
    if p.coeff is coeff and coeff == {(0,): 0.5, (1,): 0.5} and p.order == 1:
        print("interrupted")
""",
}


@pytest.mark.parametrize("name", SCRIPTS)
def test_ctrl_c_interrupts_a_long_computation(name, tmp_path, package_env):
    run = subprocess.Popen([sys.executable, "-c", SCRIPTS[name]], cwd=tmp_path, env=package_env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert run.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
    assert run.returncode == 0, err[-3000:]
    assert out.strip() == "interrupted"
