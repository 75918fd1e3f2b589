"""Apache Parquet through pyarrow: a hive-partitioned dataset with one
directory per tag combination (`tag=value/...`). Parquet files are
immutable, so every append writes a new file into the sub-table's directory
(`pyarrow.parquet.write_table`, default row-group size), made durable with
fdatasync on the file and fsync on its directory. Fixtures written in one go
use one file per sub-table (`ParquetWriter`). Row groups hold 128Ki rows.
Range queries use `pyarrow.parquet.read_table(..., filters=...)`, which skips
row groups by their statistics; results are converted to numpy arrays."""

import os

import numpy as np
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq

from common import DATA_COLUMNS
from contenders import key_path

# Row groups of 128Ki rows rather than the writer's default of 1Mi: a time
# filter skips row groups by their min/max statistics, so smaller groups let
# selective range and last_n reads touch far less data, for a small cost in
# full scans and file size.
ROW_GROUP_ROWS = 128 * 1024


def _sync(path, sync=os.fsync):
    """fsync (or `sync`, e.g. os.fdatasync) the file or directory `path`."""
    fd = os.open(path, os.O_RDONLY)
    try:
        sync(fd)
    finally:
        os.close(fd)


def _sync_file(path):
    _sync(path, os.fdatasync)


def _sync_dir(path):
    _sync(path)


def _to_numpy(table, columns):
    return {c: table.column(c).to_numpy() for c in columns}


class ParquetStore:
    prepare_per_store = False

    @staticmethod
    def check():
        pa.__version__  # noqa: B018

    def __init__(self, root, schema, create=True, compression="snappy"):
        self.root = root + "/parquet"
        self.schema = schema
        self.compression = compression
        os.makedirs(self.root, exist_ok=True)
        self.next_part = {}
        self.dataset = None

    def _dir(self, key):
        return os.path.join(self.root, key_path(self.schema.tag_columns, key))

    def prepare(self, frame):
        return [(self._dir(key),
                 pa.table({c: frame.data[c][b:e] for c in DATA_COLUMNS}))
                for key, b, e in frame.runs]

    def _new_path(self, d):
        n = self.next_part.get(d)
        if n is None:
            if not os.path.isdir(d):
                os.makedirs(d)
                _sync_dir(os.path.dirname(d))
            n = len(os.listdir(d))
        self.next_part[d] = n + 1
        return os.path.join(d, f"part-{n:07d}.parquet")

    def append(self, prepared):
        for d, table in prepared:
            path = self._new_path(d)
            pq.write_table(table, path, compression=self.compression,
                           row_group_size=ROW_GROUP_ROWS)
            _sync_file(path)
            _sync_dir(d)

    def bulk_writer(self, key):
        """One file for the sub-table, one row group per written frame
        (fixtures only)."""
        store = self

        class Writer:
            def __init__(self):
                self.path = store._new_path(store._dir(key))
                self.writer = None

            def write(self, frame):
                table = pa.table({c: frame.data[c] for c in DATA_COLUMNS})
                if self.writer is None:
                    self.writer = pq.ParquetWriter(self.path, table.schema,
                                                   compression=store.compression)
                self.writer.write_table(table, row_group_size=ROW_GROUP_ROWS)

            def close(self):
                self.writer.close()

        return Writer()

    def repair(self, prepared):
        raise NotImplementedError("Parquet files are immutable")

    def range_query(self, key, start, end, columns, rows=None):
        table = pq.read_table(self._dir(key), columns=columns, partitioning=None,
                              filters=[("t", ">=", start), ("t", "<", end)])
        return _to_numpy(table, columns)

    def _last_n_one(self, key, n, columns):
        d = self._dir(key)
        pieces, have = [], 0
        for name in sorted(os.listdir(d), reverse=True):
            pf = pq.ParquetFile(os.path.join(d, name))
            groups = []
            for g in range(pf.metadata.num_row_groups - 1, -1, -1):
                groups.append(g)
                have += pf.metadata.row_group(g).num_rows
                if have >= n:
                    break
            pieces.append(pf.read_row_groups(sorted(groups), columns=columns))
            if have >= n:
                break
        table = pa.concat_tables(reversed(pieces)) if len(pieces) > 1 else pieces[0]
        return table.slice(max(0, table.num_rows - n))

    def last_n(self, keys, n, columns):
        tables = [self._last_n_one(key, n, columns) for key in keys]
        table = tables[0] if len(tables) == 1 else pa.concat_tables(tables)
        return _to_numpy(table, columns)

    def read_all(self, key, columns):
        return _to_numpy(pq.read_table(self._dir(key), columns=columns,
                                       partitioning=None), columns)

    def open_for_reads(self):
        self.dataset = ds.dataset(self.root, format="parquet", partitioning="hive")

    def select_tag(self, tag, value, keys, columns):
        if self.dataset is None:
            self.open_for_reads()
        table = self.dataset.to_table(columns=columns, filter=ds.field(tag) == value)
        return _to_numpy(table, columns)

    def close(self):
        self.dataset = None
