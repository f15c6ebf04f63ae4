"""Errors raised by the transpiler."""


class SubstituteError(Exception):
    """A model node could not be converted, an instance value could not be looked up,
    or an expression could not be substituted. Its text is the message, which carries
    the breadcrumb of the nodes it passed."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message

    def __str__(self):
        return str(self.message)


class UnboundElementError(KeyError):
    """An element was read where no `forall` and no sum binds it. It is the key error of the
    element's failed lookup (`args` holds the element's name), with a text that says so."""

    def __str__(self):
        name = self.args[0] if self.args else "?"
        return f"element `{name}` is bound by neither a `forall` nor a sum around it"
