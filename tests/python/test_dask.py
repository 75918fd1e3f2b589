"""vireo.dask.read: a table as a Dask DataFrame, against table.read, under
the threaded, multiprocessing and distributed schedulers, and while another
process writes to the table."""

import os
import subprocess
import sys
import textwrap

import dask
import numpy as np
import pandas as pd
import pytest

import vireo
import vireo.dask
import vireo_cc
from conftest import QUOTES_T0, freeze_tree, tree_changes


def expected(table, columns=None, partition="tags", **filters):
    """What compute() must give: table.read's rows; for time windows sorted
    by time (combinations in read order among equal times) and indexed by
    it."""
    time = table.schema.time
    names = list(table.schema.columns if columns is None else columns)
    if partition == "tags":
        return table.read(names, **filters)
    frame = table.read(names + ([time] if time not in names else []), **filters)
    frame = frame.take(np.argsort(frame[time].to_numpy(), kind="stable"))
    return frame.set_index(time)


def computed(frame, **options):
    """compute(); partitions by tag each count their rows from 0, so their
    concatenation is renumbered as table.read numbers its rows."""
    result = frame.compute(**options)
    return result if result.index.name is not None else result.reset_index(drop=True)


CASES = [
    pytest.param(None, {}, id="everything"),
    pytest.param(["price", "symbol"], {}, id="columns-without-time"),
    pytest.param(["t", "venue", "volume"], {"tags": {"symbol": ["AAPL", "GOOG"]}},
                 id="columns-and-tag-filter"),
    pytest.param(["t", "symbol", "venue", "size", "count", "flag"],
                 {"start": "2026-01-03", "end": QUOTES_T0 + pd.Timedelta("2D")},
                 id="time-range"),
    pytest.param(None, {"tags": {"venue": "XNYS"}, "start": "2026-01-02 12:00:00.5"},
                 id="tag-and-start"),
]


@pytest.mark.parametrize("partition", ["tags", "6h", "1D", "MS"])
@pytest.mark.parametrize("columns,filters", CASES)
def test_compute_equals_read(quotes_table, partition, columns, filters):
    frame = vireo.dask.read(quotes_table.path, columns, partition=partition, **filters)
    want = expected(quotes_table, columns, partition, **filters)
    # The frame's meta has the dtypes (categories included) of the result.
    pd.testing.assert_series_equal(frame.dtypes, want.dtypes)
    assert frame._meta.index.dtype == want.index.dtype
    got = computed(frame, scheduler="threads")
    pd.testing.assert_frame_equal(got, want)
    combos = quotes_table.read(["symbol", "venue"], **filters).drop_duplicates()
    if partition == "tags":
        assert frame.npartitions == len(combos)
        assert not frame.known_divisions
    else:
        assert frame.known_divisions
        assert frame.divisions[0] == want.index[0] if "start" not in filters else \
            frame.divisions[0] == pd.Timestamp(filters["start"], tz="UTC")
        assert frame.divisions[-1] == want.index[-1] if "end" not in filters else \
            frame.divisions[-1] == pd.Timestamp(filters["end"])


@pytest.mark.parametrize("partition,count", [("6h", 13), ("1D", 4), ("MS", 1)])
def test_windows_hold_their_divisions(quotes_table, partition, count):
    frame = vireo.dask.read(quotes_table.path, ["price"], partition=partition)
    assert frame.npartitions == count
    bounds = frame.divisions
    if partition == "6h":
        # Inner bounds fall on the frequency, the outer ones on the data.
        assert all(b.hour % 6 == 0 and b.minute == 0 for b in bounds[1:-1])
    for i in range(frame.npartitions):
        part = frame.partitions[i].compute(scheduler="sync")
        assert part.index.is_monotonic_increasing
        if len(part):
            assert bounds[i] <= part.index[0]
            assert part.index[-1] < bounds[i + 1] or \
                (i == frame.npartitions - 1 and part.index[-1] == bounds[-1])
    # Operations on the time index use the divisions: a slice reads only the
    # partitions it touches.
    window = frame.loc["2026-01-03 01:00":"2026-01-03 05:00"]
    assert window.npartitions == 1 if partition == "6h" else window.npartitions >= 1
    want = expected(quotes_table, ["price"], "1D").loc["2026-01-03 01:00":"2026-01-03 05:00"]
    pd.testing.assert_frame_equal(window.compute(scheduler="sync"), want)


