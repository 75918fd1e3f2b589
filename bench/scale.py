"""Workload 11: beyond one process. vireo.dask.read on a cluster of two
worker processes against one process doing the same, the Parquet export
against pyarrow writing the same rows from memory, and the Parquet import
against a pyarrow.dataset scan of the same files.

Each case puts the vireo operation first (the base of the ratios, its
contender name starts with "vireo"), so ratio = reference time / vireo time:
above 1, vireo is faster. The targets: the Dask aggregation at least 1.5x
one process, the export at least 0.5x `write_table`, the import at least
0.7x the scan."""

from __future__ import annotations

import os
import time

import numpy as np

from common import VALUE_COLUMNS, alternate, fresh_dir, make_frame, remove_dir

SCALE = "11 beyond one process"
DASK_BASE = "vireo.dask.read, 2 worker processes"
DASK_REF = "one process: table.read() + groupby"
DASK_REF_COLS = "one process: read(['sym', 'd0']) + groupby"
DASK_FLOOR = "Dask alone: the same groupby on partitions held in the workers"
EXPORT_BASE = "vireo to_parquet"
EXPORT_REF = "pyarrow write_table (durable)"
EXPORT_REF_NOSYNC = "pyarrow write_table (no sync)"
IMPORT_BASE = "vireo.from_parquet"
IMPORT_REF = "pyarrow.dataset scan"
IMPORT_FLOOR = "vireo write() from memory"
ROW_GROUP = 128 * 1024


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _build_table(path: str, rows: int, tags: int):
    """A table of `rows` rows in `tags` combinations (tag column `sym`), the
    suite's value columns; written in slices of ten combinations."""
    import pandas as pd

    import vireo

    table = vireo.create(path, tags=["sym"], values=dict(VALUE_COLUMNS))
    per = rows // tags
    for first in range(0, tags, 10):
        keys = [(f"s{i:03d}",) for i in range(first, min(first + 10, tags))]
        frame = make_frame([(k, per, 0) for k in keys], 100 + first)
        codes = np.repeat(np.arange(len(keys), dtype=np.int8), per)
        table.write({"t": frame.data["t"],
                     "sym": pd.Categorical.from_codes(codes, [k[0] for k in keys]),
                     **{name: frame.data[name] for name, _ in VALUE_COLUMNS}})
    return table


def w11_beyond_one_process(ctx):
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    import vireo

    p = ctx.p
    if "vireo" not in ctx.contenders:
        return [{"workload": SCALE, "case": "", "contender": "vireo",
                 "error": "vireo not available"}]
    rows, tags = p["scale_rows"], p["scale_tags"]
    root = fresh_dir("scale")
    out = []
    try:
        t0 = time.perf_counter()
        table = _build_table(os.path.join(root, "table"), rows, tags)
        os.sync()
        ctx.setup["scale_table_build_s"] = round(time.perf_counter() - t0, 2)
        out += _dask_case(ctx, table, rows, tags)
        out += _export_import_cases(ctx, table, root, rows, tags, ds, pq, vireo)
    finally:
        remove_dir(root)
    return out


def _rows(case, times, errors, order, notes):
    rows = []
    for name in order:
        if times.get(name):
            s = sorted(times[name])
            rows.append({"workload": SCALE, "case": case, "contender": name,
                         "median_s": float(np.median(s)),
                         "p99_s": float(np.percentile(s, 99)), "repeats": len(s),
                         "note": notes.get(name, "")})
        elif name in errors:
            rows.append({"workload": SCALE, "case": case, "contender": name,
                         "error": errors[name]})
    return rows


def _dask_case(ctx, table, rows, tags):
    from distributed import Client, LocalCluster

    import vireo.dask

    p = ctx.p
    case = (f"mean and max of d0 per tag, {rows:,} rows, {tags} combinations, "
            "2 worker processes")
    columns = ["sym", "d0"]
    # The same code in one process and on the cluster: read the table, then
    # group. Dask pushes the two columns the aggregation needs down into the
    # partitions' queries; the second reference reads only those two as well.
    def single():
        frame = table.read()
        return frame.groupby("sym", observed=True).d0.agg(["mean", "max"])

    def single_columns():
        frame = table.read(columns)
        return frame.groupby("sym", observed=True).d0.agg(["mean", "max"])

    ctx.log("  starting a LocalCluster of 2 worker processes, 1 thread each ...")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:

        def distributed():
            frame = vireo.dask.read(table.path, partition="tags")
            # One output partition: 100 groups need no shuffle (Dask's
            # default for a frame of 100 partitions spreads them over 7).
            result = frame.groupby("sym", observed=True).d0.agg(["mean", "max"], split_out=1)
            return client.compute(result).result()

        mine, theirs = distributed().sort_index(), single().sort_index()
        same = len(mine) == tags and np.array_equal(mine.index, theirs.index) and \
            np.allclose(mine["mean"], theirs["mean"], rtol=1e-9) and \
            np.array_equal(mine["max"], theirs["max"])
        if not same:
            return [{"workload": SCALE, "case": case, "contender": DASK_BASE,
                     "error": "different aggregates than one process"}]
        del mine, theirs
        # Dask's own share: the same partitions read once and kept in the
        # workers' memory, so that only the grouping runs in the timing.
        held = client.persist(vireo.dask.read(table.path, columns, partition="tags"))

        def dask_alone():
            result = held.groupby("sym", observed=True).d0.agg(["mean", "max"], split_out=1)
            return client.compute(result).result()

        dask_alone()
        times, errors = alternate({DASK_BASE: distributed, DASK_REF: single,
                                   DASK_REF_COLS: single_columns, DASK_FLOOR: dask_alone},
                                  p["scale_dask_reps"], log=ctx.log)
        del held
    return _rows(case, times, errors, [DASK_BASE, DASK_REF, DASK_REF_COLS, DASK_FLOOR], {
        DASK_BASE: "vireo.dask.read(path) then groupby(observed=True).agg(split_out=1): "
                   "one partition per combination, only sym and d0 read; the graph is "
                   "built within the timing, the cluster started before",
        DASK_REF: "table.read() then groupby(observed=True).agg: every column read",
        DASK_REF_COLS: "not a target: the same code reading only sym and d0",
        DASK_FLOOR: "not a contender: what the cluster takes without reading, the floor "
                    "of any reader's partitions on these two cores",
    })


