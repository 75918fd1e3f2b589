"""Changing stored rows other than by appending: `update` replaces a window
of each written combination, `delete` removes rows or whole combinations.
Each is one writing call: whole or nothing, from the table as stored, and
seen whole by readers in any process."""

import os
import pty
import subprocess
import sys

import pytest

import vireo
from vireo.check import check_table
from conftest import run_python, run_vireo


def make(path, rows):
    """An int64-time table with tag s and value v, holding `rows`: s -> times
    (each row's v is its time plus a tenth of its position)."""
    table = vireo.create(path, tags="s", values={"v": "float64"}, timestamps="int64")
    for s, times in rows.items():
        table.write(data(s, times))
    return table


def data(s, times, shift=0.0):
    times = list(times)
    return {"t": times, "s": [s] * len(times),
            "v": [t + shift + i / 10 for i, t in enumerate(times)]}


def stored(table):
    """s -> [(t, v)] as `read` gives them."""
    frame = table.read(output="numpy")
    out = {}
    for s, t, v in zip(frame["s"], frame["t"].tolist(), frame["v"].tolist()):
        out.setdefault(s, []).append((t, round(v, 6)))
    return out


def log_size(path):
    return os.path.getsize(os.path.join(path, "COMMITS.log"))


# ---------------------------------------------------------------------------
# update

UPDATE_CASES = [
    # (stored times of a, the batch's times for a, the times after the update)
    ([1, 2, 2, 3, 3, 4, 5], [2, 3], [1, 2, 3, 4, 5]),  # equal times at both bounds go
    ([1, 2, 3, 4, 5], [2, 2, 4], [1, 2, 2, 4, 5]),      # the window is [2, 4]
    ([1, 2, 6, 7], [4, 5], [1, 2, 4, 5, 6, 7]),         # a gap: nothing replaced
    ([1, 2, 3], [3, 9], [1, 2, 3, 9]),                  # past the end: an append
    ([5, 6], [1, 2], [1, 2, 5, 6]),                     # before the start
    ([1, 2, 3], [0, 9], [0, 9]),                        # the whole history
]


@pytest.mark.parametrize("before, batch, after", UPDATE_CASES,
                         ids=["equal-bounds", "repeated", "gap", "end", "start", "all"])
def test_update_replaces_the_window_of_each_combination(tmp_path, before, batch, after):
    path = str(tmp_path / "t")
    table = make(path, {"a": before, "b": [1, 2, 3]})
    assert table.update(data("a", batch, shift=100)) == len(batch)
    got = stored(table)
    new = {t for t in batch}
    # The batch's rows carry v = t + 100 (+ position/10), the kept ones v < 100.
    assert [t for t, _ in got["a"]] == after
    assert [t for t, v in got["a"] if v >= 100] == batch
    assert all(v < 100 for t, v in got["a"] if t not in new)
    assert got["b"] == stored(make(str(tmp_path / "ref"), {"b": [1, 2, 3]}))["b"]
    assert vireo.open(path).read(output="numpy")["t"].tolist() == \
        table.read(output="numpy")["t"].tolist()
    assert check_table(path).ok


def test_update_of_several_combinations_new_ones_included_and_write_mode(tmp_path):
    path = str(tmp_path / "t")
    table = make(path, {"a": [1, 2, 3, 4], "b": [1, 2, 3, 4]})
    batch = {"t": [3, 2, 2, 7], "s": ["b", "a", "a", "c"], "v": [30.0, 20.0, 21.0, 70.0]}
    assert table.write(batch, mode="update") == 4
    got = stored(table)
    assert got["a"] == [(1, 1.0), (2, 20.0), (2, 21.0), (3, 3.2), (4, 4.3)]
    assert got["b"] == [(1, 1.0), (2, 2.1), (3, 30.0), (4, 4.3)]
    assert got["c"] == [(7, 70.0)]


def test_a_refused_update_changes_nothing(tmp_path):
    path = str(tmp_path / "t")
    table = make(path, {"a": [1, 2, 3, 4]})
    before, log = stored(table), log_size(path)
    bad = [
        ({"t": [3, 2], "s": ["a", "a"], "v": [1.0, 2.0]}, "out of time order"),
        ({"t": [2, 3], "s": ["a", "a"], "v": [1.0, float("nan")]}, "NaN"),
        ({"t": [2], "s": ["a"]}, "missing column 'v'"),
    ]
    for batch, message in bad:
        with pytest.raises(ValueError, match=message):
            table.update(batch, allow_nan=False)
    assert stored(table) == before and log_size(path) == log


