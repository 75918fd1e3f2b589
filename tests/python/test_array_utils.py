"""fast_unique, the string codecs and bundle_table: results, layouts of
the inputs, errors."""

import numpy as np
import pandas as pd
import pytest

import vireo
import vireo_cc
from vireo import _convert as cv

U32_MAX = 4294967295


def strided(values):
    """A view of `values` whose elements are not adjacent in memory."""
    spaced = np.zeros(2 * len(values), dtype=np.asarray(values).dtype)
    spaced[::2] = values
    return spaced[::2]


def reversed_view(values):
    """A view of `values` with a negative stride."""
    return np.ascontiguousarray(np.asarray(values)[::-1])[::-1]


def byte_swapped(values):
    """`values` stored in the non-native byte order."""
    values = np.asarray(values)
    return values.astype(values.dtype.newbyteorder())


def first_appearance(values):
    """The distinct values of `values` in order of first appearance."""
    _, first = np.unique(values, return_index=True)
    return values[np.sort(first)]


def assert_owned_uint32(array):
    assert array.dtype == np.uint32
    assert array.ndim == 1
    assert array.flags.c_contiguous and array.flags.writeable


# ---------------------------------------------------------------- fast_unique


@pytest.mark.parametrize("values, distinct, inverse", [
    ([3, 1, 3, 2, 1], [3, 1, 2], [0, 1, 0, 2, 1]),
    (np.array([], dtype=np.uint32), [], []),
    (np.array([7], dtype=np.uint32), [7], [0]),
    (np.array([0, U32_MAX, 0, U32_MAX - 1], dtype=np.uint32),
     [0, U32_MAX, U32_MAX - 1], [0, 1, 0, 2]),
    (np.array([-1, 5, -1], dtype=np.int64), [U32_MAX, 5], [0, 1, 0]),
    (np.array([1.7, 2.0, 1.2]), [1, 2], [0, 1, 0]),
    (strided(np.array([4, 4, 9, 4], dtype=np.uint32)), [4, 9], [0, 0, 1, 0]),
    (reversed_view(np.array([4, 9, 9, 5], dtype=np.uint32)), [4, 9, 5],
     [0, 1, 1, 2]),
    (byte_swapped(np.array([70000, 1, 70000], dtype=np.uint32)), [70000, 1],
     [0, 1, 0]),
], ids=["example", "empty", "one", "extreme-keys", "int64-cast", "float-cast",
        "strided", "reversed", "byte-swapped"])
def test_fast_unique(values, distinct, inverse):
    got_distinct, got_inverse = vireo.fast_unique(values)
    assert_owned_uint32(got_distinct)
    assert_owned_uint32(got_inverse)
    assert got_distinct.tolist() == distinct
    assert got_inverse.tolist() == inverse


def test_fast_unique_repeated_value():
    distinct, inverse = vireo.fast_unique(np.full(1_000_000, 42, np.uint32))
    assert distinct.tolist() == [42]
    assert len(inverse) == 1_000_000 and not inverse.any()


def test_fast_unique_many_distinct_values():
    # Enough distinct values to grow the map well past its first size.
    rng = np.random.default_rng(7)
    pool = rng.choice(U32_MAX, size=60_000, replace=False).astype(np.uint32)
    values = pool[rng.integers(0, len(pool), size=300_000)]
    distinct, inverse = vireo.fast_unique(values)
    np.testing.assert_array_equal(distinct, first_appearance(values))
    np.testing.assert_array_equal(distinct[inverse], values)


@pytest.mark.parametrize("values, text", [
    (np.zeros((2, 3), np.uint32), "Array must have exactly 1 dimension."),
    (np.uint32(3), "Array must have exactly 1 dimension."),
    # A zero-stride view: the length without the memory.
    (np.broadcast_to(np.uint32(0), (U32_MAX,)),
     f"Index type too small, can hold at most {U32_MAX}, "
     f"but array is {U32_MAX}"),
], ids=["2-d", "0-d", "too-long"])
def test_fast_unique_rejects(values, text):
    with pytest.raises(ValueError) as raised:
        vireo.fast_unique(values)
    assert str(raised.value) == text


