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
