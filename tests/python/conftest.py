"""Shared fixtures and helpers for the vireo tests.

Helpers for engine tables and their files (create_table, batch, rows,
assert_clean and more) have their own block below, listed at its head.

Helpers importable by other test files (``from conftest import ...``):
  make_meta      build a ``vireo.proto.Table``
  snapshot       every file under a directory with its bytes
  run_in_child   run a function in a forked child, optionally as nobody
  DirWatch       record which files of one directory get written or removed
  run_isolated   run a function in a forked child that may crash or hang
  flip_bit, truncate_file      damage one file in one step
  freeze_tree, tree_changes    see whether anything under a directory was
                 written, created or removed
  make_quotes    a layer table of quotes: several tag combinations, every
                 writable value type, uneven times
  run_vireo, run_on_terminal   the `vireo` command as a subprocess, with
                 stderr on a pipe or on a pseudo-terminal
Fixtures: ``table_dir`` (a path that does not exist yet), ``table_meta``,
``table`` (a created table), ``watch`` and ``quotes_table`` (a table made
by ``make_quotes``).
"""

import ctypes
import ctypes.util
import fcntl
import os
import pickle
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time
import traceback

import numpy as np
import pandas as pd
import pytest

import vireo
from vireo import proto


def pytest_configure(config):
    config.addinivalue_line("filterwarnings", "error")


def make_meta(tags=(), values=(), time_column=None, **fields):
    """A table's metadata.

    `tags` are tag column names, `values` (name, ColumnSchema type) pairs;
    `time_column` is left unset (so "t") unless given. Other keyword
    arguments are set on the message (name, index_density, ...).
    """
    meta = proto.Table(**fields)
    schema = meta.schema
    schema.SetInParent()
    if time_column is not None:
        schema.time_column = time_column
    schema.tag_column.extend(tags)
    for name, column_type in values:
        schema.value_column.add(name=name, type=column_type)
    return meta


# A table's LOCK file carries the change counter and the last writer's
# process id, which every writing call moves, refused ones too: snapshots
# show that it exists, not what it holds.
LOCK_FILE = "LOCK"
LOCK_SEEN = b"<the table's write lock>"