def _export_import_cases(ctx, table, root, rows, tags, ds, pq, vireo):
    import pyarrow as pa

    p = ctx.p
    out = []
    # The reference's input: the same rows in memory, as one Arrow table
    # (tags dictionary-encoded, as the export writes them).
    memory = table.read(output="arrow")
    counter = {"n": 0}
    paths = {}

    def next_path(kind):
        counter["n"] += 1
        return os.path.join(root, f"{kind}-{counter['n']}")

    def setup(name):
        paths[name] = next_path("out")

    def teardown(name):
        remove_dir(paths.pop(name))

    def export():
        table.to_parquet(paths[EXPORT_BASE])

    def write_table(sync):
        def f():
            directory = paths[EXPORT_REF if sync else EXPORT_REF_NOSYNC]
            os.makedirs(directory)
            file = os.path.join(directory, "part-0.parquet")
            pq.write_table(memory, file, row_group_size=ROW_GROUP)
            if sync:
                _fsync(file)
                _fsync(directory)
        return f

    case = f"export {rows:,} rows, {tags} combinations, snappy, row groups of 128Ki"
    times, errors = alternate({EXPORT_BASE: export, EXPORT_REF: write_table(True),
                               EXPORT_REF_NOSYNC: write_table(False)},
                              p["scale_parquet_reps"], setup=setup, teardown=teardown,
                              log=ctx.log)
    out += _rows(case, times, errors, [EXPORT_BASE, EXPORT_REF, EXPORT_REF_NOSYNC], {
        EXPORT_BASE: "hive-partitioned by sym, read from the table, written under a hidden "
                     "name, fsync of every file, renamed",
        EXPORT_REF: "the same rows already in memory, one file, fsync of the file",
        EXPORT_REF_NOSYNC: "not a target: the same without the fsync",
    })
    del memory

    # The import reads the dataset the export writes.
    dataset = os.path.join(root, "dataset")
    table.to_parquet(dataset)
    os.sync()

    def scan():
        ds.dataset(dataset, format="parquet", partitioning="hive").to_table()

    def import_():
        vireo.from_parquet(dataset, paths[IMPORT_BASE], time="t", tags=["sym"])

    # The import's floor: the same rows, already in memory as the scan gives
    # them, written to a new table in the import's batches.
    scanned = ds.dataset(dataset, format="parquet", partitioning="hive").to_table()
    scanned = scanned.cast(scanned.schema.set(
        scanned.schema.get_field_index("sym"), pa.field("sym", pa.string())))
    batch = 1 << 20

    def write_from_memory():
        fresh = vireo.create(paths[IMPORT_FLOOR], tags=["sym"], values=dict(VALUE_COLUMNS))
        for begin in range(0, scanned.num_rows, batch):
            fresh.write(scanned.slice(begin, batch))

    expected = table.info().rows
    check = next_path("check")
    imported = vireo.from_parquet(dataset, check, time="t", tags=["sym"]).rows
    remove_dir(check)
    case = f"import {rows:,} rows, {tags} files (the export's dataset) into a new table"
    if imported != expected:
        return out + [{"workload": SCALE, "case": case, "contender": IMPORT_BASE,
                       "error": f"imported {imported} rows, expected {expected}"}]
    writes = (IMPORT_BASE, IMPORT_FLOOR)
    times, errors = alternate({IMPORT_BASE: import_, IMPORT_REF: scan,
                               IMPORT_FLOOR: write_from_memory},
                              p["scale_parquet_reps"],
                              setup=lambda name: setup(name) if name in writes else None,
                              teardown=lambda name: teardown(name)
                              if name in writes else None, log=ctx.log)
    del scanned
    out += _rows(case, times, errors, [IMPORT_BASE, IMPORT_REF, IMPORT_FLOOR], {
        IMPORT_BASE: "streamed in batches of 1Mi rows, each append durable, new table "
                     "renamed into place",
        IMPORT_REF: "ds.dataset(hive).to_table(): decoding only, nothing written",
        IMPORT_FLOOR: "not a target: the rows already decoded in memory, appended in the "
                      "same batches (durable), the import's floor",
    })
    return out
