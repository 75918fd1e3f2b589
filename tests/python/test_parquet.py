"""Parquet out and in: table.to_parquet, vireo.from_parquet, `vireo export`
and `vireo import`; DuckDB reading the exported datasets; datasets made by
other tools imported."""

import json
import os
import shutil

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import vireo
from vireo import api
from vireo.parquet import DataError
from conftest import (QUOTE_VALUES, QUOTES_T0, make_quotes, plain, run_isolated,
                      run_on_terminal, run_vireo, snapshot)

VALUES = list(QUOTE_VALUES)


def hive(path):
    """The dataset at `path` read back by pyarrow with hive partitioning,
    as plain columns (tags as strings) sorted as table.read sorts rows."""
    frame = ds.dataset(str(path), format="parquet", partitioning="hive").to_table().to_pandas()
    for name in ("symbol", "venue"):
        if name in frame:
            frame[name] = frame[name].astype(str)
    keys = [k for k in ("symbol", "venue") if k in frame]
    return frame.sort_values(keys + ["t"], kind="stable").reset_index(drop=True)


def files_under(path):
    return sorted(os.path.relpath(os.path.join(d, f), path)
                  for d, _, names in os.walk(path) for f in names)


# ---------------------------------------------------------------------------
# Export, read by DuckDB


@pytest.mark.parametrize("coerce,time_type", [("ns", "TIMESTAMPTZ_NS"),
                                              ("us", "TIMESTAMP WITH TIME ZONE")])
def test_duckdb_reads_exactly_what_read_gives(quotes_table, tmp_path, coerce, time_type):
    out = str(tmp_path / "quotes_parquet")
    summary = quotes_table.to_parquet(out, coerce_timestamps=coerce)
    whole = quotes_table.read()
    assert (summary.rows, summary.files, summary.partition_by) == \
        (len(whole), 6, ("symbol", "venue"))
    assert summary.bytes == sum(os.path.getsize(os.path.join(out, f))
                                for f in files_under(out))
    con = duckdb.connect()
    source = f"read_parquet('{out}/**/*.parquet', hive_partitioning=true)"
    types = {row[0]: row[1] for row in con.sql(f"describe select * from {source}").fetchall()}
    assert types == {"t": time_type, "symbol": "VARCHAR", "venue": "VARCHAR",
                     "price": "DOUBLE", "size": "FLOAT", "count": "INTEGER",
                     "flag": "TINYINT", "volume": "BIGINT"}

    # Every row, every value.
    rows = con.sql(f"select symbol, venue, epoch_ns(t) as t, {', '.join(VALUES)} from {source} "
                   "order by symbol, venue, t").fetchnumpy()
    for name in ("symbol", "venue"):
        assert list(rows[name]) == list(whole[name].astype(str))
    np.testing.assert_array_equal(rows["t"], whole["t"].array.asi8)
    for name in VALUES:
        assert rows[name].dtype == whole[name].dtype, name
        np.testing.assert_array_equal(rows[name], whole[name].to_numpy(), err_msg=name)

    # Aggregates per tag combination.
    got = con.sql(f"select symbol, venue, count(*) as n, sum(price) as price, "
                  f"sum(count) as count, sum(volume) as volume, epoch_ns(min(t)) as first, "
                  f"epoch_ns(max(t)) as last from {source} group by all order by all").df()
    groups = whole.groupby(["symbol", "venue"], observed=True)
    want = pd.DataFrame({"n": groups.size(), "price": groups.price.sum(),
                         "count": groups["count"].sum(), "volume": groups.volume.sum(),
                         "first": groups.t.min().array.asi8,
                         "last": groups.t.max().array.asi8}).reset_index()
    assert got[["symbol", "venue"]].values.tolist() == \
        want[["symbol", "venue"]].astype(str).values.tolist()
    np.testing.assert_array_equal(got["n"], want["n"])
    np.testing.assert_allclose(got["price"], want["price"], rtol=1e-12)
    for name in ("count", "volume", "first", "last"):
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)


