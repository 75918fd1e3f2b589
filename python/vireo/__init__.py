"""vireo: an embedded, append-oriented columnar store for time series.

The engine is the extension module ``vireo_cc``; this package re-exports it
and adds ``vireo.proto``, the message classes used to build table metadata
and query selectors.
"""

from vireo_cc import (  # noqa: F401
    Append,
    AppendDataMode,
    SkipOverlap,
    Table,
    TruncateExisting,
    TruncateExistingOverlap,
    bundle_table,
    fast_unique,
    show,
)

from vireo import proto  # noqa: F401
from vireo.messages import make_selector, make_table_meta  # noqa: F401

__all__ = [
    "Append",
    "AppendDataMode",
    "SkipOverlap",
    "Table",
    "TruncateExisting",
    "TruncateExistingOverlap",
    "bundle_table",
    "fast_unique",
    "make_selector",
    "make_table_meta",
    "proto",
    "show",
]
