"""Parquet datasets in and out: `table.to_parquet` and `vireo.from_parquet`.

    table.to_parquet("quotes_parquet")                  # quotes_parquet/symbol=AAPL/part-0.parquet
    vireo.from_parquet("quotes_parquet", "quotes_copy", time="t", tags=["symbol"])

An export is a hive-partitioned dataset (one directory level per tag
column by default, values percent-encoded) written by
`pyarrow.dataset.write_dataset` into a hidden directory beside the target,
made durable, then renamed into place (swapped with an earlier dataset in
one step): a crash leaves the earlier dataset or the whole new one, and
the next export cleans up what it left. Readers such as DuckDB, Spark, Trino, pandas and pyarrow read
it with hive partitioning on.

An import streams record batches out of a Parquet file, a directory of
files or a hive-partitioned dataset (made by any tool) and appends them;
memory is bounded by the batch, not by the dataset. A table that does not
exist yet is built under a hidden name and renamed into place when every
row is in, so a refused import leaves nothing behind.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
import shutil
import sys
import uuid
from dataclasses import dataclass
from typing import (Any, Dict, Iterator, List, Mapping, Optional, Sequence, Set,
                    Tuple, Union)

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds

import vireo_cc
from vireo import _convert as cv
from vireo import api
from vireo import tablefiles as tf

__all__ = ["DataError", "ExportSummary", "ImportSummary", "export", "from_parquet"]

PathLike = Union[str, "os.PathLike[str]"]

#: Rows per Parquet row group (the last of each file may hold fewer).
ROW_GROUP_ROWS = 128 * 1024
#: Default bound on the rows of one exported file.
FILE_ROWS = 32 * ROW_GROUP_ROWS  # 4Mi, the default of to_parquet
#: Rows read from the table per query while exporting, and rows appended
#: per write while importing.
BATCH_ROWS = 1 << 20
#: Parquet files kept open at once while exporting; rows are fed partition
#: after partition, so a closed file is never reopened.
OPEN_FILES = 16

TIME_UNITS = ("ns", "us")


class DataError(ValueError):
    """Rows that cannot be written as they are (out of time order, missing
    values, a type that does not fit, times that a coercion would cut): the
    message names the column and the file or batch."""


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    """A tqdm bar on stderr counting rows, or nothing."""

    def __init__(self, enabled: bool, total: Optional[int], desc: str) -> None:
        self._bar: Any = None
        if enabled:
            from tqdm import tqdm
            self._bar = tqdm(total=total, desc=desc, unit=" rows", unit_scale=True,
                             file=sys.stderr, leave=False, dynamic_ncols=True)

    def update(self, rows: int) -> None:
        if self._bar is not None:
            self._bar.update(rows)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


# ---------------------------------------------------------------------------
# Durable directory replacement


def _fsync_path(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_tree(root: str) -> List[int]:
    """fsync every file and directory under `root` (children first);
    returns the sizes of the files."""
    sizes = []
    for dirpath, _, filenames in os.walk(root, topdown=False):
        for name in filenames:
            file = os.path.join(dirpath, name)
            _fsync_path(file)
            sizes.append(os.path.getsize(file))
        _fsync_path(dirpath)
    return sizes


def _hidden_sibling(target: str, what: str) -> str:
    parent, base = os.path.split(target)
    return os.path.join(parent, f".{base}.vireo-{what}-{os.getpid()}-{uuid.uuid4().hex[:8]}")


def _is_empty_dir(path: str) -> bool:
    return os.path.isdir(path) and not os.path.islink(path) and not os.listdir(path)


def _looks_like_dataset(path: str) -> bool:
    """Whether everything under `path` is what an export writes: Parquet
    files, in hive directories (`name=value`)."""
    for dirpath, dirnames, filenames in os.walk(path):
        if any("=" not in d for d in dirnames):
            return False
        if any(not f.endswith(".parquet") for f in filenames):
            return False
    return True


# ---------------------------------------------------------------------------
# Export


@dataclass(frozen=True)
class ExportSummary:
    """What `table.to_parquet` wrote."""

    path: str                       # the dataset directory (absolute)
    rows: int
    files: int
    bytes: int
    partition_by: Tuple[str, ...]
    coerce_timestamps: Optional[str]  # "ns" or "us"; None for int64 times

    def to_dict(self) -> Dict[str, Any]:
        return {"path": self.path, "rows": self.rows, "files": self.files,
                "bytes": self.bytes, "partition_by": list(self.partition_by),
                "coerce_timestamps": self.coerce_timestamps}


def _time_bounds(start: Optional[api.TimeLike],
                 end: Optional[api.TimeLike]) -> Tuple[Optional[int], Optional[int]]:
    return (None if start is None else cv.bound_to_int("start", start),
            None if end is None else cv.bound_to_int("end", end))


def _chunks(combo: tf.Combination, lo: Optional[int], hi: Optional[int],
            rows: int) -> List[Tuple[Optional[int], Optional[int], bool]]:
    """Time ranges (start, end, include_end) of about `rows` rows each that
    together cover the combination's rows within [lo, hi], cut at entries of
    its sparse time index."""
    positions = np.asarray(combo.index_pos, dtype=np.int64)
    values = np.asarray(combo.index_value, dtype=np.int64)
    cuts: List[int] = []
    if len(positions) > 1:
        block = positions // rows
        changes = np.flatnonzero(block[1:] != block[:-1]) + 1
        cuts = [int(v) for v in values[changes]
                if (lo is None or v > lo) and (hi is None or v <= hi)]
    starts: List[Optional[int]] = [lo, *cuts]
    ends: List[Optional[int]] = [*cuts, hi]
    return [(a, b, i == len(cuts)) for i, (a, b) in enumerate(zip(starts, ends))]


def export(table: api.TimeSeriesTable, out_dir: PathLike, *,
           partition_by: Optional[Sequence[str]] = None,
           columns: Union[None, str, Sequence[str]] = None,
           tags: Optional[api.TagFilter] = None, start: Optional[api.TimeLike] = None,
           end: Optional[api.TimeLike] = None, coerce_timestamps: str = "ns",
           max_rows_per_file: int = FILE_ROWS, overwrite: bool = False,
           progress: bool = False) -> ExportSummary:
    """Writes the table's rows as a hive-partitioned Parquet dataset; see
    `TimeSeriesTable.to_parquet`."""
    schema = table.schema
    given = os.fspath(out_dir)
    target = os.path.abspath(given)
    names = table._column_list(columns)
    wanted = table._tag_filter(tags)
    lo, hi = _time_bounds(start, end)
    if partition_by is None:
        partition = [t for t in schema.tags if t in names]
    else:
        partition = [partition_by] if isinstance(partition_by, str) else list(partition_by)
        for name in partition:
            if name not in schema.tags:
                raise api.ColumnNotFoundError(
                    f"partition_by: '{name}' is not a tag column; the tag columns are "
                    + (", ".join(schema.tags) or "(none)"))
            if name not in names:
                raise ValueError(f"partition_by: tag column '{name}' is not among the "
                                 "exported columns")
        if len(set(partition)) != len(partition):
            raise ValueError("partition_by names a tag column more than once")
    if coerce_timestamps not in TIME_UNITS:
        raise ValueError(f"coerce_timestamps={coerce_timestamps!r}: expected 'ns' "
                         "(nanoseconds, exact) or 'us' (microseconds, for readers that "
                         "take no nanoseconds)")
    if isinstance(max_rows_per_file, bool) or not isinstance(max_rows_per_file, int) \
            or max_rows_per_file < 1:
        raise ValueError(f"max_rows_per_file must be a positive integer, got "
                         f"{max_rows_per_file!r}")
    recover_export(target)
    if os.path.lexists(target) and not _is_empty_dir(target):
        if not overwrite:
            raise FileExistsError(errno.EEXIST, "exists and is not an empty directory "
                                  "(pass overwrite=True to replace a dataset)", given)
        if not os.path.isdir(target) or os.path.islink(target) \
                or not _looks_like_dataset(target):
            raise FileExistsError(errno.EEXIST, "exists and holds other things than a "
                                  "Parquet dataset; not replacing it", given)
    if not os.path.isdir(os.path.dirname(target)):
        raise FileNotFoundError(errno.ENOENT, "no such directory",
                                os.path.dirname(given) or ".")

    # Partition after partition (then the other tags), each combination's
    # rows in time order: every file is written from start to end at once.
    order = partition + [t for t in schema.tags if t not in partition]
    combos = [c for c in table._matching(wanted, order) if c.rows
              and (lo is None or (c.last is not None and c.last >= lo))
              and (hi is None or (c.first is not None and c.first <= hi))]
    empty: pa.Table = table.read(names, start=1, end=0, output="arrow")
    arrow_schema = _export_schema(empty.schema, schema)
    total = sum(c.rows for c in combos) if lo is None and hi is None else None
    bar = _Progress(progress, total, "export")
    written = [0]

    def batches() -> Iterator[pa.RecordBatch]:
        for combo in combos:
            selector = dict(zip(schema.tags, combo.tags))
            for a, b, include_end in _chunks(combo, lo, hi, BATCH_ROWS):
                piece: pa.Table = table.read(names, tags=selector, start=a, end=b,
                                             include_end=include_end, output="arrow")
                if piece.num_rows == 0:
                    continue
                piece = piece.cast(arrow_schema)
                written[0] += piece.num_rows
                bar.update(piece.num_rows)
                yield from piece.to_batches()

    # Nanoseconds are what the format's current version stores natively.
    options = ds.ParquetFileFormat().make_write_options(
        coerce_timestamps=None if coerce_timestamps == "ns" else coerce_timestamps,
        allow_truncated_timestamps=False)
    partitioning = ds.partitioning(
        pa.schema([(p, pa.string()) for p in partition]), flavor="hive") if partition else None
    staging = _hidden_sibling(target, "export")
    try:
        try:
            ds.write_dataset(
                batches(), staging, schema=arrow_schema, format="parquet",
                file_options=options, partitioning=partitioning,
                basename_template="part-{i}.parquet", max_rows_per_file=max_rows_per_file,
                min_rows_per_group=min(ROW_GROUP_ROWS, max_rows_per_file),
                max_rows_per_group=min(ROW_GROUP_ROWS, max_rows_per_file),
                max_open_files=OPEN_FILES, preserve_order=True,
                existing_data_behavior="error")
        except pa.ArrowInvalid as e:
            if "would lose data" in str(e):
                raise DataError(f"column '{schema.time}': times with digits below the "
                                 "microsecond cannot be written with "
                                 "coerce_timestamps='us' without losing them; use 'ns' "
                                 f"({e})") from None
            raise
        os.makedirs(staging, exist_ok=True)  # no rows: an empty dataset
        sizes = _fsync_tree(staging)
        _replace_dir(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    finally:
        bar.close()
    return ExportSummary(target, written[0], len(sizes), sum(sizes),
                         tuple(partition),
                         coerce_timestamps if schema.timestamps == "datetime64[ns]" else None)


def _export_schema(read_schema: pa.Schema, schema: api.TableSchema) -> pa.Schema:
    """The dataset's schema: tags and string values as dictionary strings
    (int32 indices, the same in every batch), times and other values as
    read."""
    fields = []
    for field in read_schema:
        if field.name in schema.tags or schema.values.get(field.name) == cv.STRING_DTYPE:
            field = field.with_type(pa.dictionary(pa.int32(), pa.string()))
        fields.append(field)
    return pa.schema(fields)


_RENAME_EXCHANGE = 2  # renameat2's flag: swap two names in one step
_AT_FDCWD = -100


def _exchange(first: str, second: str) -> bool:
    """Swaps the entries `first` and `second` in one atomic step; False
    (nothing done) where the system or the file system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    if renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second),
                 _RENAME_EXCHANGE) == 0:
        return True
    error = ctypes.get_errno()
    if error in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(error, os.strerror(error), first, None, second)


