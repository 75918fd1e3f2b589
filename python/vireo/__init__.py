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
    "set_result_memory",
    "show",
]
