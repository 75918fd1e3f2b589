"""Damaged files and hostile bytes.

The binding is fed random and mutated selector and metadata bytes, and it
opens copies of one sound table in which one file is cut to half, emptied,
bit-flipped or removed, or in which two sub-tables' files are swapped. Every
case must end in a clear Python exception (for a damaged table, one that
names the damaged file) or in the correct answer: never in a crash, a hang,
a silently wrong answer, or a write to the table.

Each case runs in a forked child, so that a crash or a hang is that case's
failure and not the end of the run; every test goes through all of its
cases and lists each one that failed. All randomness is seeded.
"""

import os
import random
import shutil
from pathlib import Path

import numpy as np
import pytest
from google.protobuf.message import DecodeError

import vireo
from vireo import proto
from conftest import (LOCK_BYTES, flip_bit, freeze_tree, make_meta,
                      run_isolated, tree_changes, truncate_file)

DOUBLE = proto.ColumnSchema.DOUBLE
INT32 = proto.ColumnSchema.INT32
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1
NO_STR_REF = 2**32 - 1

# What a caller may be told when its input or the table is bad.
CLEAR_ERRORS = ("ValueError", "IndexError", "RuntimeError", "OSError",
                "OverflowError")

# ---------------------------------------------------------------------------
# The sound table and what every query of it must answer

HOSTS = ("a", "b", "c")  # minted in this order: StrRefs 1, 2, 3
TIMES = {"a": [10, 20, 30, 40, 50], "b": [12, 22, 32, 42], "c": [14, 24, 34]}
# Rows of an append to c that stopped after the column files grew and
# before its commit: in c's column files past its committed rows, beside
# c's mess.lock.
UNCOMMITTED_C = [44, 54]
DENSITY = 2
COLUMN_DTYPES = {"t": np.int64, "host": np.uint32, "v": np.float64,
                 "w": np.int32}
ROW_SIZE = {name: np.dtype(dtype).itemsize
            for name, dtype in COLUMN_DTYPES.items()}


def value_columns(t):
    t = np.asarray(t, dtype=np.int64)
    return {"v": t.astype(np.float64) + 0.25,
            "w": (t * 7 - 3).astype(np.int32)}


class SubModel:
    """One sub-table as the model sees it: host, StrRef, committed rows."""

    def __init__(self, host, ref, columns):
        self.host = host
        self.ref = ref
        self.columns = columns  # "t", "v", "w" -> array of committed rows

    def replace(self, name, values):
        columns = dict(self.columns)
        columns[name] = values
        return SubModel(self.host, self.ref, columns)


def sound_subs():
    subs = []
    for ref, host in enumerate(HOSTS, start=1):
        t = np.asarray(TIMES[host], dtype=np.int64)
        subs.append(SubModel(host, ref, {"t": t, **value_columns(t)}))
    return subs


SOUND = sound_subs()
SOUND_FILES = sorted([
    "COMMITS.log", "LOCK", "META.pb", "STR_REF.pb",
    "sub,host=a/META.pb", "sub,host=a/t.bin", "sub,host=a/v.bin",
    "sub,host=a/w.bin",
    # An interrupted replacement of b's META.pb: the lock is there, the
    # backup is whole, the target torn.
    "sub,host=b/META.pb", "sub,host=b/META.pb.back", "sub,host=b/META.pb.lock",
    "sub,host=b/t.bin", "sub,host=b/v.bin", "sub,host=b/w.bin",
    "sub,host=c/META.pb", "sub,host=c/mess.lock", "sub,host=c/t.bin",
    "sub,host=c/v.bin", "sub,host=c/w.bin",
])


def sound_meta():
    return make_meta(tags=["host"], values=[("v", DOUBLE), ("w", INT32)],
                     name="damage", index_density=DENSITY)


