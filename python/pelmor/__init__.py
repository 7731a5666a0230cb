"""pelmor: the apparent-size survey of a directory tree, on this machine or a Dask cluster.

    import pelmor
    found = pelmor.survey("/data/projects", top=5)
    found.file_count, found.total_bytes, found.largest[:3], found.failures
    print(found.to_json())

The tree is taken in parts in walk order: the root's own files, then its subtrees, each scanned
by libpelmor.populate_data. Without a client the parts are scanned in this process one after
another; with `client=distributed.Client(...)` they run on the cluster's workers. When no scan
fails, the count, the total, the largest size and the sizes of the largest files equal those of
one populate_data of the whole tree. A subtree whose scan fails is named with its status, and
everything else is counted. Dask's distributed is imported only when a client is given
(`pip install distributed`). The command `pelmor` prints the report of a survey.
"""

from __future__ import annotations

from ._names import name_from_json
from ._status import Status
from ._survey import Bin, Failure, Survey, survey


def __getattr__(name: str):
    # The version is read from the installed metadata only when asked for: that import costs more
    # than a survey of a small tree.
    if name == "__version__":
        from ._version import version

        return version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["Bin", "Failure", "Status", "Survey", "__version__", "name_from_json", "survey"]
