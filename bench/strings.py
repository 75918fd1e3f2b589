"""Workload 14: string values. Writing and reading a string value column
with 1,000 distinct values, through the Python layer, against the same
rows with an int32 column in its place (target: each at most 2x)."""

from __future__ import annotations

import os

import numpy as np

from common import BASE_TS, alternate, fresh_dir, remove_dir

STRINGS = "14 string values"
STR_BASE = "vireo, a str column"
INT_REF = "vireo, an int32 column"


def w14_strings(ctx):
    import pandas as pd

    import vireo

    rows = ctx.p["strings_rows"]
    rng = np.random.default_rng(14)
    codes = rng.integers(0, 1000, size=rows)
    words = np.array([f"value-{i:04d}" for i in range(1000)], dtype=object)
    t = BASE_TS + np.arange(rows, dtype=np.int64) * 1000
    frames = {STR_BASE: pd.DataFrame({"t": t, "s": words[codes]}),
              INT_REF: pd.DataFrame({"t": t, "s": codes.astype(np.int32)})}
    dtypes = {STR_BASE: "str", INT_REF: "int32"}
    root = fresh_dir("strings")
    out = []
    try:
        state = {}

        def setup(name):
            path = os.path.join(root, name.replace(" ", "_").replace(",", ""))
            state[name] = vireo.create(path, tags=[], values={"s": dtypes[name]}, timestamps="int64")

        def teardown(name):
            table = state.pop(name)
            path = table.path
            table.close()
            remove_dir(path)

        fns = {name: (lambda name=name: state[name].write(frames[name])) for name in frames}
        times, errors = alternate(fns, ctx.p["strings_reps"], setup=setup, teardown=teardown,
                                  log=ctx.log)
        from workloads import _rows_from
        out += _rows_from(STRINGS, f"write {rows:,} rows, 1,000 distinct strings", times,
                          errors)

        tables = {}
        for name in frames:
            path = os.path.join(root, "read-" + name.replace(" ", "_").replace(",", ""))
            tables[name] = vireo.create(path, tags=[], values={"s": dtypes[name]}, timestamps="int64")
            tables[name].write(frames[name])
        got = tables[STR_BASE].read()["s"]
        if not (got.astype(object).to_numpy() == frames[STR_BASE]["s"].to_numpy()).all():
            raise RuntimeError("the strings read back differ from those written")
        fns = {name: (lambda name=name: tables[name].read()) for name in frames}
        times, errors = alternate(fns, ctx.p["strings_reps"], log=ctx.log)
        out += _rows_from(STRINGS, f"read {rows:,} rows, 1,000 distinct strings", times, errors)
        for table in tables.values():
            table.close()
    finally:
        remove_dir(root)
    return out
