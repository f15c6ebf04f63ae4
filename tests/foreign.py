"""Objects whose Python methods run while the package reads them, shared by the foreign-code
tests in process and by the scripts they run in a fresh interpreter (`fresh_python` puts this
directory on the path)."""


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
