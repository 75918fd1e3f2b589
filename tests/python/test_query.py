"""Reading rows back: time ranges, last_n, sub-table choice and order,
requested columns, errors, and the life of the returned arrays."""

import gc
import itertools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vireo
from vireo import proto
from conftest import (append, create_table, make_leftover, selector, snapshot,
                      stored_meta, truncate_file)

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

F = proto.ColumnSchema

# Rows read from both sub-tables of host a and b, or from host a's alone.
ONE_OR_ALL_SUB_TABLES = pytest.mark.parametrize(
    "tags", [(), [("host", ["a"])]], ids=["two_sub_tables", "one_sub_table"])


def new_table(path, tags=(), values=(("v", F.INT64),), density=256,
              **fields):
    """A table of these tests: no tag column unless given, the INT64 value
    column "v", an index entry every `density` rows; `fields` as for
    `make_meta`."""
    return create_table(path, tags, values, index_density=density, **fields)


def tag_strings(table, result, name):
    return table.resolve_str_refs([int(x) for x in result[name]], True)


def reference_range(ts, start=None, end=None, include_start=True,
                    include_end=False):
    """The rows [begin, end) of sorted `ts` that a time selector keeps."""
    ts = np.asarray(ts, dtype=np.int64)
    begin, stop = 0, len(ts)
    if start is not None:
        begin = int(np.searchsorted(ts, start,
                                    "left" if include_start else "right"))
    if end is not None:
        stop = int(np.searchsorted(ts, end,
                                   "right" if include_end else "left"))
    return begin, max(begin, stop)


# --- Time ranges -----------------------------------------------------------

WORKED_TS = [10, 20, 20, 30]

# (time selector fields, selected rows [begin, end) or None for nothing)
WORKED_CASES = [
    ("start20", dict(start=20), (1, 4)),
    ("start20_excluded", dict(start=20, include_start=False), (3, 4)),
    ("end20", dict(end=20), (0, 1)),
    ("end20_included", dict(end=20, include_end=True), (0, 3)),
    ("start31", dict(start=31), None),
    ("end9_included", dict(end=9, include_end=True), None),
    ("start30_excluded", dict(start=30, include_start=False), None),
    ("start25_end15", dict(start=25, end=15), None),
    ("no_bounds", dict(), (0, 4)),
    ("flags_without_bounds", dict(include_start=False, include_end=True),
     (0, 4)),
    ("start20_end20_included", dict(start=20, end=20, include_end=True),
     (1, 3)),
    ("start20_end20", dict(start=20, end=20), None),
    ("end10", dict(end=10), None),
    ("end0_is_a_bound", dict(end=0), None),
    ("start10_excluded_end30_included",
     dict(start=10, include_start=False, end=30, include_end=True), (1, 4)),
    ("int64_extremes", dict(start=INT64_MIN, end=INT64_MAX), (0, 4)),
]


@pytest.mark.parametrize("density", [1, 2, 256])
@pytest.mark.parametrize("fields, expected",
                         [c[1:] for c in WORKED_CASES],
                         ids=[c[0] for c in WORKED_CASES])
def test_time_selection(tmp_path, density, fields, expected):
    table = new_table(tmp_path / "t", density=density)
    append(table, WORKED_TS[:2], v=np.array([100, 101]))
    append(table, WORKED_TS[2:], v=np.array([102, 103]))

    with_time = table.query(selector(("t", "v"), **fields))
    values_only = table.query(selector(("v",), **fields))
    if expected is None:
        assert with_time == {} and values_only == {}
        return
    begin, end = expected
    assert with_time.keys() == {"t", "v"}
    np.testing.assert_array_equal(with_time["t"], WORKED_TS[begin:end])
    np.testing.assert_array_equal(with_time["v"], np.arange(begin, end) + 100)
    assert values_only.keys() == {"v"}
    np.testing.assert_array_equal(values_only["v"], with_time["v"])


@pytest.mark.parametrize("fields, expected", [
    (dict(start=5), 5),
    (dict(end=5, include_end=True), 5),
    (dict(start=5, end=5, include_end=True), 5),
    (dict(start=5, include_start=False), 0),
    (dict(end=5), 0),
], ids=["start", "end_included", "start_and_end_included", "start_excluded",
        "end_excluded"])
