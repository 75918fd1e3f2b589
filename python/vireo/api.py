"""Tables by path, for people who live in pandas.

    table = vireo.create("quotes", tags=["symbol"], values={"price": "float64"})
    table.write(df)                                  # a DataFrame, strings and datetimes
    table.read(tags={"symbol": "AAPL"}, start="2026-01-02", end="2026-01-03")
    table.tail(3)

`create` and `open` return a `TimeSeriesTable`, which turns tag strings
into the engine's StrRefs and back, datetimes into int64 nanoseconds and
back, and DataFrames, Arrow tables and dicts into the column arrays that
`vireo_cc.Table.append_data` and `query` take and give. `table.raw` is the
`vireo_cc.Table` underneath.
"""

from __future__ import annotations

import errno
import os
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence,
                    Tuple, Union, cast)

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa

import vireo_cc
from vireo import _convert as cv
from vireo import proto
from vireo import tablefiles as tf
from vireo.messages import make_selector, make_table_meta

if TYPE_CHECKING:
    from vireo.parquet import ExportSummary

__all__ = ["ColumnNotFoundError", "TableInfo", "TableSchema", "TimeSeriesTable", "create",
           "open"]

#: What a value column may be declared as: a numpy dtype, a scalar type or
#: a dtype name; "str" (or str, "string", "category", object) for strings.
DTypeLike = Union[str, type, "np.dtype[Any]"]
#: A read bound: integers, datetimes, numpy.datetime64, pandas.Timestamp or
#: an ISO string.
TimeLike = Union[int, str, "np.datetime64", "pd.Timestamp", Any]
#: Tag filter of a read: one value or several per tag column.
TagFilter = Mapping[str, Union[str, Iterable[str]]]

MODES: Dict[str, vireo_cc.AppendDataMode] = {
    "append": vireo_cc.Append,
    "truncate": vireo_cc.TruncateExisting,
    "truncate_overlap": vireo_cc.TruncateExistingOverlap,
    "skip_overlap": vireo_cc.SkipOverlap,
    "update": vireo_cc.Update,
}
OUTPUTS = ("pandas", "arrow", "numpy")

_STR_DTYPE = pd.Index(["a"]).dtype  # the dtype pandas gives an index of strings


