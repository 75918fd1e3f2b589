"""Appending rows: argument checks, the four append modes, sub-table creation
and the on-disk state every successful append must leave."""

import os
import re

import numpy as np
import pytest

import vireo
from vireo import proto
from conftest import (assert_clean, fold, without_bookkeeping, batch, create_table, make_meta,
                      read_bytes, rows, selector, snapshot, stored_meta,
                      sub_meta)

FLOAT = proto.ColumnSchema.FLOAT
DOUBLE = proto.ColumnSchema.DOUBLE
INT32 = proto.ColumnSchema.INT32


def ref(table, value):
    return table.mint_str_refs([value])[0]


def stored_column(sub_dir, name, dtype):
    num_rows = sub_meta(sub_dir).index.num_rows
    return np.fromfile(os.path.join(sub_dir, name + ".bin"),
                       dtype=dtype)[:num_rows].tolist()


# ---------------------------------------------------------------------------
# Argument checks of append_data


def _drop_host(cols):
    del cols["host"]


def _rename_host(cols):
    cols["hostname"] = cols.pop("host")


def _extra_column(cols):
    cols["w"] = cols["v"].copy()


def _set(name, value):
    def change(cols):
        cols[name] = value
    return change


BAD_COLUMNS = [
    ("missing_column", _drop_host, ValueError,
     "All columns must be provided when appending data, expected 3 columns, "
     "got 2"),
    ("extra_column", _extra_column, ValueError,
     "All columns must be provided when appending data, expected 3 columns, "
     "got 4"),
    ("unknown_name", _rename_host, ValueError,
     "Column 'hostname' not in schema"),
    ("float64_value", _set("v", np.zeros(3, np.float64)), ValueError,
     "Unexpected dtype.itemsize for column 'v', expected 4, got 8"),
    ("int32_value", _set("v", np.zeros(3, np.int32)), ValueError,
     "Unexpected dtype.kind for column 'v', expected 'f', got 'i'"),
    ("int32_time", _set("t", np.arange(3, dtype=np.int32)), ValueError,
     "Unexpected dtype.itemsize for column 't', expected 8, got 4"),
    ("uint64_tag", _set("host", np.ones(3, np.uint64)), ValueError,
     "Unexpected dtype.itemsize for column 'host', expected 4, got 8"),
    ("int32_tag", _set("host", np.ones(3, np.int32)), ValueError,
     "Unexpected dtype.kind for column 'host', expected 'u', got 'i'"),
    ("two_dimensional", _set("v", np.zeros((3, 1), np.float32)), ValueError,
     "Multi dimensional are not supported (yet)."),
    ("two_dimensional_wrong_dtype", _set("v", np.zeros((3, 1), np.float64)),
     ValueError, "Multi dimensional are not supported (yet)."),
    ("zero_dimensional", _set("v", np.array(1.0, np.float32)), ValueError,
     "Multi dimensional are not supported (yet)."),
    ("length_mismatch", _set("v", np.zeros(2, np.float32)), ValueError,
     "Inconsistent number of rows between columns, seen both 3 and 2"),
    ("list_value", _set("v", [1.0, 2.0, 3.0]), TypeError, "append_data"),
    ("int_key", _set(7, np.zeros(3, np.float32)), TypeError, "append_data"),
]


@pytest.mark.parametrize("change,error,message",
                         [case[1:] for case in BAD_COLUMNS],
                         ids=[case[0] for case in BAD_COLUMNS])
def test_bad_columns_are_refused_before_anything_is_written(
        table, table_dir, change, error, message):
    table.append_data(batch(table, [1, 2]))
    # A new tag value: a refused batch must not even create its sub-table.
    cols = batch(table, [3, 4, 5], host="b")
    before = snapshot(table_dir)
    change(cols)
    with pytest.raises(error) as excinfo:
        table.append_data(cols)
    assert message in str(excinfo.value)
    assert snapshot(table_dir) == before
    # The table is still usable and holds only the first batch.
    table.append_data(batch(table, [3]))
    assert rows(table, host="a") == {"t": [1, 2, 3], "v": [1.5, 2.5, 3.5]}


@pytest.mark.parametrize("mode", [1, "Append", None],
                         ids=["int", "str", "none"])