def test_equal_timestamps_across_index_entries(tmp_path, fields, expected):
    table = new_table(tmp_path / "t", density=2)
    append(table, [5] * 5, v=np.arange(5))
    result = table.query(selector(("t", "v"), **fields))
    if expected == 0:
        assert result == {}
    else:
        np.testing.assert_array_equal(result["t"], [5] * 5)
        np.testing.assert_array_equal(result["v"], np.arange(5))


@pytest.mark.parametrize("density", [1, 3, 16])
def test_time_selection_matches_reference(tmp_path, density):
    rng = np.random.default_rng(density)
    table = new_table(tmp_path / "t", tags=["host"], density=density)
    stored = {}
    for host, first in (("a", -7), ("b", 3)):
        ts = first + np.cumsum(rng.choice([0, 0, 0, 1, 2, 5], size=70))
        stored[host] = ts
        # Several appends, so that index entries come from different calls.
        for chunk in np.array_split(np.arange(len(ts)), 4):
            append(table, ts[chunk], host=[host] * len(chunk),
                   v=chunk + (0 if host == "a" else 1000))
    everything = np.concatenate(list(stored.values()))
    distinct = np.unique(everything)
    probes = sorted({INT64_MIN, INT64_MAX, int(distinct[0]) - 1,
                     int(distinct[-1]) + 1,
                     *(int(x) for x in rng.choice(distinct, 8, replace=False)),
                     *(int(x) for x in np.setdiff1d(
                         np.arange(distinct[0], distinct[-1]), distinct)[:3])})
    bounds = [None] + probes

    for start, end, include_start, include_end in itertools.product(
            bounds, bounds, (True, False), (True, False)):
        fields = dict(start=start, end=end, include_start=include_start,
                      include_end=include_end)
        expected_t, expected_v = [], []
        for host, offset in (("a", 0), ("b", 1000)):
            begin, stop = reference_range(stored[host], **fields)
            expected_t.append(stored[host][begin:stop])
            expected_v.append(np.arange(begin, stop) + offset)
            one = table.query(selector(tags=[("host", [host])], **fields))
            if stop == begin:
                assert one == {}, (host, fields)
            else:
                np.testing.assert_array_equal(one["t"], expected_t[-1],
                                              err_msg=f"{host} {fields}")
                np.testing.assert_array_equal(one["v"], expected_v[-1],
                                              err_msg=f"{host} {fields}")
        both = table.query(selector(**fields))
        expected_t = np.concatenate(expected_t)
        if len(expected_t) == 0:
            assert both == {}, fields
        else:
            np.testing.assert_array_equal(both["t"], expected_t,
                                          err_msg=str(fields))
            np.testing.assert_array_equal(both["v"],
                                          np.concatenate(expected_v),
                                          err_msg=str(fields))


# --- last_n ----------------------------------------------------------------

TEN_TS = [0, 0, 10, 20, 20, 20, 30, 40, 50, 50]


@pytest.mark.parametrize("fields, expected", [
    (dict(last_n=0), None),
    (dict(last_n=1), (9, 10)),
    (dict(last_n=4), (6, 10)),
    (dict(last_n=10), (0, 10)),
    (dict(last_n=100), (0, 10)),
    (dict(last_n=2**64 - 1), (0, 10)),
    (dict(last_n=3, start=1000), (7, 10)),
    (dict(last_n=3, end=0), (7, 10)),
    (dict(last_n=3, start=0, end=5, include_start=False, include_end=True),
     (7, 10)),
], ids=["zero", "one", "four", "all", "more_than_all", "uint64_max",
        "start_ignored", "end_ignored", "range_ignored"])
def test_last_n(tmp_path, fields, expected):
    table = new_table(tmp_path / "t", density=3)
    append(table, TEN_TS, v=np.arange(10))
    result = table.query(selector(("t", "v"), **fields))
    if expected is None:
        assert result == {}
        return
    begin, end = expected
    np.testing.assert_array_equal(result["t"], TEN_TS[begin:end])
    np.testing.assert_array_equal(result["v"], np.arange(begin, end))


