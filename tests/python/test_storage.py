"""Table storage: create and open, sub-tables listed in the metadata, the
string registry, metadata recovery from interrupted replacements, and the
refusals that keep bad metadata and denied writes from damaging a table."""

import contextlib
import errno
import io
import os

import numpy as np
from google.protobuf import text_format
import pytest

import vireo
from vireo import proto
from vireo.check import check_table
from conftest import (FROZEN_MTIME_NS, LOCK_BYTES, append, make_meta,
                      read_bytes, rows, run_in_child, selector, snapshot,
                      fold, stored_meta, sub_meta, without_bookkeeping, write_bytes)

GARBAGE = b"\xff"  # no valid encoding of any message
COLUMNS = ("t", "host", "v")
ALL_ROWS = selector(("t",))


def wire_meta(table):
    """The table's metadata as the engine sees it, without its
    bookkeeping (format version and folded LSN)."""
    return without_bookkeeping(proto.Table.FromString(table.get_meta_wire()))


def sub_table_id(host, ref):
    """The id of the sub-table for host=`host` (StrRef `ref`) of a table
    whose only tag column is "host"."""
    entry = proto.SubTableId(id=f"sub,host={host}", str_tag=[host])
    entry.tag["host"] = ref
    return entry


# ---------------------------------------------------------------------------
# Create and open


def test_create_writes_meta_only_and_reopens(table_dir, table_meta):
    table = vireo.Table(table_dir, table_meta.SerializeToString())

    assert sorted(os.listdir(table_dir)) == ["COMMITS.log", "LOCK", "META.pb"]
    assert stored_meta(table_dir) == table_meta
    assert wire_meta(table) == table_meta
    del table

    for meta in (None, table_meta.SerializeToString()):
        assert wire_meta(vireo.Table(table_dir, meta)) == table_meta


def test_create_from_empty_metadata_has_only_time_column(table_dir):
    table = vireo.Table(table_dir, b"")

    assert wire_meta(table) == proto.Table()
    table.append_data({"t": np.array([5, 7], dtype=np.int64)})
    result = table.query(proto.Selector(column=["t"]).SerializeToString())
    assert result["t"].tolist() == [5, 7]
    fold(table_dir)
    assert sorted(os.listdir(table_dir)) == ["COMMITS.log", "LOCK", "META.pb", "sub"]
    assert sorted(os.listdir(os.path.join(table_dir, "sub"))) == [
        "META.pb", "t.bin"]


def test_create_makes_missing_parents(tmp_path, table_meta):
    path = str(tmp_path / "a" / "b" / "table")
    vireo.Table(path, table_meta.SerializeToString())
    assert stored_meta(path) == table_meta


def test_path_with_trailing_slash(table_dir, table_meta):
    table = vireo.Table(table_dir + "/", table_meta.SerializeToString())
    (ref,) = table.mint_str_refs(["a"])
    append(table, [1], v=[1.0])
    fold(table_dir)

    assert sorted(os.listdir(table_dir)) == ["COMMITS.log", "LOCK", "META.pb",
                                             "STR_REF.pb", "sub,host=a"]
    assert rows(vireo.Table(table_dir, None), COLUMNS) == {
        "t": [1], "host": [ref], "v": [1.0]}


def test_reopen_with_same_bytes_does_not_rewrite_meta(table, table_dir,
                                                      table_meta, watch):
    meta_path = os.path.join(table_dir, "META.pb")
    os.utime(meta_path, ns=(FROZEN_MTIME_NS, FROZEN_MTIME_NS))
    before = snapshot(table_dir)
    w = watch(table_dir)

    vireo.Table(table_dir, table_meta.SerializeToString())
    vireo.Table(table_dir, None)

    assert w.events() == ([], [])
    assert os.stat(meta_path).st_mtime_ns == FROZEN_MTIME_NS
    assert snapshot(table_dir) == before