def test_mode_must_be_an_append_data_mode(table, table_dir, mode):
    cols = batch(table, [1, 2])
    before = snapshot(table_dir)
    with pytest.raises(TypeError):
        table.append_data(cols, mode)
    assert snapshot(table_dir) == before


def test_unknown_mode_number_is_refused(table, table_dir):
    table.append_data(batch(table, [1, 2]))
    cols = batch(table, [3, 4], host="b")
    before = snapshot(table_dir)
    with pytest.raises(ValueError):
        table.append_data(cols, vireo.AppendDataMode(7))
    with pytest.raises(ValueError):
        table.append_data(batch(table, [3]), vireo.AppendDataMode(5))
    assert snapshot(table_dir) == before
    assert rows(table, host="a")["t"] == [1, 2]


def test_modes_are_numbered():
    assert [int(m) for m in (vireo.Append, vireo.TruncateExisting,
                             vireo.TruncateExistingOverlap,
                             vireo.SkipOverlap, vireo.Update)] == [0, 1, 2, 3, 4]


def test_zero_length_batch_appends_nothing(table, table_dir):
    before = snapshot(table_dir)
    table.append_data({"t": np.zeros(0, np.int64),
                       "host": np.zeros(0, np.uint32),
                       "v": np.zeros(0, np.float32)})
    assert snapshot(table_dir) == before
    assert len(stored_meta(table_dir).sub_table_id) == 0
    assert rows(table) == {"t": [], "v": []}


def test_bytes_keys_are_accepted(table, table_dir):
    cols = batch(table, [1, 2, 3], v=[0.5, 1.5, 2.5])
    table.append_data({name.encode(): array for name, array in cols.items()})
    assert rows(table, host="a") == {"t": [1, 2, 3], "v": [0.5, 1.5, 2.5]}
    assert assert_clean(table_dir) == {"sub,host=a": 3}


# (rows appended first; the batch: its timestamps, the host of each row, the
# rows whose StrRef was never minted)
UNMINTED = [
    ("every_row_of_a_known_sub_table", [1], [2, 3], ["a", "a"], [0, 1]),
    ("a_later_run_of_a_new_table", [], [1, 2, 3], ["a", "a", "a"], [2]),
    ("a_third_new_sub_table", [], [1, 2, 3], ["a", "b", "a"], [2]),
]


@pytest.mark.parametrize("first,ts,hosts,unminted",
                         [c[1:] for c in UNMINTED],
                         ids=[c[0] for c in UNMINTED])
def test_an_unminted_str_ref_refuses_the_whole_batch(table, table_dir, first,
                                                     ts, hosts, unminted):
    # Every run's sub-table is found before any row is written or any new
    # sub-table is listed.
    if first:
        table.append_data(batch(table, first))
    cols = batch(table, ts, host=hosts)
    cols["host"][unminted] = 999
    before = snapshot(table_dir)
    seen = rows(table, ("t", "host"))
    with pytest.raises(RuntimeError,
                       match=r"Reference to unknown string \(did you forget "
                             r"to mint it\?\): 999"):
        table.append_data(cols)
    assert snapshot(table_dir) == before
    assert rows(table, ("t", "host")) == seen


def test_non_contiguous_and_big_endian_arrays_store_their_values(
        tmp_path):
    table = create_table(tmp_path / "t",
                         values=(("v", FLOAT), ("d", DOUBLE), ("i", INT32)))
    a = ref(table, "a")
    t = np.arange(20, dtype=np.int64) * 10
    host = np.full(20, a, dtype=np.uint32)
    v = (np.arange(10, dtype=np.float32) + 0.25)[::-1]
    d = (np.arange(10) * 1.5).astype(">f8")
    i = (np.arange(10) - 5).astype(">i4")
    table.append_data({"t": t[::2], "host": host[::2], "v": v,
                       "d": d, "i": i})
    expected_t = list(range(0, 200, 20))
    got = rows(table, ("t", "v", "d", "i"), host="a")
    assert got == {"t": expected_t, "v": v.tolist(), "d": d.tolist(),
                   "i": i.tolist()}
    sub_dir = os.path.join(tmp_path, "t", "sub,host=a")
    assert stored_column(sub_dir, "t", np.int64) == expected_t
    assert stored_column(sub_dir, "v", np.float32) == v.tolist()
    assert stored_column(sub_dir, "d", np.float64) == d.tolist()
    assert stored_column(sub_dir, "i", np.int32) == i.tolist()
    # The caller's arrays are left as they were.
    assert d.dtype.byteorder == ">" and v.strides == (-4,)
    assert i.tolist() == list(range(-5, 5))
    assert_clean(os.path.join(tmp_path, "t"))