def test_last_n_per_sub_table_in_tag_order(tmp_path):
    table = new_table(tmp_path / "t", tags=["host"], density=2)
    # Created out of order, with different row counts; an empty sub-table
    # (its only append failed) adds nothing.
    sizes = {"e": 5, "b": 3, "d": 8, "a": 4, "c": 6}
    for host, size in sizes.items():
        append(table, np.arange(size) * 10, host=[host] * size,
               v=np.arange(size) + 100 * ord(host))
    with pytest.raises(ValueError):
        append(table, [2, 1], host=["0"] * 2, v=np.arange(2))

    result = table.query(selector(("t", "v", "host"), last_n=3,
                                  tag_order=["host"]))
    hosts = sorted(sizes)
    assert tag_strings(table, result, "host") == [h for h in hosts
                                                  for _ in range(3)]
    np.testing.assert_array_equal(
        result["t"],
        np.concatenate([np.arange(sizes[h] - 3, sizes[h]) * 10
                        for h in hosts]))
    np.testing.assert_array_equal(
        result["v"],
        np.concatenate([np.arange(sizes[h] - 3, sizes[h]) + 100 * ord(h)
                        for h in hosts]))


# --- Sub-table order -------------------------------------------------------

# (x, y) tag values, in the order their sub-tables are created.
COMBOS = [("b", "2"), ("a", "10"), ("B", "1"), ("ab", "2"), ("a", "1"),
          ("\u00e9", "10"), ("z", "1"), ("A", "2"), ("Ab", "10")]


@pytest.fixture
def two_tag_table(tmp_path):
    table = new_table(tmp_path / "t", tags=["x", "y"], density=2)
    for i, (x, y) in enumerate(COMBOS):
        append(table, [i, i + 1], x=[x, x], y=[y, y],
               v=np.array([10 * i, 10 * i + 1]))
    return table


def bytes_key(order):
    return lambda combo: tuple(combo["xy".index(name)].encode()
                               for name in order)


@pytest.mark.parametrize("tag_order", [
    (), ("x",), ("y",), ("y", "x"), ("x", "y"), ("y", "y"),
], ids=["none_creation_order", "x", "y", "y_then_x", "x_then_y",
        "same_tag_twice"])
def test_tag_order(two_tag_table, tag_order):
    table = two_tag_table
    # Bytes order: uppercase before lowercase, a value before any longer
    # value starting with it, "\u00e9" (0xc3 0xa9) after "z"; ties keep
    # creation order.
    expected = sorted(COMBOS, key=bytes_key(tag_order))
    result = table.query(selector(("x", "y", "v"), tag_order=tag_order))
    got_x = tag_strings(table, result, "x")
    got_y = tag_strings(table, result, "y")
    assert list(zip(got_x[::2], got_y[::2])) == expected
    assert got_x[::2] == got_x[1::2] and got_y[::2] == got_y[1::2]
    np.testing.assert_array_equal(
        result["v"],
        [10 * COMBOS.index(c) + k for c in expected for k in (0, 1)])


def test_single_tag_value_keeps_creation_order(two_tag_table, tmp_path):
    for table in (two_tag_table, vireo.Table(str(tmp_path / "t"), None)):
        result = table.query(selector(("x", "y"), tags=[("x", ["a"])]))
        assert tag_strings(table, result, "y") == ["10", "10", "1", "1"]


# --- Choosing sub-tables by tag -------------------------------------------

HOSTS_REGIONS = [("a", "eu"), ("b", "us"), ("a", "us"), ("c", "eu"),
                 ("b", "eu")]

TAG_CASES = [
    ("one_value", [("host", ["a"])], [("a", "eu"), ("a", "us")]),
    ("several_values", [("host", ["c", "a"])],
     [("a", "eu"), ("a", "us"), ("c", "eu")]),
    ("value_listed_twice", [("host", ["b", "b"])], [("b", "eu"), ("b", "us")]),
    ("unknown_value_among_known", [("host", ["zz", "b"])],
     [("b", "eu"), ("b", "us")]),
    ("two_tags_intersect", [("host", ["a", "b"]), ("region", ["us"])],
     [("a", "us"), ("b", "us")]),
    ("same_tag_overlapping", [("host", ["a", "b"]), ("host", ["b", "c"])],
     [("b", "eu"), ("b", "us")]),
    ("unknown_tag", [("colour", ["a"])], []),
    ("unknown_value", [("host", ["zz"])], []),
    ("value_of_another_tag", [("region", ["a"])], []),
    ("empty_value_list", [("host", [])], []),
    ("same_tag_disjoint", [("host", ["a"]), ("host", ["b"])], []),
    ("intersection_without_sub_table", [("host", ["c"]), ("region", ["us"])],
     []),
]


@pytest.mark.parametrize("tags, expected", [c[1:] for c in TAG_CASES],
                         ids=[c[0] for c in TAG_CASES])