@pytest.mark.parametrize("field,value", [
    ("name", "another name"),
    ("index_density", 3),
], ids=["name", "index_density"])
def test_reopen_keeps_stored_name_and_index_density(table, table_dir,
                                                    table_meta, field, value):
    before = snapshot(table_dir)
    given = proto.Table()
    given.CopyFrom(table_meta)
    setattr(given, field, value)

    reopened = vireo.Table(table_dir, given.SerializeToString())

    assert wire_meta(reopened) == table_meta
    assert snapshot(table_dir) == before


def _add_value_column(schema):
    schema.value_column.add(name="w", type=proto.ColumnSchema.FLOAT)


def _explicit_time_column(schema):
    schema.time_column = "t"


def _explicit_width(schema):
    schema.value_column[0].width = 1


@pytest.mark.parametrize("change", [
    _add_value_column, _explicit_time_column, _explicit_width,
], ids=["added_value_column", "time_column_set_to_default",
        "width_set_to_default"])
def test_reopen_with_other_schema_is_refused(table, table_dir, table_meta,
                                             change):
    before = snapshot(table_dir)
    given = proto.Table()
    given.CopyFrom(table_meta)
    change(given.schema)

    with pytest.raises(ValueError) as info:
        vireo.Table(table_dir, given.SerializeToString())

    assert str(info.value) == (
        f"Table at {table_dir} already exists, but the provided table schema"
        f" is not consistent: \nexisting: '{table_meta.schema}'"
        f"\nprovided: '{given.schema}'")
    assert snapshot(table_dir) == before


@pytest.mark.parametrize("parts", [("table",), ("parent", "table")],
                         ids=["missing-table", "missing-parents"])
def test_opening_a_missing_table_creates_nothing(tmp_path, table_meta, parts):
    table_dir = str(tmp_path.joinpath(*parts))

    with pytest.raises(ValueError) as info:
        vireo.Table(table_dir, None)

    assert str(info.value) == (
        f"Table at {table_dir}/META.pb does not exist yet, you need to "
        "provide the metadata.")
    assert os.listdir(tmp_path) == []

    table = vireo.Table(table_dir, table_meta.SerializeToString())
    assert wire_meta(table) == table_meta
    assert sorted(os.listdir(table_dir)) == ["COMMITS.log", "LOCK", "META.pb"]


def test_opening_an_empty_directory_leaves_it_empty(tmp_path):
    with pytest.raises(ValueError, match="does not exist yet"):
        vireo.Table(str(tmp_path), None)
    assert os.listdir(tmp_path) == []


def test_an_empty_path_is_refused(tmp_path, monkeypatch, table_meta):
    monkeypatch.chdir(tmp_path)
    for meta in (None, table_meta.SerializeToString()):
        with pytest.raises(ValueError, match="must not be empty"):
            vireo.Table("", meta)
    assert os.listdir(tmp_path) == []


def test_a_relative_path_keeps_its_directory_after_chdir(tmp_path, monkeypatch,
                                                         table_meta):
    for name in ("first", "second"):
        (tmp_path / name).mkdir()
    monkeypatch.chdir(tmp_path / "first")
    first = vireo.Table("table", table_meta.SerializeToString())
    monkeypatch.chdir(tmp_path / "second")
    second = vireo.Table("table", table_meta.SerializeToString())

    append(first, [1, 2], host="a")
    append(second, [5], host="b")
    append(first, [3], host="c")

    for name, want in (("first", {"a": [1, 2], "b": [], "c": [3]}),
                       ("second", {"a": [], "b": [5], "c": []})):
        reopened = vireo.Table(str(tmp_path / name / "table"), None)
        for host, ts in want.items():
            assert rows(reopened, host=host)["t"] == ts, (name, host)


def test_invalid_proto_wire_creates_nothing(table_dir):
    with pytest.raises(ValueError, match=r"^Invalid proto wire\.$"):
        vireo.Table(table_dir, GARBAGE)
    assert not os.path.exists(table_dir)


ALL_ROWS = proto.Selector(column=["t"]).SerializeToString()


@pytest.mark.parametrize("name", ["META.pb", "STR_REF.pb",
                                  "sub,host=a/META.pb"],
                         ids=["table_meta", "registry", "sub_table_meta"])
