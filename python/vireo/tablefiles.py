"""Read-only access to the files of a table directory.

Everything here opens files for reading only and never constructs the
engine's `Table` (whose open may create missing column files or write a
missing sub-table `META.pb`). `vireo info`, `vireo check`, `table.tags()`
and `table.head()` read the metadata through these functions.

Metadata files are read with the engine's recovery rule: when `F.lock`
exists, the complete copy is `F.back`; otherwise `F` itself.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Tuple, Type, TypeVar

from google.protobuf.message import DecodeError, Message

from vireo import proto

META = "META.pb"
STR_REF = "STR_REF.pb"
MESS_LOCK = "mess.lock"
# The table log: rows committed since the last checkpoint (see docs/format.md).
LOG = "COMMITS.log"
LOG_HEADER_SIZE = 16
SIDECAR = "vireo.json"
SIDECAR_FORMAT = 1
LOCK = "LOCK"
#: The newest table layout this code reads (`Table.format_version`; 0 or
#: absent is 1). 3: value columns added or dropped after creation; 4: sealed
#: blocks; 5: sealed blocks that may use the LZ4 codecs; 6: and the
#: dictionaries of index differences; 7: and the packed codecs.
FORMAT_VERSION = 7

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

TIMESTAMP_CHOICES = ("datetime64[ns]", "int64")

#: Bytes per element of each `ColumnSchema.Type`.
TYPE_SIZES: Dict[int, int] = {
    proto.ColumnSchema.FLOAT: 4,
    proto.ColumnSchema.DOUBLE: 8,
    proto.ColumnSchema.INT32: 4,
    proto.ColumnSchema.INT64: 8,
    proto.ColumnSchema.BYTE: 1,
    proto.ColumnSchema.STRING_REF: 4,
}

#: numpy dtype name of each `ColumnSchema.Type`.
TYPE_DTYPES: Dict[int, str] = {
    proto.ColumnSchema.FLOAT: "float32",
    proto.ColumnSchema.DOUBLE: "float64",
    proto.ColumnSchema.INT32: "int32",
    proto.ColumnSchema.INT64: "int64",
    proto.ColumnSchema.BYTE: "int8",
    proto.ColumnSchema.STRING_REF: "uint32",
}

M = TypeVar("M", bound=Message)


def change_counter(path: str) -> int:
    """The table's change counter: every writing call moves it when it
    starts and when it ends (0 while no writer has run; -1, an odd number,
    when this process may not read it)."""
    try:
        with open(join(path, LOCK), "rb") as f:
            head = f.read(8)
    except FileNotFoundError:
        return 0
    except PermissionError:
        return -1
    return int.from_bytes(head, "little") if len(head) == 8 else 0


class FileProblem(Exception):
    """A metadata file that cannot be read: `path` names it."""

    def __init__(self, path: str, message: str) -> None:
        super().__init__(f"{path}: {message}")
        self.path = path
        self.message = message


def join(directory: str, name: str) -> str:
    """The engine's path rule: plain concatenation with "/"."""
    return directory + "/" + name


def authoritative(path: str) -> Tuple[str, bool]:
    """(the file a reader must read for metadata file `path`, whether it is
    the backup because `path.lock` exists)."""
    if os.path.lexists(path + ".lock"):
        return path + ".back", True
    return path, False


def read_message(path: str, message_type: Type[M]) -> Optional[M]:
    """The message stored in metadata file `path` (recovery rule applied);
    None when there is no such file. Raises `FileProblem` for a lock without
    its backup or bytes that do not parse."""
    # A writer in another process may finish a replacement between the look
    # at the lock and the read of the file it points to: look again then.
    for _ in range(100):
        source, locked = authoritative(path)
        try:
            with open(source, "rb") as f:
                data = f.read()
            break
        except FileNotFoundError:
            if locked and os.path.lexists(path + ".lock"):
                raise FileProblem(path + ".lock",
                                  f"lock without its backup {os.path.basename(source)}: "
                                  "the interrupted replacement cannot be recovered") from None
            if not locked and not os.path.lexists(path + ".lock"):
                return None
        except IsADirectoryError:
            raise FileProblem(source, "is a directory, not a metadata file") from None
    else:
        raise FileProblem(path, "kept changing while being read")
    message = message_type()
    try:
        message.ParseFromString(data)
    except DecodeError as e:
        raise FileProblem(source, f"does not parse as {message_type.DESCRIPTOR.full_name} "
                          f"({len(data)} bytes: {e})") from None
    return message


def table_exists(path: str) -> bool:
    """Whether `path` holds a table (its `META.pb`, or the lock of an
    interrupted replacement of it)."""
    meta = join(path, META)
    return os.path.isfile(meta) or os.path.lexists(meta + ".lock")


def read_table_meta(path: str) -> proto.Table:
    """The table's metadata; FileNotFoundError when there is no table."""
    meta = read_message(join(path, META), proto.Table)
    if meta is None:
        raise FileNotFoundError(f"no vireo table at {path} (no {META})")
    return meta


def read_registry(path: str) -> Dict[int, str]:
    """The string registry: StrRef -> string ({} before the first mint)."""
    message = read_message(join(path, STR_REF), proto.StringRefMap)
    return {} if message is None else dict(message.mapping)