def snapshot(root):
    """{relative path: bytes} of every file under `root` ({} when missing);
    directories appear with the value None, and a LOCK file as LOCK_SEEN."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            result[os.path.relpath(os.path.join(dirpath, name), root)] = None
        for name in filenames:
            path = os.path.join(dirpath, name)
            if name == LOCK_FILE:
                result[os.path.relpath(path, root)] = LOCK_SEEN
                continue
            with open(path, "rb") as f:
                result[os.path.relpath(path, root)] = f.read()
    return result


NOBODY = 65534


class ChildOutcome:
    """What a function run by `run_in_child` returned or raised."""

    def __init__(self, value=None, error_types=(), message="", errno=None,
                 detail=""):
        self.value = value
        self.error_types = tuple(error_types)  # names along the MRO
        self.message = message
        self.errno = errno
        self.detail = detail

    @property
    def ok(self):
        return not self.error_types

    def raised(self, exception_type):
        return exception_type.__name__ in self.error_types

    def __repr__(self):
        if self.ok:
            return f"ChildOutcome(value={self.value!r})"
        return (f"ChildOutcome(raised {self.error_types[0]}: {self.message}"
                f"\n{self.detail})")


def run_in_child(fn, cwd=None, as_nobody=False, timeout=60.0):
    """Runs `fn()` in a forked child and returns a ChildOutcome.

    The child first changes to `cwd` (so that relative paths reach a
    directory whose parents nobody may search), then, with `as_nobody`,
    drops to uid/gid 65534 so that permission bits apply. `fn`'s result
    must pickle. A child that dies (a signal, an abort) or hangs fails the
    calling test.
    """
    outcome = run_isolated(fn, timeout=timeout, cwd=cwd, as_nobody=as_nobody)
    assert outcome.death is None, f"child process {outcome.death}"
    if outcome.error is None:
        return ChildOutcome(value=outcome.value)
    types, message, errno, detail = outcome.error
    return ChildOutcome(error_types=types, message=message, errno=errno,
                        detail=detail)


class DirWatch:
    """Records, through inotify, which entries of one directory (not its
    subdirectories) are closed after being written or renamed into place
    (both count as written), and which are removed.
    Call `events()` to collect what happened so far."""

    _IN_CLOSE_WRITE = 0x00000008
    _IN_MOVED_TO = 0x00000080
    _IN_DELETE = 0x00000200
    _IN_NONBLOCK = 0o4000
    _HEADER = struct.Struct("iIII")

    def __init__(self, directory):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self._fd = libc.inotify_init1(self._IN_NONBLOCK)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        wd = libc.inotify_add_watch(self._fd, os.fsencode(directory),
                                    self._IN_CLOSE_WRITE | self._IN_MOVED_TO
                                    | self._IN_DELETE)
        if wd < 0:
            os.close(self._fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch", directory)
        self.written = []
        self.removed = []

    def events(self):
        """(written, removed): names in the order the events happened."""
        while select.select([self._fd], [], [], 0)[0]:
            try:
                buf = os.read(self._fd, 65536)
            except BlockingIOError:
                break
            offset = 0
            while offset < len(buf):
                _, mask, _, length = self._HEADER.unpack_from(buf, offset)
                offset += self._HEADER.size
                name = buf[offset:offset + length].rstrip(b"\0").decode()
                offset += length
                if mask & (self._IN_CLOSE_WRITE | self._IN_MOVED_TO):
                    self.written.append(name)
                if mask & self._IN_DELETE:
                    self.removed.append(name)
        return self.written, self.removed

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


@pytest.fixture
def watch():
    """watch(directory) -> DirWatch; every watch is closed after the test."""
    watches = []

    def start(directory):
        w = DirWatch(directory)
        watches.append(w)
        return w

    yield start
    for w in watches:
        w.close()


@pytest.fixture
def table_dir(tmp_path):
    """Path (str) of a table directory that does not exist yet."""
    return str(tmp_path / "table")


@pytest.fixture
def table_meta():
    """One tag column "host" and one FLOAT value column "v", as
    `create_table` makes by default."""
    return make_meta(tags=["host"], values=[("v", proto.ColumnSchema.FLOAT)],
                     name="metrics")


@pytest.fixture
def table(table_dir, table_meta):
    """A new table created from `table_meta` in `table_dir`."""
    return vireo.Table(table_dir, table_meta.SerializeToString())


# ---------------------------------------------------------------------------
# Engine tables and their files
#
#   create_table   a table with tag "host" and FLOAT value "v" unless told
#   batch, append  the columns of one append (strings minted), and the append
#   selector, rows a serialized query, and the rows it returns as lists
#   read_bytes, write_bytes, stored_meta, sub_meta   a table's files
#   make_leftover  bytes past the committed rows, as a stopped append leaves
#   row_sizes, assert_files_hold_committed_rows, assert_clean   what every
#                  finished change must leave on disk
#   LOCK_BYTES     the content of a ".lock" companion of a metadata file

LOCK_BYTES = proto.Dummy(dummy="lock").SerializeToString()

_TYPE = proto.ColumnSchema
# The numpy dtype of one element of each column type.
_DTYPE = {_TYPE.FLOAT: np.float32, _TYPE.DOUBLE: np.float64,
          _TYPE.INT32: np.int32, _TYPE.INT64: np.int64, _TYPE.BYTE: np.int8,
          _TYPE.STRING_REF: np.uint32}


def create_table(path, tags=("host",), values=(("v", _TYPE.FLOAT),),
                 **fields):
    """A new table at `path`; the arguments are those of `make_meta` (so
    `time_column`, `index_density`, `name`), with tag column "host" and the
    FLOAT value column "v" unless told otherwise."""
    return vireo.Table(str(path),
                       make_meta(tags, values, **fields).SerializeToString())


def batch(table, ts, v=None, **tags):
    """The columns of one append to `table`, built after its schema.

    The time column holds `ts`. Each tag column holds the string that `tags`
    gives for it ("a" when none is given), or a list of one string per row;
    the strings are minted here. Each value column (of width 1) holds `v`,
    by default the timestamps + 0.5, in the column's dtype. A name in `tags`
    that is no tag column becomes a column too, for the append to refuse.
    """
    schema = proto.Table.FromString(table.get_meta_wire()).schema
    ts = np.asarray(ts, dtype=np.int64)
    columns = {schema.time_column: ts}
    for name, value in {**dict.fromkeys(schema.tag_column, "a"),
                        **tags}.items():
        if isinstance(value, (str, bytes)):
            refs = np.full(len(ts), table.mint_str_refs([value])[0])
        else:
            refs = table.mint_str_refs(list(value))
        columns[name] = np.asarray(refs, dtype=np.uint32)
    for column in schema.value_column:
        columns[column.name] = np.asarray(ts + 0.5 if v is None else v,
                                          dtype=_DTYPE[column.type])
    return columns


def append(table, ts, mode=vireo.Append, **columns):
    """Appends `batch(table, ts, **columns)` in `mode`."""
    table.append_data(batch(table, ts, **columns), mode)


def selector(columns=("t", "v"), start=None, end=None, include_start=None,
             include_end=None, last_n=None, tags=(), tag_order=()):
    """A serialized selector; `tags` is a sequence of (tag name, values).
    Time fields left at None are not set."""
    sel = proto.Selector()
    sel.column.extend(columns)
    time_selector = sel.time_selector
    for field, value in (("start", start), ("end", end),
                         ("include_start", include_start),
                         ("include_end", include_end), ("last_n", last_n)):
        if value is not None:
            setattr(time_selector, field, value)
    for name, tag_values in tags:
        sel.sub_table_selector.tag_selector.add(name=name, value=tag_values)
    sel.sub_table_selector.tag_order.extend(tag_order)
    return sel.SerializeToString()


def rows(table, columns=("t", "v"), last_n=None, **tags):
    """{column: list of values} that a query of `columns` returns (an empty
    list each when it returns nothing); each name in `tags` chooses the
    sub-tables whose tag has that one value."""
    result = table.query(selector(
        columns, last_n=last_n,
        tags=[(name, [value]) for name, value in tags.items()]))
    return {name: result[name].tolist() if result else [] for name in columns}


def read_bytes(path):
    """The content of a file."""
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    """Replaces the content of a file (creating it) with `data`."""
    with open(path, "wb") as f:
        f.write(data)


def without_bookkeeping(meta):
    """`meta` without the format version and folded LSN that the engine
    keeps in it."""
    meta.ClearField("format_version")
    meta.ClearField("folded_lsn")
    return meta


def stored_meta(path, bookkeeping=False):
    """The table metadata stored in table directory `path`, once its log
    is folded; its format version and folded LSN only with
    `bookkeeping`."""
    fold(path)
    meta = proto.Table.FromString(read_bytes(os.path.join(path, "META.pb")))
    return meta if bookkeeping else without_bookkeeping(meta)


def sub_meta(sub_dir):
    """The sub-table metadata stored in sub-table directory `sub_dir`, once
    the table's log is folded."""
    fold(table_of(sub_dir))
    return proto.SubTable.FromString(
        read_bytes(os.path.join(sub_dir, "META.pb")))


