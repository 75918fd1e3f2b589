"""Stored states the store refuses or repairs, hostile tag values, and two
processes on one table."""

import errno
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vireo
from conftest import make_meta, snapshot
from vireo import proto

LOCK_BYTES = b"\x0a\x04lock"
ALL_ROWS = proto.Selector(column=["t"]).SerializeToString()


def meta(**fields):
    return make_meta(tags=["host"], values=[("v", proto.ColumnSchema.DOUBLE)],
                     **fields).SerializeToString()


def append(table, host, ts, mode=vireo.Append):
    ts = np.asarray(ts, dtype=np.int64)
    (ref,) = table.mint_str_refs([host])
    table.append_data({"t": ts, "host": np.full(len(ts), ref, np.uint32),
                       "v": ts + 0.5}, mode)


def rows(table, host):
    selector = proto.Selector(column=["t", "v"])
    selector.sub_table_selector.tag_selector.add(name="host", value=[host])
    result = table.query(selector.SerializeToString())
    return [] if not result else list(zip(result["t"].tolist(),
                                          result["v"].tolist()))


@pytest.fixture
def filled(table_dir):
    """A table with rows 1..3 for host a and 1..2 for host b; closed."""
    table = vireo.Table(table_dir, meta())
    append(table, "a", [1, 2, 3])
    append(table, "b", [1, 2])
    del table
    return table_dir


# ---------------------------------------------------------------------------
# Damaged states are refused, naming the file, and nothing is written.


@pytest.mark.parametrize("name", ["META.pb", "STR_REF.pb", "sub,host=a/META.pb"],
                         ids=["table_meta", "registry", "sub_table_meta"])
def test_lock_without_its_backup_is_refused_everywhere(filled, name):
    path = os.path.join(filled, name)
    with open(path + ".lock", "wb") as f:
        f.write(LOCK_BYTES)
    before = snapshot(filled)
    # A sub-table's metadata is read at its first use.
    with pytest.raises(RuntimeError, match=f"{path}.back is missing"):
        vireo.Table(filled, None).query(ALL_ROWS)
    assert snapshot(filled) == before


def _empty(path):
    open(path, "wb").close()


def _remove(path):
    os.remove(path)


@pytest.mark.parametrize("name,damage,message", [
    ("STR_REF.pb", _empty, "registry .* lacks"),
    ("STR_REF.pb", _remove, "registry .* lacks"),
    ("META.pb", _empty, "holds 3 committed rows, but .* does not list it"),
    ("sub,host=a/META.pb", _remove, "has no .*META.pb, but its column file"),
], ids=["registry_emptied", "registry_removed", "table_meta_emptied",
        "sub_table_meta_removed"])
def test_files_that_do_not_fit_together_are_refused(filled, name, damage,
                                                    message):
    damage(os.path.join(filled, name))
    before = snapshot(filled)
    with pytest.raises(RuntimeError, match=message):
        vireo.Table(filled, None).query(ALL_ROWS)
    assert snapshot(filled) == before


def test_no_new_table_over_one_that_lost_its_metadata(filled):
    os.remove(os.path.join(filled, "META.pb"))
    before = snapshot(filled)
    with pytest.raises(RuntimeError, match="metadata is lost"):
        vireo.Table(filled, meta())
    assert snapshot(filled) == before


def test_registry_swapped_for_another_tables_is_refused(filled, tmp_path):
    other = vireo.Table(str(tmp_path / "other"), meta())
    other.mint_str_refs(["b", "a"])
    with open(os.path.join(str(tmp_path / "other"), "STR_REF.pb"), "rb") as f:
        swapped = f.read()
    with open(os.path.join(filled, "STR_REF.pb"), "wb") as f:
        f.write(swapped)
    with pytest.raises(RuntimeError, match="maps to 'b'"):
        vireo.Table(filled, None)


def test_a_listing_that_fails_changes_nothing_readable(filled):
    # The listing of a new sub-table fails (its scratch name is taken):
    # nothing was written to any sub-table, and a retry succeeds.
    os.mkdir(os.path.join(filled, "META.pb.back.tmp"))
    table = vireo.Table(filled, None)
    with pytest.raises(OSError):
        append(table, "c", [1, 2])
    assert rows(table, "c") == []
    assert rows(vireo.Table(filled, None), "c") == []
    os.rmdir(os.path.join(filled, "META.pb.back.tmp"))
    append(table, "c", [1, 2])
    assert rows(vireo.Table(filled, None), "c") == [(1, 1.5), (2, 2.5)]