NEW_COMBINATION = textwrap.dedent("""
    import sys, vireo
    table = vireo.open(sys.argv[1])
    row = table.read(tags={"symbol": "AAPL"}, last_n=1)
    row["symbol"] = "NEW"
    table.write(row)
""")


@pytest.mark.parametrize("partition", ["tags", "1D"])
def test_a_frame_reads_the_table_as_it_was_built(quotes_table, partition):
    """Rows appended after read() to the frame's combinations (at its last
    time and after it, within its range) by another object, and a new
    combination from another process, are in no compute of the frame; a
    frame built afterwards has them."""
    end = QUOTES_T0 + pd.Timedelta("4D")
    frame = vireo.dask.read(quotes_table.path, partition=partition, end=end)
    want = expected(quotes_table, None, partition, end=end)
    last = quotes_table.read(tags={"symbol": "MSFT"}, last_n=1)
    later = last.assign(t=last["t"] + pd.Timedelta("1h"))
    vireo.open(quotes_table.path).write(pd.concat([last, later]))
    subprocess.run([sys.executable, "-c", NEW_COMBINATION, quotes_table.path], check=True)
    for scheduler in ("sync", "threads"):
        pd.testing.assert_frame_equal(computed(frame, scheduler=scheduler), want)
    rebuilt = computed(vireo.dask.read(quotes_table.path, partition=partition, end=end),
                       scheduler="sync")
    new = quotes_table.read(tags={"symbol": "NEW"})
    assert len(new) > 0 and len(rebuilt) == len(want) + 2 * len(last) + len(new)


def test_a_frame_whose_rows_were_replaced_refuses_to_read_them(quotes_table):
    """A truncating write by another object cuts rows of MSFT after read()
    (and its close() checkpoints the cut into the files): its partitions
    raise, the others read as they were."""
    frame = vireo.dask.read(quotes_table.path, partition="tags")
    combos = [tuple(c) for c in quotes_table.tags()[["symbol", "venue"]].to_numpy()]
    last = quotes_table.read(tags={"symbol": "MSFT"}, last_n=1)
    with vireo.open(quotes_table.path) as writer:
        writer.write(last, mode="truncate_overlap")
    assert os.path.getsize(os.path.join(quotes_table.path, "COMMITS.log")) == 16  # folded
    with pytest.raises(vireo_cc.ViewChangedError, match="build the frame again"):
        frame.compute(scheduler="sync")
    for i, (symbol, _venue) in enumerate(combos):
        if symbol == "MSFT":
            with pytest.raises(vireo_cc.ViewChangedError):
                frame.partitions[i].compute(scheduler="sync")
            continue
        part = frame.partitions[i].compute(scheduler="sync")
        want = quotes_table.read(tags=dict(zip(("symbol", "venue"), combos[i])))
        pd.testing.assert_frame_equal(part, want.astype(part.dtypes.to_dict()))


def test_each_tag_partition_is_one_combination(quotes_table):
    frame = vireo.dask.read(quotes_table.path, partition="tags", start="2026-01-03")
    combos = quotes_table.tags()
    assert frame.npartitions == len(combos)
    for i, (symbol, venue) in enumerate(zip(combos["symbol"], combos["venue"])):
        part = frame.partitions[i].compute(scheduler="sync")
        alone = quotes_table.read(tags={"symbol": symbol, "venue": venue}, start="2026-01-03")
        assert isinstance(part.index, pd.RangeIndex) and part.index.start == 0
        assert list(part.columns) == list(alone.columns)
        for name in part.columns:
            np.testing.assert_array_equal(np.asarray(part[name], dtype=object),
                                          np.asarray(alone[name], dtype=object))
        # Every partition shares the frame's categories.
        assert list(part["symbol"].cat.categories) == ["AAPL", "GOOG", "MSFT"]


@pytest.mark.parametrize("partition", ["tags", "1D"])
def test_only_the_columns_a_computation_needs_are_read(quotes_table, monkeypatch, partition):
    frame = vireo.dask.read(quotes_table.path, partition=partition)
    want = quotes_table.read().groupby("symbol", observed=True).price.max()
    asked = []
    real = vireo.TimeSeriesTable._query

    def query(self, names, *args, **kwargs):
        asked.append(list(names))
        return real(self, names, *args, **kwargs)
    monkeypatch.setattr(vireo.TimeSeriesTable, "_query", query)
    got = frame.groupby("symbol", observed=True).price.max().compute(scheduler="sync")
    pd.testing.assert_series_equal(got.sort_index(), want.sort_index())
    # Time windows also read the time (their index) and every tag column
    # (to keep only the frame's tag combinations).
    extra = [] if partition == "tags" else ["venue", "t"]
    assert asked and all(sorted(a) == sorted(["symbol", "price", *extra]) for a in asked), asked