def test_unparsable_metadata_file_is_a_runtime_error(table, table_dir, name):
    append(table, [1])
    fold(table_dir)
    path = os.path.join(table_dir, name)
    write_bytes(path, GARBAGE)
    before = snapshot(table_dir)

    # A sub-table's metadata is read at its first use.
    with pytest.raises(RuntimeError) as info:
        vireo.Table(table_dir, None).query(ALL_ROWS)

    assert "CHECK failed: " in str(info.value)
    assert f"Could not parse table meta at: {path}" in str(info.value)
    assert snapshot(table_dir) == before


# ---------------------------------------------------------------------------
# Sub-tables


def test_listed_sub_tables_are_created_and_opened_in_order(table_dir,
                                                           table_meta):
    # Listed as z, x, y with the StrRefs the registry will give them.
    listed = [sub_table_id("z", 3), sub_table_id("x", 1),
              sub_table_id("y", 2)]
    table_meta.sub_table_id.extend(listed)

    table = vireo.Table(table_dir, table_meta.SerializeToString())

    assert stored_meta(table_dir) == table_meta
    assert wire_meta(table) == table_meta
    for entry in listed:
        sub_dir = os.path.join(table_dir, entry.id)
        assert sorted(os.listdir(sub_dir)) == ["META.pb", "t.bin", "v.bin"]
        assert sub_meta(sub_dir) == proto.SubTable(id=entry)
        assert os.path.getsize(os.path.join(sub_dir, "t.bin")) == 0
    assert rows(table, COLUMNS) == {"t": [], "host": [], "v": []}

    assert table.mint_str_refs(["x", "y", "z"]) == [1, 2, 3]
    append(table, [1, 2, 3], host=["x", "y", "z"], v=[10.0, 20.0, 30.0])
    # The rows went into the listed sub-tables: no new one was recorded.
    assert wire_meta(table) == table_meta
    expected = {"t": [3, 1, 2], "host": [3, 1, 2], "v": [30.0, 10.0, 20.0]}
    assert rows(table, COLUMNS) == expected

    reopened = vireo.Table(table_dir, None)
    assert wire_meta(reopened) == table_meta
    assert rows(reopened, COLUMNS) == expected


def test_appends_record_new_sub_tables(table, table_dir, table_meta):
    refs = table.mint_str_refs(["b", "a"])
    append(table, [1, 2, 3], host=["b", "b", "a"])

    expected = proto.Table()
    expected.CopyFrom(table_meta)
    expected.sub_table_id.extend([sub_table_id("b", refs[0]),
                                  sub_table_id("a", refs[1])])
    assert wire_meta(table) == expected
    assert stored_meta(table_dir) == expected

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert table.print_meta() is None
    printed = proto.Table()
    text_format.Parse(out.getvalue(), printed)
    assert without_bookkeeping(printed) == expected


def test_colliding_sub_table_ids_refuse_the_second(table_dir):
    table = vireo.Table(table_dir, make_meta(tags=["a", "b"])
                        .SerializeToString())
    refs = table.mint_str_refs(["x,b=y", "z", "x", "y,b=z"])
    selector = proto.Selector(column=["t", "a", "b"]).SerializeToString()

    def add(time, a, b):
        table.append_data({"t": np.array([time], np.int64),
                           "a": np.array([a], np.uint32),
                           "b": np.array([b], np.uint32)})

    add(1, refs[0], refs[1])  # sub,a=x,b=y,b=z
    before = snapshot(table_dir)
    with pytest.raises(ValueError,
                       match="make sub table id 'sub,a=x,b=y,b=z', which another "
                             "combination of tag values has"):
        add(2, refs[2], refs[3])  # the same id string

    assert snapshot(table_dir) == before
    for t in (table, vireo.Table(table_dir, None)):
        assert len(wire_meta(t).sub_table_id) == 1
        result = t.query(selector)
        assert (result["t"].tolist(), result["a"].tolist(),
                result["b"].tolist()) == ([1], [refs[0]], [refs[1]])
    add(3, refs[0], refs[1])
    assert table.query(selector)["t"].tolist() == [1, 3]


