"""Appending rows: argument checks, the four append modes, sub-table creation
and the on-disk state every successful append must leave."""

import os

import numpy as np
import pytest

import vireo
from vireo import proto
from conftest import make_meta, snapshot

FLOAT = proto.ColumnSchema.FLOAT
DOUBLE = proto.ColumnSchema.DOUBLE
INT32 = proto.ColumnSchema.INT32
BYTE = proto.ColumnSchema.BYTE

ROW_SIZE = {FLOAT: 4, DOUBLE: 8, INT32: 4, BYTE: 1,
            proto.ColumnSchema.INT64: 8}
DTYPE = {FLOAT: np.float32, DOUBLE: np.float64, INT32: np.int32, BYTE: np.int8}


# ---------------------------------------------------------------------------
# Helpers


def create_table(path, tags=("host",), values=(("v", FLOAT),), density=None):
    meta = proto.Table()
    meta.schema.time_column = "t"
    meta.schema.tag_column.extend(tags)
    for name, kind in values:
        column = meta.schema.value_column.add()
        column.name = name
        column.type = kind
    if density is not None:
        meta.index_density = density
    return vireo.Table(str(path), meta.SerializeToString())


def ref(table, value):
    return table.mint_str_refs([value])[0]


def batch(table, ts, host="a", v=None, **tags):
    """Columns for a table with time column t, tag host (plus `tags`) and
    FLOAT value v; v defaults to the timestamps."""
    ts = np.asarray(ts, dtype=np.int64)
    n = len(ts)
    columns = {
        "t": ts,
        "v": (ts.astype(np.float32) if v is None
              else np.asarray(v, dtype=np.float32)),
    }
    for name, value in {"host": host, **tags}.items():
        columns[name] = np.full(n, ref(table, value), dtype=np.uint32)
    return columns


def rows(table, columns=("t", "v"), **tags):
    selector = proto.Selector()
    selector.column.extend(columns)
    for name, value in tags.items():
        tag = selector.sub_table_selector.tag_selector.add()
        tag.name = name
        tag.value.append(value)
    result = table.query(selector.SerializeToString())
    return {name: result[name].tolist() if result else [] for name in columns}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()



def table_meta(path):
    return proto.Table.FromString(read_bytes(os.path.join(path, "META.pb")))


def sub_meta(sub_dir):
    return proto.SubTable.FromString(
        read_bytes(os.path.join(sub_dir, "META.pb")))


def assert_clean(path):
    """Every listed sub-table: no mess.lock, no companions, and each column
    file holds exactly row_size x committed rows bytes. Returns the committed
    rows per sub-table id."""
    meta = table_meta(path)
    sizes = {meta.schema.time_column: 8}
    for column in meta.schema.value_column:
        sizes[column.name] = ROW_SIZE[column.type] * column.width
    counts = {}
    for sub_id in meta.sub_table_id:
        sub_dir = os.path.join(path, sub_id.id)
        entries = set(os.listdir(sub_dir))
        assert "mess.lock" not in entries, sub_id.id
        assert not {"META.pb.lock", "META.pb.back"} & entries, sub_id.id
        num_rows = sub_meta(sub_dir).index.num_rows
        for name, row_size in sizes.items():
            size = os.path.getsize(os.path.join(sub_dir, name + ".bin"))
            assert size == row_size * num_rows, (sub_id.id, name)
        counts[sub_id.id] = num_rows
    assert not {"META.pb.lock", "META.pb.back"} & set(os.listdir(path))
    return counts


def stored_column(sub_dir, name, dtype):
    num_rows = sub_meta(sub_dir).index.num_rows
    return np.fromfile(os.path.join(sub_dir, name + ".bin"),
                       dtype=dtype)[:num_rows].tolist()


@pytest.fixture
def table_dir(tmp_path):
    return tmp_path / "table"


@pytest.fixture
def table(table_dir):
    return create_table(table_dir)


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
    assert rows(table, host="a") == {"t": [1, 2, 3], "v": [1.0, 2.0, 3.0]}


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
        table.append_data(batch(table, [3]), vireo.AppendDataMode(4))
    assert snapshot(table_dir) == before
    assert rows(table, host="a")["t"] == [1, 2]