def _replace_dir(staging: str, target: str) -> None:
    """Renames `staging` onto `target` (missing, an empty directory, or an
    earlier dataset, which is removed) and makes the rename durable.

    An earlier dataset is swapped with the new one in one step, so `target`
    always holds one of them. Where the file system cannot swap, the new
    dataset is first marked ready, then the old one is moved aside and the
    new one into place: a process that dies between those two renames
    leaves both under hidden names, and the next export finishes the
    replacement (`recover_export`)."""
    parent = os.path.dirname(target)
    if os.path.lexists(target) and not _is_empty_dir(target):
        if _exchange(staging, target):
            _fsync_path(parent)
            shutil.rmtree(staging)  # now the earlier dataset
            return
        ready = _hidden_sibling(target, "ready")
        os.rename(staging, ready)
        _fsync_path(parent)
        old = _hidden_sibling(target, "replaced")
        os.rename(target, old)
        os.rename(ready, target)
        _fsync_path(parent)
        shutil.rmtree(old)
    else:
        os.rename(staging, target)
        _fsync_path(parent)


_LEFT_BEHIND = re.compile(r"^\.(?P<base>.+)\.vireo-(?P<what>export|ready|replaced)-"
                          r"(?P<pid>\d+)-[0-9a-f]{8}$")


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return True  # another export of this process may be running
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def recover_export(target: str) -> None:
    """Finishes or cleans up what an export to `target` (absolute) left when
    its process died: a dataset marked ready goes into place when `target`
    is missing, else an earlier one moved aside goes back; every other
    leftover of a dead process is removed. Leftovers of running processes
    are not touched."""
    parent, base = os.path.split(target)
    try:
        names = os.listdir(parent)
    except FileNotFoundError:
        return
    left: Dict[str, List[str]] = {"ready": [], "replaced": [], "export": []}
    for name in sorted(names):
        found = _LEFT_BEHIND.match(name)
        if found and found["base"] == base and not _alive(int(found["pid"])):
            left[found["what"]].append(os.path.join(parent, name))
    for what in ("ready", "replaced"):
        if left[what] and not os.path.lexists(target):
            os.rename(left[what].pop(), target)
            _fsync_path(parent)
    for paths in left.values():
        for path in paths:
            shutil.rmtree(path)


