"""The tables under a directory: `vireo.list_tables(root)` and `vireo ls`.

    vireo.list_tables("data")     # one row per table: path, combinations, rows, ...

Every figure comes from opening the table (`vireo.open(path).info()` and
`disk_usage()`), so it is one committed state of each table even while
another process writes to it.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Union

import pandas as pd

from vireo import api
from vireo import tablefiles as tf

__all__ = ["COLUMNS", "list_tables"]

#: The columns of `list_tables`' frame, in order.
COLUMNS = ("path", "combinations", "rows", "first", "last", "bytes", "error")


def find_tables(root: str) -> List[str]:
    """The directories under `root` (absolute), `root` included, that hold a
    table, sorted. A table's own directory is not searched further (a table
    holds no other), nor are hidden directories (names starting with ".",
    such as an import still being built) or symbolic links to
    directories."""
    found = []
    for dirpath, dirnames, _ in os.walk(root):
        if tf.table_exists(dirpath):
            found.append(dirpath)
            dirnames.clear()
        else:
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
    return sorted(found)


def list_tables(root: Union[str, "os.PathLike[str]"]) -> pd.DataFrame:
    """One row per table under `root` (at any depth; `root` itself when it
    is a table), sorted by path.

    Columns: `path` (relative to `root`, "." for `root` itself),
    `combinations` (tag combinations holding rows), `rows`, `first` and
    `last` (the first and last time stored: UTC Timestamps for a table of
    datetimes, integers for one of int64 times, None without rows),
    `bytes` (the space its files take on disk, as `du` counts it) and
    `error` (None, or why the table could not be read: its other figures
    are then missing). `FileNotFoundError` when `root` is not a directory.

        >>> vireo.list_tables("data")
                 path  combinations   rows                      first  ...
        0      quotes             3  1,200  2026-01-02 09:30:00+00:00  ...
    """
    given = os.fspath(root)
    absolute = os.path.abspath(given)
    if not os.path.isdir(absolute):
        raise FileNotFoundError(f"no directory at {given}")
    rows: List[Dict[str, Any]] = []
    for path in find_tables(absolute):
        row: Dict[str, Any] = {name: None for name in COLUMNS}
        row["path"] = os.path.relpath(path, absolute)
        try:
            with api.open(path) as table:
                info = table.info()
                row.update(combinations=info.combinations, rows=info.rows,
                           first=info.first, last=info.last, bytes=table.disk_usage())
        except (OSError, ValueError, RuntimeError) as e:
            row["error"] = str(e) or type(e).__name__
        rows.append(row)
    # Counts may be missing (Int64); times mix Timestamps and integers, and
    # a missing one or a missing error stays None (object columns).
    return pd.DataFrame({
        name: pd.Series([row[name] for row in rows],
                        dtype="Int64" if name in ("combinations", "rows", "bytes") else object)
        for name in COLUMNS})