def test_modes_are_numbered():
    assert [int(m) for m in (vireo.Append, vireo.TruncateExisting,
                             vireo.TruncateExistingOverlap,
                             vireo.SkipOverlap)] == [0, 1, 2, 3]


def test_zero_length_batch_appends_nothing(table, table_dir):
    before = snapshot(table_dir)
    table.append_data({"t": np.zeros(0, np.int64),
                       "host": np.zeros(0, np.uint32),
                       "v": np.zeros(0, np.float32)})
    assert snapshot(table_dir) == before
    assert len(table_meta(table_dir).sub_table_id) == 0
    assert rows(table) == {"t": [], "v": []}


def test_bytes_keys_are_accepted(table, table_dir):
    cols = batch(table, [1, 2, 3], v=[0.5, 1.5, 2.5])
    table.append_data({name.encode(): array for name, array in cols.items()})
    assert rows(table, host="a") == {"t": [1, 2, 3], "v": [0.5, 1.5, 2.5]}
    assert assert_clean(table_dir) == {"sub,host=a": 3}


def test_unminted_str_ref_fails_in_the_engine(table, table_dir):
    table.append_data(batch(table, [1]))
    before = snapshot(table_dir)
    cols = batch(table, [2, 3])
    cols["host"][:] = 999
    with pytest.raises(RuntimeError,
                       match=r"Reference to unknown string \(did you forget "
                             r"to mint it\?\): 999"):
        table.append_data(cols)
    assert snapshot(table_dir) == before


def test_an_unminted_str_ref_in_a_later_run_refuses_the_whole_batch(
        table, table_dir):
    # Every run's sub-table is found before any row is written.
    cols = batch(table, [1, 2, 3])
    cols["host"][2] = 999
    before = snapshot(table_dir)
    with pytest.raises(RuntimeError, match="did you forget to mint it"):
        table.append_data(cols)
    assert rows(table, host="a")["t"] == []
    assert snapshot(table_dir) == before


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
                                     "v": [1, 5, 10, 11, 12]}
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


def test_append_out_of_order_leaves_sub_table_unchanged(table, table_dir):
    table.append_data(batch(table, [1, 5]))
    sub_dir = os.path.join(table_dir, "sub,host=a")
    before = snapshot(sub_dir)
    table_before = read_bytes(os.path.join(table_dir, "META.pb"))
    with pytest.raises(ValueError) as excinfo:
        table.append_data(batch(table, [6, 4]))
    assert str(excinfo.value) == (
        "Out of range timestamp for sub table sub,host=a, latest inserted was "
        "5, tried to insert 4 (append mode: 0)")
    assert snapshot(sub_dir) == before
    assert read_bytes(os.path.join(table_dir, "META.pb")) == table_before
    # The in-memory index forgot the refused 6: a 5 is still in order.
    table.append_data(batch(table, [5]))
    assert rows(table, host="a")["t"] == [1, 5, 5]
    assert assert_clean(table_dir) == {"sub,host=a": 3}


def test_out_of_order_run_keeps_earlier_runs(table, table_dir):
    cols = batch(table, [1, 2, 3, 0])
    cols["host"][2:] = ref(table, "b")
    with pytest.raises(ValueError) as excinfo:
        table.append_data(cols)
    assert str(excinfo.value) == (
        "Out of range timestamp for sub table sub,host=b, latest inserted was "
        "-9223372036854775808, tried to insert 0 (append mode: 0)")
    assert rows(table, host="a")["t"] == [1, 2]
    assert rows(table, host="b")["t"] == []
    assert assert_clean(table_dir) == {"sub,host=a": 2, "sub,host=b": 0}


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


def test_skip_overlap_out_of_order_after_accepted_rows(table, table_dir):
    table.append_data(batch(table, [5, 10]))
    before = snapshot(table_dir)
    with pytest.raises(ValueError) as excinfo:
        table.append_data(batch(table, [12, 9]), vireo.SkipOverlap)
    assert str(excinfo.value) == (
        "Overlap was skipped, accepted 1 rows so far, but it seems like there "
        "are out of order rows afterwards at position 1")
    assert snapshot(table_dir) == before
    # The refused 12 is not the latest timestamp: 11 is accepted afterwards.
    table.append_data(batch(table, [9, 11]), vireo.SkipOverlap)
    assert rows(table, host="a")["t"] == [5, 10, 11]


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
    assert got["v"] == expected[:kept] + [100.0 + x for x in run]
    assert assert_clean(table_dir) == {"sub,host=a": len(expected)}