# ---------------------------------------------------------------------------
# Import


@dataclass(frozen=True)
class ImportSummary:
    """What `vireo.from_parquet` did."""

    path: str            # the table (absolute)
    rows: int            # rows stored
    source_rows: int     # rows read from the Parquet files
    files: int           # Parquet files read
    created: bool        # whether the table was created by the import

    def to_dict(self) -> Dict[str, Any]:
        return {"path": self.path, "rows": self.rows, "source_rows": self.source_rows,
                "files": self.files, "created": self.created}


def _natural_key(path: str) -> List[Any]:
    """part-2 before part-10: numbers in a path compare as numbers."""
    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", path)]


def _open_source(source: PathLike) -> Tuple[ds.FileSystemDataset, List[str]]:
    """The dataset at `source` (a file, a directory, hive partitions
    discovered with their values as strings) with its files in natural path
    order, which is the order rows are appended in."""
    given = os.fspath(source)
    if not os.path.exists(given):
        raise FileNotFoundError(errno.ENOENT, "no such Parquet file or directory", given)
    hive = ds.HivePartitioning.discover(infer_dictionary=True)
    try:
        if os.path.isdir(given):
            found = ds.dataset(given, format="parquet", partitioning=hive)
            files = sorted(found.files, key=_natural_key)
            if not files:
                raise ValueError(f"{given}: no Parquet files in this directory")
            return ds.dataset(files, format="parquet", partitioning=hive,
                              partition_base_dir=given), files
        return ds.dataset(given, format="parquet"), [given]
    except (pa.ArrowInvalid, OSError) as e:
        if isinstance(e, FileNotFoundError):
            raise
        raise ValueError(f"{given}: cannot read as Parquet ({e})") from None


