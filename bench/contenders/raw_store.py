"""The limit: raw numpy file I/O of exactly the bytes vireo stores. One
directory per sub-table, one file per data column; appends are
`ndarray.tofile` plus `os.fdatasync` per file (and an fsync of the directory
when a file was created); reads are `numpy.fromfile` with offset and count of
exactly the rows of the answer. No metadata, no commit protocol."""

import os

import numpy as np

from common import DATA_COLUMNS, VALUE_COLUMNS
from contenders import key_path

_DTYPES = dict(VALUE_COLUMNS, t="int64")


class RawStore:
    prepare_per_store = False

    @staticmethod
    def check():
        pass

    def __init__(self, root, schema, create=True):
        self.root = root + "/raw"
        self.schema = schema
        os.makedirs(self.root, exist_ok=True)
        self.known = set()

    def _dir(self, key):
        return os.path.join(self.root, key_path(self.schema.tag_columns, key))

    def prepare(self, frame):
        return [(self._dir(key), {c: frame.data[c][b:e] for c in DATA_COLUMNS})
                for key, b, e in frame.runs]

    def _ensure(self, d):
        if d in self.known:
            return False
        created = not os.path.isdir(d)
        if created:
            os.makedirs(d)
            fd = os.open(os.path.dirname(d), os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        self.known.add(d)
        return created or not os.path.exists(os.path.join(d, "t.bin"))

    def append(self, prepared):
        for d, cols in prepared:
            new_files = self._ensure(d)
            for c, arr in cols.items():
                with open(os.path.join(d, c + ".bin"), "ab", buffering=0) as f:
                    arr.tofile(f)
                    os.fdatasync(f.fileno())
            if new_files:
                fd = os.open(d, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)

    def repair(self, prepared):
        # Cut every file back to the rows before the batch's first timestamp
        # (found in the tail of the time column), then append.
        for d, cols in prepared:
            first = cols["t"][0]
            path = os.path.join(d, "t.bin")
            n = os.path.getsize(path) // 8
            look = min(n, len(cols["t"]) + 4096)
            tail = np.fromfile(path, np.int64, count=look, offset=(n - look) * 8)
            keep = n - look + int(np.searchsorted(tail, first, "left"))
            if keep == n - look and look < n:
                keep = int(np.searchsorted(np.fromfile(path, np.int64), first, "left"))
            for c in DATA_COLUMNS:
                with open(os.path.join(d, c + ".bin"), "r+b", buffering=0) as f:
                    f.truncate(keep * np.dtype(_DTYPES[c]).itemsize)
                    os.fdatasync(f.fileno())
        self.append(prepared)

    def _read(self, d, columns, begin, end):
        out = {}
        for c in columns:
            dt = np.dtype(_DTYPES[c])
            out[c] = np.fromfile(os.path.join(d, c + ".bin"), dt, count=end - begin,
                                 offset=begin * dt.itemsize)
        return out

    def _rows(self, d):
        return os.path.getsize(os.path.join(d, "t.bin")) // 8

    def range_query(self, key, start, end, columns, rows=None):
        if rows is None:
            raise ValueError("the raw contender needs the exact row range")
        return self._read(self._dir(key), columns, rows[0], rows[1])

    def last_n(self, keys, n, columns):
        parts = []
        for key in keys:
            d = self._dir(key)
            total = self._rows(d)
            parts.append(self._read(d, columns, max(0, total - n), total))
        return parts[0] if len(parts) == 1 else \
            {c: np.concatenate([p[c] for p in parts]) for c in columns}

    def read_all(self, key, columns):
        d = self._dir(key)
        return {c: np.fromfile(os.path.join(d, c + ".bin"), _DTYPES[c]) for c in columns}

    def select_tag(self, tag, value, keys, columns):
        parts = [self.read_all(key, columns) for key in keys]
        return {c: np.concatenate([p[c] for p in parts]) for c in columns}

    def close(self):
        pass
