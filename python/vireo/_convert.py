"""Conversions between what users hold (pandas, Arrow, numpy, lists) and the
arrays the engine takes and gives (int64 times, uint32 StrRefs, numeric and
bool columns).

Every input conversion raises `ValueError` naming the column; none of them
loops over rows in Python.
"""

from __future__ import annotations

import datetime as _dt
import os
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

import vireo_cc
from vireo.tablefiles import INT64_MAX, INT64_MIN

Int64Array = npt.NDArray[np.int64]
UInt32Array = npt.NDArray[np.uint32]
AnyArray = npt.NDArray[Any]

#: The dtype standing for a column of strings (stored as StrRefs, read back
#: as categoricals).
STRING_DTYPE = np.dtype(object)
BOOL_DTYPE = np.dtype(bool)

#: numpy dtypes a value column can have and be appended to.
WRITABLE_DTYPES = tuple(np.dtype(d) for d in ("float32", "float64", "int8", "int32",
                                              "int64", "bool", "object"))


def type_name(dtype: np.dtype[Any]) -> str:
    """How a value column's type is shown and named: its dtype's name, or
    "str" for strings."""
    return "str" if dtype == STRING_DTYPE else str(dtype)

_ARROW_TYPES = (pa.Array, pa.ChunkedArray)


def _fail(column: str, what: str) -> ValueError:
    return ValueError(f"column '{column}': {what}")


_NULL_KINDS = {"times": "NaT, None or an Arrow null", "tags": "None, NaN, pd.NA or an Arrow null"}
_NULL_REASONS = {"times": "every row needs a time",
                 "tags": "every row needs a value in each tag column"}


def _null_error(column: str, count: int, what: str) -> ValueError:
    noun = what[:-1] if count == 1 else what
    return _fail(column, f"holds {count} missing {noun} ({_NULL_KINDS[what]}); "
                         f"{_NULL_REASONS[what]}")


def describe(values: Any) -> str:
    dtype = getattr(values, "dtype", None)
    if dtype is None:
        dtype = getattr(values, "type", None)
    return f"{type(values).__name__} of {dtype}" if dtype is not None else type(values).__name__


def length(values: Any) -> int:
    return len(values)


def _unwrap(values: Any) -> Any:
    """A pandas Series or Index becomes its array; lists and tuples become
    numpy arrays (object dtype when numpy cannot do better)."""
    if isinstance(values, (pd.Series, pd.Index)):
        return values.array
    if isinstance(values, range):
        return np.arange(values.start, values.stop, values.step)
    if isinstance(values, (list, tuple)):
        if len(values) and all(isinstance(v, (_dt.datetime, np.datetime64)) for v in values):
            return np.array(values, dtype=object)
        array = np.asarray(values)
        if array.dtype.kind in "US":
            return np.asarray(values, dtype=object)
        return array
    return values


def _is_numpy_backed(values: Any) -> bool:
    return isinstance(values, pd.arrays.NumpyExtensionArray)


# ---------------------------------------------------------------------------
# Times