class ColumnNotFoundError(KeyError, ValueError):
    """A column or tag column that the table does not have (both a
    `KeyError` and a `ValueError`)."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


# ---------------------------------------------------------------------------
# Schema


@dataclass(frozen=True)
class TableSchema:
    """The columns of a table as the layer sees them."""

    time: str
    tags: Tuple[str, ...]
    values: Mapping[str, np.dtype[Any]]
    timestamps: str       # "datetime64[ns]" or "int64"
    index_density: int

    @property
    def columns(self) -> List[str]:
        """Every column: time, tags, then values in schema order."""
        return [self.time, *self.tags, *self.values]

    @property
    def value_types(self) -> Dict[str, str]:
        """The value columns' types as `create` names them ("float64", "str",
        "bool", ...), in schema order."""
        return {name: cv.type_name(dtype) for name, dtype in self.values.items()}

    def dtype(self, column: str) -> str:
        """How a column reads back into pandas."""
        if column == self.time:
            return "datetime64[ns, UTC]" if self.timestamps == "datetime64[ns]" else "int64"
        if column in self.tags or self.values[column] == cv.STRING_DTYPE:
            return "category"
        return str(self.values[column])

    def __str__(self) -> str:
        values = ", ".join(f"{n} {t}" for n, t in self.value_types.items()) or "(none)"
        time_kind = "datetime64[ns], UTC" if self.timestamps == "datetime64[ns]" else "int64"
        return (f"time    {self.time} ({time_kind})\n"
                f"tags    {', '.join(self.tags) or '(none)'}\n"
                f"values  {values}")


def _column_dtype(column: proto.ColumnSchema) -> np.dtype[Any]:
    if column.type == proto.ColumnSchema.STRING_REF:
        return cv.STRING_DTYPE
    if column.type == proto.ColumnSchema.BYTE and column.boolean:
        return cv.BOOL_DTYPE
    return np.dtype(tf.TYPE_DTYPES.get(column.type, "float32"))


def schema_from_meta(meta: proto.Table, timestamps: str) -> TableSchema:
    schema = meta.schema
    values = {c.name: _column_dtype(c) for c in tf.value_columns(schema)}
    return TableSchema(tf.time_column(schema), tuple(tf.tag_columns(schema)), values,
                       timestamps, int(meta.index_density))


def _value_dtypes(values: Mapping[str, DTypeLike]) -> Dict[str, np.dtype[Any]]:
    if not isinstance(values, Mapping):
        raise TypeError("values must map column names to dtypes, e.g. {'price': 'float64'}")
    out: Dict[str, np.dtype[Any]] = {}
    supported = ", ".join(cv.type_name(d) for d in cv.WRITABLE_DTYPES)
    for name, wanted in values.items():
        if isinstance(wanted, (pd.StringDtype, pd.CategoricalDtype)) or \
                (isinstance(wanted, str) and wanted in ("str", "string", "category")):
            out[str(name)] = cv.STRING_DTYPE
            continue
        try:
            dtype = np.dtype(wanted)
        except TypeError as e:
            raise ValueError(f"column '{name}': {wanted!r} is not a dtype; "
                             f"use one of {supported}") from e
        if dtype.kind in "UO":
            dtype = cv.STRING_DTYPE
        if dtype not in cv.WRITABLE_DTYPES:
            raise ValueError(f"column '{name}': the store cannot hold {dtype} values; "
                             f"use one of {supported}")
        out[str(name)] = dtype
    return out


def _check_names(time: str, tags: Sequence[str], values: Iterable[str]) -> None:
    seen: Dict[str, str] = {}
    for role, name in [("time", time), *(("tag", t) for t in tags),
                       *(("value", v) for v in values)]:
        if not isinstance(name, str):
            raise TypeError(f"{role} column names must be strings, got {name!r}")
        if name in ("", ".", "..") or "/" in name or "\0" in name:
            raise ValueError(f"{role} column '{name}': a column name must not be empty, "
                             "'.' or '..', nor contain '/' or a NUL byte")
        if role == "tag" and ("," in name or "=" in name):
            raise ValueError(f"tag column '{name}': tag column names must not contain ',' or "
                             "'=' (they are part of sub-table directory names)")
        if name in seen:
            raise ValueError(f"column '{name}' is named twice (as {seen[name]} and {role} "
                             "column)")
        seen[name] = role


def _timestamps_choice(timestamps: Any) -> str:
    text = str(np.dtype(timestamps)) if not isinstance(timestamps, str) else timestamps
    if text not in tf.TIMESTAMP_CHOICES:
        raise ValueError(f"timestamps={timestamps!r}: expected 'datetime64[ns]' "
                         "(nanoseconds since the epoch, UTC, read back as datetimes) or "
                         "'int64' (plain integers)")
    return text


def _schema_difference(stored: TableSchema, wanted: TableSchema) -> List[str]:
    out = []
    if stored.time != wanted.time:
        out.append(f"time column: stored '{stored.time}', asked '{wanted.time}'")
    if stored.tags != wanted.tags:
        out.append(f"tag columns: stored {list(stored.tags)}, asked {list(wanted.tags)}")
    for name in stored.values:
        if name not in wanted.values:
            out.append(f"value column '{name}': stored, not asked")
    for name, dtype in wanted.values.items():
        if name not in stored.values:
            out.append(f"value column '{name}': asked, not stored")
        elif stored.values[name] != dtype:
            out.append(f"value column '{name}': stored {stored.values[name]}, asked {dtype}")
    if not out and list(stored.values) != list(wanted.values):
        out.append(f"value columns in another order: stored {list(stored.values)}, "
                   f"asked {list(wanted.values)}")
    if stored.timestamps != wanted.timestamps:
        out.append(f"timestamps: stored '{stored.timestamps}', asked '{wanted.timestamps}'")
    return out


# ---------------------------------------------------------------------------
# create / open

#: Rows per entry of a new table's sparse time index. Measured (`bench/
#: density.py`, figures in bench/README.md) when every commit still rewrote the
#: whole index: a durable append of 1,000 rows to a 100M-row sub-table cost
#: 15 ms at 256, 7 ms at 1024 and 2.3 ms at 4096, while a 0.1% range query
#: stayed within a fraction of a millisecond at all three. Commits now go to
#: the log and checkpoints write the index; a sparser one still costs less to
#: write, hold and load.
DEFAULT_INDEX_DENSITY = 4096

#: Seconds a writing call waits for another writer's call to end.
DEFAULT_LOCK_TIMEOUT = 10.0

#: How a new table stores its older rows: "zstd" seals every full block of
#: BLOCK_ROWS rows compressed (filters by column type, then Zstandard, or LZ4
#: where it is nearly as small and decodes faster; see docs/format.md); None
#: keeps every row raw. Figures in bench/README.md (w15).
DEFAULT_COMPRESSION: Optional[str] = None
COMPRESSIONS = ("zstd",)

#: Rows per sealed block (the engine's default, measured in bench w15).
BLOCK_ROWS = 16384


def create(path: Union[str, "os.PathLike[str]"], *, tags: Union[str, Sequence[str]],
           values: Mapping[str, DTypeLike], time: str = "t",
           index_density: int = DEFAULT_INDEX_DENSITY,
           timestamps: str = "datetime64[ns]", exist_ok: bool = False,
           lock_timeout: float = DEFAULT_LOCK_TIMEOUT,
           compression: Optional[str] = DEFAULT_COMPRESSION) -> TimeSeriesTable:
    """Creates a table at `path` and returns it.

    `tags` names the tag columns (their values are strings; each combination
    of them is stored apart), `values` maps value column names to numpy
    dtypes or their names (float32, float64, int8, int32, int64, bool), or
    to "str" for strings (stored once each in the table's registry, read
    back as categoricals; a row may have none), `time` names the time
    column. `index_density` is the number of rows per entry
    of the sparse time index (see DEFAULT_INDEX_DENSITY). With
    `timestamps="datetime64[ns]"` times are nanoseconds since the epoch, UTC,
    shown as datetimes; with `"int64"` they are plain integers. An existing
    table is opened when `exist_ok` is true and its schema is the same;
    otherwise `FileExistsError`, or `ValueError` naming the difference.
    A path inside another table's directory is refused with `ValueError`.
    Nothing is created or changed when the call is refused. `lock_timeout`
    is how long each writing call waits for another writer (see `open`); two
    processes creating one table agree on it, the second opening what the
    first created. `compression` ("zstd", or None, the default) is how
    checkpoints store full blocks of older rows (see DEFAULT_COMPRESSION);
    a table with sealed blocks needs vireo with table format 7 to be opened.

        >>> vireo.create("quotes", tags=["symbol"], values={"price": "float64"})
    """
    given = os.fspath(path)
    absolute = os.path.abspath(given)
    tag_list = [tags] if isinstance(tags, str) else list(tags)
    dtypes = _value_dtypes(values)
    _check_names(time, tag_list, dtypes)
    choice = _timestamps_choice(timestamps)
    if isinstance(index_density, bool) or not isinstance(index_density, (int, np.integer)) \
            or index_density < 1:
        raise ValueError(f"index_density must be an integer of at least 1, got {index_density!r}")
    if compression is not None and compression not in COMPRESSIONS:
        raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)} or None, got "
                         f"{compression!r}")
    wanted = TableSchema(time, tuple(tag_list), dtypes, choice, int(index_density))
    if tf.table_exists(absolute):
        if not exist_ok:
            raise FileExistsError(errno.EEXIST, "a vireo table already exists there "
                                  "(pass exist_ok=True to open it)", given)
        table = open(absolute, lock_timeout=lock_timeout)
        difference = _schema_difference(table.schema, wanted)
        if difference:
            hint = ""
            if any(d.startswith("value column") for d in difference):
                hint = ("; to change the value columns of an existing table, use "
                        "table.add_column and table.drop_column")
            table.close()
            raise ValueError(f"the table at {given} exists with another schema: "
                             + "; ".join(difference) + hint)
        return table
    if os.path.exists(absolute) and not os.path.isdir(absolute):
        raise FileExistsError(errno.EEXIST, "exists and is not a directory", given)
    check_not_inside_a_table(absolute, given)
    if os.path.isdir(absolute):
        _check_no_lost_table(absolute, given)
    meta = make_table_meta(tag_list, dtypes, time_column=None if time == "t" else time,
                           name=os.path.basename(absolute.rstrip("/")) or None,
                           index_density=None if index_density == 256 else int(index_density),
                           block_rows=BLOCK_ROWS if compression is not None else None)
    os.makedirs(absolute, exist_ok=True)
    # The sidecar first: a crash before the table's META.pb leaves no table,
    # and the next create writes the sidecar again.
    tf.write_sidecar(absolute, {"format": tf.SIDECAR_FORMAT, "timestamps": choice})
    raw = vireo_cc.Table(absolute, meta, lock_timeout=lock_timeout)
    return TimeSeriesTable(raw, absolute, choice)


def enclosing_table(path: str) -> Optional[str]:
    """The table whose directory holds `path` (absolute) at some depth, or
    None. Symbolic links of the existing part of `path` are followed first
    (the real directory is named), then its parents as written."""
    real = os.path.realpath(path)
    for candidate in dict.fromkeys([os.path.dirname(real), os.path.dirname(path)]):
        while True:
            if tf.table_exists(candidate):
                return candidate
            parent = os.path.dirname(candidate)
            if parent == candidate:
                break
            candidate = parent
    return None


def check_not_inside_a_table(absolute: str, given: str) -> None:
    """Refuses a new table inside another table's directory, where the outer
    table could take it for its own files."""
    outer = enclosing_table(absolute)
    if outer is not None:
        raise ValueError(f"{given} is inside the vireo table at {outer}; a table cannot "
                         "hold another one: choose a path outside it")


def _check_no_lost_table(absolute: str, given: str) -> None:
    """Refuses to create a table over the remains of one whose META.pb is
    missing (its registry, or sub-tables with committed rows), as the engine
    does, but before the layer's sidecar is written: the remains keep their
    own."""
    remains = [name for name in (tf.STR_REF, tf.STR_REF + ".lock", tf.STR_REF + ".back")
               if os.path.lexists(tf.join(absolute, name))]
    log = tf.join(absolute, tf.LOG)
    if os.path.isfile(log) and os.path.getsize(log) > tf.LOG_HEADER_SIZE:
        remains.append(tf.LOG)
    if not remains:
        for name in sorted(os.listdir(absolute)):
            sub_dir = tf.join(absolute, name)
            if not name.startswith("sub") or not os.path.isdir(sub_dir):
                continue
            try:
                sub_meta = tf.read_message(tf.join(sub_dir, tf.META), proto.SubTable)
            except tf.FileProblem:
                remains.append(name)
                break
            if sub_meta is not None and sub_meta.index.num_rows > 0:
                remains.append(name)
                break
    if remains:
        raise RuntimeError(f"{given} has no {tf.META} but holds {remains[0]}: the metadata of "
                           "a table there is lost; refusing to create a table over it "
                           "(nothing was written)")


def open(path: Union[str, "os.PathLike[str]"], *,  # noqa: A001
         lock_timeout: float = DEFAULT_LOCK_TIMEOUT) -> TimeSeriesTable:
    """Opens the table at `path`; `FileNotFoundError` when there is none
    (nothing is created).

    Any number of tables, processes and forks may open one table. Each
    writing call takes the table's write lock for that call alone, waiting
    up to `lock_timeout` seconds for another writer (then `OSError` with
    errno EWOULDBLOCK, naming the process that holds it), and writes from
    the table as stored, never from what this object read earlier. Reads
    see every call committed before they start. Close the table with
    `close()`, or use it in a `with` block::

        with vireo.open("quotes") as table:
            table.write(df)
    """
    given = os.fspath(path)
    absolute = os.path.abspath(given)
    if not tf.table_exists(absolute):
        raise FileNotFoundError(errno.ENOENT, "no vireo table there (no META.pb)", given)
    try:
        timestamps = tf.timestamps_setting(absolute)
    except tf.FileProblem as e:
        raise ValueError(str(e)) from None
    return TimeSeriesTable(vireo_cc.Table(absolute, None, lock_timeout=lock_timeout), absolute,
                           timestamps)


# ---------------------------------------------------------------------------
# The table


#: A time as the layer shows it: a UTC Timestamp on a datetime table, an
#: integer on an int64 one.
Time = Union[int, "pd.Timestamp"]


def _shown_time(value: Optional[int], timestamps: str) -> Optional[Time]:
    if value is None or timestamps != "datetime64[ns]":
        return value
    return pd.Timestamp(value, unit="ns", tz="UTC")


@dataclass(frozen=True)
class TableInfo:
    """What `table.info()` reports."""

    path: str
    name: str
    schema: TableSchema
    combinations: int
    rows: int
    first: Optional[Time]   # a UTC Timestamp on a datetime table, else an integer
    last: Optional[Time]

    def format_time(self, value: Optional[Time]) -> str:
        return format_time(value, self.schema.timestamps)

    def __str__(self) -> str:
        span = ""
        if self.rows:
            span = f", {self.format_time(self.first)} to {self.format_time(self.last)}"
        return (f"vireo table {self.path}\n"
                + "\n".join("  " + line for line in str(self.schema).splitlines())
                + f"\n  {self.combinations:,} tag combination"
                  f"{'' if self.combinations == 1 else 's'}, {self.rows:,} rows{span}")


def format_time(value: Optional[Time], timestamps: str) -> str:
    if value is None:
        return "-"
    if isinstance(value, pd.Timestamp):
        return str(value)
    if timestamps == "datetime64[ns]":
        return str(pd.Timestamp(value, unit="ns", tz="UTC"))
    return str(value)


Result = Dict[str, npt.NDArray[Any]]


class TimeSeriesTable:
    """A vireo table seen through pandas. Made by `vireo.create` or
    `vireo.open`."""

    def __init__(self, raw: vireo_cc.Table, path: str, timestamps: str) -> None:
        self._raw = raw
        self._path = path
        self._timestamps = timestamps
        self._schema_generation = raw.schema_generation
        self._known_schema = schema_from_meta(self._meta(), timestamps)

    @property
    def _schema(self) -> TableSchema:
        """The schema, read again once the engine saw the value columns
        change (by this object or another writer)."""
        while not self._raw.closed and self._raw.schema_generation != self._schema_generation:
            self._schema_generation = self._raw.schema_generation
            self._known_schema = schema_from_meta(self._meta(), self._timestamps)
        return self._known_schema

    # -- what it is ---------------------------------------------------------

    @property
    def path(self) -> str:
        """The table directory (absolute)."""
        return self._path

    @property
    def schema(self) -> TableSchema:
        return self._schema

    @property
    def raw(self) -> vireo_cc.Table:
        """The `vireo_cc.Table` underneath."""
        return self._raw

    def _meta(self) -> proto.Table:
        meta = proto.Table()
        meta.ParseFromString(self._raw.get_meta_wire())
        return meta

    def _combinations(self) -> List[tf.Combination]:
        return tf.engine_combinations(self._raw)

    def info(self) -> TableInfo:
        """Path, schema, timestamps, number of tag combinations and rows, and
        the first and last time (UTC Timestamps on a datetime table)."""
        meta = self._meta()
        combos = tf.engine_combinations(self._raw)
        firsts = [c.first for c in combos if c.first is not None]
        lasts = [c.last for c in combos if c.last is not None]
        timestamps = self._schema.timestamps
        return TableInfo(self._path, meta.name, self._schema, len(combos),
                         sum(c.rows for c in combos),
                         _shown_time(min(firsts) if firsts else None, timestamps),
                         _shown_time(max(lasts) if lasts else None, timestamps))

    def disk_usage(self) -> int:
        """The bytes the table's files and directories take on disk (their
        allocated blocks, as `du` counts them)."""
        if self._raw.closed:
            raise ValueError(f"Table at {self._path} is closed")
        total = 0
        for dirpath, dirnames, filenames in os.walk(self._path):
            for name in (*dirnames, *filenames):
                try:
                    total += os.lstat(os.path.join(dirpath, name)).st_blocks * 512
                except FileNotFoundError:  # replaced by a writer meanwhile
                    pass
        return total + os.lstat(self._path).st_blocks * 512

    def __repr__(self) -> str:
        if self._raw.closed:
            return f"<closed vireo table {self._path}>"
        return str(self.info())

    # -- life ----------------------------------------------------------------

    def close(self) -> None:
        """Releases the table; afterwards every use raises `ValueError`.
        Closing twice is allowed. Nothing is written: every call is durable
        when it returns."""
        self._raw.close()

    @property
    def closed(self) -> bool:
        return self._raw.closed

    def __enter__(self) -> TimeSeriesTable:
        if self._raw.closed:
            raise ValueError(f"Table at {self._path} is closed")
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def refresh(self) -> None:
        """Reads what other writers committed since this object last looked.
        Reads do this by themselves; a long-lived object rarely needs it."""
        self._raw.refresh()

    def tags(self) -> pd.DataFrame:
        """One row per tag combination, sorted by tag values: the tag values
        (categoricals, as `read` gives them), the number of rows and the
        first and last time."""
        combos = sorted(self._combinations(), key=lambda c: c.tags)
        columns: Dict[str, Any] = {}
        for i, tag in enumerate(self._schema.tags):
            values = [c.tags[i] for c in combos]
            columns[tag] = pd.Categorical(values, categories=pd.Index(
                sorted(set(values)), dtype=_STR_DTYPE))
        columns["rows"] = np.array([c.rows for c in combos], dtype=np.int64)
        for name in ("first", "last"):
            stamps = [getattr(c, name) for c in combos]
            if self._schema.timestamps == "datetime64[ns]":
                # INT64_MIN is NaT: combinations without rows have no times.
                ints = np.array([tf.INT64_MIN if s is None else s for s in stamps], np.int64)
                columns[name] = cv.utc_datetimes(ints)
            else:
                columns[name] = pd.array(stamps, dtype="Int64")
        return pd.DataFrame(columns)

    # -- writing ------------------------------------------------------------

    def write(self, data: Any, mode: Union[str, vireo_cc.AppendDataMode] = "append", *,
              sort: bool = True, allow_nan: bool = True) -> int:
        """Appends the rows of `data` and returns how many were stored.

        `data` is a pandas DataFrame (the time column as a column, as the
        index or as an index level), a pyarrow Table, or a dict of arrays or
        lists; it must hold exactly the table's columns. Tags are strings;
        times are integers, datetimes, `pandas.Timestamp`s or ISO strings
        (naive ones are UTC). `mode` is "append", "truncate" (replace each
        written combination's rows), "truncate_overlap" (per combination,
        replace the stored rows from that combination's first time in the
        batch on), "skip_overlap" (drop rows not newer than the stored ones),
        "update" (see `update`) or an `AppendDataMode`. Rows are grouped by tag combination, keeping
        their order within each, unless `sort=False` (then the truncating
        modes refuse a combination that comes back after another one).

        Missing values of float columns (NaN, None, pd.NA, Arrow nulls) are
        stored as NaN, or refused with `allow_nan=False`; missing strings of
        string value columns are stored as missing; integer and bool
        columns, tags and times cannot hold them. Bad columns, types,
        missing values and rows out of time order are refused before
        anything is written.

            >>> table.write(df)
            3
        """
        append_mode = _mode(mode)
        # Columns another writer added or dropped are seen before the batch
        # is checked against them.
        self._raw.refresh()
        schema = self._schema
        columns = _gather_columns(data, schema)
        rows = _row_count(columns, schema)
        if rows == 0:
            return 0
        for name, dtype in schema.values.items():
            if dtype not in cv.WRITABLE_DTYPES:
                raise ValueError(f"column '{name}': the table stores {dtype}, which the engine "
                                 "cannot append to")
        times = cv.times_to_int64(schema.time, columns[schema.time])
        if schema.timestamps == "datetime64[ns]":
            cv.check_no_nat(schema.time, times)
        values: Dict[str, npt.NDArray[Any]] = {}
        value_strings: Dict[str, List[str]] = {}
        for name, dtype in schema.values.items():
            if dtype == cv.STRING_DTYPE:
                values[name], value_strings[name] = cv.encode_strings(name, columns[name])
            else:
                values[name] = cv.to_value_array(name, columns[name], dtype, allow_nan)
        encoded = [cv.encode_tag(tag, columns[tag], rows) for tag in schema.tags]

        combo_codes, combos = _combination_codes(encoded, rows)
        column_files = [name + ".bin" for name in (schema.time, *schema.values)]
        limits = cv.NameLimits.of(self._path)
        for combo in combos:
            problem = cv.tag_path_problem(schema.tags, combo, column_files, limits)
            if problem:
                raise ValueError(problem)
        if any("," in s or "=" in s for _, strings in encoded for s in strings):
            self._check_id_collisions(combos)

        # Runs of rows with one tag combination: one per combination when
        # the rows are grouped already (the usual case), else group them.
        starts = cv.run_starts(combo_codes)
        order: Optional[npt.NDArray[np.intp]] = None
        if len(starts) > len(combos):
            order = np.argsort(combo_codes.astype(_sort_dtype(len(combos))), kind="stable")
        if order is not None and not sort and append_mode in (vireo_cc.TruncateExisting,
                                                              vireo_cc.TruncateExistingOverlap):
            # Each run would truncate what the combination's earlier run
            # just stored.
            again = combo_codes[starts][np.flatnonzero(
                pd.Index(combo_codes[starts]).duplicated())[0]]
            raise ValueError(
                f"{self._describe_combo(combos[int(again)])}: the rows of this combination "
                f"come in more than one run, and with mode={mode!r} each run would replace "
                "the one before; group them by tag combination or leave sort=True")
        reordered = sort and order is not None
        if reordered:
            assert order is not None
            times = times[order]
            values = {n: v[order] for n, v in values.items()}
            combo_codes = combo_codes[order]
            encoded = [(codes[order], strings) for codes, strings in encoded]
            starts = cv.run_starts(combo_codes)
        self._check_order_within(times, combo_codes, combos, starts, order, reordered)

        self._check_against_stored(append_mode, times, combo_codes, combos, starts, encoded)

        # Nothing was written so far. One call mints the new strings of every
        # tag and string value column and stores the rows, under the table's
        # lock: a refused call mints nothing.
        lengths = np.diff(np.append(starts, rows)) if len(starts) * 4 <= rows else None
        batch: Dict[str, npt.NDArray[Any]] = {schema.time: times}
        tag_strings: Dict[str, List[str]] = {}
        for tag, (codes, column_strings) in zip(schema.tags, encoded):
            # A tag is constant over a run: repeat per run rather than copy
            # per row.
            batch[tag] = codes.astype(np.uint32, copy=False) if lengths is None else \
                np.repeat(codes[starts].astype(np.uint32), lengths)
            tag_strings[tag] = list(column_strings)
        batch.update(values)
        for name, strings in value_strings.items():
            # Codes are positions in the strings; -1 (all bits set) is none.
            batch[name] = values[name].view(np.uint32)
            tag_strings[name] = strings
        generation = self._raw.schema_generation
        try:
            return self._raw.append_data(batch, append_mode, tag_strings=tag_strings)
        except ValueError as e:
            if self._raw.schema_generation == generation:
                raise
            raise ValueError(f"another writer changed the table's value columns while this "
                             f"write was checked: its columns are now "
                             f"{', '.join(self._schema.columns)}; write again with them "
                             f"({e})") from None

    def update(self, data: Any, *, sort: bool = True, allow_nan: bool = True) -> int:
        """Replaces a window of rows: for every tag combination in `data`, the
        stored rows from its first to its last time in `data` (both
        included) are replaced by its rows in `data`; rows before and after
        the window stay, and combinations not in `data` are untouched.
        Returns the number of rows written. Same as `write(data,
        mode="update")`; `data`, `sort` and `allow_nan` as for `write`.

        The call is whole: it commits entirely or not at all, and readers
        see the table before or after it. The stored rows after the window
        are moved behind the new ones within the call, so its cost grows
        with them: correcting the recent past is cheap, correcting the
        first day of a long history costs a rewrite of the rest of it.

            >>> table.update(corrected_day)   # one day of one symbol
            24
        """
        return self.write(data, "update", sort=sort, allow_nan=allow_nan)

    def delete(self, tags: Optional[TagFilter] = None, start: Optional[TimeLike] = None,
               end: Optional[TimeLike] = None, *, include_start: bool = True,
               include_end: bool = True) -> int:
        """Removes the rows that `read` with the same `tags`, `start`, `end`,
        `include_start` and `include_end` would give, and returns their
        number. Without bounds, whole combinations go: a combination left
        without rows no longer appears in `tags()`, `info()`, `read()` or
        `vireo.list_tables`. Without any argument every row goes.

        The call is whole: it commits entirely or not at all. Rows stored
        after the removed ones are moved within the call, so removing a
        range in the middle of a long history costs a rewrite of the rows
        after it; removing whole combinations or their latest rows costs
        little.

            >>> table.delete(tags={"symbol": "XYZ"})
            1200
        """
        wanted = self._tag_filter(tags)
        bounds = {k: cv.bound_to_int(k, v) for k, v in (("start", start), ("end", end))
                  if v is not None}
        for name, flag in (("include_start", include_start), ("include_end", include_end)):
            if not isinstance(flag, (bool, np.bool_)):
                raise TypeError(f"{name} must be a bool, got {flag!r}")
        selector = make_selector([self._schema.time], tags=wanted, start=bounds.get("start"),
                                 end=bounds.get("end"), include_start=bool(include_start),
                                 include_end=bool(include_end))
        return int(self._raw.delete_rows(selector))

    def add_column(self, name: str, dtype: DTypeLike, *, fill: Any = None) -> None:
        """Adds value column `name` of `dtype` (as `create`'s `values` names
        them), after the others. No stored row is rewritten, so the cost
        does not grow with the rows: the rows stored before read as `fill`,
        which defaults to NaN for float columns; integer and bool columns
        need one (`ValueError` otherwise), and a string column's earlier rows
        read as missing (`fill` must stay None). Later writes must hold the
        column. One whole call, seen by every reader and writer of the
        table (other objects read the schema again by themselves). The
        table then needs vireo with table format 3 to be opened.

            >>> table.add_column("volume", "int64", fill=0)
        """
        schema = self._schema
        if not isinstance(name, str):
            raise TypeError(f"column names must be strings, got {name!r}")
        _check_names(schema.time, list(schema.tags), [*schema.values, name])
        dtype_ = _value_dtypes({name: dtype})[name]
        meta = proto.Table.FromString(make_table_meta((), {name: dtype_}))
        column = meta.schema.value_column[0]
        column.fill = _fill_bytes(name, dtype_, fill)
        self._raw.add_column(column.SerializeToString())

    def compact(self) -> None:
        """Seals every full block of rows of every combination, compressed,
        in one checkpoint under the write lock; a table created without
        compression seals blocks at every checkpoint from then on (and then
        needs vireo with table format 7 to be opened). Rows read the same
        before and after.

            >>> table.compact()
        """
        self._raw.compact(BLOCK_ROWS)

    def drop_column(self, name: str) -> None:
        """Drops value column `name`; its stored values are no longer read
        (nothing is rewritten, so the cost does not grow with the rows).
        Later writes must not hold it. A column added again under the name
        starts anew (its earlier rows read as its fill). One whole call,
        seen by every reader and writer of the table.

            >>> table.drop_column("volume")
        """
        schema = self._schema
        if name not in schema.values:
            if name == schema.time or name in schema.tags:
                raise ValueError(f"'{name}' is the time column or a tag column; only value "
                                 "columns can be dropped")
            raise ColumnNotFoundError(f"no value column '{name}' in the table; its value "
                                      "columns are " + (", ".join(schema.values) or "(none)"))
        self._raw.drop_column(name)

    def _check_id_collisions(self, combos: List[Tuple[str, ...]]) -> None:
        """Tag values holding ',' or '=' can give two combinations one
        sub-table directory; refuse such a batch before writing."""
        tags = self._schema.tags
        known: Dict[str, Tuple[str, ...]] = {
            s.id: tuple(s.str_tag[:len(tags)]) for s in self._meta().sub_table_id}
        for combo in combos:
            sub_id = cv.sub_table_id(tags, combo)
            other = known.setdefault(sub_id, combo)
            if other != combo:
                shown = ", ".join(f"{t}={v!r}" for t, v in zip(tags, combo))
                raise ValueError(f"tags {shown} would share the sub-table directory "
                                 f"'{sub_id}' with another combination of tag values "
                                 f"({other}); avoid ',' and '=' in tag values")

    def _describe_combo(self, combo: Tuple[str, ...]) -> str:
        return ", ".join(f"{t}={v}" for t, v in zip(self._schema.tags, combo)) or "(no tags)"

    def _check_order_within(self, times: npt.NDArray[np.int64],
                            combo_codes: npt.NDArray[Any], combos: List[Tuple[str, ...]],
                            starts: npt.NDArray[np.intp], order: Optional[npt.NDArray[np.intp]],
                            reordered: bool) -> None:
        """Times must not go back within a tag combination. `order` groups
        the rows by combination; `reordered` says whether the arrays already
        are in that order, whose runs begin at `starts`."""
        if order is not None and not reordered:
            times, combo_codes = times[order], combo_codes[order]
            starts = cv.run_starts(combo_codes)
        # Times may go back only where a new combination begins.
        back = np.flatnonzero(times[1:] < times[:-1])
        back = back[~np.isin(back + 1, starts)]
        if len(back):
            i = int(back[0])
            row = i + 1 if order is None else int(order[i + 1])
            raise ValueError(
                f"rows out of time order for {self._describe_combo(combos[combo_codes[i]])}: "
                f"{self._fmt(times[i + 1])} (row {row} of the batch) comes after "
                f"{self._fmt(times[i])}; sort the rows by time first")

    def _fmt(self, value: Any) -> str:
        return format_time(int(value), self._schema.timestamps)

    def _check_against_stored(self, mode: vireo_cc.AppendDataMode,
                              times: npt.NDArray[np.int64], combo_codes: npt.NDArray[Any],
                              combos: List[Tuple[str, ...]], starts: npt.NDArray[np.intp],
                              encoded: List[Tuple[npt.NDArray[Any], List[str]]]) -> None:
        """In "append" mode, refuses a combination whose first time is before
        its latest stored time, with a message that says what to do instead.
        (The engine refuses the call too, whole, and counts the rows stored:
        other modes need no look at the stored rows here.)"""
        if mode != vireo_cc.Append:
            return
        rows = len(times)
        latest = self._latest_times({t: strings for t, (_, strings) in
                                     zip(self._schema.tags, encoded)})
        bounds = np.append(starts, rows).tolist()
        for b, e in zip(bounds[:-1], bounds[1:]):
            combo = combos[int(combo_codes[b])]
            last = latest.get(combo, tf.INT64_MIN)
            run = times[b:e]
            if run[0] < last:
                raise ValueError(
                    f"{self._describe_combo(combo)}: the batch starts at "
                    f"{self._fmt(run[0])}, before the latest stored time "
                    f"{self._fmt(last)}; use mode='truncate_overlap' to replace the "
                    "stored rows from there on, or mode='skip_overlap' to keep them")
            latest[combo] = int(run[-1])

    def _latest_times(self, wanted: Dict[str, List[str]]) -> Dict[Tuple[str, ...], int]:
        """Latest stored time of the combinations the batch may touch (those
        whose tag values all occur in it)."""
        tags = self._schema.tags
        time = self._schema.time
        result = self._raw.query(make_selector([time, *tags], tags=wanted, last_n=1))
        if not result:
            return {}
        columns = []
        for tag in tags:
            codes, strings = cv.decode_tag(result[tag], self._resolve)
            columns.append([strings[c] for c in codes.tolist()])
        keys: Iterable[Tuple[str, ...]] = zip(*columns) if tags else [()] * len(result[time])
        return {tuple(k): int(t) for k, t in zip(keys, result[time].tolist())}

    # -- reading ------------------------------------------------------------

    def read(self, columns: Union[None, str, Sequence[str]] = None, *,
             tags: Optional[TagFilter] = None, start: Optional[TimeLike] = None,
             end: Optional[TimeLike] = None, include_start: bool = True,
             include_end: bool = True, last_n: Optional[int] = None,
             tag_order: Optional[Sequence[str]] = None, output: str = "pandas") -> Any:
        """Reads rows.

        `columns` picks and orders the columns (default: time, tags, values).
        `tags` keeps the combinations whose tag values match:
        `{"symbol": "AAPL"}` or `{"symbol": ["AAPL", "MSFT"], "venue": "XNAS"}`.
        `start`/`end` bound the times (integers, datetimes, numpy.datetime64,
        pandas.Timestamp or ISO strings; naive times are UTC, an integer on a
        datetime table is nanoseconds); both bounds are included by default.
        `last_n` takes the last rows of each combination instead. Rows come
        combination by combination, sorted by `tag_order` (default: every tag
        column in schema order), each combination's rows in time order.
        `output` is "pandas" (a DataFrame, tags and string values as
        categoricals, a missing string as NaN, datetime times as
        datetime64[ns, UTC]), "arrow" (a pyarrow.Table, tags and string
        values dictionary-encoded) or "numpy" (a dict of arrays, tags and
        string values as object arrays of strings, None where missing).
        """
        # The columns as now stored: another writer may have added or
        # dropped some.
        self._raw.refresh()
        names = self._column_list(columns)
        _check_output(output)
        if last_n is not None:
            if isinstance(last_n, bool) or not isinstance(last_n, (int, np.integer)) \
                    or last_n < 0:
                raise ValueError(f"last_n must be a non-negative integer, got {last_n!r}")
            if start is not None or end is not None:
                raise ValueError("last_n takes the last rows of each combination and cannot "
                                 "be combined with start or end")
        wanted = self._tag_filter(tags)
        order = self._tag_order(tag_order)
        bounds = {k: cv.bound_to_int(k, v) for k, v in (("start", start), ("end", end))
                  if v is not None}
        time_args: Dict[str, Any] = dict(bounds, include_start=include_start,
                                         include_end=include_end)
        if last_n is not None:
            time_args = {"last_n": int(last_n)}
        result = self._query(names, wanted, order, time_args)
        return self._build(result, names, output)

    def tail(self, n: int = 5, *, tags: Optional[TagFilter] = None,
             columns: Union[None, str, Sequence[str]] = None, output: str = "pandas") -> Any:
        """The last `n` rows of each matching tag combination."""
        return self.read(columns, tags=tags, last_n=n, output=output)

    def head(self, n: int = 5, *, tags: Optional[TagFilter] = None,
             columns: Union[None, str, Sequence[str]] = None, output: str = "pandas") -> Any:
        """The first `n` rows of each matching tag combination."""
        self._raw.refresh()  # the columns as now stored
        names = self._column_list(columns)
        _check_output(output)
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
            raise ValueError(f"n must be a non-negative integer, got {n!r}")
        wanted = self._tag_filter(tags)
        pieces = []
        for combo in self._matching(wanted, self._tag_order(None)):
            if combo.rows == 0 or n == 0:
                continue
            # The sparse index bounds the first n rows: rows 0..pos[k] have
            # times up to value[k], for the first sampled row pos[k] >= n - 1.
            time_args: Dict[str, Any] = {}
            for value, pos in zip(combo.index_value, combo.index_pos):
                if pos >= n - 1:
                    time_args = {"end": value, "include_end": True}
                    break
            piece = self._raw.query(make_selector(
                names, tags=dict(zip(self._schema.tags, combo.tags)), **time_args))
            if piece:
                pieces.append({k: v[:n] for k, v in piece.items()})
        return self._build(_concat(pieces, names), names, output)

    # -- Parquet ------------------------------------------------------------

    def to_parquet(self, out_dir: Union[str, "os.PathLike[str]"], *,
                   partition_by: Optional[Sequence[str]] = None,
                   columns: Union[None, str, Sequence[str]] = None,
                   tags: Optional[TagFilter] = None, start: Optional[TimeLike] = None,
                   end: Optional[TimeLike] = None, coerce_timestamps: str = "ns",
                   max_rows_per_file: int = 4 << 20, overwrite: bool = False,
                   progress: bool = False) -> "ExportSummary":
        """Writes rows as a hive-partitioned Parquet dataset in `out_dir`.

        `columns`, `tags`, `start` and `end` choose what is written, as in
        `read`. `partition_by` names the tag columns that become directory
        levels (`symbol=AAPL/`; default: every exported tag column; `[]` for
        none); tag values are percent-encoded where a path needs it, as
        readers with hive partitioning expect. Times are written as UTC
        timestamps in nanoseconds (`coerce_timestamps="ns"`, exact) or
        microseconds (`"us"`, for readers without nanoseconds; refused when
        a time has digits below the microsecond). Files hold at most
        `max_rows_per_file` rows, in row groups of 128Ki rows, each
        combination's rows in time order.

        The dataset is written under a hidden name beside `out_dir`, made
        durable and renamed into place (an earlier dataset is swapped with
        it in one step), so `out_dir` holds the earlier dataset or the whole
        new one at every moment; an export finishes or removes what an
        interrupted one left. `out_dir` must not exist or be an empty
        directory, unless `overwrite=True` replaces an earlier dataset.
        `progress=True` shows a progress bar on stderr. Returns an
        `ExportSummary` (rows, files, bytes).

            >>> table.to_parquet("quotes_parquet", start="2026-01-01")
            ExportSummary(path='.../quotes_parquet', rows=1200, files=3, ...)
        """
        from vireo.parquet import export
        return export(self, out_dir, partition_by=partition_by, columns=columns, tags=tags,
                      start=start, end=end, coerce_timestamps=coerce_timestamps,
                      max_rows_per_file=max_rows_per_file, overwrite=overwrite,
                      progress=progress)

    def _column_list(self, columns: Union[None, str, Sequence[str]]) -> List[str]:
        all_columns = self._schema.columns
        if columns is None:
            return all_columns
        names = [columns] if isinstance(columns, str) else list(columns)
        for name in names:
            if name not in all_columns:
                raise ColumnNotFoundError(f"no column '{name}' in the table; its columns are "
                                          + ", ".join(all_columns))
        if len(set(names)) != len(names):
            twice = sorted({n for n in names if names.count(n) > 1})
            raise ValueError(f"column '{twice[0]}' is asked for more than once")
        return names

    def _tag_filter(self, tags: Optional[TagFilter]) -> Dict[str, List[str]]:
        if tags is None:
            return {}
        if not isinstance(tags, Mapping):
            raise TypeError("tags must map tag columns to a value or a list of values, "
                            "e.g. {'symbol': ['AAPL', 'MSFT']}")
        out = {}
        for name, wanted in tags.items():
            if name not in self._schema.tags:
                raise ColumnNotFoundError(
                    f"'{name}' is not a tag column; the tag columns are "
                    + (", ".join(self._schema.tags) or "(none)"))
            values: List[Any]
            if isinstance(wanted, str):
                values = [wanted]
            elif isinstance(wanted, Iterable):
                values = list(wanted)
            else:
                values = [wanted]
            for v in values:
                if not isinstance(v, str):
                    raise TypeError(f"tag '{name}': values are strings, got {v!r}")
            out[name] = values
        return out

    def _tag_order(self, tag_order: Optional[Sequence[str]]) -> List[str]:
        if tag_order is None:
            return list(self._schema.tags)
        names = [tag_order] if isinstance(tag_order, str) else list(tag_order)
        for name in names:
            if name not in self._schema.tags:
                raise ColumnNotFoundError(
                    f"tag_order: '{name}' is not a tag column; the tag columns are "
                    + (", ".join(self._schema.tags) or "(none)"))
        return names

    def _matching(self, wanted: Dict[str, List[str]],
                  order: List[str]) -> List[tf.Combination]:
        """The combinations a tag filter chooses, in the read order."""
        tags = self._schema.tags
        combos = [c for c in self._combinations()
                  if all(c.tags[tags.index(t)] in v for t, v in wanted.items())]
        positions = [tags.index(t) for t in order]
        return sorted(combos, key=lambda c: (tuple(c.tags[p] for p in positions), c.tags))

    def _query(self, names: List[str], wanted: Dict[str, List[str]], order: List[str],
               time_args: Dict[str, Any],
               pinned: Optional[Sequence[Tuple[str, int, int]]] = None) -> Result:
        # The engine returns every chosen row, however large the result.
        return self._raw.query(make_selector(names, tags=wanted, tag_order=order,
                                             pinned=pinned, **time_args))

    def _build(self, result: Result, names: List[str], output: str) -> Any:
        schema = self._schema
        empty = not result
        columns: Dict[str, Any] = {}
        for name in names:
            if name == schema.time:
                ints = np.zeros(0, np.int64) if empty else result[name]
                if output == "numpy":
                    columns[name] = ints.view("datetime64[ns]") \
                        if schema.timestamps == "datetime64[ns]" else ints
                elif output == "arrow":
                    columns[name] = pa.Array.from_buffers(
                        pa.timestamp("ns", tz="UTC"), len(ints), [None, pa.py_buffer(ints)]) \
                        if schema.timestamps == "datetime64[ns]" else pa.array(ints)
                else:
                    columns[name] = cv.utc_datetimes(ints) \
                        if schema.timestamps == "datetime64[ns]" else ints
            elif name in schema.tags:
                refs = np.zeros(0, np.uint32) if empty else result[name]
                codes, strings = cv.decode_tag(refs, self._resolve)
                if output == "numpy":
                    columns[name] = np.array(strings, dtype=object)[codes]
                elif output == "arrow":
                    columns[name] = pa.DictionaryArray.from_arrays(
                        pa.array(codes), pa.array(strings, type=pa.string()))
                else:
                    columns[name] = pd.Categorical.from_codes(
                        codes, dtype=pd.CategoricalDtype(
                            pd.Index(strings, dtype=_STR_DTYPE)), validate=False)
            elif schema.values[name] == cv.STRING_DTYPE:
                refs = np.zeros(0, np.uint32) if empty else result[name]
                codes, strings, any_missing = cv.decode_strings(refs, self._resolve_values)
                if output == "numpy":
                    columns[name] = np.array([*strings, None], dtype=object)[codes]
                elif output == "arrow":
                    columns[name] = pa.DictionaryArray.from_arrays(
                        pa.array(codes, mask=codes < 0) if any_missing else pa.array(codes),
                        pa.array(strings, type=pa.string()))
                else:
                    columns[name] = pd.Categorical.from_codes(
                        codes, dtype=pd.CategoricalDtype(
                            pd.Index(strings, dtype=_STR_DTYPE)), validate=False)
            else:
                array = np.zeros(0, schema.values[name]) if empty else result[name]
                if array.dtype == cv.BOOL_DTYPE:
                    array = cv.canonical_bools(array)
                columns[name] = pa.array(array) if output == "arrow" else array
        if output == "numpy":
            return columns
        if output == "arrow":
            return pa.table(columns)
        return pd.DataFrame(columns, copy=False)

    def _resolve(self, refs: List[int]) -> List[str]:
        return cast(List[str], self._raw.resolve_str_refs(refs, True))

    def _resolve_values(self, refs: List[int]) -> List[str]:
        """The strings of StrRefs read from a string value column. A query
        may read rows committed after it brought its view of the registry
        up to date; their new strings are read once more."""
        found = self._raw.resolve_str_refs(refs, False)
        if any(s is None for s in found):
            self._raw.refresh()
            return self._resolve(refs)
        return cast(List[str], found)


# ---------------------------------------------------------------------------
# Helpers of write


def _fill_bytes(name: str, dtype: np.dtype[Any], fill: Any) -> bytes:
    """The bytes of one row of an added column that earlier rows read as."""
    if dtype == cv.STRING_DTYPE:
        if fill is not None:
            raise ValueError(f"column '{name}': the rows stored before a string column read "
                             "as missing; leave fill=None")
        return bytes(4)
    if dtype == cv.BOOL_DTYPE:
        if not isinstance(fill, (bool, np.bool_)):
            raise ValueError(f"column '{name}': a bool column needs fill=True or fill=False, "
                             "what the rows stored before read as")
        return b"\x01" if fill else b"\x00"
    if dtype.kind == "f":
        if fill is None:
            fill = np.nan
        if isinstance(fill, (bool, np.bool_)) or not isinstance(fill, (int, float, np.number)):
            raise ValueError(f"column '{name}': fill must be a number, got {fill!r}")
        return np.array([fill], dtype=dtype).tobytes()
    if fill is None:
        raise ValueError(f"column '{name}': an integer column needs fill=..., the value the "
                         "rows stored before read as")
    if isinstance(fill, (bool, np.bool_)) or not isinstance(fill, (int, np.integer)):
        raise ValueError(f"column '{name}': fill must be an integer, got {fill!r}")
    limits = np.iinfo(dtype)
    if not limits.min <= int(fill) <= limits.max:
        raise ValueError(f"column '{name}': fill {fill} does not fit {dtype} "
                         f"({limits.min} to {limits.max})")
    return np.array([int(fill)], dtype=dtype).tobytes()


def _mode(mode: Union[str, vireo_cc.AppendDataMode]) -> vireo_cc.AppendDataMode:
    if isinstance(mode, vireo_cc.AppendDataMode):
        return mode
    if isinstance(mode, str) and mode in MODES:
        return MODES[mode]
    raise ValueError(f"mode={mode!r}: expected one of {', '.join(repr(m) for m in MODES)} "
                     "or a vireo.AppendDataMode")


def _check_output(output: str) -> None:
    if output not in OUTPUTS:
        raise ValueError(f"output={output!r}: expected one of "
                         + ", ".join(repr(o) for o in OUTPUTS))


def _gather_columns(data: Any, schema: TableSchema) -> Dict[str, Any]:
    """{column: values} for exactly the table's columns."""
    wanted = schema.columns
    found: Dict[str, Any] = {}
    if isinstance(data, pd.DataFrame):
        names = list(data.columns)
        for name in names:
            if not isinstance(name, str):
                raise ValueError(f"column names must be strings, got {name!r}")
        if len(set(names)) != len(names):
            twice = sorted({n for n in names if names.count(n) > 1})
            raise ValueError(f"column '{twice[0]}' appears more than once")
        for name in wanted:
            if name in data.columns:
                found[name] = data[name]
            elif name in data.index.names:
                found[name] = data.index.get_level_values(name)
            elif name == schema.time and isinstance(data.index, pd.DatetimeIndex):
                found[name] = data.index
        given: List[str] = names
    elif isinstance(data, (pa.Table, pa.RecordBatch)):
        given = list(data.column_names)
        found = {name: data.column(name) for name in wanted if name in given}
    elif isinstance(data, Mapping):
        given = list(data)
        for name in given:
            if not isinstance(name, str):
                raise ValueError(f"column names must be strings, got {name!r}")
        found = {name: data[name] for name in wanted if name in data}
    else:
        raise TypeError("data must be a pandas DataFrame, a pyarrow Table or a dict of "
                        f"columns, not {type(data).__name__}")
    missing = [n for n in wanted if n not in found]
    if missing:
        raise ValueError(f"missing column{'s' if len(missing) > 1 else ''} "
                         + ", ".join(f"'{n}'" for n in missing)
                         + f"; the table's columns are {', '.join(wanted)}")
    extra = [n for n in given if n not in wanted]
    if extra:
        raise ValueError(f"column{'s' if len(extra) > 1 else ''} "
                         + ", ".join(f"'{n}'" for n in extra)
                         + f" not in the table; its columns are {', '.join(wanted)}")
    return found