def make_leftover(sub_dir, extra_bytes, mess_lock=True):
    """What a process stopped while the column files of a sub-table grew
    leaves: `extra_bytes[column]` bytes past the committed rows of each
    named column file and, with `mess_lock`, a mess.lock."""
    fold(table_of(sub_dir))
    for name, extra in extra_bytes.items():
        with open(os.path.join(sub_dir, name + ".bin"), "ab") as f:
            f.write(b"\xa5" * extra)
    if mess_lock:
        write_bytes(os.path.join(sub_dir, "mess.lock"), b"")


def row_sizes(path):
    """{column: bytes per row} of every column of the table at `path` that
    has a file, after its stored metadata."""
    schema = stored_meta(path).schema
    sizes = {schema.time_column: 8}
    for column in schema.value_column:
        sizes[column.name] = (np.dtype(_DTYPE[column.type]).itemsize
                              * column.width)
    return sizes


def assert_files_hold_committed_rows(path, sub_dir):
    """Asserts that each column file of a sub-table holds exactly its
    committed rows; returns their number."""
    num_rows = sub_meta(sub_dir).index.num_rows
    for name, row_size in row_sizes(path).items():
        size = os.path.getsize(os.path.join(sub_dir, name + ".bin"))
        assert size == row_size * num_rows, (sub_dir, name, size, num_rows)
    return num_rows