WIDE_CASES = [
    # (type, width, numpy dtype)
    (proto.ColumnSchema.BYTE, 1, np.int8),
    (proto.ColumnSchema.BYTE, 3, np.int8),
    (proto.ColumnSchema.FLOAT, 2, np.float32),
    (proto.ColumnSchema.DOUBLE, 4, np.float64),
    (proto.ColumnSchema.INT32, 5, np.int32),
    (proto.ColumnSchema.INT64, 2, np.int64),
]


@pytest.mark.parametrize(
    "column_type, width, dtype", WIDE_CASES,
    ids=[f"{proto.ColumnSchema.Type.Name(t)}x{w}" for t, w, _ in WIDE_CASES])
@pytest.mark.parametrize("num_rows", [1, 3, 8], ids=lambda n: f"rows{n}")
def test_every_type_and_width_round_trips(tmp_path, column_type, width, dtype,
                                          num_rows):
    meta = make_meta(tags=["host"])
    meta.schema.value_column.add(name="x", type=column_type, width=width)
    path = str(tmp_path / "t")
    table = vireo.Table(path, meta.SerializeToString())
    values = (np.arange(num_rows * width) % 100 - 50).astype(dtype)
    values = values.reshape(num_rows, width) if width > 1 else values
    cols = {"t": np.arange(num_rows, dtype=np.int64),
            "host": np.full(num_rows, ref(table, "a"), np.uint32),
            "x": values}
    table.append_data(cols)
    table.append_data({**cols, "t": cols["t"] + num_rows})
    for reader in (table, vireo.Table(path, None)):
        got = reader.query(proto.Selector(column=["x"]).SerializeToString())
        assert got["x"].dtype == dtype
        assert got["x"].shape == ((2 * num_rows, width) if width > 1
                                  else (2 * num_rows,))
        np.testing.assert_array_equal(got["x"],
                                      np.concatenate([values, values]))
    assert assert_clean(path) == {"sub,host=a": 2 * num_rows}


@pytest.mark.parametrize("shape", [(3,), (3, 1), (3, 3), (3, 2, 1)],
                         ids=["flat", "too_narrow", "too_wide", "three_dims"])
def test_a_wide_column_takes_rows_of_its_width(tmp_path, shape):
    meta = make_meta(tags=["host"])
    meta.schema.value_column.add(name="x", type=proto.ColumnSchema.INT32,
                                 width=2)
    path = str(tmp_path / "t")
    table = vireo.Table(path, meta.SerializeToString())
    cols = {"t": np.arange(3, dtype=np.int64),
            "host": np.full(3, ref(table, "a"), np.uint32),
            "x": np.zeros(shape, np.int32)}
    before = snapshot(path)
    with pytest.raises(ValueError, match=r"Column 'x' has width 2: it takes "
                                         r"an array of shape \(rows, 2\)"):
        table.append_data(cols)
    assert snapshot(path) == before


# ---------------------------------------------------------------------------
# Append modes


def test_append_accepts_equal_timestamps(table, table_dir):
    table.append_data(batch(table, [1, 5]))
    table.append_data(batch(table, [5, 5, 5], v=[10, 11, 12]))
    assert rows(table, host="a") == {"t": [1, 5, 5, 5, 5],
                                     "v": [1.5, 5.5, 10, 11, 12]}
    assert assert_clean(table_dir) == {"sub,host=a": 5}


@pytest.mark.parametrize(
    "mode", [vireo.Append, vireo.TruncateExisting,
             vireo.TruncateExistingOverlap, vireo.SkipOverlap],
    ids=["Append", "TruncateExisting", "TruncateExistingOverlap",
         "SkipOverlap"])
