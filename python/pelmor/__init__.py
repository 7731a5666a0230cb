"""pelmor: the apparent-size survey of a directory tree, on this machine or a Dask cluster.

    import pelmor
    found = pelmor.survey("/data/projects", top=5)
    found.file_count, found.total_bytes, found.largest[:3], found.failures
    print(found.to_json())

Without a client the tree is walked once, on every CPU of this process, by the package's own
engine (pelmor._engine), which counts as du counts: links are not followed, each file counts
once by device and inode, and what cannot be read is named and passed. With
`client=distributed.Client(...)` the tree is taken in parts, each scanned by
libpelmor.populate_data on the cluster's workers, and counted as populate_data counts. Dask's
distributed is imported only when a client is given (`pip install distributed`); a cluster that
cannot run the survey raises ClusterError. The command `pelmor` prints the report of a survey.
"""

from __future__ import annotations

from ._names import name_from_json
from ._status import Status
from ._survey import Bin, ClusterError, Failure, Survey, survey


def __getattr__(name: str):
    # The version is read from the installed metadata only when asked for: that import costs more
    # than a survey of a small tree.
    if name == "__version__":
        from ._version import version

        return version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["Bin", "ClusterError", "Failure", "Status", "Survey", "__version__", "name_from_json", "survey"]