@pytest.fixture(scope="module")
def sound_table(tmp_path_factory):
    """Path of the sound table that every case copies; never changed."""
    path = tmp_path_factory.mktemp("sound") / "table"
    table = vireo.Table(str(path), sound_meta().SerializeToString())
    assert table.mint_str_refs(list(HOSTS)) == [1, 2, 3]
    batch = {name: [] for name in ("t", "host", "v", "w")}
    for sub in SOUND:
        for name in ("t", "v", "w"):
            batch[name].append(sub.columns[name])
        batch["host"].append(np.full(len(sub.columns["t"]), sub.ref,
                                     dtype=np.uint32))
    table.append_data({name: np.concatenate(parts)
                       for name, parts in batch.items()})
    del table

    c_dir = path / "sub,host=c"
    uncommitted = np.asarray(UNCOMMITTED_C, dtype=np.int64)
    for name, values in {"t": uncommitted,
                         **value_columns(uncommitted)}.items():
        with open(c_dir / f"{name}.bin", "ab") as f:
            f.write(values.tobytes())
    (c_dir / "mess.lock").write_bytes(b"")

    # The engine writes the registry's entries in no fixed order; one order
    # keeps every seeded flip on the same byte from run to run.
    registry = path / "STR_REF.pb"
    registry.write_bytes(proto.StringRefMap.FromString(
        registry.read_bytes()).SerializeToString(deterministic=True))

    # b: a replacement of META.pb that stopped while rewriting the target,
    # after the backup was whole and the lock made.
    b_meta = path / "sub,host=b" / "META.pb"
    whole = b_meta.read_bytes()
    torn = whole[:len(whole) // 2]
    with pytest.raises(DecodeError):
        proto.SubTable.FromString(torn)
    (b_meta.parent / "META.pb.back").write_bytes(whole)
    (b_meta.parent / "META.pb.lock").write_bytes(LOCK_BYTES)
    b_meta.write_bytes(torn)

    files = sorted(str(p.relative_to(path)) for p in path.rglob("*")
                   if p.is_file())
    assert files == SOUND_FILES
    # The sound table answers every question of the damage cases.
    outcome = run_isolated(lambda: ask(str(path)))
    assert outcome.value is not None, outcome
    assert judge_answers(outcome.value, [SOUND], names=()) == []
    return path


def raw(text):
    """A string field as the engine sees it: bytes."""
    return text if isinstance(text, bytes) else text.encode("utf-8")


def select_rows(t, time_selector):
    """Rows [begin, end) of one sub-table with timestamps `t` that a time
    selector keeps; (0, 0) when it keeps none and has no last_n."""
    n = len(t)
    if time_selector.HasField("last_n"):
        k = min(n, time_selector.last_n)
        return n - k, n
    begin, end = 0, n
    if time_selector.HasField("start"):
        begin = int(np.searchsorted(
            t, time_selector.start,
            "left" if time_selector.include_start else "right"))
    if time_selector.HasField("end"):
        end = int(np.searchsorted(
            t, time_selector.end,
            "right" if time_selector.include_end else "left"))
    return (begin, end) if end > begin else (0, 0)


def model_answer(selector, subs):
    """What `query` must do for `selector` on a table holding `subs` (in
    creation order): IndexError, or (dict of arrays, ordered), where
    `ordered` tells whether the order of the sub-tables is defined."""
    sub_selector = selector.sub_table_selector
    order = [raw(name) for name in sub_selector.tag_order]
    if any(name != b"host" for name in order):
        return IndexError
    chosen = list(subs)
    for tag_selector in sub_selector.tag_selector:
        values = {raw(value) for value in tag_selector.value}
        chosen = [sub for sub in chosen
                  if raw(tag_selector.name) == b"host" and
                  raw(sub.host) in values]
    if order:
        chosen.sort(key=lambda sub: raw(sub.host))
    columns = list(dict.fromkeys(raw(name) for name in selector.column))
    ranges = [select_rows(sub.columns["t"], selector.time_selector)
              for sub in chosen]
    if any(name.decode("utf-8", "replace") not in COLUMN_DTYPES
           for name in columns):
        if any(r != (0, 0) for r in ranges):
            return IndexError
        return {}, True
    if not columns or sum(end - begin for begin, end in ranges) == 0:
        return {}, True
    answer = {}
    for name in (c.decode() for c in columns):
        parts = []
        for sub, (begin, end) in zip(chosen, ranges):
            if name == "host":
                parts.append(np.full(end - begin, sub.ref, dtype=np.uint32))
            else:
                parts.append(sub.columns[name][begin:end])
        answer[name] = np.concatenate(parts)
    return answer, bool(order)


def same_answer(got, want, ordered):
    if not isinstance(got, dict) or set(got) != set(want):
        return False
    for name, values in want.items():
        if got[name].dtype != values.dtype or got[name].shape != values.shape:
            return False
    if ordered:
        return all(np.array_equal(got[name], want[name]) for name in want)
    def rows(answer):
        return sorted(zip(*(answer[name].tolist() for name in sorted(want))))
    return rows(got) == rows(want)


def show(answer):
    if not isinstance(answer, dict):
        return repr(answer)
    return "{" + ", ".join(f"{name}: {values.tolist()}"
                           for name, values in sorted(answer.items())) + "}"


def error_of(e):
    return tuple(c.__name__ for c in type(e).__mro__), str(e)


def is_clear(error):
    return any(name in CLEAR_ERRORS for name in error[0])


# ---------------------------------------------------------------------------
# Questions asked of a table, and how answers are judged


def selector(columns, start=None, end=None, last_n=None, hosts=None,
             ordered=True, **flags):
    sel = proto.Selector()
    sel.column.extend(columns)
    for field, value in (("start", start), ("end", end), ("last_n", last_n),
                         *flags.items()):
        if value is not None:
            setattr(sel.time_selector, field, value)
    if hosts is not None:
        sel.sub_table_selector.tag_selector.add(name="host", value=hosts)
    if ordered:
        sel.sub_table_selector.tag_order.append("host")
    return sel


ALL_COLUMNS = ("t", "host", "v", "w")
# The questions asked of every damaged copy: every row, a time range that
# cuts each sub-table inside its index blocks, the last rows of two
# sub-tables, and a range of one sub-table.
QUESTIONS = {
    "all rows": selector(ALL_COLUMNS),
    "time range": selector(ALL_COLUMNS, start=20, end=45),
    "last_n": selector(("t", "v", "host"), last_n=2, hosts=["a", "c"]),
    "one sub-table": selector(("t", "w"), start=12, end=42, hosts=["b"],
                              include_start=False, include_end=True),
}
RESOLVED = [0, 1, 2, 3, 4, NO_STR_REF]
RESOLVED_STRINGS = [None, "a", "b", "c", None, None]


def ask(path, meta=None):
    """Opens the table at `path` (with metadata bytes `meta`, if given) and
    asks every question; returns {question: ("value", answer) or ("error",
    error)}, "open" first. Runs in a child."""
    results = {}
    try:
        table = vireo.Table(path, meta)
    except Exception as e:  # judged by the parent
        results["open"] = ("error", error_of(e))
        return results
    results["open"] = ("value", None)
    for question, sel in QUESTIONS.items():
        try:
            results[question] = ("value", table.query(sel.SerializeToString()))
        except Exception as e:  # judged by the parent
            results[question] = ("error", error_of(e))
    try:
        results["resolve"] = ("value", table.resolve_str_refs(RESOLVED))
    except Exception as e:  # judged by the parent
        results["resolve"] = ("error", error_of(e))
    return results


def judge_answers(results, models, names):
    """Problems with `results` of `ask`: an error must be clear and name one
    of `names` (paths of a damaged file; no error is right without them); an
    answer must be the one of some sub-table model in `models`."""
    problems = []
    for question, (kind, got) in results.items():
        if kind == "error":
            if not names or not is_clear(got):
                problems.append(f"{question}: raised {got[0][0]}: {got[1]}")
            elif not any(name in got[1] for name in names):
                problems.append(f"{question}: raised {got[0][0]} without "
                                f"naming the damaged file: {got[1]}")
        elif question == "resolve":
            if got != RESOLVED_STRINGS:
                problems.append(f"resolve_str_refs({RESOLVED}): wrong "
                                f"answer {got}, want {RESOLVED_STRINGS}")
        elif question != "open":
            wants = [model_answer(QUESTIONS[question], subs)
                     for subs in models]
            if not any(same_answer(got, *want) for want in wants):
                problems.append(f"query {question!r}: wrong answer "
                                f"{show(got)}, want {show(wants[0][0])}")
    return problems


# ---------------------------------------------------------------------------
# Hostile selector and metadata bytes
#
# Every kind of hostile input starts from valid messages: each named field
# mutation applied to each base message, seeded combinations of them, and
# seeded random bytes, bit flips, truncations and byte edits of the
# serialized bases. The expected outcome comes from parsing the same bytes
# with the Python message classes: bytes that do not parse must be refused
# with ValueError; a selector that parses has exactly one answer (or one
# error) on the sound table.

HOSTILE_KINDS = ["field_mutations", "combined_mutations", "random_bytes",
                 "bit_flips", "truncations", "byte_edits"]
CASES_PER_KIND = 40
# Fields no version of the schema has, in three wire types.
UNKNOWN_FIELDS = [b"\x78\x05", b"\xa2\x06\x03abc", b"\xab\x01\x08\x01\xac\x01"]


def _flip_bits(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        bit = rng.randrange(len(data) * 8)
        data[bit // 8] ^= 1 << (bit % 8)
    return bytes(data)


def _truncate(data, rng):
    return data[:rng.randrange(len(data))]


def _edit_bytes(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        pos = rng.randrange(len(data) + 1)
        edit = rng.choice(("insert", "replace", "delete"))
        if edit == "insert":
            data[pos:pos] = rng.randbytes(rng.randint(1, 4))
        elif pos < len(data):
            if edit == "replace":
                data[pos] = rng.randrange(256)
            else:
                del data[pos]
    return bytes(data)


def _random_bytes(data, rng):
    return rng.randbytes(rng.randrange(64))


BYTE_MUTATIONS = {"random_bytes": _random_bytes, "bit_flips": _flip_bits,
                  "truncations": _truncate, "byte_edits": _edit_bytes}


def mutated(base, *mutations):
    message = type(base)()
    message.CopyFrom(base)
    for mutation in mutations:
        mutation(message)
    return message


def hostile_cases(kind, bases, mutations):
    """[(label, bytes)] of one kind of hostile input, seeded by the kind;
    `bases` and `mutations` map names to messages and to functions that
    change a message in place."""
    rng = random.Random(kind)
    if kind == "field_mutations":
        return [(f"{base_name} + {name}",
                 mutated(base, mutation).SerializeToString())
                for base_name, base in bases.items()
                for name, mutation in mutations.items()]
    cases = []
    for i in range(CASES_PER_KIND):
        base_name = rng.choice(sorted(bases))
        if kind == "combined_mutations":
            names = rng.sample(sorted(mutations), rng.randint(2, 4))
            data = mutated(bases[base_name],
                           *(mutations[n] for n in names)).SerializeToString()
            if rng.random() < 0.3:
                data += rng.choice(UNKNOWN_FIELDS)
            cases.append((f"{base_name} + {' + '.join(names)}: "
                          f"{data.hex()[:160]}", data))
        else:
            data = BYTE_MUTATIONS[kind](
                bases[base_name].SerializeToString(), rng)
            cases.append((f"{kind} #{i} of {base_name}: {data.hex()}", data))
    return cases


def parse(message_type, data):
    """The message the bytes hold, or None when they do not parse."""
    try:
        return message_type.FromString(data)
    except DecodeError:
        return None


def report(failures, total):
    return (f"{len(failures)} of {total} cases failed:\n" +
            "\n".join(failures))


def _time(**fields):
    def apply(sel):
        for name, value in fields.items():
            setattr(sel.time_selector, name, value)
    return apply


def _columns(*names):
    return lambda sel: sel.column.extend(names)


def _tags(name, *values):
    return lambda sel: sel.sub_table_selector.tag_selector.add(
        name=name, value=values)


def _tag_order(*names):
    return lambda sel: sel.sub_table_selector.tag_order.extend(names)


def _clear(field):
    return lambda message: message.ClearField(field)


def _both(*mutations):
    def apply(message):
        for mutation in mutations:
            mutation(message)
    return apply


SELECTOR_MUTATIONS = {
    "last_n_uint64_max": _time(last_n=UINT64_MAX),
    "last_n_2_63": _time(last_n=2**63),
    "last_n_zero": _time(last_n=0),
    "start_after_end": _time(start=45, end=20),
    "int64_extremes": _time(start=INT64_MIN, end=INT64_MAX, include_end=True),
    "start_int64_max_excluded": _time(start=INT64_MAX, include_start=False),
    "end_int64_min_included": _time(end=INT64_MIN, include_end=True),
    "unknown_column": _columns("nope"),
    "empty_column_name": _columns(""),
    "column_with_nul": _columns("v\0"),
    "column_file_names": _columns("v.bin", "../v", "sub,host=a/v", "META.pb"),
    "duplicated_columns": _columns(*ALL_COLUMNS, "v", "v"),
    "many_columns": _columns(*["w"] * 1000),
    "no_columns": _clear("column"),
    "empty_tag_selector": _tags("host"),
    "unknown_tag_name": _tags("nope", "a"),
    "empty_tag_name": _tags("", "a"),
    "tag_selector_on_value_column": _tags("v", "a"),
    "unknown_tag_values": _tags("host", "zz", "", "a\0"),
    "duplicated_tag_values": _tags("host", "a", "a", "c", "a"),
    "many_tag_values": _tags("host", *[f"x{i}" for i in range(1000)], "b"),
    "disjoint_tag_selectors": _both(_tags("host", "a"), _tags("host", "b")),
    "unknown_tag_order": _tag_order("nope"),
    "empty_tag_order_name": _tag_order(""),
    "tag_order_on_time_column": _tag_order("t"),
    "tag_order_twice": _tag_order("host", "host"),
    "no_time_selector": _clear("time_selector"),
    "no_sub_table_selector": _clear("sub_table_selector"),
    "empty_selector": lambda sel: sel.Clear(),
}
SELECTOR_BASES = {
    **{question.replace(" ", "_"): sel for question, sel in QUESTIONS.items()},
    "unordered": selector(("w", "t"), start=22, end=34, hosts=["b", "c"],
                          ordered=False, include_end=True),
}


def judge_selector(data, outcome):
    """The problem with the outcome of `query(data)` on the sound table, or
    None."""
    if outcome.death is not None:
        return f"crashed: {outcome.death}"
    parsed = parse(proto.Selector, data)
    want = ValueError if parsed is None else model_answer(parsed, SOUND)
    if outcome.error is not None:
        if isinstance(want, type) and want.__name__ in outcome.error[0]:
            return None
        return (f"raised {outcome.error[0][0]}: {outcome.error[1]}; want "
                f"{want.__name__ if isinstance(want, type) else 'an answer'}")
    if isinstance(want, type):
        return f"answered {show(outcome.value)}; want {want.__name__}"
    if not same_answer(outcome.value, *want):
        return f"wrong answer {show(outcome.value)}, want {show(want[0])}"
    return None


@pytest.mark.parametrize("kind", HOSTILE_KINDS)
def test_hostile_selectors(sound_table, tmp_path, kind):
    copy = tmp_path / "table"
    shutil.copytree(sound_table, copy)
    table = vireo.Table(str(copy), None)
    frozen = freeze_tree(copy)
    cases = hostile_cases(kind, SELECTOR_BASES, SELECTOR_MUTATIONS)
    failures = []
    for label, data in cases:
        problem = judge_selector(data, run_isolated(lambda: table.query(data)))
        if problem is not None:
            failures.append(f"{label}: {problem}")
    failures += [f"wrote to the table: {change}"
                 for change in tree_changes(copy, frozen)]
    assert not failures, report(failures, len(cases))


def _value(index=0, **fields):
    def apply(meta):
        for name, value in fields.items():
            setattr(meta.schema.value_column[index], name, value)
    return apply


def _schema(**fields):
    def apply(meta):
        for name, value in fields.items():
            setattr(meta.schema, name, value)
    return apply


def _tag_column(name):
    return lambda meta: meta.schema.tag_column.append(name)


def _list_sound_sub_table(meta):
    if not meta.sub_table_id:
        meta.sub_table_id.add(id="sub,host=a", str_tag=["a"]).tag["host"] = 1


def _listed(change):
    """Changes the first listed sub-table (a sound one is listed first when
    the metadata lists none)."""
    def apply(meta):
        _list_sound_sub_table(meta)
        change(meta.sub_table_id[0])
    return apply


def _also_listed(sub_id, ref):
    """Lists one more sub-table after a sound one."""
    def apply(meta):
        _list_sound_sub_table(meta)
        value = sub_id.split("=", 1)[1]
        meta.sub_table_id.add(id=sub_id, str_tag=[value]).tag["host"] = ref
    return apply


def _set(field, value):
    return lambda message: setattr(message, field, value)


def _many_listed(meta):
    for i in range(12):
        meta.sub_table_id.add(id=f"sub,host=h{i}", str_tag=[f"h{i}"]).tag[
            "host"] = 10 + i


META_MUTATIONS = {
    "empty_value_name": _value(name=""),
    "dot_dot_value_name": _value(name=".."),
    "slash_in_value_name": _value(name="x/y"),
    "nul_in_value_name": _value(name="v\0x"),
    "value_named_like_time_column": _value(name="t"),
    "value_named_like_tag_column": _value(name="host"),
    "two_values_of_one_name": _value(1, name="v"),
    "value_column_listed_twice": lambda meta: meta.schema.value_column.add(
        name="v", type=DOUBLE),
    "string_ref_value": _value(type=proto.ColumnSchema.STRING_REF),
    "byte_value": _value(type=proto.ColumnSchema.BYTE),
    "width_zero": _value(width=0),
    "width_two": _value(width=2),
    "width_uint32_max": _value(width=2**32 - 1),
    "empty_time_column": _schema(time_column=""),
    "time_column_named_like_value": _schema(time_column="v"),
    "time_column_named_like_tag": _schema(time_column="host"),
    "empty_tag_column": _tag_column(""),
    "tag_column_listed_twice": _tag_column("host"),
    "tag_column_named_like_time": _tag_column("t"),
    "extra_tag_column": _tag_column("region"),
    "no_schema": _clear("schema"),
    "density_zero": _set("index_density", 0),
    "density_negative": _set("index_density", -1),
    "density_int64_min": _set("index_density", INT64_MIN),
    "density_int64_max": _set("index_density", INT64_MAX),
    "nul_in_name": _set("name", "a\0b"),
    "long_name": _set("name", "n" * 100_000),
    "sub_id_parent": _listed(_set("id", "../x")),
    "sub_id_escaping": _listed(_set("id", "sub/../../x")),
    "sub_id_empty": _listed(_set("id", "")),
    "sub_id_dot": _listed(_set("id", ".")),
    "sub_id_trailing_slash": _listed(_set("id", "sub,host=a/")),
    "sub_id_absolute": _listed(_set("id", "/sub,host=a")),
    "sub_id_nul": _listed(_set("id", "sub,host=a\0")),
    "sub_on_column_file": _also_listed("sub,host=a/t.bin", 4),
    "sub_on_sub_table_meta": _also_listed("sub,host=a/META.pb", 4),
    "sub_on_mess_lock": _also_listed("sub,host=a/mess.lock", 4),
    "sub_without_tag": _listed(lambda sub: sub.tag.clear()),
    "sub_tag_invalid": _listed(lambda sub: sub.tag.__setitem__(
        "host", NO_STR_REF)),
    "sub_tag_zero": _listed(lambda sub: sub.tag.__setitem__("host", 0)),
    "sub_tag_never_minted": _listed(lambda sub: sub.tag.__setitem__(
        "host", 99)),
    "sub_extra_tag": _listed(lambda sub: sub.tag.__setitem__("region", 1)),
    "sub_without_str_tag": _listed(_clear("str_tag")),
    "sub_extra_str_tag": _listed(lambda sub: sub.str_tag.append("x")),
    "sub_listed_twice": _also_listed("sub,host=a", 1),
    "sub_id_twice_other_tags": _also_listed("sub,host=a", 2),
    "many_sub_tables": _many_listed,
}


def meta_bases(sound_table):
    """The metadata a table is created with, and what the sound table
    stores (which lists its sub-tables)."""
    return {"created": sound_meta(),
            "stored": proto.Table.FromString(
                (sound_table / "META.pb").read_bytes())}


def create_and_reopen(path, data):
    """Creates a table from `data`, then opens it again without metadata.
    Runs in a child."""
    try:
        created = vireo.Table(path, data).get_meta_wire()
    except Exception as e:  # judged by the parent
        return "refused", error_of(e)
    try:
        return "created", created, ("value", vireo.Table(path, None)
                                    .get_meta_wire())
    except Exception as e:  # judged by the parent
        return "created", created, ("error", error_of(e))


def judge_new_table(data, outcome, case_dir):
    """Problems with creating a table from `data` in case_dir/table: it
    must be refused with a clear error, creating nothing, or be created as
    given, inside its directory, and open again."""
    if outcome.death is not None:
        return [f"crashed: {outcome.death}"]
    parsed = parse(proto.Table, data)
    made = sorted(p.name for p in case_dir.iterdir())
    if outcome.value[0] == "refused":
        error = outcome.value[1]
        problems = []
        if parsed is None and "ValueError" not in error[0]:
            problems.append(f"raised {error[0][0]} for bytes that do not "
                            f"parse: {error[1]}")
        elif not is_clear(error):
            problems.append(f"raised {error[0][0]}: {error[1]}")
        if made:
            problems.append(f"refused ({error[0][0]}: {error[1]}) but left "
                            f"{made} behind")
        return problems
    if parsed is None:
        return ["created a table from bytes that do not parse"]
    _, created, reopened = outcome.value
    table = case_dir / "table"
    problems = []
    if made != ["table"]:
        problems.append(f"created {made} beside the table directory")
    # The engine adds its bookkeeping: the format version it wrote.
    parsed.format_version = 2
    if proto.Table.FromString(created) != parsed:
        problems.append("the created table's metadata is not the given one")
    if parse(proto.Table, (table / "META.pb").read_bytes()) != parsed:
        problems.append("META.pb does not hold the given metadata")
    if reopened[0] == "error":
        problems.append(f"created a table that does not open again: "
                        f"{reopened[1][0][0]}: {reopened[1][1]}")
    elif proto.Table.FromString(reopened[1]) != parsed:
        problems.append("the reopened table's metadata is not the given one")
    root = table.resolve()
    for sub in parsed.sub_table_id:
        # Joined as the store joins it: a leading "/" stays inside.
        directory = Path(os.fsdecode(os.fsencode(str(table)) + b"/" +
                                     raw(sub.id)))
        if not directory.is_dir() or root not in directory.resolve().parents:
            problems.append(f"listed sub-table {sub.id!r} is not a "
                            f"directory inside the table")
    return problems


@pytest.mark.parametrize("kind", HOSTILE_KINDS)
def test_hostile_metadata_for_new_table(sound_table, tmp_path, kind):
    cases = hostile_cases(kind, meta_bases(sound_table), META_MUTATIONS)
    failures = []
    for i, (label, data) in enumerate(cases):
        case_dir = tmp_path / f"case{i}"
        case_dir.mkdir()
        path = str(case_dir / "table")
        outcome = run_isolated(lambda: create_and_reopen(path, data))
        failures += [f"{label}: {problem}"
                     for problem in judge_new_table(data, outcome, case_dir)]
    assert not failures, report(failures, len(cases))


def judge_existing_table(data, outcome, stored):
    """Problems with opening the sound table with metadata `data`: another
    schema than the stored one must be refused with a clear error; the same
    schema opens the table as it is stored (its name, density and
    sub-tables win over the given ones)."""
    if outcome.death is not None:
        return [f"crashed: {outcome.death}"]
    parsed = parse(proto.Table, data)
    schema = stored.schema.SerializeToString()
    if parsed is not None and parsed.schema.SerializeToString() == schema:
        return judge_answers(outcome.value, [SOUND], names=())
    status, got = outcome.value["open"]
    if status != "error":
        return ["opened with another schema than the stored one"]
    if parsed is None and "ValueError" not in got[0]:
        return [f"raised {got[0][0]} for bytes that do not parse: {got[1]}"]
    if not is_clear(got):
        return [f"raised {got[0][0]}: {got[1]}"]
    return []


@pytest.mark.parametrize("kind", HOSTILE_KINDS)
def test_hostile_metadata_for_existing_table(sound_table, tmp_path, kind):
    bases = meta_bases(sound_table)
    cases = hostile_cases(kind, bases, META_MUTATIONS)
    failures = []
    for i, (label, data) in enumerate(cases):
        copy = tmp_path / f"case{i}"
        shutil.copytree(sound_table, copy)
        frozen = freeze_tree(copy)
        outcome = run_isolated(lambda: ask(str(copy), data))
        problems = judge_existing_table(data, outcome, bases["stored"])
        problems += [f"wrote to the table: {change}"
                     for change in tree_changes(copy, frozen)]
        failures += [f"{label}: {problem}" for problem in problems]
        shutil.rmtree(copy)
    assert not failures, report(failures, len(cases))


# ---------------------------------------------------------------------------
# Damaged copies of the sound table
#
# Metadata files and timestamps can be checked against each other, against
# the registry and against the directory, so every damage to them must be
# refused naming the file, unless it cannot change the answer (a flip in
# the table's name, in a lock file, in the torn target beside a lock, in
# rows past the committed ones). Value bytes carry no checksum and nothing
# else says what they should be: a flip or a swap of value files is data,
# and an answer that reads the damaged values back is right. The same holds
# for a flipped timestamp that stays in order and keeps every value the
# index records (the sampled rows and the last one), and for a value
# column's type in the table's META.pb turned into another type whose rows
# fit in the column files: the schema is stored once, so nothing can
# contradict it.

# Seeded bit positions per file: more in metadata, whose every byte has a
# different role.
FLIPS = {"meta": 8, "column": 4}
TYPE_DTYPES = {
    proto.ColumnSchema.FLOAT: np.float32,
    proto.ColumnSchema.DOUBLE: np.float64,
    proto.ColumnSchema.INT32: np.int32,
    proto.ColumnSchema.INT64: np.int64,
    proto.ColumnSchema.BYTE: np.int8,
    proto.ColumnSchema.STRING_REF: np.uint32,
}


def damage_cases():
    cases = []
    for rel in SOUND_FILES:
        flips = FLIPS["column" if rel.endswith(".bin") else "meta"]
        damages = ["half", "emptied"] + [f"flip{k}" for k in range(flips)]
        if rel in ("LOCK", "sub,host=c/mess.lock"):
            damages = []  # an empty file: nothing to cut or flip
        for damage in damages + ["removed"]:
            cases.append(pytest.param(rel, damage, id=f"{rel}:{damage}"))
    for rel in ("META.pb", "t.bin", "v.bin", "w.bin", ""):
        cases.append(pytest.param(rel, "swap",
                                  id=f"swap_a_c:{rel or 'directories'}"))
    return cases


def apply_damage(copy, rel, damage):
    """Damages the copy; returns (what was done, the paths an error may
    name, whether only row data of column files changed)."""
    if damage == "swap":
        first = copy / "sub,host=a" / rel
        second = copy / "sub,host=c" / rel
        parked = copy / "parked"
        first.rename(parked)
        second.rename(first)
        parked.rename(second)
        return (f"swapped sub,host=a/{rel} and sub,host=c/{rel}",
                [first, second], rel in ("v.bin", "w.bin"))
    path = copy / rel
    names = [path]
    if rel.endswith((".pb.lock", ".pb.back")):
        names.append(copy / rel[:-len(".lock")])  # the file it stands for
    size = path.stat().st_size
    if damage == "half":
        truncate_file(path, size // 2)
        return f"cut from {size} to {size // 2} bytes", names, False
    if damage == "emptied":
        truncate_file(path, 0)
        return f"emptied ({size} bytes)", names, False
    if damage == "removed":
        path.unlink()
        return "removed", names, False
    bit = random.Random(f"{rel}:{damage}").randrange(size * 8)
    flip_bit(path, bit)
    return (f"flipped bit {bit % 8} of byte {bit // 8} (of {size})", names,
            rel.endswith(".bin"))


def read_column(path, name, rows):
    """The first `rows` rows of a column file, or None when it has fewer."""
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        return None
    if len(data) < rows * ROW_SIZE[name]:
        return None
    return np.frombuffer(data[:rows * ROW_SIZE[name]],
                         dtype=COLUMN_DTYPES[name])


def times_look_sound(sub, times):
    """Whether damaged timestamps of `sub` agree with everything the index
    records: in order, and equal at every sampled row and at the last row
    (the index's last_ts)."""
    sound = sub.columns["t"]
    checked = list(range(0, len(sound), DENSITY)) + [len(sound) - 1]
    return (bool(np.all(np.diff(times) >= 0)) and
            all(times[i] == sound[i] for i in checked))


def data_models(copy):
    """The sub-table models as the copy's column files hold them, or None
    when the damage shows against the index (see above)."""
    subs = []
    for sub in SOUND:
        rows = len(sub.columns["t"])
        for name in ("t", "v", "w"):
            values = read_column(copy / f"sub,host={sub.host}" /
                                 f"{name}.bin", name, rows)
            if values is None or (name == "t" and
                                   not times_look_sound(sub, values)):
                return None
            sub = sub.replace(name, values)
        subs.append(sub)
    return subs


def retyped_models(copy, stored):
    """The sub-table models with each value column read as the type the
    copy's META.pb gives it, when that is all that changed there (see
    above); None otherwise."""
    meta = parse(proto.Table, (copy / "META.pb").read_bytes())
    if meta is None:
        return None
    dtypes = {}
    for column, sound in zip(meta.schema.value_column,
                             stored.schema.value_column):
        dtypes[sound.name] = np.dtype(TYPE_DTYPES[column.type])
        column.type = sound.type
    if meta != stored:
        return None
    subs = []
    for sub in SOUND:
        rows = len(sub.columns["t"])
        for name, dtype in dtypes.items():
            data = (copy / f"sub,host={sub.host}" / f"{name}.bin").read_bytes()
            if len(data) < rows * dtype.itemsize:
                return None
            sub = sub.replace(name, np.frombuffer(
                data[:rows * dtype.itemsize], dtype=dtype))
        subs.append(sub)
    return subs


def locate_death(make_copy):
    """Which step of `ask` kills the child, found by asking again one step
    at a time, each in a fresh child on a fresh damaged copy."""
    def upto(path, step):
        table = vireo.Table(path, None)
        for sel in list(QUESTIONS.values())[:step]:
            try:
                table.query(sel.SerializeToString())
            except Exception:  # only a crash matters here
                pass
    steps = ["open"] + [f"query {q!r}" for q in QUESTIONS]
    for step, name in enumerate(steps):
        path = str(make_copy(f"again{step}"))
        outcome = run_isolated(lambda: upto(path, step))
        if outcome.death is not None:
            return f"{outcome.death} during {name}"
    return "during resolve_str_refs"


@pytest.mark.parametrize("rel, damage", damage_cases())
def test_damaged_table(sound_table, tmp_path, rel, damage):
    def make_copy(name):
        copy = tmp_path / name
        shutil.copytree(sound_table, copy)
        return copy, apply_damage(copy, rel, damage)

    copy, (described, names, data_only) = make_copy("table")
    frozen = freeze_tree(copy)

    outcome = run_isolated(lambda: ask(str(copy)))

    problems = []
    if outcome.death is not None:
        problems.append("crashed: " +
                        locate_death(lambda name: make_copy(name)[0]))
    else:
        models = [SOUND]
        if data_only and data_models(copy) is not None:
            models.append(data_models(copy))
        if rel == "META.pb" and damage.startswith("flip"):
            stored = proto.Table.FromString(
                (sound_table / "META.pb").read_bytes())
            if retyped_models(copy, stored) is not None:
                models.append(retyped_models(copy, stored))
        problems += judge_answers(outcome.value, models,
                                  [str(path) for path in names])
    problems += [f"wrote to the table: {change}"
                 for change in tree_changes(copy, frozen)]
    assert not problems, f"{described}:\n  " + "\n  ".join(problems)