@pytest.mark.parametrize("offset_type", [np.int32, np.int64])
def test_encode_arrow_strings(offset_type):
    offsets = np.array([0, 3, 3, 5, 8, 8], dtype=offset_type)
    data = np.frombuffer(b"sunfogsun", dtype=np.uint8)
    valid = np.array([True, True, False, True, True])
    codes, strings = vireo_cc.encode_arrow_strings(offsets, data, valid)
    # An empty string is a string; a flagged one is missing.
    assert (codes.tolist(), strings) == ([0, 1, -1, 2, 1], ["sun", "", "gsu"])
    assert vireo_cc.encode_arrow_strings(offsets, data, None)[0].tolist() == [0, 1, 2, 3, 1]
    # Bytes that are not UTF-8 are left to the caller; offsets past the
    # data are refused.
    assert vireo_cc.encode_arrow_strings(np.array([0, 1], offset_type),
                                         np.frombuffer(b"\xff", np.uint8), None) is None
    with pytest.raises(ValueError, match="spans bytes"):
        vireo_cc.encode_arrow_strings(np.array([0, 4], offset_type), data[:3], None)
    with pytest.raises(ValueError, match="offsets"):
        vireo_cc.encode_arrow_strings(offsets, data, valid[:2])


def test_encode_object_strings():
    # Equal strings that are different objects share a code; every missing
    # marker is -1; a strided view reads its own elements.
    sun = "".join(["s", "un"])
    values = np.array(["sun", None, sun, float("nan"), pd.NA, "rain", np.float64("nan"),
                       pd.NaT, "sun"], dtype=object)
    codes, strings = vireo_cc.encode_object_strings(values, [pd.NA, pd.NaT])
    assert strings == ["sun", "rain"]
    assert codes.dtype == np.int32
    assert codes.tolist() == [0, -1, 0, -1, -1, 1, -1, -1, 0]
    codes, strings = vireo_cc.encode_object_strings(values[::2], [pd.NA, pd.NaT])
    assert (codes.tolist(), strings) == ([0, 0, -1, -1, 0], ["sun"])
    assert vireo_cc.encode_object_strings(np.array([], dtype=object), [])[1] == []
    # pd.NA is missing only when named; anything but a str is left to the
    # caller's general path.
    for odd in (pd.NA, np.str_("sun"), b"sun", 1, "\ud800"):
        assert vireo_cc.encode_object_strings(np.array(["a", odd], dtype=object), []) is None
    with pytest.raises(ValueError, match="array of objects"):
        vireo_cc.encode_object_strings(np.array([1, 2]), [])


# ------------------------------------------------------------- str_ref_codes

@pytest.mark.parametrize("categories", [0, 3, 126, 127, 32767])
@pytest.mark.parametrize("layout", [np.asarray, strided, byte_swapped])
def test_str_ref_codes(categories, layout):
    # StrRefs with gaps between them, every fifth row missing (0); the
    # strings sort in another order than their StrRefs, by code point.
    rng = np.random.default_rng(categories)
    used = np.arange(1, categories + 1, dtype=np.uint32) * 3
    rows = 2 * categories + 5000
    refs = rng.choice(used, rows) if categories else np.zeros(rows, np.uint32)
    refs[::5] = 0
    refs[:categories] = used  # each one occurs
    word = {int(r): f"{'é' if r % 2 else 'z'}{int(r) * 7919 % 100003:06d}" for r in used}
    calls = []

    def resolve(asked):
        calls.append(asked)
        return [word[r] for r in asked]

    codes, strings, any_missing = vireo_cc.str_ref_codes(layout(refs), resolve)
    assert calls == ([sorted(word)] if categories else [])
    assert strings == sorted(word.values())
    assert any_missing
    assert codes.dtype == cv.code_dtype(len(strings))
    labels = np.array([*strings, None], dtype=object)
    assert labels[codes].tolist() == [word.get(r) for r in refs.tolist()]
    # pandas takes the codes as they are.
    pd.Categorical.from_codes(codes, categories=strings, validate=True)