def test_value_column_named_like_the_time_column(table_dir):
    meta = make_meta(values=[("t", proto.ColumnSchema.FLOAT),
                             ("v", proto.ColumnSchema.FLOAT)])
    table = vireo.Table(table_dir, meta.SerializeToString())

    with pytest.raises(ValueError, match="'t'"):
        table.append_data({"t": np.array([1.5], np.float32),
                           "v": np.array([1], np.float32)})
    table.append_data({"t": np.array([7], np.int64),
                       "v": np.array([2], np.float32)})

    result = vireo.Table(table_dir, None).query(
        proto.Selector(column=["t", "v"]).SerializeToString())
    assert result["t"].dtype == np.int64 and result["t"].tolist() == [7]
    assert result["v"].tolist() == [2.0]
    fold(table_dir)
    assert os.path.getsize(os.path.join(table_dir, "sub", "t.bin")) == 8


def test_value_column_named_like_a_tag_column_reads_as_the_tag(table_dir):
    meta = make_meta(tags=["host"],
                     values=[("host", proto.ColumnSchema.DOUBLE),
                             ("v", proto.ColumnSchema.DOUBLE)])
    table = vireo.Table(table_dir, meta.SerializeToString())
    (ref,) = table.mint_str_refs(["a"])

    table.append_data({"t": np.array([1, 2], np.int64),
                       "host": np.array([ref, ref], np.uint32),
                       "v": np.array([1.0, 2.0])})

    assert rows(table, COLUMNS) == {"t": [1, 2], "host": [ref, ref],
                                    "v": [1.0, 2.0]}
    fold(table_dir)
    assert sorted(os.listdir(os.path.join(table_dir, "sub,host=a"))) == [
        "META.pb", "t.bin", "v.bin"]


def test_print_meta_writes_only_to_sys_stdout(table, table_meta, capfd):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        table.print_meta()

    table_meta.format_version = 2  # the layout the engine writes
    assert out.getvalue() == str(table_meta) + "\n"
    assert capfd.readouterr() == ("", "")


def _other_id(sub):
    sub.id.id = "sub,host=b"


def _no_tag(sub):
    sub.id.tag.clear()


@pytest.mark.parametrize("change,message", [
    (_other_id, "Inconsistent table id. weird..."),
    (_no_tag, "Tag for column not found in sub table id specification: host"),
], ids=["other_id", "missing_tag"])
def test_inconsistent_sub_table_meta_fails_at_first_use(table, table_dir, change,
                                                message):
    append(table, [1])
    sub_dir = os.path.join(table_dir, "sub,host=a")
    sub = sub_meta(sub_dir)
    change(sub)
    write_bytes(os.path.join(sub_dir, "META.pb"), sub.SerializeToString())
    before = snapshot(table_dir)

    with pytest.raises(RuntimeError) as info:
        vireo.Table(table_dir, None).query(ALL_ROWS)

    assert str(info.value).startswith("CHECK failed: ")
    assert message in str(info.value)
    assert snapshot(table_dir) == before


def _invalid_ref(meta):
    meta.sub_table_id[0].tag["host"] = 4294967295


def _missing_tag(meta):
    meta.sub_table_id[0].tag.clear()


def _same_entry(meta):
    meta.sub_table_id.append(sub_table_id("b", 1))


def _same_id(meta):
    meta.sub_table_id.add(id="sub,host=a", str_tag=["b"]).tag["host"] = 2


@pytest.mark.parametrize("change", [
    _invalid_ref, _missing_tag, _same_entry, _same_id,
], ids=["invalid_str_ref", "missing_tag", "same_index_entry", "same_id"])
def test_listed_sub_table_ids_must_fit_the_schema(table_dir, table_meta,
                                                  change):
    # Stored as given, such a table could never be opened again.
    table_meta.sub_table_id.append(sub_table_id("a", 1))
    change(table_meta)

    with pytest.raises(ValueError):
        vireo.Table(table_dir, table_meta.SerializeToString())

    assert not os.path.exists(table_dir)


# ---------------------------------------------------------------------------
# String registry


