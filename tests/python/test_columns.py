"""Adding and dropping value columns: one whole call that rewrites no stored
row (earlier rows read as the column's fill), seen by every object and
process that uses the table, and refused before anything is written when
it is wrong."""

import math
import os

import numpy as np
import pytest

import vireo
from vireo import tablefiles as tf
from vireo.check import check_table
from conftest import run_python


def make(path):
    table = vireo.create(path, tags="s", values={"v": "float64"}, timestamps="int64")
    table.write({"t": [1, 2, 3], "s": ["a", "a", "a"], "v": [1.0, 2.0, 3.0]})
    table.write({"t": [1], "s": ["b"], "v": [10.0]})
    table.close()  # the rows in their column files
    return vireo.open(path)


def files_of(path, sub="sub,s=a"):
    return {name: os.path.getsize(os.path.join(path, sub, name))
            for name in os.listdir(os.path.join(path, sub)) if name.endswith((".bin", ".col"))}


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a)
                      and math.isnan(b))


ADD_CASES = [
    # (dtype, fill, what the earlier rows read as, a value written later)
    ("float32", None, float("nan"), 0.5),
    ("float64", 1.5, 1.5, -2.0),
    ("int64", -1, -1, 7),
    ("int8", 3, 3, -4),
    ("int32", 0, 0, 2**31 - 1),
    ("bool", True, True, False),
    ("str", None, None, "new"),
]


@pytest.mark.parametrize("dtype, fill, earlier, later", ADD_CASES,
                         ids=[c[0] for c in ADD_CASES])
def test_an_added_column_reads_its_fill_for_the_rows_stored_before(tmp_path, dtype, fill,
                                                                   earlier, later):
    path = str(tmp_path / "t")
    table = make(path)
    other = vireo.open(path)
    assert list(other.read().columns) == ["t", "s", "v"]
    before = files_of(path)
    table.add_column("w", dtype, fill=fill)
    # No stored row was written: the files are as they were, and the new
    # column has none.
    assert files_of(path) == before
    assert table.schema.value_types == {"v": "float64", "w": dtype}
    table.write({"t": [4], "s": ["a"], "v": [4.0], "w": [later]})
    for t in (table, other, vireo.open(path)):
        got = t.read(tags={"s": "a"}, output="numpy")
        assert got["t"].tolist() == [1, 2, 3, 4]
        assert got["v"].tolist() == [1.0, 2.0, 3.0, 4.0]
        values = got["w"].tolist()
        assert all(same(x, earlier) for x in values[:3]), values
        assert same(values[3], later), values
        assert same(t.read(tags={"s": "b"}, output="numpy")["w"].tolist()[0], earlier)
    table.close()
    other.close()
    # Folded by the checkpoint: the new column's file holds the one new row.
    assert files_of(path)[f"w.{tf.read_table_meta(path).schema.value_column[1].added_lsn}.col"] \
        == np.dtype(bool if dtype == "bool" else "uint32" if dtype == "str" else dtype).itemsize
    reopened = vireo.open(path)
    assert same(reopened.read(output="numpy")["w"].tolist()[0], earlier)
    assert check_table(path).ok, check_table(path).problems


def test_drop_and_add_again_starts_the_column_anew(tmp_path):
    path = str(tmp_path / "t")
    table = make(path)
    table.drop_column("v")
    assert list(table.read().columns) == ["t", "s"]
    table.write({"t": [4], "s": ["a"]})
    table.add_column("v", "float64", fill=0.0)
    # The dropped values are not read back through the new column.
    assert table.read(tags={"s": "a"})["v"].tolist() == [0.0, 0.0, 0.0, 0.0]
    table.close()
    assert vireo.open(path).read(tags={"s": "a"})["v"].tolist() == [0.0] * 4
    assert check_table(path).ok