UPDATER = """
    import sys
    import vireo
    table = vireo.open(sys.argv[1])
    table.update({"t": [2, 3], "s": ["a", "a"], "v": [200.0, 300.0]})
    print("updated", flush=True)
"""


@pytest.mark.parametrize("where", ["object", "process"])
def test_update_moves_rows_another_writer_committed_after_it_last_looked(tmp_path, where):
    path = str(tmp_path / "t")
    table = make(path, {"a": [1, 2, 3, 4]})
    reader = vireo.open(path)
    assert len(reader.read()) == 4
    # Another writer adds rows after the window, then this object updates it:
    # the rows it never saw move with the others.
    vireo.open(path).write(data("a", [5, 6], shift=0.5))
    if where == "object":
        table.update({"t": [2, 3], "s": ["a", "a"], "v": [200.0, 300.0]})
    else:
        assert run_python(UPDATER, path).stdout.strip() == "updated"
    want = [(1, 1.0), (2, 200.0), (3, 300.0), (4, 4.3), (5, 5.5), (6, 6.6)]
    for t in (table, reader, vireo.open(path)):
        assert stored(t)["a"] == want


# ---------------------------------------------------------------------------
# delete

DELETE_CASES = [
    # (delete's arguments, rows removed, what stays of a and b)
    (dict(tags={"s": "a"}), 6, {"b": [1, 2, 3]}),
    (dict(tags={"s": "a"}, start=2, end=3), 3, {"a": [1, 4, 5], "b": [1, 2, 3]}),
    (dict(start=3), 4, {"a": [1, 2, 2], "b": [1, 2]}),
    (dict(end=2), 5, {"a": [3, 4, 5], "b": [3]}),
    (dict(start=2, end=2, include_end=False), 0, {"a": [1, 2, 2, 3, 4, 5], "b": [1, 2, 3]}),
    (dict(start=2, include_start=False, end=4), 3, {"a": [1, 2, 2, 5], "b": [1, 2]}),
    (dict(tags={"s": ["a", "b"]}, start=0, end=99), 9, {}),
    (dict(tags={"s": "zzz"}), 0, {"a": [1, 2, 2, 3, 4, 5], "b": [1, 2, 3]}),
    ({}, 9, {}),
]


@pytest.mark.parametrize("args, removed, left", DELETE_CASES,
                         ids=["combination", "middle", "from", "until", "empty-range",
                              "excluded-start", "everything-by-range", "unknown-value",
                              "no-arguments"])
def test_delete_removes_what_read_would_give(tmp_path, args, removed, left):
    path = str(tmp_path / "t")
    table = make(path, {"a": [1, 2, 2, 3, 4, 5], "b": [1, 2, 3]})
    full = stored(table)
    chosen = table.read(**args, output="numpy")
    gone = set(zip(chosen["s"], chosen["t"].tolist(), chosen["v"].round(6).tolist()))
    assert table.delete(**args) == removed == len(gone)
    kept = {s: [row for row in rows if (s, *row) not in gone] for s, rows in full.items()}
    assert stored(table) == {s: rows for s, rows in kept.items() if rows}
    assert {s: [t for t, _ in rows] for s, rows in stored(table).items()} == left
    assert len(table.read(**args)) == 0
    # The index still finds rows by time.
    for s, times in left.items():
        assert table.read(tags={"s": s}, start=times[-1])["t"].tolist()[-1] == times[-1]
    for t in (table, vireo.open(path)):
        assert set(t.tags()["s"]) == set(left)
        assert t.info().combinations == len(left)
        assert t.info().rows == sum(map(len, left.values()))
    assert check_table(path).ok


def test_a_deleted_combination_is_gone_everywhere_and_can_come_back(tmp_path):
    root = tmp_path / "root"
    path = str(root / "t")
    table = make(path, {"a": [1, 2], "b": [3]})
    assert table.delete(tags={"s": "a"}) == 2
    table.close()  # the checkpoint folds the cut into the files
    assert os.path.getsize(os.path.join(path, "sub,s=a", "t.bin")) == 0
    listed = vireo.list_tables(str(root))
    assert (listed["combinations"].tolist(), listed["rows"].tolist()) == ([1], [1])
    table = vireo.open(path)
    assert table.tags()["s"].tolist() == ["b"]
    assert table.head(5)["s"].tolist() == ["b"]
    assert str(table.info()).count("1 tag combination, 1 rows") == 1
    assert run_vireo("info", path).stdout.count("1 tag combination,") == 1
    # A write to the combination brings it back, with only its new rows.
    table.write(data("a", [0]))
    assert stored(table)["a"] == [(0, 0.0)]
    assert table.info().combinations == 2
    assert check_table(path).ok