def test_mint_numbers_new_strings_and_writes_registry_once(table, table_dir,
                                                           watch):
    w = watch(table_dir)
    registry_path = os.path.join(table_dir, "STR_REF.pb")

    assert table.mint_str_refs(["a", "b", "a"]) == [1, 2, 1]
    written, _ = w.events()
    assert "STR_REF.pb" not in written  # one record of the log
    assert written.count("COMMITS.log") == 1
    fold(table_dir)
    assert dict(proto.StringRefMap.FromString(
        read_bytes(registry_path)).mapping) == {1: "a", 2: "b"}
    assert not os.path.exists(registry_path + ".lock")
    assert not os.path.exists(registry_path + ".back")

    assert table.mint_str_refs(["b", "c"]) == [2, 3]
    assert table.resolve_str_refs([1, 2, 3]) == ["a", "b", "c"]


def test_minting_known_strings_writes_nothing(table, table_dir, watch):
    table.mint_str_refs(["a", "b"])
    before = snapshot(table_dir)
    w = watch(table_dir)

    assert table.mint_str_refs(["b", "a", "b"]) == [2, 1, 2]
    assert table.mint_str_refs([]) == []

    assert w.events() == ([], [])
    assert snapshot(table_dir) == before


def test_minting_nothing_on_new_table_creates_no_registry(table, table_dir):
    assert table.mint_str_refs([]) == []
    assert sorted(os.listdir(table_dir)) == ["COMMITS.log", "LOCK", "META.pb"]


def test_empty_and_non_ascii_strings_are_interned(table, table_dir):
    assert table.mint_str_refs(["", "ü", "x\0y"]) == [1, 2, 3]
    assert table.mint_str_refs([""]) == [1]
    assert vireo.Table(table_dir, None).resolve_str_refs([1, 2, 3]) == [
        "", "ü", "x\0y"]


def test_bytes_are_interned_as_they_are(table, table_dir):
    strings = [b"a", "a", b"\xff", "\u00fc", b"\xc3\xbc"]
    assert table.mint_str_refs(strings) == [1, 1, 2, 3, 3]
    with pytest.raises(UnicodeDecodeError):
        table.resolve_str_refs([1, 2])
    assert table.resolve_str_refs([1, 3]) == ["a", "\u00fc"]
    fold(table_dir)
    stored = proto.StringRefMap.FromString(
        read_bytes(os.path.join(table_dir, "STR_REF.pb")))
    assert stored.mapping[1] == "a" and stored.mapping[3] == "\u00fc"


def test_resolve_unknown_numbers(table):
    table.mint_str_refs(["a", "b"])

    assert table.resolve_str_refs([1, 99]) == ["a", None]
    assert table.resolve_str_refs([]) == []
    assert table.resolve_str_refs([0, 4294967295, 2]) == [None, None, "b"]
    assert table.resolve_str_refs([2, 1], throw_if_not_found=True) == [
        "b", "a"]
    with pytest.raises(ValueError) as info:
        table.resolve_str_refs([1, 99, 100], True)
    assert str(info.value) == (
        "Could not resolve str ref: 99 (did you remember to mint it?)")


def test_registry_survives_reopen_and_continues(table, table_dir):
    assert table.mint_str_refs(["a", "b", "c"]) == [1, 2, 3]
    del table

    reopened = vireo.Table(table_dir, None)
    assert reopened.resolve_str_refs([1, 2, 3, 4]) == ["a", "b", "c", None]
    assert reopened.mint_str_refs(["c", "d", "a"]) == [3, 4, 1]
    assert vireo.Table(table_dir, None).resolve_str_refs([4]) == ["d"]


@pytest.mark.parametrize("call", [
    lambda t: t.mint_str_refs("ab"),
    lambda t: t.mint_str_refs([1]),
    lambda t: t.mint_str_refs(["a", None]),
    lambda t: t.mint_str_refs(None),
    lambda t: t.resolve_str_refs(["1"]),
    lambda t: t.resolve_str_refs([-1]),
    lambda t: t.resolve_str_refs([2**32]),
    lambda t: t.resolve_str_refs([1.0]),
    lambda t: t.resolve_str_refs(1),
    lambda t: t.mint_str_refs(strings=["a"]),
], ids=["mint_str", "mint_int_item", "mint_none_item", "mint_none",
        "resolve_str_item", "resolve_negative", "resolve_33_bits",
        "resolve_float", "resolve_not_a_list", "mint_keyword"])