def test_tag_selectors(tmp_path, tags, expected):
    table = new_table(tmp_path / "t", tags=["host", "region"], density=2)
    for i, (host, region) in enumerate(HOSTS_REGIONS):
        append(table, [i, i + 10, i + 20], host=[host] * 3,
               region=[region] * 3, v=np.arange(3) + 10 * i)
    result = table.query(selector(("t", "v", "host", "region"), tags=tags,
                                  tag_order=["host", "region"]))
    if not expected:
        assert result == {}
        return
    rows = list(zip(tag_strings(table, result, "host"),
                    tag_strings(table, result, "region"),
                    result["t"].tolist(), result["v"].tolist()))
    want = []
    for combo in expected:
        i = HOSTS_REGIONS.index(combo)
        want += [(*combo, i + 10 * k, 10 * i + k) for k in range(3)]
    assert rows == want


# --- Requested columns -----------------------------------------------------

ALL_TYPES = [("f", F.FLOAT, np.float32), ("d", F.DOUBLE, np.float64),
             ("i", F.INT32, np.int32), ("l", F.INT64, np.int64),
             ("s", F.STRING_REF, np.uint32)]


@pytest.fixture
def typed_table(tmp_path):
    """Two sub-tables (host a: 3 rows, host b: 2 rows) with a value column of
    each appendable type; time column "ts"."""
    table = new_table(tmp_path / "t", tags=["host"], time_column="ts",
                      values=[(n, kind) for n, kind, _ in ALL_TYPES])
    data = {n: (np.arange(5) * 3 - 4).astype(dtype) for n, _, dtype in
            ALL_TYPES}
    data["f"] = data["f"] / 3
    data["d"] = data["d"] / 7 + 1e300
    refs = table.mint_str_refs(["a", "b"])
    # A string value column holds StrRefs of the registry, 0 for none.
    data["s"] = np.array([refs[1], 0, refs[0], refs[1], 0], dtype=np.uint32)
    hosts = np.array([refs[0]] * 3 + [refs[1]] * 2, dtype=np.uint32)
    ts = np.array([INT64_MIN + 1, -5, 7, 2, INT64_MAX])
    table.append_data({"ts": ts, "host": hosts, **data})
    expected = {"ts": ts, "host": hosts, **data}
    return table, expected


@pytest.mark.parametrize("columns", [
    ("ts",), ("host",), ("f",), ("ts", "host"), ("d", "d", "ts"),
    ("s", "i", "l", "host", "f", "d", "ts"),
], ids=["time", "tag", "float", "time_and_tag", "listed_twice", "all"])
@pytest.mark.parametrize("tags", [(), [("host", ["b"])]],
                         ids=["two_sub_tables", "one_sub_table"])
def test_requested_columns(typed_table, columns, tags):
    table, data = typed_table
    rows = slice(0, 5) if not tags else slice(3, 5)
    result = table.query(selector(columns, tags=tags))
    assert result.keys() == set(columns)
    dtypes = {"ts": np.int64, "host": np.uint32,
              **{n: dtype for n, _, dtype in ALL_TYPES}}
    for name, array in result.items():
        assert array.dtype == dtypes[name], name
        assert array.ndim == 1 and array.flags.c_contiguous, name
        assert array.flags.writeable, name
        assert type(array.base).__name__ == "PyCapsule", name
        np.testing.assert_array_equal(array, data[name][rows], err_msg=name)
    assert len({a.ctypes.data for a in result.values()}) == len(result)


@ONE_OR_ALL_SUB_TABLES
def test_no_columns_requested(typed_table, tags):
    table, _ = typed_table
    assert table.query(selector((), tags=tags)) == {}
    assert table.query(selector((), tags=tags, last_n=2)) == {}


# --- Errors ----------------------------------------------------------------

@pytest.fixture
def three_hosts(tmp_path):
    """host a: t 10, 20, 30; host b: t 40, 50; host c: no rows."""
    table = new_table(tmp_path / "t", tags=["host"], density=2)
    append(table, [10, 20, 30, 40, 50], host=list("aaabb"), v=np.arange(5))
    with pytest.raises(ValueError):
        append(table, [2, 1], host=["c", "c"], v=np.arange(2))
    return table