#: Arrow types of source value columns and the dtype they are stored as.
def _value_dtype(column: str, arrow_type: pa.DataType) -> np.dtype[Any]:
    if pa.types.is_dictionary(arrow_type):
        arrow_type = arrow_type.value_type
    for test, dtype in ((pa.types.is_float16, "float32"), (pa.types.is_float32, "float32"),
                        (pa.types.is_float64, "float64"), (pa.types.is_int8, "int8"),
                        (pa.types.is_int16, "int32"), (pa.types.is_int32, "int32"),
                        (pa.types.is_int64, "int64"), (pa.types.is_uint8, "int32"),
                        (pa.types.is_uint16, "int32"), (pa.types.is_uint32, "int64"),
                        (pa.types.is_uint64, "int64"), (pa.types.is_boolean, "bool")):
        if test(arrow_type):
            return np.dtype(dtype)
    if cv.is_string_type(arrow_type):
        return cv.STRING_DTYPE
    raise ValueError(f"column '{column}': Parquet type {arrow_type} has no vireo value type; "
                     "vireo stores float32, float64, int8, int32, int64, bool and strings "
                     "(leave it out with values=)")


def _is_time_type(arrow_type: pa.DataType) -> bool:
    return bool(pa.types.is_timestamp(arrow_type) or pa.types.is_date(arrow_type))