def test_str_ref_codes_flags_missing_and_refuses_bad_input():
    codes, strings, any_missing = vireo_cc.str_ref_codes(
        np.array([2, 4294967295, 2], np.uint32), lambda refs: ["b", "a"])
    assert (codes.tolist(), strings, any_missing) == ([1, 0, 1], ["a", "b"], False)
    nothing = vireo_cc.str_ref_codes(np.zeros(0, np.uint32), lambda refs: 1 / 0)
    assert nothing[0].dtype == np.int8 and nothing[1:] == ([], False)
    for bad in (np.array([1, 2], np.int32), np.ones((2, 2), np.uint32)):
        with pytest.raises(ValueError, match="uint32 array"):
            vireo_cc.str_ref_codes(bad, lambda refs: ["a"] * len(refs))
    refs = np.array([1, 2], np.uint32)
    for wrong in (lambda refs: ["a"], lambda refs: ("a", "b"), lambda refs: ["a", b"b"]):
        with pytest.raises(ValueError, match="resolve must give"):
            vireo_cc.str_ref_codes(refs, wrong)

    def failing(refs):
        raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        vireo_cc.str_ref_codes(refs, failing)


# --------------------------------------------------------------- bundle_table


def i64(*values):
    return np.array(values, dtype=np.int64)


def f32(*values):
    return np.array(values, dtype=np.float32)


@pytest.mark.parametrize("table_data, valid, indicators, features, expected", [
    ({"id": i64(20, 10, 99), "x": f32(1.5, 2.5, 3.5)},
     {"id": i64(10, 20, 30)}, ["id"], ["x"],
     [[2.5], [1.5], [0.0]]),
    # (1, 7) is filled twice: the later row wins. Value 3 of "a" is dropped.
    ({"a": i64(1, 2, 1, 3), "b": i64(7, 8, 7, 7),
      "x": f32(1, 2, 3, 4), "y": f32(10, 20, 30, 40)},
     {"a": i64(1, 2), "b": i64(6, 7, 8)}, ["a", "b"], ["x", "y"],
     [[[0, 0], [3, 30], [0, 0]], [[0, 0], [0, 0], [2, 20]]]),
    ({"id": i64(5, 5), "x": f32(1, 2)}, {"id": i64(5, 5)}, ["id"], ["x"],
     [[0.0], [2.0]]),
    ({"x": f32(1, 2, 3), "y": f32(4, 5, 6)}, {}, [], ["x", "y"], [3, 6]),
    ({"x": f32(), "y": f32()}, {}, [], ["x", "y"], [0, 0]),
    ({"id": i64(1, 2)}, {"id": i64(2, 1, 0)}, ["id"], [], np.zeros((3, 0))),
    ({"id": i64(1, 2), "x": f32(1, 2)}, {"id": i64()}, ["id"], ["x"],
     np.zeros((0, 1))),
    # Entries no name refers to are not looked at.
    ({"id": i64(1, 2), "x": f32(1, 2), "junk": np.array(["a", "b"])},
     {"id": i64(2), "unused": np.zeros((2, 2))}, ["id"], ["x"], [[2.0]]),
], ids=["example", "two-indicators-later-row-wins", "admitted-twice",
        "no-indicators", "no-indicators-no-rows", "no-features",
        "nothing-admitted", "unreferenced-entries"])
def test_bundle_table(table_data, valid, indicators, features, expected):
    result = vireo.bundle_table(table_data, valid, indicators, features)
    expected = np.asarray(expected, dtype=np.float32)
    assert result.dtype == np.float32
    assert result.shape == expected.shape
    assert result.flags.c_contiguous and result.flags.writeable
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("layout", [strided, reversed_view, byte_swapped],
                         ids=["strided", "reversed", "byte-swapped"])