UNKNOWN_COLUMN_CASES = [
    # (id, selector fields, raises)
    ("rows_in_one_sub_table", dict(tags=[("host", ["a"])]), True),
    ("rows_in_all_sub_tables", dict(), True),
    ("rows_only_in_a_later_sub_table", dict(start=35), True),
    ("last_n_zero", dict(tags=[("host", ["a"])], last_n=0), True),
    ("last_n_zero_all_sub_tables", dict(last_n=0), True),
    ("no_sub_table_chosen", dict(tags=[("host", ["zz"])]), False),
    ("no_rows_in_range", dict(start=1000), False),
    ("no_rows_in_range_one_sub_table", dict(tags=[("host", ["a"])], end=5),
     False),
    ("empty_sub_table", dict(tags=[("host", ["c"])]), False),
    ("empty_sub_table_last_n", dict(tags=[("host", ["c"])], last_n=5), False),
]


@pytest.mark.parametrize("fields, raises",
                         [c[1:] for c in UNKNOWN_COLUMN_CASES],
                         ids=[c[0] for c in UNKNOWN_COLUMN_CASES])
def test_unknown_column(three_hosts, fields, raises):
    sel = selector(("t", "nope", "v"), **fields)
    if raises:
        with pytest.raises(IndexError, match="nope"):
            three_hosts.query(sel)
    else:
        assert three_hosts.query(sel) == {}
    # The table still answers.
    np.testing.assert_array_equal(three_hosts.query(selector())["v"],
                                  np.arange(5))


@pytest.mark.parametrize("fields", [
    dict(tag_order=["nope"]),
    dict(tag_order=["host", "nope"]),
    dict(tag_order=["t"]),
    dict(tag_order=["v"]),
    dict(tag_order=["nope"], tags=[("host", ["zz"])]),
    dict(tag_order=["nope"], columns=()),
    dict(tag_order=["nope"], start=1000),
], ids=["unknown", "after_a_known_one", "time_column", "value_column",
        "no_sub_table_chosen", "no_columns", "no_rows_in_range"])
def test_unknown_tag_order_name(three_hosts, fields):
    with pytest.raises(IndexError):
        three_hosts.query(selector(**fields))


def test_unknown_tag_order_name_on_table_without_sub_tables(tmp_path):
    table = new_table(tmp_path / "t", tags=["host"])
    assert table.query(selector(tag_order=["host"])) == {}
    with pytest.raises(IndexError):
        table.query(selector(tag_order=["nope"]))


@pytest.mark.parametrize("argument, outcome", [
    (None, {}),
    (b"", {}),
    (b"\xff", ValueError),
    (b"\x0a\x05", ValueError),
    ("", TypeError),
    (selector().decode("latin-1"), TypeError),
    (bytearray(selector()), TypeError),
    (3, TypeError),
], ids=["none", "empty_bytes", "bad_wire", "truncated_wire", "empty_str",
        "str_of_selector", "bytearray", "int"])
def test_selector_argument(three_hosts, argument, outcome):
    if isinstance(outcome, dict):
        assert three_hosts.query(argument) == outcome
    else:
        match = "Invalid proto wire." if outcome is ValueError else None
        with pytest.raises(outcome, match=match):
            three_hosts.query(argument)
    np.testing.assert_array_equal(three_hosts.query(selector())["t"],
                                  [10, 20, 30, 40, 50])


# --- Returned arrays -------------------------------------------------------

@ONE_OR_ALL_SUB_TABLES
def test_arrays_outlive_table(tmp_path, tags):
    path = tmp_path / "t"
    table = new_table(path, tags=["host"], density=2)
    append(table, [1, 2, 3, 4, 5], host=list("aaabb"), v=np.arange(5) * 11)
    result = table.query(selector(("t", "v"), tags=tags))
    expected_t = np.array([1, 2, 3, 4, 5])[:len(result["t"])]
    del table
    gc.collect()
    np.testing.assert_array_equal(result["t"], expected_t)
    np.testing.assert_array_equal(result["v"], expected_t * 11 - 11)

    # A view keeps the buffer alive after the array it came from is gone.
    tail = result["v"][1:]
    del result
    gc.collect()
    np.testing.assert_array_equal(tail, expected_t[1:] * 11 - 11)

    # Writing into a result changes neither the table nor later results.
    tail[:] = -1
    again = vireo.Table(str(path), None).query(selector(("v",), tags=tags))
    np.testing.assert_array_equal(again["v"], expected_t * 11 - 11)


