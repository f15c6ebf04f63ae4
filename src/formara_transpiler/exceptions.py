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