def test_per_tag_aggregation(quotes_table):
    frame = vireo.dask.read(quotes_table.path, ["symbol", "venue", "price"])
    got = frame.groupby(["symbol", "venue"], observed=True).price.agg(["mean", "max"])
    whole = quotes_table.read(["symbol", "venue", "price"])
    want = whole.groupby(["symbol", "venue"], observed=True).price.agg(["mean", "max"])
    pd.testing.assert_frame_equal(got.compute(scheduler="threads").sort_index(),
                                  want.sort_index())


@pytest.mark.parametrize("partition", ["tags", "1h"])
@pytest.mark.parametrize("filters", [
    pytest.param({"tags": {"symbol": "NONE"}}, id="no-combination"),
    pytest.param({"start": "2030-01-01"}, id="after-every-row"),
    pytest.param({"start": "2026-01-03", "end": "2026-01-02"}, id="start-after-end"),
])
def test_nothing_to_read(quotes_table, partition, filters):
    frame = vireo.dask.read(quotes_table.path, partition=partition, **filters)
    got = computed(frame, scheduler="sync")
    want = expected(quotes_table, None, partition, **filters)
    assert len(got) == 0
    pd.testing.assert_series_equal(got.dtypes, want.dtypes)


def test_empty_table(tmp_path):
    table = vireo.create(str(tmp_path / "empty"), tags=["symbol"], values={"price": "float64"})
    for partition in ("tags", "1D"):
        got = computed(vireo.dask.read(table.path, partition=partition), scheduler="sync")
        assert len(got) == 0
        assert str(got.dtypes["price"]) == "float64"


def test_int64_times_with_integer_windows(tmp_path):
    table = vireo.create(str(tmp_path / "ticks"), tags=["k"], values={"v": "int64"},
                         timestamps="int64")
    n = 1000
    table.write({"t": np.arange(n) * 7, "k": np.where(np.arange(n) % 3, "a", "b"),
                 "v": np.arange(n)})
    frame = vireo.dask.read(table.path, partition=1000)
    assert frame.divisions[0] == 0 and frame.divisions[-1] == 7 * (n - 1)
    assert all(d % 1000 == 0 for d in frame.divisions[1:-1])
    pd.testing.assert_frame_equal(frame.compute(scheduler="threads"),
                                  expected(table, None, 1000))


@pytest.mark.parametrize("kwargs,error,message", [
    ({"partition": "fortnightly"}, ValueError, "expected 'tags' or a pandas frequency"),
    ({"partition": 5}, ValueError, "expected 'tags' or a pandas frequency"),
    ({"partition": "1ns"}, ValueError, "more than 100,000 partitions"),
    ({"columns": ["t", "nope"]}, vireo.ColumnNotFoundError, "no column 'nope'"),
    ({"tags": {"nope": "x"}}, vireo.ColumnNotFoundError, "'nope' is not a tag column"),
    ({"start": "yesterday-ish"}, ValueError, "start='yesterday-ish' is not a time"),
], ids=["unknown-frequency", "integer-on-datetimes", "too-many-windows", "unknown-column",
        "unknown-tag", "bad-start"])
def test_refused_arguments(quotes_table, kwargs, error, message):
    with pytest.raises(error, match=message):
        vireo.dask.read(quotes_table.path, **kwargs)


def test_missing_table(tmp_path):
    with pytest.raises(FileNotFoundError):
        vireo.dask.read(str(tmp_path / "nothing"))
    assert not os.path.exists(tmp_path / "nothing")


def test_processes_scheduler_reads_without_writing(quotes_table):
    frozen = freeze_tree(quotes_table.path)
    for partition in ("tags", "1D"):
        frame = vireo.dask.read(quotes_table.path, ["t", "symbol", "venue", "price"],
                                partition=partition, start="2026-01-02 18:00")
        got = computed(frame, scheduler="processes", num_workers=2)
        pd.testing.assert_frame_equal(got, expected(quotes_table, ["t", "symbol", "venue",
                                                                   "price"], partition,
                                                    start="2026-01-02 18:00"))
    assert tree_changes(quotes_table.path, frozen) == []