def test_odd_tag_values_are_percent_encoded(tmp_path):
    table = vireo.create(str(tmp_path / "odd"), tags=["symbol"], values={"v": "float64"})
    symbols = ["a/b", "x y", "50%", "é", "k=v", "q?#&"]
    table.write({"t": np.arange(len(symbols)) * 10**9, "symbol": symbols,
                 "v": np.arange(len(symbols), dtype=float)})
    out = tmp_path / "odd_parquet"
    table.to_parquet(out)
    assert sorted(os.listdir(out)) == sorted([
        "symbol=a%2Fb", "symbol=x%20y", "symbol=50%25", "symbol=%C3%A9", "symbol=k%3Dv",
        "symbol=q%3F%23%26"])
    back = duckdb.sql(f"select symbol, v from read_parquet('{out}/**/*.parquet', "
                      "hive_partitioning=true) order by v").fetchall()
    assert back == [(s, float(i)) for i, s in enumerate(symbols)]
    assert sorted(hive(out)["symbol"]) == sorted(symbols)


def test_files_and_row_groups_are_bounded(tmp_path):
    table = vireo.create(str(tmp_path / "long"), tags=["symbol"], values={"v": "int64"})
    n = 300_000
    table.write({"t": np.arange(n, dtype=np.int64) * 1000, "symbol": "AAPL",
                 "v": np.arange(n)})
    out = str(tmp_path / "long_parquet")
    summary = table.to_parquet(out, max_rows_per_file=200_000)
    files = files_under(out)
    assert files == ["symbol=AAPL/part-0.parquet", "symbol=AAPL/part-1.parquet"]
    assert summary.files == 2
    seen, values = [], []
    for name in files:
        meta = pq.ParquetFile(os.path.join(out, name)).metadata
        seen.append((meta.num_rows, [meta.row_group(i).num_rows
                                     for i in range(meta.num_row_groups)]))
        values.append(pq.read_table(os.path.join(out, name), columns=["v"]).column("v"))
    assert seen == [(200_000, [128 * 1024, 200_000 - 128 * 1024]), (100_000, [100_000])]
    # In time order within and across the files.
    assert np.array_equal(np.concatenate([c.to_numpy() for c in values]), np.arange(n))


@pytest.mark.parametrize("partition_by,layout,files", [
    (None, "symbol=AAPL/venue=XNAS/part-0.parquet", 6),
    (["venue"], "venue=XNAS/part-0.parquet", 2),
    (["venue", "symbol"], "venue=XNAS/symbol=AAPL/part-0.parquet", 6),
    ([], "part-0.parquet", 1),
], ids=["every-tag", "one-tag", "tags-reordered", "flat"])
def test_partition_by(quotes_table, tmp_path, partition_by, layout, files):
    out = tmp_path / "out"
    summary = quotes_table.to_parquet(out, partition_by=partition_by)
    assert layout in files_under(out)
    assert summary.files == len(files_under(out)) == files
    back = hive(out)
    want = plain(quotes_table.read())
    pd.testing.assert_frame_equal(back[want.columns], want, check_dtype=False)
    # Each file holds whole combinations, each in time order.
    for name in files_under(out):
        frame = pq.read_table(os.path.join(out, name)).to_pandas()
        keys = [k for k in ("symbol", "venue") if k in frame]
        for _, rows in (frame.groupby(keys, observed=True) if keys else [((), frame)]):
            assert rows["t"].is_monotonic_increasing


def test_choices_of_rows_and_columns_are_pushed_down(quotes_table, tmp_path):
    choice = dict(columns=["t", "symbol", "price", "flag"], tags={"venue": "XNAS"},
                  start="2026-01-03", end=QUOTES_T0 + pd.Timedelta("36h"))
    out = tmp_path / "some"
    summary = quotes_table.to_parquet(out, **choice)
    want = plain(quotes_table.read(**choice))
    assert summary.rows == len(want) and summary.partition_by == ("symbol",)
    pd.testing.assert_frame_equal(hive(out)[want.columns], want, check_dtype=False)


