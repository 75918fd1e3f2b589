"""A read-only integrity check of a table directory (`vireo check`).

It reads every file with `open(..., "rb")` and never constructs the
engine's `Table`, so it writes nothing, even on a damaged table. What it
checks:

- every metadata file (the table's and each sub-table's `META.pb`,
  `STR_REF.pb`) parses, read with the recovery rule, and a `.lock` always
  has its `.back`;
- the registry numbers its strings 1..n, each string once, and every
  sub-table's tags resolve to the strings its id names;
- each listed sub-table has its directory, its `META.pb` (unless it is new
  since the last checkpoint) and a file per time or value column holding at
  least `row_size` x the rows in it (bytes past them are never read);
- the table log (`COMMITS.log`) replays: the engine opens the table;
- the time index keeps its invariants: one entry every `index_density`
  rows, each entry's time equal to the time column at its row, times never
  going back, `last_ts` the time of the last row.

Problems make the table unsound; notes (an interrupted change that the
next write finishes, directories the engine ignores) do not.
"""

from __future__ import annotations

import os
import zlib
from dataclasses import asdict, dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple, TypeVar

import numpy as np
import vireo_cc

from vireo import proto
from vireo import tablefiles as tf

T = TypeVar("T")
Progress = Callable[[Iterable[T], int], Iterable[T]]

_CHUNK_ROWS = 1 << 22  # rows of the time column read at once
_LIST_MAX = 5          # numbers shown in one message


@dataclass(frozen=True)
class Finding:
    where: str    # a file or a sub-table, relative to the table directory
    message: str


@dataclass
class CheckReport:
    path: str
    problems: List[Finding] = field(default_factory=list)
    notes: List[Finding] = field(default_factory=list)
    sub_tables: int = 0
    rows: int = 0

    @property
    def ok(self) -> bool:
        return not self.problems

    def problem(self, where: str, message: str) -> None:
        self.problems.append(Finding(where, message))

    def note(self, where: str, message: str) -> None:
        self.notes.append(Finding(where, message))

    def to_dict(self) -> Dict[str, Any]:
        out = asdict(self)
        out["ok"] = self.ok
        return out


def _shown(numbers: Iterable[int]) -> str:
    items = sorted(numbers)
    text = ", ".join(str(n) for n in items[:_LIST_MAX])
    return text + (f" and {len(items) - _LIST_MAX} more" if len(items) > _LIST_MAX else "")


def _no_progress(items: Iterable[T], total: int) -> Iterable[T]:
    return items


#: How many times a check that found problems runs again when a writer
#: changed the table meanwhile.
_ATTEMPTS = 5


def check_table(path: str, progress: Optional[Progress[Any]] = None) -> CheckReport:
    """Checks the table at `path` without writing anything.
    `FileNotFoundError` when `path` is not a directory.

    A writer may change the table while it is checked: files read at
    different moments then need not fit together. Problems found while the
    table's change counter moved are looked at again, so a busy writer is
    never reported as damage."""
    if not os.path.isdir(path):
        raise FileNotFoundError(f"no directory at {path}")
    for _ in range(_ATTEMPTS):
        before = tf.change_counter(path)
        report = _check_once(path, progress)
        # An odd counter: a call is under way (or its writer died in it).
        if report.ok or (tf.change_counter(path) == before and before % 2 == 0):
            break
    return report