# ---------------------------------------------------------------------------
# Rows always land where they are read back.


def test_stale_bytes_past_the_committed_rows_are_overwritten(filled):
    # Bytes past the committed rows without a mess.lock: an external copy, or
    # a power loss that kept the bytes but not the marker.
    sub = os.path.join(filled, "sub,host=a")
    for name, stale in (("t.bin", np.array([90, 91], np.int64)),
                        ("v.bin", np.array([9.0, 9.5]))):
        with open(os.path.join(sub, name), "ab") as f:
            f.write(stale.tobytes())
    table = vireo.Table(filled, None)
    assert rows(table, "a") == [(1, 1.5), (2, 2.5), (3, 3.5)]
    append(table, "a", [4])
    expected = [(1, 1.5), (2, 2.5), (3, 3.5), (4, 4.5)]
    assert rows(table, "a") == expected
    assert rows(vireo.Table(filled, None), "a") == expected
    assert os.path.getsize(os.path.join(sub, "t.bin")) == 4 * 8
    assert os.path.getsize(os.path.join(sub, "v.bin")) == 4 * 8


@pytest.mark.parametrize("value", [
    "x/t.bin", "x/v.bin", "x/META.pb", "x/mess.lock", "x/META.pb.back",
    "x/y/META.pb.lock"])
def test_tag_values_that_would_nest_onto_a_sub_tables_files(table_dir, value):
    table = vireo.Table(table_dir, meta())
    append(table, "x", [1, 2])
    before = snapshot(table_dir)
    with pytest.raises(ValueError, match="column 'host'.*a file of another"):
        append(table, value, [1])
    after = snapshot(table_dir)
    # Only the minted string is new.
    assert {k for k in after if after[k] != before.get(k)} == {"STR_REF.pb"}
    append(table, "x", [3])
    assert rows(table, "x") == [(1, 1.5), (2, 2.5), (3, 3.5)]


def test_tag_values_with_a_slash_that_collide_with_nothing(table_dir):
    table = vireo.Table(table_dir, meta())
    append(table, "BRK", [1])
    append(table, "BRK/A", [2])
    reopened = vireo.Table(table_dir, None)
    assert rows(reopened, "BRK") == [(1, 1.5)]
    assert rows(reopened, "BRK/A") == [(2, 2.5)]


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


def _python(code, *args):
    """Runs `code` in a new interpreter (no descriptor is inherited)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=120)


WRITE_ONCE = """
    import sys
    import numpy as np
    import vireo
    table = vireo.Table(sys.argv[1], None)
    try:
        table.mint_str_refs([sys.argv[2]])  # a new string: a write
        print("wrote")
    except OSError as e:
        print(e.errno, e)
"""


def test_a_second_process_cannot_write_while_one_does(filled):
    table = vireo.Table(filled, None)
    before_write = _python(WRITE_ONCE, filled, "c")
    assert before_write.stdout.strip() == "wrote", before_write.stderr
    append(table, "a", [4])  # this process takes the write lock
    refused = _python(WRITE_ONCE, filled, "d")
    assert refused.stdout.startswith(str(errno.EWOULDBLOCK)), refused.stderr
    assert f"table {filled}" in refused.stdout
    assert "another process is writing to it" in refused.stdout
    # Reading is never blocked.
    read = _python("""
        import sys, vireo
        from vireo import proto
        t = vireo.Table(sys.argv[1], None)
        print(len(t.query(proto.Selector(column=["t"]).SerializeToString())["t"]))
    """, filled)
    assert read.stdout.strip() == "6", read.stderr
    del table
    after_close = _python(WRITE_ONCE, filled, "e")
    assert after_close.stdout.strip() == "wrote", after_close.stderr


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
    table = vireo.Table(table_dir, meta(index_density=4))
    append(table, "a", [0])
    done = str(tmp_path / "done")
    reader = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(READER), table_dir, done],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The writer starts once the reader is set up and about to loop.
    assert reader.stdout.readline() == "ready\n"
    next_t = 1
    for _ in range(300):
        append(table, "a", range(next_t, next_t + 7))
        next_t += 7
    open(done, "w").close()
    out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, err
    report = json.loads(out)
    assert report["problems"] == []
    assert report["last"] == next_t
    assert report["opens"] > 1
