"""Sizes of every workload per mode, and the builders of the read fixtures.

Fixtures are built in a child process (bench/child.py) for all contenders
at once from the same generated frames. The child may run with fsync and
fdatasync turned into no-ops (see shim/syncshim.c): fixture builds are never
timed as results, the files are the same, and an os.sync() at the end puts
everything on disk before anything is measured.
"""

from __future__ import annotations

import os
import time

from common import Frame, Schema, make_frame
from contenders import make

M = 1_000_000

SIZES = {
    "full": dict(
        bulk_rows=10 * M, bulk_batch=M, bulk_tags=16, bulk_reps=3,
        sizes=[1 * M, 10 * M, 20 * M], range_key_rows=10 * M, range_reps=31,
        lastn_subtables=1000, lastn_rows_each=10_000, lastn_many_reps=7,
        small_appends=2000, small_rows=100,
        many_a=100, many_b=100, many_rows=100, many_reps=5,
        hist_appends=20_000, hist_rows=10, hist_reps=41, hist_arctic_appends=1000,
        lastn_reps=200, repair_rows=1000, repair_reps=7,
        mem_append_rows=10 * M,
        layer_rows=10 * M, layer_tags=1000, layer_write_reps=5, layer_read_reps=7,
        wide_rows=M, wide_tags=2000, wide_few_tags=16, wide_reps=3, feed_reps=15,
        ingest_tags=10_000, ingest_rows=100, ingest_reps=3,
        scale_rows=20 * M, scale_tags=100, scale_dask_reps=5, scale_parquet_reps=3,
        pause_s=3, paused_reps=5,
        commit_reps=200, growth_big_rows=20 * M, growth_small_rows=200_000,
        log_query_calls=100, log_query_reps=15, open_reps=7,
        strings_rows=10 * M, strings_reps=5,
        compress_rows=20 * M, compress_reps=7,
    ),
    "quick": dict(
        bulk_rows=M, bulk_batch=200_000, bulk_tags=16, bulk_reps=2,
        sizes=[50_000, 500_000, M], range_key_rows=500_000, range_reps=3,
        lastn_subtables=200, lastn_rows_each=2000, lastn_many_reps=3,
        small_appends=60, small_rows=100,
        many_a=25, many_b=20, many_rows=100, many_reps=3,
        hist_appends=500, hist_rows=10, hist_reps=11, hist_arctic_appends=200,
        lastn_reps=30, repair_rows=1000, repair_reps=3,
        mem_append_rows=M,
        layer_rows=M, layer_tags=100, layer_write_reps=3, layer_read_reps=5,
        wide_rows=200_000, wide_tags=400, wide_few_tags=16, wide_reps=2, feed_reps=5,
        ingest_tags=1000, ingest_rows=100, ingest_reps=2,
        scale_rows=2 * M, scale_tags=100, scale_dask_reps=3, scale_parquet_reps=2,
        pause_s=3, paused_reps=2,
        commit_reps=40, growth_big_rows=2 * M, growth_small_rows=20_000,
        log_query_calls=50, log_query_reps=5, open_reps=3,
        strings_rows=M, strings_reps=3,
        compress_rows=2 * M, compress_reps=5,
    ),
}

SCHEMAS = {
    "sizes": Schema(["sym"]),
    "k1000": Schema(["sym"]),
    "many": Schema(["a", "b"]),
    "hist": Schema(["sym"]),
    "bulk": Schema(["sym"]),
    "small": Schema(["sym"]),
}


def size_key(rows: int):
    return (f"rows{rows}",)


def lastn_keys(p):
    return [(f"k{i:04d}",) for i in range(p["lastn_subtables"])]


def many_keys(p):
    return [(f"a{i:03d}", f"b{j:03d}") for i in range(p["many_a"]) for j in range(p["many_b"])]


def _seed(*parts) -> int:
    h = 0
    for part in parts:
        for ch in str(part):
            h = (h * 131 + ord(ch)) % (2**31 - 1)
    return h


def _frames_sizes(p):
    for rows in p["sizes"]:
        key = size_key(rows)
        for start in range(0, rows, M):
            n = min(M, rows - start)
            yield key, make_frame([(key, n, start)], _seed("sizes", rows, start))


def _frames_grouped(keys, rows_each, group_rows, tag):
    per = max(1, group_rows // rows_each)
    for g in range(0, len(keys), per):
        chunk = keys[g:g + per]
        yield None, make_frame([(k, rows_each, 0) for k in chunk], _seed(tag, g))


def hist_piece_rows(name, p):
    """Rows per append of the fragmented sub-table. ArcticDB gets fewer,
    larger appends: every append rewrites the symbol's index, so the cost of
    an append grows with the number of earlier ones (1,000 appends of 10 rows
    took 21 s here, 2,000 took 55 s) and 20,000 would take hours."""
    if name == "arcticdb":
        return p["hist_appends"] * p["hist_rows"] // p["hist_arctic_appends"]
    return p["hist_rows"]


def build(kind: str, contenders: list, roots: dict, p: dict) -> dict:
    """Builds fixture `kind` for every contender at roots[name]; returns
    {name: seconds or error text}."""
    schema = SCHEMAS[kind]
    stores = {name: make(name, roots[name], schema) for name in contenders}
    spent = {name: 0.0 for name in contenders}
    errors = {}

    def feed(frame, key=None, writers=None):
        for name, store in stores.items():
            if name in errors:
                continue
            try:
                t0 = time.perf_counter()
                if writers is not None and name in writers:
                    writers[name].write(frame)
                else:
                    store.append(store.prepare(frame))
                spent[name] += time.perf_counter() - t0
            except Exception as e:
                errors[name] = f"{type(e).__name__}: {e}"

    if kind == "sizes":
        current, writers = None, {}
        for key, frame in _frames_sizes(p):
            if key != current:
                for w in writers.values():
                    w.close()
                writers = {n: s.bulk_writer(key) for n, s in stores.items()
                           if hasattr(s, "bulk_writer") and n not in errors}
                current = key
            feed(frame, key, writers)
        for w in writers.values():
            w.close()
    elif kind == "k1000":
        for _, frame in _frames_grouped(lastn_keys(p), p["lastn_rows_each"], M, "k1000"):
            feed(frame)
    elif kind == "many":
        for _, frame in _frames_grouped(many_keys(p), p["many_rows"], 200_000, "many"):
            feed(frame)
    elif kind == "hist":
        n = p["hist_appends"] * p["hist_rows"]
        whole = make_frame([(("single",), n, 0)], _seed("hist"))
        feed(whole)
        frag = Frame(whole.data, [(("frag",), 0, n)])
        for name, store in stores.items():
            if name in errors:
                continue
            try:
                step = hist_piece_rows(name, p)
                pieces = [store.prepare(frag.slice(b, b + step)) for b in range(0, n, step)]
                t0 = time.perf_counter()
                for piece in pieces:
                    store.append(piece)
                spent[name] += time.perf_counter() - t0
            except Exception as e:
                errors[name] = f"{type(e).__name__}: {e}"
    else:
        raise ValueError(kind)
    for store in stores.values():
        store.close()
    os.sync()
    return {name: errors.get(name, spent[name]) for name in contenders}
