"""The stores compared by the benchmarks, behind one small interface.

Every store is created at a directory for a `Schema` and offers:
  prepare(frame)            its native input for a Frame (not timed)
  append(prepared)          durable append of the prepared rows
  repair(prepared)          replace the stored rows from the batch's first
                            timestamp on with the batch
  range_query(key, start, end, columns, rows=None)
                            rows of one sub-table with start <= t < end
  last_n(keys, n, columns)  last n rows of each sub-table, concatenated
  read_all(key, columns)    every row of one sub-table
  select_tag(tag, value, keys, columns)
                            every row of the sub-tables whose tag has value;
                            `keys` lists them for stores that need names
  close()
Results are dicts of contiguous numpy arrays, concatenated over sub-tables.
`rows` is the exact row range, given only to the raw-file contender (the
limit: it reads exactly the bytes of the answer).
"""

import importlib

# name -> (module, class, constructor keyword arguments)
CONTENDERS = {
    "vireo": ("contenders.vireo_store", "VireoStore", {}),
    "raw-numpy": ("contenders.raw_store", "RawStore", {}),
    "parquet-none": ("contenders.parquet_store", "ParquetStore", {"compression": "none"}),
    "parquet-snappy": ("contenders.parquet_store", "ParquetStore", {"compression": "snappy"}),
    "arcticdb": ("contenders.arctic_store", "ArcticStore", {}),
}


def key_path(tag_columns, key):
    """Directory components of a sub-table: one `column=value` per tag."""
    return "/".join(f"{c}={v}" for c, v in zip(tag_columns, key))


def availability():
    """{name: None if usable else the reason}."""
    out = {}
    for name, (module, cls, _) in CONTENDERS.items():
        try:
            getattr(importlib.import_module(module), cls).check()
            out[name] = None
        except Exception as e:  # import error, broken install
            out[name] = f"not available ({type(e).__name__}: {e})"
    return out


def make(name, root, schema, create=True):
    module, cls, kwargs = CONTENDERS[name]
    return getattr(importlib.import_module(module), cls)(root, schema, create=create, **kwargs)
