"""What an interrupted or failed change of a sub-table leaves behind, and how
the next append repairs it: leftover mess.lock and longer column files,
write failures with undo, a table the process cannot write, and a writer
killed at random moments."""

import os
import random
import resource
import select
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vireo
from vireo import proto
from vireo.check import check_table
from conftest import (LOCK_BYTES, NOBODY, append, assert_clean,
                      assert_files_hold_committed_rows, batch, create_table,
                      make_leftover, make_meta, read_bytes, row_sizes, rows, run_in_child,
                      snapshot, sub_meta, truncate_file, write_bytes)

FLOAT = proto.ColumnSchema.FLOAT
DOUBLE = proto.ColumnSchema.DOUBLE
INT32 = proto.ColumnSchema.INT32


def error_of(call, *args):
    """What `call(*args)` raises, as {"types": names along the MRO,
    "message": ...} (it pickles), or None when it returns."""
    try:
        call(*args)
    except Exception as e:  # reported to the parent, which checks the type
        return {"types": [t.__name__ for t in type(e).__mro__],
                "message": str(e)}
    return None


def assert_next_append_is_clean(table, path, kept, t):
    """Appends one row at `t` to sub,host=a, which must then hold the rows
    `kept` and `t`, in a table that `assert_clean` accepts."""
    table.append_data(batch(table, [t]))
    assert rows(table, host="a")["t"] == kept + [t]
    assert assert_clean(path) == {"sub,host=a": len(kept) + 1}


# ---------------------------------------------------------------------------
# Leftovers of an interrupted change


GARBAGE = {
    "whole_rows": {"t": 16, "v": 8},
    "torn_rows": {"t": 5, "v": 3},
    "one_file_only": {"v": 12},
}


@pytest.mark.parametrize("reopen", [False, True], ids=["same", "reopened"])
@pytest.mark.parametrize("extra", list(GARBAGE.values()), ids=list(GARBAGE))
def test_queries_ignore_and_next_append_cuts_uncommitted_bytes(
        tmp_path, extra, reopen):
    path = tmp_path / "t"
    table = create_table(path)
    table.append_data(batch(table, [1, 2, 3]))
    sub_dir = os.path.join(path, "sub,host=a")
    make_leftover(sub_dir, extra)
    if reopen:
        table = vireo.Table(str(path), None)
    committed = {"t": [1, 2, 3], "v": [1.5, 2.5, 3.5]}
    assert rows(table, host="a") == committed
    assert rows(table, last_n=2, host="a") == {"t": [2, 3], "v": [2.5, 3.5]}
    assert rows(vireo.Table(str(path), None), host="a") == committed

    table.append_data(batch(table, [4, 5]))
    assert rows(table, host="a") == {"t": [1, 2, 3, 4, 5],
                                     "v": [1.5, 2.5, 3.5, 4.5, 5.5]}
    assert assert_clean(path) == {"sub,host=a": 5}
    t = np.fromfile(os.path.join(sub_dir, "t.bin"), dtype=np.int64)
    assert t.tolist() == [1, 2, 3, 4, 5]
    reopened = vireo.Table(str(path), None)
    assert rows(reopened, host="a")["t"] == [1, 2, 3, 4, 5]


# (mode, run, rows afterwards, mess.lock left, error)
REPAIR = [
    ("append", vireo.Append, [4], [1, 2, 3, 4], False, None),
    ("skip_overlap_all_skipped", vireo.SkipOverlap, [1, 3], [1, 2, 3], True,
     None),
    ("skip_overlap_some_kept", vireo.SkipOverlap, [3, 4], [1, 2, 3, 4], False,
     None),
    ("truncate_existing", vireo.TruncateExisting, [0], [0], False, None),
    ("truncate_existing_overlap", vireo.TruncateExistingOverlap, [2, 9],
     [1, 2, 9], False, None),
    ("out_of_order", vireo.Append, [0], [1, 2, 3], True, ValueError),
    ("empty_run", vireo.Append, [], [1, 2, 3], True, None),
]


