"""The module frame: show(), AppendDataMode, argument conversion, messages
crossing between Python and C++, the column checks made when a table is
opened, and how a failed internal check reaches Python."""

import copy
import operator
import os
import pickle

import numpy as np
import pytest

import vireo
import vireo_cc
from vireo import proto
from conftest import (make_meta, read_bytes, run_in_child, snapshot, sub_meta,
                      write_bytes)

MODES = [("Append", 0), ("TruncateExisting", 1),
         ("TruncateExistingOverlap", 2), ("SkipOverlap", 3), ("Update", 4)]


def test_show():
    assert vireo_cc.show() == 'name: "chuj"\n'
    assert vireo_cc.show() == str(proto.Table(name="chuj"))


def test_package_reexports_the_module():
    for name in ("Table", "AppendDataMode", "show", "Append",
                 "TruncateExisting", "TruncateExistingOverlap",
                 "SkipOverlap"):
        assert getattr(vireo, name) is getattr(vireo_cc, name)


# ---------------------------------------------------------------------------
# AppendDataMode


@pytest.mark.parametrize("name,value", MODES, ids=[n for n, _ in MODES])
def test_append_data_mode_member(name, value):
    member = getattr(vireo_cc.AppendDataMode, name)

    assert getattr(vireo_cc, name) is member
    assert vireo_cc.AppendDataMode(value) == member
    assert int(member) == value
    assert operator.index(member) == value
    assert hash(member) == value
    assert member.name == name
    assert copy.deepcopy(member) == member


PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


# A crash would end the test session, so each pickling runs in a child.
@pytest.mark.parametrize("protocol", PROTOCOLS,
                         ids=[f"protocol{p}" for p in PROTOCOLS])
def test_append_data_mode_pickles_by_value(protocol):
    def round_trip():
        return [(pickle.loads(pickle.dumps(getattr(vireo_cc, name),
                                           protocol)) ==
                 getattr(vireo_cc, name)) for name, _ in MODES]

    outcome = run_in_child(round_trip)
    assert outcome.ok, outcome
    assert outcome.value == [True] * len(MODES)


@pytest.mark.parametrize("protocol", PROTOCOLS,
                         ids=[f"protocol{p}" for p in PROTOCOLS])
def test_table_does_not_pickle(tmp_path, protocol):
    table = vireo_cc.Table(str(tmp_path / "table"), b"")
    outcome = run_in_child(lambda: pickle.dumps(table, protocol))
    assert outcome.raised(TypeError), outcome


def test_append_data_mode_members_in_order():
    assert [(name, int(m)) for name, m in
            vireo_cc.AppendDataMode.__members__.items()] == MODES


def test_append_data_mode_equals_only_members():
    mode = vireo_cc.AppendDataMode
    assert vireo_cc.Append == mode.Append
    assert vireo_cc.AppendDataMode(1) == vireo_cc.TruncateExisting
    assert vireo_cc.Append != vireo_cc.SkipOverlap
    for other in (0, 0.0, "Append", None, False):
        assert not (mode.Append == other), other
        assert mode.Append != other, other
    assert not (vireo_cc.TruncateExistingOverlap == 2)
    assert len({mode.Append, mode.Append, mode.SkipOverlap}) == 2


@pytest.mark.parametrize("op", [
    operator.lt, operator.le, operator.gt, operator.ge, operator.add,
    operator.sub, operator.mul, operator.or_, operator.and_, operator.xor,
], ids=["lt", "le", "gt", "ge", "add", "sub", "mul", "or", "and", "xor"])
@pytest.mark.parametrize("other", [vireo_cc.SkipOverlap, 1],
                         ids=["member", "int"])
def test_append_data_mode_has_no_ordering_or_arithmetic(op, other):
    with pytest.raises(TypeError):
        op(vireo_cc.TruncateExisting, other)


def test_append_data_mode_has_no_unary_operations():
    for op in (operator.invert, operator.neg, operator.pos):
        with pytest.raises(TypeError):
            op(vireo_cc.TruncateExisting)


# ---------------------------------------------------------------------------
# Argument conversion


