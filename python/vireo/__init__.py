"""vireo: an embedded, append-oriented columnar store for time series.

The layer most people want: `vireo.create` and `vireo.open` give a
`TimeSeriesTable` that writes and reads pandas DataFrames (or Arrow tables,
or dicts of arrays) with string tags and datetimes:

    table = vireo.create("quotes", tags=["symbol"], values={"price": "float64"})
    table.write(df)
    table.read(tags={"symbol": "AAPL"}, start="2026-01-02", end="2026-01-03")

Beyond one process: `vireo.dask.read` (a Dask DataFrame), `table.to_parquet`
and `vireo.from_parquet` (hive-partitioned Parquet datasets out and in).
Many tables in one place: `vireo.list_tables(root)`.

The engine is the extension module ``vireo_cc``; this package re-exports it
(`Table`, `AppendDataMode`, ...) and adds ``vireo.proto``, the message
classes used to build table metadata and query selectors.
"""

import os as _os
from importlib.metadata import PackageNotFoundError
from importlib.metadata import version as _version

from vireo_cc import (  # noqa: F401
    Append,
    AppendDataMode,
    SkipOverlap,
    Table,
    TruncateExisting,
    TruncateExistingOverlap,
    Update,
    bundle_table,
    fast_unique,
    get_result_memory,
    result_memory_info,
    set_result_memory,
    show,
)

from vireo import proto  # noqa: F401
from vireo.api import (  # noqa: F401
    ColumnNotFoundError,
    TableInfo,
    TableSchema,
    TimeSeriesTable,
    create,
    open,
)
from vireo.catalog import list_tables  # noqa: F401
from vireo.messages import make_selector, make_table_meta  # noqa: F401
from vireo.parquet import from_parquet  # noqa: F401


_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def _result_memory_from_environment() -> None:
    """Applies VIREO_RESULT_MEMORY (a policy name) and
    VIREO_RESULT_MEMORY_KEEP (bytes, or a number with a K, M or G suffix)
    when set: the same settings as set_result_memory, for code that cannot
    be changed."""
    policy = _os.environ.get("VIREO_RESULT_MEMORY") or None
    given = _os.environ.get("VIREO_RESULT_MEMORY_KEEP", "")
    keep = given.strip().upper()
    keep_bytes = None
    if keep:
        number, unit = (keep[:-1], keep[-1]) if keep[-1] in _UNITS else (keep, "")
        if not number.isdigit():
            raise ValueError(
                f"VIREO_RESULT_MEMORY_KEEP={given!r} is not a number of bytes: "
                "expected digits with an optional K, M or G, like 256M")
        keep_bytes = int(number) * _UNITS[unit]
    try:
        set_result_memory(policy, keep_bytes=keep_bytes)
    except ValueError as e:
        raise ValueError(f"VIREO_RESULT_MEMORY={policy!r}: {e}") from None


_result_memory_from_environment()

try:
    __version__ = _version("vireo")
except PackageNotFoundError:  # the package's files without its install record
    __version__ = "0+unknown"

__all__ = [
    "Append",
    "AppendDataMode",
    "ColumnNotFoundError",
    "SkipOverlap",
    "Table",
    "TableInfo",
    "TableSchema",
    "TimeSeriesTable",
    "TruncateExisting",
    "TruncateExistingOverlap",
    "Update",
    "bundle_table",
    "create",
    "fast_unique",
    "from_parquet",
    "get_result_memory",
    "list_tables",
    "make_selector",
    "make_table_meta",
    "open",
    "proto",
    "result_memory_info",
    "set_result_memory",
    "show",
]