def test_a_refused_delete_changes_nothing(tmp_path):
    path = str(tmp_path / "t")
    table = make(path, {"a": [1, 2, 3]})
    before, log = stored(table), log_size(path)
    for args, error, message in [
            (dict(tags={"host": "a"}), ValueError, "not a tag column"),
            (dict(start="not a time"), ValueError, "start"),
            (dict(tags={"s": 1}), TypeError, "values are strings"),
            (dict(include_end="yes"), TypeError, "include_end"),
    ]:
        with pytest.raises(error, match=message):
            table.delete(**args)
    assert stored(table) == before and log_size(path) == log


DELETER = """
    import sys
    import vireo
    table = vireo.open(sys.argv[1])
    print(table.delete(tags={"s": "a"}, start=2, end=3), flush=True)
"""


@pytest.mark.parametrize("where", ["object", "process"])
def test_delete_keeps_rows_another_writer_committed_after_it_last_looked(tmp_path, where):
    path = str(tmp_path / "t")
    table = make(path, {"a": [1, 2, 3, 4]})
    reader = vireo.open(path)
    assert len(reader.read()) == 4
    vireo.open(path).write(data("a", [5, 6], shift=0.5))
    if where == "object":
        assert table.delete(tags={"s": "a"}, start=2, end=3) == 2
    else:
        assert run_python(DELETER, path).stdout.strip() == "2"
    want = [(1, 1.0), (4, 4.3), (5, 5.5), (6, 6.6)]
    for t in (table, reader, vireo.open(path)):
        assert stored(t)["a"] == want


def test_rows_moved_in_the_log_survive_checkpoints_and_reopening(tmp_path):
    path = str(tmp_path / "t")
    table = make(path, {"a": list(range(1000))})
    table.close()
    table = vireo.open(path)
    table.delete(tags={"s": "a"}, start=100, end=199)
    table.update(data("a", [500, 501], shift=0.25))
    want = stored(table)["a"]
    assert [t for t, _ in want] == [*range(100), *range(200, 502), *range(502, 1000)]
    # Another process reads what the log holds; then a checkpoint folds it.
    reader = run_python("""
        import sys, vireo
        print(len(vireo.open(sys.argv[1]).read()), flush=True)
    """, path)
    assert reader.stdout.strip() == str(len(want))
    table.raw.checkpoint()
    assert os.path.getsize(os.path.join(path, "sub,s=a", "t.bin")) == 8 * len(want)
    assert stored(vireo.open(path))["a"] == want
    assert check_table(path).ok


# ---------------------------------------------------------------------------
# vireo delete


def test_vireo_delete_with_yes_and_json(tmp_path):
    path = str(tmp_path / "t")
    make(path, {"a": [1, 2, 3], "b": [1]})
    done = run_vireo("delete", path, "--tag", "s=a", "--start", "2", "--yes", "--json")
    assert done.returncode == 0, done.stderr
    assert '"rows_deleted": 2' in done.stdout
    assert stored(vireo.open(path)) == {"a": [(1, 1.0)], "b": [(1, 1.0)]}
    bad = run_vireo("delete", path, "--tag", "host=a", "--yes")
    assert bad.returncode == 2 and "not a tag column" in bad.stderr
    unsaid = run_vireo("delete", path, "--yes")
    assert unsaid.returncode == 2 and "--all" in unsaid.stderr
    assert len(vireo.open(path).read()) == 2
    assert run_vireo("delete", path, "--all", "--yes").returncode == 0
    assert len(vireo.open(path).read()) == 0


def answered_on_a_terminal(args, answer):
    """Runs `python -m vireo ARGS` with stdin and stderr on a terminal that
    types `answer`; returns (what the terminal showed, the exit status)."""
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "vireo", *args], stdin=terminal,
                            stdout=subprocess.PIPE, stderr=terminal)
    os.close(terminal)
    shown = b""
    while b"[y/N]" not in shown:
        chunk = os.read(controller, 4096)
        assert chunk, shown
        shown += chunk
    os.write(controller, answer.encode() + b"\n")
    proc.communicate(timeout=60)
    os.close(controller)
    return shown.decode(), proc.returncode


@pytest.mark.parametrize("answer, status, left", [("n", 3, 2), ("", 3, 2), ("y", 0, 0)])
def test_vireo_delete_asks_on_a_terminal(tmp_path, answer, status, left):
    path = str(tmp_path / "t")
    make(path, {"a": [1, 2], "b": [1]})
    shown, code = answered_on_a_terminal(["delete", path, "--tag", "s=a"], answer)
    assert "delete 2 rows (s=a) from" in shown
    assert code == status
    assert len(vireo.open(path).read(tags={"s": "a"})) == left