def test_bundle_table_reads_every_layout(layout):
    rng = np.random.default_rng(3)
    admitted = {"a": i64(40, -3, 2**40, 9), "b": i64(0, 1, 2)}
    rows = 500
    packed = {
        "a": rng.choice(i64(40, -3, 2**40, 9, 77), size=rows),
        "b": rng.integers(0, 4, size=rows),
        "x": rng.standard_normal(rows).astype(np.float32),
        "y": rng.standard_normal(rows).astype(np.float32),
    }
    args = (["a", "b"], ["x", "y"])
    expected = vireo.bundle_table(packed, admitted, *args)
    assert np.count_nonzero(expected) > 0
    got = vireo.bundle_table({k: layout(v) for k, v in packed.items()},
                             {k: layout(v) for k, v in admitted.items()},
                             *args)
    np.testing.assert_array_equal(got, expected)


def test_bundle_table_matches_row_by_row_reference():
    # Enough admitted values to grow the position maps well past their first
    # size, some admitted twice, and rows that are not admitted.
    rng = np.random.default_rng(11)
    admitted = {"a": rng.integers(-2**62, 2**62, size=5000),
                "b": i64(3, 1, 4, 1, 5)}
    admitted["a"][::10] = admitted["a"][5::10]
    rows = 20_000
    table_data = {
        "a": np.concatenate([admitted["a"], rng.integers(-9, 9, 1000)])[
            rng.integers(0, 6000, size=rows)],
        "b": rng.integers(0, 7, size=rows),
        "x": rng.standard_normal(rows).astype(np.float32),
        "y": rng.standard_normal(rows).astype(np.float32),
    }
    expected = np.zeros((5000, 5, 2), np.float32)
    last_position = [{int(v): p for p, v in enumerate(admitted[name])}
                     for name in ("a", "b")]
    for r in range(rows):
        cell = [positions.get(int(table_data[name][r]))
                for positions, name in zip(last_position, ("a", "b"))]
        if None not in cell:
            expected[tuple(cell)] = table_data["x"][r], table_data["y"][r]
    result = vireo.bundle_table(table_data, admitted, ["a", "b"], ["x", "y"])
    np.testing.assert_array_equal(result, expected)


def test_bundle_table_copies_feature_bits():
    payload_nan = np.array([0x7FA00001, 0xFFC12345], np.uint32)
    result = vireo.bundle_table(
        table_data={"id": i64(0, 1), "x": payload_nan.view(np.float32)},
        valid_indicators={"id": i64(0, 1)}, indicators=["id"], features=["x"])
    np.testing.assert_array_equal(result.view(np.uint32).ravel(), payload_nan)


def check_text(expression, message):
    return f"CHECK failed: {expression}: {message}"


_INT64 = "Indicator must be int64"
_FLOAT32 = "Feature must be float32"
_ROWS = "Inconsistent number of rows"
# The first entry gives the number of rows (3) in every case below.
_GOOD = {"t": i64(0, 0, 0), "id": i64(1, 2, 3), "x": f32(1, 2, 3)}
_VALID = {"id": i64(1, 2)}


def _with(base, **changes):
    return {**base, **changes}


