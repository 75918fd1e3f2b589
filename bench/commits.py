"""Workload 12: the cost of a commit and of following commits. A small
durable append against raw files syncing each column file; a small append
to a large sub-table against the same to a small one; a reader's refresh()
after another object's small commit, against opening the table anew; a
query of rows still held in the table log against the same rows in the
column files; and opening a table whose log has grown to its checkpoint
size against opening it checkpointed.

Each case puts the vireo operation the target is about first (the base of
the ratios), so ratio = other time / that time."""

from __future__ import annotations

import os
import shutil

import numpy as np

from common import BASE_TS, STEP_NS, VALUE_COLUMNS, alternate, fresh_dir, remove_dir

_TYPES = {"float32": 0, "float64": 1}  # proto.ColumnSchema.FLOAT, DOUBLE

COMMITS = "12 commits"
SMALL_CASE = "small append: 100 rows of 7 columns to one sub-table, durable"
SMALL_RAW = "raw files: append each column file, fdatasync each"
GROWTH_CASE = "1,000-row append, index density 256"
REFRESH_CASE = "reader refresh() after another object's 1-row commit"
REFRESH_REF = "open the table anew"
LOG_QUERY_CASE = "query of rows held in the table log"
LOG_QUERY_REF = "vireo, the same rows in the column files"
OPEN_CASE = "open with the table log at its checkpoint size"
OPEN_REF = "vireo open, checkpointed"


def checkpoint_changes(sub_tables: int) -> int:
    """The changes of sub-tables in the log past which the engine
    checkpoints (a live feed reaches this limit before the one on bytes)."""
    return 4000 + 16 * sub_tables


def _create(path: str, tags: int = 1, density: int = 256, wide: bool = False):
    """An engine table: tag `sym`, one float64 value `v` (with `wide`, the
    suite's value columns too); and the string numbers of symbols s0, s1,
    ..."""
    import vireo
    from vireo import proto

    meta = proto.Table(name="bench", index_density=density)
    meta.schema.tag_column.append("sym")
    meta.schema.value_column.add(name="v", type=proto.ColumnSchema.DOUBLE)
    for name, dtype in VALUE_COLUMNS if wide else []:
        meta.schema.value_column.add(name=name, type=_TYPES[dtype])
    table = vireo.Table(path, meta.SerializeToString())
    refs = table.mint_str_refs([f"s{i}" for i in range(tags)])
    return table, np.asarray(refs, dtype=np.uint32)


def _batch(refs, rows_each: int, first_row: int, seed: int, wide: bool = False) -> dict:
    """rows_each rows for every symbol of `refs`, times continuing from
    row `first_row` (with `wide`, values for the suite's columns too)."""
    n = len(refs) * rows_each
    rows = np.tile(first_row + np.arange(rows_each, dtype=np.int64), len(refs))
    rng = np.random.default_rng(seed)
    batch = {"t": BASE_TS + rows * STEP_NS, "sym": np.repeat(refs, rows_each),
             "v": rng.standard_normal(n)}
    for name, dtype in VALUE_COLUMNS if wide else []:
        batch[name] = rng.standard_normal(n).astype(dtype)
    return batch


def _rows_from(*args, **kwargs):
    from workloads import _rows_from
    return _rows_from(*args, **kwargs)


def _in_child(work) -> None:
    """Runs `work` in a forked process that ends without closing anything,
    as a writer that stopped: the table object `work` returns leaves the
    log as it is (an object that wrote checkpoints when it is closed or
    collected)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            kept = work()  # noqa: F841 (alive until the process ends)
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError("the writing child failed")


def _append(table, batch):
    import vireo
    table.append_data(batch, vireo.AppendDataMode.Append)


def _small_append(ctx, root):
    p = ctx.p
    table, refs = _create(os.path.join(root, "small"), wide=True)
    reps = p["commit_reps"]
    batches = [_batch(refs, 100, i * 100, i, wide=True) for i in range(reps + 1)]
    raw_dir = os.path.join(root, "raw")
    os.makedirs(raw_dir)
    raw_files = {c: os.open(os.path.join(raw_dir, c + ".bin"),
                            os.O_WRONLY | os.O_CREAT | os.O_APPEND)
                 for c in batches[0] if c != "sym"}

    def raw(i):
        for c, fd in raw_files.items():
            os.write(fd, batches[i][c].tobytes())
            os.fdatasync(fd)

    steps = {"vireo": lambda i: _append(table, batches[i]), SMALL_RAW: raw}
    counters = {name: 0 for name in steps}

    def fn(name):
        def f():
            counters[name] += 1
            steps[name](counters[name])
        return f
    os.sync()
    times, errors = alternate({name: fn(name) for name in steps}, reps, log=ctx.log)
    for fd in raw_files.values():
        os.close(fd)
    table.close()
    return _rows_from(COMMITS, SMALL_CASE, times, errors)


def _growth(ctx, root):
    """The same 1,000-row appends to a sub-table of many rows and to one of
    few: the commit's cost must not grow with the rows stored."""
    p = ctx.p
    big, small = p["growth_big_rows"], p["growth_small_rows"]
    tables = {}
    for rows in (big, small):
        table, refs = _create(os.path.join(root, f"growth{rows}"))
        for first in range(0, rows, 1 << 20):
            _append(table, _batch(refs, min(1 << 20, rows - first), first, first))
        table.checkpoint()
        tables[rows] = (table, refs)
    names = {f"vireo, {big:,}-row sub-table": big, f"vireo, {small:,}-row sub-table": small}
    counters = dict.fromkeys(names, 0)

    def fn(name):
        def f():
            table, refs = tables[names[name]]
            counters[name] += 1
            _append(table, _batch(refs, 1000, names[name] + counters[name] * 1000,
                                  counters[name]))
        return f
    os.sync()
    times, errors = alternate({name: fn(name) for name in names}, p["commit_reps"],
                              log=ctx.log)
    for table, _ in tables.values():
        table.close()
    return _rows_from(COMMITS, GROWTH_CASE, times, errors)


