"""Work done in a fresh interpreter: fixture builds, sync counting and
peak-memory measurements. Called by bench/run.py through common.run_child
with one JSON argument; prints one JSON object as its last line."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import fixtures  # noqa: E402
from common import (QUERY_COLUMNS, PeakMeter, make_frame, shim_counts,  # noqa: E402
                    ts_of_row)
from contenders import make  # noqa: E402


def task_build(t):
    return {"seconds": fixtures.build(t["kind"], t["contenders"], t["roots"], t["params"])}


def task_count_syncs(t):
    """fsync, fdatasync and syncfs calls of one small vireo append to an
    existing sub-table, counted by the preload library."""
    store = make("vireo", t["root"], fixtures.SCHEMAS["small"])
    key = ("s",)
    rows = t["rows"]
    n = t["appends"]
    frames = [store.prepare(make_frame([(key, rows, i * rows)], i)) for i in range(n + 1)]
    store.append(frames[0])
    before = shim_counts()
    if before is None:
        return {"error": "preload library not loaded"}
    for f in frames[1:]:
        store.append(f)
    after = shim_counts()
    return {"fsync": (after[0] - before[0]) / n, "fdatasync": (after[1] - before[1]) / n,
            "syncfs": (after[2] - before[2]) / n}


def _nbytes(result):
    return int(sum(np.asarray(a).nbytes for a in result.values()))


def task_mem_query(t):
    p = t["params"]
    store = make(t["contender"], t["root"], fixtures.SCHEMAS[t["kind"]], create=False)
    if t["query"] == "range":
        rows = t["rows_in_key"]
        k = max(1, int(rows * t["fraction"]))
        r0 = (rows - k) // 2
        key = tuple(t["key"])

        def op():
            return store.range_query(key, ts_of_row(r0), ts_of_row(r0 + k), QUERY_COLUMNS,
                                     rows=(r0, r0 + k))
        store.range_query(key, ts_of_row(0), ts_of_row(10), QUERY_COLUMNS, rows=(0, 10))
    else:  # last_n over every sub-table of the k1000 fixture
        keys = fixtures.lastn_keys(p)
        arg = None if t["contender"] == "vireo" else keys

        def op():
            return store.last_n(arg, 1000, QUERY_COLUMNS)
        store.last_n(arg if arg is None else keys[:1], 1, QUERY_COLUMNS)
    with PeakMeter() as m:
        result = op()
        result_bytes = _nbytes(result)
    return {"peak_delta": m.peak_delta_bytes, "payload": result_bytes, "method": m.method}


def task_mem_append(t):
    rows = t["rows"]
    tags = 16
    per = rows // tags
    store = make(t["contender"], t["root"], fixtures.SCHEMAS["bulk"])
    frame = make_frame([((f"k{i:02d}",), per, 0) for i in range(tags)], 7)
    prepared = store.prepare(frame)
    # Warm up the code paths (library loading, first sub-table) on another table.
    other = make(t["contender"], t["root"] + "-warm", fixtures.SCHEMAS["bulk"])
    other.append(other.prepare(frame.slice(0, 10)))
    other.close()
    with PeakMeter() as m:
        store.append(prepared)
    return {"peak_delta": m.peak_delta_bytes, "payload": frame.nbytes(tag_columns=1),
            "method": m.method}


TASKS = {"build": task_build, "count_syncs": task_count_syncs,
         "mem_query": task_mem_query, "mem_append": task_mem_append}

if __name__ == "__main__":
    task = json.loads(sys.argv[1])
    t0 = time.perf_counter()
    out = TASKS[task["task"]](task)
    out["child_seconds"] = time.perf_counter() - t0
    print(json.dumps(out))