@pytest.fixture
def existing(tmp_path):
    """Path of a created table with one DOUBLE value column "v"."""
    path = str(tmp_path / "table")
    vireo_cc.Table(path, make_meta(
        values=[("v", proto.ColumnSchema.DOUBLE)]).SerializeToString())
    return path


@pytest.mark.parametrize("make", [
    lambda p: vireo_cc.Table(p),
    lambda p: vireo_cc.Table(),
    lambda p: vireo_cc.Table(p, None, None),
    lambda p: vireo_cc.Table(p, 5),
    lambda p: vireo_cc.Table(p, [b""]),
    lambda p: vireo_cc.Table(None, None),
    lambda p: vireo_cc.Table(7, None),
    lambda p: vireo_cc.Table(path=p, meta=None),
], ids=["one_argument", "no_argument", "three_arguments", "meta_int",
        "meta_list", "path_none", "path_int", "keywords"])
def test_table_constructor_type_errors(existing, make):
    before = snapshot(os.path.dirname(existing))
    with pytest.raises(TypeError):
        make(existing)
    assert snapshot(os.path.dirname(existing)) == before


def test_table_accepts_str_and_bytes(existing, tmp_path):
    meta = make_meta(values=[("v", proto.ColumnSchema.DOUBLE)])
    stored = proto.Table.FromString(vireo_cc.Table(existing, None).get_meta_wire())
    assert stored.format_version == 2
    stored.ClearField("format_version")
    assert stored == meta
    # A str argument is taken as its UTF-8 encoding.
    created = vireo_cc.Table(str(tmp_path / "from_str"), "")
    assert proto.Table.FromString(created.get_meta_wire()) == proto.Table(format_version=2)
    meta.format_version = 2
    assert vireo_cc.Table(os.fsencode(existing), None).get_meta_wire() == (
        meta.SerializeToString())


@pytest.mark.parametrize("call", [
    lambda t, c: t.append_data(c, 1),
    lambda t, c: t.append_data(c, "Append"),
    lambda t, c: t.append_data(c, append_data_mode=None),
    lambda t, c: t.append_data([c["t"], c["v"]]),
    lambda t, c: t.append_data({"t": [1], "v": [1.0]}),
    lambda t, c: t.print_meta(1),
    lambda t, c: t.get_meta_wire(None),
], ids=["mode_int", "mode_str", "mode_none", "columns_list",
        "values_not_arrays", "print_meta_argument", "get_meta_wire_argument"])
def test_method_type_errors_leave_table_untouched(existing, call):
    table = vireo_cc.Table(existing, None)
    columns = {"t": np.array([1], np.int64), "v": np.array([1.0])}
    before = snapshot(existing)

    with pytest.raises(TypeError):
        call(table, columns)

    assert snapshot(existing) == before
    table.append_data(columns, vireo_cc.SkipOverlap)
    table.append_data(columns, append_data_mode=vireo_cc.TruncateExisting)
    assert table.query(proto.Selector(column=["v"]).SerializeToString())[
        "v"].tolist() == [1.0]


# ---------------------------------------------------------------------------
# Messages cross the boundary both ways


def test_python_messages_with_map_fields_reach_cpp_and_back(tmp_path):
    meta = make_meta(tags=["host", "region"],
                     values=[("v", proto.ColumnSchema.INT32),
                             ("w", proto.ColumnSchema.BYTE)],
                     time_column="ts", name="ünïcode", index_density=7)
    entry = meta.sub_table_id.add(id="sub,host=a,region=eu",
                                  str_tag=["a", "eu"])
    entry.tag["host"] = 1
    entry.tag["region"] = 2
    path = str(tmp_path / "table")

    table = vireo_cc.Table(path, meta.SerializeToString())

    stored = proto.Table.FromString(table.get_meta_wire())
    stored.ClearField("format_version")
    assert stored == meta
    assert sub_meta(os.path.join(path, "sub,host=a,region=eu")) == (
        proto.SubTable(id=entry))
    # The registry written by C++ parses in Python; one written by Python is
    # read by C++.
    table.mint_str_refs(["a", "eu"])
    assert dict(proto.StringRefMap.FromString(
        read_bytes(os.path.join(path, "STR_REF.pb"))).mapping) == {
            1: "a", 2: "eu"}
    other = str(tmp_path / "other")
    vireo_cc.Table(other, b"")
    write_bytes(os.path.join(other, "STR_REF.pb"), proto.StringRefMap(
        mapping={2: "two", 1: "one"}).SerializeToString())
    assert vireo_cc.Table(other, None).resolve_str_refs([1, 2]) == [
        "one", "two"]