def test_bytes_past_committed_rows_are_not_read(tmp_path):
    path = tmp_path / "t"
    table = new_table(path, tags=["host"], density=2)
    append(table, [1, 2, 3, 4, 5], host=list("aaabb"), v=np.arange(5))
    # What an append leaves when it stops after the column files grew and
    # before it committed.
    for sub_id in stored_meta(path).sub_table_id:
        make_leftover(path / sub_id.id, {"t": 24, "v": 24})

    cases = [(dict(), [1, 2, 3, 4, 5]), (dict(last_n=2), [2, 3, 4, 5]),
             (dict(start=4), [4, 5]), (dict(start=6), []),
             (dict(tags=[("host", ["a"])], start=2), [2, 3])]
    for current in (table, vireo.Table(str(path), None)):
        for fields, expected_t in cases:
            result = current.query(selector(("t", "v"), **fields))
            got = result["t"].tolist() if result else []
            assert got == expected_t, fields
            if result:
                np.testing.assert_array_equal(result["v"], result["t"] - 1)


@pytest.mark.parametrize("damage", ["short", "missing"])
@ONE_OR_ALL_SUB_TABLES
def test_damaged_column_file(tmp_path, damage, tags):
    path = tmp_path / "t"
    table = new_table(path, tags=["host"], density=2)
    append(table, [1, 2, 3, 4, 5], host=list("aaabb"), v=np.arange(5))
    table.checkpoint()  # the rows go from the log to the column files
    [column] = [p for p in path.rglob("v.bin") if "host=a" in str(p)]
    if damage == "short":
        truncate_file(column, 8)
    else:
        column.unlink()
    with pytest.raises(RuntimeError, match="v.bin"):
        table.query(selector(("t", "v"), tags=tags))
    # Other columns still read.
    assert table.query(selector(("t",), tags=tags))["t"].tolist() == (
        [1, 2, 3] if tags else [1, 2, 3, 4, 5])


def test_queries_write_nothing(three_hosts, tmp_path):
    before = snapshot(tmp_path)
    for sel in (selector(), selector(("t", "host"), last_n=0),
                selector(tags=[("host", ["c"])], last_n=2),
                selector(start=25, tag_order=["host"]),
                selector(("nope",)), selector(tag_order=["nope"]), b"\xff"):
        try:
            three_hosts.query(sel)
        except (IndexError, ValueError):
            pass
    assert snapshot(tmp_path) == before


def test_many_sub_tables(tmp_path):
    count = 300
    table = new_table(tmp_path / "t", tags=["host"], density=2)
    hosts = [f"h{i:03d}" for i in range(count)]
    sizes = [1 + i % 4 for i in range(count)]
    host_column = [h for h, n in zip(hosts, sizes) for _ in range(n)]
    ts = np.concatenate([np.arange(n) + i for i, n in enumerate(sizes)])
    append(table, ts, host=host_column,
           v=np.arange(len(host_column)))

    result = table.query(selector(("t", "v", "host")))
    assert len(result["v"]) == sum(sizes)
    assert tag_strings(table, result, "host") == host_column
    np.testing.assert_array_equal(result["t"], ts)
    np.testing.assert_array_equal(result["v"], np.arange(len(host_column)))

    last = table.query(selector(("v",), last_n=2, tag_order=["host"]))
    assert len(last["v"]) == sum(min(2, n) for n in sizes)


@pytest.fixture
def restore_result_memory():
    before = vireo.result_memory_info()
    yield
    vireo.set_result_memory(before["policy"], keep_bytes=0)
    vireo.set_result_memory(keep_bytes=before["keep_bytes"])


@pytest.mark.parametrize("policy", ["small-pages", "huge-pages", "malloc"])
def test_result_memory_policies(tmp_path, restore_result_memory, policy):
    # Results of a few MiB take their memory as the policy says; each array
    # must hold the rows, stay usable and be freed as it was obtained, even
    # after the policy changed (AddressSanitizer catches a wrong free).
    table = new_table(tmp_path / "t", tags=["host"], density=1000)
    ts = np.arange(300_000, dtype=np.int64)
    append(table, ts, host=["a"] * 200_000 + ["b"] * 100_000, v=ts * 3)
    vireo.set_result_memory(policy)
    assert vireo.get_result_memory() == policy
    one = table.query(selector(("t", "v"), tags=[("host", ["a"])]))
    both = table.query(selector(("t", "v"), start=5))
    vireo.set_result_memory("malloc" if policy != "malloc" else "huge-pages")
    np.testing.assert_array_equal(one["t"], ts[:200_000])
    np.testing.assert_array_equal(both["v"], ts[5:] * 3)
    assert both["t"].flags.writeable and both["t"].ctypes.data % 16 == 0
    both["t"][:] = 7  # the memory is the array's own
    assert both["t"].sum() == 7 * len(both["t"])
    np.testing.assert_array_equal(one["t"], ts[:200_000])
    del one, both
    gc.collect()