def _refresh(ctx, root):
    import vireo

    p = ctx.p
    path = os.path.join(root, "refresh")
    writer, refs = _create(path, tags=p["wide_tags"])
    _append(writer, _batch(refs, 10, 0, 0))
    writer.checkpoint()
    reader = vireo.Table(path, None)
    reader.sub_tables()
    state = {"row": 10}

    def commit(name):
        _append(writer, _batch(refs[:1], 1, state["row"], state["row"]))
        state["row"] += 1

    fns = {"vireo refresh()": reader.refresh,
           REFRESH_REF: lambda: vireo.Table(path, None).close()}
    times, errors = alternate(fns, p["commit_reps"], setup=commit, log=ctx.log)
    reader.close()
    writer.close()
    return _rows_from(COMMITS, REFRESH_CASE + f", {p['wide_tags']:,} combinations",
                      times, errors)


def _log_query(ctx, root):
    """The same rows, written by the same small appends, held in the log in
    one table and checkpointed into the column files in the other."""
    import vireo
    from vireo.messages import make_selector

    p = ctx.p
    paths = {name: os.path.join(root, tag) for name, tag in
             (("vireo", "held"), (LOG_QUERY_REF, "folded"))}
    calls, rows_each = p["log_query_calls"], 1000

    def write(path):
        table, refs = _create(path)
        for i in range(calls):
            _append(table, _batch(refs, rows_each, i * rows_each, i))
        return table
    _in_child(lambda: write(paths["vireo"]))
    write(paths[LOG_QUERY_REF]).close()  # checkpointed
    held_log = os.path.getsize(os.path.join(paths["vireo"], "COMMITS.log"))
    readers = {name: vireo.Table(path, None) for name, path in paths.items()}
    selector = make_selector(["t", "v"])

    fns = {name: (lambda t=t: t.query(selector)) for name, t in readers.items()}
    times, errors = alternate(fns, p["log_query_reps"], log=ctx.log)
    for t in readers.values():
        t.close()
    case = f"{LOG_QUERY_CASE}: {calls * rows_each:,} rows of one sub-table"
    out = _rows_from(COMMITS, case, times, errors)
    if held_log <= 16:
        for r in out:
            r["note"] = "the log was checkpointed before the query: not a log-held read"
    return out


def _open(ctx, root):
    """A live feed's table (one row per combination per call) whose log
    reached just under its checkpoint size, opened as it is and once
    checkpointed."""
    import vireo

    p = ctx.p
    held = os.path.join(root, "open-held")
    log = os.path.join(held, "COMMITS.log")

    def write():
        table, refs = _create(held, tags=p["wide_tags"])
        _append(table, _batch(refs, 1, 0, 0))
        table.checkpoint()
        row = 0
        while True:
            row += 1
            _append(table, _batch(refs, 1, row, row))
            if (row + 1) * p["wide_tags"] > checkpoint_changes(p["wide_tags"]):
                return table
    _in_child(write)
    log_bytes = os.path.getsize(log)
    folded = os.path.join(root, "open-folded")
    shutil.copytree(held, folded)
    with vireo.Table(folded, None) as t:
        t.checkpoint()
    calls = vireo.Table(held, None).sub_tables()[0][2] - 1
    paths = {"vireo open, log at checkpoint size": held, OPEN_REF: folded}

    def opener(path):
        def f():
            t = vireo.Table(path, None)
            t.sub_tables()  # the rows held in the log are read on open
            del t
        return f
    fns = {name: opener(path) for name, path in paths.items()}
    times, errors = alternate(fns, p["open_reps"], log=ctx.log)
    case = (f"{OPEN_CASE} ({log_bytes / 2**20:.1f} MiB, {calls:,} calls of "
            f"{p['wide_tags']:,} rows)")
    return _rows_from(COMMITS, case, times, errors)


def w12_commits(ctx):
    if "vireo" not in ctx.contenders:
        return [{"workload": COMMITS, "case": "", "contender": "vireo",
                 "error": "vireo not available"}]
    out = []
    for part in (_small_append, _growth, _refresh, _log_query, _open):
        root = fresh_dir("commits")
        try:
            out += part(ctx, root)
        finally:
            remove_dir(root)
    return out