def test_registry_argument_type_errors(table, table_dir, call):
    table.mint_str_refs(["a"])
    before = snapshot(table_dir)

    with pytest.raises(TypeError):
        call(table)

    assert snapshot(table_dir) == before
    assert table.resolve_str_refs([1, 2]) == ["a", None]


@pytest.mark.parametrize("mapping", [
    {1: "a", 3: "b"},
    {0: "a"},
    {2: "a"},
    {1: "a", 2: "a"},
    {1: "a", 4294967295: "b"},
], ids=["gap", "zero", "starts_at_two", "string_twice", "invalid_ref"])
def test_corrupt_registry_numbering_is_refused(table, table_dir, mapping):
    write_bytes(os.path.join(table_dir, "STR_REF.pb"),
                proto.StringRefMap(mapping=mapping).SerializeToString())
    before = snapshot(table_dir)

    with pytest.raises(ValueError, match="STR_REF.pb is corrupt"):
        vireo.Table(table_dir, None)

    assert snapshot(table_dir) == before


# ---------------------------------------------------------------------------
# Recovery from interrupted metadata replacements
#
# Each case names one metadata file, what to look at to see its content, and
# an operation that replaces it.


# Each operation commits to the log, and the checkpoint after it replaces
# the file.


def _next_table_meta(table):
    append(table, [5], host="b")  # a new sub-table: META.pb is replaced
    table.checkpoint()


def _next_registry(table):
    table.mint_str_refs(["new"])
    table.checkpoint()


def _next_sub_table_meta(table):
    append(table, [9])
    table.checkpoint()


RECOVERY_CASES = [
    ("META.pb", _next_table_meta),
    ("STR_REF.pb", _next_registry),
    ("sub,host=a/META.pb", _next_sub_table_meta),
]
RECOVERY_IDS = ["table_meta", "registry", "sub_table_meta"]


@pytest.fixture
def filled_table(table, table_dir):
    """The `table` with the string "a" minted and two rows in sub,host=a."""
    assert table.mint_str_refs(["a"]) == [1]
    append(table, [1, 2])
    table.checkpoint()
    return table


def _observe(table):
    return (table.get_meta_wire(), table.resolve_str_refs([1, 2, 3]),
            rows(table, COLUMNS))


@pytest.mark.parametrize("name,replace", RECOVERY_CASES, ids=RECOVERY_IDS)
def test_lock_and_backup_are_read_and_kept_until_next_replacement(
        filled_table, table_dir, watch, name, replace):
    path = os.path.join(table_dir, name)
    expected = _observe(filled_table)
    # A replacement stopped after the lock was made: the backup holds the
    # complete version, the file itself is unreadable.
    write_bytes(path + ".back", read_bytes(path))
    write_bytes(path + ".lock", LOCK_BYTES)
    write_bytes(path, GARBAGE)
    before = snapshot(table_dir)

    reopened = vireo.Table(table_dir, None)

    assert _observe(reopened) == expected
    assert snapshot(table_dir) == before  # opening repairs nothing

    w = watch(os.path.dirname(path))
    replace(reopened)

    written, removed = w.events()
    base = os.path.basename(path)
    if name.startswith("sub"):
        # A checkpoint puts a sub-table's META.pb in place by one rename of
        # a staged file (the log holds what it says until then), then
        # clears the companions.
        assert written.count(base) == 1
        assert base + ".back" not in written
    else:
        # The new content replaces the backup first (by a rename), under
        # the lock that is already there, then the file itself; then both
        # companions go.
        assert written.count(base) == 1
        assert written.count(base + ".back") == 1
        assert written.index(base + ".back") < written.index(base)
    assert base + ".lock" not in written
    assert [r for r in removed if r.startswith(base + ".")] == [
        base + ".lock", base + ".back"]
    assert not os.path.exists(path + ".lock")
    assert not os.path.exists(path + ".back")
    after = _observe(reopened)
    assert after != expected
    assert _observe(vireo.Table(table_dir, None)) == after


