"""A Survey as one JSON document, for programs: the fields of the text report, names exact.
The schema is docs/json.md; SCHEMA_VERSION grows when a field is added, and a reader ignores
the fields it does not know."""

from __future__ import annotations

import datetime
import json
from typing import Any, Dict

from . import _names
from ._version import version
from .report import groups_by_size

SCHEMA = "pelmor-survey"
SCHEMA_VERSION = 2
ROOT_FILES = ""  # the group of the root's own files in by_top
OUTSIDE = ".."  # the group of the files outside the root reached through links


def _name(key: str, name: Any) -> Dict[str, Any]:
    text, escaped = _names.name_to_json(name)
    return {key: text, f"{key}_escaped": escaped}


def _group(key: str, files: int, size: int) -> Dict[str, Any]:
    kind = "root" if key == ROOT_FILES else "outside" if key == OUTSIDE else "directory"
    named = _name("name", key) if kind == "directory" else {"name": None, "name_escaped": False}
    return {"kind": kind, **named, "files": files, "bytes": size}


def data(found) -> Dict[str, Any]:
    """The document as Python values."""
    groups = [_group(key, files, size) for key, (files, size) in groups_by_size(found)]
    started = datetime.datetime.fromtimestamp(found.started, datetime.timezone.utc)
    return {
        "schema": SCHEMA,
        "schema_version": SCHEMA_VERSION,
        "pelmor_version": version(),
        **_name("root", found.root),
        "options": {k: list(v) if isinstance(v, tuple) else v for k, v in found.options.items()},
        "started": started.isoformat(timespec="milliseconds").replace("+00:00", "Z"),
        "seconds": round(found.seconds, 6),
        "file_count": found.file_count,
        "total_bytes": found.total_bytes,
        "max_size": found.max_size,
        "largest": [{**_name("name", name), "size": size, "records": records}
                    for name, size, records in found.largest_names],
        "top_level": groups,
        "histogram": [{"low": b.low, "below": b.below, "files": b.files, "bytes": b.bytes}
                      for b in found.bins],
        "directories": [{**_name("path", d.path), "level": d.level, "files": d.files,
                         "bytes": d.bytes} for d in found.directories],
        "failures": [{**_name("path", f.path), "status": int(f.status), "cause": f.cause}
                     for f in found.failures],
    }


def document(found) -> str:
    """The document as text: one line of ASCII JSON."""
    return json.dumps(data(found), ensure_ascii=True, separators=(",", ":"))
