"""A vireo table as a Dask DataFrame.

    import vireo.dask
    frame = vireo.dask.read("quotes", ["symbol", "price"], partition="tags")
    frame.groupby("symbol", observed=True).price.agg(["mean", "max"]).compute()

`read` builds the frame with `dask.dataframe.from_map`: one partition per
tag combination, or one per time window across all combinations. Nothing is
read when the frame is built except the table's metadata; each partition
opens the table read-only in the worker that computes it (a table is a
directory: workers on other machines read it from a shared file system) and
makes one query. A worker keeps the table it opened for the frame's next
partitions (opening costs time in proportion to the number of sub-tables).
The threaded, multiprocessing and distributed schedulers all work.

A frame is pinned to the table as it was when `read` was called: every
partition, and every compute of the frame, reads the rows committed then
and no others, while other processes go on appending. A write that cuts or
replaces rows of the frame's combinations (the truncating modes) takes away
rows the frame stands for: a partition that would read them raises
`vireo_cc.ViewChangedError`, and the frame is to be built again.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union, cast

import numpy as np
import numpy.typing as npt
import pandas as pd
from pandas.tseries.frequencies import to_offset

import dask
import dask.dataframe as dd
from dask.dataframe.utils import clear_known_categories

import vireo
import vireo_cc
from vireo import _convert as cv
from vireo import tablefiles as tf
from vireo.api import _STR_DTYPE, TagFilter, TimeLike, TimeSeriesTable

__all__ = ["read"]

#: More partitions than this is a mistake (a frequency far too fine).
MAX_PARTITIONS = 100_000

Partition = Union[str, int, "pd.Timedelta", "pd.DateOffset"]


class _Part:
    """What one partition reads: a tag filter, a time range, and the
    sub-tables (directory names) that hold its rows (None: all of the
    frame's)."""

    __slots__ = ("tags", "start", "end", "include_end", "sub_tables")

    def __init__(self, tags: Optional[Dict[str, List[str]]], start: Optional[int],
                 end: Optional[int], include_end: bool,
                 sub_tables: Optional[Tuple[str, ...]] = None) -> None:
        self.tags = tags
        self.start = start
        self.end = end
        self.include_end = include_end
        self.sub_tables = sub_tables

    def __getstate__(self) -> Tuple[Any, ...]:
        return (self.tags, self.start, self.end, self.include_end, self.sub_tables)

    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        self.tags, self.start, self.end, self.include_end, self.sub_tables = state

    def __dask_tokenize__(self) -> Tuple[Any, ...]:
        return ("vireo-part", self.tags, self.start, self.end, self.include_end)


# ---------------------------------------------------------------------------
# Opened tables, per worker process

class _Handles:
    """Tables opened by this process, one per frame, for the frame's next
    partitions: opening costs time in proportion to the number of
    sub-tables, which a frame of one partition per combination would pay
    once per partition. A handle's queries see what was committed since it
    was opened (the pin then bounds what a partition reads)."""

    LIMIT = 4  # frames per process

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._open: Dict[Any, TimeSeriesTable] = {}

    def get(self, key: Any, path: str) -> TimeSeriesTable:
        with self._lock:
            table = self._open.get(key)
        if table is not None:
            return table
        table = vireo.open(path)
        with self._lock:
            self._open.pop(key, None)
            while len(self._open) >= self.LIMIT:
                self._open.pop(next(iter(self._open)))
            self._open[key] = table
        return table


_HANDLES = _Handles()


class _ReadPartition:
    """The function every partition runs: open the table, read, give the
    tag columns the frame's categories, and for time windows index by time.

    `combinations` are the tag combinations of the frame (tuples in tag
    column order); with several tag columns, rows of other combinations that
    a window's per-column tag filter lets through are dropped. `pins` maps
    each of the frame's sub-tables to what the frame stands for: its rows
    and the last record that cut it (see `make_selector`)."""

    def __init__(self, path: str, columns: List[str], tag_columns: Tuple[str, ...],
                 categories: Dict[str, List[str]], combinations: List[Tuple[str, ...]],
                 pins: Dict[str, Tuple[int, int]], time_index: Optional[str],
                 stamp: Tuple[Any, ...]) -> None:
        self.path = path
        self.pins = pins
        self.columns = columns
        self.tag_columns = tag_columns
        self.categories = categories
        self.combinations = combinations
        self.time_index = time_index
        self.stamp = stamp
        self.dtypes = {tag: pd.CategoricalDtype(pd.Index(strings, dtype=_STR_DTYPE))
                       for tag, strings in categories.items()}

    def __dask_tokenize__(self) -> Tuple[Any, ...]:
        return ("vireo-read", self.path, tuple(self.columns), self.time_index, self.stamp)

    def __call__(self, part: _Part, columns: Optional[Sequence[str]] = None) -> pd.DataFrame:
        """The partition's rows; `columns` (a subset of the frame's, given
        by dask when a computation needs only some) narrows the query."""
        table = _HANDLES.get(self.__dask_tokenize__(), self.path)
        return self.finish(self.read(table, part, columns))

    def read(self, table: TimeSeriesTable, part: _Part,
             columns: Optional[Sequence[str]] = None) -> pd.DataFrame:
        names = list(self.columns if columns is None else columns)
        windowed = self.time_index is not None
        # A window over several tag columns must see every tag column to
        # keep only the frame's combinations.
        extra = [t for t in self.tag_columns if t not in names] \
            if windowed and len(self.tag_columns) > 1 else []
        if self.time_index is not None and self.time_index not in names:
            extra.append(self.time_index)
        needed = self.pins if part.sub_tables is None else \
            {s: self.pins[s] for s in part.sub_tables}
        bounds = {k: v for k, v in (("start", part.start), ("end", part.end)) if v is not None}
        try:
            result = table._query(names + extra, table._tag_filter(part.tags),
                                  table._tag_order(None),
                                  dict(bounds, include_end=part.include_end),
                                  pinned=[(s, rows, cut) for s, (rows, cut) in needed.items()])
        except vireo_cc.ViewChangedError as e:
            raise vireo_cc.ViewChangedError(
                f"{self.path}: rows this frame stands for were cut or replaced after "
                f"vireo.dask.read built it; build the frame again ({e})") from None
        frame: pd.DataFrame = table._build(result, names + extra, "pandas")
        if windowed and len(self.tag_columns) > 1:
            frame = frame[self._known_combination(frame)]
        if extra and extra != [self.time_index]:
            frame = frame[names + [c for c in extra if c == self.time_index]]
        return frame

    def _known_combination(self, frame: pd.DataFrame) -> npt.NDArray[np.bool_]:
        """Per row: whether its tag values are one of the frame's
        combinations (a bulk lookup of mixed-radix codes)."""
        key = np.zeros(len(frame), dtype=np.int64)
        known = np.zeros(len(self.combinations), dtype=np.int64)
        inside = np.ones(len(frame), dtype=bool)
        for i, tag in enumerate(self.tag_columns):
            lookup = self.dtypes[tag].categories
            codes = lookup.get_indexer(frame[tag].cat.categories)[frame[tag].cat.codes]
            inside &= codes >= 0
            key = key * len(lookup) + codes
            values = pd.Index([c[i] for c in self.combinations], dtype=_STR_DTYPE)
            known = known * len(lookup) + lookup.get_indexer(values)
        return np.asarray(inside & np.isin(key, known))

    def finish(self, frame: pd.DataFrame) -> pd.DataFrame:
        for tag, dtype in self.dtypes.items():
            if tag in frame.columns:
                # The codes renumbered onto the frame's categories (a
                # lookup over the few categories, then one gather).
                column = frame[tag].array
                code_type = cv.code_dtype(len(dtype.categories))
                mapping = dtype.categories.get_indexer(column.categories).astype(code_type)
                if len(mapping) == 1:  # one combination: one code throughout
                    codes = np.full(len(column), mapping[0], dtype=code_type)
                else:
                    codes = mapping[column.codes] if len(mapping) else \
                        column.codes.astype(code_type)
                frame[tag] = pd.Categorical.from_codes(codes, dtype=dtype, validate=False)
        if self.time_index is None:
            return frame
        times = frame[self.time_index].to_numpy()
        if len(times) > 1 and not bool(np.all(times[1:] >= times[:-1])):
            # Combination after combination, each in time order: a stable
            # sort keeps the read order among equal times (and finds the
            # sorted runs, so it costs little more than a merge).
            frame = frame.take(np.argsort(times, kind="stable"))
        return frame.set_index(self.time_index)


def read(path: Union[str, "os.PathLike[str]"], columns: Union[None, str, Sequence[str]] = None,
         *, tags: Optional[TagFilter] = None, start: Optional[TimeLike] = None,
         end: Optional[TimeLike] = None, partition: Partition = "tags") -> dd.DataFrame:
    """The table at `path` as a `dask.dataframe.DataFrame`.

    `columns`, `tags`, `start` and `end` choose rows and columns as in
    `TimeSeriesTable.read` (both bounds included) and are pushed down to
    every partition's query.

    With `partition="tags"` there is one partition per tag combination, in
    the order `table.read` gives them, and each partition is exactly what
    `table.read(columns, tags=<that combination>, start=..., end=...)`
    returns (a RangeIndex, the time as a column); `compute()` gives the rows
    of `table.read(columns, tags=..., start=..., end=...)` in the same order.

    With a pandas frequency such as `"1D"`, `"1h"` or `"MS"` (a
    `pandas.Timedelta` or `DateOffset` too; an integer width on a table with
    int64 times) there is one partition per time window, aligned on the
    frequency, across all combinations; the time column becomes the index,
    rows are sorted by time (combinations in read order among equal times)
    and the frame's `divisions` are the window bounds, so that time-indexed
    operations (`loc`, `resample`, joins on time) know them.

    Tag columns are categoricals whose categories are the tag values of the
    combinations read, the same in every partition (dask sees them as
    known). String value columns are categoricals whose categories are the
    strings of each partition's rows (dask sees them as unknown; `compute()`
    unites them). The frame's `meta` has the columns and dtypes
    `table.read` gives.

        >>> frame = vireo.dask.read("quotes", partition="1D", start="2026-01-02")
        >>> frame.loc["2026-01-05":"2026-01-06"].price.mean().compute()
    """
    table = vireo.open(path)
    schema = table.schema
    names = table._column_list(columns)
    wanted = table._tag_filter(tags)
    lo = None if start is None else cv.bound_to_int("start", start)
    hi = None if end is None else cv.bound_to_int("end", end)
    combos = [c for c in table._matching(wanted, list(schema.tags))
              if c.rows and c.first is not None and c.last is not None
              and (lo is None or c.last >= lo) and (hi is None or c.first <= hi)]
    values = {tag: sorted({c.tags[i] for c in combos}) for i, tag in enumerate(schema.tags)}
    stamp = tuple((c.sub_table, c.rows, c.cut_lsn) for c in combos) + (lo, hi)
    combo_tuples = [c.tags for c in combos]
    pins = {c.sub_table: (c.rows, c.cut_lsn) for c in combos}

    if isinstance(partition, str) and partition == "tags":
        reader = _ReadPartition(table.path, names, schema.tags,
                                {t: s for t, s in values.items() if t in names},
                                combo_tuples, pins, None, stamp)
        parts = [_Part({t: [v] for t, v in zip(schema.tags, c.tags)}, lo, hi, True,
                       (c.sub_table,)) for c in combos]
        meta = reader.finish(reader.read(table, _Part(None, 1, 0, True)))
        if not parts:
            parts = [_Part(None, 1, 0, True)]  # one empty partition
        return _from_map(reader, parts, meta, None)

    if len(combos) == 0 and (lo is None or hi is None):
        first = last = None
    else:
        first = lo if lo is not None else min(c.first for c in combos if c.first is not None)
        last = hi if hi is not None else max(c.last for c in combos if c.last is not None)
    edges = _window_edges(partition, schema.timestamps, first, last)
    # Several tag columns: every one is read and filtered on, to keep only
    # the frame's combinations.
    kept = values if len(schema.tags) > 1 else {t: s for t, s in values.items() if t in names}
    reader = _ReadPartition(table.path, names, schema.tags, kept, combo_tuples, pins,
                            schema.time, stamp)
    by_value = dict(values) if combos else None
    meta = reader.finish(reader.read(table, _Part(None, 1, 0, True)))
    if edges is None or not combos:
        parts = [_Part(None, 1, 0, True)]
        return _from_map(reader, parts, meta, None)
    parts = [_Part(by_value, a, b, i == len(edges) - 2)
             for i, (a, b) in enumerate(zip(edges[:-1], edges[1:]))]
    divisions: List[Any] = list(edges)
    if schema.timestamps == "datetime64[ns]":
        divisions = [pd.Timestamp(e, unit="ns", tz="UTC") for e in edges]
    return _from_map(reader, parts, meta, tuple(divisions))


def _from_map(reader: _ReadPartition, parts: List[_Part], meta: pd.DataFrame,
              divisions: Optional[Tuple[Any, ...]]) -> dd.DataFrame:
    # A string value column's categories are those of each partition's rows.
    strings = [c for c in meta.columns if c not in reader.tag_columns
               and isinstance(meta[c].dtype, pd.CategoricalDtype)]
    if strings:
        meta = clear_known_categories(meta, cols=strings)  # type: ignore[no-untyped-call]
    # The partitions hold no object strings (tags are categoricals), so the
    # conversion of object strings that Dask would add after every
    # partition has nothing to do: leave it out of the graph.
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_map(reader, parts, meta=meta,  # type: ignore[no-untyped-call]
                            divisions=divisions, label="vireo-read")
    return cast(dd.DataFrame, frame)


def _window_edges(partition: Partition, timestamps: str, first: Optional[int],
                  last: Optional[int]) -> Optional[List[int]]:
    """[first, every window bound strictly between, last] in int64 time;
    None when there is no time range (nothing to read). Raises ValueError
    for a partition that is neither "tags" nor a frequency (an integer
    width on an int64-time table)."""
    if timestamps == "int64":
        if isinstance(partition, bool) or not isinstance(partition, (int, np.integer)) \
                or partition < 1:
            raise ValueError(f"partition={partition!r}: on a table with int64 times, expected "
                             "'tags' or a positive integer window width")
        width = int(partition)
        if first is None or last is None or first > last:
            return None
        inner = list(range((first // width + 1) * width, last, width)) \
            if (last - first) // width < MAX_PARTITIONS else None
        if inner is None:
            raise ValueError(f"partition={partition!r} would make more than "
                             f"{MAX_PARTITIONS:,} partitions; use a wider window")
        return [first, *inner, last]
    if isinstance(partition, (bool, int, np.integer)):
        raise ValueError(f"partition={partition!r}: expected 'tags' or a pandas frequency "
                         "such as '1D', '1h' or 'MS'")
    try:
        offset = to_offset(partition)
    except (TypeError, ValueError) as e:
        raise ValueError(f"partition={partition!r}: expected 'tags' or a pandas frequency "
                         f"such as '1D', '1h' or 'MS' ({e})") from None
    if offset is None or first is None or last is None or first > last:
        return None
    lo = pd.Timestamp(first, unit="ns", tz="UTC")
    hi = pd.Timestamp(last, unit="ns", tz="UTC")
    try:
        grid = lo.floor(offset.freqstr)
    except ValueError:  # a calendar frequency: weeks, months, ...
        grid = offset.rollback(lo.normalize())
    approx = pd.Timedelta(offset.nanos) if isinstance(offset, pd.offsets.Tick) else None
    if approx is not None and (hi - grid) // approx >= MAX_PARTITIONS:
        raise ValueError(f"partition={partition!r} would make more than "
                         f"{MAX_PARTITIONS:,} partitions; use a coarser frequency")
    bounds = pd.date_range(grid, hi, freq=offset)
    if len(bounds) > MAX_PARTITIONS:
        raise ValueError(f"partition={partition!r} would make more than "
                         f"{MAX_PARTITIONS:,} partitions; use a coarser frequency")
    stamps = bounds.as_unit("ns").asi8
    between = stamps[(stamps > first) & (stamps < last)]
    return [first, *(int(x) for x in between), last]