def test_a_cut_below_where_a_column_was_added(tmp_path):
    path = str(tmp_path / "t")
    table = make(path)
    table.add_column("w", "int64", fill=-1)
    table.write({"t": [4, 5], "s": ["a", "a"], "v": [4.0, 5.0], "w": [40, 50]})
    # Removes rows stored before and after the column came.
    assert table.delete(tags={"s": "a"}, start=2) == 4
    table.write({"t": [6], "s": ["a"], "v": [6.0], "w": [60]})
    table.update({"t": [1], "s": ["a"], "v": [1.5], "w": [15]})
    want = {"t": [1, 6], "w": [15, 60]}
    for t in (table, vireo.open(path)):
        got = t.read(tags={"s": "a"}, output="numpy")
        assert {k: got[k].tolist() for k in want} == want
    table.raw.checkpoint()
    assert vireo.open(path).read(tags={"s": "a"}, output="numpy")["w"].tolist() == [15, 60]
    assert check_table(path).ok


def test_refused_schema_changes_write_nothing(tmp_path):
    path = str(tmp_path / "t")
    table = make(path)
    log = os.path.getsize(os.path.join(path, "COMMITS.log"))
    with open(os.path.join(path, "META.pb"), "rb") as f:
        meta = f.read()
    for call, error, message in [
            (lambda: table.add_column("w", "int64"), ValueError, "needs fill"),
            (lambda: table.add_column("w", "bool", fill=1), ValueError, "fill=True"),
            (lambda: table.add_column("w", "int8", fill=300), ValueError, "does not fit"),
            (lambda: table.add_column("w", "int64", fill=1.5), ValueError, "integer"),
            (lambda: table.add_column("w", "str", fill="x"), ValueError, "missing"),
            (lambda: table.add_column("w", "complex64"), ValueError, "cannot hold"),
            (lambda: table.add_column("v", "float64"), ValueError, "named twice"),
            (lambda: table.add_column("s", "float64"), ValueError, "named twice"),
            (lambda: table.add_column("a/b", "float64"), ValueError, "must not"),
            (lambda: table.drop_column("x"), ValueError, "no value column"),
            (lambda: table.drop_column("t"), ValueError, "time column or a tag"),
            (lambda: table.drop_column("s"), ValueError, "time column or a tag"),
    ]:
        with pytest.raises(error, match=message):
            call()
    assert os.path.getsize(os.path.join(path, "COMMITS.log")) == log
    with open(os.path.join(path, "META.pb"), "rb") as f:
        assert f.read() == meta
    assert tf.read_table_meta(path).format_version == 2


def log_header(path):
    with open(os.path.join(path, tf.LOG), "rb") as f:
        return f.read(8)


def test_the_format_version_moves_only_for_a_table_whose_columns_changed(tmp_path):
    untouched, changed = str(tmp_path / "u"), str(tmp_path / "c")
    for path in (untouched, changed):
        table = make(path)
        table.update({"t": [2], "s": ["a"], "v": [0.0]})
        table.delete(tags={"s": "b"})
        if path == changed:
            table.add_column("w", "float32")
            # The change marks the log's header, which older code refuses;
            # META.pb says so from the next checkpoint on.
            assert log_header(path) == b"VIREOLGC"
            assert tf.read_table_meta(path).format_version == 2
            table.write({"t": [9], "s": ["a"], "v": [9.0], "w": [9.0]})
        table.close()
    assert tf.read_table_meta(untouched).format_version == 2
    assert log_header(untouched) == b"VIREOLOG"
    assert tf.read_table_meta(changed).format_version == 3
    assert log_header(changed) == b"VIREOLGC"
    # Another object's checkpoint keeps both.
    table = vireo.open(changed)
    table.write({"t": [10], "s": ["a"], "v": [1.0], "w": [2.0]})
    table.close()
    assert tf.read_table_meta(changed).format_version == 3
    assert log_header(changed) == b"VIREOLGC"
    assert vireo.open(changed).read(tags={"s": "a"})["w"].tolist()[-2:] == [9.0, 2.0]