def table_of(sub_dir):
    """The table directory that sub-table directory `sub_dir` belongs to."""
    table_dir = os.path.dirname(os.path.normpath(str(sub_dir)))
    while table_dir != "/" and not os.path.exists(os.path.join(table_dir, "LOCK")):
        table_dir = os.path.dirname(table_dir)
    return table_dir


def fold(path):
    """Checkpoints the table at `path` when its log holds records: their
    rows go to the column files, their sub-tables and strings to META.pb
    and STR_REF.pb. A table that does not open is left as it is."""
    log = os.path.join(str(path), "COMMITS.log")
    if not os.path.isfile(log) or os.path.getsize(log) <= 16:
        return
    try:
        table = vireo.Table(str(path), None)
        table.checkpoint()
        table.close()
    except (ValueError, OSError, RuntimeError):
        pass


def assert_clean(path):
    """Asserts what every finished change leaves once checkpointed: no
    mess.lock and no metadata companion (.lock, .back) in any listed
    sub-table nor in the table directory, column files that hold exactly
    the committed rows, and an empty log. Returns {sub-table id: committed
    rows}."""
    fold(path)
    assert os.path.getsize(os.path.join(path, "COMMITS.log")) == 16
    companions = {"META.pb.lock", "META.pb.back"}
    counts = {}
    for sub_id in stored_meta(path).sub_table_id:
        sub_dir = os.path.join(path, sub_id.id)
        left = ({"mess.lock"} | companions) & set(os.listdir(sub_dir))
        assert not left, (sub_id.id, left)
        counts[sub_id.id] = assert_files_hold_committed_rows(path, sub_dir)
    left = (companions | {"STR_REF.pb.lock", "STR_REF.pb.back"}) & set(
        os.listdir(path))
    assert not left, left
    return counts


class Isolated:
    """How a function run by `run_isolated` ended: `value` when it returned,
    `error` ((type names along the MRO, message, errno, traceback)) when it
    raised, `death` (a description) when the child crashed, hung or exited
    without reporting."""

    def __init__(self, value=None, error=None, death=None):
        self.value = value
        self.error = error
        self.death = death

    def __repr__(self):
        if self.death is not None:
            return f"Isolated(died: {self.death})"
        if self.error is not None:
            return f"Isolated(raised {self.error[0][0]}: {self.error[1]})"
        return f"Isolated(value={self.value!r})"