def _check_once(path: str, progress: Optional[Progress[Any]]) -> CheckReport:
    report = CheckReport(path)
    meta = _read(report, path, tf.META, proto.Table)
    if meta is None:
        if not report.problems:
            report.problem(tf.META, "missing: this directory holds no table")
        return report
    if meta.format_version > tf.FORMAT_VERSION:
        report.problem(tf.META, f"table format version {meta.format_version}: made by a newer "
                       f"vireo (this one knows versions up to {tf.FORMAT_VERSION}); "
                       "nothing else was checked")
        return report
    _check_schema(report, meta)
    try:
        tf.timestamps_setting(path)
    except tf.FileProblem as e:
        report.problem(tf.SIDECAR, e.message)
    registry = _check_registry(report, path)
    _check_ids(report, meta, registry)
    in_files = _check_log(report, path)
    wrap = progress or _no_progress
    listed_roots: Set[str] = set()
    for sub_id in wrap(list(meta.sub_table_id), len(meta.sub_table_id)):
        listed_roots.add(sub_id.id.split("/")[0])
        _check_sub_table(report, path, meta, sub_id, in_files)
    report.sub_tables = len(meta.sub_table_id)
    if in_files is not None:
        # Sub-tables the log lists, not yet in META.pb: their rows in the
        # column files (if any) are checked for their length.
        listed = {sub_id.id for sub_id in meta.sub_table_id}
        for sub_table, rows in in_files.items():
            if sub_table in listed:
                continue
            listed_roots.add(sub_table.split("/")[0])
            report.sub_tables += 1
            _check_lengths(report, path, meta, sub_table, rows)
    for entry in sorted(os.listdir(path)):
        if entry.startswith("sub") and entry not in listed_roots and \
                os.path.isdir(tf.join(path, entry)):
            _check_unlisted(report, path, entry)
    return report


def _check_log(report: CheckReport, path: str) -> Optional[Dict[str, int]]:
    """Replays the table log through the engine, which refuses a damaged
    record; returns the rows each listed sub-table holds in its column files
    (None for a table without a log, or that does not open)."""
    log = tf.join(path, tf.LOG)
    if not os.path.lexists(log):
        return None
    try:
        raw = vireo_cc.Table(path, None)
    except (ValueError, OSError, RuntimeError) as e:
        if not report.problems:
            report.problem(tf.LOG, f"the table does not open: {e}")
        return None
    try:
        states = raw.sub_tables()
    except (ValueError, OSError, RuntimeError) as e:
        report.problem(tf.LOG, f"the table's rows do not read: {e}")
        return None
    finally:
        raw.close()
    return {sub_id: int(file_rows) for sub_id, _tags, rows, file_rows, *_ in states}


def _check_lengths(report: CheckReport, path: str, meta: proto.Table, sub_table: str,
                   rows: int) -> None:
    """Column files of a sub-table hold at least `rows` rows."""
    if rows == 0:
        return
    for name, row_size, _ in _column_files(meta):
        relative = sub_table + "/" + name
        try:
            size = os.stat(tf.join(tf.join(path, sub_table), name)).st_size
        except FileNotFoundError:
            report.problem(relative, "column file missing")
            continue
        if size < row_size * rows:
            report.problem(relative, f"holds {size:,} bytes, needs at least "
                           f"{row_size * rows:,} ({rows:,} rows of {row_size} bytes)")


def _column_files(meta: proto.Table) -> List[Tuple[str, int, Optional[proto.ColumnSchema]]]:
    """(file name, row size, the value column) of every column with a file."""
    return [(tf.time_column(meta.schema) + ".bin", 8, None)] + \
        [(tf.column_file(c), tf.TYPE_SIZES.get(c.type, 4) * max(c.width, 1), c)
         for c in tf.value_columns(meta.schema)]


def _check_unlisted(report: CheckReport, path: str, entry: str) -> None:
    """A sub-table directory that META.pb does not list: a leftover of an
    interrupted append when it holds no rows; rows there are lost to the
    table."""
    try:
        sub = tf.read_message(tf.join(tf.join(path, entry), tf.META), proto.SubTable)
    except tf.FileProblem:
        sub = None
    rows = int(sub.index.num_rows) if sub is not None else 0
    if rows and _listed_now(path, entry):
        return  # a writer listed it after META.pb was read
    if rows:
        report.problem(entry, f"holds {rows:,} committed rows but META.pb does not list it")
    else:
        report.note(entry, "directory not listed in META.pb, without rows: a leftover the "
                    "next append of its tag values adopts")


def _listed_now(path: str, entry: str) -> bool:
    try:
        meta = tf.read_message(tf.join(path, tf.META), proto.Table)
    except tf.FileProblem:
        return False
    return meta is not None and any(s.id.split("/")[0] == entry for s in meta.sub_table_id)


def _relative(path: str, file: str) -> str:
    return file[len(path) + 1:] if file.startswith(path + "/") else file