ADDS_AND_DIES = """
    import os, sys
    import vireo
    table = vireo.open(sys.argv[1])
    table.add_column("w", "int32", fill=7)
    table.write({"t": [9], "s": ["a"], "v": [9.0], "w": [90]})
    print("done", flush=True)
    os._exit(0)
"""


def test_another_process_changes_the_columns_while_this_object_reads(tmp_path):
    path = str(tmp_path / "t")
    table = make(path)
    assert len(table.read()) == 4
    # It dies without closing: the change and its row are only in the log.
    assert run_python(ADDS_AND_DIES, path).stdout.strip() == "done"
    got = table.read(tags={"s": "a"}, output="numpy")
    assert got["w"].tolist() == [7, 7, 7, 90]
    assert table.schema.value_types == {"v": "float64", "w": "int32"}
    # A write without the new column is refused, naming it.
    with pytest.raises(ValueError, match="missing column 'w'"):
        table.write({"t": [10], "s": ["a"], "v": [10.0]})
    table.write({"t": [10], "s": ["a"], "v": [10.0], "w": [100]})
    table.drop_column("v")
    for t in (table, vireo.open(path)):
        assert t.read(tags={"s": "a"}, output="numpy")["w"].tolist() == [7, 7, 7, 90, 100]
        assert list(t.read().columns) == ["t", "s", "w"]
    table.close()
    assert check_table(path).ok


def test_create_with_exist_ok_names_the_difference_and_the_methods(tmp_path):
    path = str(tmp_path / "t")
    make(path).close()
    with pytest.raises(ValueError, match="value column 'w': asked, not stored.*add_column"):
        vireo.create(path, tags="s", values={"v": "float64", "w": "int64"},
                     timestamps="int64", exist_ok=True)
    table = vireo.open(path)
    table.add_column("w", "int64", fill=0)
    same_again = vireo.create(path, tags="s", values={"v": "float64", "w": "int64"},
                              timestamps="int64", exist_ok=True)
    assert same_again.read()["w"].tolist() == [0] * 4


@pytest.mark.parametrize("column, message", [
    (dict(name="w", type=vireo.proto.ColumnSchema.INT64, fill=b"\0" * 4), "fill of 4 bytes"),
    (dict(name="w", type=vireo.proto.ColumnSchema.BYTE, boolean=True, fill=b"\2"),
     "bool fill"),
    (dict(name="w", type=vireo.proto.ColumnSchema.STRING_REF, fill=b"\1\0\0\0"), "missing"),
    (dict(name="v", type=vireo.proto.ColumnSchema.DOUBLE, fill=b"\0" * 8), "exists already"),
], ids=["fill-size", "bool-fill", "string-fill", "name-taken"])
def test_the_engine_refuses_a_bad_added_column(tmp_path, column, message):
    path = str(tmp_path / "t")
    make(path).close()
    raw = vireo.Table(path, None)
    with pytest.raises(ValueError, match=message):
        raw.add_column(vireo.proto.ColumnSchema(**column).SerializeToString())
    assert tf.read_table_meta(path).format_version == 2
    assert raw.query(vireo.make_selector(["t", "v"]))["v"].tolist() == [1.0, 2.0, 3.0, 10.0]


ADDS = """
    import sys
    import vireo
    vireo.open(sys.argv[1]).add_column("w", "int32", fill=7)
    print("added", flush=True)
"""


def test_closing_after_another_writer_changed_the_columns_keeps_the_rows(tmp_path):
    path = str(tmp_path / "t")
    table = make(path)
    table.write({"t": [4], "s": ["a"], "v": [4.0]})  # held in the log
    assert run_python(ADDS, path).stdout.strip() == "added"
    table.close()  # its checkpoint is left to a later writer
    got = vireo.open(path).read(tags={"s": "a"}, output="numpy")
    assert (got["t"].tolist(), got["w"].tolist()) == ([1, 2, 3, 4], [7] * 4)
