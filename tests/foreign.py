"""Objects whose Python methods run while the package reads them, shared by the foreign-code
tests in process and by the scripts they run in a fresh interpreter (`fresh_python` puts this
directory on the path)."""
import contextlib
import dis
import signal
import sys


def colliding(like, effect):
    """A key with the hash of `like` that equals nothing; comparing it runs `effect`."""
    class Key:
        def __hash__(self):
            return hash(like)

        def __eq__(self, other):
            effect()
            return False

    return Key()


class Hook:
    """A number whose first arithmetic (of any Hook) runs `Hook.effect`, once."""
    effect = None

    def __init__(self, v):
        self.v = v

    def _run(self):
        effect, Hook.effect = Hook.effect, None
        if effect:
            effect()

    def __add__(self, o):
        self._run()
        return Hook(self.v + getattr(o, "v", o))

    __radd__ = __add__

    def __mul__(self, o):
        self._run()
        return Hook(self.v * getattr(o, "v", o))

    __rmul__ = __mul__

    def __pow__(self, o):
        self._run()
        return Hook(self.v ** o)


def _inside_call(frame):
    """Whether `frame` stands in a call it made (the handler runs at a check of the callee,
    a native function), not between two of its own instructions."""
    op = dis.opname[frame.f_code.co_code[frame.f_lasti]]
    # (from 3.11 on, a frame that called Python code stands in its call's inline cache)
    return op.startswith(("CALL", "PRECALL", "CACHE"))


@contextlib.contextmanager
def at_native_check(effect, interval=0.0002):
    """Runs `effect` once, from a SIGALRM handler, at a signal check that a native function
    called from the `with` block makes (the package's Ctrl-C checks run the host's handlers):
    a timer fires every `interval` seconds until then. Yields a list that holds True once
    `effect` ran; a call too short to meet a firing leaves it empty, so callers repeat.
    From 3.11 on, a handler that runs as a Python function called back by the native one
    starts is handed the caller's frame too, so the effect may run there instead: a test
    whose call runs Python callbacks decides in its effect whether the moment is the one
    it wants."""
    caller = sys._getframe(2).f_code
    fired = []

    def handler(signum, frame):
        # a function the package wraps in a Python shell (its options parsed by the host)
        # runs its native body from the shell's frame, compiled under the module's name
        while (frame is not None and frame.f_code is not caller and _inside_call(frame)
               and frame.f_code.co_filename.startswith("formara_transpiler.")):
            frame = frame.f_back
        if not fired and frame is not None and frame.f_code is caller and _inside_call(frame):
            fired.append(True)
            signal.setitimer(signal.ITIMER_REAL, 0)
            effect()

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    try:
        yield fired
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def rotating_sample_set(real, reads):
    """A dimod sample set whose record gives `real`'s rows in another order at each read
    (each read appended to `reads`): a decoder that reads the record more than once pairs
    one row's sample with another row's columns."""
    import dimod
    import numpy as np

    class Rotating(dimod.SampleSet):
        def __init__(self):
            pass

        @property
        def record(self):
            reads.append(None)
            return real.record[np.roll(np.arange(len(real)), len(reads))]

        variables = property(lambda self: real.variables)

    return Rotating()