@pytest.mark.parametrize("name,replace", RECOVERY_CASES, ids=RECOVERY_IDS)
def test_backup_without_lock_is_ignored_and_replaced(filled_table, table_dir,
                                                     name, replace):
    path = os.path.join(table_dir, name)
    expected = _observe(filled_table)
    write_bytes(path + ".back", GARBAGE)

    reopened = vireo.Table(table_dir, None)

    assert _observe(reopened) == expected
    replace(reopened)
    assert not os.path.exists(path + ".back")
    assert not os.path.exists(path + ".lock")
    after = _observe(reopened)
    assert after != expected
    assert _observe(vireo.Table(table_dir, None)) == after


def test_lock_and_backup_of_missing_table_meta_open_the_table(
        filled_table, table_dir):
    # Stopped while META.pb did not exist yet (its very first replacement).
    path = os.path.join(table_dir, "META.pb")
    expected = _observe(filled_table)
    os.rename(path, path + ".back")
    write_bytes(path + ".lock", LOCK_BYTES)

    assert _observe(vireo.Table(table_dir, None)) == expected


def test_new_sub_tables_of_one_batch_are_listed_with_one_write(
        table, table_dir, watch):
    table.mint_str_refs(["a", "b", "c"])
    w = watch(table_dir)
    append(table, [1, 2, 3, 4], host=["a", "b", "c", "a"])
    written, _ = w.events()
    assert "META.pb" not in written and written.count("COMMITS.log") == 1
    assert [s.id for s in stored_meta(table_dir).sub_table_id] == [
        "sub,host=a", "sub,host=b", "sub,host=c"]


# ---------------------------------------------------------------------------
# Refused metadata: nothing is written


UNSAFE_IDS = [("empty", ""), ("dot", "."), ("dotdot", ".."),
              ("parent", "../escaped"), ("parent_inside", "sub/../.."),
              ("empty_component", "sub//x"), ("trailing_slash", "sub/"),
              ("leading_slash", "/sub"), ("leading_dot", "./sub"),
              ("trailing_dot", "sub/."), ("nul", "sub\0x")]


def _unsafe_meta(unsafe_id):
    meta = make_meta(tags=["host"], values=[("v", proto.ColumnSchema.DOUBLE)])
    meta.sub_table_id.append(sub_table_id("a", 1))
    meta.sub_table_id.add(id=unsafe_id, str_tag=["b"]).tag["host"] = 2
    return meta


def _missing_str_tag_meta():
    meta = make_meta(tags=["host", "region"])
    entry = meta.sub_table_id.add(id="sub,host=a,region=eu", str_tag=["a"])
    entry.tag["host"] = 1
    entry.tag["region"] = 2
    return meta


# (case, metadata, the error). Given, the metadata would be stored as it is;
# found stored, the table could not be used. Either way nothing is written,
# not even a missing parent directory.
REFUSED_META = [
    ("index_density_zero", make_meta(index_density=0), "index_density"),
    ("index_density_negative", make_meta(index_density=-1), "index_density"),
    *[(f"unsafe_sub_table_id_{name}", _unsafe_meta(unsafe_id),
       "is not a safe directory name") for name, unsafe_id in UNSAFE_IDS],
    ("sub_table_id_missing_a_str_tag", _missing_str_tag_meta(),
     "sub,host=a,region=eu"),
]


@pytest.mark.parametrize("stored", [False, True], ids=["given", "stored"])
@pytest.mark.parametrize("meta,message", [c[1:] for c in REFUSED_META],
                         ids=[c[0] for c in REFUSED_META])
def test_refused_metadata_writes_nothing(tmp_path, meta, message, stored):
    table_dir = tmp_path / "outer" / "table"
    if stored:
        table_dir.mkdir(parents=True)
        write_bytes(table_dir / "META.pb", meta.SerializeToString())
    before = snapshot(tmp_path)

    with pytest.raises(ValueError, match=message):
        vireo.Table(str(table_dir),
                    None if stored else meta.SerializeToString())

    assert snapshot(tmp_path) == before