def from_parquet(source: PathLike, path: PathLike, *, time: str,
                 tags: Union[str, Sequence[str]], mode: str = "append",
                 values: Union[None, Sequence[str], Mapping[str, api.DTypeLike]] = None,
                 allow_nan: bool = True, batch_rows: int = BATCH_ROWS,
                 progress: bool = False) -> ImportSummary:
    """Loads Parquet data into the table at `path`, created when missing.

    `source` is a Parquet file, a directory of them, or a hive-partitioned
    dataset (`symbol=AAPL/...`, from vireo's export or any other tool;
    partition values are read as strings). `time` names the time column
    (timestamps of any unit or zone, naive ones taken as UTC, dates, or
    integers for a table of int64 times) and `tags` the tag columns (strings;
    integer columns are turned into strings). The value columns are every
    other column stored in the files, or those named by `values` (a list,
    or a mapping to the dtypes to store them as); a new table takes their
    types from the Parquet schema (float32, float64, int8, int32, int64,
    bool, and strings, plain or dictionary-encoded, as "str"; narrower
    integers widen). Nulls and NaN of float columns are stored as NaN, or
    refused with `allow_nan=False`; null strings are stored as missing.

    Files are read in path order (numbers in names compared as numbers) and
    appended in record batches of about `batch_rows` rows, so memory stays
    bounded by a batch. Within each tag combination the rows must come in
    time order. `mode` is one of `write`'s modes and applies to the rows
    already stored: "append" refuses rows older than them,
    "truncate" replaces each imported combination, "truncate_overlap"
    and "skip_overlap" replace or keep the stored rows the import overlaps;
    rows of the import itself are always appended in order.

    A new table is built under a hidden name and renamed to `path` when
    every row is in: a refused import leaves no table. Into an existing
    table, batches stored before a refused one stay (the error says how
    many rows).

        >>> vireo.from_parquet("trades/", "trades_table", time="ts", tags=["symbol"])
        ImportSummary(path='.../trades_table', rows=1200000, ...)
    """
    given = os.fspath(path)
    target = os.path.abspath(given)
    tag_list = [tags] if isinstance(tags, str) else list(tags)
    if not isinstance(time, str):
        raise TypeError(f"time must name the time column, got {time!r}")
    append_mode = api._mode(mode)
    if isinstance(batch_rows, bool) or not isinstance(batch_rows, int) or batch_rows < 1:
        raise ValueError(f"batch_rows must be a positive integer, got {batch_rows!r}")
    dataset, files = _open_source(source)
    source_name = os.fspath(source)
    full = dataset.schema
    # Columns stored in the files; the others come from hive directories.
    try:
        stored_names = set(next(iter(dataset.get_fragments())).physical_schema.names)
    except (StopIteration, pa.ArrowInvalid, OSError) as e:
        raise ValueError(f"{source_name}: cannot read as Parquet ({e})") from None
    partition_fields = set(full.names) - stored_names
    for role, name in [("time", time), *(("tag", t) for t in tag_list)]:
        if name not in full.names:
            raise api.ColumnNotFoundError(
                f"{role} column '{name}' is not in {source_name}; its columns are "
                + ", ".join(full.names))
    time_type = full.field(time).type
    if not (_is_time_type(time_type) or pa.types.is_integer(time_type)):
        raise ValueError(f"column '{time}': Parquet type {time_type} is not a time; "
                         "expected timestamps, dates or integers")

    # The value columns and their dtypes.
    chosen: Dict[str, Optional[np.dtype[Any]]]
    if values is None:
        chosen = {f.name: None for f in full if f.name not in partition_fields
                  and f.name != time and f.name not in tag_list}
    elif isinstance(values, Mapping):
        chosen = api._value_dtypes(values)  # type: ignore[assignment]
    elif isinstance(values, str):
        chosen = {values: None}
    else:
        chosen = {str(v): None for v in values}
    for name in chosen:
        if name not in full.names:
            raise api.ColumnNotFoundError(
                f"value column '{name}' is not in {source_name}; its columns are "
                + ", ".join(full.names))
    dtypes = {name: dtype if dtype is not None else _value_dtype(name, full.field(name).type)
              for name, dtype in chosen.items()}

    timestamps = "datetime64[ns]" if _is_time_type(time_type) else "int64"
    created = not tf.table_exists(target)
    staging_root: Optional[str] = None
    if created:
        if os.path.lexists(target) and not _is_empty_dir(target):
            raise FileExistsError(errno.EEXIST, "exists and is neither a vireo table nor an "
                                  "empty directory", given)
        if not os.path.isdir(os.path.dirname(target)):
            raise FileNotFoundError(errno.ENOENT, "no such directory",
                                    os.path.dirname(given) or ".")
        api.check_not_inside_a_table(target, given)
        staging_root = _hidden_sibling(target, "import")
        os.mkdir(staging_root)
    try:
        if staging_root is not None:
            table = api.create(os.path.join(staging_root, os.path.basename(target)),
                               tags=tag_list, values=dtypes, time=time, timestamps=timestamps)
        else:
            table = api.open(target)
            _check_fits(table.schema, time, tag_list, dtypes, given)
        stored, read_rows = _stream(table, dataset, files, tag_list, append_mode, allow_nan,
                                    batch_rows, progress, created)
        if staging_root is not None:
            del table  # the engine's handle, before the directory moves
            os.rename(os.path.join(staging_root, os.path.basename(target)), target)
            os.rmdir(staging_root)
            _fsync_path(os.path.dirname(target))
    except BaseException:
        if staging_root is not None:
            shutil.rmtree(staging_root, ignore_errors=True)
        raise
    return ImportSummary(target, stored, read_rows, len(files), created)