@pytest.mark.parametrize("mode,run,expected,lock_left,error",
                         [c[1:] for c in REPAIR], ids=[c[0] for c in REPAIR])
def test_append_repairs_before_applying_its_mode(
        tmp_path, mode, run, expected, lock_left, error):
    path = tmp_path / "t"
    table = create_table(path)
    table.append_data(batch(table, [1, 2, 3]))
    sub_dir = os.path.join(path, "sub,host=a")
    make_leftover(sub_dir, GARBAGE["whole_rows"])
    table = vireo.Table(str(path), None)
    if error is None:
        table.append_data(batch(table, run), mode)
    else:
        with pytest.raises(error):
            table.append_data(batch(table, run), mode)
    assert rows(table, host="a")["t"] == expected
    # The checkpoint of a sub-table the call changed cuts its files and
    # removes the marker; a call that changed nothing (all skipped, empty,
    # refused) leaves both.
    table.checkpoint()
    assert os.path.exists(os.path.join(sub_dir, "mess.lock")) == lock_left
    if not lock_left:
        assert assert_files_hold_committed_rows(path, sub_dir) == len(expected)
    # The marker disappears with the next change that writes rows.
    assert_next_append_is_clean(table, path, expected, 100)


def test_interrupted_first_append_leaves_an_empty_sub_table(tmp_path):
    path = tmp_path / "t"
    # A table listing a sub-table that holds no rows yet, as a first append
    # stopped before its commit leaves it.
    meta = make_meta(tags=["host"], values=[("v", FLOAT)])
    meta.sub_table_id.add(id="sub,host=a", str_tag=["a"]).tag["host"] = 1
    vireo.Table(str(path), meta.SerializeToString())
    sub_dir = os.path.join(path, "sub,host=a")
    make_leftover(sub_dir, {"t": 24, "v": 12})
    table = vireo.Table(str(path), None)
    assert rows(table, host="a")["t"] == []
    assert rows(table, last_n=5, host="a")["t"] == []
    table.append_data(batch(table, [7]))
    assert rows(table, host="a") == {"t": [7], "v": [7.5]}
    assert assert_clean(path) == {"sub,host=a": 1}


