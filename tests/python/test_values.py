"""String and bool value columns: create, write in every input form, read
in every output, missing strings, refusals, other objects and processes,
the engine's arrays, Parquet and DuckDB, Dask."""

import os

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vireo
import vireo.dask
import vireo_cc
from vireo.check import check_table
from conftest import run_python, snapshot

T0 = pd.Timestamp("2026-03-01", tz="UTC")
VALUES = {"temp": "float64", "weather": "str", "halted": "bool"}
WEATHER = ["sun", None, "rain", np.nan, pd.NA, "fog", "sun", "rain"]
HALTED = [True, False, True, True, False, False, True, False]


@pytest.fixture
def table(tmp_path):
    return vireo.create(str(tmp_path / "weather"), tags=["station"], values=VALUES)


def frame(weather=WEATHER, halted=HALTED, start=T0, stations=("A", "B")):
    n = len(weather)
    return pd.DataFrame({"t": pd.date_range(start, periods=n, freq="h"),
                         "station": [stations[i % len(stations)] for i in range(n)],
                         "temp": np.arange(n, dtype=np.float64),
                         "weather": pd.Series(weather, dtype=object), "halted": halted})


def expected_weather(weather, stations=2):
    """The weather column as a read gives it (station by station), None for
    a missing string."""
    order = [i for s in range(stations) for i in range(s, len(weather), stations)]
    return [None if pd.isna(weather[i]) else weather[i] for i in order]


def strings_of(table):
    """Every string of the table's registry."""
    return [s for s in table.raw.resolve_str_refs(list(range(1, 100))) if s is not None]


def test_create_names_the_types_and_compares_them(tmp_path):
    path = str(tmp_path / "t")
    forms = {"a": "str", "b": str, "c": "string", "d": "category", "e": object,
             "f": pd.StringDtype(), "g": "bool", "h": bool, "i": np.bool_}
    table = vireo.create(path, tags=["s"], values=forms)
    assert table.schema.value_types == {n: "str" for n in "abcdef"} | \
        {n: "bool" for n in "ghi"}
    assert "a str" in str(table.schema) and "g bool" in str(table.schema)
    assert vireo.create(path, tags=["s"], values=forms, exist_ok=True).schema == table.schema
    with pytest.raises(ValueError, match="value column 'g': stored bool, asked int8"):
        vireo.create(path, tags=["s"], values={**forms, "g": "int8"}, exist_ok=True)
    # The engine's view: StrRefs and a boolean BYTE column.
    meta = vireo.proto.Table.FromString(table.raw.get_meta_wire())
    types = {c.name: (vireo.proto.ColumnSchema.Type.Name(c.type), c.boolean)
             for c in meta.schema.value_column}
    assert types["a"] == ("STRING_REF", False) and types["g"] == ("BYTE", True)


def test_strings_and_bools_read_back_in_every_output(table):
    assert table.write(frame()) == len(WEATHER)
    want = expected_weather(WEATHER)
    got = table.read()
    assert isinstance(got["weather"].dtype, pd.CategoricalDtype)
    assert list(got["weather"].cat.categories) == ["fog", "rain", "sun"]  # sorted, used only
    assert [None if pd.isna(w) else w for w in got["weather"]] == want
    assert got["halted"].dtype == bool
    assert got["halted"].tolist() == [HALTED[i] for i in (0, 2, 4, 6, 1, 3, 5, 7)]
    arrow = table.read(output="arrow")
    assert pa.types.is_dictionary(arrow.schema.field("weather").type)
    assert arrow.column("weather").to_pylist() == want
    assert arrow.schema.field("halted").type == pa.bool_()
    numpy = table.read(output="numpy")
    assert numpy["weather"].dtype == object and numpy["weather"].tolist() == want
    assert numpy["halted"].dtype == bool
    # One string stored once, whatever the rows.
    assert sorted(strings_of(table)) == ["A", "B", "fog", "rain", "sun"]
    # Reads of part of the rows, and of rows without a string at all.
    assert table.tail(1, columns=["weather"])["weather"].tolist()[0] == "sun"
    none = table.read(["weather"], end=T0)  # row 0 only
    assert none["weather"].tolist() == ["sun"]
    empty = table.read(["weather", "halted"], start=T0 + pd.Timedelta(days=9))
    assert len(empty) == 0 and isinstance(empty["weather"].dtype, pd.CategoricalDtype)
    assert empty["halted"].dtype == bool
    # Closed, every row is in its column files: one byte a row for a bool.
    table.close()
    sub = os.path.join(table.path, "sub,station=A")
    assert os.path.getsize(os.path.join(sub, "halted.bin")) == 4
    assert check_table(table.path).ok