def _check_fits(schema: api.TableSchema, time: str, tags: List[str],
                dtypes: Dict[str, np.dtype[Any]], given: str) -> None:
    problems = []
    if schema.time != time:
        problems.append(f"the time column is '{schema.time}', not '{time}'")
    if list(schema.tags) != tags:
        problems.append(f"the tag columns are {list(schema.tags)}, not {tags}")
    missing = [n for n in schema.values if n not in dtypes]
    extra = [n for n in dtypes if n not in schema.values]
    if missing:
        problems.append("value column" + ("s " if len(missing) > 1 else " ")
                        + ", ".join(f"'{n}'" for n in missing) + " not in the source")
    if extra:
        problems.append("source column" + ("s " if len(extra) > 1 else " ")
                        + ", ".join(f"'{n}'" for n in extra)
                        + " not in the table (leave them out with values=)")
    if problems:
        raise ValueError(f"the table at {given} does not fit the source: "
                         + "; ".join(problems))


def _stream(table: api.TimeSeriesTable, dataset: ds.FileSystemDataset, files: List[str],
            tags: List[str], mode: vireo_cc.AppendDataMode, allow_nan: bool,
            batch_rows: int, progress: bool, created: bool) -> Tuple[int, int]:
    """Appends the dataset batch by batch; (rows stored, rows read)."""
    schema = table.schema
    columns = schema.columns
    scanner = dataset.scanner(columns=columns, batch_size=min(batch_rows, ROW_GROUP_ROWS),
                              use_threads=True)
    bar = _Progress(progress, dataset.count_rows(), "import")
    seen: Set[Tuple[str, ...]] = set()
    pending: List[pa.RecordBatch] = []
    pending_rows = 0
    pending_files: List[str] = []
    stored = 0
    read_rows = 0

    def flush() -> int:
        batch = _prepare(pa.Table.from_batches(pending), schema)
        try:
            return _write(table, batch, tags, mode, seen, allow_nan)
        except ValueError as e:
            where = pending_files[0] if len(pending_files) == 1 else \
                f"{pending_files[0]} ... {pending_files[-1]}"
            kept = "" if created else \
                f"; {stored:,} rows imported before this batch stay in the table"
            raise DataError(f"{where}: {e}{kept}") from None

    try:
        for tagged in _scan(scanner):
            batch = tagged.record_batch
            if batch.num_rows == 0:
                continue
            pending.append(batch)
            pending_rows += batch.num_rows
            path = tagged.fragment.path
            if not pending_files or pending_files[-1] != path:
                pending_files.append(path)
            if pending_rows >= batch_rows:
                stored += flush()
                read_rows += pending_rows
                bar.update(pending_rows)
                pending, pending_rows, pending_files = [], 0, pending_files[-1:]
        if pending:
            stored += flush()
            read_rows += pending_rows
            bar.update(pending_rows)
    finally:
        bar.close()
    return stored, read_rows