@pytest.mark.parametrize("kwargs,error,message", [
    ({"partition_by": ["price"]}, vireo.ColumnNotFoundError, "'price' is not a tag column"),
    ({"columns": ["t", "price"], "partition_by": ["symbol"]}, ValueError,
     "'symbol' is not among the exported columns"),
    ({"coerce_timestamps": "ms"}, ValueError, "coerce_timestamps='ms'"),
    ({"max_rows_per_file": 0}, ValueError, "max_rows_per_file"),
    ({"columns": ["nope"]}, vireo.ColumnNotFoundError, "no column 'nope'"),
], ids=["partition-by-value", "partition-by-unexported", "unit", "file-rows", "column"])
def test_refused_export_arguments(quotes_table, tmp_path, kwargs, error, message):
    with pytest.raises(error, match=message):
        quotes_table.to_parquet(tmp_path / "out", **kwargs)
    assert os.listdir(tmp_path) == ["quotes"]


# ---------------------------------------------------------------------------
# Export: never a partial dataset under the name


def test_existing_output_and_overwrite(quotes_table, tmp_path):
    out = tmp_path / "out"
    out.mkdir()  # an empty directory is taken
    quotes_table.to_parquet(out, tags={"symbol": "AAPL"})
    before = snapshot(out)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        quotes_table.to_parquet(out)
    assert snapshot(out) == before
    summary = quotes_table.to_parquet(out, overwrite=True, tags={"symbol": "MSFT"})
    assert set(hive(out)["symbol"]) == {"MSFT"} and summary.files == 2
    # Something that is not a dataset is never replaced.
    (out / "notes.txt").write_text("mine")
    before = snapshot(out)
    with pytest.raises(FileExistsError, match="other things than a Parquet dataset"):
        quotes_table.to_parquet(out, overwrite=True)
    assert snapshot(out) == before
    assert sorted(os.listdir(tmp_path)) == ["out", "quotes"]


def test_a_refused_export_leaves_nothing(tmp_path):
    table = vireo.create(str(tmp_path / "ns"), tags=["symbol"], values={"v": "float64"})
    table.write({"t": np.array([1_000, 2_000, 2_500], np.int64) + 10**18,
                 "symbol": ["A", "B", "B"], "v": [1.0, 2.0, 3.0]})
    with pytest.raises(DataError, match="column 't'.*coerce_timestamps='us'"):
        table.to_parquet(tmp_path / "out", coerce_timestamps="us")
    assert os.listdir(tmp_path) == ["ns"]


