"""Stored states the store refuses or repairs, hostile tag values, and two
processes on one table."""

import errno
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import vireo
from conftest import (LOCK_BYTES, append, assert_clean, create_table,
                      make_leftover, read_bytes, rows, selector, snapshot,
                      write_bytes)

ALL_ROWS = selector(("t",))


@pytest.fixture
def filled(table_dir, table_meta):
    """A table made from `table_meta` with rows 1..3 for host a and 1..2 for
    host b; closed."""
    table = vireo.Table(table_dir, table_meta.SerializeToString())
    append(table, [1, 2, 3], host="a")
    append(table, [1, 2], host="b")
    del table
    return table_dir


# ---------------------------------------------------------------------------
# Damaged states are refused, naming the file, and nothing is written.


def _lock_without_backup(path):
    write_bytes(path + ".lock", LOCK_BYTES)


def _empty(path):
    write_bytes(path, b"")


def _remove(path):
    os.remove(path)


# (case, file, what is done to it, the error ({path}: the file's path), and
# whether the table is created over, with `table_meta`, or opened). A lock
# always has its backup beside it: without one the table is neither read as
# missing nor overwritten.
REFUSED_STATES = [
    ("table_meta_lock_without_backup", "META.pb", _lock_without_backup,
     "{path}.back is missing", False),
    ("registry_lock_without_backup", "STR_REF.pb", _lock_without_backup,
     "{path}.back is missing", False),
    ("sub_table_meta_lock_without_backup", "sub,host=a/META.pb",
     _lock_without_backup, "{path}.back is missing", False),
    ("table_meta_lock_without_backup_create", "META.pb", _lock_without_backup,
     "{path}.back is missing", True),
    ("registry_lock_without_backup_create", "STR_REF.pb",
     _lock_without_backup, "{path}.back is missing", True),
    ("sub_table_meta_lock_without_backup_create", "sub,host=a/META.pb",
     _lock_without_backup, "{path}.back is missing", True),
    ("registry_emptied", "STR_REF.pb", _empty, "registry .* lacks", False),
    ("registry_removed", "STR_REF.pb", _remove, "registry .* lacks", False),
    ("table_meta_emptied", "META.pb", _empty,
     "holds 3 committed rows, but .* does not list it", False),
    ("sub_table_meta_removed", "sub,host=a/META.pb", _remove,
     "has no .*META.pb, but its column file", False),
    ("table_meta_removed_create", "META.pb", _remove, "metadata is lost",
     True),
]


@pytest.mark.parametrize("name,damage,message,create",
                         [c[1:] for c in REFUSED_STATES],
                         ids=[c[0] for c in REFUSED_STATES])
def test_files_that_do_not_fit_together_are_refused(filled, table_meta, name,
                                                    damage, message, create):
    path = os.path.join(filled, name)
    damage(path)
    before = snapshot(filled)
    meta = table_meta.SerializeToString() if create else None
    # A sub-table's metadata is read at its first use.
    with pytest.raises(RuntimeError,
                       match=message.format(path=re.escape(path))):
        vireo.Table(filled, meta).query(ALL_ROWS)
    assert snapshot(filled) == before


def test_registry_swapped_for_another_tables_is_refused(filled, tmp_path):
    other = create_table(tmp_path / "other")
    other.mint_str_refs(["b", "a"])
    other.checkpoint()
    write_bytes(os.path.join(filled, "STR_REF.pb"),
                read_bytes(os.path.join(tmp_path, "other", "STR_REF.pb")))
    with pytest.raises(RuntimeError, match="maps to 'b'"):
        vireo.Table(filled, None)


def test_a_listing_that_fails_costs_no_committed_row(filled):
    # The checkpoint's listing of a new sub-table fails (its scratch name is
    # taken): the call committed to the log before, its rows read
    # everywhere, and the next checkpoint lists it.
    os.mkdir(os.path.join(filled, "META.pb.back.tmp"))
    table = vireo.Table(filled, None)
    append(table, [1, 2], host="c")
    with pytest.raises(OSError):
        table.checkpoint()
    want = {"t": [1, 2], "v": [1.5, 2.5]}
    assert rows(table, host="c") == want
    assert rows(vireo.Table(filled, None), host="c") == want
    os.rmdir(os.path.join(filled, "META.pb.back.tmp"))
    table.checkpoint()
    assert rows(vireo.Table(filled, None), host="c") == want
    assert assert_clean(filled) == {"sub,host=a": 3, "sub,host=b": 2, "sub,host=c": 2}


