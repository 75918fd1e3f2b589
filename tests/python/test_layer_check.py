"""vireo.check.check_table (the `vireo check` verb): every kind of damage
on hand-damaged copies of a table is found and named, a sound table has no
problem, and the check never writes."""

import os
import shutil

import numpy as np
import pandas as pd
import pytest

import vireo
from vireo import proto
from vireo.check import check_table
from conftest import LOCK_BYTES, run_in_child, snapshot, truncate_file

A = "sub,symbol=AAPL,venue=XNAS"
B = "sub,symbol=MSFT,venue=XNAS"


def build(path):
    """A sound table: two combinations of 10 rows, an index entry every 4
    rows."""
    table = vireo.create(path, tags=["symbol", "venue"], values={"price": "float64",
                                                                  "size": "float32"},
                         index_density=4)
    table.write(pd.DataFrame({
        "t": pd.date_range("2026-01-02", periods=20, freq="s"),
        "symbol": ["AAPL", "MSFT"] * 10, "venue": "XNAS",
        "price": np.arange(20.0), "size": np.ones(20, np.float32)}))
    return table


@pytest.fixture
def sound(tmp_path):
    path = str(tmp_path / "table")
    build(path)
    return path


def read_msg(file, message_type):
    message = message_type()
    with open(file, "rb") as f:
        message.ParseFromString(f.read())
    return message


def write_msg(file, message):
    with open(file, "wb") as f:
        f.write(message.SerializeToString())


def edit_sub_meta(path, sub, change):
    file = os.path.join(path, sub, "META.pb")
    message = read_msg(file, proto.SubTable)
    change(message)
    write_msg(file, message)


