"""The command's usage error: one line on standard error, exit status 2."""


class Usage(Exception):
    """A usage error: one line, exit status 2."""