def _read(report: CheckReport, path: str, relative: str,
          message_type: type) -> Any:
    """Reads a metadata file with the recovery rule, noting an interrupted
    replacement and reporting what cannot be read."""
    file = tf.join(path, relative)
    if os.path.lexists(file + ".lock") and os.path.lexists(file + ".back"):
        report.note(relative + ".lock", f"an interrupted replacement of {relative}: readers "
                    f"use {os.path.basename(relative)}.back; the next change finishes it")
    try:
        return tf.read_message(file, message_type)
    except tf.FileProblem as e:
        report.problem(_relative(path, e.path), e.message)
        return None


def _check_schema(report: CheckReport, meta: proto.Table) -> None:
    schema = meta.schema
    if meta.index_density < 1:
        report.problem(tf.META, f"index_density is {meta.index_density}, must be at least 1")
    names = [tf.time_column(schema), *schema.tag_column, *(c.name for c in schema.value_column)]
    for name in names:
        if name in ("", ".", "..") or "/" in name or "\0" in name:
            report.problem(tf.META, f"column name {name!r} cannot name a column file")
    for column in schema.value_column:
        if column.width != 1:
            report.problem(tf.META, f"value column '{column.name}' has width {column.width}; "
                           "only 1 is supported")
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        report.note(tf.META, "columns named more than once (the later definition wins): "
                    + ", ".join(twice))


def _check_registry(report: CheckReport, path: str) -> Optional[Dict[int, str]]:
    message = _read(report, path, tf.STR_REF, proto.StringRefMap)
    if message is None:
        failed = any(f.where.startswith(tf.STR_REF) for f in report.problems)
        return None if failed else {}
    registry: Dict[int, str] = dict(message.mapping)
    expected = set(range(1, len(registry) + 1))
    if set(registry) != expected:
        missing = expected - set(registry)
        extra = set(registry) - expected
        report.problem(tf.STR_REF, f"the registry must number its {len(registry)} strings "
                       f"1..{len(registry)}; missing {_shown(missing) or 'none'}, "
                       f"unexpected {_shown(extra) or 'none'}")
    by_string: Dict[str, int] = {}
    for ref in sorted(registry):
        first = by_string.setdefault(registry[ref], ref)
        if first != ref:
            report.problem(tf.STR_REF, f"string {registry[ref]!r} is interned twice "
                           f"(StrRefs {first} and {ref})")
    return registry


def _check_ids(report: CheckReport, meta: proto.Table,
               registry: Optional[Dict[int, str]]) -> None:
    tags = list(meta.schema.tag_column)
    ids: Dict[str, int] = {}
    entries: Dict[Tuple[int, ...], str] = {}
    for sub_id in meta.sub_table_id:
        where = sub_id.id or "(empty id)"
        if sub_id.id in ids:
            report.problem(where, "listed twice in META.pb")
        ids[sub_id.id] = 1
        if len(sub_id.str_tag) < len(tags):
            report.problem(where, f"lists {len(sub_id.str_tag)} tag values for "
                           f"{len(tags)} tag columns")
            continue
        expected = "sub" + "".join(f",{t}={v}" for t, v in zip(tags, sub_id.str_tag))
        if sub_id.id != expected:
            report.problem(where, f"id does not match its tag values (expected '{expected}')")
        parts = sub_id.id.split("/")
        if "\0" in sub_id.id or any(p in ("", ".", "..") for p in parts):
            report.problem(where, "id is no safe directory name (an empty, '.' or '..' "
                           "component, or a NUL byte)")
        refs = []
        for i, tag in enumerate(tags):
            ref = sub_id.tag.get(tag)
            if ref is None or ref == 0xFFFFFFFF:
                report.problem(where, f"no StrRef for tag column '{tag}'")
                continue
            refs.append(ref)
            if registry is not None:
                if ref not in registry:
                    report.problem(where, f"tag '{tag}' has StrRef {ref}, which is not in "
                                   "the registry (STR_REF.pb)")
                elif registry[ref] != sub_id.str_tag[i]:
                    report.problem(where, f"tag '{tag}' has StrRef {ref}, which the registry "
                                   f"resolves to {registry[ref]!r}, not "
                                   f"{sub_id.str_tag[i]!r}")
        if len(refs) == len(tags):
            other = entries.setdefault(tuple(refs), sub_id.id)
            if other != sub_id.id:
                report.problem(where, f"has the same tag StrRefs as '{other}'")