# ---------------------------------------------------------------------------
# Column checks made when a table is opened


@pytest.mark.parametrize("stored", [False, True], ids=["given", "stored"])
def test_column_width_zero_is_refused(tmp_path, stored):
    meta = make_meta(tags=["host"])
    meta.schema.value_column.add(name="v", width=0)
    path = tmp_path / "table"
    if stored:
        path.mkdir()
        (path / "META.pb").write_bytes(meta.SerializeToString())
    before = snapshot(path)

    with pytest.raises(ValueError, match="Column 'v' has width 0"):
        vireo_cc.Table(str(path), None if stored else meta.SerializeToString())

    assert snapshot(path) == before


def test_unset_column_fields_take_their_defaults(tmp_path):
    meta = proto.Table()
    meta.schema.value_column.add(name="v")  # FLOAT, width 1
    table = vireo_cc.Table(str(tmp_path / "table"), meta.SerializeToString())

    with pytest.raises(ValueError, match="'v'"):
        table.append_data({"t": np.array([1], np.int64),
                           "v": np.array([0.5], np.float64)})
    table.append_data({"t": np.array([1], np.int64),
                       "v": np.array([0.5], np.float32)})
    result = table.query(
        proto.Selector(column=["t", "v"]).SerializeToString())
    assert result["v"].dtype == np.float32 and result["v"].tolist() == [0.5]
    assert result["t"].dtype == np.int64 and result["t"].tolist() == [1]


UNSAFE_NAMES = [("", "''"), (".", "'.'"), ("..", "'..'"), ("a/b", "'a/b'"),
                ("/", "'/'"), ("x\0y", "'x\\x00y'")]
ROLES = ["time", "tag", "value"]


def _meta_with_column(role, name):
    if role == "time":
        return make_meta(time_column=name)
    if role == "tag":
        return make_meta(tags=["host", name])
    return make_meta(values=[("v", proto.ColumnSchema.FLOAT),
                             (name, proto.ColumnSchema.FLOAT)])


@pytest.mark.parametrize("role", ROLES)
@pytest.mark.parametrize("name,shown", UNSAFE_NAMES,
                         ids=["empty", "dot", "dotdot", "slash_inside",
                              "slash", "nul"])
def test_unsafe_column_name_is_refused(tmp_path, role, name, shown):
    path = str(tmp_path / "table")

    with pytest.raises(ValueError) as info:
        vireo_cc.Table(path, _meta_with_column(role, name).SerializeToString())

    assert f"Column name {shown}" in str(info.value)
    assert not os.path.exists(path)


@pytest.mark.parametrize("role", ROLES)
def test_unsafe_stored_column_name_is_refused(tmp_path, role):
    path = tmp_path / "table"
    path.mkdir()
    stored = _meta_with_column(role, "../x").SerializeToString()
    (path / "META.pb").write_bytes(stored)

    with pytest.raises(ValueError, match=r"Column name '\.\./x'"):
        vireo_cc.Table(str(path), None)

    assert snapshot(tmp_path) == {"table": None, "table/META.pb": stored}


# ---------------------------------------------------------------------------
# A failed internal check reaches Python as RuntimeError


def test_failed_check_is_runtime_error_with_check_text(existing):
    meta_path = os.path.join(existing, "META.pb")
    write_bytes(meta_path, b"\x0a\x05ab")  # a field cut short

    with pytest.raises(RuntimeError) as info:
        vireo_cc.Table(existing, None)

    assert type(info.value) is RuntimeError
    message = str(info.value)
    assert message.startswith("CHECK failed: ")
    assert message.endswith(f"Could not parse table meta at: {meta_path}")
    assert read_bytes(meta_path) == b"\x0a\x05ab"