# ---------------------------------------------------------------------------
# Rows always land where they are read back.


def test_stale_bytes_past_the_committed_rows_are_overwritten(filled):
    # Bytes past the committed rows without a mess.lock: an external copy, or
    # a power loss that kept the bytes but not the marker.
    make_leftover(os.path.join(filled, "sub,host=a"), {"t": 16, "v": 8},
                  mess_lock=False)
    table = vireo.Table(filled, None)
    assert rows(table, host="a") == {"t": [1, 2, 3], "v": [1.5, 2.5, 3.5]}
    append(table, [4], host="a")
    expected = {"t": [1, 2, 3, 4], "v": [1.5, 2.5, 3.5, 4.5]}
    assert rows(table, host="a") == expected
    assert rows(vireo.Table(filled, None), host="a") == expected
    assert assert_clean(filled) == {"sub,host=a": 4, "sub,host=b": 2}


@pytest.mark.parametrize("value", [
    "x/t.bin", "x/v.bin", "x/META.pb", "x/mess.lock", "x/META.pb.back",
    "x/y/META.pb.lock"])
def test_tag_values_that_would_nest_onto_a_sub_tables_files(table, table_dir,
                                                           value):
    append(table, [1, 2], host="x")
    before = snapshot(table_dir)
    with pytest.raises(ValueError, match="column 'host'.*a file of another"):
        append(table, [1], host=value)
    after = snapshot(table_dir)
    # Only the minted string is new: a record of the log.
    assert {k for k in after if after[k] != before.get(k)} == {"COMMITS.log"}
    append(table, [3], host="x")
    assert rows(table, host="x") == {"t": [1, 2, 3], "v": [1.5, 2.5, 3.5]}


def test_tag_values_with_a_slash_that_collide_with_nothing(table, table_dir):
    append(table, [1], host="BRK")
    append(table, [2], host="BRK/A")
    reopened = vireo.Table(table_dir, None)
    assert rows(reopened, host="BRK") == {"t": [1], "v": [1.5]}
    assert rows(reopened, host="BRK/A") == {"t": [2], "v": [2.5]}


@pytest.mark.parametrize("call", [
    lambda t: t.get_meta_wire(),
    lambda t: t.print_meta(),
    lambda t: t.query(b""),
    lambda t: t.append_data({}),
    lambda t: t.mint_str_refs(["a"]),
    lambda t: t.resolve_str_refs([1]),
], ids=["get_meta_wire", "print_meta", "query", "append_data",
        "mint_str_refs", "resolve_str_refs"])
def test_methods_of_a_table_never_initialized_raise(call):
    table = vireo.Table.__new__(vireo.Table)
    with pytest.raises(TypeError, match="not initialized"):
        call(table)


# ---------------------------------------------------------------------------
# Two processes


READER = """
    import json, os, sys
    import vireo
    from vireo import proto
    path, done = sys.argv[1], sys.argv[2]
    selector = proto.Selector(column=["t", "v"]).SerializeToString()
    print("ready", flush=True)
    seen, opens, last = [], 0, 0
    problems = []
    while opens < 20000:
        finished = os.path.exists(done)
        table = vireo.Table(path, None)
        opens += 1
        for _ in range(3):
            result = table.query(selector)
            t = result["t"].tolist() if result else []
            v = result["v"].tolist() if result else []
            if t != list(range(len(t))) or v != [x + 0.5 for x in t]:
                problems.append((len(t), t[-3:], v[-3:]))
            if len(t) < last:
                problems.append(("shrank", last, len(t)))
            last = len(t)
        if finished:
            break
    print(json.dumps({"opens": opens, "last": last, "problems": problems[:5]}))
"""


def test_readers_in_another_process_see_committed_rows_only(table_dir,
                                                            tmp_path):
    table = create_table(table_dir, index_density=4)
    append(table, [0], host="a")
    done = str(tmp_path / "done")
    reader = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(READER), table_dir, done],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The writer starts once the reader is set up and about to loop.
    assert reader.stdout.readline() == "ready\n"
    next_t = 1
    for _ in range(300):
        append(table, range(next_t, next_t + 7), host="a")
        next_t += 7
    open(done, "w").close()
    out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, err
    report = json.loads(out)
    assert report["problems"] == []
    assert report["last"] == next_t
    assert report["opens"] > 1