@pytest.mark.parametrize("missing", [False, True])
def test_many_strings_read_back_in_every_output(tmp_path, missing):
    # 300 strings (codes wider than a byte), minted out of their sorted
    # order; with missing rows or none (then no validity mask in Arrow).
    words = [f"w{i * 7 % 300:03d}" for i in range(300)]
    column = [words[i * 13 % 300] for i in range(900)]
    if missing:
        column[::4] = [None] * len(column[::4])
    table = vireo.create(str(tmp_path / "t"), tags=[], values={"w": "str"})
    table.write({"t": np.arange(900), "w": column})
    got = table.read()["w"]
    assert list(got.cat.categories) == sorted({w for w in column if w is not None})
    assert got.cat.codes.dtype == np.int16
    assert [None if pd.isna(w) else w for w in got] == column
    arrow = table.read(output="arrow").column("w")
    assert arrow.null_count == column.count(None)
    assert arrow.to_pylist() == column
    assert table.read(output="numpy")["w"].tolist() == column


def _kinds():
    values = ["sun", None, "rain", "sun"]
    return {
        "object": pd.Series(values, dtype=object),
        "inferred": pd.Series(values),
        "string": pd.Series(values, dtype="string"),
        "categorical-with-unused": pd.Categorical(values, categories=["unused", "rain",
                                                                      "sun"]),
        "arrow": pa.array(values),
        "arrow-large": pa.array(values, pa.large_string()),
        "arrow-slice": pa.array(["fog", *values])[1:],
        "arrow-view": pa.array(values, pa.string_view()),
        "arrow-dictionary": pa.chunked_array([pa.array(values[:2]).dictionary_encode(),
                                              pa.array(values[2:]).dictionary_encode()]),
        "list": values,
        "numpy-U": np.array(["sun", "fog", "rain", "sun"]),
        # Equal strings that are other objects, other missing markers, and a
        # str subclass (the general path).
        "object-copies": np.array(["".join(["s", "un"]), pd.NaT, "rain", "sun"], dtype=object),
        "object-str-subclass": np.array([np.str_("sun"), np.float64("nan"), "rain", "sun"],
                                        dtype=object),
    }


@pytest.mark.parametrize("kind", list(_kinds()))
def test_string_columns_of_every_kind(tmp_path, kind):
    values = _kinds()[kind]
    table = vireo.create(str(tmp_path / "t"), tags=[], values={"w": "str", "b": "bool"})
    bools = {"numpy-U": np.array([1, 0, 0, 1]), "list": [True, False, False, True]}.get(
        kind, pd.array([True, False, False, True], dtype="boolean"))
    table.write({"t": [1, 2, 3, 4], "w": values, "b": bools})
    want = ["sun", "fog", "rain", "sun"] if kind == "numpy-U" else ["sun", None, "rain", "sun"]
    got = table.read(output="numpy")
    assert got["w"].tolist() == want
    assert got["b"].tolist() == [True, False, False, True]
    assert "unused" not in strings_of(table)


@pytest.mark.parametrize("column,values,message", [
    ("weather", [1, "sun"], "column 'weather': expected strings, got int 1"),
    ("weather", np.array([b"sun", b"fog"]), "column 'weather': expected strings, got bytes"),
    ("weather", pa.array([1, 2]), "column 'weather': expected strings, got .*int64"),
    ("halted", [True, None], "column 'halted': holds 1 missing value .* bool column"),
    ("halted", pd.array([True, pd.NA], dtype="boolean"), "holds 1 missing value"),
    ("halted", pa.array([True, None]), "holds 1 missing value"),
    ("halted", [0, 2], r"column 'halted': expected bool values \(or the integers 0 and 1\)"),
    ("halted", [0.0, 1.0], "column 'halted': expected bool values"),
], ids=["int-in-strings", "bytes", "arrow-ints", "none-bool", "na-bool", "arrow-null-bool",
        "int-2", "floats"])
def test_bad_values_are_refused_before_anything_is_written(table, column, values, message):
    table.write(frame(weather=["sun", "fog"], halted=[True, False]))
    before = snapshot(table.path)
    batch = frame(weather=["rain", "snow"], halted=[False, True],
                  start=T0 + pd.Timedelta(days=1))
    batch[column] = values
    with pytest.raises(ValueError, match=message):
        table.write(batch)
    assert snapshot(table.path) == before  # no row and no string