@pytest.mark.parametrize("when", ["reading", "before-rename"])
def test_a_crash_while_exporting_leaves_no_dataset(quotes_table, tmp_path, when):
    out = str(tmp_path / "out")

    def export_then_die():
        from vireo import parquet
        calls = [0]
        real = api.TimeSeriesTable.read

        def read(self, *args, **kwargs):
            calls[0] += 1
            if calls[0] == 5:  # while reading the fourth combination
                os._exit(3)
            return real(self, *args, **kwargs)
        if when == "reading":
            api.TimeSeriesTable.read = read
        else:
            parquet._replace_dir = lambda *args: os._exit(3)
        vireo.open(quotes_table.path).to_parquet(out, max_rows_per_file=100)

    outcome = run_isolated(export_then_die, timeout=120)
    assert outcome.death == "exited with status 3 without reporting (a sanitizer report or " \
                            "an abort?)"
    assert not os.path.exists(out)
    # What a crash leaves is hidden (readers of the parent directory skip
    # it) and says what it is.
    left = [n for n in os.listdir(tmp_path) if n != "quotes"]
    assert all(name.startswith(".out.vireo-export-") for name in left)
    if when == "before-rename":
        rows = quotes_table.tags()["rows"].to_numpy()
        assert len(files_under(tmp_path / left[0])) == int(np.sum(-(-rows // 100)))
    assert ds.dataset(str(tmp_path), format="parquet", exclude_invalid_files=True).files == []


@pytest.mark.parametrize("swap", [True, False], ids=["swap", "two-renames"])
def test_an_overwrite_cut_at_every_step_leaves_a_whole_dataset(quotes_table, tmp_path, swap):
    out = str(tmp_path / "out")
    quotes_table.to_parquet(out, tags={"symbol": "AAPL"})
    old = snapshot(out)

    def overwrite_until(step):
        from vireo import parquet
        taken = [0]
        replacing = [False]

        def counted(real):
            def call(*args, **kwargs):
                taken[0] += replacing[0]
                if taken[0] == step:
                    os._exit(3)
                return real(*args, **kwargs)
            return call
        if not swap:
            parquet._exchange = lambda first, second: False
        parquet._exchange = counted(parquet._exchange)
        parquet._fsync_path = counted(parquet._fsync_path)
        parquet.os = type("os", (), {**vars(os), "rename": counted(os.rename)})
        parquet.shutil = type("shutil", (), {"rmtree": counted(shutil.rmtree)})
        before_replace = parquet._replace_dir

        def replace(staging, target):
            replacing[0] = True  # count only the steps of the replacement
            before_replace(staging, target)
        parquet._replace_dir = replace
        vireo.open(quotes_table.path).to_parquet(out, overwrite=True,
                                                 tags={"symbol": "MSFT"})
        return taken[0]

    step = 1
    while True:
        outcome = run_isolated(lambda: overwrite_until(step), timeout=120)
        if outcome.death is None:
            assert outcome.error is None, outcome
            break
        if swap:  # the name holds a whole dataset at every moment
            assert snapshot(out) == old or set(hive(out)["symbol"]) == {"MSFT"}, step
        # A later export finishes or cleans up, and refuses to overwrite.
        with pytest.raises(FileExistsError):
            vireo.open(quotes_table.path).to_parquet(out)
        assert snapshot(out) == old or set(hive(out)["symbol"]) == {"MSFT"}, step
        assert sorted(os.listdir(tmp_path)) == ["out", "quotes"], step
        quotes_table.to_parquet(out, overwrite=True, tags={"symbol": "AAPL"})
        step += 1
    assert step == (4 if swap else 8)
    assert set(hive(out)["symbol"]) == {"MSFT"}
    assert sorted(os.listdir(tmp_path)) == ["out", "quotes"]


# ---------------------------------------------------------------------------
# Import


@pytest.mark.parametrize("partition_by,coerce", [
    (None, "ns"), (None, "us"), ([], "ns"), (["venue"], "ns"),
], ids=["hive", "hive-us", "flat", "hive-one-tag"])
def test_an_exported_dataset_imports_back(quotes_table, tmp_path, partition_by, coerce):
    out = tmp_path / "out"
    quotes_table.to_parquet(out, partition_by=partition_by, coerce_timestamps=coerce)
    copy = str(tmp_path / "copy")
    summary = vireo.from_parquet(out, copy, time="t", tags=["symbol", "venue"])
    whole = quotes_table.read()
    assert summary.to_dict() == {"path": copy, "rows": len(whole), "source_rows": len(whole),
                                 "files": 6 if partition_by is None else
                                 {0: 1, 1: 2}[len(partition_by)], "created": True}
    table = vireo.open(copy)
    assert table.schema == quotes_table.schema
    pd.testing.assert_frame_equal(table.read(), whole)
    assert sorted(os.listdir(tmp_path)) == ["copy", "out", "quotes"]


def test_datasets_of_other_tools(tmp_path):
    """A hive dataset written by DuckDB (naive timestamps, narrow and
    unsigned integers, booleans, strings with nulls); types come from the
    Parquet schema."""
    out = tmp_path / "duck"
    duckdb.sql(f"""
        copy (select timestamp '2026-01-02 09:30' + to_microseconds(i * 1500) as ts,
                     ['AAPL', 'MSFT', 'GOOG'][i % 3 + 1] as symbol,
                     (i * 0.5)::double as price, (i % 300)::smallint as qty,
                     (i % 250)::utinyint as lot, (i % 2 = 0) as buy, i::float as f,
                     case when i % 5 = 0 then null else ['sun', 'rain'][i % 2 + 1] end
                         as weather
              from range(3000) r(i) order by ts)
        to '{out}' (format parquet, partition_by (symbol), per_thread_output false)""")
    summary = vireo.from_parquet(out, tmp_path / "t", time="ts", tags="symbol")
    assert summary.rows == 3000 and summary.files == 3
    table = vireo.open(tmp_path / "t")
    assert table.schema.value_types == {
        "price": "float64", "qty": "int32", "lot": "int32", "buy": "bool", "f": "float32",
        "weather": "str"}
    got = table.read(tags={"symbol": "MSFT"})
    i = np.arange(1, 3000, 3)
    np.testing.assert_array_equal(got["ts"].array.asi8,
                                  pd.Timestamp("2026-01-02 09:30").value + i * 1_500_000)
    np.testing.assert_array_equal(got["price"], i * 0.5)
    np.testing.assert_array_equal(got["qty"], i % 300)
    np.testing.assert_array_equal(got["lot"], i % 250)
    np.testing.assert_array_equal(got["buy"], i % 2 == 0)
    assert got["buy"].dtype == bool
    assert isinstance(got["weather"].dtype, pd.CategoricalDtype)
    np.testing.assert_array_equal(got["weather"].isna(), i % 5 == 0)
    np.testing.assert_array_equal(got["weather"].dropna().astype(str),
                                  np.where(i % 2 == 0, "sun", "rain")[i % 5 != 0])


def test_a_directory_of_files_in_natural_order(tmp_path):
    """part-2 comes before part-10; times in zones become UTC; integer tags
    become strings."""
    source = tmp_path / "files"
    source.mkdir()
    stamps = pd.date_range("2026-03-01", periods=12 * 50, freq="1s", tz="America/New_York")
    for k in range(12):
        part = stamps[k * 50:(k + 1) * 50]
        pq.write_table(pa.table({"when": pa.array(part, pa.timestamp("ms", tz="America/New_York")),
                                 "venue": pa.array(np.tile([7, 9], 25), pa.int16()),
                                 "v": pa.array(np.arange(k * 50, (k + 1) * 50), pa.int64())}),
                       source / f"part-{k}.parquet")
    (source / "_SUCCESS").write_text("")  # other tools' markers are skipped
    summary = vireo.from_parquet(source, tmp_path / "t", time="when", tags=["venue"],
                                 batch_rows=64)
    assert summary.rows == 600 and summary.files == 12
    table = vireo.open(tmp_path / "t")
    got = table.read()
    assert list(got["venue"].cat.categories) == ["7", "9"]
    np.testing.assert_array_equal(got["v"], np.r_[0:600:2, 1:600:2])
    assert got["t" if "t" in got else "when"].iloc[0] == stamps[0].tz_convert("UTC")


def test_import_appends_in_bounded_batches(quotes_table, tmp_path, monkeypatch):
    out = tmp_path / "out"
    quotes_table.to_parquet(out)
    sizes = []
    real = api.TimeSeriesTable.write

    def write(self, data, *args, **kwargs):
        sizes.append(len(data["t"]))
        return real(self, data, *args, **kwargs)
    monkeypatch.setattr(api.TimeSeriesTable, "write", write)
    vireo.from_parquet(out, tmp_path / "copy", time="t", tags=["symbol", "venue"],
                       batch_rows=100)
    assert sum(sizes) == len(quotes_table.read())
    assert max(sizes) < 200 and len(sizes) >= len(quotes_table.read()) // 200


def test_import_into_an_existing_table(quotes_table, tmp_path):
    whole = quotes_table.read()
    middle = QUOTES_T0 + pd.Timedelta("36h")
    quotes_table.to_parquet(tmp_path / "early", end=middle - pd.Timedelta("1us"))
    quotes_table.to_parquet(tmp_path / "late", start=middle)
    path = tmp_path / "copy"
    first = vireo.from_parquet(tmp_path / "early", path, time="t", tags=["symbol", "venue"])
    second = vireo.from_parquet(tmp_path / "late", path, time="t", tags=["symbol", "venue"])
    assert first.created and not second.created
    assert first.rows + second.rows == len(whole)
    pd.testing.assert_frame_equal(vireo.open(path).read(), whole)
    # Importing everything again: append refuses the older rows and keeps
    # the table; skip_overlap stores nothing new.
    before = snapshot(path)
    with pytest.raises(DataError, match="before the latest stored time"):
        vireo.from_parquet(tmp_path / "early", path, time="t", tags=["symbol", "venue"])
    assert snapshot(path) == before
    again = vireo.from_parquet(tmp_path / "late", path, time="t", tags=["symbol", "venue"],
                               mode="skip_overlap")
    assert again.rows == 0 and again.source_rows == second.rows
    pd.testing.assert_frame_equal(vireo.open(path).read(), whole)


def test_truncate_replaces_stored_rows_once_per_combination(quotes_table, tmp_path):
    """Modes other than append meet the stored rows with a combination's
    first batch; the import's later batches of it are appended."""
    quotes_table.to_parquet(tmp_path / "out", start="2026-01-04")
    stale = vireo.create(str(tmp_path / "copy"), tags=["symbol", "venue"], values=QUOTE_VALUES)
    stale.write(quotes_table.read(end="2026-01-04 12:00"))
    summary = vireo.from_parquet(tmp_path / "out", stale.path, time="t",
                                 tags=["symbol", "venue"], mode="truncate", batch_rows=50)
    want = quotes_table.read(start="2026-01-04")
    assert summary.rows == len(want)
    pd.testing.assert_frame_equal(vireo.open(stale.path).read(), want)


@pytest.mark.parametrize("make,kwargs,error,message", [
    ("quotes", {"time": "when"}, vireo.ColumnNotFoundError, "time column 'when' is not in"),
    ("quotes", {"tags": ["symbol", "nope"]}, vireo.ColumnNotFoundError,
     "tag column 'nope' is not in"),
    ("quotes", {"values": ["price", "nope"]}, vireo.ColumnNotFoundError,
     "value column 'nope' is not in"),
    ("nested", {}, ValueError,
     r"column 'lots': Parquet type list<.*> has no vireo value type.*values="),
    ("quotes", {"time": "price", "tags": ["symbol", "venue"]}, ValueError,
     "column 'price': Parquet type double is not a time"),
    ("quotes", {"mode": "sideways"}, ValueError, "mode='sideways'"),
    ("unordered", {}, DataError, r"part-1.parquet.*rows out of time order"),
    ("nulls", {"allow_nan": False}, DataError, r"column 'price': holds 1 missing value"),
    ("text", {}, ValueError, "cannot read as Parquet"),
    ("missing", {}, FileNotFoundError, "no such Parquet file or directory"),
    ("empty", {}, ValueError, "no Parquet files in this directory"),
], ids=["time", "tag", "value", "list-value", "time-type", "mode", "unordered", "nulls",
        "not-parquet", "missing", "empty-directory"])
def test_refused_imports_leave_no_table(quotes_table, tmp_path, make, kwargs, error, message):
    source = tmp_path / "source"
    if make == "quotes":
        quotes_table.to_parquet(source, partition_by=kwargs.pop("partition_by", None))
    elif make in ("unordered", "nulls"):
        source.mkdir()
        price = [1.0, None, 3.0] if make == "nulls" else [1.0, 2.0, 3.0]
        pq.write_table(pa.table({"t": pa.array([10, 20, 30], pa.timestamp("s")),
                                 "symbol": ["A", "A", "A"], "price": price}),
                       source / "part-0.parquet")
        pq.write_table(pa.table({"t": pa.array([5 if make == "unordered" else 35, 40],
                                               pa.timestamp("s")),
                                 "symbol": ["A", "A"], "price": [4.0, 5.0]}),
                       source / "part-1.parquet")
    elif make == "nested":
        source.mkdir()
        pq.write_table(pa.table({"t": pa.array([10], pa.timestamp("s")), "symbol": ["A"],
                                 "lots": pa.array([[1, 2]])}), source / "part-0.parquet")
    elif make == "text":
        source.write_text("t,symbol,price\n")
    elif make == "empty":
        source.mkdir()
    args = dict({"time": "t", "tags": ["symbol", "venue"] if make == "quotes" else ["symbol"]},
                **kwargs)
    with pytest.raises(error, match=message):
        vireo.from_parquet(source, tmp_path / "new", **args)
    assert sorted(os.listdir(tmp_path)) == ["quotes"] + (["source"] if make != "missing" else [])


def test_an_import_stores_nulls_of_float_columns_as_nan(tmp_path):
    source = tmp_path / "gaps.parquet"
    pq.write_table(pa.table({"t": pa.array([10, 20, 30], pa.timestamp("s")),
                             "symbol": ["A", "A", "A"],
                             "price": pa.array([1.0, None, float("nan")]),
                             "size": pa.array([None, 2, 3], pa.int32())}), source)
    summary = vireo.from_parquet(source, tmp_path / "new", time="t", tags="symbol",
                                 values={"price": "float64", "size": "float32"})
    assert summary.rows == 3
    got = vireo.open(tmp_path / "new").read()
    assert np.isnan(got["price"]).tolist() == [False, True, True]
    assert np.isnan(got["size"]).tolist() == [True, False, False]


def test_an_existing_table_that_does_not_fit(quotes_table, tmp_path):
    quotes_table.to_parquet(tmp_path / "out", columns=["t", "symbol", "venue", "price"])
    before = snapshot(quotes_table.path)
    with pytest.raises(ValueError, match="does not fit the source: value columns 'size', "
                                         "'count', 'flag', 'volume' not in the source"):
        vireo.from_parquet(tmp_path / "out", quotes_table.path, time="t",
                           tags=["symbol", "venue"])
    assert snapshot(quotes_table.path) == before


# ---------------------------------------------------------------------------
# The command


def test_export_and_import_commands(quotes_table, tmp_path):
    out, copy = str(tmp_path / "out"), str(tmp_path / "copy")
    done = run_vireo("export", quotes_table.path, out, "--tag", "venue=XNYS", "--json")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bar on a pipe
    summary = json.loads(done.stdout)
    assert summary["partition_by"] == ["symbol", "venue"] and summary["files"] == 3
    done = run_vireo("import", out, copy, "--time", "t", "--tags", "symbol,venue")
    assert done.returncode == 0, done.stderr
    rows = len(quotes_table.read(tags={"venue": "XNYS"}))
    assert done.stdout.strip() == f"imported {rows:,} rows from 3 files into a new table {copy}"
    pd.testing.assert_frame_equal(vireo.open(copy).read(),
                                  quotes_table.read(tags={"venue": "XNYS"}))
    done = run_vireo("export", quotes_table.path, str(tmp_path / "flat"), "--partition-by", "",
                     "--columns", "t,symbol,price", "--start", "2026-01-03")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("exported ") and "not partitioned" in done.stdout


@pytest.mark.parametrize("args,status,message", [
    (["export", "{missing}", "{out}"], 2, "no vireo table"),
    (["export", "{table}", "{table}"], 2, "not an empty directory (pass --overwrite "),
    (["export", "{table}", "{out}", "--partition-by", "price"], 2, "not a tag column"),
    (["export", "{ns}", "{out}", "--coerce-timestamps", "us"], 1, "would lose|without losing"),
    (["import", "{missing}", "{out}", "--time", "t", "--tags", "symbol"], 2,
     "no such Parquet file"),
    (["import", "{unordered}", "{out}", "--time", "t", "--tags", "symbol"], 1,
     "rows out of time order"),
], ids=["export-missing", "export-exists", "export-partition", "export-data",
        "import-missing", "import-data"])
def test_command_exit_statuses(quotes_table, tmp_path, args, status, message):
    ns = vireo.create(str(tmp_path / "ns"), tags=["symbol"], values={"v": "float64"})
    ns.write({"t": np.array([10**18 + 1]), "symbol": ["A"], "v": [1.0]})
    unordered = tmp_path / "unordered.parquet"
    pq.write_table(pa.table({"t": pa.array([20, 10], pa.timestamp("s")), "symbol": ["A", "A"],
                             "v": [1.0, 2.0]}), unordered)
    names = {"missing": str(tmp_path / "missing"), "out": str(tmp_path / "out"),
             "table": quotes_table.path, "ns": ns.path, "unordered": str(unordered)}
    done = run_vireo(*[a.format(**names) for a in args])
    assert done.returncode == status, done.stdout + done.stderr
    assert done.stderr.startswith("vireo: ")
    assert any(m in done.stderr for m in message.split("|")), done.stderr
    assert not os.path.exists(names["out"]) and not os.path.exists(names["missing"])


def test_progress_bars_on_a_terminal(quotes_table, tmp_path):
    stdout, terminal = run_on_terminal(["export", quotes_table.path, str(tmp_path / "out")])
    assert stdout.startswith("exported ") and "export" in terminal and "rows" in terminal
    stdout, terminal = run_on_terminal(["import", str(tmp_path / "out"), str(tmp_path / "t"),
                                        "--time", "t", "--tags", "symbol,venue"])
    assert stdout.startswith("imported ") and "import" in terminal and "rows" in terminal
    stdout, terminal = run_on_terminal(["export", quotes_table.path, str(tmp_path / "q"),
                                        "--quiet"])
    assert stdout.startswith("exported ") and terminal == ""
