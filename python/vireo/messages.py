"""Shortcuts that build the serialized messages `Table` and `query` take.

    meta = make_table_meta(tags=["symbol"], values={"price": "float64"})
    table = vireo.Table(path, meta)
    table.query(make_selector(["t", "price"], tags={"symbol": ["ACME"]},
                              start=t0, end=t1, tag_order=["symbol"]))

Both return bytes; build a `vireo.proto` message directly for anything they
do not cover.
"""

from typing import Iterable, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from vireo import proto

_COLUMN_TYPES = {
    np.dtype("float32"): proto.ColumnSchema.FLOAT,
    np.dtype("float64"): proto.ColumnSchema.DOUBLE,
    np.dtype("int32"): proto.ColumnSchema.INT32,
    np.dtype("int64"): proto.ColumnSchema.INT64,
    np.dtype("int8"): proto.ColumnSchema.BYTE,
    np.dtype("bool"): proto.ColumnSchema.BYTE,  # with `boolean` set
    np.dtype("object"): proto.ColumnSchema.STRING_REF,  # strings
}


def make_table_meta(
    tags: Sequence[str] = (),
    values: Optional[Mapping[str, Union[str, type, np.dtype]]] = None,
    *,
    time_column: Optional[str] = None,
    name: Optional[str] = None,
    index_density: Optional[int] = None,
    block_rows: Optional[int] = None,
) -> bytes:
    """Serialized `proto.Table` metadata for a new table.

    `values` maps each value column's name, in order, to its numpy dtype
    (float32, float64, int32, int64, int8, bool, or object for strings,
    stored as StrRefs). `time_column` defaults to "t" and `index_density` to
    256 when not given. With `block_rows`, checkpoints seal every full
    block of that many rows, compressed.
    """
    meta = proto.Table()
    if name is not None:
        meta.name = name
    if index_density is not None:
        meta.index_density = index_density
    if block_rows is not None:
        meta.compression.block_rows = block_rows
    meta.schema.SetInParent()
    if time_column is not None:
        meta.schema.time_column = time_column
    meta.schema.tag_column.extend(tags)
    for column, dtype in (values or {}).items():
        try:
            column_type = _COLUMN_TYPES[np.dtype(dtype)]
        except (KeyError, TypeError) as e:
            raise ValueError(
                f"column '{column}': unsupported dtype {dtype!r}; use one of "
                f"{', '.join(str(d) for d in _COLUMN_TYPES)}") from e
        added = meta.schema.value_column.add(name=column, type=column_type)
        if np.dtype(dtype) == np.dtype("bool"):
            added.boolean = True
    return meta.SerializeToString()


def make_selector(
    columns: Iterable[str],
    *,
    tags: Optional[Mapping[str, Union[str, Iterable[str]]]] = None,
    start: Optional[int] = None,
    end: Optional[int] = None,
    include_start: bool = True,
    include_end: bool = False,
    last_n: Optional[int] = None,
    tag_order: Sequence[str] = (),
    pinned: Optional[Iterable[Tuple[str, int, int]]] = None,
) -> bytes:
    """Serialized `proto.Selector` for `Table.query`.

    `tags` maps a tag column to the value (or values) to keep; several tag
    columns must all match. Rows have `start <= t < end` by default
    (`include_start`, `include_end` change the bounds); a bound left out is
    open. `last_n` takes the last rows of each chosen sub-table instead and
    ignores the bounds. `tag_order` sorts the sub-tables by those tag
    columns' values. `pinned` reads the table as it was when its
    sub-tables had these (id, rows, cut_lsn): only those sub-tables, each up
    to those rows; one cut since raises `vireo_cc.ViewChangedError`.
    """
    selector = proto.Selector(column=list(columns))
    for tag, wanted in (tags or {}).items():
        values = [wanted] if isinstance(wanted, str) else list(wanted)
        selector.sub_table_selector.tag_selector.add(name=tag, value=values)
    selector.sub_table_selector.tag_order.extend(tag_order)
    time = selector.time_selector
    if start is not None:
        time.start = start
    if end is not None:
        time.end = end
    if not include_start:
        time.include_start = False
    if include_end:
        time.include_end = True
    if last_n is not None:
        time.last_n = last_n
    if pinned is not None:
        selector.pinned_view = True
        for sub_id, rows, cut_lsn in pinned:
            selector.pinned.add(id=sub_id, rows=rows, cut_lsn=cut_lsn)
    return selector.SerializeToString()


__all__ = ["make_selector", "make_table_meta"]
