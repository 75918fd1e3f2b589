"""Several writers on one table: other objects, other processes and forked
children. Every writing call takes the table's lock for that call alone and
writes from the table as stored; readers see every call committed before
they start."""

import errno
import multiprocessing
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import vireo
from vireo.check import check_table
from conftest import (NOBODY, append, create_table, rows, run_in_child, run_python,
                      stored_meta)

# A second writer in a new interpreter: appends `times` (comma-separated) to
# host `host`, minting it when new.
OTHER_PROCESS = """
    import sys
    import numpy as np
    import vireo
    path, host, times = sys.argv[1], sys.argv[2], sys.argv[3]
    table = vireo.Table(path, None)
    ts = np.array([int(t) for t in times.split(",")], dtype=np.int64)
    ref = table.mint_str_refs([host])[0]
    table.append_data({"t": ts, "host": np.full(len(ts), ref, np.uint32),
                       "v": (ts + 0.5).astype(np.float32)})
    print("wrote", flush=True)
"""


def _other_writes(kind, path, table, host, times):
    """Appends `times` to `host` through a writer of `kind`: another object in
    this process, another process, or a forked child using `table`, the
    object this process holds."""
    if kind == "object":
        append(vireo.Table(path, None), times, host=host)
    elif kind == "process":
        done = run_python(OTHER_PROCESS, path, host, ",".join(map(str, times)))
        assert done.stdout.strip() == "wrote", done.stderr
    else:
        outcome = run_in_child(lambda: append(table, times, host=host))
        assert outcome.error_types == (), outcome.message


WRITERS = ["object", "process", "fork"]


@pytest.mark.parametrize("kind", WRITERS)
def test_a_writer_never_writes_from_a_stale_view(tmp_path, kind):
    path = str(tmp_path / "t")
    table = create_table(path)
    append(table, [1, 2, 3], host="a")

    # Another writer appends to a sub-table this object wrote, and mints and
    # lists a new one, after this object last looked.
    _other_writes(kind, path, table, "a", [10, 11])
    _other_writes(kind, path, table, "x", [1])

    # This object's next calls write after the other's rows, and its new
    # strings get numbers of their own.
    append(table, [12], host="a")
    append(table, [2], host="y")

    for reader in (table, vireo.Table(path, None)):
        assert rows(reader, host="a")["t"] == [1, 2, 3, 10, 11, 12]
        assert rows(reader, host="x")["t"] == [1]
        assert rows(reader, host="y")["t"] == [2]
        assert reader.resolve_str_refs([1, 2, 3]) == ["a", "x", "y"]
    assert [s.id for s in stored_meta(path).sub_table_id] == [
        "sub,host=a", "sub,host=x", "sub,host=y"]


@pytest.mark.parametrize("kind", WRITERS)
def test_a_reader_sees_every_call_committed_before_it_starts(tmp_path, kind):
    path = str(tmp_path / "t")
    reader = create_table(path)
    append(reader, [1], host="a")
    assert rows(reader)["t"] == [1]

    _other_writes(kind, path, reader, "a", [2, 3])
    assert rows(reader)["t"] == [1, 2, 3]
    _other_writes(kind, path, reader, "b", [5])
    assert rows(reader, host="b")["t"] == [5]
    assert reader.resolve_str_refs([2]) == ["b"]
    assert len(stored_meta(path).sub_table_id) == 2
    assert [s.id for s in vireo.proto.Table.FromString(
        reader.get_meta_wire()).sub_table_id] == ["sub,host=a", "sub,host=b"]


def test_the_layer_reads_and_lists_what_another_writer_committed(tmp_path):
    path = str(tmp_path / "q")
    table = vireo.create(path, tags="s", values={"p": "float64"}, timestamps="int64")
    table.write({"t": [1], "s": ["a"], "p": [1.0]})
    other = vireo.open(path)
    other.write({"t": [2, 3], "s": ["a", "b"], "p": [2.0, 3.0]})

    assert table.read()["t"].tolist() == [1, 2, 3]
    assert table.tags()["rows"].tolist() == [2, 1]
    assert table.info().rows == 3
    # The first object writes after the other's rows, not over them.
    table.write({"t": [4], "s": ["a"], "p": [4.0]})
    assert other.read(tags={"s": "a"})["t"].tolist() == [1, 2, 4]


def test_close_and_with(tmp_path):
    path = str(tmp_path / "q")
    with vireo.create(path, tags="s", values={"p": "float64"}) as table:
        assert not table.closed
    assert table.closed
    table.close()  # twice is fine
    for use in (table.read, table.tags, table.info, lambda: table.write(
            {"t": [1], "s": ["a"], "p": [1.0]}), lambda: table.__enter__()):
        with pytest.raises(ValueError, match="is closed"):
            use()
    raw = vireo.Table(path, None)
    with raw as same:
        assert same is raw
    for use in (raw.refresh, raw.get_meta_wire, lambda: raw.mint_str_refs(["a"]),
                lambda: raw.query(None), lambda: raw.append_data({})):
        with pytest.raises(ValueError, match="is closed"):
            use()


# ---------------------------------------------------------------------------
# The lock: one call at a time, and only for the call.