@pytest.mark.parametrize("table_data, valid, indicators, features, error", [
    ({}, {}, ["id"], ["x"], (ValueError, "table_data cannot be empty")),
    (_GOOD, {}, ["id"], ["x"],
     (IndexError, "No entry 'id' in valid_indicators")),
    ({"x": f32(1, 2, 3)}, _VALID, ["id"], ["x"],
     (IndexError, "No entry 'id' in table_data")),
    (_GOOD, _VALID, ["id"], ["x", "z"],
     (IndexError, "No entry 'z' in table_data")),
    (_GOOD, {"id": np.zeros((2, 1), np.int64)}, ["id"], ["x"],
     (RuntimeError, check_text("(valid_col.ndim()) == (1)", _INT64))),
    (_GOOD, {"id": np.array([1, 2], np.uint64)}, ["id"], ["x"],
     (RuntimeError, check_text("(valid_col.dtype().kind()) == ('i')",
                               _INT64))),
    (_GOOD, {"id": np.array([1, 2], np.int32)}, ["id"], ["x"],
     (RuntimeError, check_text("(valid_col.dtype().itemsize()) == (8)",
                               _INT64))),
    (_with(_GOOD, id=np.zeros((3, 1), np.int64)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(indicator_col.ndim()) == (1)", _INT64))),
    (_with(_GOOD, id=i64(1, 2)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(indicator_col.size()) == (num_rows)",
                               _ROWS))),
    # Length is checked before the dtype.
    (_with(_GOOD, id=np.array([1, 2, 3, 4], np.uint64)), _VALID, ["id"],
     ["x"],
     (RuntimeError, check_text("(indicator_col.size()) == (num_rows)",
                               _ROWS))),
    (_with(_GOOD, id=np.array([1, 2, 3], np.uint64)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(indicator_col.dtype().kind()) == ('i')",
                               _INT64))),
    (_with(_GOOD, id=np.array([1, 2, 3], np.int32)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(indicator_col.dtype().itemsize()) == (8)",
                               _INT64))),
    (_with(_GOOD, x=np.zeros((3, 1), np.float32)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(feature_col.ndim()) == (1)", _FLOAT32))),
    (_with(_GOOD, x=f32(1, 2, 3, 4)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(feature_col.size()) == (num_rows)",
                               _ROWS))),
    (_with(_GOOD, x=np.array([1, 2, 3], np.int32)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(feature_col.dtype().kind()) == ('f')",
                               _FLOAT32))),
    (_with(_GOOD, x=np.array([1, 2, 3], np.float64)), _VALID, ["id"], ["x"],
     (RuntimeError, check_text("(feature_col.dtype().itemsize()) == (4)",
                               _FLOAT32))),
    # num_rows comes from the first entry of the dict, referenced or not.
    ({"n": np.zeros((2, 2)), **_GOOD}, _VALID, [], ["x"],
     (RuntimeError, check_text("(feature_col.size()) == (num_rows)",
                               _ROWS))),
], ids=["empty-table-data", "missing-valid", "missing-indicator-column",
        "missing-feature", "valid-2d", "valid-uint64", "valid-int32",
        "indicator-2d", "indicator-short", "indicator-long-and-uint64",
        "indicator-uint64", "indicator-int32", "feature-2d", "feature-long",
        "feature-int32", "feature-float64", "first-entry-gives-rows"])
def test_bundle_table_rejects(table_data, valid, indicators, features, error):
    error_type, text = error
    with pytest.raises(error_type) as raised:
        vireo.bundle_table(table_data, valid, indicators, features)
    assert type(raised.value) is error_type
    assert str(raised.value) == text


@pytest.mark.parametrize("axes", [3, 4], ids=["unallocatable", "overflow"])
def test_bundle_table_result_too_large(axes):
    # Axes of 2^16 positions: 2^48 cells cannot be allocated, 2^64 cannot
    # even be counted.
    admitted = np.arange(1 << 16, dtype=np.int64)
    with pytest.raises(MemoryError):
        vireo.bundle_table({"id": i64(0), "x": f32(1)}, {"id": admitted},
                           ["id"] * axes, ["x"])


@pytest.mark.parametrize("args", [
    ({"x": f32(1)}, {}, "x", []),
    ({"x": [1.0]}, {}, [], ["x"]),
    ([("x", f32(1))], {}, [], ["x"]),
], ids=["str-for-list", "list-for-array", "list-for-dict"])
def test_bundle_table_argument_types(args):
    with pytest.raises(TypeError):
        vireo.bundle_table(*args)
