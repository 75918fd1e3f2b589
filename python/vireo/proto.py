"""Message classes of the table schema (package ``vireo.proto``).

Build a table's metadata or a query's selector with these and pass
``msg.SerializeToString()`` to ``Table(path, meta)`` or ``Table.query``.
"""

from vireo.table_pb2 import (  # noqa: F401
    ColumnSchema,
    Compression,
    Dummy,
    Index,
    QueryResult,
    Schema,
    SealedBlock,
    SealedColumn,
    Selector,
    StringRefMap,
    SubTable,
    SubTableId,
    SubTableSelector,
    Table,
    TagSelector,
    TimeSelector,
)

__all__ = [
    "ColumnSchema",
    "Compression",
    "Dummy",
    "Index",
    "QueryResult",
    "Schema",
    "SealedBlock",
    "SealedColumn",
    "Selector",
    "StringRefMap",
    "SubTable",
    "SubTableId",
    "SubTableSelector",
    "Table",
    "TagSelector",
    "TimeSelector",
]