def _scan(scanner: ds.Scanner) -> Iterator[Any]:
    """The scanner's tagged batches; a file that cannot be read or does not
    fit the dataset's schema raises DataError."""
    batches = scanner.scan_batches()
    while True:
        try:
            tagged = next(batches)
        except StopIteration:
            return
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, OSError) as e:
            raise DataError(f"cannot read the Parquet data: {e}") from None
        yield tagged


def _prepare(batch: pa.Table, schema: api.TableSchema) -> pa.Table:
    """Integer tag columns (plain or dictionary) become strings; booleans
    and half floats become the numeric value type the table stores (the
    other numeric types `write` converts itself)."""
    for name in batch.column_names:
        column = batch.column(name)
        value_type = column.type.value_type if pa.types.is_dictionary(column.type) \
            else column.type
        if name in schema.tags and pa.types.is_integer(value_type):
            wanted = pa.string()
        elif name in schema.values and schema.values[name].kind in "fi" and \
                (pa.types.is_boolean(value_type) or pa.types.is_float16(value_type)):
            wanted = pa.from_numpy_dtype(schema.values[name])
        else:
            continue
        batch = batch.set_column(batch.schema.get_field_index(name), name,
                                 pc.cast(column, wanted))
    return batch


def _columns(batch: pa.Table, schema: api.TableSchema) -> Dict[str, Any]:
    """The batch as `write` takes it fastest: each column in one piece,
    numbers and timestamps without nulls as numpy arrays over Arrow's
    buffers (timestamps as int64 nanoseconds; Arrow holds them as UTC
    whatever their zone, and naive ones are taken as UTC), the rest as
    Arrow arrays for `write` to convert or refuse with its message."""
    out: Dict[str, Any] = {}
    for name in batch.column_names:
        column = batch.column(name).combine_chunks()
        kind = column.type
        if column.null_count == 0 and name != schema.time and name in schema.values and \
                (pa.types.is_integer(kind) or pa.types.is_floating(kind)
                 or pa.types.is_boolean(kind)):
            out[name] = column.to_numpy(zero_copy_only=False)
        elif column.null_count == 0 and name == schema.time and pa.types.is_timestamp(kind):
            try:
                nanos = column.cast(pa.timestamp("ns", tz=kind.tz)).cast(pa.int64())
            except pa.ArrowInvalid as e:
                raise ValueError(f"column '{name}': a time is outside the range of int64 "
                                 f"nanoseconds ({e})") from None
            out[name] = nanos.to_numpy(zero_copy_only=False)
        else:
            out[name] = column
    return out


