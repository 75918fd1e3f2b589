"""The cost of the sparse index's density: a small durable append and a 0.1%
range query on one sub-table of 1M, 20M and 100M rows, at index densities
256, 1024 and 4096, with the bytes of the sub-table's META.pb (written once
per commit). Prints a markdown table; `--mode quick` uses smaller tables.

    .venv/bin/python bench/density.py [--mode full|quick]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import vireo

DENSITIES = (256, 1024, 4096)
SIZES = {"full": (1_000_000, 20_000_000, 100_000_000),
         "quick": (100_000, 1_000_000, 5_000_000)}
BATCH = 5_000_000
SMALL = 1_000
REPS = 15


def build(path: str, density: int, rows: int) -> vireo.Table:
    meta = vireo.make_table_meta(tags=["sym"], values={"v": np.float64},
                                 index_density=density)
    table = vireo.Table(path, meta)
    (ref,) = table.mint_str_refs(["s"])
    for start in range(0, rows, BATCH):
        n = min(BATCH, rows - start)
        t = np.arange(start, start + n, dtype=np.int64)
        table.append_data({"t": t, "sym": np.full(n, ref, np.uint32),
                           "v": t.astype(np.float64)})
    return table


def measure(table: vireo.Table, rows: int) -> tuple[float, float]:
    (ref,) = table.mint_str_refs(["s"])
    appends = []
    for i in range(REPS):
        t = np.arange(rows + i * SMALL, rows + (i + 1) * SMALL, dtype=np.int64)
        cols = {"t": t, "sym": np.full(SMALL, ref, np.uint32), "v": t.astype(np.float64)}
        t0 = time.perf_counter()
        table.append_data(cols)
        appends.append(time.perf_counter() - t0)
    queries = []
    width = max(1, rows // 1000)
    rng = np.random.default_rng(1)
    for _ in range(REPS):
        start = int(rng.integers(0, rows - width))
        selector = vireo.make_selector(["t", "v"], start=start, end=start + width)
        t0 = time.perf_counter()
        table.query(selector)
        queries.append(time.perf_counter() - t0)
    return statistics.median(appends), statistics.median(queries)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=sorted(SIZES), default="full")
    args = parser.parse_args()
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
    os.makedirs(here, exist_ok=True)
    print("| rows | density | META.pb bytes | append 1,000 rows (median) "
          "| 0.1% range query (median) |")
    print("|---|---|---|---|---|")
    for rows in SIZES[args.mode]:
        for density in DENSITIES:
            root = tempfile.mkdtemp(prefix="density-", dir=here)
            try:
                table = build(os.path.join(root, "t"), density, rows)
                meta_bytes = os.path.getsize(os.path.join(root, "t", "sub,sym=s", "META.pb"))
                append_s, query_s = measure(table, rows)
                print(f"| {rows:,} | {density} | {meta_bytes:,} | {append_s * 1e3:.2f} ms "
                      f"| {query_s * 1e3:.3f} ms |", flush=True)
                del table
            finally:
                shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