def test_smallest_timestamp_is_accepted_by_an_empty_sub_table(
        table, table_dir, mode):
    # A sub-table without rows has nothing a row could overlap, whatever its
    # timestamp.
    low = np.iinfo(np.int64).min
    table.append_data(batch(table, [low, low, 0]), mode)
    assert rows(table, host="a")["t"] == [low, low, 0]
    assert assert_clean(table_dir) == {"sub,host=a": 3}


# (mode, rows before, a run with a row out of order, the error (a regular
# expression; anchored where the whole message is known), a run Append takes
# next and the rows after it). A refused call changes nothing, the cut of a
# truncating mode included; the next run is out of order if the refused rows
# stayed in the in-memory index.
OUT_OF_ORDER = [
    ("append", vireo.Append, [1, 5], [6, 4],
     "^" + re.escape("Out of range timestamp for sub table sub,host=a, "
                     "latest inserted was 6, tried to insert 4 (append "
                     "mode: 0)") + "$",
     [5], [1, 5, 5]),
    ("skip_overlap", vireo.SkipOverlap, [5, 10], [12, 9],
     "^" + re.escape("Overlap was skipped, accepted 1 rows so far, but it "
                     "seems like there are out of order rows afterwards at "
                     "position 1") + "$",
     [11], [5, 10, 11]),
    ("truncate_existing_overlap", vireo.TruncateExistingOverlap, [1, 2, 3, 4],
     [3, 2], r"latest inserted was 3, tried to insert 2 \(append mode: 2\)", [4],
     [1, 2, 3, 4, 4]),
    ("truncate_existing", vireo.TruncateExisting, [1, 2, 3], [5, 4],
     r"latest inserted was 5, tried to insert 4 \(append mode: 1\)", [3], [1, 2, 3, 3]),
]


@pytest.mark.parametrize("mode,first,run,message,then,after",
                         [c[1:] for c in OUT_OF_ORDER],
                         ids=[c[0] for c in OUT_OF_ORDER])
def test_a_run_out_of_order_is_refused(table, table_dir, mode, first, run,
                                       message, then, after):
    table.append_data(batch(table, first))
    before = snapshot(table_dir)
    with pytest.raises(ValueError, match=message):
        table.append_data(batch(table, run), mode)
    assert snapshot(table_dir) == before
    sub_dir = os.path.join(table_dir, "sub,host=a")
    assert rows(table, host="a")["t"] == first
    assert stored_column(sub_dir, "t", np.int64) == first
    assert assert_clean(table_dir) == {"sub,host=a": len(first)}
    table.append_data(batch(table, then))
    assert rows(table, host="a")["t"] == after
    assert assert_clean(table_dir) == {"sub,host=a": len(after)}


@pytest.mark.parametrize("mode", [vireo.Append, vireo.TruncateExisting,
                                  vireo.TruncateExistingOverlap, vireo.SkipOverlap])
def test_a_run_out_of_order_refuses_the_whole_call(table, table_dir, mode):
    table.append_data(batch(table, [10], host="a"))
    # A run for a that is fine, then one for a new host b that goes back.
    cols = batch(table, [11, 12, 5, 6, 3])
    cols["host"][2:] = ref(table, "b")
    before = snapshot(table_dir)  # minting b was a call of its own
    with pytest.raises(ValueError, match="sub,host=b|Overlap was skipped"):
        table.append_data(cols, mode)
    assert snapshot(table_dir) == before
    assert rows(table, host="a")["t"] == [10]
    assert [s.id for s in stored_meta(table_dir).sub_table_id] == ["sub,host=a"]


SKIP_OVERLAP = [
    ("older_and_equal_skipped", [8, 10, 10, 12], [5, 10, 12]),
    ("first_equal_skipped", [10, 11, 11], [5, 10, 11, 11]),
    ("all_older", [3, 4, 9], [5, 10]),
    ("all_equal", [10, 10], [5, 10]),
    ("all_newer", [11, 12], [5, 10, 11, 12]),
]


@pytest.mark.parametrize("run,expected", [c[1:] for c in SKIP_OVERLAP],
                         ids=[c[0] for c in SKIP_OVERLAP])