def test_strings_written_by_one_writer_read_back_everywhere(table):
    """A reader opened before any string existed sees the strings another
    object and another process mint; another process reads this one's."""
    reader = vireo.open(table.path)
    table.write(frame(weather=["sun", "fog"], halted=[True, False]))
    assert reader.read()["weather"].tolist() == ["sun", "fog"]
    done = run_python("""
        import sys, pandas as pd, vireo
        table = vireo.open(sys.argv[1])
        print(table.read(["weather"])["weather"].tolist())
        table.write(pd.DataFrame({"t": [pd.Timestamp("2026-03-02", tz="UTC")] * 2,
                                  "station": ["A", "B"], "temp": [1.0, 2.0],
                                  "weather": ["hail", None], "halted": [False, True]}))
    """, table.path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['sun', 'fog']"
    got = reader.read(start="2026-03-02")
    assert [None if pd.isna(w) else w for w in got["weather"]] == ["hail", None]
    assert got["halted"].tolist() == [False, True]
    assert table.read(["weather"])["weather"].tolist()[1] == "hail"


def test_the_engines_arrays(tmp_path):
    """StrRefs out (0: none), positions or StrRefs in, bools as bool."""
    meta = vireo.make_table_meta(tags=["s"], values={"w": object, "b": bool})
    raw = vireo_cc.Table(str(tmp_path / "raw"), meta)
    t = np.array([1, 2, 3], dtype=np.int64)
    s = np.zeros(3, dtype=np.uint32)
    positions = np.array([1, -1, 0], dtype=np.int32).view(np.uint32)
    b = np.array([True, False, True])
    assert raw.append_data({"t": t, "s": s, "w": positions, "b": b},
                           tag_strings={"s": ["x"], "w": ["sun", "fog"]}) == 3
    got = raw.query(vireo.make_selector(["w", "b"]))
    assert got["b"].dtype == bool and got["b"].tolist() == [True, False, True]
    assert raw.resolve_str_refs(got["w"].tolist()) == ["fog", None, "sun"]
    assert got["w"][1] == 0
    with pytest.raises(ValueError, match="Unexpected dtype.kind for column 'b'"):
        raw.append_data({"t": t + 3, "s": s, "w": got["w"], "b": b.view(np.int8)},
                        tag_strings={"s": ["x"]})
    with pytest.raises(ValueError, match="'w' holds StrRef 99 at row 0"):
        raw.append_data({"t": t + 3, "s": s, "w": np.full(3, 99, np.uint32), "b": b},
                        tag_strings={"s": ["x"]})


def test_parquet_export_read_by_duckdb_and_imported_back(table, tmp_path):
    table.write(frame())
    out = str(tmp_path / "out")
    table.to_parquet(out)
    rows = duckdb.sql(f"select station, temp, weather, halted from read_parquet("
                      f"'{out}/**/*.parquet', hive_partitioning=true) "
                      "order by station, temp").fetchall()
    want = table.read()
    assert rows == [(s, t, None if pd.isna(w) else w, h) for s, t, w, h in
                    zip(want["station"], want["temp"], want["weather"], want["halted"])]
    # Imported back: a new table takes the types from the files; into an
    # existing table, by another process, read by an object opened before.
    summary = vireo.from_parquet(out, tmp_path / "copy", time="t", tags="station")
    copy = vireo.open(summary.path)
    assert copy.schema.value_types == table.schema.value_types
    pd.testing.assert_frame_equal(copy.read(), want)
    other = vireo.create(str(tmp_path / "other"), tags=["station"], values=VALUES)
    done = run_python("""
        import sys, vireo
        vireo.from_parquet(sys.argv[1], sys.argv[2], time="t", tags="station")
    """, out, other.path)
    assert done.returncode == 0, done.stderr
    pd.testing.assert_frame_equal(other.read(), want)


@pytest.mark.parametrize("partition", ["tags", "2h"])
def test_dask_carries_strings_and_bools(table, partition):
    table.write(frame())
    table.write(frame(weather=["snow", "hail"], halted=[True, True],
                      start=T0 + pd.Timedelta(days=1)))
    want = table.read()
    got = vireo.dask.read(table.path, partition=partition).compute()
    if partition != "tags":
        got = got.reset_index()
    got = got.sort_values(["station", "t"], kind="stable").reset_index(drop=True)
    assert got["halted"].dtype == bool
    assert got["weather"].astype(object).where(got["weather"].notna(), None).tolist() == \
        want["weather"].astype(object).where(want["weather"].notna(), None).tolist()
    frame_ = vireo.dask.read(table.path, partition=partition)
    counts = frame_.groupby("weather", observed=True)["temp"].count().compute()
    assert counts.to_dict() == want.groupby("weather", observed=True)["temp"].count().to_dict()


def test_other_bytes_in_a_bool_column_read_as_true(table):
    """Code that knows no bool columns sees one as int8 and may store other
    numbers in it (here put in its file directly)."""
    table.write(frame(weather=["sun", "fog", "sun"], halted=[False, False, False]))
    table.close()  # every row in its column files
    with open(os.path.join(table.path, "sub,station=A", "halted.bin"), "r+b") as f:
        f.write(b"\x05")
    got = vireo.open(table.path).read(["halted"], tags={"station": "A"})["halted"].to_numpy()
    assert got.view(np.uint8).tolist() == [1, 0]