def _row_count(columns: Dict[str, Any], schema: TableSchema) -> int:
    rows: Optional[int] = None
    first = ""
    for name, values in columns.items():
        if name in schema.tags and isinstance(values, str):
            continue  # one value for every row
        if isinstance(values, (bytes, str)) or not hasattr(values, "__len__"):
            raise ValueError(f"column '{name}': expected a column of values, got "
                             f"{type(values).__name__}")
        if getattr(values, "ndim", 1) != 1:
            raise ValueError(f"column '{name}': expected a one-dimensional column, got shape "
                             f"{getattr(values, 'shape', '?')}")
        count = len(values)
        if rows is None:
            rows, first = count, name
        elif count != rows:
            raise ValueError(f"column '{name}' has {count} rows, column '{first}' has {rows}")
    return rows or 0


def _combination_codes(encoded: List[Tuple[npt.NDArray[Any], List[str]]],
                       rows: int) -> Tuple[npt.NDArray[Any], List[Tuple[str, ...]]]:
    """(per-row code of the row's tag combination, numbered from 0 in order
    of first appearance, and the combinations as tuples of strings)."""
    if not encoded:
        return np.zeros(rows, dtype=np.int8), [()]
    if len(encoded) == 1:
        codes, strings = encoded[0]
        return codes, [(s,) for s in strings]
    combined = np.zeros(rows, dtype=np.int64)
    span = 1
    for codes, strings in encoded:
        if span * len(strings) >= 2**62:  # renumber before the codes overflow
            renumbered, distinct = pd.factorize(combined)
            combined, span = np.asarray(renumbered, dtype=np.int64), len(distinct)
        combined = combined * len(strings) + codes
        span *= len(strings)
    compact = np.asarray(pd.factorize(combined)[0])
    # A code first appears where it exceeds every code before it.
    running = np.maximum.accumulate(compact)
    first_rows = np.flatnonzero(np.concatenate(([True], running[1:] > running[:-1])))
    combos = [tuple(strings[int(codes[r])] for codes, strings in encoded)
              for r in first_rows.tolist()]
    return compact, combos


def _sort_dtype(combinations: int) -> np.dtype[Any]:
    """Codes small enough for numpy's stable radix sort when possible."""
    if combinations <= 256:
        return np.dtype(np.uint8)
    if combinations <= 65536:
        return np.dtype(np.uint16)
    return np.dtype(np.int64)


def _concat(pieces: List[Result], names: List[str]) -> Result:
    if not pieces:
        return {}
    if len(pieces) == 1:
        return pieces[0]
    return {n: np.concatenate([p[n] for p in pieces]) for n in names if n in pieces[0]}