def test_skip_overlap(table, table_dir, run, expected):
    table.append_data(batch(table, [5, 10], v=[-5, -10]))
    # v holds each row's position in the run, to see which rows were kept.
    table.append_data(batch(table, run, v=range(len(run))), vireo.SkipOverlap)
    kept = [(t, v) for t, v in zip(*rows(table, host="a").values())]
    skipped = len(run) - (len(expected) - 2)
    assert kept == [(5, -5), (10, -10)] + [
        (t, float(j)) for j, t in enumerate(run) if j >= skipped]
    assert [t for t, _ in kept] == expected
    assert assert_clean(table_dir) == {"sub,host=a": len(expected)}


def test_skip_overlap_that_accepts_nothing_writes_nothing(table, table_dir):
    table.append_data(batch(table, [5, 10]))
    before = snapshot(table_dir)
    table.append_data(batch(table, [1, 10]), vireo.SkipOverlap)
    assert snapshot(table_dir) == before


TRUNCATE_OVERLAP = [
    ("cuts_from_first_timestamp", [3, 5], [1, 2, 3, 5]),
    ("no_overlap", [7, 8], [1, 2, 3, 4, 7, 8]),
    ("equal_to_latest", [4, 4], [1, 2, 3, 4, 4]),
    ("before_everything", [0, 1], [0, 1]),
    ("between_rows", [2, 2], [1, 2, 2]),
]


@pytest.mark.parametrize("run,expected", [c[1:] for c in TRUNCATE_OVERLAP],
                         ids=[c[0] for c in TRUNCATE_OVERLAP])
def test_truncate_existing_overlap(table, table_dir, run, expected):
    table.append_data(batch(table, [1, 2, 3, 4]))
    table.append_data(batch(table, run, v=[100 + x for x in run]),
                      vireo.TruncateExistingOverlap)
    got = rows(table, host="a")
    assert got["t"] == expected
    # Old rows keep their values, the new rows carry theirs.
    kept = len(expected) - len(run)
    assert got["v"] == [t + 0.5 for t in expected[:kept]] + [
        100.0 + x for x in run]
    assert assert_clean(table_dir) == {"sub,host=a": len(expected)}


def test_truncate_existing_overlap_across_index_blocks(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, index_density=4)
    table.append_data(batch(table, list(range(0, 100, 2))))
    table.append_data(batch(table, [41, 43]), vireo.TruncateExistingOverlap)
    assert rows(table, host="a")["t"] == list(range(0, 42, 2)) + [41, 43]
    meta = sub_meta(os.path.join(path, "sub,host=a"))
    assert list(meta.index.pos) == list(range(0, 23, 4))
    assert meta.index.last_ts == 43
    assert_clean(path)


def test_truncate_existing_per_run(table, table_dir):
    table.append_data(batch(table, [1, 2, 3]))
    table.append_data(batch(table, [1, 2, 3], host="b"))
    cols = batch(table, [10, 11, 12], v=[0, 1, 2])
    cols["host"][1] = ref(table, "b")
    table.append_data(cols, vireo.TruncateExisting)
    # Three runs a, b, a: the second run of a truncated the first again.
    assert rows(table, host="a") == {"t": [12], "v": [2.0]}
    assert rows(table, host="b") == {"t": [11], "v": [1.0]}
    assert assert_clean(table_dir) == {"sub,host=a": 1, "sub,host=b": 1}


def test_index_follows_density_across_appends(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, index_density=3)
    table.append_data(batch(table, [1, 2]))
    table.append_data(batch(table, [3, 4, 5, 6, 7]))
    index = sub_meta(os.path.join(path, "sub,host=a")).index
    assert list(index.pos) == [0, 3, 6]
    assert list(index.value) == [1, 4, 7]
    assert (index.num_rows, index.last_ts) == (7, 7)
    reopened = vireo.Table(str(path), None)
    assert reopened.query(selector(("t",), start=4, end=6, include_end=True))[
        "t"].tolist() == [4, 5, 6]


# ---------------------------------------------------------------------------
# Sub-tables and their ids


