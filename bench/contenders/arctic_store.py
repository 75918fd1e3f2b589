"""ArcticDB with its local LMDB backend and default library options
(rows_per_segment 100,000, static schema, previous versions kept). One
symbol per tag combination, a DatetimeIndex of the time column (ns).
Appends are `Library.append` (`append_batch` when a batch holds several
symbols), overlap repair is `Library.update`, range
queries `Library.read(date_range=...)`, `last_n` a batch read with a
negative `row_range`. DataFrames are built from the numpy columns outside
the timings (that is the library's native input)."""

import gc

import numpy as np
import pandas as pd

import arcticdb as adb
from arcticdb import ReadRequest, WritePayload
from arcticdb.version_store.library import DataError

from common import VALUE_COLUMNS


def _symbol(tag_columns, key):
    return ",".join(f"{c}={v}" for c, v in zip(tag_columns, key))


def _to_numpy(df, columns):
    out = {}
    for c in columns:
        out[c] = df.index.asi8 if c == "t" else df[c].to_numpy()
    return out


class ArcticStore:
    prepare_per_store = False

    @staticmethod
    def check():
        adb.__version__  # noqa: B018

    def __init__(self, root, schema, create=True):
        self.schema = schema
        self.arctic = adb.Arctic("lmdb://" + root + "/arctic")
        self.lib = self.arctic.get_library("bench", create_if_missing=create)

    def symbol(self, key):
        return _symbol(self.schema.tag_columns, key)

    def prepare(self, frame):
        out = []
        for key, b, e in frame.runs:
            index = pd.DatetimeIndex(frame.data["t"][b:e].view("datetime64[ns]"))
            df = pd.DataFrame({c: frame.data[c][b:e] for c, _ in VALUE_COLUMNS}, index=index)
            out.append((self.symbol(key), df))
        return out

    def append(self, prepared):
        # Several symbols at once go through the batch call, which the
        # library parallelises; one symbol through the plain call.
        if len(prepared) == 1:
            self.lib.append(prepared[0][0], prepared[0][1])
            return
        result = self.lib.append_batch([WritePayload(sym, df) for sym, df in prepared])
        for item in result:
            if isinstance(item, DataError):
                raise RuntimeError(f"append_batch failed for {item.symbol}: {item}")

    def repair(self, prepared):
        for sym, df in prepared:
            self.lib.update(sym, df)

    @staticmethod
    def _value_columns(columns):
        return [c for c in columns if c != "t"]

    def range_query(self, key, start, end, columns, rows=None):
        df = self.lib.read(self.symbol(key), columns=self._value_columns(columns),
                           date_range=(pd.Timestamp(start, unit="ns"),
                                       pd.Timestamp(end - 1, unit="ns"))).data
        return _to_numpy(df, columns)

    def last_n(self, keys, n, columns):
        requests = [ReadRequest(self.symbol(k), row_range=(-n, None),
                                columns=self._value_columns(columns)) for k in keys]
        frames = [item.data for item in self.lib.read_batch(requests)]
        return self._concat(frames, columns)

    @staticmethod
    def _concat(frames, columns):
        parts = [_to_numpy(df, columns) for df in frames]
        if len(parts) == 1:
            return parts[0]
        return {c: np.concatenate([p[c] for p in parts]) for c in columns}

    def read_all(self, key, columns):
        return _to_numpy(self.lib.read(self.symbol(key),
                                       columns=self._value_columns(columns)).data, columns)

    def select_tag(self, tag, value, keys, columns):
        requests = [ReadRequest(self.symbol(k), columns=self._value_columns(columns))
                    for k in keys]
        return self._concat([item.data for item in self.lib.read_batch(requests)], columns)

    def close(self):
        self.lib = None
        self.arctic = None
        gc.collect()