def mtimes(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[p] = os.lstat(p).st_mtime_ns
    return out


def checked(path):
    """check_table, asserting that it changed nothing."""
    before, times = snapshot(path), mtimes(path)
    report = check_table(path)
    assert snapshot(path) == before
    assert mtimes(path) == times
    return report


def test_a_sound_table_has_no_problem(sound):
    report = checked(sound)
    assert report.ok, report.problems
    assert report.problems == [] and report.notes == []
    assert report.sub_tables == 2
    assert report.rows == 20


def test_a_table_in_an_interrupted_but_recoverable_state_is_sound(sound):
    # A replacement of the table's META.pb that stopped after the lock.
    shutil.copy(os.path.join(sound, "META.pb"), os.path.join(sound, "META.pb.back"))
    with open(os.path.join(sound, "META.pb.lock"), "wb") as f:
        f.write(LOCK_BYTES)
    with open(os.path.join(sound, "META.pb"), "wb") as f:
        f.write(b"\x0a\xff")  # half written: only the backup counts
    # An append that stopped while the column files grew.
    open(os.path.join(sound, A, "mess.lock"), "wb").close()
    append_bytes(os.path.join(sound, A, "price.bin"), 16)
    # A directory the engine does not list.
    os.mkdir(os.path.join(sound, "sub,symbol=OLD,venue=XNAS"))
    report = checked(sound)
    assert report.ok, report.problems
    notes = {n.where for n in report.notes}
    assert notes == {"META.pb.lock", A + "/mess.lock", "sub,symbol=OLD,venue=XNAS"}


def garbage(file):
    with open(file, "wb") as f:
        f.write(b"\x0a\xff garbage")


def append_bytes(file, count, byte=b"\0"):
    with open(file, "ab") as f:
        f.write(byte * count)


def put_time(path, sub, row, value):
    with open(os.path.join(path, sub, "t.bin"), "r+b") as f:
        f.seek(8 * row)
        f.write(np.int64(value).tobytes())


def set_registry(path, mapping):
    write_msg(os.path.join(path, "STR_REF.pb"), proto.StringRefMap(mapping=mapping))


def registry(path):
    return dict(read_msg(os.path.join(path, "STR_REF.pb"), proto.StringRefMap).mapping)


def edit_table_meta(path, change):
    file = os.path.join(path, "META.pb")
    message = read_msg(file, proto.Table)
    change(message)
    write_msg(file, message)


DAMAGE = {
    "table META.pb does not parse": (
        lambda p: garbage(os.path.join(p, "META.pb")), "META.pb", "does not parse"),
    "table META.pb missing": (
        lambda p: os.remove(os.path.join(p, "META.pb")), "META.pb", "missing"),
    "table lock without backup": (
        lambda p: open(os.path.join(p, "META.pb.lock"), "wb").close(),
        "META.pb.lock", "without its backup"),
    "registry does not parse": (
        lambda p: garbage(os.path.join(p, "STR_REF.pb")), "STR_REF.pb", "does not parse"),
    "registry lock without backup": (
        lambda p: open(os.path.join(p, "STR_REF.pb.lock"), "wb").close(),
        "STR_REF.pb.lock", "without its backup"),
    "registry numbers not 1..n": (
        lambda p: set_registry(p, {1: "AAPL", 2: "XNAS", 4: "MSFT"}), "STR_REF.pb",
        "1..3; missing 3, unexpected 4"),
    "registry string twice": (
        lambda p: set_registry(p, {**registry(p), 4: "AAPL"}), "STR_REF.pb",
        "'AAPL' is interned twice"),
    "tag StrRef not in registry": (  # AAPL is 1, MSFT 2, XNAS 3
        lambda p: set_registry(p, {1: "AAPL", 2: "XNAS"}), B,
        "StrRef 3, which is not in the registry"),
    "tag StrRef resolves to another string": (
        lambda p: set_registry(p, {1: "AAPL", 2: "IBM", 3: "XNAS"}), B,
        "resolves to 'IBM', not 'MSFT'"),
    "sub-table listed twice": (
        lambda p: edit_table_meta(p, lambda m: m.sub_table_id.append(m.sub_table_id[0])), A,
        "listed twice"),
    "sub-table id does not match its tags": (
        lambda p: edit_table_meta(p, lambda m: m.sub_table_id[1].str_tag.__setitem__(0, "X")),
        B, "does not match its tag values"),
    "sub-table directory missing": (
        lambda p: shutil.rmtree(os.path.join(p, B)), B, "directory missing"),
    "sub-table META.pb does not parse": (
        lambda p: garbage(os.path.join(p, A, "META.pb")), A + "/META.pb", "does not parse"),
    "sub-table META.pb missing": (
        lambda p: os.remove(os.path.join(p, A, "META.pb")), A + "/META.pb", "missing"),
    "sub-table lock without backup": (
        lambda p: open(os.path.join(p, A, "META.pb.lock"), "wb").close(),
        A + "/META.pb.lock", "without its backup"),
    "sub-table META.pb of another sub-table": (
        lambda p: shutil.copy(os.path.join(p, B, "META.pb"), os.path.join(p, A, "META.pb")),
        A + "/META.pb", f"holds the id '{B}'"),
    "value column file short": (
        lambda p: truncate_file(os.path.join(p, A, "price.bin"), 79), A + "/price.bin",
        "holds 79 bytes, needs at least 80"),
    "time column file short": (
        lambda p: truncate_file(os.path.join(p, B, "t.bin"), 8), B + "/t.bin",
        "holds 8 bytes, needs at least 80"),
    "column file missing": (
        lambda p: os.remove(os.path.join(p, B, "size.bin")), B + "/size.bin",
        "column file missing"),
    "index positions wrong": (
        lambda p: edit_sub_meta(p, A, lambda m: m.index.pos.__setitem__(1, 5)),
        A + "/META.pb", "an entry every 4 rows"),
    "index entries missing": (
        lambda p: edit_sub_meta(p, A, lambda m: (m.index.pos.pop(), m.index.value.pop())),
        A + "/META.pb", "an entry every 4 rows"),
    "index value and pos lengths differ": (
        lambda p: edit_sub_meta(p, A, lambda m: m.index.value.pop()),
        A + "/META.pb", "3 positions"),
    "index time differs from the time column": (
        lambda p: edit_sub_meta(p, B, lambda m: m.index.value.__setitem__(1, 0)),
        B + "/t.bin", "entry 1 says row 4 has time 0"),
    "times go back in the time column": (
        lambda p: put_time(p, A, 6, 0), A + "/t.bin", "times go back at row 6"),
    "last_ts is not the last row's time": (
        lambda p: edit_sub_meta(p, A, lambda m: setattr(m.index, "last_ts",
                                                        m.index.last_ts + 1)),
        A + "/t.bin", "last_ts is"),
    "more rows than the files hold": (
        lambda p: edit_sub_meta(p, A, lambda m: setattr(m.index, "num_rows", 11)),
        A + "/t.bin", "holds 80 bytes, needs at least 88"),
    "sidecar is not JSON": (
        lambda p: append_bytes(os.path.join(p, "vireo.json"), 1, b"{"), "vireo.json",
        "not valid JSON"),
    "a sub-table with rows that META.pb does not list": (
        lambda p: edit_table_meta(p, lambda m: m.sub_table_id.pop()), B,
        "holds 10 committed rows but META.pb does not list it"),
    "index density below 1": (
        lambda p: edit_table_meta(p, lambda m: setattr(m, "index_density", 0)), "META.pb",
        "index_density is 0"),
}


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_each_kind_of_damage_is_found_and_named(sound, damage):
    make, where, message = DAMAGE[damage]
    make(sound)
    report = checked(sound)
    assert not report.ok
    found = [p for p in report.problems if p.where == where and message in p.message]
    assert found, report.problems


def test_every_problem_is_reported(sound):
    for damage in ("value column file short", "times go back in the time column",
                   "column file missing", "tag StrRef resolves to another string"):
        DAMAGE[damage][0](sound)
    report = checked(sound)
    assert len(report.problems) == 4, report.problems


def test_a_directory_without_a_table(tmp_path):
    report = checked(str(tmp_path))
    assert not report.ok
    assert report.problems[0].where == "META.pb"
    with pytest.raises(FileNotFoundError):
        check_table(str(tmp_path / "missing"))


def test_the_check_needs_no_write_permission(sound, tmp_path):
    """Run as an unprivileged user on a table it may read but not write: a
    write attempt would fail with PermissionError."""
    make, where, _ = DAMAGE["value column file short"]
    make(sound)
    for dirpath, dirnames, filenames in os.walk(str(tmp_path)):
        for name in dirnames + filenames:
            os.chmod(os.path.join(dirpath, name), 0o555 if name in dirnames else 0o444)
    os.chmod(str(tmp_path), 0o555)
    try:
        outcome = run_in_child(lambda: check_table("table").to_dict(), cwd=str(tmp_path),
                               as_nobody=True)
    finally:
        os.chmod(str(tmp_path), 0o755)
    assert outcome.ok, outcome
    assert [p["where"] for p in outcome.value["problems"]] == [where]


def test_a_big_time_column_is_read_in_chunks(tmp_path, monkeypatch):
    from vireo import check
    monkeypatch.setattr(check, "_CHUNK_ROWS", 3)
    path = str(tmp_path / "table")
    build(path)
    assert checked(path).ok
    put_time(path, A, 3, 0)  # a chunk boundary
    report = checked(path)
    assert [p.message for p in report.problems if p.where == A + "/t.bin"][0] \
        .startswith("times go back at row 3")