def _check_sub_table(report: CheckReport, path: str, meta: proto.Table,
                     sub_id: proto.SubTableId, in_files: Optional[Dict[str, int]]) -> None:
    """Checks a listed sub-table's META.pb, its index and its column files;
    `in_files` (for a table with a log) has the rows its column files hold
    now, which may be more than META.pb counts."""
    where = sub_id.id
    directory = tf.join(path, sub_id.id)
    logged = in_files.get(sub_id.id) if in_files is not None else None
    # A checkpoint makes the directories of the sub-tables it lists first.
    if not os.path.isdir(directory):
        report.problem(where, "sub-table directory missing")
        return
    sub = _read(report, path, sub_id.id + "/" + tf.META, proto.SubTable)
    if sub is None and in_files is not None and \
            not any(f.where.startswith(where + "/" + tf.META) for f in report.problems):
        # Listed, but not yet checkpointed.
        _check_lengths(report, path, meta, sub_id.id, logged or 0)
        return
    if sub is None:
        if not any(f.where.startswith(where + "/" + tf.META) for f in report.problems):
            report.problem(where + "/" + tf.META, "missing: opening the table would write "
                           "an empty one and lose the sub-table's rows")
        return
    if sub.id.id != sub_id.id:
        report.problem(where + "/" + tf.META, f"holds the id '{sub.id.id}', not '{sub_id.id}'")
    index = sub.index
    rows = int(index.num_rows)
    report.rows += rows
    mess = os.path.lexists(tf.join(directory, tf.MESS_LOCK))
    if mess:
        report.note(where + "/" + tf.MESS_LOCK, "an interrupted change of older code: the "
                    f"next checkpoint of this sub-table cuts its column files back to {rows} "
                    "rows")
    index_ok = _check_index(report, where, meta, index, rows)
    time = tf.time_column(meta.schema) + ".bin"
    for name, row_size, column in _column_files(meta):
        file = tf.join(directory, name)
        relative = where + "/" + name
        # A column added later holds only the rows stored since.
        first = tf.first_row(sub, column) if column is not None else 0
        sealed = sub.sealed[name] if name in sub.sealed else None
        if sealed is not None:
            # Sealed rows are in blocks, the others in a raw file of their own.
            _check_sealed(report, directory, where, name, sealed, rows)
            first = max(first, int(sealed.rows))
            file = tf.join(directory, sealed.raw_file)
            relative = where + "/" + sealed.raw_file
        need = row_size * max(max(rows, logged or 0) - first, 0)
        try:
            size = os.stat(file).st_size
        except FileNotFoundError:
            if need > 0:
                report.problem(relative, "column file missing")
            continue
        if size < need:
            report.problem(relative, f"holds {size:,} bytes, needs at least {need:,} "
                           f"({rows:,} rows of {row_size} bytes)")
            continue
        if size > need and not mess and in_files is None:
            report.problem(relative, f"holds {size - need:,} bytes past its {rows:,} committed "
                           "rows without a mess.lock: the next append would write after them")
        # A sub-table the log changed since the checkpoint may hold other
        # rows past a cut than META.pb counts; the engine checked the log.
        # Sealed times are checked against the index by every read.
        if name == time and index_ok and (logged is None or logged == rows) and sealed is None:
            _check_times(report, relative, file, index, rows)


