"""The Python user's layer: vireo.create / vireo.open and TimeSeriesTable
(write, read, tail, head, tags, info), against pandas, Arrow and numpy."""

import datetime as dt
import json
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vireo
import vireo_cc
from vireo import api
from conftest import plain, snapshot

VALUES = {"price": "float64", "size": "float32", "count": "int32", "volume": "int64"}
T0 = pd.Timestamp("2026-01-02 09:30", tz="UTC")


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "quotes")


@pytest.fixture
def table(path):
    return vireo.create(path, tags=["symbol", "venue"], values=VALUES)


def frame(n=12, symbols=("AAPL", "MSFT", "GOOG"), venues=("XNAS",), start=T0,
          step="1min", seed=0):
    """n rows in time order, tag combinations interleaved (as a feed would
    deliver them)."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "t": pd.date_range(start, periods=n, freq=step),
        "symbol": [symbols[i % len(symbols)] for i in range(n)],
        "venue": [venues[(i // len(symbols)) % len(venues)] for i in range(n)],
        "price": rng.uniform(10, 500, n),
        "size": rng.uniform(1, 100, n).astype(np.float32),
        "count": rng.integers(0, 1000, n).astype(np.int32),
        "volume": rng.integers(0, 10**12, n),
    })


def grouped(df, tags=("symbol", "venue")):
    """`df` as a read gives it back: by tag values, then in row order."""
    out = df.sort_values(list(tags), kind="stable").reset_index(drop=True)
    out["t"] = pd.to_datetime(out["t"], utc=True).dt.as_unit("ns")
    for tag in tags:
        out[tag] = out[tag].astype(str)
    return out


# ---------------------------------------------------------------------------
# create and open


def test_create_makes_a_table_with_its_schema(path, table):
    assert isinstance(table, vireo.TimeSeriesTable)
    assert isinstance(table.raw, vireo_cc.Table)
    schema = table.schema
    assert schema.time == "t"
    assert schema.tags == ("symbol", "venue")
    assert {n: str(d) for n, d in schema.values.items()} == VALUES
    assert schema.timestamps == "datetime64[ns]"
    assert schema.index_density == api.DEFAULT_INDEX_DENSITY == 4096
    assert schema.columns == ["t", "symbol", "venue", *VALUES]
    assert table.path == os.path.abspath(path)
    with open(os.path.join(path, "vireo.json")) as f:
        assert json.load(f) == {"format": 1, "timestamps": "datetime64[ns]"}
    # The sidecar was replaced atomically: no temporary file is left.
    assert sorted(os.listdir(path)) == ["COMMITS.log", "LOCK", "META.pb", "vireo.json"]


def test_create_accepts_dtype_forms(path):
    table = vireo.create(path, tags="symbol", values={
        "a": "float64", "b": np.float32, "c": np.dtype("int32"), "d": int, "e": float},
        time="ts", index_density=16, timestamps="int64")
    assert table.schema.tags == ("symbol",)
    assert {n: str(d) for n, d in table.schema.values.items()} == {
        "a": "float64", "b": "float32", "c": "int32", "d": "int64", "e": "float64"}
    assert table.schema.time == "ts"
    assert table.schema.index_density == 16
    assert table.schema.timestamps == "int64"


def test_create_with_the_raw_modules_metadata_layout(path):
    """A layer table opens with the raw module and the usual shortcut."""
    vireo.create(path, tags=["symbol"], values={"price": "float64"})
    meta = vireo.make_table_meta(tags=["symbol"], values={"price": np.float64})
    raw = vireo_cc.Table(path, meta)  # the schemas are byte for byte equal
    assert raw.get_meta_wire()


@pytest.mark.parametrize("dtype", ["uint32", "bytes", "datetime64[ns]",
                                   "float16", "no-such-type", "complex128"])
def test_create_refuses_a_type_the_store_cannot_hold(path, dtype):
    with pytest.raises(ValueError, match="column 'odd'"):
        vireo.create(path, tags=["symbol"], values={"price": "float64", "odd": dtype})
    assert not os.path.exists(path)


def test_the_version_is_the_installed_one():
    from importlib.metadata import version
    assert vireo.__version__ == version("vireo")


@pytest.mark.parametrize("kwargs,match", [
    (dict(tags=["symbol", "symbol"], values={}), "'symbol' is named twice"),
    (dict(tags=["symbol"], values={"t": "float64"}), "'t' is named twice"),
    (dict(tags=["a,b"], values={}), "tag column 'a,b'"),
    (dict(tags=["a=b"], values={}), "tag column 'a=b'"),
    (dict(tags=["s"], values={"a/b": "float64"}), "value column 'a/b'"),
    (dict(tags=["s"], values={"": "float64"}), "value column ''"),
    (dict(tags=["s"], values={}, time=".."), "time column '..'"),
    (dict(tags=["s"], values={}, timestamps="datetime64[ms]"), "timestamps="),
    (dict(tags=["s"], values={}, index_density=0), "index_density"),
])
def test_create_refuses_bad_arguments_and_creates_nothing(path, kwargs, match):
    with pytest.raises(ValueError, match=match):
        vireo.create(path, **kwargs)
    assert not os.path.exists(path)


def test_create_over_an_existing_table(path, table):
    table.write(frame())
    before = snapshot(path)
    with pytest.raises(FileExistsError):
        vireo.create(path, tags=["symbol", "venue"], values=VALUES)
    again = vireo.create(path, tags=["symbol", "venue"], values=VALUES, exist_ok=True)
    assert len(again.read()) == 12
    assert snapshot(path) == before


@pytest.mark.parametrize("change,difference", [
    (dict(values={**VALUES, "price": "float32"}), "value column 'price': stored float64, "
                                                  "asked float32"),
    (dict(values={**VALUES, "extra": "int64"}), "value column 'extra': asked, not stored"),
    (dict(values={k: v for k, v in VALUES.items() if k != "size"}),
     "value column 'size': stored, not asked"),
    (dict(values=dict(reversed(list(VALUES.items())))), "value columns in another order"),
    (dict(tags=["venue", "symbol"]), "tag columns: stored ['symbol', 'venue'], asked "
                                     "['venue', 'symbol']"),
    (dict(time="ts"), "time column: stored 't', asked 'ts'"),
    (dict(timestamps="int64"), "timestamps: stored 'datetime64[ns]', asked 'int64'"),
])
def test_create_exist_ok_names_the_difference(path, table, change, difference):
    before = snapshot(path)
    args = dict(tags=["symbol", "venue"], values=VALUES)
    args.update(change)
    with pytest.raises(ValueError) as e:
        vireo.create(path, exist_ok=True, **args)
    assert difference in str(e.value)
    assert snapshot(path) == before


@pytest.mark.parametrize("tags", [["symbol"], []], ids=["registry-left", "rows-left"])
def test_create_over_a_table_that_lost_its_metadata_changes_nothing(tmp_path, tags):
    path = str(tmp_path / "lost")
    table = vireo.create(path, tags=tags, values={"v": "float64"}, timestamps="int64")
    table.write({"t": [1, 2], **({"symbol": ["A", "A"]} if tags else {}), "v": [1.0, 2.0]})
    del table
    os.rename(os.path.join(path, "META.pb"), str(tmp_path / "META.pb.aside"))
    before = snapshot(path)
    with pytest.raises(RuntimeError, match="has no META.pb but holds .*lost"):
        vireo.create(path, tags=tags, values={"v": "float64"})
    assert snapshot(path) == before
    os.rename(str(tmp_path / "META.pb.aside"), os.path.join(path, "META.pb"))
    assert vireo.open(path).read()["t"].tolist() == [1, 2]


@pytest.mark.parametrize("inner", ["inner", "a/b/inner", "sub,symbol=A/x", "link/inner"],
                         ids=["child", "grandchild", "in-a-sub-table", "through-a-link"])
def test_create_refuses_a_table_inside_another(tmp_path, path, table, inner):
    table.write(frame(3, symbols=("A",)))
    os.symlink(path, str(tmp_path / "link"))
    where = inner.replace("link/", str(tmp_path / "link") + "/") if inner.startswith("link") \
        else os.path.join(path, inner)
    before = snapshot(path)
    with pytest.raises(ValueError, match=f"inside the vireo table at {path}"):
        vireo.create(where, tags=["s"], values={})
    assert snapshot(path) == before
    assert not os.path.exists(where)


def test_open_never_creates_a_directory(tmp_path):
    missing = str(tmp_path / "missing" / "table")
    with pytest.raises(FileNotFoundError):
        vireo.open(missing)
    assert not os.path.exists(str(tmp_path / "missing"))
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(FileNotFoundError):
        vireo.open(str(empty))
    assert os.listdir(str(empty)) == []


def test_open_remembers_the_timestamp_choice(tmp_path):
    for choice in ("datetime64[ns]", "int64"):
        path = str(tmp_path / choice)
        vireo.create(path, tags=["s"], values={"v": "float64"}, timestamps=choice)
        assert vireo.open(path).schema.timestamps == choice


def test_a_raw_table_opens_as_int64(path):
    raw = vireo_cc.Table(path, vireo.make_table_meta(tags=["host"], values={"v": np.float64}))
    (ref,) = raw.mint_str_refs(["a"])
    raw.append_data({"t": np.array([5, 6], np.int64), "host": np.full(2, ref, np.uint32),
                     "v": np.array([1.0, 2.0])})
    del raw
    table = vireo.open(path)
    assert table.schema.timestamps == "int64"
    got = table.read()
    assert got["t"].tolist() == [5, 6]
    assert got["t"].dtype == np.int64
    assert got["host"].tolist() == ["a", "a"]


def test_open_accepts_a_path_object(tmp_path, table):
    assert vireo.open(tmp_path / "quotes").schema == table.schema


# ---------------------------------------------------------------------------
# Round trips


def test_round_trip_of_a_dataframe_with_several_tags(table):
    df = frame(30, venues=("XNAS", "XNYS"))
    assert table.write(df) == 30
    got = table.read()
    assert list(got.columns) == ["t", "symbol", "venue", *VALUES]
    assert str(got["t"].dtype) == "datetime64[ns, UTC]"
    assert isinstance(got["symbol"].dtype, pd.CategoricalDtype)
    assert isinstance(got["venue"].dtype, pd.CategoricalDtype)
    assert [str(got[c].dtype) for c in VALUES] == list(VALUES.values())
    pd.testing.assert_frame_equal(plain(got), grouped(df), check_dtype=False)
    for name, dtype in VALUES.items():
        assert got[name].dtype == np.dtype(dtype)


def test_int8_columns_round_trip_and_refuse_values_that_do_not_fit(path):
    table = vireo.create(path, tags=["symbol"], values={"flag": "int8"})
    df = pd.DataFrame({"t": pd.date_range(T0, periods=4, freq="1s"),
                       "symbol": ["A", "B", "A", "B"],
                       "flag": np.array([-128, 0, 5, 127], np.int8)})
    assert table.write(df) == 4
    got = table.read()
    assert got["flag"].dtype == np.int8
    assert got["flag"].tolist() == [-128, 5, 0, 127]
    with pytest.raises(ValueError, match="'flag'"):
        table.write({"t": [T0 + pd.Timedelta("1min")], "symbol": "A", "flag": [300]})


def test_rows_keep_their_order_within_a_combination(table):
    df = frame(200, symbols=("B", "A", "C"), seed=3)
    table.write(df)
    got = table.read()
    for symbol in ("A", "B", "C"):
        mine = got[got["symbol"] == symbol]
        theirs = df[df["symbol"] == symbol]
        assert mine["price"].tolist() == theirs["price"].tolist()


def test_naive_datetimes_are_utc_and_aware_ones_are_converted(table):
    naive = frame(3, symbols=("A",), start=pd.Timestamp("2026-03-01 12:00"))
    paris = frame(3, symbols=("B",), start=pd.Timestamp("2026-03-01 13:00", tz="Europe/Paris"))
    table.write(naive)
    table.write(paris)
    got = table.read()
    assert got["t"].tolist() == [pd.Timestamp("2026-03-01 12:00", tz="UTC")
                                 + pd.Timedelta(minutes=i) for i in (0, 1, 2)] * 2


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetimes_of_any_unit(table, unit):
    df = frame(4, symbols=("A",))
    df["t"] = df["t"].dt.tz_localize(None).astype(f"datetime64[{unit}]")
    table.write(df)
    assert table.read()["t"].tolist() == frame(4, symbols=("A",))["t"].tolist()


def test_times_as_python_datetimes_strings_and_numpy(table):
    base = dt.datetime(2026, 1, 5, 10, 0)
    table.write({"t": [base, base.replace(tzinfo=dt.timezone(dt.timedelta(hours=-1)))],
                 "symbol": "A", "venue": "X", "price": [1.0, 2.0], "size": [1, 2],
                 "count": [1, 2], "volume": [1, 2]})
    table.write({"t": ["2026-01-05T12:00:00", "2026-01-05T13:00:00+01:00"], "symbol": "B",
                 "venue": "X", "price": [1.0, 2.0], "size": [1, 2], "count": [1, 2],
                 "volume": [1, 2]})
    table.write({"t": np.array(["2026-01-05T14:00", "2026-01-05T15:00"], "datetime64[m]"),
                 "symbol": "C", "venue": "X", "price": [1.0, 2.0], "size": [1, 2],
                 "count": [1, 2], "volume": [1, 2]})
    hours = [t.hour for t in table.read()["t"]]
    assert hours == [10, 11, 12, 12, 14, 15]


def test_the_time_column_as_the_index(table):
    df = frame(6)
    table.write(df.set_index("t"))
    table.write(frame(6, start=T0 + pd.Timedelta("1h")).set_index("t").rename_axis(None))
    table.write(frame(6, start=T0 + pd.Timedelta("2h")).set_index(["symbol", "t"]))
    assert len(table.read()) == 18
    assert table.read(tags={"symbol": "AAPL"})["t"].is_monotonic_increasing


def test_categorical_tags_mint_only_the_values_used(table):
    df = frame(6)
    df["symbol"] = pd.Categorical(df["symbol"], categories=["ZZZ", "AAPL", "MSFT", "GOOG"])
    df["venue"] = df["venue"].astype("category")
    table.write(df)
    pd.testing.assert_frame_equal(plain(table.read()), grouped(frame(6)), check_dtype=False)
    assert table.raw.resolve_str_refs(list(range(1, 10))).count(None) == 5  # 4 strings


@pytest.mark.parametrize("kind", ["object", "str", "string[python]", "numpy-U", "arrow",
                                  "arrow-dictionary", "arrow-large", "list"])
def test_tag_columns_of_every_string_kind(table, kind):
    df = frame(9)
    symbols = df["symbol"].tolist()
    column = {
        "object": pd.Series(symbols, dtype=object),
        "str": pd.Series(symbols, dtype=str),
        "string[python]": pd.Series(symbols, dtype="string[python]"),
        "numpy-U": np.array(symbols),
        "arrow": pa.array(symbols),
        "arrow-dictionary": pa.chunked_array([pa.array(symbols[:4]).dictionary_encode(),
                                              pa.array(symbols[4:]).dictionary_encode()]),
        "arrow-large": pa.array(symbols, type=pa.large_string()),
        "list": symbols,
    }[kind]
    data = {name: df[name].to_numpy() for name in df.columns}
    data["t"] = df["t"]
    data["symbol"] = column
    assert table.write(data) == 9
    assert sorted(table.read()["symbol"].tolist()) == sorted(symbols)


def test_arrow_table_input_and_output(table):
    df = frame(9)
    arrow = pa.Table.from_pandas(df, preserve_index=False)
    table.write(arrow)
    got = table.read(output="arrow")
    assert isinstance(got, pa.Table)
    assert got.column_names == ["t", "symbol", "venue", *VALUES]
    assert got.schema.field("t").type == pa.timestamp("ns", tz="UTC")
    assert pa.types.is_dictionary(got.schema.field("symbol").type)
    assert got.schema.field("symbol").type.value_type == pa.string()
    assert got.schema.field("price").type == pa.float64()
    assert got.schema.field("size").type == pa.float32()
    pd.testing.assert_frame_equal(plain(got.to_pandas()), grouped(df), check_dtype=False)
    # Arrow output writes back: AAPL's three rows replace themselves.
    assert table.write(got.slice(0, 3), mode="truncate") == 3
    assert len(table.read()) == 9


def test_dict_input_with_a_single_tag_value_for_every_row(table):
    n = 4
    assert table.write({"t": np.arange(n) * 10**9 + T0.value, "symbol": "A", "venue": "X",
                        "price": [1, 2, 3, 4], "size": np.ones(n), "count": range(n),
                        "volume": np.arange(n, dtype=np.uint8)}) == n
    got = table.read()
    assert got["symbol"].tolist() == ["A"] * n
    assert got["price"].tolist() == [1.0, 2.0, 3.0, 4.0]
    assert got["count"].tolist() == [0, 1, 2, 3]


def test_int64_timestamps(tmp_path):
    table = vireo.create(str(tmp_path / "ticks"), tags=["symbol"], values={"v": "float64"},
                         timestamps="int64")
    table.write({"t": [3, 5, 7], "symbol": ["a", "a", "b"], "v": [1.0, 2.0, 3.0]})
    got = table.read()
    assert got["t"].dtype == np.int64
    assert got["t"].tolist() == [3, 5, 7]
    assert table.read(start=4, end=7)["t"].tolist() == [5, 7]
    assert table.read(output="numpy")["t"].dtype == np.int64
    assert table.read(output="arrow").schema.field("t").type == pa.int64()
    # Datetimes into an int64 table are nanoseconds since the epoch.
    table.write({"t": [pd.Timestamp("1970-01-01 00:00:00.000000009")], "symbol": ["a"],
                 "v": [4.0]})
    assert table.read(tags={"symbol": "a"})["t"].tolist() == [3, 5, 9]
    assert (table.info().first, table.info().last) == (3, 9)


def test_a_table_without_tags(tmp_path):
    table = vireo.create(str(tmp_path / "single"), tags=[], values={"v": "float64"})
    table.write(pd.DataFrame({"t": pd.date_range("2026", periods=5, freq="D"),
                              "v": np.arange(5.0)}))
    assert table.read()["v"].tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert table.tail(2)["v"].tolist() == [3.0, 4.0]
    assert table.head(2)["v"].tolist() == [0.0, 1.0]
    assert table.tags()["rows"].tolist() == [5]
    assert table.write(pd.DataFrame({"t": [pd.Timestamp("2026-01-02")], "v": [9.0]}),
                       mode="skip_overlap") == 0


def test_value_conversions(table):
    df = frame(3)
    df["price"] = [1, 2, 3]                      # integers into float64
    df["size"] = np.array([0.5, 1.5, 2.5])       # float64 into float32
    df["count"] = np.array([1, 2, 3], np.int64)  # int64 that fits into int32
    df["volume"] = pd.array([1, 2, 3], dtype="Int64")  # nullable without nulls
    table.write(df)
    got = table.read().sort_values("t")
    assert got["price"].tolist() == [1.0, 2.0, 3.0]
    assert got["size"].tolist() == [0.5, 1.5, 2.5]
    assert got["size"].dtype == np.float32
    assert got["count"].tolist() == [1, 2, 3]
    assert got["volume"].tolist() == [1, 2, 3]


MISSING_FLOATS = [
    ("numpy", lambda: np.array([1.0, np.nan, 3.0, np.nan])),
    ("object-none", lambda: np.array([1.0, None, 3, None], dtype=object)),
    ("list-none", lambda: [1.0, None, 3.0, None]),
    ("Float64", lambda: pd.array([1.0, pd.NA, 3.0, pd.NA], dtype="Float64")),
    ("Int64", lambda: pd.array([1, pd.NA, 3, pd.NA], dtype="Int64")),
    ("boolean", lambda: pd.array([True, pd.NA, False, pd.NA], dtype="boolean")),
    ("arrow-double", lambda: pa.array([1.0, None, 3.0, None])),
    ("arrow-int", lambda: pa.array([1, None, 3, None], pa.int64())),
    ("pyarrow-backed", lambda: pd.Series([1.0, None, 3.0, None], dtype="double[pyarrow]")),
]


@pytest.mark.parametrize("make", [m for _, m in MISSING_FLOATS],
                         ids=[i for i, _ in MISSING_FLOATS])
def test_missing_values_of_float_columns_are_stored_as_nan(path, table, make):
    df = frame(4, symbols=("A",))
    df["price"] = make()
    df["size"] = make()
    before = snapshot(path)
    with pytest.raises(ValueError, match=r"column 'price': holds 2 missing values.*"
                                         r"allow_nan=False"):
        table.write(df, allow_nan=False)
    assert snapshot(path) == before

    assert table.write(df) == 4
    got = table.read()
    for column, dtype in (("price", np.float64), ("size", np.float32)):
        assert got[column].dtype == dtype
        assert np.isnan(got[column]).tolist() == [False, True, False, True]
        assert got[column][[0, 2]].tolist() == np.asarray(make())[[0, 2]].astype(float).tolist()


@pytest.mark.parametrize("column,values", [
    ("volume", pd.array([1, pd.NA, 3, pd.NA], dtype="Int64")),
    ("count", pd.array([1, pd.NA, 3, pd.NA], dtype="Int32")),
    ("count", pd.array([True, pd.NA, False, pd.NA], dtype="boolean")),
    ("volume", [1, None, 3, None]),
    ("volume", pa.array([1, None, 3, None], pa.int64())),
    ("count", np.array([1.0, np.nan, 3.0, np.nan])),
    ("count", pd.Series([1.0, None, 3.0, None], dtype="double[pyarrow]")),
], ids=["Int64", "Int32", "boolean", "list-none", "arrow-int", "numpy-nan", "pyarrow-backed"])
def test_a_null_an_integer_column_cannot_hold_is_refused_before_writing(
        path, table, column, values):
    df = frame(4, symbols=("NEW",))  # a new tag value: nothing may be minted
    df[column] = values
    before = snapshot(path)
    with pytest.raises(ValueError, match=rf"column '{column}': holds 2 missing values"
                                         ".*integer column cannot hold"):
        table.write(df)
    assert snapshot(path) == before


def test_nullable_columns_without_nulls_fit_every_column(table):
    df = frame(3, symbols=("A",))
    df["price"] = pd.array([1.5, 2.5, 3.5], dtype="Float64")
    df["size"] = pd.array([True, False, True], dtype="boolean")
    df["count"] = pd.array([1, 2, 3], dtype="Int32")
    df["volume"] = np.array([True, False, True])
    assert table.write(df) == 3
    got = table.read()
    assert got["price"].tolist() == [1.5, 2.5, 3.5]
    assert got["size"].tolist() == [1.0, 0.0, 1.0]
    assert got["count"].tolist() == [1, 2, 3]
    assert got["volume"].tolist() == [1, 0, 1]


@pytest.mark.parametrize("times", [
    [0, -2**63, 5],
    np.array([-2**63, 1, 2], np.int64),
    pa.array([-2**63, 1, 2], pa.int64()),
], ids=["list", "numpy", "arrow"])
def test_nats_own_integer_is_refused_as_a_time_of_a_datetime_table(path, table, times):
    df = frame(3, symbols=("A",))
    df["t"] = times
    before = snapshot(path)
    with pytest.raises(ValueError, match=r"column 't': holds 1 time equal to -2\*\*63"):
        table.write(df)
    assert snapshot(path) == before


def test_the_least_integer_is_a_time_of_an_int64_table(tmp_path):
    table = vireo.create(str(tmp_path / "ints"), tags=[], values={"v": "float64"},
                         timestamps="int64")
    assert table.write({"t": [-2**63, 0], "v": [1.0, 2.0]}) == 2
    assert table.read()["t"].tolist() == [-2**63, 0]


# ---------------------------------------------------------------------------
# Modes


def test_append_returns_the_rows_stored_and_refuses_older_rows(path, table):
    assert table.write(frame(6)) == 6
    assert table.write(frame(3, start=T0 + pd.Timedelta("1h"))) == 3
    before = snapshot(path)
    with pytest.raises(ValueError, match="before the latest stored time"):
        table.write(frame(3, start=T0))
    assert snapshot(path) == before
    # Rows equal to the latest time are accepted.
    last = table.tail(1, tags={"symbol": "AAPL"})
    assert table.write(last) == 1


def test_truncate_replaces_the_combinations_written(table):
    table.write(frame(6, symbols=("A", "B")))
    assert table.write(frame(2, symbols=("A",), start=T0 - pd.Timedelta("1D")),
                       mode="truncate") == 2
    counts = table.tags().set_index("symbol")["rows"].to_dict()
    assert counts == {"A": 2, "B": 3}


@pytest.mark.parametrize("mode", ["truncate", "truncate_overlap"])
def test_truncating_a_combination_that_comes_back_in_a_batch(path, table, mode):
    df = frame(3, symbols=("A", "B", "A", "B"))[:3]  # tags A, B, A
    assert df["symbol"].tolist() == ["A", "B", "A"]
    assert table.write(df, mode=mode) == 3
    assert table.tags().set_index("symbol")["rows"].to_dict() == {"A": 2, "B": 1}
    # Without grouping a second run of A would truncate the first one.
    before = snapshot(path)
    with pytest.raises(ValueError, match=r"symbol=A, venue=XNAS: the rows of this "
                                         "combination come in more than one run"):
        table.write(df, mode=mode, sort=False)
    assert snapshot(path) == before
    assert table.write(df.iloc[[0, 2, 1]], mode=mode, sort=False) == 3
    assert table.tags().set_index("symbol")["rows"].to_dict() == {"A": 2, "B": 1}


def test_truncate_overlap_replaces_from_the_first_time_on(table):
    table.write(frame(8, symbols=("A",)))
    fix = frame(3, symbols=("A",), start=T0 + pd.Timedelta("5min"), seed=9)
    assert table.write(fix, mode="truncate_overlap") == 3
    got = table.read()
    assert len(got) == 8
    assert got["price"].tolist()[5:] == fix["price"].tolist()


def test_skip_overlap_counts_only_the_new_rows(table):
    table.write(frame(6, symbols=("A", "B")))
    replay = frame(10, symbols=("A", "B"))
    assert table.write(replay, mode="skip_overlap") == 4
    assert len(table.read()) == 10
    assert table.write(replay, mode="skip_overlap") == 0
    assert table.write(replay, mode=vireo.SkipOverlap) == 0


def test_modes_as_engine_members(table):
    assert table.write(frame(3), mode=vireo.AppendDataMode.Append) == 3
    assert table.write(frame(3), mode=vireo.TruncateExisting) == 3
    assert len(table.read()) == 3


def test_sort_false_keeps_the_rows_as_given(table):
    df = frame(4, symbols=("A", "B"))
    assert table.write(df, sort=False) == 4
    assert len(table.read()) == 4


# ---------------------------------------------------------------------------
# Reading


@pytest.fixture
def filled(table):
    table.write(frame(60, symbols=("AAPL", "MSFT", "GOOG"), venues=("XNAS", "XNYS")))
    return table


def test_read_columns_in_the_order_asked(filled):
    got = filled.read(["price", "symbol", "t"])
    assert list(got.columns) == ["price", "symbol", "t"]
    assert list(filled.read("price").columns) == ["price"]


def test_read_by_tags(filled):
    got = filled.read(tags={"symbol": "AAPL"})
    assert set(got["symbol"]) == {"AAPL"}
    assert len(got) == 20
    got = filled.read(tags={"symbol": ["AAPL", "MSFT"], "venue": "XNAS"})
    assert set(zip(got["symbol"], got["venue"])) == {("AAPL", "XNAS"), ("MSFT", "XNAS")}
    assert len(got) == 20
    assert filled.read(tags={"symbol": []}).empty


def test_read_is_sorted_by_tag_order(filled):
    got = filled.read(["symbol", "venue"])
    pairs = list(dict.fromkeys(zip(got["symbol"], got["venue"])))
    assert pairs == sorted(pairs)
    got = filled.read(["symbol", "venue"], tag_order=["venue", "symbol"])
    pairs = list(dict.fromkeys(zip(got["venue"], got["symbol"])))
    assert pairs == sorted(pairs)


@pytest.mark.parametrize("bound", [
    lambda t: t,                                  # pandas.Timestamp, UTC
    lambda t: t.tz_convert("America/New_York"),   # tz-aware, converted
    lambda t: t.tz_localize(None),                # naive: UTC
    lambda t: t.tz_localize(None).to_pydatetime(),
    lambda t: t.to_pydatetime(),
    lambda t: np.datetime64(t.tz_localize(None)),
    lambda t: t.isoformat(),
    lambda t: t.tz_localize(None).isoformat(),
    lambda t: t.value,                            # integers are nanoseconds
], ids=["timestamp", "aware", "naive", "naive-datetime", "aware-datetime", "datetime64",
        "iso-aware", "iso-naive", "int-ns"])
def test_read_a_window(filled, bound):
    start, end = T0 + pd.Timedelta("9min"), T0 + pd.Timedelta("21min")
    got = filled.read(start=bound(start), end=bound(end), tags={"symbol": "AAPL"})
    # AAPL quotes every 3 minutes: 9, 12, ..., 21; both bounds included.
    assert sorted(got["t"].tolist()) == [T0 + pd.Timedelta(minutes=m)
                                         for m in (9, 12, 15, 18, 21)]


def test_include_start_and_include_end(filled):
    start, end = T0 + pd.Timedelta("10min"), T0 + pd.Timedelta("20min")
    both = filled.read(start=start, end=end)
    assert len(filled.read(start=start, end=end, include_start=False)) == len(both) - 1
    assert len(filled.read(start=start, end=end, include_end=False)) == len(both) - 1
    assert len(filled.read(start=start)) == 50
    assert len(filled.read(end=start)) == 11


def test_tail_and_head(filled):
    tail = filled.tail(2)
    assert len(tail) == 12
    assert tail.groupby(["symbol", "venue"], observed=True).size().tolist() == [2] * 6
    head = filled.head(2, tags={"symbol": "MSFT"}, columns=["t", "price"])
    assert list(head.columns) == ["t", "price"]
    assert len(head) == 4
    full = filled.read(tags={"symbol": "MSFT"}, columns=["t", "price"])
    first = pd.concat([g.head(2) for _, g in full.groupby(
        filled.read(tags={"symbol": "MSFT"})["venue"], observed=True)])
    assert head["price"].tolist() == first["price"].tolist()
    assert filled.tail(0).empty
    assert filled.head(0).empty


def test_head_past_the_sparse_index(tmp_path):
    table = vireo.create(str(tmp_path / "dense"), tags=["s"], values={"v": "int64"},
                         index_density=4, timestamps="int64")
    table.write({"t": np.repeat(np.arange(10), 3), "s": "a", "v": np.arange(30)})
    for n in (1, 3, 4, 5, 12, 29, 30, 31, 100):
        assert table.head(n)["v"].tolist() == list(range(min(n, 30)))


def test_tags_lists_every_combination(filled):
    tags = filled.tags()
    assert list(tags.columns) == ["symbol", "venue", "rows", "first", "last"]
    assert list(zip(tags["symbol"], tags["venue"])) == sorted(
        (s, v) for s in ("AAPL", "GOOG", "MSFT") for v in ("XNAS", "XNYS"))
    assert tags["rows"].tolist() == [10] * 6
    assert str(tags["first"].dtype) == "datetime64[ns, UTC]"
    for tag in ("symbol", "venue"):  # as read gives them
        assert tags[tag].dtype == filled.read()[tag].dtype
    got = filled.read()
    for _, row in tags.iterrows():
        mine = got[(got["symbol"] == row["symbol"]) & (got["venue"] == row["venue"])]
        assert row["first"] == mine["t"].iloc[0]
        assert row["last"] == mine["t"].iloc[-1]


def test_info_and_repr(filled):
    info = filled.info()
    assert info.combinations == 6
    assert info.rows == 60
    assert info.first == T0 and isinstance(info.first, pd.Timestamp)
    assert info.last == T0 + pd.Timedelta("59min")
    assert info.schema == filled.schema
    text = repr(filled)
    for part in (filled.path, "symbol, venue", "price float64", "datetime64[ns], UTC",
                 "6 tag combinations", "60 rows"):
        assert part in text


def test_numpy_output(filled):
    got = filled.read(tags={"symbol": "GOOG"}, output="numpy")
    assert list(got) == ["t", "symbol", "venue", *VALUES]
    assert got["t"].dtype == np.dtype("datetime64[ns]")
    assert got["symbol"].dtype == object
    assert set(got["symbol"].tolist()) == {"GOOG"}
    assert got["price"].dtype == np.float64


def test_outputs_use_the_engines_buffers(filled):
    """Numeric columns of "pandas" and "arrow" outputs are the arrays the
    engine returned, not copies."""
    seen = {}

    class Spy:
        def __init__(self, raw):
            self.raw = raw

        def query(self, selector):
            seen.clear()
            seen.update(self.raw.query(selector))
            return seen.copy()

        def __getattr__(self, name):
            return getattr(self.raw, name)

    filled._raw = Spy(filled._raw)
    df = filled.read()
    for name in ("price", "size", "count", "volume"):
        assert np.shares_memory(df[name].to_numpy(), seen[name])
    arrow = filled.read(output="arrow")
    for name in ("t", "price", "size"):
        assert arrow.column(name).chunk(0).buffers()[1].address == seen[name].ctypes.data


@pytest.mark.parametrize("output", ["pandas", "arrow", "numpy"])
@pytest.mark.parametrize("empty_read", [
    dict(tags={"symbol": "NONE"}),
    dict(start="2030-01-01"),
    dict(last_n=0),
    dict(tags={"symbol": []}),
])
def test_an_empty_result_has_every_column_with_its_dtype(filled, output, empty_read):
    full = filled.read(output=output)
    empty = filled.read(output=output, **empty_read)
    if output == "pandas":
        assert empty.empty and list(empty.columns) == list(full.columns)
        assert [str(d) for d in empty.dtypes] == [str(d) for d in full.dtypes]
    elif output == "arrow":
        assert empty.num_rows == 0 and empty.schema == full.schema
    else:
        assert list(empty) == list(full)
        assert [a.dtype for a in empty.values()] == [a.dtype for a in full.values()]
        assert all(len(a) == 0 for a in empty.values())


def test_an_empty_table_reads_empty(table):
    assert table.read().empty
    assert list(table.read().columns) == table.schema.columns
    assert table.tail().empty and table.head().empty
    assert table.tags().empty
    assert table.info().rows == 0


# ---------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize("call,match", [
    (lambda t: t.read(["t", "nope"]), "no column 'nope'"),
    (lambda t: t.read(tags={"nope": "x"}), "'nope' is not a tag column"),
    (lambda t: t.read(tag_order=["price"]), "'price' is not a tag column"),
    (lambda t: t.tail(columns=["nope"]), "no column 'nope'"),
    (lambda t: t.head(tags={"price": "1"}), "'price' is not a tag column"),
])
def test_unknown_names_raise_key_and_value_errors(filled, call, match):
    with pytest.raises(KeyError, match=match):
        call(filled)
    with pytest.raises(ValueError, match=match):
        call(filled)


@pytest.mark.parametrize("call,error,match", [
    (lambda t: t.read(output="polars"), ValueError, "output='polars'"),
    (lambda t: t.read(["t", "t"]), ValueError, "'t' is asked for more than once"),
    (lambda t: t.read(last_n=3, start=0), ValueError, "cannot be combined"),
    (lambda t: t.read(last_n=-1), ValueError, "last_n"),
    (lambda t: t.read(start=1.5), TypeError, "start must be"),
    (lambda t: t.read(end="not a time"), ValueError, "end='not a time'"),
    (lambda t: t.read(tags={"symbol": 3}), TypeError, "values are strings"),
    (lambda t: t.read(tags=["symbol"]), TypeError, "tags must map"),
    (lambda t: t.head(-1), ValueError, "n must be"),
])
def test_bad_read_arguments(filled, call, error, match):
    with pytest.raises(error, match=match):
        call(filled)


def _with(df, **columns):
    out = df.copy()
    for name, value in columns.items():
        out[name] = value
    return out


@pytest.mark.parametrize("make,match", [
    (lambda df: df.drop(columns=["price"]), "missing column 'price'"),
    (lambda df: df.drop(columns=["price", "symbol"]), "missing columns 'symbol', 'price'"),
    (lambda df: _with(df, extra=1.0), "column 'extra' not in the table"),
    (lambda df: _with(df, price=["x"] * len(df)), "column 'price'"),
    (lambda df: _with(df, count=np.linspace(0, 1, len(df))), "column 'count'"),
    (lambda df: _with(df, count=np.full(len(df), 2**40)), "column 'count'"),
    (lambda df: _with(df, volume=pd.array([1, None] * (len(df) // 2), dtype="Int64")),
     "column 'volume'.*missing"),
    (lambda df: _with(df, symbol=["A", None] * (len(df) // 2)), "column 'symbol'.*missing"),
    (lambda df: _with(df, symbol=np.arange(len(df))), "column 'symbol'.*strings"),
    (lambda df: _with(df, symbol=[1, "a"] * (len(df) // 2)), "column 'symbol'.*strings"),
    (lambda df: _with(df, t=pd.NaT), "column 't'.*missing"),
    (lambda df: _with(df, t=np.linspace(0, 1, len(df))), "column 't'"),
    (lambda df: _with(df, t=["yesterday"] * len(df)), "column 't'"),
    (lambda df: _with(df, venue="a/.."), "column 'venue'.*cannot be stored"),
    (lambda df: _with(df, venue="a//b"), "column 'venue'.*cannot be stored"),
    (lambda df: _with(df, symbol="a\0b"), "column 'symbol'.*cannot be stored"),
    (lambda df: _with(df, venue="a/t.bin"), "column 'venue'.*a directory on 't.bin'"),
    (lambda df: _with(df, venue="x/mess.lock"), "column 'venue'.*on 'mess.lock'"),
    (lambda df: _with(df, venue="v" * 300), r"column 'venue'.*more than the \d+ the file"),
    (lambda df: _with(df, symbol="s" * 130, venue="v" * 130),
     r"column 'venue'.*name of 278 bytes"),
    (lambda df: _with(df, venue="/".join(["v" * 200] * 25)),
     "column 'venue'.*paths longer than"),
    (lambda df: df.iloc[::-1], "out of time order"),
    (lambda df: {**{c: df[c] for c in df.columns}, "price": df["price"][:3]},
     "column 'price' has 3 rows"),
    (lambda df: df.to_numpy(), "data must be"),
])
def test_write_errors_name_the_column_and_write_nothing(path, table, make, match):
    table.write(frame(4, start=T0 - pd.Timedelta("1D")))
    before = snapshot(path)
    with pytest.raises((ValueError, TypeError), match=match):
        table.write(make(frame(6)))
    assert snapshot(path) == before


def test_tag_values_that_would_share_a_directory_are_refused(path, tmp_path):
    table = vireo.create(path, tags=["a", "b"], values={})
    table.write({"t": [1], "a": ["x"], "b": ["y,b=z"]})
    before = snapshot(path)
    with pytest.raises(ValueError, match="would share the sub-table directory"):
        table.write({"t": [2], "a": ["x,b=y"], "b": ["z"]})
    assert snapshot(path) == before
    assert table.write({"t": [2], "a": ["x"], "b": ["y,b=z"]}) == 1


def test_bad_modes(table):
    with pytest.raises(ValueError, match="mode='overwrite'"):
        table.write(frame(2), mode="overwrite")
    with pytest.raises(ValueError, match="mode=1"):
        table.write(frame(2), mode=1)


def test_an_empty_write_stores_nothing(path, table):
    before = snapshot(path)
    assert table.write(frame(0)) == 0
    assert snapshot(path) == before


def test_write_mints_once_per_call(path, table, watch):
    w = watch(path)
    table.write(frame(30, symbols=tuple("ABCDEFG"), venues=("X", "Y")))
    written, _ = w.events()
    # The strings and the rows: one record of the log.
    assert "STR_REF.pb" not in written and written.count("COMMITS.log") == 1