def _write(table: api.TimeSeriesTable, batch: pa.Table, tags: List[str],
           mode: vireo_cc.AppendDataMode, seen: Set[Tuple[str, ...]],
           allow_nan: bool) -> int:
    """Writes one batch: `mode` for the combinations the import has not
    written yet, "append" for the others (their earlier rows came from this
    import)."""
    schema = table.schema
    if mode == vireo_cc.Append:
        return table.write(_columns(batch, schema), "append", allow_nan=allow_nan)
    codes, combos = _combinations(batch, tags)
    fresh = np.array([c not in seen for c in combos], dtype=bool)
    stored = 0
    if fresh.all() or not fresh.any():
        stored = table.write(_columns(batch, schema), mode if fresh.all() else "append",
                             allow_nan=allow_nan)
    else:
        first = fresh[codes]
        stored = table.write(_columns(batch.filter(pa.array(first)), schema), mode,
                             allow_nan=allow_nan)
        stored += table.write(_columns(batch.filter(pa.array(~first)), schema), "append",
                              allow_nan=allow_nan)
    seen.update(combos)
    return stored


def _combinations(batch: pa.Table,
                  tags: List[str]) -> Tuple[npt.NDArray[np.int64], List[Tuple[str, ...]]]:
    """(per row, the number of its tag combination; the combinations), in
    bulk: dictionary codes of every tag column, combined."""
    key = np.zeros(batch.num_rows, dtype=np.int64)
    dictionaries: List[List[Any]] = []
    for name in tags:
        column = batch.column(name)
        if not pa.types.is_dictionary(column.type):
            column = pc.dictionary_encode(column)
        column = column.unify_dictionaries() if isinstance(column, pa.ChunkedArray) else column
        chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
        if not chunks:
            return np.zeros(0, dtype=np.int64), []
        codes = np.concatenate([c.indices.to_numpy(zero_copy_only=False) for c in chunks])
        strings = chunks[0].dictionary.to_pylist()
        key = key * len(strings) + codes.astype(np.int64)
        dictionaries.append(strings)
    distinct, inverse = np.unique(key, return_inverse=True)
    combos = []
    for value in distinct.tolist():
        parts = []
        for strings in reversed(dictionaries):
            value, index = divmod(value, len(strings))
            parts.append(strings[index])
        combos.append(tuple(reversed(parts)))
    return inverse.astype(np.int64), combos