@pytest.mark.parametrize("lock_created,expected", [
    (True, [1, 2, 3, 4, 5]),
    (False, [1, 2, 3]),
], ids=["lock_created_backup_wins", "backup_only_ignored"])
def test_stopped_inside_the_commit(tmp_path, lock_created, expected):
    path = tmp_path / "t"
    table = create_table(path)
    table.append_data(batch(table, [1, 2, 3]))
    table.checkpoint()
    sub_dir = os.path.join(path, "sub,host=a")
    old_meta = read_bytes(os.path.join(sub_dir, "META.pb"))
    table.append_data(batch(table, [4, 5]))
    table.checkpoint()
    new_meta = read_bytes(os.path.join(sub_dir, "META.pb"))
    del table
    # The rows of [4, 5] are in the column files; a checkpoint's replacement
    # of META.pb was under way.
    write_bytes(os.path.join(sub_dir, "mess.lock"), b"")
    write_bytes(os.path.join(sub_dir, "META.pb.back"), new_meta)
    if lock_created:
        write_bytes(os.path.join(sub_dir, "META.pb.lock"), LOCK_BYTES)
        # The target was being rewritten: torn.
        write_bytes(os.path.join(sub_dir, "META.pb"),
                    new_meta[:len(new_meta) // 2])
    else:
        write_bytes(os.path.join(sub_dir, "META.pb"), old_meta)

    table = vireo.Table(str(path), None)
    assert rows(table, host="a")["t"] == expected
    assert_next_append_is_clean(table, path, expected, 10)
    reopened = vireo.Table(str(path), None)
    assert rows(reopened, host="a")["t"] == expected + [10]


def test_truncation_with_missing_column_files(tmp_path):
    path = tmp_path / "t"
    table = create_table(path)
    table.append_data(batch(table, [1, 2, 3]))
    table.checkpoint()
    sub_dir = os.path.join(path, "sub,host=a")
    meta_before = read_bytes(os.path.join(sub_dir, "META.pb"))
    for name in ("t.bin", "v.bin"):
        os.remove(os.path.join(sub_dir, name))

    # Keeping rows needs the rows: the call is refused, naming the file, and
    # nothing changes.
    with pytest.raises(RuntimeError, match="t.bin is missing, but 3 rows"):
        table.append_data(batch(table, [2, 5]), vireo.TruncateExistingOverlap)
    assert read_bytes(os.path.join(sub_dir, "META.pb")) == meta_before
    assert sorted(os.listdir(sub_dir)) == ["META.pb"]

    # Removing every row needs no file; a refused call writes nothing.
    with pytest.raises(ValueError):
        table.append_data(batch(table, [5, 4]), vireo.TruncateExisting)
    assert read_bytes(os.path.join(sub_dir, "META.pb")) == meta_before
    table.append_data(batch(table, [4]), vireo.TruncateExisting)
    assert rows(table, host="a") == {"t": [4], "v": [4.5]}
    assert assert_clean(path) == {"sub,host=a": 1}


# ---------------------------------------------------------------------------
# Write failures


def limited_append(table, columns, limit):
    """Appends under a file-size limit of `limit` bytes; returns the error
    (or None) and the sub-table's disk state right after, then lifts the
    limit."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        return error_of(table.append_data, columns)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def disk_state(path, sub_dir):
    return {
        "sizes": {name: os.path.getsize(os.path.join(sub_dir, name + ".bin"))
                  for name in row_sizes(path)},
        "entries": sorted(os.listdir(sub_dir)),
        "meta": read_bytes(os.path.join(sub_dir, "META.pb")).hex(),
    }


VALUES = (("v", FLOAT), ("w", FLOAT))


# (committed rows, new rows, the file whose size sets the limit, bytes above
# it): a column file that cannot grow, or a commit whose META.pb.back cannot
# be written although the column files (and the 16 bytes of LOCK) could.
WRITE_FAILURES = [
    ("time_file_fails", 8, 4, "t", 1),
    ("value_file_fails", 8, 4, "v", 1),
    ("commit_fails", 0, 1, None, 20),
]


@pytest.mark.parametrize("committed,num_new,limit_file,slack",
                         [c[1:] for c in WRITE_FAILURES],
                         ids=[c[0] for c in WRITE_FAILURES])
def test_failed_write_is_undone(tmp_path, committed, num_new, limit_file,
                                slack):
    path = tmp_path / "t"
    meta = make_meta(tags=["host"], values=VALUES)
    if not committed:
        # The sub-table exists, without rows.
        meta.sub_table_id.add(id="sub,host=a", str_tag=["a"]).tag["host"] = 1
    table = vireo.Table(str(path), meta.SerializeToString())
    if committed:
        table.append_data(batch(table, range(committed)))
    sub_dir = os.path.join(path, "sub,host=a")
    before = disk_state(path, sub_dir)
    new_rows = list(range(committed, committed + num_new))
    committed_ts = list(range(committed))

    def child():
        columns = batch(table, new_rows)
        limit = slack
        if limit_file is not None:
            limit += os.path.getsize(
                os.path.join(sub_dir, limit_file + ".bin"))
        error = limited_append(table, columns, limit)
        after_failure = disk_state(path, sub_dir)
        seen = rows(table, host="a")["t"]
        # The same table object takes the rows once the limit is gone: its
        # index went back to the committed rows.
        table.append_data(columns)
        return {"error": error, "after_failure": after_failure, "seen": seen,
                "after_retry": rows(table, ("t", "v", "w"), host="a")}

    outcome = run_in_child(child)
    assert outcome.ok, outcome
    report = outcome.value
    error = report["error"]
    assert error is not None, "the append under the limit succeeded"
    assert "RuntimeError" in error["types"], error
    assert ("Something went wrong when writing" in error["message"]
            or "File too large" in error["message"]), error
    after_failure = report["after_failure"]
    # A backup whose write failed before the lock existed is inert (readers
    # ignore a backup without its lock) and is replaced by the next commit.
    if limit_file is None:
        after_failure["entries"] = [e for e in after_failure["entries"]
                                    if e != "META.pb.back"]
    assert after_failure == before
    assert report["seen"] == committed_ts
    all_ts = committed_ts + new_rows
    assert report["after_retry"] == {"t": all_ts,
                                     "v": [x + 0.5 for x in all_ts],
                                     "w": [x + 0.5 for x in all_ts]}

    # In this process: the table as the child left it takes more rows.
    assert_next_append_is_clean(vireo.Table(str(path), None), path, all_ts,
                                100)


def test_failed_write_without_retry_leaves_committed_state(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, values=VALUES)
    table.append_data(batch(table, range(8)))
    sub_dir = os.path.join(path, "sub,host=a")
    before = snapshot(path)

    def child():
        # The call's record cannot be appended whole.
        columns = batch(table, range(8, 12))
        limit = os.path.getsize(os.path.join(path, "COMMITS.log")) + 1
        return limited_append(table, columns, limit)

    outcome = run_in_child(child)
    assert outcome.ok, outcome
    error = outcome.value
    assert error is not None and "OSError" in error["types"], error
    assert "COMMITS.log" in error["message"]
    assert snapshot(path) == before
    assert_next_append_is_clean(vireo.Table(str(path), None), path,
                                list(range(8)), 8)


def test_unwritable_column_file_is_undone(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, values=VALUES)
    table.append_data(batch(table, [1, 2, 3]))
    table.close()
    sub_dir = os.path.join(path, "sub,host=a")
    # Everything belongs to the unprivileged user except one column file,
    # which it can only read.
    for dirpath, _, filenames in os.walk(path):
        os.chown(dirpath, NOBODY, NOBODY)
        for name in filenames:
            os.chown(os.path.join(dirpath, name), NOBODY, NOBODY)
    os.chown(os.path.join(sub_dir, "v.bin"), 0, 0)
    os.chmod(os.path.join(sub_dir, "v.bin"), 0o444)
    before = snapshot(path)

    def child():
        table = vireo.Table(".", None)
        table.append_data(batch(table, [4, 5]))
        error = error_of(table.checkpoint)
        return {"error": error, "rows": rows(table, host="a")["t"]}

    outcome = run_in_child(child, cwd=path, as_nobody=True)
    assert outcome.ok, outcome
    report = outcome.value
    error = report["error"]
    assert error is not None, "a checkpoint wrote to an unwritable column file"
    assert "RuntimeError" in error["types"], error
    assert "Could not open file for write at: " in error["message"], error
    assert "v.bin" in error["message"], error
    # The call committed to the log; the failed checkpoint costs no row.
    assert report["rows"] == [1, 2, 3, 4, 5]
    assert read_bytes(os.path.join(sub_dir, "v.bin")) == before["sub,host=a/v.bin"]
    assert rows(vireo.Table(str(path), None), host="a")["t"] == [1, 2, 3, 4, 5]
    assert_next_append_is_clean(vireo.Table(str(path), None), path,
                                [1, 2, 3, 4, 5], 6)


def test_read_only_table_refuses_appends(tmp_path):
    path = tmp_path / "t"
    table = create_table(path)
    table.append_data(batch(table, [1, 2, 3]))
    table.mint_str_refs(["b"])
    del table
    before = snapshot(path)

    # Relative paths from inside the table directory, so that only the
    # table's own permissions matter once privileges are dropped.
    def child():
        assert not os.access(".", os.W_OK)
        assert not os.access("sub,host=a", os.W_OK)
        table = vireo.Table(".", None)
        outcomes = {}
        attempts = [
            ("existing_sub_table", [4, 5], "a", vireo.Append),
            ("new_sub_table", [1], "b", vireo.Append),
            ("truncate_existing", [4], "a", vireo.TruncateExisting),
            ("truncate_overlap", [2], "a", vireo.TruncateExistingOverlap),
            ("again", [4], "a", vireo.Append),
        ]
        for name, ts, host, mode in attempts:
            outcomes[name] = error_of(table.append_data,
                                      batch(table, ts, host=host), mode)
        return {"outcomes": outcomes, "a": rows(table, host="a"),
                "b": rows(table, host="b")}

    outcome = run_in_child(child, cwd=path, as_nobody=True)
    assert outcome.ok, outcome
    report = outcome.value
    for name, error in report["outcomes"].items():
        assert error is not None, f"{name}: append succeeded"
        assert {"OSError", "RuntimeError"} & set(error["types"]), (name, error)
    assert report["a"] == {"t": [1, 2, 3], "v": [1.5, 2.5, 3.5]}
    assert report["b"] == {"t": [], "v": []}
    assert snapshot(path) == before


# ---------------------------------------------------------------------------
# A writer killed at random moments

CRASH_WRITER = r"""
import sys

import numpy as np

import vireo

path, first = sys.argv[1], int(sys.argv[2])
table = vireo.Table(path, None)
refs = table.mint_str_refs(["a", "b"])
print("ready", flush=True)
k = first
while True:
    n = 1 + (k * 7919) % 1500
    table.append_data({
        "t": k * 10000 + np.arange(n, dtype=np.int64),
        "host": np.full(n, refs[k % 2], dtype=np.uint32),
        "batch": np.full(n, k, dtype=np.int32),
        "x": np.random.default_rng(k).standard_normal(n),
    })
    print("done", k, flush=True)
    k += 1
"""


def expected_batch(k):
    n = 1 + (k * 7919) % 1500
    return {"t": (k * 10000 + np.arange(n)).tolist(),
            "x": np.random.default_rng(k).standard_normal(n).tolist()}


def committed_batches(path):
    """Batch number -> its rows, read through a freshly opened table; checks
    that no batch is partly visible."""
    table = vireo.Table(str(path), None)
    found = {}
    for host in ("a", "b"):
        got = rows(table, ("t", "batch", "x"), host=host)
        batch_numbers = np.asarray(got["batch"], dtype=np.int64)
        for k in np.unique(batch_numbers).tolist():
            assert k % 2 == ("a", "b").index(host), (k, host)
            mask = batch_numbers == k
            found[k] = {
                "t": np.asarray(got["t"])[mask].tolist(),
                "x": np.asarray(got["x"])[mask].tolist(),
            }
            assert found[k] == expected_batch(k), f"batch {k} is incomplete"
    for host in ("a", "b"):
        sub_dir = os.path.join(path, f"sub,host={host}")
        if os.path.isdir(sub_dir):
            # Column files hold at least the committed rows.
            num_rows = sub_meta(sub_dir).index.num_rows
            for name, row_size in row_sizes(path).items():
                size = os.path.getsize(os.path.join(sub_dir, name + ".bin"))
                assert size >= row_size * num_rows, (host, name)
    return found


class LineReader:
    """Reads a child's stdout line by line without blocking past a
    deadline."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""
        self.closed = False

    def read(self, deadline, stop=None):
        """Lines printed until `deadline`, end of output, or a line equal to
        `stop`."""
        lines = []
        while not self.closed:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], remaining)
            if not ready:
                break
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                self.closed = True
                break
            self.buffer += chunk
            *complete, self.buffer = self.buffer.split(b"\n")
            lines.extend(line.decode() for line in complete)
            if stop is not None and stop in lines:
                break
        return lines

    def read_rest(self):
        lines = []
        while not self.closed:
            lines += self.read(time.monotonic() + 30)
        return lines