def test_freed_results_are_reused_within_keep_bytes(tmp_path,
                                                    restore_result_memory):
    table = new_table(tmp_path / "t")
    ts = np.arange(400_000, dtype=np.int64)
    append(table, ts, v=ts * 3)
    vireo.set_result_memory("small-pages", keep_bytes=0)
    vireo.set_result_memory(keep_bytes=64 << 20)

    def read(start):
        return table.query(selector(("t", "v"), start=start,
                                    end=start + 300_000))

    first = read(0)
    addresses = {first["t"].ctypes.data, first["v"].ctypes.data}
    del first
    info = vireo.result_memory_info()
    assert (info["kept_buffers"], info["kept_bytes"] >= 2 * 2_400_000) == \
        (2, True)
    # The next result of that size takes the same memory, every byte its
    # own rows.
    second = read(100_000)
    assert {second["t"].ctypes.data, second["v"].ctypes.data} == addresses
    np.testing.assert_array_equal(second["t"], ts[100_000:400_000])
    np.testing.assert_array_equal(second["v"], ts[100_000:400_000] * 3)
    assert vireo.result_memory_info()["kept_buffers"] == 0
    # A result still alive is never handed out again.
    third = read(50_000)
    assert not addresses & {third["t"].ctypes.data, third["v"].ctypes.data}
    np.testing.assert_array_equal(second["t"], ts[100_000:400_000])
    del second
    # Keeping no bytes gives back what is kept, and what is freed later.
    vireo.set_result_memory(keep_bytes=0)
    assert vireo.result_memory_info()["kept_bytes"] == 0
    del third
    assert vireo.result_memory_info()["kept_buffers"] == 0


@pytest.mark.parametrize("args, kwargs, match", [
    (("huge",), {}, "'huge'.*'small-pages'"),
    (("huge",), {"keep_bytes": 1 << 20}, "'huge'.*'small-pages'"),
    (("malloc",), {"keep_bytes": -1}, "keep_bytes must be 0 or more, got -1"),
], ids=["unknown_policy", "unknown_policy_with_bytes", "negative_bytes"])
def test_bad_result_memory_settings_change_nothing(restore_result_memory,
                                                   args, kwargs, match):
    before = vireo.result_memory_info()
    with pytest.raises(ValueError, match=match):
        vireo.set_result_memory(*args, **kwargs)
    after = vireo.result_memory_info()
    assert (after["policy"], after["keep_bytes"]) == \
        (before["policy"], before["keep_bytes"])


@pytest.mark.parametrize("env, expected", [
    ({"VIREO_RESULT_MEMORY": "huge-pages",
      "VIREO_RESULT_MEMORY_KEEP": "64m"}, "huge-pages 67108864"),
    ({"VIREO_RESULT_MEMORY_KEEP": "4096"}, "small-pages 4096"),
    ({"VIREO_RESULT_MEMORY_KEEP": "0"}, "small-pages 0"),
    ({"VIREO_RESULT_MEMORY": "hugepages"},
     "ValueError: VIREO_RESULT_MEMORY='hugepages': Unknown result memory "
     "policy 'hugepages'"),
    ({"VIREO_RESULT_MEMORY_KEEP": "lots"},
     "ValueError: VIREO_RESULT_MEMORY_KEEP='lots' is not a number of bytes"),
    ({"VIREO_RESULT_MEMORY_KEEP": "-5M"},
     "ValueError: VIREO_RESULT_MEMORY_KEEP='-5M' is not a number of bytes"),
], ids=["both", "bytes", "none_kept", "unknown_policy", "not_a_number",
        "negative"])
def test_result_memory_from_the_environment(env, expected):
    code = """
        import sys
        try:
            import vireo
        except ValueError as e:
            print(f"ValueError: {e}")
            sys.exit(0)
        info = vireo.result_memory_info()
        print(info["policy"], info["keep_bytes"])
    """
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("VIREO_RESULT_MEMORY")}
    full_env.update(env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=full_env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(expected), done.stdout