# ---------------------------------------------------------------------------
# The file system refuses


@pytest.mark.parametrize("with_meta", [True, False], ids=["create", "open"])
def test_path_that_is_a_file_is_refused(tmp_path, table_meta, with_meta):
    path = tmp_path / "file"
    write_bytes(path, b"content")
    meta = table_meta.SerializeToString() if with_meta else None

    with pytest.raises(OSError) as info:
        vireo.Table(str(path), meta)
    assert isinstance(info.value, RuntimeError)
    assert info.value.errno == errno.ENOTDIR
    assert info.value.filename == str(path)

    with pytest.raises(OSError):
        vireo.Table(str(path / "table"), meta)  # a parent is a file
    assert snapshot(tmp_path) == {"file": b"content"}


@pytest.fixture
def shared_tmp(tmp_path):
    """`tmp_path`, searchable by every user (a child running as nobody
    reaches it through its working directory)."""
    tmp_path.chmod(0o755)
    return tmp_path


def test_create_in_read_only_directory_fails_cleanly(shared_tmp, table_meta):
    (shared_tmp / "empty_table").mkdir()
    meta = table_meta.SerializeToString()

    for path in ("table", "nested/table", "empty_table"):
        def create():
            vireo.Table(path, meta)

        outcome = run_in_child(create, cwd=shared_tmp, as_nobody=True)
        assert outcome.raised(OSError), (path, outcome)
        assert outcome.raised(RuntimeError), (path, outcome)
        assert outcome.errno == errno.EACCES, (path, outcome)

    assert snapshot(shared_tmp) == {"empty_table": None}


def test_read_only_table_opens_and_answers_but_cannot_mint(
        shared_tmp, table_meta):
    table = vireo.Table(str(shared_tmp / "table"),
                        table_meta.SerializeToString())
    table.mint_str_refs(["a", "b"])
    append(table, [1, 2, 3], host=["a", "b", "a"])
    expected_rows = rows(table, COLUMNS)
    before = snapshot(shared_tmp)
    meta = table_meta.SerializeToString()

    def use_read_only():
        t = vireo.Table("table", None)
        assert rows(vireo.Table("table", meta), COLUMNS) == expected_rows
        found = (rows(t, COLUMNS), t.resolve_str_refs([1, 2, 3]),
                 t.mint_str_refs(["b", "a"]))
        try:
            t.mint_str_refs(["a", "new", "newer"])
        except OSError as e:
            failure = (e.errno, isinstance(e, RuntimeError))
        else:
            failure = None
        # Nothing of the failed mint stayed in memory.
        return found + (failure, t.resolve_str_refs([3, 4]),
                        t.mint_str_refs(["a"]))

    outcome = run_in_child(use_read_only, cwd=shared_tmp, as_nobody=True)

    assert outcome.ok, outcome
    assert outcome.value == (expected_rows, ["a", "b", None], [2, 1],
                             (errno.EACCES, True), [None, None], [1])
    assert snapshot(shared_tmp) == before


def test_a_table_of_a_newer_format_is_refused(table_dir, table_meta):
    table = vireo.Table(table_dir, table_meta.SerializeToString())
    newer = proto.Table()
    newer.CopyFrom(table_meta)
    newer.format_version = 8
    with pytest.raises(ValueError, match="format version 8"):
        vireo.Table(str(os.path.join(table_dir, "other")), newer.SerializeToString())
    write_bytes(os.path.join(table_dir, "META.pb"), newer.SerializeToString())
    with open(os.path.join(table_dir, "LOCK"), "r+b") as f:  # as its writer would
        f.write((99).to_bytes(8, "little"))
    for use in (lambda: vireo.Table(table_dir, None),
                lambda: table.mint_str_refs(["a"]),  # an object open before
                lambda: table.query(selector(("t",)))):
        with pytest.raises(ValueError, match="of table format version 8, but this vireo "
                                             "knows versions up to 7"):
            use()
    report = check_table(table_dir)
    assert [f.message for f in report.problems][0].startswith("table format version 8")