def test_new_tag_combination_is_recorded_once(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, tags=("host", "region"))
    table.append_data(batch(table, [1], host="a", region="eu"))
    ids = stored_meta(path).sub_table_id
    first = read_bytes(os.path.join(path, "META.pb"))
    assert [i.id for i in ids] == ["sub,host=a,region=eu"]
    assert list(ids[0].str_tag) == ["a", "eu"]
    assert dict(ids[0].tag) == {"host": ref(table, "a"),
                                "region": ref(table, "eu")}

    table.append_data(batch(table, [2, 3], host="a", region="eu"))
    assert read_bytes(os.path.join(path, "META.pb")) == first

    table.append_data(batch(table, [1], host="a", region="us"))
    assert [i.id for i in stored_meta(path).sub_table_id] == [
        "sub,host=a,region=eu", "sub,host=a,region=us"]
    assert without_bookkeeping(proto.Table.FromString(table.get_meta_wire())) == \
        stored_meta(path)
    assert assert_clean(path) == {"sub,host=a,region=eu": 3,
                                  "sub,host=a,region=us": 1}


def test_table_without_tags_has_one_sub_table(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, tags=())
    table.append_data(batch(table, [1, 2]))
    table.append_data(batch(table, [3]))
    assert [i.id for i in stored_meta(path).sub_table_id] == ["sub"]
    assert rows(table)["t"] == [1, 2, 3]
    assert assert_clean(path) == {"sub": 3}


# (tag columns, values of the new row, column the error must name)
UNSAFE_TAGS = [
    ("dot_dot_one_tag", ("host",), {"host": "x/.."}, "host"),
    ("dot_dot_last_tag", ("host", "region"), {"region": "x/.."}, "region"),
    ("only_dot_dot_last_tag", ("host", "region"), {"region": "/.."}, "region"),
    ("empty_component", ("host", "region"), {"host": "a//b"}, "host"),
    ("trailing_slash_last_tag", ("host", "region"), {"region": "eu/"},
     "region"),
    ("trailing_slash_one_tag", ("host",), {"host": "a/"}, "host"),
    ("dot_component", ("host", "region"), {"host": "/./"}, "host"),
    ("dot_last_component", ("host",), {"host": "x/."}, "host"),
    ("nul_byte", ("host", "region"), {"host": "a\0b"}, "host"),
    ("nul_byte_last_tag", ("host", "region"), {"region": "\0"}, "region"),
]


@pytest.mark.parametrize("tag_columns,tags,column",
                         [c[1:] for c in UNSAFE_TAGS],
                         ids=[c[0] for c in UNSAFE_TAGS])
def test_unsafe_tag_values_are_refused(tmp_path, tag_columns, tags, column):
    path = tmp_path / "t"
    table = create_table(path, tags=tag_columns)
    safe = {"host": "a", "region": "eu"}
    safe = {name: safe[name] for name in tag_columns}
    table.append_data(batch(table, [1], **safe))
    cols = batch(table, [2, 3], **{**safe, **tags})
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match=f"column '{column}'"):
        table.append_data(cols)
    assert snapshot(tmp_path) == before
    # Nothing was registered either: the same refusal happens again, and the
    # table still takes rows.
    with pytest.raises(ValueError, match=f"column '{column}'"):
        table.append_data(cols)
    table.append_data(batch(table, [2], **safe))
    assert len(stored_meta(path).sub_table_id) == 1
    assert_clean(path)


@pytest.mark.parametrize("tags,sub_id", [
    ({"host": "x/y"}, "sub,host=x/y,region=eu"),
    ({"host": "a/"}, "sub,host=a/,region=eu"),
    ({"region": ".."}, "sub,host=a,region=.."),
    ({"host": "..."}, "sub,host=...,region=eu"),
    ({"host": "x/.."}, "sub,host=x/..,region=eu"),
], ids=["nested", "slash_before_next_tag", "dots_without_slash",
        "three_dots", "dot_dot_joined_to_next_tag"])
def test_tag_values_with_slashes_nest_directories(tmp_path, tags, sub_id):
    path = tmp_path / "t"
    table = create_table(path, tags=("host", "region"))
    tags = {"host": "a", "region": "eu", **tags}
    table.append_data(batch(table, [1, 2], **tags))
    fold(path)
    assert os.path.isfile(os.path.join(path, sub_id, "t.bin"))
    assert rows(table, **tags)["t"] == [1, 2]
    reopened = vireo.Table(str(path), None)
    assert rows(reopened, **tags)["t"] == [1, 2]
    assert assert_clean(path) == {sub_id: 2}