def times_to_int64(column: str, values: Any) -> Int64Array:
    """The time column as int64: nanoseconds since the epoch (UTC) for
    datetimes of any unit or zone (naive ones are UTC), integers as they are."""
    values = _unwrap(values)
    if isinstance(values, _ARROW_TYPES):
        if values.null_count:
            raise _null_error(column, values.null_count, "times")
        arrow_type = values.type
        if pa.types.is_timestamp(arrow_type) or pa.types.is_date(arrow_type):
            values = _unwrap(values.to_pandas())
        elif pa.types.is_integer(arrow_type):
            values = values.to_numpy()
        else:
            raise _fail(column, f"times must be integers or datetimes, got Arrow {arrow_type}")
    if _is_numpy_backed(values):
        values = values.to_numpy()
    dtype = getattr(values, "dtype", None)
    if dtype is None:
        raise _fail(column, f"cannot read times from {type(values).__name__}")
    try:
        if isinstance(values, pd.arrays.DatetimeArray) or (isinstance(values, np.ndarray)
                                                           and dtype.kind == "M"):
            # No copy for nanoseconds (tz-aware ones are held as UTC).
            if isinstance(values, np.ndarray) and dtype == np.dtype("datetime64[ns]"):
                nanos = values.view(np.int64)
            else:
                array = values if isinstance(values, pd.arrays.DatetimeArray) \
                    else pd.DatetimeIndex(values).array
                if array.unit != "ns":
                    array = array.as_unit("ns")
                if array.tz is not None:
                    array = array.tz_convert(None)
                nanos = np.asarray(array).view(np.int64)
            missing = int(np.count_nonzero(nanos == INT64_MIN))
            if missing:
                raise _null_error(column, missing, "times")
        elif isinstance(dtype, pd.DatetimeTZDtype) or (isinstance(dtype, np.dtype)
                                                       and dtype.kind == "M"):
            index = pd.DatetimeIndex(values)
            if index.hasnans:
                raise _null_error(column, int(np.count_nonzero(index.isna())), "times")
            if index.tz is not None:
                index = index.tz_convert("UTC").tz_localize(None)
            nanos = np.asarray(index.as_unit("ns").asi8)
        elif isinstance(dtype, np.dtype) and dtype.kind in "iu":
            nanos = _integers_to_int64(column, np.asarray(values), np.dtype(np.int64))
        elif isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.kind in "iu":
            missing = int(np.asarray(pd.isna(values)).sum())
            if missing:
                raise _null_error(column, missing, "times")
            nanos = _integers_to_int64(column, values.to_numpy(), np.dtype(np.int64))
        elif dtype.kind == "O" or isinstance(dtype, pd.StringDtype):
            missing = int(np.asarray(pd.isna(values)).sum())
            if missing:
                raise _null_error(column, missing, "times")
            parsed = pd.to_datetime(pd.Index(values), utc=True, format="ISO8601")
            nanos = np.asarray(parsed.as_unit("ns").asi8)
        else:
            raise _fail(column, f"times must be integers or datetimes, got {describe(values)}")
    except (pd.errors.OutOfBoundsDatetime, OverflowError) as e:
        raise _fail(column, f"a time is outside the range of int64 nanoseconds ({e})") from None
    except (TypeError, ValueError) as e:
        if isinstance(e, ValueError) and str(e).startswith(f"column '{column}'"):
            raise
        reason = str(e).splitlines()[0].split(". You might")[0] if str(e) else type(e).__name__
        raise _fail(column, f"cannot read times from {describe(values)} ({reason})") from None
    return np.ascontiguousarray(nanos, dtype=np.int64)


def check_no_nat(column: str, nanos: Int64Array) -> None:
    """Refuses -2**63 in the times of a datetime table: it is NaT's own
    value, and would read back as a missing time."""
    if len(nanos) and nanos.min() == INT64_MIN:
        count = int(np.count_nonzero(nanos == INT64_MIN))
        raise _fail(column, f"holds {count} time{'s' if count > 1 else ''} equal to -2**63, "
                            "NaT's own value (a missing time); every row needs a time")


def _integers_to_int64(column: str, array: AnyArray, target: np.dtype[Any]) -> AnyArray:
    if array.dtype == target:
        return array
    if not np.can_cast(array.dtype, target) and array.size:
        info = np.iinfo(target)
        low, high = array.min(), array.max()
        if low < info.min or high > info.max:
            raise _fail(column, f"values {low}..{high} do not fit in {target}")
    return array.astype(target)