def test_writer_killed_at_random_moments(tmp_path):
    path = tmp_path / "t"
    create_table(path, values=(("batch", INT32), ("x", DOUBLE)))
    rng = random.Random(4242)
    done = set()
    next_batch = 0
    for kill in range(7):
        proc = subprocess.Popen(
            [sys.executable, "-c", CRASH_WRITER, str(path), str(next_batch)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            reader = LineReader(proc.stdout)
            lines = reader.read(time.monotonic() + 30, stop="ready")
            assert lines[:1] == ["ready"], (lines, proc.stderr.read())
            # Let it append for a random while, then kill it wherever it is.
            lines += reader.read(time.monotonic() + rng.uniform(0.0, 0.4))
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=30)
            # Everything it printed before it died is in the pipe.
            lines += reader.read_rest()
            stderr = proc.stderr.read().decode()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        assert proc.returncode == -signal.SIGKILL, (kill, stderr)
        done |= {int(line.split()[1]) for line in lines[1:]}

        found = committed_batches(path)
        assert set(found) == set(range(len(found))), (kill, sorted(found))
        assert done <= set(found), (kill, sorted(done - set(found)))
        next_batch = len(found)

    # One more append, with a run for each sub-table, repairs whatever the
    # last kill left and leaves both clean.
    table = vireo.Table(str(path), None)
    refs = table.mint_str_refs(["a", "b"])
    parts = [expected_batch(k) for k in (next_batch, next_batch + 1)]
    table.append_data({
        "t": np.concatenate([p["t"] for p in parts]).astype(np.int64),
        "host": np.concatenate([
            np.full(len(p["t"]), refs[k % 2], np.uint32)
            for k, p in zip((next_batch, next_batch + 1), parts)]),
        "batch": np.concatenate([
            np.full(len(p["t"]), k, np.int32)
            for k, p in zip((next_batch, next_batch + 1), parts)]),
        "x": np.concatenate([p["x"] for p in parts]),
    })
    counts = assert_clean(path)
    found = committed_batches(path)
    assert set(found) == set(range(next_batch + 2))
    assert sum(counts.values()) == sum(len(b["t"]) for b in found.values())


@pytest.mark.parametrize("leftover", [False, True], ids=["clean", "after_a_crash"])
def test_a_refused_append_never_extends_a_short_column_file(tmp_path, leftover):
    path = str(tmp_path / "t")
    table = create_table(path)
    append(table, [1, 2, 3], host="a")
    table.checkpoint()
    sub_dir = os.path.join(path, "sub,host=a")
    if leftover:
        make_leftover(sub_dir, {"t": 8})  # the checkpoint repairs it
    v_file = os.path.join(sub_dir, "v.bin")
    truncate_file(v_file, 4)  # one FLOAT row of the three committed
    table = vireo.Table(path, None)
    append(table, [4], host="a")  # held in the log
    with pytest.raises(RuntimeError, match="v.bin holds 4 bytes"):
        table.checkpoint()
    # The damage stays visible: no zeros fill the missing rows.
    assert os.path.getsize(v_file) == 4
    assert not check_table(path).ok


def test_a_truncating_call_refused_for_damage_cuts_nothing(tmp_path):
    path = str(tmp_path / "t")
    table = create_table(path)
    append(table, [1, 2, 3], host="a")
    append(table, [1, 2, 3], host="b")
    table.checkpoint()
    truncate_file(os.path.join(path, "sub,host=b", "v.bin"), 4)
    with pytest.raises(RuntimeError, match="sub,host=b/v.bin holds 4 bytes"):
        append(table, [2, 2], vireo.TruncateExistingOverlap, host=["a", "b"])
    assert rows(table, host="a")["t"] == [1, 2, 3]
    # Cutting every row needs none of them: that call goes through.
    append(table, [2, 2], vireo.TruncateExisting, host=["a", "b"])
    assert rows(table)["t"] == [2, 2]