def test_distributed_cluster(quotes_table):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        for partition in ("tags", "6h"):
            frame = vireo.dask.read(quotes_table.path, partition=partition,
                                    tags={"venue": "XNAS"})
            got = client.compute(frame).result(timeout=120)
            if partition == "tags":
                got = got.reset_index(drop=True)
            pd.testing.assert_frame_equal(got, expected(quotes_table, None, partition,
                                                        tags={"venue": "XNAS"}))
        frame = vireo.dask.read(quotes_table.path, ["symbol", "volume"])
        total = client.compute(frame.groupby("symbol", observed=True).volume.sum())
        want = quotes_table.read(["symbol", "volume"]).groupby("symbol", observed=True)
        pd.testing.assert_series_equal(total.result(timeout=120).sort_index(),
                                       want.volume.sum().sort_index())
        # Both workers took part.
        assert len(client.scheduler_info()["workers"]) == 2


# ---------------------------------------------------------------------------
# Reading while another process writes

BATCH = 50          # rows per combination per append
SYMBOLS = ["A", "B", "C"]
MAX_BATCHES = 1000

WRITER = textwrap.dedent("""
    import select, sys
    import numpy as np, pandas as pd, vireo
    table = vireo.open(sys.argv[1])
    batch, size, symbols = 0, int(sys.argv[2]), sys.argv[3].split(",")
    while batch < int(sys.argv[4]):
        rows = batch * size + np.arange(size)
        table.write(pd.DataFrame({
            "t": np.tile(rows, len(symbols)) * 10**9,
            "symbol": np.repeat(symbols, size),
            "row": np.tile(rows, len(symbols)).astype(np.int32),
            "batch": np.full(size * len(symbols), batch, np.int32)}))
        batch += 1
        if batch == 1:
            print("ready", flush=True)
        if select.select([sys.stdin], [], [], 0)[0]:
            break
    print(batch, flush=True)
""")


def _check_committed(part, partition, window):
    """Each combination's rows in a partition: row numbers without a gap,
    ending where the window ends or on a whole appended batch."""
    frame = part.reset_index()
    for symbol, rows in frame.groupby("symbol", observed=True)["row"]:
        rows = rows.to_numpy()
        if partition == "tags":
            assert rows[0] == 0
        assert np.array_equal(rows, np.arange(rows[0], rows[0] + len(rows))), symbol
        end = rows[-1] + 1
        window_end = None if window is None else window[1] // 10**9
        assert end % BATCH == 0 or end == window_end, (symbol, end, window)
    assert np.array_equal(frame["batch"].to_numpy(), frame["row"].to_numpy() // BATCH)


@pytest.mark.parametrize("partition", ["tags", "1h"])
def test_each_partition_sees_a_committed_state(tmp_path, partition):
    path = str(tmp_path / "live")
    vireo.create(path, tags=["symbol"], values={"row": "int32", "batch": "int32"},
                 timestamps="int64")
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, str(BATCH), ",".join(SYMBOLS), str(MAX_BATCHES)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        table = vireo.open(path)
        width = 3600 * 10**9 if partition == "1h" else None
        first_rows = table.info().rows
        reads = 0
        # Read until the writer has stored more batches while we read.
        while reads < 3 or table.info().rows < first_rows + 2 * BATCH * len(SYMBOLS):
            assert reads < 200, "the writer made no progress"
            frame = vireo.dask.read(path, partition=width or "tags",
                                    end=MAX_BATCHES * BATCH * 10**9)
            bounds = frame.divisions
            parts = []
            for i in range(frame.npartitions):
                parts.append(frame.partitions[i].compute(scheduler="sync"))
                window = None if width is None else (bounds[i], bounds[i + 1])
                _check_committed(parts[-1], partition, window)
            # Every partition and every compute read the one state pinned.
            pd.testing.assert_frame_equal(frame.compute(scheduler="sync"), pd.concat(parts))
            reads += 1
    finally:
        rest, _ = writer.communicate("stop\n", timeout=120)
    assert writer.returncode == 0
    batches = int(rest.split()[-1])
    final = vireo.open(path).read()
    assert len(final) == batches * BATCH * len(SYMBOLS)
    with dask.config.set(scheduler="threads"):
        frame = vireo.dask.read(path, partition="tags")
        pd.testing.assert_frame_equal(computed(frame), final)