def read_sidecar(path: str) -> Optional[Dict[str, object]]:
    """The layer's settings in `vireo.json`; None when the file is absent.
    Raises `FileProblem` when it is not a JSON object."""
    file = join(path, SIDECAR)
    try:
        with open(file, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    try:
        settings = json.loads(data)
    except ValueError as e:
        raise FileProblem(file, f"is not valid JSON ({e})") from None
    if not isinstance(settings, dict):
        raise FileProblem(file, "does not hold a JSON object")
    return settings


def timestamps_setting(path: str) -> str:
    """The timestamp choice remembered for the table: "int64" for a table
    made without the layer (no `vireo.json`)."""
    settings = read_sidecar(path)
    if settings is None:
        return "int64"
    value = settings.get("timestamps", "int64")
    if value not in TIMESTAMP_CHOICES:
        raise FileProblem(join(path, SIDECAR), f"unknown timestamps setting {value!r}; "
                          f"expected one of {', '.join(TIMESTAMP_CHOICES)}")
    return str(value)


def write_sidecar(path: str, settings: Dict[str, object]) -> None:
    """Replaces `vireo.json` atomically: a temporary file, fsync, rename,
    fsync of the directory."""
    final = join(path, SIDECAR)
    temporary = join(path, f".{SIDECAR}.{os.getpid()}.tmp")
    data = json.dumps(settings, indent=2, sort_keys=True).encode() + b"\n"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, final)
    directory = os.open(path, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def value_columns(schema: proto.Schema) -> List[proto.ColumnSchema]:
    """The value columns that are columns of their own: a value column named
    like a tag or time column is replaced by that column, and of
    two value columns of one name the later wins."""
    shadowed = set(schema.tag_column) | {time_column(schema)}
    by_name: Dict[str, proto.ColumnSchema] = {}
    for column in schema.value_column:
        if column.name not in shadowed:
            by_name.pop(column.name, None)
            by_name[column.name] = column
    return list(by_name.values())


def column_file(column: proto.ColumnSchema) -> str:
    """The file name of a value column in a sub-table directory: the name
    and ".bin"; for a column added after creation, the name, its
    `added_lsn` and ".col"."""
    if column.added_lsn:
        return f"{column.name}.{column.added_lsn}.col"
    return column.name + ".bin"


def first_row(sub_meta: proto.SubTable, column: proto.ColumnSchema) -> int:
    """The rows of a sub-table (its META.pb `sub_meta`) stored before value
    column `column` was added, which read as its fill."""
    if not column.added_lsn:
        return 0
    if column.name in sub_meta.first_row:
        return int(sub_meta.first_row[column.name])
    if sub_meta.folded_lsn < column.added_lsn:
        return int(sub_meta.index.num_rows)
    return 0


def time_column(schema: proto.Schema) -> str:
    return schema.time_column  # "t" when unset


def tag_columns(schema: proto.Schema) -> List[str]:
    """Tag column names in schema order, each once."""
    seen: Dict[str, None] = {}
    for name in schema.tag_column:
        if name != time_column(schema):
            seen.setdefault(name, None)
    return list(seen)


@dataclass(frozen=True)
class Combination:
    """One tag combination (one sub-table) with its committed rows."""

    tags: Tuple[str, ...]     # tag values in tag-column order
    sub_table: str            # the sub-table id (its directory name)
    rows: int
    first: Optional[int]      # first and last timestamp; None without rows
    last: Optional[int]
    index_value: Tuple[int, ...] = ()
    index_pos: Tuple[int, ...] = ()
    cut_lsn: int = 0          # the last record of the table log that cut rows


def combination_of(path: str, schema: proto.Schema, sub_id: proto.SubTableId) -> Combination:
    """The stats of one listed sub-table, from its `META.pb` (a sub-table
    without one has no rows)."""
    tags = tuple(sub_id.str_tag[: len(schema.tag_column)])
    sub_meta = read_message(join(join(path, sub_id.id), META), proto.SubTable)
    if sub_meta is None or not sub_meta.HasField("index") or sub_meta.index.num_rows == 0:
        return Combination(tags, sub_id.id, 0, None, None)
    index = sub_meta.index
    first = index.value[0] if len(index.value) else None
    return Combination(tags, sub_id.id, int(index.num_rows), first, int(index.last_ts),
                       tuple(index.value), tuple(index.pos))


def engine_combinations(raw: Any) -> List[Combination]:
    """Every listed sub-table that holds rows, with its committed rows, as
    the engine's table `raw` sees them (rows still held in the table log
    included), in listing order. A sub-table whose rows were all deleted
    stays listed, and is left out here: the combination is gone."""
    return [Combination(tuple(tags), sub_id, int(rows), first, last,
                        tuple(index_value), tuple(index_pos), int(cut_lsn))
            for sub_id, tags, rows, _file_rows, first, last, index_value, index_pos, cut_lsn
            in raw.sub_tables() if rows > 0]


def combinations(path: str, meta: proto.Table,
                 ids: Optional[Iterable[proto.SubTableId]] = None) -> List[Combination]:
    """Every listed sub-table with its stats, in listing order; `ids` (for
    example wrapped in a progress bar) defaults to `meta.sub_table_id`."""
    return [combination_of(path, meta.schema, sub_id)
            for sub_id in (meta.sub_table_id if ids is None else ids)]


def leftovers(path: str, meta: Optional[proto.Table]) -> List[str]:
    """Companion files left behind by an interrupted change (`*.lock` of a
    metadata file, a sub-table's `mess.lock`), relative to the table
    directory."""
    found = []
    for name in (META, STR_REF):
        if os.path.lexists(join(path, name + ".lock")):
            found.append(name + ".lock")
    if meta is not None:
        for sub_id in meta.sub_table_id:
            for name in (META + ".lock", MESS_LOCK):
                if os.path.lexists(join(join(path, sub_id.id), name)):
                    found.append(sub_id.id + "/" + name)
    return found