HOLD_LOCK = """
    import fcntl, os, struct, sys
    fd = os.open(os.path.join(sys.argv[1], "LOCK"), os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.pwrite(fd, struct.pack("<Q", os.getpid()), 8)
    print("held", flush=True)
    sys.stdin.readline()
"""


def test_a_writer_waits_then_gives_up_naming_the_holder(tmp_path):
    path = str(tmp_path / "t")
    append(create_table(path), [1, 2], host="a")
    table = vireo.Table(path, None, lock_timeout=0.2)
    assert table.lock_timeout == 0.2
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLD_LOCK), path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(OSError) as info:
            table.mint_str_refs(["c"])
        assert info.value.errno == errno.EWOULDBLOCK
        assert f"table {path}" in str(info.value)
        assert f"process {holder.pid} is writing to it" in str(info.value)
        # Reading never waits, and strings already known need no lock.
        assert rows(table)["t"] == [1, 2]
        assert table.mint_str_refs(["a"]) == [1]
    finally:
        holder.communicate("\n", timeout=60)
    assert table.mint_str_refs(["c"]) == [2]


def test_the_write_lock_lasts_one_call(tmp_path):
    path = str(tmp_path / "t")
    table = create_table(path)
    append(table, [1], host="a")  # this object wrote, and stays open
    done = run_python(OTHER_PROCESS, path, "a", "2")
    assert done.stdout.strip() == "wrote", done.stderr
    append(table, [3], host="a")
    assert rows(table)["t"] == [1, 2, 3]


@pytest.mark.parametrize("timeout", [-1.0, float("nan"), float("inf")])
def test_a_bad_lock_timeout_is_refused(tmp_path, timeout):
    path = str(tmp_path / "t")
    create_table(path)
    with pytest.raises(ValueError, match="lock_timeout"):
        vireo.Table(path, None, lock_timeout=timeout)


# ---------------------------------------------------------------------------
# Processes racing.


def _create_and_write(path, symbol, barrier):
    barrier.wait()
    table = vireo.create(path, tags="s", values={"p": "float64"}, timestamps="int64",
                         exist_ok=True)
    table.write({"t": [1], "s": [symbol], "p": [1.0]})


def test_processes_creating_one_table_agree_on_it(tmp_path):
    context = multiprocessing.get_context("fork")
    for attempt in range(4):
        path = str(tmp_path / f"t{attempt}")
        barrier = context.Barrier(4)
        workers = [context.Process(target=_create_and_write, args=(path, f"s{i}", barrier))
                   for i in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(60)
            assert worker.exitcode == 0
        table = vireo.open(path)
        assert sorted(table.read()["s"].astype(str)) == ["s0", "s1", "s2", "s3"]
        assert check_table(path).ok


def _add_combinations(path, count):
    table = vireo.open(path)
    for i in range(count):
        table.write({"t": [i], "s": [f"s{i}"], "p": [float(i)]})


def test_opening_and_checking_while_a_writer_adds_combinations(tmp_path):
    path = str(tmp_path / "t")
    vireo.create(path, tags="s", values={"p": "float64"}, timestamps="int64")
    writer = multiprocessing.get_context("fork").Process(target=_add_combinations,
                                                         args=(path, 300))
    writer.start()
    opened = checked = 0
    try:
        while writer.is_alive() or opened == 0:
            table = vireo.Table(path, None)
            table.query(vireo.make_selector(["t"]))
            opened += 1
            report = check_table(path)
            assert report.ok, report.problems
            checked += 1
    finally:
        writer.join(120)
    assert writer.exitcode == 0
    assert len(vireo.open(path).tags()) == 300


def test_from_parquet_into_a_table_another_object_writes(tmp_path):
    path = str(tmp_path / "t")
    table = vireo.create(path, tags="s", values={"p": "float64"}, timestamps="int64")
    table.write({"t": [1], "s": ["a"], "p": [1.0]})
    source = tmp_path / "in.parquet"
    pd.DataFrame({"t": np.array([2, 3], np.int64), "s": ["a", "b"],
                  "p": [2.0, 3.0]}).to_parquet(source)
    vireo.from_parquet(source, path, time="t", tags="s")
    table.write({"t": [4], "s": ["a"], "p": [4.0]})
    assert table.read(tags={"s": "a"})["t"].tolist() == [1, 2, 4]
    assert table.read(tags={"s": "b"})["t"].tolist() == [3]


def test_a_reader_who_may_not_read_the_lock_file_reads_every_commit(tmp_path):
    path = tmp_path / "t"
    table = create_table(path)
    append(table, [1], host="a")
    os.chmod(tmp_path, 0o755)
    os.chmod(path / "LOCK", 0o600)  # the writer's own
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # another user, reading
        code = 99
        try:
            os.chdir(path)
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            reader = vireo.Table(".", None)
            first = len(rows(reader)["t"])
            os.write(ready_w, b"r")
            os.read(go_r, 1)
            code = 10 * first + len(rows(reader)["t"])
        finally:
            os._exit(code)
    assert os.read(ready_r, 1) == b"r"
    append(table, [2], host="a")
    os.write(go_w, b"g")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 12  # 1 row, then 2
