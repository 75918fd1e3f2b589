"""The table log: every writing call commits with one record; readers in any
process see the rows it holds before a checkpoint folds them into the column
files; a table of older code is carried over by its first write."""

import os

import numpy as np
import pytest

import vireo
from vireo.check import check_table
from conftest import append, create_table, read_bytes, rows, run_python
from test_writers import OTHER_PROCESS


def stored_meta(path):
    """META.pb as it is on disk, not folded first."""
    return vireo.proto.Table.FromString(read_bytes(os.path.join(path, "META.pb")))

# The other writer of test_writers, ending without closing or destroying
# its table, as a killed process does: its rows are only in the log.
DIES_AFTER_WRITING = OTHER_PROCESS + """
    import os
    os._exit(0)
"""

LOG = "COMMITS.log"


def other_process_writes(path, host, times):
    done = run_python(DIES_AFTER_WRITING, path, host, ",".join(map(str, times)))
    assert done.stdout.strip() == "wrote", done.stderr


def file_rows(path, host):
    """Rows in the time column file of `host`'s sub-table (None without one)."""
    file = os.path.join(path, f"sub,host={host}", "t.bin")
    return os.path.getsize(file) // 8 if os.path.exists(file) else None


def test_rows_held_in_the_log_read_everywhere_until_a_checkpoint_folds_them(tmp_path):
    path = str(tmp_path / "t")
    table = create_table(path)
    append(table, [1, 2], host="a")
    table.close()
    assert file_rows(path, "a") == 2 and os.path.getsize(os.path.join(path, LOG)) == 16

    reader = vireo.Table(path, None)
    other_process_writes(path, "a", [3])
    other_process_writes(path, "b", [5, 6])
    # Committed by another process that never checkpointed: only in the log.
    assert file_rows(path, "a") == 2 and file_rows(path, "b") is None
    assert [s.id for s in stored_meta(path).sub_table_id] == ["sub,host=a"]
    want_a = {"t": [1, 2, 3], "v": [1.5, 2.5, 3.5]}
    want_b = {"t": [5, 6], "v": [5.5, 6.5]}
    for table in (reader, vireo.Table(path, None)):
        assert rows(table, host="a") == want_a
        assert rows(table, host="b") == want_b
    report = check_table(path)
    assert report.ok, report.problems
    assert report.rows >= 2

    writer = vireo.Table(path, None)
    append(writer, [7], host="b")
    writer.checkpoint()
    assert file_rows(path, "a") == 3 and file_rows(path, "b") == 3
    assert os.path.getsize(os.path.join(path, LOG)) == 16
    assert [s.id for s in stored_meta(path).sub_table_id] == ["sub,host=a", "sub,host=b"]
    assert rows(reader, host="b") == {"t": [5, 6, 7], "v": [5.5, 6.5, 7.5]}
    assert check_table(path).ok


def test_the_layer_sees_rows_held_in_the_log(tmp_path):
    path = str(tmp_path / "t")
    table = vireo.create(path, tags="host", values={"v": "float32"}, timestamps="int64")
    table.write({"t": [1, 2], "host": ["a", "a"], "v": [1.0, 2.0]})
    other_process_writes(path, "b", [5, 6])
    info = table.info()
    assert (info.combinations, info.rows) == (2, 4)
    assert table.tags()["rows"].tolist() == [2, 2]
    assert table.read(tags={"host": "b"})["t"].tolist() == [5, 6]
    assert table.tail(1)["t"].tolist() == [2, 6]
    done = run_python("""
        import sys, vireo
        info = vireo.open(sys.argv[1]).info()
        print(info.rows, info.combinations)
    """, path)
    assert done.stdout.split() == ["4", "2"], done.stderr


def test_a_table_of_older_code_is_carried_over_by_its_first_write(tmp_path):
    path = str(tmp_path / "t")
    table = create_table(path)
    append(table, [1, 2], host="a")
    table.close()
    # The layout older code wrote: no log, no format version, no LSNs.
    for file, message in (("META.pb", vireo.proto.Table),
                          ("STR_REF.pb", vireo.proto.StringRefMap),
                          ("sub,host=a/META.pb", vireo.proto.SubTable)):
        file = os.path.join(path, file)
        with open(file, "rb") as f:
            meta = message.FromString(f.read())
        for field in ("format_version", "folded_lsn"):
            if field in message.DESCRIPTOR.fields_by_name:
                meta.ClearField(field)
        with open(file, "wb") as f:
            f.write(meta.SerializeToString())
    os.remove(os.path.join(path, LOG))

    reader = vireo.Table(path, None)
    assert rows(reader) == {"t": [1, 2], "v": [1.5, 2.5]}
    assert not os.path.exists(os.path.join(path, LOG))
    writer = vireo.Table(path, None)
    append(writer, [3], host="a")
    assert stored_meta(path).format_version == 2
    assert os.path.getsize(os.path.join(path, LOG)) > 16
    for table in (reader, vireo.Table(path, None)):
        assert rows(table) == {"t": [1, 2, 3], "v": [1.5, 2.5, 3.5]}
    assert check_table(path).ok


@pytest.mark.parametrize("damage", ["flip", "torn"])
def test_check_reports_a_damaged_log_and_opening_refuses_it(tmp_path, damage):
    path = str(tmp_path / "t")
    table = create_table(path)
    for t in (1, 2, 3):
        append(table, [t], host="a")
    del table
    log = os.path.join(path, LOG)
    # Keep the rows in the log: the object above checkpointed when destroyed.
    other_process_writes(path, "a", [4])
    other_process_writes(path, "a", [5])
    with open(log, "rb") as f:
        data = bytearray(f.read())
    if damage == "flip":
        data[16 + 20] ^= 0x40  # inside the first record
    else:
        data = data[:-3]  # the last record, torn
    with open(log, "wb") as f:
        f.write(bytes(data))
    if damage == "torn":
        assert rows(vireo.Table(path, None))["t"] == [1, 2, 3, 4]
        assert check_table(path).ok
        return
    with pytest.raises(RuntimeError, match=r"COMMITS\.log is damaged: the record at offset 16"):
        vireo.Table(path, None)
    report = check_table(path)
    assert not report.ok
    assert any(p.where == LOG and "offset 16" in p.message for p in report.problems)


def test_a_large_call_goes_to_the_column_files_and_a_small_one_to_the_log(tmp_path):
    path = str(tmp_path / "t")
    table = create_table(path)
    ts = np.arange(100_000, dtype=np.int64)
    append(table, ts, host="a")
    # Past its threshold, the rows went straight to the files.
    assert file_rows(path, "a") == 100_000
    assert os.path.getsize(os.path.join(path, LOG)) < 4096
    append(table, [200_000], host="a")
    assert file_rows(path, "a") == 100_000
    assert rows(vireo.Table(path, None), last_n=2)["t"] == [99_999, 200_000]