def run_isolated(fn, timeout=30.0, cwd=None, as_nobody=False):
    """Runs `fn()` in a forked child and returns an Isolated.

    A child that dies (a signal, a sanitizer report, an abort) or does not
    finish within `timeout` seconds (it is then killed) is reported in the
    result, so that a caller can go through many cases and list every one
    that failed. `cwd` and `as_nobody` are as for `run_in_child`. `fn`'s
    result must pickle.
    """
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        try:
            os.close(read_fd)
            try:
                if cwd is not None:
                    os.chdir(cwd)
                if as_nobody:
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                outcome = Isolated(value=fn())
            except BaseException as e:  # reported to the parent
                outcome = Isolated(error=(
                    tuple(c.__name__ for c in type(e).__mro__), str(e),
                    getattr(e, "errno", None), traceback.format_exc()))
            data = pickle.dumps(outcome)
            while data:
                data = data[os.write(write_fd, data):]
        finally:
            os._exit(0)
    os.close(write_fd)
    chunks = []
    deadline = time.monotonic() + timeout
    hung = False
    try:
        while True:
            left = deadline - time.monotonic()
            ready = select.select([read_fd], [], [], max(0.0, left))[0]
            if not ready:
                hung = True
                os.kill(pid, signal.SIGKILL)
                break
            chunk = os.read(read_fd, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read_fd)
        _, status = os.waitpid(pid, 0)
    if hung:
        return Isolated(death=f"hung: no answer within {timeout:g} s")
    if os.WIFSIGNALED(status):
        return Isolated(death="killed by " +
                        signal.Signals(os.WTERMSIG(status)).name)
    if not chunks or os.WEXITSTATUS(status) != 0:
        return Isolated(death=f"exited with status {os.WEXITSTATUS(status)} "
                        "without reporting (a sanitizer report or an abort?)")
    return pickle.loads(b"".join(chunks))


def flip_bit(path, bit):
    """Flips bit `bit` (counted from the first byte's lowest bit) of a file."""
    with open(path, "r+b") as f:
        f.seek(bit // 8)
        byte = f.read(1)[0]
        f.seek(bit // 8)
        f.write(bytes([byte ^ (1 << (bit % 8))]))


def truncate_file(path, size):
    """Cuts a file to `size` bytes."""
    with open(path, "r+b") as f:
        f.truncate(size)


# A modification time no write made by a test run can have (2001-09-09).
FROZEN_MTIME_NS = 1_000_000_000 * 10**9


def _tree_mtimes(root):
    mtimes = {".": os.stat(root).st_mtime_ns}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            if name == LOCK_FILE:
                continue
            path = os.path.join(dirpath, name)
            mtimes[os.path.relpath(path, root)] = os.lstat(path).st_mtime_ns
    return mtimes


def freeze_tree(root):
    """Sets the modification time of `root` and of everything under it to a
    fixed past time, then returns its state for `tree_changes`: any write,
    creation or removal made afterwards shows, even one that restores the
    bytes it replaced or removes the file it created."""
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name),
                     ns=(FROZEN_MTIME_NS, FROZEN_MTIME_NS))
    os.utime(root, ns=(FROZEN_MTIME_NS, FROZEN_MTIME_NS))
    return snapshot(root), _tree_mtimes(root)


def tree_changes(root, frozen):
    """What happened under `root` since `frozen = freeze_tree(root)`: a
    sorted list of "created x", "removed x", "rewrote x" and "touched x"
    (same bytes, newer modification time; for a directory, an entry was
    added or removed)."""
    before, before_mtimes = frozen
    after, after_mtimes = snapshot(root), _tree_mtimes(root)
    changes = []
    for path in sorted(set(before) | set(after) | {"."}):
        if path not in after and path != ".":
            changes.append(f"removed {path}")
        elif path not in before and path != ".":
            changes.append(f"created {path}")
        elif path != "." and before[path] != after[path]:
            changes.append(f"rewrote {path}")
        elif before_mtimes.get(path) != after_mtimes.get(path):
            changes.append(f"touched {path}")
    return changes


# ---------------------------------------------------------------------------
# A layer table of quotes, and the `vireo` command


QUOTE_VALUES = {"price": "float64", "size": "float32", "count": "int32", "flag": "int8",
                "volume": "int64"}
QUOTES_T0 = pd.Timestamp("2026-01-02 09:30", tz="UTC")