def test_truncate_existing_overlap_keeps_truncation_when_run_fails(
        table, table_dir):
    table.append_data(batch(table, [1, 2, 3, 4]))
    with pytest.raises(ValueError, match=r"tried to insert 2 \(append mode: "
                                         r"2\)"):
        table.append_data(batch(table, [3, 2]), vireo.TruncateExistingOverlap)
    assert rows(table, host="a")["t"] == [1, 2]
    assert assert_clean(table_dir) == {"sub,host=a": 2}
    assert stored_column(os.path.join(table_dir, "sub,host=a"), "t",
                         np.int64) == [1, 2]


def test_truncate_existing_overlap_across_index_blocks(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, density=4)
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


def test_truncate_existing_out_of_order_leaves_sub_table_empty(
        table, table_dir):
    table.append_data(batch(table, [1, 2, 3]))
    with pytest.raises(ValueError, match=r"latest inserted was "
                       r"-9223372036854775808, tried to insert 4 \(append "
                       r"mode: 1\)"):
        table.append_data(batch(table, [5, 4]), vireo.TruncateExisting)
    assert rows(table, host="a")["t"] == []
    assert assert_clean(table_dir) == {"sub,host=a": 0}
    # Any timestamp is accepted next.
    table.append_data(batch(table, [-3]))
    assert rows(table, host="a")["t"] == [-3]


def test_index_follows_density_across_appends(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, density=3)
    table.append_data(batch(table, [1, 2]))
    table.append_data(batch(table, [3, 4, 5, 6, 7]))
    index = sub_meta(os.path.join(path, "sub,host=a")).index
    assert list(index.pos) == [0, 3, 6]
    assert list(index.value) == [1, 4, 7]
    assert (index.num_rows, index.last_ts) == (7, 7)
    reopened = vireo.Table(str(path), None)
    selector = proto.Selector()
    selector.column.append("t")
    selector.time_selector.start = 4
    selector.time_selector.end = 6
    selector.time_selector.include_end = True
    assert reopened.query(selector.SerializeToString())["t"].tolist() == [
        4, 5, 6]


# ---------------------------------------------------------------------------
# Sub-tables and their ids


def test_new_tag_combination_is_recorded_once(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, tags=("host", "region"))
    table.append_data(batch(table, [1], host="a", region="eu"))
    first = read_bytes(os.path.join(path, "META.pb"))
    ids = table_meta(path).sub_table_id
    assert [i.id for i in ids] == ["sub,host=a,region=eu"]
    assert list(ids[0].str_tag) == ["a", "eu"]
    assert dict(ids[0].tag) == {"host": ref(table, "a"),
                                "region": ref(table, "eu")}

    table.append_data(batch(table, [2, 3], host="a", region="eu"))
    assert read_bytes(os.path.join(path, "META.pb")) == first

    table.append_data(batch(table, [1], host="a", region="us"))
    assert [i.id for i in table_meta(path).sub_table_id] == [
        "sub,host=a,region=eu", "sub,host=a,region=us"]
    assert proto.Table.FromString(table.get_meta_wire()) == table_meta(path)
    assert assert_clean(path) == {"sub,host=a,region=eu": 3,
                                  "sub,host=a,region=us": 1}


def test_table_without_tags_has_one_sub_table(tmp_path):
    path = tmp_path / "t"
    table = create_table(path, tags=())
    table.append_data({"t": np.array([1, 2], np.int64),
                       "v": np.array([1, 2], np.float32)})
    table.append_data({"t": np.array([3], np.int64),
                       "v": np.array([3], np.float32)})
    assert [i.id for i in table_meta(path).sub_table_id] == ["sub"]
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
    assert len(table_meta(path).sub_table_id) == 1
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
    with pytest.raises(RuntimeError, match="sub,host=a,region=b,region=c"):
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