def bound_to_int(name: str, value: Any) -> int:
    """A read bound (`start`, `end`) as int64: integers as they are;
    datetimes, numpy datetime64, pandas Timestamps and ISO strings as
    nanoseconds since the epoch, naive ones taken as UTC."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: a bool is not a time")
    if isinstance(value, (int, np.integer)):
        number = int(value)
        if not INT64_MIN <= number <= INT64_MAX:
            raise ValueError(f"{name}={number} does not fit in int64")
        return number
    if not isinstance(value, (str, _dt.datetime, _dt.date, np.datetime64, pd.Timestamp)):
        raise TypeError(f"{name} must be an integer, a datetime, a numpy.datetime64, "
                        f"a pandas.Timestamp or an ISO string, not {type(value).__name__}")
    try:
        stamp = pd.Timestamp(value)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name}={value!r} is not a time ({e})") from None
    if pd.isna(stamp):
        raise ValueError(f"{name} is NaT")
    if stamp.tzinfo is None:
        stamp = stamp.tz_localize("UTC")
    else:
        stamp = stamp.tz_convert("UTC")
    try:
        return int(stamp.as_unit("ns").value)
    except (pd.errors.OutOfBoundsDatetime, OverflowError) as e:
        raise ValueError(f"{name}={value!r} is outside the range of int64 nanoseconds") from e


# ---------------------------------------------------------------------------
# Tags


def run_starts(values: AnyArray) -> npt.NDArray[np.intp]:
    """Indices where a run of equal values begins (0 first; empty for no
    values)."""
    if len(values) == 0:
        return np.zeros(0, dtype=np.intp)
    return np.concatenate(([0], np.flatnonzero(values[1:] != values[:-1]) + 1))


def _from_runs(starts: npt.NDArray[np.intp], rows: int, run_codes: AnyArray) -> AnyArray:
    return np.repeat(run_codes, np.diff(np.append(starts, rows)))


def encode_tag(column: str, values: Any, rows: int) -> Tuple[AnyArray, List[str]]:
    """(codes, strings): the tag column as integer codes into its distinct
    strings, each string once. A single string stands for every row.

    Tag columns are mostly long runs of one value (rows of one series
    together), so the work is done per run where that pays: the distinct
    values are found among the run values only."""
    if isinstance(values, str):
        return np.zeros(rows, dtype=np.int8), [values]
    values = _unwrap(values)
    if isinstance(values, pd.Categorical):
        codes = np.asarray(values.codes)
        missing = int(np.count_nonzero(codes < 0))
        if missing:
            raise _null_error(column, missing, "tags")
        return _drop_unused(column, codes, list(values.categories))
    if isinstance(values, pd.api.extensions.ExtensionArray) and not _is_numpy_backed(values) \
            and hasattr(values, "__arrow_array__"):
        values = pa.array(values)
    if isinstance(values, _ARROW_TYPES):
        return _encode_arrow(column, values)
    if _is_numpy_backed(values):
        # The backing array itself: to_numpy would make a null pass over
        # every row, and the nulls are found per run below anyway.
        values = np.asarray(values)
    dtype = getattr(values, "dtype", None)
    if isinstance(values, np.ndarray) and dtype is not None and dtype.kind in "OU" or \
            isinstance(dtype, pd.StringDtype):
        array = np.asarray(values, dtype=object) if isinstance(values, np.ndarray) else values
        try:
            starts = run_starts(np.asarray(array)) if isinstance(array, np.ndarray) else None
        except TypeError:  # pd.NA cannot be compared; factorize finds it
            starts = None
        if starts is not None and len(starts) * 4 <= len(array):
            run_codes, uniques = pd.factorize(array[starts])
            codes = _from_runs(starts, len(array), np.asarray(run_codes))
        else:
            factorized, uniques = pd.factorize(values)
            codes = np.asarray(factorized)
        missing = int(np.count_nonzero(codes < 0))
        if missing:
            raise _null_error(column, missing, "tags")
        return codes, _strings(column, list(uniques))
    raise _fail(column, f"tags must be strings, got {describe(values)}")


def _strings(column: str, values: Sequence[Any]) -> List[str]:
    out = []
    for v in values:
        if not isinstance(v, str):
            raise _fail(column, f"tags must be strings, got {type(v).__name__} {v!r}; "
                                "convert the column with .astype(str) first")
        out.append(str(v))
    return out


def _drop_unused(column: str, codes: AnyArray, strings: List[Any]) -> Tuple[AnyArray, List[str]]:
    """Codes over only the strings that occur (unused categories or
    dictionary entries are not minted). Every value that occurs starts a
    run, so the run starts tell which do."""
    strings = _strings(column, strings)
    if not len(codes):
        return codes, []
    used = np.zeros(len(strings), dtype=bool)
    used[codes[run_starts(codes)]] = True
    if used.all():
        return codes, strings
    renumber = (np.cumsum(used) - 1).astype(code_dtype(int(used.sum())))
    return renumber[codes], [s for s, u in zip(strings, used) if u]


def is_string_type(arrow_type: Any) -> bool:
    return bool(pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type)
                or pa.types.is_string_view(arrow_type))


def _encode_arrow(column: str, values: Any) -> Tuple[AnyArray, List[str]]:
    if values.null_count:
        raise _null_error(column, values.null_count, "tags")
    arrow_type = values.type
    chunks = values.chunks if isinstance(values, pa.ChunkedArray) else [values]
    if pa.types.is_dictionary(arrow_type):
        if not is_string_type(arrow_type.value_type):
            raise _fail(column, f"tags must be strings, got Arrow dictionary of "
                                f"{arrow_type.value_type}")
        if isinstance(values, pa.ChunkedArray):
            values = values.unify_dictionaries()
            chunks = values.chunks
        if not chunks:
            return np.zeros(0, dtype=np.int32), []
        codes = np.concatenate([c.indices.to_numpy(zero_copy_only=False) for c in chunks])
        return _drop_unused(column, codes, chunks[0].dictionary.to_pylist())
    if not is_string_type(arrow_type):
        raise _fail(column, f"tags must be strings, got Arrow {arrow_type}")
    # Runs first (one pass comparing neighbours), then the distinct values
    # among the run values.
    run_values = []
    lengths = []
    for chunk in chunks:
        if len(chunk):
            encoded = pc.run_end_encode(chunk)
            ends = encoded.run_ends.to_numpy(zero_copy_only=False).astype(np.int64)
            lengths.append(np.diff(ends, prepend=0))
            run_values.append(encoded.values)
    if not run_values:
        return np.zeros(0, dtype=np.int32), []
    runs = pa.concat_arrays(run_values) if len(run_values) > 1 else run_values[0]
    dictionary = pc.dictionary_encode(runs)
    run_codes = dictionary.indices.to_numpy(zero_copy_only=False)
    run_codes = run_codes.astype(code_dtype(len(dictionary.dictionary)))
    codes = np.repeat(run_codes, np.concatenate(lengths))
    return codes, _strings(column, dictionary.dictionary.to_pylist())


#: Files the store keeps in a sub-table directory besides the column files:
#: a tag value must not nest a sub-table directory onto one of them.
SUB_TABLE_FILES = frozenset({"META.pb", "META.pb.lock", "META.pb.back", "META.pb.tmp",
                             "META.pb.back.tmp", "mess.lock"})


@dataclass(frozen=True)
class NameLimits:
    """What the file system takes in the names under a table directory."""

    table_dir: str
    name_max: int   # bytes in one path component
    path_max: int   # bytes in a whole path, with its final NUL

    @staticmethod
    def of(table_dir: str) -> "NameLimits":
        def conf(name: str, default: int) -> int:
            try:
                return int(os.pathconf(table_dir, name))
            except (OSError, ValueError):
                return default
        return NameLimits(table_dir, conf("PC_NAME_MAX", 255), conf("PC_PATH_MAX", 4096))


def _shown(value: str) -> str:
    return repr(value) if len(value) <= 60 else f"{value[:40]!r}... ({len(value)} characters)"


def tag_path_problem(tag_columns: Sequence[str], combination: Sequence[str],
                     column_files: Sequence[str] = (),
                     limits: Optional[NameLimits] = None) -> Optional[str]:
    """Why the engine would refuse this combination's sub-table directory (a
    NUL byte, an empty, "." or ".." path component, or a component below
    the first that names a file of a sub-table directory) or the file system
    would (a component or a file's path longer than `limits` allow), or
    None. Mirrors those rules, so that the batch is refused before anything
    is written."""
    kept = SUB_TABLE_FILES.union(column_files)
    longest_file = max(len(os.fsencode(f)) for f in kept)
    id_string = "sub"
    for i, (column, value) in enumerate(zip(tag_columns, combination)):
        id_string += f",{column}={value}"
        parts = id_string.split("/")
        complete = parts if i + 1 == len(tag_columns) else parts[:-1]
        if "\0" in value or any(p in ("", ".", "..") for p in complete):
            return (f"column '{column}': tag value {_shown(value)} cannot be stored: "
                    "sub-table directories are named by their tag values, and this one "
                    "would hold a NUL byte or an empty, '.' or '..' path component")
        clash = next((p for p in complete[1:] if p in kept), None)
        if clash is not None:
            return (f"column '{column}': tag value {_shown(value)} cannot be stored: "
                    "sub-table directories are named by their tag values, and this one "
                    f"would put a directory on '{clash}', a file of another sub-table")
        if limits is None:
            continue
        long = next((p for p in complete if len(os.fsencode(p)) > limits.name_max), None)
        if long is not None:
            return (f"column '{column}': tag value {_shown(value)} cannot be stored: "
                    "sub-table directories are named by their tag values, and this one "
                    f"would have a name of {len(os.fsencode(long))} bytes, more than the "
                    f"{limits.name_max} the file system takes; use shorter tag values")
        if i + 1 == len(tag_columns):
            path = len(os.fsencode(limits.table_dir)) + len(os.fsencode(id_string)) + 2
            if path + longest_file >= limits.path_max:
                return (f"column '{column}': tag value {_shown(value)} cannot be stored: "
                        "the files of its sub-table would have paths longer than the "
                        f"{limits.path_max - 1} bytes the file system takes; use shorter "
                        "tag values")
    return None


def sub_table_id(tag_columns: Sequence[str], combination: Sequence[str]) -> str:
    return "sub" + "".join(f",{c}={v}" for c, v in zip(tag_columns, combination))


# ---------------------------------------------------------------------------
# Values


def to_value_array(column: str, values: Any, dtype: np.dtype[Any],
                   allow_nan: bool = True) -> AnyArray:
    """A value column as a contiguous native array of `dtype`. Floats take
    any float, integer or bool input, integers take integers and bools that
    fit, bools take bools and the integers 0 and 1. A missing value (NaN,
    None, pd.NA, an Arrow null) is stored as NaN in a float column, or
    refused there when `allow_nan` is false; an integer or bool column
    cannot hold one, so it is refused with the count."""
    values = _unwrap(values)
    floats = dtype.kind == "f"
    if dtype.kind == "b":
        floats = False
        allow_nan = False
    if isinstance(values, _ARROW_TYPES):
        if values.null_count:
            _check_missing(column, values.null_count, floats, allow_nan, dtype)
            try:
                values = values.cast(pa.float64(), safe=False).fill_null(float("nan"))
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                raise _fail(column, f"expected {dtype} values, got Arrow "
                                    f"{values.type}") from None
        values = values.to_numpy(zero_copy_only=False) if isinstance(values, pa.Array) \
            else values.to_numpy()
    elif isinstance(values, pd.api.extensions.ExtensionArray):
        if _is_numpy_backed(values):
            values = values.to_numpy()
        else:
            missing = int(np.asarray(values.isna()).sum())
            if missing:
                # Nullable floats, integers and booleans (pd.NA) become NaN.
                _check_missing(column, missing, floats, allow_nan, dtype)
                try:
                    values = values.to_numpy(dtype=np.float64, na_value=np.nan)
                except (TypeError, ValueError):
                    raise _fail(column, f"expected {dtype} values, got "
                                        f"{describe(values)}") from None
            else:
                values = np.asarray(values.to_numpy())
    if not isinstance(values, np.ndarray):
        raise _fail(column, f"cannot read {dtype} values from {type(values).__name__}")
    if values.ndim != 1:
        raise _fail(column, f"expected a one-dimensional column, got shape {values.shape}")
    kind = values.dtype.kind
    if kind == "O":
        absent = np.asarray(pd.isna(values), dtype=bool)
        missing = int(absent.sum())
        if missing:
            _check_missing(column, missing, floats, allow_nan, dtype)
            values = values.copy()
            values[absent] = np.nan
        try:
            inferred = np.asarray(values.tolist()) if values.size else values.astype(dtype)
        except (TypeError, ValueError) as e:
            raise _fail(column, f"cannot read {dtype} values from object column ({e})") from None
        values, kind = inferred, inferred.dtype.kind
    if floats and kind in "fiub":
        out = np.ascontiguousarray(values, dtype=dtype)
        if kind == "f" and not allow_nan and len(out) and np.isnan(out.min()):
            _check_missing(column, int(np.count_nonzero(np.isnan(out))), floats, allow_nan)
        return out
    if dtype.kind == "i" and kind in "iub":
        return np.ascontiguousarray(_integers_to_int64(column, values, dtype))
    if dtype.kind == "i" and kind == "f" and len(values) and np.isnan(values.min()):
        # pandas holds integers with gaps as floats with NaN.
        _check_missing(column, int(np.count_nonzero(np.isnan(values))), False, allow_nan)
    if dtype.kind == "b":
        if kind == "b":
            return np.ascontiguousarray(values, dtype=dtype)
        if kind in "iu" and (not len(values) or (values.min() >= 0 and values.max() <= 1)):
            return np.asarray(values, dtype=dtype)
        if kind == "f" and len(values) and np.isnan(values.min()):
            _check_missing(column, int(np.count_nonzero(np.isnan(values))), False, allow_nan,
                           dtype)
        raise _fail(column, f"expected bool values (or the integers 0 and 1), got "
                            f"{describe(values)}")
    raise _fail(column, f"expected {dtype} values, got {describe(values)}")


def _check_missing(column: str, count: int, floats: bool, allow_nan: bool,
                   dtype: Optional[np.dtype[Any]] = None) -> None:
    """Refuses `count` missing values where the column cannot take them."""
    if floats and allow_nan:
        return
    plural = "s" if count > 1 else ""
    if dtype is not None and dtype.kind == "b":
        raise _fail(column, f"holds {count} missing value{plural} (NaN, None, pd.NA or an "
                            "Arrow null), which a bool column cannot hold; fill them first "
                            "(for example .fillna(False))")
    if floats:
        raise _fail(column, f"holds {count} missing value{plural} (NaN, None, pd.NA or an "
                            "Arrow null), refused since allow_nan=False; without it they "
                            "are stored as NaN")
    raise _fail(column, f"holds {count} missing value{plural} (NaN, None, pd.NA or an Arrow "
                        "null), which an integer column cannot hold; fill them first (for "
                        "example .fillna(0)) or declare the column float64, which stores "
                        "them as NaN")


# ---------------------------------------------------------------------------
# Strings of value columns


def encode_strings(column: str, values: Any) -> Tuple[npt.NDArray[np.int32], List[str]]:
    """(codes, strings): a string value column as int32 codes into its
    distinct strings (those that occur, each once), -1 where a row has no
    string (None, NaN, pd.NA or an Arrow null)."""
    values = _unwrap(values)
    if isinstance(values, pd.Categorical):
        return _used_strings(column, np.asarray(values.codes), list(values.categories))
    if isinstance(values, pd.api.extensions.ExtensionArray) and not _is_numpy_backed(values) \
            and hasattr(values, "__arrow_array__"):
        if isinstance(values.dtype, pd.StringDtype) and \
                not str(values.dtype.storage).startswith("pyarrow"):
            # Python objects inside (missing ones as pd.NA or NaN).
            values = values.to_numpy(dtype=object)
        else:
            # Without a copy for pandas' Arrow-backed strings.
            values = pa.array(values)
    if isinstance(values, _ARROW_TYPES):
        arrow_type = values.type
        if pa.types.is_dictionary(arrow_type) and is_string_type(arrow_type.value_type):
            if isinstance(values, pa.ChunkedArray):
                values = values.unify_dictionaries().combine_chunks()
            if not len(values):
                return np.zeros(0, dtype=np.int32), []
            codes = values.indices.fill_null(-1).to_numpy(zero_copy_only=False)
            return _used_strings(column, codes, values.dictionary.to_pylist())
        if not is_string_type(arrow_type):
            raise _fail(column, f"expected strings, got Arrow {arrow_type}")
        direct = _encode_arrow_buffers(values)
        if direct is not None:
            return direct
        encoded = pc.dictionary_encode(values)
        if isinstance(encoded, pa.ChunkedArray):
            encoded = encoded.unify_dictionaries().combine_chunks()
        codes = encoded.indices.fill_null(-1).to_numpy(zero_copy_only=False)
        return codes.astype(np.int32, copy=False), _value_strings(
            column, encoded.dictionary.to_pylist())
    if _is_numpy_backed(values):
        values = np.asarray(values)
    dtype = getattr(values, "dtype", None)
    if isinstance(values, np.ndarray) and dtype is not None and dtype.kind in "OUS" or \
            isinstance(dtype, pd.StringDtype):
        if isinstance(values, np.ndarray) and dtype is not None and dtype.kind == "S":
            raise _fail(column, f"expected strings, got bytes ({describe(values)}); decode "
                                "them first")
        if isinstance(values, np.ndarray) and values.ndim == 1 and dtype is not None \
                and dtype.kind == "O":
            # Plain str objects and missing markers: a hash by object in C++;
            # anything else takes pandas' path, which says what is wrong.
            encoded = vireo_cc.encode_object_strings(values, [pd.NA, pd.NaT])
            if encoded is not None:
                return encoded
        factorized, uniques = pd.factorize(values)
        return np.asarray(factorized, dtype=np.int32), _value_strings(column, list(uniques))
    raise _fail(column, f"expected strings, got {describe(values)}")


def _encode_arrow_buffers(values: Any) -> Optional[Tuple[npt.NDArray[np.int32], List[str]]]:
    """(codes, strings) of an Arrow array (or one chunk) of string or
    large_string, hashed in C++ straight from its buffers; None for other
    layouts, which Arrow's dictionary encoding takes."""
    if isinstance(values, pa.ChunkedArray):
        if values.num_chunks != 1:
            return None
        values = values.chunk(0)
    if pa.types.is_string(values.type):
        offset_type: Any = np.int32
    elif pa.types.is_large_string(values.type):
        offset_type = np.int64
    else:
        return None
    _, offsets, data = values.buffers()
    n = len(values)
    offsets = np.frombuffer(offsets, dtype=offset_type)[values.offset:values.offset + n + 1] \
        if offsets is not None else np.zeros(1, dtype=offset_type)
    data = np.frombuffer(data, dtype=np.uint8) if data is not None else np.zeros(0, np.uint8)
    valid = values.is_valid().to_numpy(zero_copy_only=False) if values.null_count else None
    encoded: Optional[Tuple[npt.NDArray[np.int32], List[str]]] = \
        vireo_cc.encode_arrow_strings(offsets, data, valid)
    return encoded


def _value_strings(column: str, values: Sequence[Any]) -> List[str]:
    for v in values:
        if not isinstance(v, str):
            raise _fail(column, f"expected strings, got {type(v).__name__} {v!r}; convert "
                                "the column with .astype(str) first")
    return [str(v) for v in values]


def _used_strings(column: str, codes: AnyArray,
                  strings: List[Any]) -> Tuple[npt.NDArray[np.int32], List[str]]:
    """int32 codes over only the strings that occur (-1 stays -1)."""
    strings = _value_strings(column, strings)
    codes = codes.astype(np.int32, copy=False)
    if not len(codes):
        return codes, []
    used = np.bincount(codes + 1, minlength=len(strings) + 1)[1:] > 0
    if used.all():
        return codes, strings
    renumber = np.append(np.cumsum(used, dtype=np.int32) - 1, np.int32(-1))
    return renumber[codes], [s for s, u in zip(strings, used) if u]


def decode_strings(refs: UInt32Array, resolve: Callable[[List[int]], List[str]]
                   ) -> Tuple[AnyArray, List[str], bool]:
    """(codes, strings, any_missing) of a string value column read back as
    StrRefs: the distinct strings sorted, codes indexing them in the
    smallest dtype pandas takes for their number (`code_dtype`), -1 where a
    row has no string (StrRef 0), and whether a row has none. `resolve`
    gets the distinct StrRefs once, ascending."""
    codes, strings, any_missing = vireo_cc.str_ref_codes(refs, resolve)
    return codes, strings, any_missing


# ---------------------------------------------------------------------------
# Output


def canonical_bools(array: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
    """A bool column read back with every byte 0 or 1. Code that knows no
    bool columns sees one as int8 and may have stored other numbers in it:
    those read as True."""
    if len(array) and array.view(np.uint8).max() > 1:
        return np.not_equal(array.view(np.uint8), 0)
    return array


def utc_datetimes(nanos: Int64Array) -> pd.api.extensions.ExtensionArray:
    """`datetime64[ns, UTC]` over the int64 nanoseconds, without a copy when
    this pandas allows it."""
    view = nanos.view("datetime64[ns]")
    dtype = pd.DatetimeTZDtype(unit="ns", tz="UTC")
    simple_new: Optional[Callable[..., Any]] = getattr(pd.arrays.DatetimeArray, "_simple_new",
                                                       None)
    if simple_new is not None:
        try:
            array = simple_new(view, dtype=dtype)
            if isinstance(array, pd.arrays.DatetimeArray) and array.dtype == dtype:
                return array
        except (TypeError, ValueError, AttributeError):
            pass
    return pd.DatetimeIndex(view, dtype=dtype).array


def code_dtype(categories: int) -> np.dtype[Any]:
    """The smallest signed integer dtype pandas uses for that many categories."""
    for dtype in (np.int8, np.int16, np.int32):
        if categories < np.iinfo(dtype).max:
            return np.dtype(dtype)
    return np.dtype(np.int64)


def decode_tag(refs: UInt32Array,
               resolve: Callable[[List[int]], List[str]]) -> Tuple[AnyArray, List[str]]:
    """(codes, strings) of a tag column read back as StrRefs. Rows of one
    sub-table share their tag value, so the column is a few long runs: the
    distinct StrRefs are taken at run starts and resolved once; strings come
    out sorted, codes index them."""
    rows = len(refs)
    if rows == 0:
        return np.zeros(0, dtype=np.int8), []
    starts = np.flatnonzero(refs[1:] != refs[:-1]) + 1
    starts = np.concatenate(([0], starts))
    distinct, run_codes = np.unique(refs[starts], return_inverse=True)
    strings = resolve(distinct.tolist())
    order = sorted(range(len(strings)), key=strings.__getitem__)
    rank = np.empty(len(strings), dtype=np.int64)
    rank[order] = np.arange(len(strings))
    dtype = code_dtype(len(strings))
    run_values = rank[run_codes].astype(dtype)
    lengths = np.diff(np.append(starts, rows))
    return np.repeat(run_values, lengths), [strings[i] for i in order]