def test_tag_values_that_collide_on_one_directory_are_refused(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, tags=("host", "region"))
    # Both combinations would be stored as sub,host=a,region=b,region=c.
    first = {"host": "a,region=b", "region": "c"}
    second = {"host": "a", "region": "b,region=c"}
    table.append_data(batch(table, [1, 2], **first))
    cols = batch(table, [3], **second)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="sub,host=a,region=b,region=c"):
        table.append_data(cols)
    assert snapshot(tmp_path) == before
    # The rows of the second combination never reach the first's files.
    assert rows(table, ("t", "host"), host=first["host"]) == {
        "t": [1, 2], "host": [ref(table, first["host"])] * 2}
    assert rows(table, host="a") == {"t": [], "v": []}
    table.append_data(batch(table, [3], **first))
    assert rows(vireo.Table(str(path), None), host=first["host"])["t"] == [
        1, 2, 3]
    assert assert_clean(path) == {"sub,host=a,region=b,region=c": 3}


# (mode, the run after rows [1, 2, 3], the number of rows it stores)
STORED = [
    ("append", vireo.Append, [3, 4], 2),
    ("skip_overlap", vireo.SkipOverlap, [2, 3, 4, 5], 2),
    ("skip_overlap_all", vireo.SkipOverlap, [1, 3], 0),
    ("truncate", vireo.TruncateExisting, [0], 1),
    ("truncate_overlap", vireo.TruncateExistingOverlap, [2, 2, 9], 3),
]


@pytest.mark.parametrize("mode,run,stored", [c[1:] for c in STORED],
                         ids=[c[0] for c in STORED])
def test_append_data_returns_the_rows_it_stored(table, mode, run, stored):
    assert table.append_data(batch(table, [1, 2, 3])) == 3
    assert table.append_data(batch(table, run), mode) == stored
    assert table.append_data(batch(table, [])) == 0


def _coded(ts, codes, v=None):
    ts = np.asarray(ts, dtype=np.int64)
    return {"t": ts, "host": np.asarray(codes, dtype=np.uint32),
            "v": (ts + 0.5 if v is None else np.asarray(v)).astype(np.float32)}


def test_tag_strings_are_minted_by_the_call_that_stores_their_rows(table):
    table.append_data(batch(table, [1], host="a"))
    stored = table.append_data(_coded([2, 1, 3], [0, 1, 0]), vireo.Append,
                               tag_strings={"host": ["a", "new"]})
    assert stored == 3
    assert table.resolve_str_refs([1, 2]) == ["a", "new"]
    assert rows(table, host="a")["t"] == [1, 2, 3]
    assert rows(table, host="new")["t"] == [1]


# (a batch refused, as columns and tag strings, and the error)
REFUSED_WITH_STRINGS = [
    ("out_of_order", _coded([5, 4], [0, 0]), {"host": ["new"]}, ValueError,
     "Out of range timestamp for sub table sub,host=new"),
    ("unsafe_value", _coded([5], [0]), {"host": ["x/"]}, ValueError,
     "cannot be stored"),
    ("code_out_of_range", _coded([5], [1]), {"host": ["new"]}, ValueError,
     "refers to string 1 at row 0, but 1 strings"),
    ("not_a_tag", _coded([5], [0]), {"host": ["new"], "v": ["x"]}, ValueError,
     "'v', which is neither a tag column"),
    ("missing_tag", _coded([5], [0]), {}, ValueError,
     "Tag column 'host' has no strings"),
]


@pytest.mark.parametrize("columns,strings,error,message",
                         [c[1:] for c in REFUSED_WITH_STRINGS],
                         ids=[c[0] for c in REFUSED_WITH_STRINGS])
def test_a_refused_call_mints_nothing(table, table_dir, columns, strings,
                                      error, message):
    table.append_data(batch(table, [1], host="a"))
    before = snapshot(table_dir)
    with pytest.raises(error, match=message):
        table.append_data(columns, vireo.Append, tag_strings=strings)
    assert snapshot(table_dir) == before
    assert table.resolve_str_refs([2]) == [None]
