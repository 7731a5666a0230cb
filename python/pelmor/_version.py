"""The installed distribution's version: pyproject.toml holds it, the build gives it to the engine
module, and the metadata carries it."""

from __future__ import annotations

import functools


@functools.lru_cache(maxsize=None)
def version() -> str:
    try:
        from . import _engine

        return str(_engine.__version__)
    except (ImportError, AttributeError):  # a module built by other means
        pass
    from importlib import metadata

    try:
        return metadata.version("libpelmor")
    except metadata.PackageNotFoundError:  # run from a source tree that was never installed
        return "0+unknown"
    except OSError:  # metadata this user may not read (a venv of another's, closed to others)
        return "0+unknown"
