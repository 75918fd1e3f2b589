"""vireo through its Python API, as documented in the README."""

import numpy as np

import vireo
from vireo import proto

from common import VALUE_COLUMNS

_TYPES = {"float32": proto.ColumnSchema.FLOAT, "float64": proto.ColumnSchema.DOUBLE}


class VireoStore:
    prepare_per_store = True  # prepared batches hold this table's StrRefs

    @staticmethod
    def check():
        vireo.Table  # noqa: B018

    def __init__(self, root, schema, create=True):
        self.schema = schema
        meta = None
        if create:
            m = proto.Table(name="bench")
            m.schema.tag_column.extend(schema.tag_columns)
            for name, dtype in VALUE_COLUMNS:
                m.schema.value_column.add(name=name, type=_TYPES[dtype])
            meta = m.SerializeToString()
        self.table = vireo.Table(root + "/table", meta)
        self.refs = {}

    def _refs(self, strings):
        missing = sorted({s for s in strings if s not in self.refs})
        if missing:
            for s, r in zip(missing, self.table.mint_str_refs(missing)):
                self.refs[s] = r

    def prepare(self, frame):
        self._refs([v for key, _, _ in frame.runs for v in key])
        cols = dict(frame.data)
        for i, tag in enumerate(self.schema.tag_columns):
            arr = np.empty(frame.rows, np.uint32)
            for key, b, e in frame.runs:
                arr[b:e] = self.refs[key[i]]
            cols[tag] = arr
        return cols

    def append(self, prepared):
        self.table.append_data(prepared, vireo.AppendDataMode.Append)

    def repair(self, prepared):
        self.table.append_data(prepared, vireo.AppendDataMode.TruncateExistingOverlap)

    def _selector(self, key, columns):
        s = proto.Selector(column=columns)
        if key is not None:
            for tag, value in zip(self.schema.tag_columns, key):
                s.sub_table_selector.tag_selector.add(name=tag, value=[value])
        return s

    def range_query(self, key, start, end, columns, rows=None):
        s = self._selector(key, columns)
        s.time_selector.start = start
        s.time_selector.end = end
        return self.table.query(s.SerializeToString())

    def last_n(self, keys, n, columns):
        # One query: every sub-table when keys is None, else one per key.
        if keys is None:
            s = self._selector(None, columns)
            s.time_selector.last_n = n
            return self.table.query(s.SerializeToString())
        parts = []
        for key in keys:
            s = self._selector(key, columns)
            s.time_selector.last_n = n
            parts.append(self.table.query(s.SerializeToString()))
        return parts[0] if len(parts) == 1 else \
            {c: np.concatenate([p[c] for p in parts]) for c in columns}

    def read_all(self, key, columns):
        return self.table.query(self._selector(key, columns).SerializeToString())

    def select_tag(self, tag, value, keys, columns):
        s = proto.Selector(column=columns)
        s.sub_table_selector.tag_selector.add(name=tag, value=[value])
        return self.table.query(s.SerializeToString())

    def close(self):
        self.table = None