def _check_sealed(report: CheckReport, directory: str, where: str, name: str,
                  sealed: proto.SealedColumn, rows: int) -> None:
    """The blocks of a sealed column: as many as its sealed rows need, inside
    the block file, each matching its checksum."""
    relative = where + "/" + name + ".blk"
    block_rows = int(sealed.block_rows)
    if block_rows < 1 or sealed.rows % block_rows or len(sealed.block) * block_rows != \
            sealed.rows or sealed.rows > rows:
        report.problem(where + "/" + tf.META, f"sealed rows of {name} do not fit: "
                       f"{len(sealed.block)} blocks of {block_rows} rows for {sealed.rows} "
                       f"sealed rows of {rows}")
        return
    if not sealed.block:
        return
    try:
        f = open(tf.join(directory, name + ".blk"), "rb")
    except FileNotFoundError:
        report.problem(relative, f"block file missing ({len(sealed.block)} blocks)")
        return
    with f:
        for k, block in enumerate(sealed.block):
            f.seek(block.offset)
            stored = f.read(block.size)
            if len(stored) < block.size:
                report.problem(relative, f"ends in block {k} (bytes {block.offset:,} to "
                               f"{block.offset + block.size:,})")
                return
            if zlib.crc32(stored) != block.crc:
                report.problem(relative, f"block {k} (rows {k * block_rows:,} to "
                               f"{(k + 1) * block_rows:,}) does not match its checksum")


def _check_index(report: CheckReport, where: str, meta: proto.Table, index: proto.Index,
                 rows: int) -> bool:
    """Checks the index on its own; False when its entries cannot be
    compared with the time column."""
    relative = where + "/" + tf.META
    value, pos = list(index.value), list(index.pos)
    if len(value) != len(pos):
        report.problem(relative, f"time index has {len(value)} times but {len(pos)} "
                       "positions")
        return False
    if rows == 0:
        if value:
            report.problem(relative, f"time index lists {len(value)} entries for no rows")
            return False
        if index.HasField("last_ts") and index.last_ts != tf.INT64_MIN:
            report.problem(relative, f"time index of an empty sub-table has last_ts "
                           f"{index.last_ts}")
        return True
    density = max(int(meta.index_density), 1)
    expected = list(range(0, rows, density))
    if pos != expected:
        bad = next((i for i, (a, b) in enumerate(zip(pos, expected)) if a != b),
                   min(len(pos), len(expected)))
        report.problem(relative, f"time index must have an entry every {density} rows of "
                       f"{rows:,} ({len(expected)} entries); it has {len(pos)}, first "
                       f"difference at entry {bad}")
        return all(0 <= p < rows for p in pos)
    if any(b < a for a, b in zip(value, value[1:])):
        report.problem(relative, "time index times go back")
    if value and index.last_ts < value[-1]:
        report.problem(relative, f"last_ts {index.last_ts} is before the last index entry "
                       f"{value[-1]}")
    return True


def _check_times(report: CheckReport, relative: str, file: str, index: proto.Index,
                 rows: int) -> None:
    """Reads the committed rows of the time column in chunks: times never go
    back, index entries match, the last time is last_ts."""
    pos = np.asarray(index.pos, dtype=np.int64)
    value = np.asarray(index.value, dtype=np.int64)
    previous: Optional[int] = None
    back_reported = False
    mismatch_reported = False
    with open(file, "rb") as f:
        for begin in range(0, rows, _CHUNK_ROWS):
            count = min(_CHUNK_ROWS, rows - begin)
            times = np.fromfile(f, dtype="<i8", count=count)
            if len(times) < count:
                report.problem(relative, f"ends at row {begin + len(times):,} of {rows:,}")
                return
            back = np.flatnonzero(times[1:] < times[:-1])
            if not back_reported and (len(back) or (previous is not None
                                                    and times[0] < previous)):
                row = begin if previous is not None and times[0] < previous \
                    else begin + int(back[0]) + 1
                report.problem(relative, f"times go back at row {row:,}")
                back_reported = True
            previous = int(times[-1])
            inside = (pos >= begin) & (pos < begin + count)
            wrong = np.flatnonzero(times[pos[inside] - begin] != value[inside])
            if len(wrong) and not mismatch_reported:
                k = int(np.flatnonzero(inside)[wrong[0]])
                report.problem(relative, f"time index entry {k} says row {int(pos[k]):,} has "
                               f"time {int(value[k])}, the time column holds "
                               f"{int(times[pos[k] - begin])}")
                mismatch_reported = True
    if previous is not None and previous != index.last_ts:
        report.problem(relative, f"last_ts is {index.last_ts}, the last row's time is "
                       f"{previous}")