def make_quotes(path, symbols=("AAPL", "MSFT", "GOOG"), venues=("XNAS", "XNYS"),
                rows=240, days=3, seed=0):
    """Creates a table of quotes at `path` (tags symbol and venue, a value
    column of every writable type) and returns it. Combination i holds
    `rows + 17 * i` rows spread over `days` days from QUOTES_T0, at its own
    uneven times (whole microseconds), so that counts, sums and first and
    last times differ between combinations."""
    rng = np.random.default_rng(seed)
    table = vireo.create(path, tags=["symbol", "venue"], values=QUOTE_VALUES)
    pieces = []
    span = pd.Timedelta(days=days).value // 1000  # microseconds
    for i, (symbol, venue) in enumerate((s, v) for s in symbols for v in venues):
        n = rows + 17 * i
        micros = np.sort(rng.choice(span, size=n, replace=False))
        pieces.append(pd.DataFrame({
            "t": QUOTES_T0 + pd.to_timedelta(micros, unit="us"),
            "symbol": symbol, "venue": venue,
            "price": rng.uniform(10, 500, n),
            "size": rng.uniform(1, 100, n).astype(np.float32),
            "count": rng.integers(-1000, 1000, n).astype(np.int32),
            "flag": rng.integers(-100, 100, n).astype(np.int8),
            "volume": rng.integers(0, 10**12, n)}))
    table.write(pd.concat(pieces, ignore_index=True))
    return table


@pytest.fixture
def quotes_table(tmp_path):
    """A table made by `make_quotes` (6 combinations, about 1,700 rows)."""
    return make_quotes(str(tmp_path / "quotes"))


def run_python(code, *args):
    """Runs `code` (dedented) in a new interpreter with `args`: a second
    process that inherits no descriptor."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=120)


def run_vireo(*args, cwd=None, env=None):
    """Runs `python -m vireo ARGS` (stdout and stderr captured as text;
    TQDM_DISABLE unset unless `env` sets it)."""
    full_env = dict(os.environ)
    full_env.pop("TQDM_DISABLE", None)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "vireo", *args], capture_output=True,
                          text=True, cwd=cwd, env=full_env, timeout=600)


def run_on_terminal(args, env=None):
    """Runs `python -m vireo ARGS` with stderr on a pseudo-terminal; returns
    (stdout, what the terminal received)."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    full_env = dict(os.environ)
    full_env.pop("TQDM_DISABLE", None)
    full_env.update(env or {})
    proc = subprocess.Popen([sys.executable, "-m", "vireo", *args], stdout=subprocess.PIPE,
                            stderr=terminal, env=full_env)
    os.close(terminal)
    received = b""
    while True:
        ready, _, _ = select.select([controller], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        received += chunk
    stdout = proc.stdout.read()
    proc.wait(timeout=60)
    proc.stdout.close()
    os.close(controller)
    return stdout.decode(), received.decode(errors="replace")


__all__ = ["fold", "without_bookkeeping", "ChildOutcome", "DirWatch", "FROZEN_MTIME_NS", "Isolated", "LOCK_BYTES",
           "NOBODY", "QUOTES_T0", "QUOTE_VALUES", "append", "assert_clean",
           "assert_files_hold_committed_rows", "batch", "create_table", "flip_bit",
           "freeze_tree", "make_leftover", "make_meta", "make_quotes", "plain", "read_bytes",
           "row_sizes", "rows", "run_in_child", "run_isolated", "run_on_terminal", "run_python",
           "run_vireo", "selector", "snapshot", "stored_meta", "sub_meta", "tree_changes",
           "truncate_file", "write_bytes"]


def plain(frame):
    """A read result with its categoricals as strings, for comparisons."""
    out = frame.copy()
    for name in out.columns:
        if isinstance(out[name].dtype, pd.CategoricalDtype):
            out[name] = out[name].astype(str)
    return out
